#include "core/engine.h"
#include "support/babelbuilder.h"
#include "support/enginetest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

using namespace qelmor;
using namespace testsupport;

namespace {

#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="

// A dotted endpoint: the tunnel side never has a host name to look up.
const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n"
                        "[Peer]\nPublicKey = " HUB "\nEndpoint = 203.0.113.1:51820\n"
                        "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n";

// Every start names a closed port on loopback: no poll may leave the machine.
const char kServer[] = "http://127.0.0.1:9/";

constexpr int kLan = 2;   // the LAN port, on DHCP with a default route
constexpr int kRadio = 3; // the radio port

quint32 ip(const char* text) {
    quint32 a = 0;
    parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

// An interface address, host bits kept.
Ipv4Prefix hostAddress(const QString& text) {
    const qsizetype slash = text.indexOf('/');
    Ipv4Prefix p;
    parseIpv4(text.left(slash), &p.addr);
    p.len = text.mid(slash + 1).toInt();
    return p;
}

NicInfo nic(int index, const char* name, const QStringList& addresses = {}, bool up = true,
            bool gateway = true) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = up;
    n.wired = true;
    n.gateway = gateway;
    for (const QString& a : addresses)
        n.addresses.append(hostAddress(a));
    return n;
}

bool writeFile(const QString& path, const QByteArray& data) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

} // namespace

class TestEngineStandby : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void lanCandidate_data();
    void lanCandidate();
    void firstAddressWins();
    void standbyInterfaceStays();
    void probeEveryTenSeconds();
    void oneProbeAtATime();
    void enterStandby();
    void standbySkipsUpkeepAndRadio();
    void probeFailures_data();
    void probeFailures();
    void hostnameUpdate();
    void cableMoved();
    void addressGone();
    void leaveRebuilds();
    void foreignResultIgnored();
    void resultAfterStop();
    void resultWhileDisconnected();
    void noProbeObject();
    void onlyWhenConfiguredAndWanted();

private:
    FakeLanProbe* probe() const { return rig->host->lanProbe.data(); }
    // A computer holding a configuration, started at engine time 0 (the start runs one tick).
    void startConfigured(const QJsonObject& extra = {});
    void tickAt(qint64 t) {
        rig->clockMs = t;
        rig->t().tick(t);
    }
    void advance(qint64 to, qint64 step = 250) {
        for (qint64 t = rig->clockMs + step; t <= to; t += step)
            tickAt(t);
    }
    // In router 5's LAN on the LAN port, answered by the router at engine time 0.
    void enterRouter5();
    void setLanAddress(const char* address);
    // The standby lines among the logs from a position on (the tunnel side logs its own).
    QStringList standbyLogs(qsizetype from) const {
        QStringList out;
        for (const QString& line : rig->logs(from)) {
            if (line.contains(QLatin1String(" LAN of router ")))
                out << line;
        }
        return out;
    }

    std::unique_ptr<EngineRig> rig;
};

void TestEngineStandby::init() {
    rig = std::make_unique<EngineRig>();
}

void TestEngineStandby::cleanup() {
    rig.reset();
}

void TestEngineStandby::startConfigured(const QJsonObject& extra) {
    QVERIFY(writeFile(rig->host->dataDir + "/client.conf", kConf201));
    if (!rig->engine)
        rig->make();
    QJsonObject c = extra;
    c.insert("cmd", "start");
    c.insert("server", QString::fromLatin1(kServer));
    rig->clockMs = 0;
    rig->send(c);
}

void TestEngineStandby::enterRouter5() {
    rig->host->setNics(
        {nic(kLan, "eth0", {"192.168.5.20/24"}), nic(kRadio, "radio0", {}, true, false)});
    startConfigured();
    QCOMPARE(rig->host->log("lanProbe.probe"),
             QStringList{"lanProbe.probe 2 192.168.5.20 192.168.5.1 5"});
    QVERIFY(probe()->answer(true, "router-5"));
    QCOMPARE(rig->t().standbyRouter(), 5);
}

