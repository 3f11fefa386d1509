#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>

namespace qelmor::protocol {

// One compact JSON object (keys sorted) followed by one newline.
QByteArray encode(const QJsonObject& object);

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
