// End to end after a crash: a connected helper with tunnel and radio routes is killed with
// SIGKILL, so nothing is torn down; the next helper over the same directories removes the routes
// of the engine's protocol, the radio address and the loosened filter on its first start. One
// that does not want the tunnel (started without "connect", or without a configuration) removes
// the tunnel the dead one left before its first status; one that wants it takes it over. The
// cases run in order.

#include "e2e.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace e2e;

namespace {

int radioRoutes() {
    int n = 0;
    for (const KernelRoute& r : routes(QStringLiteral("99")))
        n += r.metric == 100 ? 1 : 0;
    return n;
}

QString cleanedRadioLine() {
    return QStringLiteral("info Cleaned up after the previous run: 172.16.0.%1 on interface %2")
        .arg(kClient);
}

const QString kCleanedTunnel =
    QStringLiteral("info Cleaned up after the previous run: tunnel interface qelmor");

} // namespace

class TestE2eRestart : public Suite {
    Q_OBJECT

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.connectHelper(&why), qPrintable(why));
    }

    // Killed while tunnel and radio routes stand: they all stay behind.
    void killedHelperLeavesItsWork() { killConnected(); }

    // The next helper, started without the wish to connect, wants none of it: its first start
    // undoes the journal and removes the tunnel (before the answer to "start"), its first tick
    // every route of the engine's protocol.
    void restartWithoutConnect() {
        QString why;
        QVERIFY2(s.startHelper(&why, false), qPrintable(why));
        Helper& h = *s.helper;
        QVERIFY2(!linkExists(QStringLiteral("qelmor")), h.report().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(routes(QStringLiteral("99")).isEmpty(),
                                  qPrintable(routeTexts(routes(QStringLiteral("99"))).join(", ")),
                                  3000);
        QVERIFY2(h.hasLog(cleanedRadioLine().arg(ifindexOf(s.radio))), h.report().constData());
        QVERIFY2(h.hasLog(kCleanedTunnel), h.report().constData());
        QVERIFY(!addresses(s.radio).contains(radioAddress()));
        QCOMPARE(rpFilter(s.radio), 1);
        QVERIFY(!QFileInfo::exists(h.runtimeDir() + "/runtime.json"));
        QCOMPARE(stateOf(h.lastStatus()), QStringLiteral("disconnected"));
        QCOMPARE(h.lastStatus().value("wg").toObject().value("up").toBool(true), false);
        // The userspace tunnel's server (and the private key it holds) is gone with it.
        QTRY_VERIFY_WITH_TIMEOUT(tunnelDaemons().isEmpty(), 5000);
        // Nothing comes back while it stays disconnected.
        QTest::qWait(1500);
        QCOMPARE(routeTexts(routes(QStringLiteral("99"))), QStringList());
        QVERIFY(!linkExists(QStringLiteral("qelmor")));
    }

    // Connected again, and killed again.
    void connectAndKillAgain() {
        Helper& h = *s.helper;
        h.send({{"cmd", "connect"}, {"id", 7}});
        QString why;
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
        killConnected();
    }

    // A helper that wants the tunnel takes over the one left standing and connects.
    void restartWithConnect() {
        QString why;
        QVERIFY2(s.startHelper(&why, true), qPrintable(why));
        Helper& h = *s.helper;
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
        QVERIFY2(h.hasLog(cleanedRadioLine().arg(ifindexOf(s.radio))), h.report().constData());
        QVERIFY2(!h.hasLog(kCleanedTunnel), h.report().constData());
        QVERIFY(tunnelDaemons().size() <= 1);
        QTRY_COMPARE_WITH_TIMEOUT(radioRoutes(), 2, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(routes(QStringLiteral("99")).size(), 5, 5000);
        QVERIFY(addresses(s.radio).contains(radioAddress()));
        killConnected();
    }

    // Without a configuration the next helper is unbound: the dead one's tunnel goes before the
    // answer to "start", its routes on the first tick, although "connect" is true.
    void restartWithoutConfiguration() {
        Helper& dead = *s.helper;
        QVERIFY(QFile::remove(dead.dataDir() + "/client.conf"));
        QFile::remove(dead.dataDir() + "/state.json");
        QString why;
        QVERIFY2(s.startHelper(&why, true), qPrintable(why));
        Helper& h = *s.helper;
        QVERIFY2(!linkExists(QStringLiteral("qelmor")), h.report().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(routes(QStringLiteral("99")).isEmpty(),
                                  qPrintable(routeTexts(routes(QStringLiteral("99"))).join(", ")),
                                  3000);
        QVERIFY2(h.hasLog(kCleanedTunnel), h.report().constData());
        QVERIFY(!addresses(s.radio).contains(radioAddress()));
        QCOMPARE(rpFilter(s.radio), 1);
        QCOMPARE(stateOf(h.lastStatus()), QStringLiteral("unbound"));
        QTRY_VERIFY_WITH_TIMEOUT(tunnelDaemons().isEmpty(), 5000);
    }

    // Its "stop" leaves nothing behind.
    void stopLeavesNothing() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(h.stop(&why), qPrintable(why + "\n" + h.report()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
    }

private:
    // Kills the connected helper once its radio routes stand; everything stays behind.
    void killConnected() {
        Helper& h = *s.helper;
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
};

QTEST_MAIN(TestE2eRestart)
#include "tst_e2e_restart.moc"
