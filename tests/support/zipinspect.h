#pragma once

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// Reading a ZIP file back with standard tools: `unzip -t` and Python's zipfile.
namespace testsupport {

// Empty when both tools are there, else the reason to skip.
inline QString zipToolsMissing() {
    for (const char* tool : {"python3", "unzip"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            return QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
    }
    return {};
}

// `unzip -t` accepts the archive; else false with its output in *why.
inline bool unzipTests(const QString& path, QString* why) {
    QProcess p;
    p.start(QStringLiteral("unzip"), {QStringLiteral("-t"), path});
    if (p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
        return true;
    *why = QString::fromLocal8Bit(p.readAll());
    return false;
}

// What zipfile saw: {"testzip": null or the first bad member, "members": [{"name", "method",
// "flags", "date" [y, m, d, h, min, s], "crc", "size", "pycrc" (binascii.crc32 of the data),
// "data" (hex)}]} in archive order; empty when Python could not read it.
inline QJsonObject inspectZip(const QString& path, QString* why) {
    static const char script[] = R"(
import binascii, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
out = {"testzip": z.testzip(), "members": []}
for i in z.infolist():
    data = z.read(i)
    out["members"].append({"name": i.filename, "method": i.compress_type, "flags": i.flag_bits,
                           "date": list(i.date_time), "crc": i.CRC, "size": i.file_size,
                           "pycrc": binascii.crc32(data), "data": data.hex()})
print(json.dumps(out))
)";
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(script), path});
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        *why = QString::fromLocal8Bit(p.readAllStandardError());
        return {};
    }
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

// A support archive read back with both tools: `unzip -t` passes, zipfile finds no bad member,
// every entry is stored with the UTF-8 name flag, all share one time stamp and their CRCs match
// binascii's. Fills names and the members' texts in archive order; else false with *why.
inline bool readStoredArchive(const QString& path, QStringList* names, QStringList* texts,
                              QString* why) {
    if (!unzipTests(path, why))
        return false;
    const QJsonObject seen = inspectZip(path, why);
    if (seen.isEmpty())
        return false;
    if (!seen.value(QLatin1String("testzip")).isNull()) {
        *why = QStringLiteral("zipfile: bad member ") + seen.value("testzip").toString();
        return false;
    }
    const QJsonArray members = seen.value(QLatin1String("members")).toArray();
    for (const QJsonValue& m : members) {
        const QString name = m[QLatin1String("name")].toString();
        QString bad;
        if (m[QLatin1String("method")].toInt() != 0)
            bad = QStringLiteral("not stored");
        else if ((m[QLatin1String("flags")].toInt() & 0x0800) == 0)
            bad = QStringLiteral("no UTF-8 name flag");
        else if (m[QLatin1String("date")] != members.first()[QLatin1String("date")])
            bad = QStringLiteral("a time stamp of its own");
        else if (m[QLatin1String("crc")].toInteger() != m[QLatin1String("pycrc")].toInteger())
            bad = QStringLiteral("CRC differs from binascii.crc32");
        if (!bad.isEmpty()) {
            *why = name + QStringLiteral(": ") + bad;
            return false;
        }
        names->append(name);
        texts->append(
            QString::fromUtf8(QByteArray::fromHex(m[QLatin1String("data")].toString().toLatin1())));
    }
    return true;
}

} // namespace testsupport
