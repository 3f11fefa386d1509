#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>

struct LogEntry {
    QDateTime time;
    QString level;
    QString source;
    QString message;
};
Q_DECLARE_METATYPE(LogEntry)

// The client's journal: recent entries in memory and every entry as one line in client.log.
class LogStore : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 5000;
    static constexpr qint64 kRotateAt = 1048576;
    // A message beyond this is cut, with a mark saying so.
    static constexpr int kMaxMessageChars = 4096;
    // What the archive takes of each journal file at most, from its end.
    static constexpr qint64 kTailBytes = 2 * kRotateAt;

    explicit LogStore(QObject* parent = nullptr);

    void add(const QString& level, const QString& source, const QString& message,
             const QDateTime& time = QDateTime::currentDateTime());
    // Copy 3, copy 2, copy 1 and the current file, oldest first; of a file larger than
    // kTailBytes only its last whole lines within that size.
    QByteArray fileContents() const;
    // A message as the journal keeps it: masked, and cut to kMaxMessageChars with a mark.
    static QString bounded(const QString& message);
    void rotateIfNeeded();

    // The journal file, and the newest entries (oldest first) that the journal tab shows.
    QString path;
    QList<LogEntry> entries;

signals:
    void added(const LogEntry& entry);
};
