/*
 * Keeps the client's journal in memory and in a file. Adding an entry appends it to the bounded
 * list, rotates the file if it has grown too large, writes one escaped line and then signals
 * listeners. Reading back joins the rotated copies and the current file in order of age.
 */
#include "LogStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// One entry is one line: a line break inside a message must not forge further entries.
QString oneLine(const QString& message) {
    QString out;
    out.reserve(message.size());
    for (const QChar c : message) {
        // The backslash is escaped as well, so that a typed "\n" stays distinct from a real line
        // break.
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else
            out += c;
    }
    return out;
}

QString copyPath(const QString& path, int n) {
    return path + QLatin1Char('.') + QString::number(n);
}

} // namespace

LogStore::LogStore(QObject* parent)
    : QObject(parent) {
    qRegisterMetaType<LogEntry>();
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    QDir().mkpath(dir);
    path = QDir(dir).filePath(QStringLiteral("client.log"));
}

void LogStore::add(const QString& level, const QString& source, const QString& message,
                   const QDateTime& time) {
    const LogEntry entry{time, level, source, message};
    entries.append(entry);
    // One removal is enough, as each call appends one entry.
    if (entries.size() > kMaxEntries)
        entries.removeFirst();

    // Rotation comes before opening, or the line would go into the file just being renamed.
    rotateIfNeeded();
    QFile file(path);
    // The journal names hosts, addresses and servers: readable by its owner only, from the
    // moment it is created, and also when an older file was more open.
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    // If the file cannot be opened, the entry still stays in memory and is announced.
    if (file.open(QIODevice::Append | QIODevice::Text, ownerOnly)) {
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        if (file.permissions() & others)
            file.setPermissions(ownerOnly);
        const QString line = QStringLiteral("%1 %2 %3 %4\n")
                                 .arg(time.isValid() ? time.toString(Qt::ISODate) : QString(),
                                      level, source, oneLine(message));
        file.write(line.toUtf8());
    }
    emit added(entry);
}

void LogStore::rotateIfNeeded() {
    // A missing file has size 0 and is left alone.
    if (QFileInfo(path).size() < kRotateAt)
        return;
    // QFile::rename does not overwrite, so the oldest copy is removed first and the others move up
    // from the highest number down.
    QFile::remove(copyPath(path, 3));
    QFile::rename(copyPath(path, 2), copyPath(path, 3));
    QFile::rename(copyPath(path, 1), copyPath(path, 2));
    QFile::rename(path, copyPath(path, 1));
}

QByteArray LogStore::fileContents() const {
    QByteArray out;
    for (int n = 3; n >= 0; --n) {
        QFile file(n == 0 ? path : copyPath(path, n));
        if (file.open(QIODevice::ReadOnly))
            out += file.readAll();
    }
    return out;
}