void TestEngineStandby::setLanAddress(const char* address) {
    NicInfo* n = rig->host->nic(kLan);
    QVERIFY(n);
    n->addresses.clear();
    if (address)
        n->addresses.append(hostAddress(QString::fromLatin1(address)));
}

void TestEngineStandby::lanCandidate_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("up");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<int>("router");
    QTest::newRow("the gateway itself") << "192.168.5.1/24" << true << false << 0;
    QTest::newRow(".20/24") << "192.168.5.20/24" << true << false << 5;
    QTest::newRow("router 1") << "192.168.1.20/24" << true << false << 0;
    QTest::newRow("router 2") << "192.168.2.20/24" << true << false << 2;
    QTest::newRow("router 199") << "192.168.199.20/24" << true << false << 199;
    QTest::newRow("router 200") << "192.168.200.20/24" << true << false << 0;
    QTest::newRow("/23") << "192.168.5.20/23" << true << false << 0;
    QTest::newRow(".130/25 (no .1 in it)") << "192.168.5.130/25" << true << false << 0;
    QTest::newRow(".20/25") << "192.168.5.20/25" << true << false << 5;
    QTest::newRow(".5/29") << "192.168.5.5/29" << true << false << 5;
    QTest::newRow("/32") << "192.168.5.20/32" << true << false << 0;
    QTest::newRow("outside 192.168/16") << "192.169.5.20/24" << true << false << 0;
    QTest::newRow("down") << "192.168.5.20/24" << false << false << 0;
    QTest::newRow("the tunnel") << "192.168.5.20/24" << true << true << 0;
}

void TestEngineStandby::lanCandidate() {
    QFETCH(QString, address);
    QFETCH(bool, up);
    QFETCH(bool, tunnel);
    QFETCH(int, router);
    int index = kLan;
    if (tunnel) {
        rig->host->createTunnel();
        index = rig->host->tunnel.ifindex;
    }
    NicInfo n = nic(index, "eth0", {address}, up);
    rig->host->setNics({n});
    rig->make();
    if (tunnel) {
        rig->t().wgStatus().up = true;
        rig->t().wgStatus().ifindex = index;
    }
    startConfigured();
    const QStringList asked = rig->host->log("lanProbe.probe");
    if (router == 0) {
        QVERIFY2(asked.isEmpty(), qPrintable(asked.join(", ")));
        return;
    }
    const QString local = address.left(address.indexOf('/'));
    QCOMPARE(asked, QStringList{QStringLiteral("lanProbe.probe %1 %2 192.168.%3.1 %3")
                                    .arg(index)
                                    .arg(local)
                                    .arg(router)});
}

// Among interfaces and their addresses, the first match in list order is probed.
void TestEngineStandby::firstAddressWins() {
    rig->host->setNics({nic(4, "eth4", {"10.1.1.1/24", "192.168.200.4/24"}),
                        nic(5, "eth5", {"192.168.1.9/24", "192.168.9.9/24", "192.168.8.8/24"}),
                        nic(6, "eth6", {"192.168.6.6/24"})});
    startConfigured();
    QCOMPARE(rig->host->log("lanProbe.probe"),
             QStringList{"lanProbe.probe 5 192.168.9.9 192.168.9.1 9"});
}

// In standby its interface stays the candidate while it qualifies, even behind an earlier match;
// among its own addresses the last match counts.
void TestEngineStandby::standbyInterfaceStays() {
    rig->host->setNics({nic(4, "eth4"), nic(kLan, "eth0", {"192.168.7.20/24"})});
    startConfigured();
    QVERIFY(probe()->answer(true, "router-7"));
    QCOMPARE(rig->t().standbyRouter(), 7);
    QCOMPARE(rig->t().standbyIfindex(), kLan);

    rig->host->nic(4)->addresses.append(hostAddress("192.168.5.20/24"));
    advance(10000);
    QCOMPARE(rig->t().standbyRouter(), 7);
    QCOMPARE(rig->host->log("lanProbe.probe").last(),
             QStringLiteral("lanProbe.probe 2 192.168.7.20 192.168.7.1 7"));
    QVERIFY(probe()->answer(true, "router-7"));

    rig->host->nic(kLan)->addresses.append(hostAddress("192.168.8.20/24"));
    const qsizetype from = rig->events.size();
    advance(11000);
    QCOMPARE(rig->t().standbyRouter(), 0);
    QCOMPARE(standbyLogs(from), QStringList{"Left the LAN of router 7: reconnecting"});
}

