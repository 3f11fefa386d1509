// End to end on the radio side: the real helper, connected through the hub, finds the radio mesh
// on its own (radio mode auto), puts its radio address on the radio link, hears the routers'
// babeld and takes their LANs onto the radio path with metric-100 routes; a router whose babeld
// stops goes back to the VPN path. The cases run in order.

#include "e2e.h"

#include <QJsonDocument>
#include <QTest>

using namespace e2e;

namespace {

// The engine's radio route for a prefix: "via G dev D metric M", empty when there is none.
QString radioRoute(const QString& prefix) {
    for (const KernelRoute& r : routes(QStringLiteral("99")))
        if (r.dst == prefix && r.metric == 100)
            return QStringLiteral("via %1 dev %2 metric 100").arg(r.gateway, r.dev);
    return {};
}

QString pathOf(const QJsonObject& status, const QString& prefix) {
    const QJsonObject b = boardOf(status, prefix);
    return b.value("path").toString() + QLatin1Char(' ') + b.value("via").toString();
}

QJsonObject candidate(const QJsonObject& status, const QString& name) {
    for (const QJsonValue& v : status.value("radio").toObject().value("candidates").toArray())
        if (v.toObject().value("name").toString() == name)
            return v.toObject();
    return {};
}

} // namespace

class TestE2eRadio : public Suite {
    Q_OBJECT

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.startHelper(&why), qPrintable(why));
        // The routers' LANs also by name, as many field configurations list them: the tunnel
        // then holds a route of the very prefix that the radio route overrides.
        QVERIFY2(s.importConfig(&why, {"192.168.2.0/24", "192.168.3.0/24"}), qPrintable(why));
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
    }

    // Auto mode takes the one wired link without internet that hears babel: radio0, not the
    // uplink qv0.
    void autoModeChoosesTheRadioLink() {
        Helper& h = *s.helper;
        QVERIFY2(h.waitForStatus(
                     [&](const QJsonObject& st) {
                         return st.value("radio").toObject().value("nic") == s.radio;
                     },
                     15000),
                 h.report().constData());
        const QJsonObject radio = h.lastStatus().value("radio").toObject();
        QCOMPARE(radio.value("mode").toString(), QStringLiteral("auto"));
        QCOMPARE(radio.value("nicIndex").toInt(), ifindexOf(s.radio));
        QCOMPARE(radio.value("address").toString(), radioAddress());
        QVERIFY(!radio.contains("error"));
        const QJsonObject radioLink = candidate(h.lastStatus(), s.radio);
        QCOMPARE(radioLink.value("heard").toBool(), true);
        QCOMPARE(radioLink.value("internet").toBool(), false);
        const QJsonObject uplink =
            candidate(h.lastStatus(), testsupport::FieldNet::uplinkInterface());
        QCOMPARE(uplink.value("internet").toBool(), true);
        QVERIFY2(h.hasLog(QStringLiteral("info Radio interface: %1, address 172.16.0.%2/24")
                              .arg(s.radio)
                              .arg(kClient)),
                 h.report().constData());

        // On the host: the radio address, and the link's reverse-path filter loosened.
        QTRY_VERIFY_WITH_TIMEOUT(addresses(s.radio).contains(radioAddress()), 3000);
        QCOMPARE(rpFilter(s.radio), 2);
        // Both routers are neighbours on the radio link, heard from their link-local address;
        // their routes name the router's radio address as next hop.
        const auto neighbours = [](const QJsonObject& st) {
            QStringList out;
            for (const QJsonValue& v : st.value("radio").toObject().value("neighbours").toArray())
                out << v.toObject().value("address").toString() + " nh " +
                           v.toObject().value("nextHop").toString();
            return out;
        };
        QVERIFY2(h.waitForStatus(
                     [&](const QJsonObject& st) {
                         for (int n : s.net.routers())
                             if (!neighbours(st).contains(QStringLiteral("%1 nh 172.16.0.%2")
                                                              .arg(s.net.mesh().meshLinkLocal(n))
                                                              .arg(n)))
                                 return false;
                         return true;
                     },
                     10000),
                 qPrintable(neighbours(h.lastStatus()).join(", ")));
    }

    // Each router's LAN: on the radio path through its radio address, metric 100 on radio0, while
    // the tunnel route with metric 300 stays beneath it.
    void routerLansOnTheRadioPath() {
        Helper& h = *s.helper;
        QVERIFY2(h.waitForStatus(
                     [](const QJsonObject& st) {
                         return pathOf(st, "192.168.2.0/24") == "radio 172.16.0.2" &&
                                pathOf(st, "192.168.3.0/24") == "radio 172.16.0.3";
                     },
                     20000),
                 h.report().constData());
        for (int n : s.net.routers()) {
            const QString prefix = QStringLiteral("192.168.%1.0/24").arg(n);
            const QJsonObject board = boardOf(h.lastStatus(), prefix);
            QVERIFY(board.value("radioMetric").toInt() < board.value("vpnMetric").toInt());
            QCOMPARE(board.value("vpnMetric").toInt(), 256);
            QCOMPARE(board.value("neighbour").toString(), s.net.mesh().meshLinkLocal(n));
            QVERIFY2(h.hasLog(QStringLiteral("info %1: VPN → radio via 172.16.0.%2 (metric ")
                                  .arg(prefix)
                                  .arg(n)),
                     h.report().constData());

            const QString expected =
                QStringLiteral("via 172.16.0.%1 dev %2 metric 100").arg(n).arg(s.radio);
            QTRY_COMPARE_WITH_TIMEOUT(radioRoute(prefix), expected, 3000);
            QCOMPARE(routeTo(QStringLiteral("192.168.%1.1").arg(n)),
                     QStringLiteral("via 172.16.0.%1 dev %2").arg(n).arg(s.radio));
            QStringList reported;
            for (const QJsonValue& v : h.lastStatus().value("routes").toArray())
                reported << v.toString();
            QVERIFY2(reported.contains(QStringLiteral("%1 via 172.16.0.%2 if %3 metric 100")
                                           .arg(prefix)
                                           .arg(n)
                                           .arg(ifindexOf(s.radio))),
                     qPrintable(reported.join(", ")));
        }
        // Beneath each radio route the tunnel's own route of that LAN, metric 300; the radio
        // route is the engine's own choice, not another route shadowing the tunnel.
        for (int n : s.net.routers()) {
            const QString prefix = QStringLiteral("192.168.%1.0/24").arg(n);
            bool tunnelRoute = false;
            for (const KernelRoute& r : routes("99"))
                tunnelRoute |= r.dst == prefix && r.dev == "qelmor" && r.metric == 300;
            QVERIFY2(tunnelRoute, qPrintable(routeTexts(routes("99")).join(", ")));
        }
        QTest::qWait(2500); // one shadow check at least
        QVERIFY2(!h.lastStatus().contains("shadow"), h.report().constData());
        QVERIFY2(!h.hasLog("another route overrides ours"), h.report().constData());
        QVERIFY(!h.lastStatus().contains("routeError"));
        QCOMPARE(stateOf(h.lastStatus()), QStringLiteral("connected"));
    }

    // Router 2's babeld ends: its LAN goes back to the VPN path, router 3's stays on the radio.
    void babeldStopsAndThePrefixGoesBackToTheVpn() {
        Helper& h = *s.helper;
        const qint64 pid = s.net.mesh().pid(2);
        QVERIFY(pid > 0);
        QVERIFY(s.net.mesh().stop(2)); // SIGTERM to its pid
        QVERIFY(!s.net.mesh().isRunning(2));

        QVERIFY2(h.waitForStatus(
                     [](const QJsonObject& st) {
                         return boardOf(st, "192.168.2.0/24").value("path") == "vpn";
                     },
                     20000),
                 h.report().constData());
        QTRY_COMPARE_WITH_TIMEOUT(radioRoute("192.168.2.0/24"), QString(), 3000);
        QCOMPARE(routeTo("192.168.2.1"), QStringLiteral("dev qelmor"));
        QVERIFY2(h.hasLog("info 192.168.2.0/24: radio → VPN (radio metric "),
                 h.report().constData());

        QCOMPARE(pathOf(h.lastStatus(), "192.168.3.0/24"), QStringLiteral("radio 172.16.0.3"));
        QCOMPARE(radioRoute("192.168.3.0/24"),
                 QStringLiteral("via 172.16.0.3 dev %1 metric 100").arg(s.radio));
        QCOMPARE(stateOf(h.lastStatus()), QStringLiteral("connected"));
    }

    // "stop": no route of the engine, no radio address, the filter strict again, no tunnel.
    void stopLeavesNothing() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(h.stop(&why), qPrintable(why + "\n" + h.report()));
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
    }
};

QTEST_MAIN(TestE2eRadio)
#include "tst_e2e_radio.moc"
