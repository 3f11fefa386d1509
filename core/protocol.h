#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QList>
#include <QVarLengthArray>

#include <utility>

namespace qelmor::protocol {

// One compact JSON object (keys sorted) followed by one newline.
QByteArray encode(const QJsonObject& object);
// The same line, with the value of each top-level key named in raw written as the bytes given
// (compact JSON, as encode would write that value). object holds those keys for their place;
// their own values there are not written.
using RawValues = QList<std::pair<QLatin1String, QByteArray>>;
QByteArray encode(const QJsonObject& object, const RawValues& raw);
// Appends encode(object, raw) to out.
void encodeAppend(QByteArray* out, const QJsonObject& object, const RawValues& raw);
// A value's compact JSON alone, as it stands inside encode's line.
QByteArray encodeValue(const QJsonValue& value);

class ArrayBytes;

// One object's compact JSON, byte for byte what encode writes for the QJsonObject that the same
// inserts would build, made without one: each value is written as it comes and the keys are
// put in order at the end. A key inserted again takes the new value. Keys are not copied: they
// must outlive the builder.
class ObjectBytes {
public:
    ObjectBytes() { values.reserve(256); }

    void insert(QLatin1String key, bool value);
    void insert(QLatin1String key, int value) { insert(key, qint64(value)); }
    void insert(QLatin1String key, qint64 value);
    void insert(QLatin1String key, double value);
    void insert(QLatin1String key, const QString& value);
    void insert(QLatin1String key, QLatin1String value);
    void insert(QLatin1String key, const ObjectBytes& value);
    void insert(QLatin1String key, const ArrayBytes& value);
    void insert(QLatin1String key, const char* value) = delete; // would be taken for a bool
    // json is one value's compact JSON, as encodeValue writes it; it is shared, not copied.
    void insertRaw(QLatin1String key, const QByteArray& json);

    // The object; with newline, the line encode writes.
    QByteArray bytes(bool newline = false) const;
    void appendTo(QByteArray* out) const;
    // At least as many bytes as the object takes.
    qsizetype sizeHint() const;
    // Whether every key so far comes after key in the object's order.
    bool keysAfter(QLatin1String key) const;

private:
    struct Entry {
        QLatin1String key;
        qsizetype begin = 0; // in values, or the index in raws
        qsizetype size = -1; // -1: raws[begin]
    };
    void place(QLatin1String key, qsizetype begin, qsizetype size);
    // Writes one value with put, given the writer, behind the others.
    template <class Put>
    void write(QLatin1String key, qsizetype reserve, Put&& put);

    QByteArray values; // every value written, back to back
    QVarLengthArray<Entry, 12> entries;
    QVarLengthArray<QByteArray, 2> raws;
};

// An array of objects' compact JSON, as encode writes the QJsonArray of the same objects.
class ArrayBytes {
public:
    void append(const ObjectBytes& value);

private:
    friend class ObjectBytes;
    QByteArray values; // the entries with their commas, without the brackets
};

// Cuts a byte stream into lines and yields the JSON objects found in them.
class LineReader {
public:
    // Longest unterminated rest that is kept; beyond it the line is thrown away.
    static constexpr int kMaxPending = 1048576;

    QList<QJsonObject> feed(const QByteArray& data, int* bad = nullptr);

private:
    QByteArray buffer;
    bool discarding = false;
};

} // namespace qelmor::protocol
