/*
 * Serialises ZIP archives of uncompressed members, either into one byte array or piece by piece to
 * a device. Both routes use the same record builders: a local header and the data for each member,
 * then the central directory, then an end record. A member's name is normalised and its CRC
 * computed when it is added. The directory needs each member's offset, so it is gathered while the
 * members are laid out and goes out after them.
 */
#include "zip.h"

#include <QIODevice>
#include <QStringList>

#include <array>

namespace qelmor {

namespace {

constexpr quint16 kVersion = 20;
constexpr quint16 kUtf8Flag = 0x0800;
constexpr int kFirstYear = 1980;
constexpr int kLastYear = 2107;

// Low byte first whatever the host's byte order: 0x04034B50 through put32 comes out as 50 4B 03
// 04.
void put16(QByteArray& out, quint16 v) {
    out.append(static_cast<char>(v & 0xff));
    out.append(static_cast<char>(v >> 8));
}

void put32(QByteArray& out, quint32 v) {
    put16(out, static_cast<quint16>(v & 0xffff));
    put16(out, static_cast<quint16>(v >> 16));
}

// The date part of a stamp inside the DOS range: earlier stamps become the first second of 1980,
// later ones the last second of 2107.
QDateTime clamped(const QDateTime& stamp) {
    // An invalid stamp has year 0 in Qt, so it too ends up at the start of 1980.
    const int year = stamp.date().year();
    if (year < kFirstYear)
        return QDateTime(QDate(kFirstYear, 1, 1), QTime(0, 0, 0));
    if (year > kLastYear)
        return QDateTime(QDate(kLastYear, 12, 31), QTime(23, 59, 59));
    return stamp;
}

// 30 fixed bytes, then the name. CRC and size stand ahead of the data, so a member must be
// complete before its header can be built.
QByteArray localHeader(const ZipWriter::Entry& e, quint16 time, quint16 date) {
    QByteArray out;
    const auto size = static_cast<quint32>(e.data.size());
    put32(out, 0x04034B50);
    put16(out, kVersion);
    put16(out, kUtf8Flag);
    put16(out, 0); // stored
    put16(out, time);
    put16(out, date);
    put32(out, e.crc);
    // Compressed and uncompressed size, equal because the data is stored.
    put32(out, size);
    put32(out, size);
    put16(out, static_cast<quint16>(e.name.size()));
    put16(out, 0);
    out += e.name;
    return out;
}

QByteArray directoryHeader(const ZipWriter::Entry& e, quint16 time, quint16 date, quint32 offset) {
    QByteArray directory;
    const auto size = static_cast<quint32>(e.data.size());
    put32(directory, 0x02014B50);
    put16(directory, kVersion);
    put16(directory, kVersion);
    put16(directory, kUtf8Flag);
    put16(directory, 0);
    put16(directory, time);
    put16(directory, date);
    put32(directory, e.crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, static_cast<quint16>(e.name.size()));
    put16(directory, 0); // extra
    put16(directory, 0); // comment
    put16(directory, 0); // disk
    put16(directory, 0); // internal attributes
    put32(directory, 0); // external attributes
    // Where the member's local header starts, counted from the start of the archive.
    put32(directory, offset);
    directory += e.name;
    return directory;
}

QByteArray endRecord(quint16 count, quint32 directorySize, quint32 directoryOffset) {
    QByteArray out;
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    put16(out, count);
    put16(out, count);
    put32(out, directorySize);
    put32(out, directoryOffset);
    put16(out, 0);
    return out;
}

} // namespace

quint32 crc32(const QByteArray& data) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            // One step per bit of the index: 128 is shifted down to 1 in seven steps, and the
            // eighth gives 0xEDB88320.
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (const char byte : data)
        crc = table[(crc ^ static_cast<quint8>(byte)) & 0xff] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

QString ZipWriter::relativeName(const QString& name) {
    QString unified = name;
    unified.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    for (const QString& part : unified.split(QLatin1Char('/'))) {
        // ".." is dropped, not resolved: "a/../b" gives "a/b", and a name made only of such parts
        // gives an empty string.
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        kept.append(part);
    }
    return kept.join(QLatin1Char('/'));
}

void ZipWriter::add(const QString& name, const QByteArray& data) {
    entries.append(Entry{relativeName(name).toUtf8(), data, crc32(data)});
}

quint16 ZipWriter::dosTime(const QDateTime& stamp) {
    const QTime t = clamped(stamp).time();
    // Hours start at bit 11, minutes at bit 5, and seconds are halved to fit five bits: 13:45:31
    // gives 26624 + 1440 + 15 = 28079, which reads back as 13:45:30.
    return static_cast<quint16>(t.hour() * 2048 + t.minute() * 32 + t.second() / 2);
}

quint16 ZipWriter::dosDate(const QDateTime& stamp) {
    const QDate d = clamped(stamp).date();
    // 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 22639. The clamping keeps the year part within
    // 0 to 127, its seven bits.
    return static_cast<quint16>((d.year() - kFirstYear) * 512 + d.month() * 32 + d.day());
}

QByteArray ZipWriter::finish() const {
    return finish(QDateTime::currentDateTime());
}

QByteArray ZipWriter::finish(const QDateTime& stamp) const {
    const quint16 time = dosTime(stamp);
    const quint16 date = dosDate(stamp);
    QByteArray out;
    QByteArray directory;
    for (const Entry& e : entries) {
        // Taken before the header is appended. A single member "a" of 5 bytes has offset 0 and
        // puts the directory at 30 + 1 + 5 = 36.
        const auto offset = static_cast<quint32>(out.size());
        out += localHeader(e, time, date);
        out += e.data;
        directory += directoryHeader(e, time, date, offset);
    }
    const auto directoryOffset = static_cast<quint32>(out.size());
    out += directory;
    out += endRecord(static_cast<quint16>(entries.size()), static_cast<quint32>(directory.size()),
                     directoryOffset);
    return out;
}

ZipStream::ZipStream(QIODevice* out, const QDateTime& stamp)
    : out(out)
    , time(ZipWriter::dosTime(stamp))
    , date(ZipWriter::dosDate(stamp)) {}

bool ZipStream::put(const QByteArray& bytes) {
    if (!good)
        return false;
    // The layout's offsets are 32-bit: an archive that would pass 4 GiB is refused, not cut.
    if (written + bytes.size() > qint64(0xFFFFFFFFu) || out->write(bytes) != bytes.size()) {
        // A short write counts as failure too: part of the bytes may be out already, so later
        // offsets would no longer match the device.
        good = false;
        return false;
    }
    written += bytes.size();
    return true;
}

bool ZipStream::add(const QString& name, const QByteArray& data) {
    // Member 65535 is still accepted; one more would wrap the 16-bit count to 0. Refusing it also
    // makes finish() fail.
    if (!good || count == 0xFFFF) {
        good = false;
        return false;
    }
    const ZipWriter::Entry e{ZipWriter::relativeName(name).toUtf8(), data, crc32(data)};
    const auto offset = static_cast<quint32>(written);
    if (!put(localHeader(e, time, date)) || !put(data))
        return false;
    // Listed only once header and data are both written, so the directory never names a member
    // that was cut short.
    directory += directoryHeader(e, time, date, offset);
    ++count;
    return true;
}

bool ZipStream::finish() {
    // Read before put() moves the position on. Call this once, after the last add(); with no
    // members the archive is just the 22-byte end record.
    const auto directoryOffset = static_cast<quint32>(written);
    return put(directory) &&
           put(endRecord(count, static_cast<quint32>(directory.size()), directoryOffset));
}

} // namespace qelmor
