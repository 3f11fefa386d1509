#include "protocol.h"

#include <QJsonDocument>

namespace qelmor::protocol {

QByteArray encode(const QJsonObject& object) {
    QByteArray line = QJsonDocument(object).toJson(QJsonDocument::Compact);
    line.append('\n');
    return line;
}

QList<QJsonObject> LineReader::feed(const QByteArray& data, int* bad) {
    QList<QJsonObject> objects;
    buffer.append(data);
    qsizetype start = 0;
    for (qsizetype nl = buffer.indexOf('\n'); nl >= 0; nl = buffer.indexOf('\n', start)) {
        const QByteArray line = buffer.mid(start, nl - start).trimmed();
        start = nl + 1;
        if (discarding) {
            // The tail of an over-long line, already counted.
            discarding = false;
            continue;
        }
        if (line.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (err.error != QJsonParseError::NoError || !doc.isObject()) {
            if (bad)
                ++*bad;
            continue;
        }
        objects.append(doc.object());
    }
    buffer.remove(0, start);
    if (buffer.size() > kMaxPending) {
        buffer.clear();
        discarding = true;
        if (bad)
            ++*bad;
    }
    return objects;
}

} // namespace qelmor::protocol
