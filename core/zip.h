#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

class QIODevice;

namespace qelmor {

// CRC-32 of ZIP, zlib and IEEE 802.3 (reflected 0xEDB88320); 0 for empty data.
quint32 crc32(const QByteArray& data);

// A ZIP archive built in memory: stored members with UTF-8 names, one time stamp for all.
// Sizes and offsets are 32-bit and counts 16-bit: an archive stays below 4 GiB and 65535 members.
class ZipWriter {
public:
    struct Entry {
        QByteArray name; // UTF-8
        QByteArray data;
        quint32 crc = 0;
    };

    // The name becomes a plain relative path: back slashes turn into slashes, and empty, "." and
    // ".." segments are dropped, so that no member lands outside the folder it is unpacked in.
    void add(const QString& name, const QByteArray& data);
    // The serialised archive, stamped with the local time now; the writer is left unchanged.
    QByteArray finish() const;
    QByteArray finish(const QDateTime& stamp) const;

    // DOS time and date of a local time, clamped to the range the format holds (1980 to 2107).
    static quint16 dosTime(const QDateTime& stamp);
    static quint16 dosDate(const QDateTime& stamp);
    static QString relativeName(const QString& name);

    QList<Entry> entries;
};

// The same layout written to a device member by member, so that only one member is held at a
// time. A failed write (or an archive that would pass the layout's limits) makes every later
// call false.
class ZipStream {
public:
    explicit ZipStream(QIODevice* out, const QDateTime& stamp = QDateTime::currentDateTime());

    bool add(const QString& name, const QByteArray& data);
    // The central directory and the end record.
    bool finish();
    // Bytes written so far.
    qint64 size() const { return written; }

private:
    bool put(const QByteArray& bytes);

    QIODevice* out;
    quint16 time;
    quint16 date;
    QByteArray directory;
    quint16 count = 0;
    qint64 written = 0;
    bool good = true;
};

} // namespace qelmor
