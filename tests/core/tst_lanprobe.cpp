/*
 * Exercises the LAN probe over real TCP sockets on loopback, with a ReportResponder in the same
 * process playing the router. The pure parser is checked first from a table of byte strings; the
 * other tests call probe() and let the event loop run until a QSignalSpy has caught the result
 * signal. Each of them creates the spy before calling probe(), so that no answer can slip past it.
 * Elapsed time is part of several checks, because it tells an answer decided by the peer from one
 * decided by the 2000 ms limit.
 */
#include "core/lanprobe.h"
#include "report_responder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace qelmor;

namespace {

// Shared by the parser and the exchange rows, which cut, pad or wrap it. It is 44 bytes long, and
// some rows compute their padding from that size.
const QByteArray kReport5 = R"({"type":"report","router":5,"hostname":"r5"})";

// Loopback addresses of this process only, so that parallel runs never share port 5959.
quint32 freshLoopback() {
    static quint32 next = 0;
    const quint32 pid = static_cast<quint32>(QCoreApplication::applicationPid());
    const quint32 base = 0x7F000000u | ((pid % 200 + 20) << 16) | (((pid / 200) % 250 + 1) << 8);
    return base | (next++ % 250 + 1);
}

// A failed listen, for instance on an address already in use, just moves on to the next one.
// Callers learn which address was taken from the responder's address().
bool listenSomewhere(ReportResponder* r) {
    for (int i = 0; i < 20; ++i) {
        if (r->listen(QHostAddress(freshLoopback())))
            return true;
    }
    return false;
}

// An address on which nothing listens on port 5959 at the moment.
quint32 deadAddress() {
    for (int i = 0; i < 20; ++i) {
        const quint32 a = freshLoopback();
        // Being able to listen here proves the port is free. The server is local to the loop body,
        // so returning destroys it and closes the port again before the caller connects. A result
        // of 0 means that all 20 tries failed.
        QTcpServer probe;
        if (probe.listen(QHostAddress(a), ReportResponder::kPort))
            return a;
    }
    return 0;
}

// The fields stand in the order of the signal's arguments, which answerAt() relies on when it
// fills them by position.
struct Answer {
    int ifindex;
    int router;
    bool ok;
    QString hostname;
};

// The index must be below spy.count(), so callers wait for the signal first.
Answer answerAt(const QSignalSpy& spy, int i) {
    const QList<QVariant>& a = spy.at(i);
    return {a.at(0).toInt(), a.at(1).toInt(), a.at(2).toBool(), a.at(3).toString()};
}

} // namespace

class TestLanProbe : public QObject {
    Q_OBJECT
private slots:
    void parseReport_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("router");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("hostname");

