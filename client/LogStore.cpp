#include "LogStore.h"

#include "Diag.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "Format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A FIFO, device or link planted at a journal path is never opened through: the open does not
// block, follows no link, and only a regular file is used.
bool openJournal(QFile* file, const QString& path, int flags, QIODevice::OpenMode mode) {
    const int fd = ::open(QFile::encodeName(path).constData(),
                          flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // The journal names hosts, addresses and servers: readable by its owner only, also when an
    // older file was more open.
    if ((flags & O_ACCMODE) != O_RDONLY && (st.st_mode & 077) != 0)
        ::fchmod(fd, 0600);
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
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

QString LogStore::bounded(const QString& message) {
    // Cut before masking as well, far beyond the cut below: masking a megabyte per entry would
    // stall the window, and the masks shorten a text by far less than this margin.
    const QString masked = diag::maskSecrets(message.left(16 * kMaxMessageChars));
    if (message.size() <= kMaxMessageChars && masked.size() <= kMaxMessageChars)
        return masked;
    qsizetype keep = kMaxMessageChars;
    if (keep < masked.size() && masked.at(keep - 1).isHighSurrogate())
        --keep;
    return masked.left(keep) +
           tr(" … [cut: %1 characters in all]").arg(QString::number(message.size()));
}

void LogStore::add(const QString& level, const QString& source, const QString& message,
                   const QDateTime& time) {
    // No key reaches the journal, the view or the file, no entry outgrows a few KiB, and control
    // and bidirectional characters from outside stay visible and harmless.
    const LogEntry entry{time, fmt::visible(diag::maskSecrets(level.left(kMaxMessageChars))),
                         fmt::visible(source), fmt::visible(bounded(message))};
    entries.append(entry);
    if (entries.size() > kMaxEntries)
        entries.removeFirst();

    rotateIfNeeded();
    QFile file;
    // Unbuffered: a line that did not fit must not wait in a buffer to be written again later.
    if (openJournal(&file, path, O_WRONLY | O_APPEND | O_CREAT,
                    QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered)) {
        const QByteArray line = QStringLiteral("%1 %2 %3 %4\n")
                                    .arg(time.isValid() ? time.toString(Qt::ISODate) : QString(),
                                         entry.level, entry.source, oneLine(entry.message))
                                    .toUtf8();
        // On a full disk a line may land in part: cut back to where it began, so that the
        // journal keeps only whole lines.
        const qint64 before = file.size();
        if (file.write(line) != line.size() || !file.flush() || file.size() != before + line.size())
            file.resize(before);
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
        QFile file;
        if (!openJournal(&file, n == 0 ? path : copyPath(path, n), O_RDONLY, QIODevice::ReadOnly))
            continue;
        // A copy is normally rotated at 1 MiB; of a larger one only its last whole lines.
        const qint64 size = file.size();
        if (size > kTailBytes) {
            if (!file.seek(size - kTailBytes - 1))
                continue;
            QByteArray tail = file.read(kTailBytes + 1);
            const qsizetype lineStart = tail.indexOf('\n');
            out += lineStart < 0 ? QByteArray() : tail.mid(lineStart + 1);
        } else {
            out += file.read(kTailBytes);
        }
    }
    return out;
}
