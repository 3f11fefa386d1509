// End to end, from an enrollment code to a running tunnel and back: the real helper in the field
// network claims its code, polls for its configuration, brings the tunnel up and installs the
// tunnel routes; "disconnect" and "stop" leave the host as it was. The cases run in order.

#include "e2e.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTest>

using namespace e2e;

namespace {

const QStringList kTunnelRoutes{"10.0.0.0/24", "192.168.0.0/16", "172.16.0.0/16"};

QStringList sorted(QStringList l) {
    l.sort();
    return l;
}

QStringList tunnelRoutesInKernel() {
    QStringList out;
    for (const KernelRoute& r : routes(QStringLiteral("99")))
        if (r.dev == QLatin1String("qelmor") && r.gateway.isEmpty() && r.metric == 300)
            out << r.dst;
    out.sort(); // the kernel's order, not ours
    return out;
}

QJsonObject readJson(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

int modeOf(const QString& path) {
    return int(QFileInfo(path).permissions() &
               (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                QFile::ExeOther));
}

} // namespace

class TestE2eEnroll : public Suite {
    Q_OBJECT

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        s.net.serveConfig(kClient);
        QVERIFY2(s.startHelper(&why), qPrintable(why));
        QCOMPARE(stateOf(s.helper->lastStatus()), QStringLiteral("unbound"));
    }

