// What the helper keeps of its output while the client does not read.

#include "outputqueue.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTest>

namespace {

using Kind = OutputQueue::Kind;

QByteArray lineOf(const char* evt, const QString& text, int size = 0) {
    QJsonObject o{{QStringLiteral("evt"), QLatin1String(evt)}, {QStringLiteral("msg"), text}};
    if (size > 0)
        o.insert(QStringLiteral("pad"), QString(size, QLatin1Char('x')));
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// Everything queued, in order, as it would be written; the queue is empty afterwards.
QList<QByteArray> drain(OutputQueue* q) {
    QByteArray all;
    while (!q->isEmpty()) {
        all.append(q->data(), q->size());
        q->advance(q->size());
    }
    QList<QByteArray> lines = all.split('\n');
    lines.removeLast();
    return lines;
}

QString msgOf(const QByteArray& line) {
    return QJsonDocument::fromJson(line).object().value(QStringLiteral("msg")).toString();
}

QStringList msgs(const QList<QByteArray>& lines) {
    QStringList out;
    for (const QByteArray& l : lines)
        out << msgOf(l);
    return out;
}

} // namespace

class TestOutputQueue : public QObject {
    Q_OBJECT
private slots:
    // A status replaces the one not yet begun, which goes from its place; one being written
    // stays whole.
    void statusReplaced_data() {
        QTest::addColumn<bool>("firstBegun");
        QTest::addColumn<QStringList>("written");
        QTest::newRow("none begun") << false << QStringList{"r1", "l1", "s2"};
        QTest::newRow("first begun") << true << QStringList{"s1", "r1", "l1", "s2"};
    }
    void statusReplaced() {
        QFETCH(bool, firstBegun);
        QFETCH(QStringList, written);
        OutputQueue q;
        q.push(lineOf("status", "s1"), Kind::Status);
        if (firstBegun)
            q.advance(3);
        q.push(lineOf("result", "r1"), Kind::Other);
        q.push(lineOf("log", "l1"), Kind::Log);
        q.push(lineOf("status", "s2"), Kind::Status);
        QByteArray begun;
        if (firstBegun)
            begun = lineOf("status", "s1").left(3);
        const QByteArray rest(q.data(), q.size());
        QStringList got = msgs(drain(&q));
        if (firstBegun)
            got.first() = msgOf(begun + rest);
        QCOMPARE(got, written);
    }

    // Past the bound the oldest logs go; results and other events stay, and the next log is
    // preceded by how many went.
    void logsDroppedPastBound() {
        OutputQueue q;
        q.push(lineOf("result", "r0"), Kind::Other);
        const int pad = 100000;
        const int logs = 100; // some 10 MB
        for (int i = 0; i < logs; ++i)
            q.push(lineOf("log", QStringLiteral("l%1").arg(i), pad), Kind::Log);
        QVERIFY(q.bytes() <= OutputQueue::kBound);
        q.push(lineOf("result", "r1", pad), Kind::Other);
        q.push(lineOf("diag", "d1", pad), Kind::Other);
        QVERIFY(q.bytes() <= OutputQueue::kBound);
        q.push(lineOf("log", "next"), Kind::Log);
        const QStringList got = msgs(drain(&q));

        QCOMPARE(got.first(), QStringLiteral("r0"));
        QCOMPARE(got.last(), QStringLiteral("next"));
        QVERIFY(got.indexOf("r1") < got.indexOf("d1"));
        // Every log dropped is told of once, by a line in its place; the newest stay, in order.
        static const QRegularExpression notice(
            QStringLiteral("^(\\d+) log lines dropped while the client did not read$"));
        int told = 0;
        int kept = 0;
        int last = -1;
        for (const QString& m : got) {
            const QRegularExpressionMatch n = notice.match(m);
            if (n.hasMatch()) {
                told += n.captured(1).toInt();
            } else if (m.startsWith(QLatin1Char('l'))) {
                const int at = m.mid(1).toInt();
                QVERIFY(at > last);
                last = at;
                ++kept;
            }
        }
        QVERIFY(told > 0);
        QCOMPARE(kept + told, logs);
        QCOMPARE(last, logs - 1);
    }

    // Nothing but logs ever goes, however much waits.
    void othersNeverDropped() {
        OutputQueue q;
        const int pad = 1000000;
        for (int i = 0; i < 10; ++i)
            q.push(lineOf("diag", QStringLiteral("d%1").arg(i), pad), Kind::Other);
        q.push(lineOf("log", "l"), Kind::Log);
        QVERIFY(q.bytes() > OutputQueue::kBound);
        QCOMPARE(q.lines(), 11);
        QCOMPARE(msgs(drain(&q)).last(), QStringLiteral("l"));
    }

    // A notice that has to go itself hands its count on to the next one.
    void noticeDroppedCarriesItsCount() {
        OutputQueue q;
        const int pad = 1000000;
        for (int i = 0; i < 10; ++i)
            q.push(lineOf("log", QStringLiteral("a%1").arg(i), pad), Kind::Log);
        // Some went: a notice comes before "b".
        q.push(lineOf("log", "b"), Kind::Log);
        // Room for these takes every log, the notice too.
        for (int i = 0; i < 9; ++i)
            q.push(lineOf("diag", QStringLiteral("d%1").arg(i), pad), Kind::Other);
        q.push(lineOf("log", "c"), Kind::Log);
        const QStringList got = msgs(drain(&q));
        QCOMPARE(got.size(), 11);
        QCOMPARE(got.first(), QStringLiteral("d0"));
        QCOMPARE(got.mid(got.size() - 2),
                 (QStringList{"11 log lines dropped while the client did not read", "c"}));
    }
};

QTEST_GUILESS_MAIN(TestOutputQueue)
#include "tst_outputqueue.moc"