// One probe decision every 10 s: at 9999 ms nothing, at 10000 ms the next probe.
void TestEngineStandby::probeEveryTenSeconds() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    startConfigured();
    QCOMPARE(probe()->asked.size(), 1);
    QVERIFY(probe()->answer(false));
    QCOMPARE(rig->t().standbyRouter(), 0);
    QCOMPARE(rig->t().lanProbeFailures(), 0); // not counted outside standby
    advance(9750);
    tickAt(9999);
    QCOMPARE(probe()->asked.size(), 1);
    tickAt(10000);
    QCOMPARE(probe()->asked.size(), 2);
    QCOMPARE(rig->t().lastLanProbeAt(), 10000);
}

// While a probe is out no other starts; the decision time moves on all the same.
void TestEngineStandby::oneProbeAtATime() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    startConfigured();
    QVERIFY(rig->t().lanProbeBusy());
    advance(10000);
    QCOMPARE(probe()->asked.size(), 1);
    QCOMPARE(rig->t().lastLanProbeAt(), 10000);
    QVERIFY(probe()->answer(false));
    QVERIFY(!rig->t().lanProbeBusy());
    advance(19750);
    QCOMPARE(probe()->asked.size(), 1);
    advance(20000);
    QCOMPARE(probe()->asked.size(), 2);
}

// A confirmed router LAN: teardown, the standby fields, the log line and a status at once.
void TestEngineStandby::enterStandby() {
    rig->host->setNics(
        {nic(kLan, "eth0", {"192.168.5.20/24"}), nic(kRadio, "radio0", {}, true, false)});
    startConfigured();
    rig->host->source->inject(kRadio, QHostAddress("172.16.0.5"),
                              BabelBuilder().hello(1, 400).packet());
    tickAt(250);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), kRadio);
    QVERIFY(QFile::exists(rig->host->runtimeDir + "/runtime.json"));

    const qsizetype from = rig->events.size();
    QVERIFY(probe()->answer(true, "router-5"));
    QCOMPARE(t.standbyRouter(), 5);
    QCOMPARE(t.standbyIfindex(), kLan);
    QCOMPARE(t.standbyIface(), QStringLiteral("eth0"));
    QCOMPARE(t.standbyGateway(), ip("192.168.5.1"));
    QCOMPARE(t.standbyHostname(), QStringLiteral("router-5"));
    QCOMPARE(t.state(), 3);
    const QList<QJsonObject> events = rig->events.mid(from);
    QCOMPARE(kinds(events), (QStringList{"log", "status"}));
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("In the LAN of router 5 (gateway 192.168.5.1): tunnel on standby"));
    QCOMPARE(events[0].value("level").toString(), QStringLiteral("info"));
    // The radio side went with the teardown.
    QCOMPARE(t.radioIfindex(), 0);
    QVERIFY(!rig->host->hasAddress(kRadio, ip("172.16.0.201"), 24));
    QVERIFY(!rig->host->source->isOpen());
    QCOMPARE(rig->host->rpFilterOf(kRadio), 1);
    QVERIFY(!QFile::exists(rig->host->runtimeDir + "/runtime.json"));
}

// In standby the tick leaves the tunnel alone and the radio side chooses nothing.
void TestEngineStandby::standbySkipsUpkeepAndRadio() {
    enterRouter5();
    rig->host->clearLog();
    for (qint64 at = 250; at <= 30000; at += 250) {
        if (at % 1000 == 0)
            rig->host->source->injectAnyway(kRadio, QHostAddress("172.16.0.5"),
                                            BabelBuilder().hello(quint16(at / 1000), 400).packet());
        tickAt(at);
        if (!probe()->pending.isEmpty())
            QVERIFY(probe()->answer(true, "router-5"));
    }
    auto t = rig->t();
    QCOMPARE(t.standbyRouter(), 5);
    for (const char* op : {"wgApply", "wgRebind", "prober.send", "prepareNic", "claimRadioNic",
                           "addAddress", "source.open"})
        QVERIFY2(rig->host->count(op) == 0, op);
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), QString());
    QVERIFY(t.preparedNics().isEmpty());
    QVERIFY(t.table().neighbours(30000).isEmpty());
    // Still probed every 10 s.
    QCOMPARE(rig->host->count("lanProbe.probe"), 3);
}

