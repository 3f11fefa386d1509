#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QString>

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

} // namespace testsupport
