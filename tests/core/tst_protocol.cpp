#include "core/protocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace qelmor;
using protocol::LineReader;

namespace {

constexpr int kLimit = 1048576;

QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// A JSON object line (without its newline) of exactly `size` bytes.
QByteArray objectOfSize(int size) {
    const QByteArray head = "{\"cmd\":\"import\",\"text\":\"";
    const QByteArray tail = "\"}";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// Feeds the chunks one after another and collects everything yielded.
QList<QJsonObject> feedAll(LineReader& reader, const QList<QByteArray>& chunks, int* bad) {
    QList<QJsonObject> out;
    for (const QByteArray& chunk : chunks)
        out += reader.feed(chunk, bad);
    return out;
}

// A stream with every kind of line: objects (nested, Unicode, escaped newline), CRLF endings,
// blank and space-only lines, rejected lines, and an unterminated rest.
const QByteArray kStream = "{\"cmd\":\"start\",\"id\":101}\n"
                           "\r\n"
                           "   \n"
                           "\n"
                           "[1,2,3]\n"
                           "  {\"cmd\":\"claim\",\"code\":\"AB12CD34\",\"label\":\"K\xc3\xbc"
                           "che\"}  \r\n"
                           "not json at all\n"
                           "\"a string\"\n"
                           "42\n"
                           "{\"evt\":\"log\",\"msg\":\"two\\nlines\",\"nested\":{\"a\":[1,{}]}}\n"
                           "{\"broken\":\n"
                           "\t{\"cmd\":\"stop\"}\t\n"
                           "{\"cmd\":\"unterminated\"}";

const QList<QJsonObject> kStreamObjects = {
    obj("{\"cmd\":\"start\",\"id\":101}"),
    obj("{\"cmd\":\"claim\",\"code\":\"AB12CD34\",\"label\":\"K\xc3\xbc"
        "che\"}"),
    obj("{\"evt\":\"log\",\"msg\":\"two\\nlines\",\"nested\":{\"a\":[1,{}]}}"),
    obj("{\"cmd\":\"stop\"}"),
};
constexpr int kStreamBad = 5;

} // namespace

class TestProtocol : public QObject {
    Q_OBJECT
private slots:
    void encode_data() {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("keys sorted")
            << QJsonObject{{"ok", true}, {"cmd", "stop"}, {"evt", "result"}}
            << QByteArray("{\"cmd\":\"stop\",\"evt\":\"result\",\"ok\":true}\n");
        QTest::newRow("empty") << QJsonObject() << QByteArray("{}\n");
        QTest::newRow("nested sorted")
            << QJsonObject{{"b", QJsonObject{{"z", 1}, {"a", QJsonArray{1, "x"}}}}, {"a", 2}}
            << QByteArray("{\"a\":2,\"b\":{\"a\":[1,\"x\"],\"z\":1}}\n");
        QTest::newRow("newline in text escaped") << QJsonObject{{"msg", "one\ntwo\r\n"}}
                                                 << QByteArray("{\"msg\":\"one\\ntwo\\r\\n\"}\n");
        QTest::newRow("utf-8") << QJsonObject{{"label", QString::fromUtf8("Küche")}}
                               << QByteArray("{\"label\":\"K\xc3\xbc"
                                             "che\"}\n");
    }
    void encode() {
        QFETCH(QJsonObject, object);
        QFETCH(QByteArray, line);
        const QByteArray encoded = protocol::encode(object);
        QCOMPARE(encoded, line);
        QCOMPARE(encoded.count('\n'), 1);
        QVERIFY(encoded.endsWith('\n'));

        // What one side writes, the other reads back.
        LineReader reader;
        int bad = 0;
        QCOMPARE(reader.feed(encoded, &bad), QList<QJsonObject>{object});
        QCOMPARE(bad, 0);
    }

    void wholeStream() {
        LineReader reader;
        int bad = 0;
        QCOMPARE(reader.feed(kStream, &bad), kStreamObjects);
        QCOMPARE(bad, kStreamBad);
        // The unterminated last line waits for its newline.
        QCOMPARE(reader.feed("\n", &bad), QList<QJsonObject>{obj("{\"cmd\":\"unterminated\"}")});
        QCOMPARE(bad, kStreamBad);
    }

    void cutAtEveryPosition() {
        for (int cut = 0; cut <= kStream.size(); ++cut) {
            LineReader reader;
            int bad = 0;
            const QList<QJsonObject> got =
                feedAll(reader, {kStream.left(cut), kStream.mid(cut)}, &bad);
            QVERIFY2(got == kStreamObjects, qPrintable(QStringLiteral("cut at %1").arg(cut)));
            QVERIFY2(bad == kStreamBad, qPrintable(QStringLiteral("cut at %1").arg(cut)));
        }
    }

    void cutAtEveryPairOfPositions() {
        for (int i = 0; i <= kStream.size(); ++i) {
            for (int j = i; j <= kStream.size(); ++j) {
                LineReader reader;
                int bad = 0;
                const QList<QJsonObject> got =
                    feedAll(reader, {kStream.left(i), kStream.mid(i, j - i), kStream.mid(j)}, &bad);
                QVERIFY2(got == kStreamObjects && bad == kStreamBad,
                         qPrintable(QStringLiteral("cuts at %1 and %2").arg(i).arg(j)));
            }
        }
    }