        QTest::newRow("full") << kReport5 << 5 << true << "r5";
        QTest::newRow("no hostname")
            << QByteArray(R"({"type":"report","router":5})") << 5 << true << "";
        // A hostname of the wrong type does not spoil the report: the row still expects success,
        // unlike a router of the wrong type further down.
        QTest::newRow("hostname not a string")
            << QByteArray(R"({"type":"report","router":5,"hostname":7})") << 5 << true << "";
        QTest::newRow("extra keys")
            << QByteArray(R"({"uptime":3,"type":"report","router":5})") << 5 << true << "";
        QTest::newRow("blanks and cr")
            << QByteArray(" \t") + kReport5 + "  \r" << 5 << true << "r5";
        // JSON has a single number type, so 5.0 counts as router 5, while 5.5 below must not be
        // rounded to it.
        QTest::newRow("router as double")
            << QByteArray(R"({"type":"report","router":5.0})") << 5 << true << "";
        QTest::newRow("other router") << kReport5 << 6 << false << "";
        QTest::newRow("router as string")
            << QByteArray(R"({"type":"report","router":"5"})") << 5 << false << "";
        QTest::newRow("router fractional")
            << QByteArray(R"({"type":"report","router":5.5})") << 5 << false << "";
        QTest::newRow("no router") << QByteArray(R"({"type":"report"})") << 5 << false << "";
        QTest::newRow("type case")
            << QByteArray(R"({"type":"Report","router":5})") << 5 << false << "";
        QTest::newRow("type missing") << QByteArray(R"({"router":5})") << 5 << false << "";
        QTest::newRow("type number") << QByteArray(R"({"type":1,"router":5})") << 5 << false << "";
        QTest::newRow("array") << QByteArray(R"([{"type":"report","router":5}])") << 5 << false
                               << "";
        QTest::newRow("not json") << QByteArray("report 5") << 5 << false << "";
        // The cut falls inside the key "router", leaving an unclosed string and object.
        QTest::newRow("truncated") << kReport5.left(20) << 5 << false << "";
        QTest::newRow("empty") << QByteArray() << 5 << false << "";
    }

    void parseReport() {
        QFETCH(QByteArray, line);
        QFETCH(int, router);
        QFETCH(bool, ok);
        QFETCH(QString, hostname);
        // The marker shows whether the parser wrote to its output: a rejected line must leave it
        // in place, an accepted one must replace it even when the report carries no hostname.
        QString got = QStringLiteral("untouched");
        QCOMPARE(LanProbe::parseReport(line, router, &got), ok);
        QCOMPARE(got, ok ? hostname : QStringLiteral("untouched"));
        // The hostname output is optional, and leaving it out must not change the verdict.
        QCOMPARE(LanProbe::parseReport(line, router, nullptr), ok);
    }

    // One exchange with a responder; every row must be decided well before the 2000 ms limit.
    void exchange_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("hostname");

        QTest::newRow("line, connection kept open") << kReport5 + "\n" << false << true << "r5";
        // Here the end of the connection takes the place of the line feed.
        QTest::newRow("no line feed, then close") << kReport5 << true << true << "r5";
        QTest::newRow("blanks and cr around the line") << "  " + kReport5 + " \r\n"
                                                       << false << true << "r5";
        // The second line names router 6, so reading on or parsing both lines together would turn
        // the success into a failure.
        QTest::newRow("only the first line counts")
            << kReport5 + "\n{\"type\":\"report\",\"router\":6}\n"
            << false << true << "r5";
        QTest::newRow("other router") << QByteArray(R"({"type":"report","router":6})"
                                                    "\n")
                                      << false << false << "";
        QTest::newRow("router as string") << QByteArray(R"({"type":"report","router":"5"})"
                                                        "\n")
                                          << false << false << "";
        QTest::newRow("not json") << QByteArray("hello\n") << false << false << "";
        QTest::newRow("close without a word") << QByteArray() << true << false << "";
        QTest::newRow("70000 bytes without line feed")
            << QByteArray(70000, 'x') << false << false << "";
        // Beyond the limit the whole buffer is parsed, not only its first 65536 bytes; whatever
        // the chunks, the buffer then holds at least the 65537th byte.
        QTest::newRow("padded report beyond the limit")
            << kReport5 + QByteArray(66000, ' ') << false << true << "r5";
        // 44 bytes of report and 65492 blanks fill exactly 65536 bytes, and "junk" begins at the
        // next one. Parsing only the first 65536 would succeed, so the expected failure proves
        // that the excess is parsed as well.
        QTest::newRow("junk past the limit")
            << kReport5 + QByteArray(65536 - kReport5.size(), ' ') + "junk" << false << false << "";
    }

    void exchange() {
        QFETCH(QByteArray, reply);
        QFETCH(bool, close);
        QFETCH(bool, ok);
        QFETCH(QString, hostname);

        ReportResponder router;
        QVERIFY(listenSomewhere(&router));
        router.onRequest = ReportResponder::reply(reply, close);
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        QElapsedTimer clock;
        clock.start();
        probe.probe(3, 0, router.address(), 5);
        QCOMPARE(spy.count(), 0); // never synchronously
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 4000);
        // Staying below 2000 ms matters most for the rows that expect false, since running into
        // the limit would give the same verdict.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        const Answer a = answerAt(spy, 0);
        QCOMPARE(a.ifindex, 3);
        QCOMPARE(a.router, 5);
        QCOMPARE(a.ok, ok);
        QCOMPARE(a.hostname, hostname);
        QCOMPARE(router.request, QByteArray("report\n"));
        // The probe drops the connection once it has its answer.
        QTRY_VERIFY_WITH_TIMEOUT(router.clientGone, 2000);
        // Keeps the event loop running a little longer, so that a second signal, say from the
        // disconnect, would be counted.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);
    }

    // Exactly 65536 bytes without a line feed are still awaited; one more byte ends it.
    void limitIsExclusive() {
        ReportResponder router;
        QVERIFY(listenSomewhere(&router));
        router.onRequest = ReportResponder::reply(QByteArray(65536, 'x'), false);
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        QElapsedTimer clock;
        clock.start();
        probe.probe(1, 0, router.address(), 5);
        QTRY_VERIFY_WITH_TIMEOUT(router.client, 2000);
        // Gives the 65536 bytes time to arrive while staying far from the 2000 ms limit, so
        // silence here means the probe is still waiting for more.
        QTest::qWait(400);
        QCOMPARE(spy.count(), 0);
        router.client->write("x");
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 4000);
        // The clock includes the 400 ms wait; ending below 2000 ms shows that the extra byte, not
        // the timer, decided.
        QVERIFY2(clock.elapsed() < 1800, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(answerAt(spy, 0).ok, false);
    }

    void silenceEndsAtTheLimit() {
        ReportResponder router;
        QVERIFY(listenSomewhere(&router));
        // No onRequest is set on the responder, so the test sends nothing back and only the limit
        // can end this exchange.
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        QElapsedTimer clock;
        clock.start();
        probe.probe(4, 0, router.address(), 9);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        const qint64 elapsed = clock.elapsed();
        // The lower bound sits 100 ms under the limit because Qt's coarse timers may fire up to 5
        // percent early; the upper one leaves room for a busy machine.
        QVERIFY2(elapsed >= 1900 && elapsed < 3500, qPrintable(QString::number(elapsed)));
        const Answer a = answerAt(spy, 0);
        QCOMPARE(a.ifindex, 4);
        QCOMPARE(a.router, 9);
        QCOMPARE(a.ok, false);
        QCOMPARE(router.request, QByteArray("report\n"));
        QTRY_VERIFY_WITH_TIMEOUT(router.clientGone, 2000);
    }

    void connectionRefused() {
        const quint32 dead = deadAddress();
        QVERIFY(dead != 0);
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        QElapsedTimer clock;
        clock.start();
        probe.probe(2, 0, dead, 5);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 4000);
        // A refusal must be reported when it happens rather than after the limit runs out.
        QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(answerAt(spy, 0).ok, false);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);
    }

    void twoQuestionsAtOnce() {
        ReportResponder slow, fast;
        QVERIFY(listenSomewhere(&slow));
        QVERIFY(listenSomewhere(&fast));
        slow.onRequest = [](QTcpSocket* s) {
            // Passing the socket as context cancels the delayed write if the socket is destroyed
            // first, so the lambda never touches a dangling pointer.
            QTimer::singleShot(400, s, [s] {
                s->write(R"({"type":"report","router":7,"hostname":"seven"})"
                         "\n");
            });
        };
        fast.onRequest = ReportResponder::reply(R"({"type":"report","router":8,"hostname":"eight"})"
                                                "\n",
                                                false);
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(11, 0, slow.address(), 7);
        probe.probe(12, 0, fast.address(), 8);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 4000);
        // Answers come in order of arrival, not of asking: 12 was asked second but overtakes 11,
        // which is held back 400 ms. Each must keep its own ifindex, router and hostname.
        const Answer first = answerAt(spy, 0);
        const Answer second = answerAt(spy, 1);
        QCOMPARE(first.ifindex, 12);
        QCOMPARE(first.router, 8);
        QVERIFY(first.ok);
        QCOMPARE(first.hostname, QStringLiteral("eight"));
        QCOMPARE(second.ifindex, 11);
        QCOMPARE(second.router, 7);
        QVERIFY(second.ok);
        QCOMPARE(second.hostname, QStringLiteral("seven"));
        QCOMPARE(slow.request, QByteArray("report\n"));
        QCOMPARE(fast.request, QByteArray("report\n"));
    }

    void localAddressIsBound() {
        ReportResponder router;
        QVERIFY(listenSomewhere(&router));
        router.onRequest = ReportResponder::reply(kReport5 + "\n", false);
        const quint32 local = router.address() + 100; // same loopback /24, another address
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(1, local, router.address(), 5);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 4000);
        QVERIFY(answerAt(spy, 0).ok);
        QCOMPARE(router.peer, QHostAddress(local));
    }

    void destroyedProbeSaysNothing_data() {
        QTest::addColumn<int>("stage"); // 0 before the connection, 1 connected, 2 data arriving
        QTest::newRow("before connecting") << 0;
        QTest::newRow("connected, silent router") << 1;
        QTest::newRow("partial report arriving") << 2;
    }

    // Destroys the probe at three points of an exchange and expects no signal from any of them.
    void destroyedProbeSaysNothing() {
        QFETCH(int, stage);
        ReportResponder router;
        QVERIFY(listenSomewhere(&router));
        if (stage == 2)
            router.onRequest = ReportResponder::reply(kReport5.left(10), false);
        auto probe = std::make_unique<TcpLanProbe>();
        QSignalSpy spy(probe.get(), &LanProbe::result);
        probe->probe(1, 0, router.address(), 5);
        if (stage >= 1)
            QTRY_VERIFY_WITH_TIMEOUT(router.client, 2000);
        if (stage == 2)
            QTRY_VERIFY_WITH_TIMEOUT(!router.request.isEmpty(), 2000);
        // In stage 0 the event loop has not run since probe(), so the probe dies before it could
        // handle any connection event. In the later stages the waits above make sure the responder
        // has got that far, and its clientGone then shows that destruction also drops the
        // connection.
        probe.reset();
        if (stage >= 1)
            QTRY_VERIFY_WITH_TIMEOUT(router.clientGone, 2000);
        QTest::qWait(2300); // past the limit: a surviving timer would answer now
        QCOMPARE(spy.count(), 0);
    }
};

// Supplies a main() with a QCoreApplication, enough for sockets and timers without a display. The
// moc include after it is needed because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestLanProbe)
#include "tst_lanprobe.moc"