void TestEngineStandby::probeFailures_data() {
    QTest::addColumn<QString>("answers"); // one letter per probe: o ok, f failed
    QTest::addColumn<bool>("standby");
    QTest::newRow("one failure") << "f" << true;
    QTest::newRow("two failures") << "ff" << false;
    QTest::newRow("a success between") << "fof" << true;
    QTest::newRow("two after a success") << "foff" << false;
}

void TestEngineStandby::probeFailures() {
    QFETCH(QString, answers);
    QFETCH(bool, standby);
    enterRouter5();
    const qsizetype from = rig->events.size();
    qint64 at = 0;
    for (const QChar a : answers) {
        at += 10000;
        advance(at);
        QVERIFY(probe()->answer(a == 'o', "router-5"));
    }
    auto t = rig->t();
    QCOMPARE(t.standbyRouter(), standby ? 5 : 0);
    if (standby) {
        QCOMPARE(t.lanProbeFailures(), answers.endsWith('f') ? 1 : 0);
        QVERIFY(rig->logs(from).isEmpty());
        return;
    }
    QCOMPARE(t.lanProbeFailures(), 0);
    const QList<QJsonObject> events = rig->events.mid(from);
    QCOMPARE(kinds(events.mid(events.size() - 2)), (QStringList{"log", "status"}));
    QCOMPARE(standbyLogs(from), QStringList{"Left the LAN of router 5: reconnecting"});
}

// An answer for the standby router only refreshes its host name.
void TestEngineStandby::hostnameUpdate() {
    enterRouter5();
    advance(10000);
    rig->host->clearLog();
    const qsizetype from = rig->events.size();
    QVERIFY(probe()->answer(true, "router-5-renamed"));
    QVERIFY(rig->events.mid(from).isEmpty());
    QCOMPARE(rig->t().standbyHostname(), QStringLiteral("router-5-renamed"));
    QCOMPARE(rig->t().standbyRouter(), 5);
    QCOMPARE(rig->host->count("ownedRoutes"), 0); // no second teardown
}

// From router 5's LAN to router 7's: leave at the next refreshed tick, enter after a probe.
void TestEngineStandby::cableMoved() {
    enterRouter5();
    advance(9000);
    setLanAddress("192.168.7.20/24");
    rig->host->clearLog();
    qsizetype from = rig->events.size();
    advance(10000); // a probe would be due now
    QCOMPARE(rig->t().standbyRouter(), 0);
    QCOMPARE(standbyLogs(from), QStringList{"Left the LAN of router 5: reconnecting"});
    QCOMPARE(rig->host->count("lanProbe.probe"), 0); // not in the tick that left

    from = rig->events.size();
    tickAt(10250);
    QCOMPARE(rig->host->log("lanProbe.probe"),
             QStringList{"lanProbe.probe 2 192.168.7.20 192.168.7.1 7"});
    QVERIFY(probe()->answer(true, "router-7"));
    QCOMPARE(rig->t().standbyRouter(), 7);
    QCOMPARE(rig->t().standbyGateway(), ip("192.168.7.1"));
    QCOMPARE(standbyLogs(from),
             QStringList{"In the LAN of router 7 (gateway 192.168.7.1): tunnel on standby"});
}

void TestEngineStandby::addressGone() {
    enterRouter5();
    setLanAddress(nullptr);
    const qsizetype from = rig->events.size();
    advance(1000);
    QCOMPARE(rig->t().standbyRouter(), 0);
    QCOMPARE(standbyLogs(from), QStringList{"Left the LAN of router 5: reconnecting"});
    QCOMPARE(rig->t().standbyIface(), QString());
    QCOMPARE(rig->t().standbyGateway(), 0u);
    QCOMPARE(rig->t().standbyHostname(), QString());
    QCOMPARE(rig->t().standbyIfindex(), 0);
}