    void byteByByte() {
        LineReader reader;
        int bad = 0;
        QList<QJsonObject> got;
        for (char c : kStream)
            got += reader.feed(QByteArray(1, c), &bad);
        QCOMPARE(got, kStreamObjects);
        QCOMPARE(bad, kStreamBad);
    }

    void lines_data() {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<int>("objects");
        QTest::addColumn<int>("bad");
        QTest::newRow("crlf") << QByteArray("{\"a\":1}\r\n{\"b\":2}\r\n") << 2 << 0;
        QTest::newRow("blank lines") << QByteArray("\n\n{\"a\":1}\n\n") << 1 << 0;
        QTest::newRow("spaces only") << QByteArray("   \n\t \r\n") << 0 << 0;
        QTest::newRow("lone carriage return") << QByteArray("\r\n") << 0 << 0;
        QTest::newRow("array") << QByteArray("{\"a\":1}\n[1,2]\n{\"b\":2}\n") << 2 << 1;
        QTest::newRow("not json") << QByteArray("{\"a\":1}\nhello\n{\"b\":2}\n") << 2 << 1;
        QTest::newRow("string") << QByteArray("\"x\"\n") << 0 << 1;
        QTest::newRow("number") << QByteArray("7\n") << 0 << 1;
        QTest::newRow("null") << QByteArray("null\n") << 0 << 1;
        QTest::newRow("truncated object") << QByteArray("{\"a\":\n{\"b\":2}\n") << 1 << 1;
        QTest::newRow("two objects on one line") << QByteArray("{\"a\":1}{\"b\":2}\n") << 0 << 1;
        QTest::newRow("no final newline") << QByteArray("{\"a\":1}") << 0 << 0;
    }
    void lines() {
        QFETCH(QByteArray, stream);
        QFETCH(int, objects);
        QFETCH(int, bad);
        LineReader reader;
        int counted = 0;
        QCOMPARE(reader.feed(stream, &counted).size(), objects);
        QCOMPARE(counted, bad);

        LineReader silent;
        QCOMPARE(silent.feed(stream, nullptr).size(), objects);
    }

    void halfLine() {
        LineReader reader;
        int bad = 0;
        const QList<QJsonObject> first = reader.feed("{\"cmd\":\"start\"}\n{\"cmd\":\"con", &bad);
        QCOMPARE(first, QList<QJsonObject>{obj("{\"cmd\":\"start\"}")});
        const QList<QJsonObject> second = reader.feed("nect\",\"id\":102}\n", &bad);
        QCOMPARE(second, QList<QJsonObject>{obj("{\"cmd\":\"connect\",\"id\":102}")});
        QCOMPARE(bad, 0);
    }

    void restAtLimitKept_data() {
        QTest::addColumn<QByteArray>("before");
        QTest::newRow("alone") << QByteArray();
        QTest::newRow("after a complete line") << QByteArray("{\"cmd\":\"start\"}\n");
    }
    void restAtLimitKept() {
        QFETCH(QByteArray, before);
        LineReader reader;
        int bad = 0;
        const QByteArray line = objectOfSize(kLimit);
        QCOMPARE(line.size(), kLimit);
        QCOMPARE(reader.feed(before + line, &bad).size(), before.isEmpty() ? 0 : 1);
        QCOMPARE(bad, 0);
        const QList<QJsonObject> got = reader.feed("\n", &bad);
        QCOMPARE(got.size(), 1);
        QCOMPARE(got.first().value("cmd").toString(), QStringLiteral("import"));
        QCOMPARE(bad, 0);
    }

    void restOverLimitDropped() {
        LineReader reader;
        int bad = 0;
        QVERIFY(reader.feed(objectOfSize(kLimit + 1), &bad).isEmpty());
        QCOMPARE(bad, 1);
        // The end of the dropped line is thrown away uncounted; the command after it is read.
        const QList<QJsonObject> got = reader.feed("xx\"}\n{\"cmd\":\"status\"}\n", &bad);
        QCOMPARE(got, QList<QJsonObject>{obj("{\"cmd\":\"status\"}")});
        QCOMPARE(bad, 1);
    }

    void restOverLimitInPieces() {
        LineReader reader;
        int bad = 0;
        // Limit reached across calls: the call that pushes the rest past it drops it.
        QVERIFY(reader.feed(QByteArray(kLimit, ' '), &bad).isEmpty());
        QCOMPARE(bad, 0);
        QVERIFY(reader.feed("x", &bad).isEmpty());
        QCOMPARE(bad, 1);
        // Every further call that finds the discarded line's rest over the limit counts again.
        QVERIFY(reader.feed("y", &bad).isEmpty());
        QCOMPARE(bad, 1);
        QVERIFY(reader.feed(QByteArray(kLimit + 1, 'z'), &bad).isEmpty());
        QCOMPARE(bad, 2);
        QVERIFY(reader.feed(QByteArray(100, 'z'), &bad).isEmpty());
        const QList<QJsonObject> got =
            reader.feed("{\"not\":\"this\"}\n{\"cmd\":\"stop\"}\n{\"cmd\":\"disconnect\"}\n", &bad);
        QCOMPARE(got,
                 QList<QJsonObject>({obj("{\"cmd\":\"stop\"}"), obj("{\"cmd\":\"disconnect\"}")}));
        QCOMPARE(bad, 2);
    }
};

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