    // The code is claimed, the configuration polled and stored, the computer reported.
    void claimPollAndConfiguration() {
        Helper& h = *s.helper;
        h.send({{"cmd", "claim"}, {"code", "field201"}, {"label", "e2e desk"}, {"id", 101}});
        QVERIFY2(h.waitForResult("claim", 0, 10000), h.report().constData());
        QVERIFY2(h.result("claim", 0).value("ok").toBool(), h.report().constData());
        QVERIFY(h.result("claim", 101).isEmpty()); // the outcome comes without the id
        QVERIFY2(h.hasLog(" at " + s.net.enrollUrl().toString()) && h.hasLog("info Claiming code "),
                 h.report().constData());
        QVERIFY2(h.hasLog("info Code accepted (number 201), waiting for the configuration"),
                 h.report().constData());
        QVERIFY2(h.waitForLog("info Configuration received: client 201 (10.0.0.201), server "
                              "198.51.100.2:51820",
                              10000),
                 h.report().constData());

        const auto claims = s.net.enrollServer().requests("claim");
        QCOMPARE(claims.size(), 1);
        const QJsonObject body = QJsonDocument::fromJson(claims.first().body).object();
        QCOMPARE(body.value("code").toString(), QStringLiteral("FIELD201"));
        QCOMPARE(body.value("kind").toString(), QStringLiteral("pc"));
        QCOMPARE(body.value("label").toString(), QStringLiteral("e2e desk"));
        const QString serial = body.value("serial").toString();
        QVERIFY(!serial.isEmpty());
        const auto polls = s.net.enrollServer().requests("poll");
        QVERIFY(!polls.isEmpty());
        QCOMPARE(QString::fromLatin1(polls.last().serial()), serial);

        QVERIFY2(h.waitForStatus(
                     [](const QJsonObject& st) {
                         return st.value("enroll").toObject().value("state") == "enrolled";
                     },
                     5000),
                 h.report().constData());
        const QJsonObject enroll = h.lastStatus().value("enroll").toObject();
        QCOMPARE(enroll.value("number").toInt(), kClient);
        QCOMPARE(enroll.value("source").toString(), QStringLiteral("enroll"));
        QCOMPARE(enroll.value("serial").toString(), serial);
        QCOMPARE(enroll.value("endpoint").toString(), QStringLiteral("198.51.100.2:51820"));

        // The data directory: the configuration as served and the state, owner-only.
        const QString data = h.dataDir();
        QCOMPARE(modeOf(data), int(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QFile conf(data + "/client.conf");
        QVERIFY(conf.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(conf.readAll()), s.net.clientConfig(kClient));
        QCOMPARE(modeOf(conf.fileName()), int(QFile::ReadOwner | QFile::WriteOwner));
        const QJsonObject state = readJson(data + "/state.json");
        QCOMPARE(state.value("source").toString(), QStringLiteral("enroll"));
        QCOMPARE(state.value("connected").toBool(), true);
        QCOMPARE(modeOf(data + "/state.json"), int(QFile::ReadOwner | QFile::WriteOwner));

        // Once the tunnel is up the computer reports itself, once.
        QVERIFY2(h.waitForLog("info Reported to the cabinet", 20000), h.report().constData());
        const auto reports = s.net.enrollServer().requests("report");
        QCOMPARE(reports.size(), 1);
        QCOMPARE(QString::fromLatin1(reports.first().serial()), serial);
        const QJsonObject report = QJsonDocument::fromJson(reports.first().body).object();
        QVERIFY(report.value("firmware").toString().startsWith("client/0.2.3 linux/"));
        QCOMPARE(readJson(data + "/state.json").value("reported").toBool(), true);
    }

    // The tunnel is up and the hub answers through it.
    void connected() {
        Helper& h = *s.helper;
        QString why;
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
        const QJsonObject wg = h.lastStatus().value("wg").toObject();
        QCOMPARE(wg.value("up").toBool(), true);
        QCOMPARE(wg.value("ifname").toString(), QStringLiteral("qelmor"));
        QCOMPARE(wg.value("address").toString(), QStringLiteral("10.0.0.201/32"));
        QCOMPARE(wg.value("endpoint").toString(), QStringLiteral("198.51.100.2:51820"));
        QCOMPARE(wg.value("vpnAlive").toBool(), true);
        QVERIFY2(wg.value("probeRttMs").toInt(-1) >= 0, qPrintable(QJsonDocument(wg).toJson()));
        QVERIFY(wg.value("probeReplies").toInt() > 0);
        QVERIFY(wg.value("handshakeAgeSec").toInt(-1) >= 0);
        QVERIFY(!wg.contains("error"));
        QVERIFY2(h.hasLog("info Tunnel up: 10.0.0.201 → 198.51.100.2:51820"),
                 h.report().constData());
        QVERIFY2(h.hasLog("info VPN path is alive"), h.report().constData());

        QVERIFY(linkExists("qelmor"));
        QCOMPARE(addresses("qelmor"), QStringList{"10.0.0.201/32"});
        const testsupport::WgDump hub = s.net.hub().dump();
        QCOMPARE(hub.peers.size(), 1);
        QVERIFY(hub.peers.first().handshake > 0);
        QVERIFY(hub.peers.first().endpoint.startsWith("198.51.100.1:"));
    }

    // The configuration's allowed IPs of the field network go through the tunnel with metric 300.
    void tunnelRoutes() {
        Helper& h = *s.helper;
        QTRY_COMPARE_WITH_TIMEOUT(tunnelRoutesInKernel(), sorted(kTunnelRoutes), 5000);
        // The status lists them first, in the configuration's order, through the tunnel.
        const int tunnel = ifindexOf("qelmor");
        QStringList expected;
        for (const QString& p : kTunnelRoutes)
            expected << QStringLiteral("%1 if %2 metric 300").arg(p).arg(tunnel);
        QStringList reported;
        for (const QJsonValue& v : h.lastStatus().value("routes").toArray())
            reported << v.toString();
        QCOMPARE(reported.mid(0, 3), expected);
        QCOMPARE(routeTo("10.0.0.1"), QStringLiteral("dev qelmor"));
        QVERIFY(!h.lastStatus().contains("routeError"));
        QVERIFY(!h.lastStatus().contains("shadow"));
    }

    // "disconnect" takes everything off the host; "connect" brings it back.
    void disconnectAndConnect() {
        Helper& h = *s.helper;
        // The radio side is running: something for "disconnect" to take away.
        QTRY_VERIFY_WITH_TIMEOUT(addresses(s.radio).contains(radioAddress()), 10000);
        QCOMPARE(rpFilter(s.radio), 2);

        h.send({{"cmd", "disconnect"}, {"id", 102}});
        QVERIFY2(h.waitForResult("disconnect", 102, 5000), h.report().constData());
        QVERIFY(h.result("disconnect", 102).value("ok").toBool());
        // The status follows the result at once.
        QVERIFY2(h.waitForStatus(
                     [](const QJsonObject& st) {
                         return stateOf(st) == QLatin1String("disconnected") &&
                                !st.value("connected").toBool();
                     },
                     2000),
                 h.report().constData());
        QVERIFY2(h.hasLog("info Disconnected by user"), h.report().constData());
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
        QCOMPARE(readJson(h.dataDir() + "/state.json").value("connected").toBool(), false);
        // And it stays so: ticks do not bring anything back while disconnected.
        QTest::qWait(1500);
        QVERIFY2(s.leftovers().isEmpty(), qPrintable(s.leftovers()));

        h.send({{"cmd", "connect"}, {"id", 103}});
        QVERIFY2(h.waitForResult("connect", 103, 5000), h.report().constData());
        QString why;
        QVERIFY2(s.waitConnected(&why), qPrintable(why));
        QTRY_COMPARE_WITH_TIMEOUT(tunnelRoutesInKernel(), sorted(kTunnelRoutes), 5000);
    }

    // "stop" tears down the same way, and the helper ends after "stopped".
    void stop() {
        Helper& h = *s.helper;
        QTRY_VERIFY_WITH_TIMEOUT(addresses(s.radio).contains(radioAddress()), 10000);
        QString why;
        QVERIFY2(h.stop(&why), qPrintable(why + "\n" + h.report()));
        QVERIFY(!h.result("stop", 0).isEmpty());
        QTRY_VERIFY2_WITH_TIMEOUT(s.leftovers().isEmpty(), qPrintable(s.leftovers()), 5000);
        // Only the host is cleaned: the binding stays for the next start.
        QVERIFY(QFileInfo::exists(h.dataDir() + "/client.conf"));
    }
};

QTEST_MAIN(TestE2eEnroll)
#include "tst_e2e_enroll.moc"