// Leaving standby makes the next tick refresh the interfaces and build everything again.
void TestEngineStandby::leaveRebuilds() {
    enterRouter5();
    auto t = rig->t();
    t.applied() = true;
    t.lastResolveAt() = 500;
    t.config().endpointHost = "localhost"; // a host name, which leaving asks to look up again
    for (const qint64 at : {10000, 20000}) {
        advance(at);
        QVERIFY(probe()->answer(false));
    }
    QCOMPARE(t.standbyRouter(), 0);
    QVERIFY(!t.applied());
    QCOMPARE(t.lastResolveAt(), -1000000);
    QCOMPARE(t.lastNicRefresh(), -1000000);
    QVERIFY(t.relookupWanted());
    rig->host->clearLog();
    tickAt(20250);
    QCOMPARE(rig->host->count("nics"), 1);
    QVERIFY(rig->host->source->isOpen());
    QVERIFY(t.preparedNics().contains(kRadio));
}

// An answer that arrives after "stop" changes nothing and emits nothing: "stopped" was the last
// word.
void TestEngineStandby::resultAfterStop() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    startConfigured();
    QVERIFY(rig->t().lanProbeBusy());
    rig->send(R"({"cmd":"stop"})");
    const qsizetype from = rig->events.size();
    QVERIFY(probe()->answer(true, "router-5"));
    QCOMPARE(rig->t().standbyRouter(), 0);
    QVERIFY(!rig->t().lanProbeBusy());
    QCOMPARE(rig->events.size(), from);
}

// A result for another interface or router than the probe out is dropped; the probe stays out.
void TestEngineStandby::foreignResultIgnored() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    startConfigured();
    auto t = rig->t();
    emit probe()->result(kLan, 6, true, "router-6");
    emit probe()->result(9, 5, true, "router-5");
    QCOMPARE(t.standbyRouter(), 0);
    QVERIFY(t.lanProbeBusy());
    QVERIFY(probe()->answer(true, "router-5"));
    QCOMPARE(t.standbyRouter(), 5);
}

// A result arriving after "disconnect" only ends the probe.
void TestEngineStandby::resultWhileDisconnected() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    startConfigured();
    rig->send(R"({"cmd":"disconnect"})");
    const qsizetype from = rig->events.size();
    QVERIFY(probe()->answer(true, "router-5"));
    QVERIFY(rig->events.mid(from).isEmpty());
    QVERIFY(!rig->t().lanProbeBusy());
    QCOMPARE(rig->t().standbyRouter(), 0);
}

// A platform without a LAN probe never goes into standby.
void TestEngineStandby::noProbeObject() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    rig->host->failAlways("createLanProbe");
    rig->make();
    startConfigured();
    advance(30000, 1000);
    QVERIFY(!rig->t().lanProbe());
    QVERIFY(!rig->t().lanProbeBusy());
    QCOMPARE(rig->t().standbyRouter(), 0);
    QCOMPARE(rig->t().lastLanProbeAt(), 30000);
}

// The LAN check runs only with a configuration and the wish to be connected.
void TestEngineStandby::onlyWhenConfiguredAndWanted() {
    rig->host->setNics({nic(kLan, "eth0", {"192.168.5.20/24"})});
    rig->make();
    rig->send(QJsonObject{{"cmd", "start"}, {"server", kServer}});
    advance(20000, 1000);
    QCOMPARE(rig->host->count("lanProbe.probe"), 0);
    QVERIFY(writeFile(rig->host->dataDir + "/state.json", R"({"connected":false})"));
    rig->make();
    startConfigured();
    advance(20000, 1000);
    QCOMPARE(rig->host->count("lanProbe.probe"), 0);
    rig->send(R"({"cmd":"connect"})");
    tickAt(20250);
    QCOMPARE(rig->host->count("lanProbe.probe"), 1);
}

QTEST_GUILESS_MAIN(TestEngineStandby)
#include "tst_engine_standby.moc"
