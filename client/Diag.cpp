#include "Diag.h"

#include "LogStore.h"
#include "SafeSave.h"

#include "core/wgconfig.h"
#include "core/zip.h"

#include <QBuffer>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSysInfo>

namespace diag {

namespace {

const char kReadme[] =
    "QELMOR client support archive.\n"
    "engine.json  - engine state: status, masked configuration, OS routes, radio routing table, "
    "engine log\n"
    "app.json     - application and system information\n"
    "client.log   - event journal (rotated files concatenated, oldest first)\n";

// A key value anywhere in a text, also in the middle of a line.
QString maskKeyValues(const QString& text) {
    static const QRegularExpression keyRe(
        QStringLiteral("((?:PrivateKey|PresharedKey)\\s*=\\s*)[A-Za-z0-9+/=]{20,}"));
    QString out = text;
    out.replace(keyRe, QStringLiteral("\\1(hidden)"));
    return out;
}

bool endsUrl(QChar c) {
    return c.isSpace() || c == u'"' || c == u'\'' || c == u'<' || c == u'>';
}

bool isPort(QStringView text) {
    for (QChar c : text) {
        if (!c.isDigit())
            return false;
    }
    return true;
}

// Where the user information of the URL whose authority starts at start ends (its "@"), or -1.
// The authority runs to the first "/", "?" or "#"; its last "@" ends the user information, since a
// password typed by hand may hold a raw "@". An authority that is no host and port, as the
// "bob:pa" of "https://bob:pa/ss@host/", is a password holding one of those three: then the last
// "@" of the whole URL ends it.
qsizetype userInfoEnd(const QString& text, qsizetype start) {
    qsizetype end = start;
    while (end < text.size() && !endsUrl(text.at(end)))
        ++end;
    qsizetype authorityEnd = start;
    while (authorityEnd < end && text.at(authorityEnd) != u'/' && text.at(authorityEnd) != u'?' &&
           text.at(authorityEnd) != u'#')
        ++authorityEnd;
    const QStringView authority = QStringView(text).mid(start, authorityEnd - start);
    const qsizetype at = authority.lastIndexOf(u'@');
    if (at >= 0)
        return start + at;
    const qsizetype colon = authority.lastIndexOf(u':');
    if (colon < 0 || authority.endsWith(u']') || isPort(authority.mid(colon + 1)))
        return -1;
    const qsizetype lastAt =
        QStringView(text).mid(authorityEnd, end - authorityEnd).lastIndexOf(u'@');
    return lastAt < 0 ? -1 : authorityEnd + lastAt;
}

QString stripUrlCredentials(const QString& text) {
    static const QRegularExpression schemeRe(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://"));
    QString out;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = schemeRe.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // A scheme inside user information already hidden.
        if (m.capturedStart() < from)
            continue;
        const qsizetype start = m.capturedEnd();
        const qsizetype at = userInfoEnd(text, start);
        if (at < 0)
            continue;
        out += QStringView(text).mid(from, start - from);
        from = at + 1;
    }
    if (from == 0)
        return text;
    out += QStringView(text).mid(from);
    return out;
}

// Every string inside a JSON value masked; line breaks inside a string are real line breaks here,
// before serialising turns them into escapes that no line rule would see.
QJsonValue maskValue(const QJsonValue& value) {
    if (value.isString())
        return maskSecrets(value.toString());
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue& v : value.toArray())
            out.append(maskValue(v));
        return out;
    }
    if (value.isObject())
        return maskJson(value.toObject());
    return value;
}

QByteArray maskedJson(const QJsonObject& object) {
    const QByteArray json = QJsonDocument(maskJson(object)).toJson(QJsonDocument::Indented);
    return maskKeyValues(QString::fromUtf8(json)).toUtf8();
}

// The journal writes one entry per line with "\", line feed and carriage return escaped; an
// entry is masked in its unescaped form and written back escaped only when masking changed it.
QString unescapeEntry(const QString& line) {
    QString out;
    out.reserve(line.size());
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QLatin1Char('\\') && i + 1 < line.size()) {
            const QChar next = line.at(i + 1);
            if (next == QLatin1Char('n') || next == QLatin1Char('r') || next == QLatin1Char('\\')) {
                out += next == QLatin1Char('n')   ? QLatin1Char('\n')
                       : next == QLatin1Char('r') ? QLatin1Char('\r')
                                                  : QLatin1Char('\\');
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

QString escapeEntry(const QString& text) {
    QString out = text;
    out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    out.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    out.replace(QLatin1Char('\r'), QLatin1String("\\r"));
    return out;
}

QByteArray maskedJournal(const QByteArray& contents) {
    QList<QByteArray> lines = contents.split('\n');
    for (QByteArray& line : lines) {
        const QString plain = unescapeEntry(QString::fromUtf8(line));
        const QString masked = maskSecrets(plain);
        if (masked != plain)
            line = escapeEntry(masked).toUtf8();
    }
    return lines.join('\n');
}

} // namespace

QString defaultFileName() {
    return QStringLiteral("qelmor-client-diag-%1-%2.zip")
        .arg(QSysInfo::machineHostName(),
             QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

QString maskSecrets(const QString& text) {
    // Every rule below needs one of these; most texts of a status have neither.
    if (!text.contains(QLatin1Char('=')) && !text.contains(QLatin1String("://")))
        return text;
    // The engine's own masking, which hides whatever reads as a key; a peer's public key named
    // as such stays, since support needs to see which peer a configuration names.
    return maskKeyValues(
        stripUrlCredentials(qelmor::hideKeys(text, qelmor::KeyRule::KeepPublicKeys)));
}

QJsonObject maskJson(const QJsonObject& object) {
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.insert(maskSecrets(it.key()), maskValue(it.value()));
    return out;
}

bool writeArchive(QIODevice* out, const QJsonObject& engine, const LogStore& log,
                  const QJsonObject& app) {
    // Each member is made, written and let go before the next one.
    qelmor::ZipStream zip(out);
    if (!zip.add(QStringLiteral("README.txt"), QByteArray(kReadme)))
        return false;
    // The diag event's envelope is no part of the engine's state.
    QJsonObject state = engine;
    state.remove(QStringLiteral("evt"));
    return zip.add(QStringLiteral("engine.json"), maskedJson(state)) &&
           zip.add(QStringLiteral("app.json"), maskedJson(app)) &&
           zip.add(QStringLiteral("client.log"), maskedJournal(log.fileContents())) && zip.finish();
}

QByteArray buildArchive(const QJsonObject& engine, const LogStore& log, const QJsonObject& app) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    writeArchive(&buffer, engine, log, app);
    return buffer.data();
}

bool saveArchive(const QString& path, const QJsonObject& engine, const LogStore& log,
                 const QJsonObject& app) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // It holds the journal, which is its owner's only: so is the archive, whatever the umask,
    // and also in place of an older file that was more open.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        return false;
    }
    const qint64 before = file.pos();
    if (!writeArchive(&file, engine, log, app)) {
        file.cancelWriting();
        return false;
    }
    return safesave::commit(file, file.pos() - before);
}

} // namespace diag
