// End to end after a crash: a connected helper with tunnel and radio routes is killed with
// SIGKILL, so nothing is torn down; the next helper over the same directories removes the routes
// of the engine's protocol, the radio address and the loosened filter on its first start, and
// its "stop" removes the tunnel the dead one left. The cases run in order.

#include "e2e.h"

#include <QFileInfo>
#include <QTest>

using namespace e2e;

class TestE2eRestart : public Suite {
    Q_OBJECT

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.startHelper(&why), qPrintable(why));
        QVERIFY2(s.importConfig(&why), qPrintable(why));
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
    }

    // Killed while tunnel and radio routes stand: they all stay behind.
    void killedHelperLeavesItsWork() {
        Helper& h = *s.helper;
        const auto radioRoutes = [] {
            int n = 0;
            for (const KernelRoute& r : routes(QStringLiteral("99")))
                n += r.metric == 100 ? 1 : 0;
            return n;
        };
        QTRY_COMPARE_WITH_TIMEOUT(radioRoutes(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(routes(QStringLiteral("99")).size(), 5, 5000);

        h.kill();
        QVERIFY(!h.isRunning());
        QTest::qWait(500);
        QCOMPARE(routes(QStringLiteral("99")).size(), 5);
        QVERIFY(addresses(s.radio).contains(radioAddress()));
        QCOMPARE(rpFilter(s.radio), 2);
        QVERIFY(linkExists("qelmor"));
        QVERIFY(QFileInfo::exists(h.runtimeDir() + "/runtime.json"));
    }

    // The next helper, started without the wish to connect, wants none of it: its first start
    // undoes the journal and its first tick removes every route of the engine's protocol.
    void nextStartRemovesTheRoutes() {
        QString why;
        QVERIFY2(s.startHelper(&why, false), qPrintable(why));
        Helper& h = *s.helper;
        QTRY_VERIFY2_WITH_TIMEOUT(routes(QStringLiteral("99")).isEmpty(),
                                  qPrintable(routeTexts(routes(QStringLiteral("99"))).join(", ")),
                                  3000);
        QVERIFY2(h.hasLog(QStringLiteral("info Cleaned up after the previous run: 172.16.0.%1 on "
                                         "interface %2")
                              .arg(kClient)
                              .arg(ifindexOf(s.radio))),
                 h.report().constData());
        QVERIFY(!addresses(s.radio).contains(radioAddress()));
        QCOMPARE(rpFilter(s.radio), 1);
        QVERIFY(!QFileInfo::exists(h.runtimeDir() + "/runtime.json"));
        QCOMPARE(stateOf(h.lastStatus()), QStringLiteral("disconnected"));
        // Nothing comes back while it stays disconnected.
        QTest::qWait(1500);
        QCOMPARE(routeTexts(routes(QStringLiteral("99"))), QStringList());
    }

    // Its teardown looks at the tunnel afresh and removes the one the dead helper left.
    void stopRemovesTheLeftTunnel() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(h.stop(&why), qPrintable(why + "\n" + h.report()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
    }
};

QTEST_MAIN(TestE2eRestart)
#include "tst_e2e_restart.moc"
