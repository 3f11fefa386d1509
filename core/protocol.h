#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QList>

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
