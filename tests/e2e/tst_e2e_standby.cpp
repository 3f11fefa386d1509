// End to end in a router's LAN: the real helper, connected, is plugged into router 3's LAN; the
// router's report service confirms it, the helper goes on standby and takes the tunnel, its
// routes and the radio side off the host; unplugged, it connects again. The cases run in order.

#include "e2e.h"

#include <QJsonDocument>
#include <QTest>

using namespace e2e;

namespace {

constexpr int kRouter = 3;

QStringList tunnelRoutesInKernel() {
    QStringList out;
    for (const KernelRoute& r : routes(QStringLiteral("99")))
        if (r.dev == QLatin1String("qelmor") && r.metric == 300)
            out << r.dst;
    out.sort();
    return out;
}

} // namespace

class TestE2eStandby : public Suite {
    Q_OBJECT

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.connectHelper(&why), qPrintable(why));
        // The whole host side stands before the plug goes in.
        QTRY_VERIFY_WITH_TIMEOUT(addresses(s.radio).contains(radioAddress()), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(tunnelRoutesInKernel().size(), 3, 5000);
    }

    void pluggedIntoARouterLan() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(s.net.plugLan(kRouter, &why), qPrintable(why));
        const QString lan = testsupport::FieldNet::lanInterface(kRouter);

        // The LAN probe runs once per 10 s: the standby comes within two rounds.
        QVERIFY2(h.waitForStatus(
                     [](const QJsonObject& st) { return stateOf(st) == QLatin1String("standby"); },
                     25000),
                 h.report().constData());
        const QJsonObject standby = h.lastStatus().value("standby").toObject();
        QCOMPARE(standby.value("router").toInt(), kRouter);
        QCOMPARE(standby.value("gateway").toString(), QStringLiteral("192.168.3.1"));
        QCOMPARE(standby.value("iface").toString(), lan);
        QCOMPARE(standby.value("hostname").toString(), QStringLiteral("board-3"));
        QVERIFY2(h.hasLog("info In the LAN of router 3 (gateway 192.168.3.1): tunnel on standby"),
                 h.report().constData());
        QVERIFY(s.net.responderLog(kRouter).contains("report from 192.168.3.100"));

        // The tunnel, its routes and the radio side are off the host, and stay off.
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
        QTest::qWait(1500);
        QVERIFY2(s.leftovers().isEmpty(), qPrintable(s.leftovers()));
        const QJsonObject st = h.lastStatus();
        QCOMPARE(stateOf(st), QStringLiteral("standby"));
        QCOMPARE(st.value("wg").toObject().value("up").toBool(), false);
        QCOMPARE(st.value("radio").toObject().value("nic").toString(), QString());
        QCOMPARE(st.value("routes").toArray().size(), 0);
        // The router is reached on the LAN itself.
        QCOMPARE(routeTo("192.168.3.1"), QStringLiteral("dev ") + lan);
    }

    void unpluggedConnectsAgain() {
        Helper& h = *s.helper;
        QVERIFY(s.net.unplugLan(kRouter));
        QVERIFY2(h.waitForLog("info Left the LAN of router 3: reconnecting", 5000),
                 h.report().constData());
        QString why;
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
        QVERIFY(!h.lastStatus().contains("standby"));
        QVERIFY(linkExists("qelmor"));
        QTRY_COMPARE_WITH_TIMEOUT(tunnelRoutesInKernel(),
                                  QStringList({"10.0.0.0/24", "172.16.0.0/16", "192.168.0.0/16"}),
                                  5000);
        QTRY_VERIFY_WITH_TIMEOUT(addresses(s.radio).contains(radioAddress()), 10000);
        QCOMPARE(rpFilter(s.radio), 2);
    }

    void stopLeavesNothing() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(h.stop(&why), qPrintable(why + "\n" + h.report()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
    }
};

QTEST_MAIN(TestE2eStandby)
#include "tst_e2e_standby.moc"
