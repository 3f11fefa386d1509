#include "entries.h"

#include "core/protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace fuzzentry {

namespace {

// What a reader must yield for a stream: every complete line, trimmed, that holds a JSON object;
// the other non-blank lines are counted.
QList<QJsonObject> expectedObjects(const QByteArray& stream, int* bad) {
    QList<QJsonObject> out;
    const QList<QByteArray> parts = stream.split('\n');
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QByteArray line = parts.at(i).trimmed();
        if (line.isEmpty())
            continue;
        QJsonParseError err;
        const QJsonDocument doc = QJsonDocument::fromJson(line, &err);
        if (err.error == QJsonParseError::NoError && doc.isObject())
            out.append(doc.object());
        else
            ++*bad;
    }
    return out;
}

} // namespace

QString lines(const QByteArray& input) {
    if (input.isEmpty())
        return {};
    // The first byte picks the chunking; the rest is the stream, closed by a final newline.
    quint32 state = (quint32(quint8(input.at(0))) + 1) * 2654435761u;
    const QByteArray stream = input.mid(1);

    qelmor::protocol::LineReader reader;
    int bad = 0;
    QList<QJsonObject> got;
    for (qsizetype pos = 0; pos < stream.size();) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        const qsizetype n = qMin<qsizetype>(state % 65, stream.size() - pos); // empty chunks too
        got += reader.feed(stream.mid(pos, n), &bad);
        pos += n;
    }
    got += reader.feed("\n", &bad);

    // Over-long lines are cut by chunk, so only shorter streams have one right answer.
    if (stream.size() + 1 > qelmor::protocol::LineReader::kMaxPending)
        return {};
    int expectedBad = 0;
    const QList<QJsonObject> expected = expectedObjects(stream + '\n', &expectedBad);
    if (got != expected)
        return QStringLiteral("yielded %1 objects, expected %2")
            .arg(got.size())
            .arg(expected.size());
    if (bad != expectedBad)
        return QStringLiteral("counted %1 bad lines, expected %2").arg(bad).arg(expectedBad);

    // The writer must give what Qt's compact writer gives for everything a peer can send.
    for (const QJsonObject& object : got) {
        const QByteArray encoded = qelmor::protocol::encode(object);
        const QByteArray reference = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
        if (encoded != reference)
            return QStringLiteral("encoded %1, Qt writes %2")
                .arg(QString::fromLatin1(encoded.toHex()), QString::fromLatin1(reference.toHex()));
    }
    return {};
}

} // namespace fuzzentry
