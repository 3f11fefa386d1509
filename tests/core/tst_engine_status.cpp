#include "core/engine.h"
#include "core/protocol.h"
#include "core/wgconfig.h"
#include "engine_fixtures.h"
#include "support/enginetest.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTest>

using namespace qelmor;
using namespace testsupport;
using namespace enginefixtures;

namespace {

constexpr int kRadioIf = 7;

babel::Packet helloPacket(quint16 seqno) {
    babel::Packet p;
    babel::Hello h;
    h.seqno = seqno;
    h.interval = 400;
    p.hellos << h;
    return p;
}

babel::Update update4(const char* prefix, quint16 metric, quint32 nextHop) {
    babel::Update u;
    u.ipv4 = true;
    u.ae = 1;
    u.prefix = Ipv4Prefix::parse(QString::fromLatin1(prefix));
    u.interval = 400;
    u.seqno = 7;
    u.metric = metric;
    u.routerId = QByteArray::fromHex("020000fffe000005");
    u.nextHop = nextHop;
    return u;
}

} // namespace

class TestEngineStatus : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void unbound();
    void optionalKeys_data();
    void optionalKeys();
    void enrollNumber_data();
    void enrollNumber();
    void stateRouteError_data();
    void stateRouteError();
    void connectedTunnel();
    void probeRttWindow_data();
    void probeRttWindow();
    void wgErrorPrecedence();
    void radioObject();
    void neighbours_data();
    void neighbours();
    void boards();
    void boardsFollowEveryChange();
    void standbyObject();
    void serverWithoutUserInfo();
    void diagKeys();
    void diagAsksAfresh();
    void diagBabel();
    void diagFitsOneLine_data();
    void diagFitsOneLine();

private:
    EngineTest t() { return rig->t(); }
    std::unique_ptr<EngineRig> rig;
};

void TestEngineStatus::init() {
    rig = std::make_unique<EngineRig>();
}

void TestEngineStatus::cleanup() {
    rig.reset();
}

// Before any claim: every key there, the optional ones absent.
void TestEngineStatus::unbound() {
    startEngine(*rig);
    const QJsonObject s = rig->ofKind("status").last();
    QCOMPARE(sortedKeys(s), (QStringList{"boards", "connected", "enroll", "evt", "os", "radio",
                                         "routes", "state", "version", "wg"}));
    QCOMPARE(s.value("evt").toString(), QStringLiteral("status"));
    QCOMPARE(s.value("version").toString(), QStringLiteral("0.2.3"));
    QCOMPARE(s.value("os").toString(), QStringLiteral("linux/fake"));
    QCOMPARE(s.value("connected").toBool(false), true);
    QCOMPARE(s.value("state").toString(), QStringLiteral("unbound"));
    QCOMPARE(s.value("boards").toArray(), QJsonArray());
    QCOMPARE(s.value("routes").toArray(), QJsonArray());

    const QJsonObject enroll = s.value("enroll").toObject();
    QCOMPARE(sortedKeys(enroll),
             (QStringList{"enrolledAt", "reported", "serial", "server", "source", "state"}));
    QCOMPARE(enroll.value("state").toString(), QStringLiteral("unenrolled"));
    QCOMPARE(enroll.value("serial").toString(), serialFromMachineId(rig->host->machineId));
    QCOMPARE(enroll.value("server").toString(), QStringLiteral("http://127.0.0.1:9/"));

    const QJsonObject wg = s.value("wg").toObject();
    QCOMPARE(sortedKeys(wg),
             (QStringList{"address", "endpoint", "handshakeAgeSec", "ifname", "probeReplies",
                          "probeRttMs", "probesLost", "rx", "tx", "up", "vpnAlive"}));
    QCOMPARE(wg, (QJsonObject{{"up", false},
                              {"ifname", ""},
                              {"address", ""},
                              {"endpoint", ""},
                              {"handshakeAgeSec", -1},
                              {"rx", 0.0},
                              {"tx", 0.0},
                              {"vpnAlive", false},
                              {"probeRttMs", -1},
                              {"probeReplies", 0},
                              {"probesLost", 0}}));

    const QJsonObject radio = s.value("radio").toObject();
    QCOMPARE(radio, (QJsonObject{{"mode", "off"},
                                 {"nicSetting", ""},
                                 {"nic", ""},
                                 {"nicIndex", 0},
                                 {"address", ""},
                                 {"candidates", QJsonArray()},
                                 {"neighbours", QJsonArray()}}));
}

void TestEngineStatus::optionalKeys_data() {
    QTest::addColumn<QString>("set");
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("key");
    QTest::newRow("routeError") << "routeError"
                                << ""
                                << "routeError";
    QTest::newRow("shadow") << "shadow"
                            << ""
                            << "shadow";
    QTest::newRow("standby") << "standby"
                             << ""
                             << "standby";
    QTest::newRow("tunnel error") << "wgError"
                                  << "wg"
                                  << "error";
    QTest::newRow("silent") << "silent"
                            << "wg"
                            << "error";
    QTest::newRow("enrollment error") << "enrollError"
                                      << "enroll"
                                      << "error";
    QTest::newRow("radio error") << "radioError"
                                 << "radio"
                                 << "error";
}

// Each optional key is there exactly while its condition holds, never as an empty value.
void TestEngineStatus::optionalKeys() {
    QFETCH(QString, set);
    QFETCH(QString, object);
    QFETCH(QString, key);
    startEngine(*rig);
    importConf(*rig, dottedConf());
    const auto has = [&] {
        const QJsonObject s = t().statusJson();
        return object.isEmpty() ? s.contains(key) : s.value(object).toObject().contains(key);
    };
    QVERIFY(!has());
    if (set == "routeError")
        t().routeError() = "x";
    else if (set == "shadow")
        t().shadowPrefix() = Ipv4Prefix::parse("0.0.0.0/0"); // length 0 is valid too
    else if (set == "standby")
        t().standbyRouter() = 5;
    else if (set == "wgError")
        t().wgError() = "x";
    else if (set == "silent")
        t().vpnSilent() = true;
    else if (set == "enrollError")
        t().enrollError() = "x";
    else
        t().radioError() = "no radio network heard yet";
    QVERIFY(has());
}

void TestEngineStatus::enrollNumber_data() {
    QTest::addColumn<bool>("configured");
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("claimed");
    QTest::addColumn<int>("number"); // 0: absent
    QTest::newRow("waiting without number") << false << 2 << 0 << 0;
    QTest::newRow("waiting with number") << false << 2 << 210 << 210;
    QTest::newRow("claimed number outside waiting") << false << 0 << 210 << 0;
    QTest::newRow("configuration wins") << true << 2 << 210 << 201;
}

void TestEngineStatus::enrollNumber() {
    QFETCH(bool, configured);
    QFETCH(int, phase);
    QFETCH(int, claimed);
    QFETCH(int, number);
    startEngine(*rig);
    if (configured)
        importConf(*rig, dottedConf());
    t().phase() = phase;
    t().claimedNumber() = claimed;
    const QJsonObject enroll = t().statusJson().value("enroll").toObject();
    QCOMPARE(enroll.contains("number"), number != 0);
    QCOMPARE(enroll.value("number").toInt(), number);
    QCOMPARE(enroll.contains("endpoint"), configured);
    if (configured)
        QCOMPARE(enroll.value("endpoint").toString(), QStringLiteral("192.0.2.1:51820"));
}

void TestEngineStatus::stateRouteError_data() {
    QTest::addColumn<bool>("want");
    QTest::addColumn<int>("standby");
    QTest::addColumn<bool>("alive");
    QTest::addColumn<QString>("word");
    QTest::newRow("route error") << true << 0 << false << "error";
    QTest::newRow("route error beats alive") << true << 0 << true << "error";
    QTest::newRow("disconnected beats route error") << false << 0 << true << "disconnected";
    QTest::newRow("standby beats route error") << true << 5 << true << "standby";
}

// The route error's place among the state rules (the other rules: tst_engine_core).
void TestEngineStatus::stateRouteError() {
    QFETCH(bool, want);
    QFETCH(int, standby);
    QFETCH(bool, alive);
    QFETCH(QString, word);
    rig->make();
    auto e = t();
    e.config().clientNumber = 201;
    e.phase() = Engine::Enrolled;
    e.wantConnected() = want;
    e.standbyRouter() = standby;
    e.vpnAlive() = alive;
    e.routeError() = "10.0.0.0/24 if 100 metric 300: File exists";
    QCOMPARE(e.statusJson().value("state").toString(), word);
}

// A live tunnel as the status shows it.
void TestEngineStatus::connectedTunnel() {
    startEngine(*rig);
    importConf(*rig, dottedConf());
    tickAt(*rig, 1000);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch() - 3;
    rig->host->tunnel.rx = 5000000000ull; // beyond 32 bits
    rig->host->tunnel.tx = 1234;
    rig->clockMs = 1100;
    QVERIFY(rig->host->prober->reply(1, 17));
    tickAt(*rig, 1250);
    const QJsonObject s = t().statusJson();
    QCOMPARE(s.value("state").toString(), QStringLiteral("connected"));
    const QJsonObject wg = s.value("wg").toObject();
    QCOMPARE(wg.value("up").toBool(), true);
    QCOMPARE(wg.value("ifname").toString(), QStringLiteral("qelmor"));
    QCOMPARE(wg.value("address").toString(), QStringLiteral("10.0.0.201/32"));
    QCOMPARE(wg.value("endpoint").toString(), QStringLiteral("192.0.2.1:51820"));
    QVERIFY(wg.value("handshakeAgeSec").toInteger() >= 3);
    QVERIFY(wg.value("handshakeAgeSec").toInteger() <= 5);
    QCOMPARE(wg.value("rx").toDouble(), 5000000000.0);
    QCOMPARE(wg.value("tx").toDouble(), 1234.0);
    QCOMPARE(wg.value("vpnAlive").toBool(), true);
    QCOMPARE(wg.value("probeRttMs").toInt(), 17);
    QCOMPARE(wg.value("probeReplies").toInt(), 1);
    QVERIFY(!wg.contains("error"));
    const QJsonObject enroll = s.value("enroll").toObject();
    QCOMPARE(enroll.value("state").toString(), QStringLiteral("enrolled"));
    QCOMPARE(enroll.value("source").toString(), QStringLiteral("import"));
    QCOMPARE(enroll.value("number").toInt(), 201);
}

void TestEngineStatus::probeRttWindow_data() {
    QTest::addColumn<qint64>("age");
    QTest::addColumn<int>("rtt");
    QTest::newRow("10000 ms old") << qint64(10000) << 17;
    QTest::newRow("10001 ms old") << qint64(10001) << -1;
}

void TestEngineStatus::probeRttWindow() {
    QFETCH(qint64, age);
    QFETCH(int, rtt);
    rig->make();
    t().lastReplyAt() = 500;
    t().probeRttMs() = 17;
    t().probeReplies() = 4;
    rig->clockMs = 500 + age;
    const QJsonObject wg = t().statusJson().value("wg").toObject();
    QCOMPARE(wg.value("probeRttMs").toInt(), rtt);
    QCOMPARE(wg.value("probeReplies").toInt(), 4);
}

void TestEngineStatus::wgErrorPrecedence() {
    rig->make();
    t().vpnSilent() = true;
    QCOMPARE(t().statusJson().value("wg").toObject().value("error").toString(),
             QStringLiteral("No answer from the VPN server for 180 s"));
    t().wgError() = "address 10.0.0.201/32: File exists";
    QCOMPARE(t().statusJson().value("wg").toObject().value("error").toString(),
             QStringLiteral("address 10.0.0.201/32: File exists"));
}

// Candidates: wired interfaces and the radio interface, in list order.
void TestEngineStatus::radioObject() {
    rig->make();
    auto e = t();
    NicInfo uplink = nic(2, "eth0");
    uplink.gateway = true;
    e.nics() = {uplink, nic(4, "wlan0", false), nic(kRadioIf, "radio0", false),
                nic(9, "eth9", true, false)};
    e.radioMode() = 1;
    e.radioNicSetting() = "radio0";
    e.radioIfindex() = kRadioIf;
    e.radioIfname() = "radio0";
    e.radioAddr() = kRadioAddr;
    rig->clockMs = 10000;
    e.table().onPacket(kRadioIf, QHostAddress("fe80::5"), helloPacket(1), 6000);
    e.table().onPacket(9, QHostAddress("fe80::9"), helloPacket(1), 4999);
    const QJsonObject radio = e.statusJson().value("radio").toObject();
    QCOMPARE(radio.value("mode").toString(), QStringLiteral("manual"));
    QCOMPARE(radio.value("nicSetting").toString(), QStringLiteral("radio0"));
    QCOMPARE(radio.value("nic").toString(), QStringLiteral("radio0"));
    QCOMPARE(radio.value("nicIndex").toInt(), kRadioIf);
    QCOMPARE(radio.value("address").toString(), QStringLiteral("172.16.0.201/24"));
    QCOMPARE(radio.value("candidates").toArray(),
             (QJsonArray{QJsonObject{{"index", 2},
                                     {"name", "eth0"},
                                     {"description", "desc 2"},
                                     {"up", true},
                                     {"internet", true},
                                     {"heard", false}},
                         QJsonObject{{"index", kRadioIf},
                                     {"name", "radio0"},
                                     {"description", "desc 7"},
                                     {"up", true},
                                     {"internet", false},
                                     {"heard", true}}, // 4000 ms ago
                         QJsonObject{{"index", 9},
                                     {"name", "eth9"},
                                     {"description", "desc 9"},
                                     {"up", false},
                                     {"internet", false},
                                     {"heard", false}}})); // 5001 ms ago
    e.radioMode() = 0;
    QCOMPARE(e.statusJson().value("radio").toObject().value("mode").toString(),
             QStringLiteral("auto"));
}

void TestEngineStatus::neighbours_data() {
    QTest::addColumn<int>("radioIf");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QStringList>("nextHops"); // one per address
    QTest::newRow("radio interface: its own only")
        << kRadioIf << QStringList{"fe80::5"} << QStringList{"172.16.0.5"};
    QTest::newRow("no radio interface: all, one that announces nothing without next hop")
        << 0 << QStringList{"fe80::3", "fe80::5"} << QStringList{"", "172.16.0.5"};
}

void TestEngineStatus::neighbours() {
    QFETCH(int, radioIf);
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, nextHops);
    rig->make();
    auto e = t();
    e.radioIfindex() = radioIf;
    rig->clockMs = 3000;
    // Heard from its IPv6 link-local address, its routes name the router's radio address.
    babel::Packet announcing = helloPacket(1);
    announcing.updates << update4("192.168.5.0/24", 96, ip("172.16.0.5"))
                       << update4("192.168.50.0/24", 96, ip("172.16.0.5"));
    e.table().onPacket(kRadioIf, QHostAddress("fe80::5"), announcing, 1000);
    e.table().onPacket(3, QHostAddress("fe80::3"), helloPacket(1), 1000);
    QStringList seen;
    QStringList seenNextHops;
    const QJsonArray list = e.statusJson().value("radio").toObject().value("neighbours").toArray();
    for (const QJsonValue& v : list) {
        seen << v.toObject().value("address").toString();
        seenNextHops << v.toObject().value("nextHop").toString();
    }
    QCOMPARE(seen, addresses);
    QCOMPARE(seenNextHops, nextHops);

    const QJsonObject n = list.last().toObject();
    QCOMPARE(sortedKeys(n), (QStringList{"address", "helloIntervalMs", "ifindex", "lastHelloAgoMs",
                                         "nextHop", "reach", "routes", "rxcost"}));
    QVERIFY(n.value("nextHop").isString());
    QCOMPARE(n.value("lastHelloAgoMs").toDouble(), 2000.0);
    QCOMPARE(n.value("helloIntervalMs").toInt(), 4000);
    QCOMPARE(n.value("reach").toString(), QStringLiteral("8000"));
    const auto firstReach = [&] {
        return e.statusJson()
            .value("radio")
            .toObject()
            .value("neighbours")
            .toArray()
            .at(0)
            .toObject()
            .value("reach")
            .toString();
    };
    // Reach histories as four lower-case digits.
    for (auto it = e.table().neighbourByKey.begin(); it != e.table().neighbourByKey.end(); ++it)
        it->reach = 0x00FF;
    QCOMPARE(firstReach(), QStringLiteral("00ff"));
    for (auto it = e.table().neighbourByKey.begin(); it != e.table().neighbourByKey.end(); ++it)
        it->reach = 0;
    QCOMPARE(firstReach(), QStringLiteral("0000"));
}

namespace {

// 192.168.5.0/24 on the radio path through router 5 since 500 ms.
PathSelector::State radioBoard() {
    PathSelector::State radio;
    radio.decision.prefix = Ipv4Prefix::parse("192.168.5.0/24");
    radio.decision.path = kPathRadio;
    radio.decision.via = ip("172.16.0.5");
    radio.decision.neighbour = QHostAddress("fe80::5");
    radio.decision.radioMetric = 192;
    radio.decision.vpnMetric = 256;
    radio.decision.lastSwitchAt = 500;
    return radio;
}

} // namespace

void TestEngineStatus::boards() {
    rig->make();
    auto e = t();
    const PathSelector::State radio = radioBoard();
    PathSelector::State vpn;
    vpn.decision.prefix = Ipv4Prefix::parse("192.168.3.0/24");
    e.selector().states.insert(radio.decision.prefix, radio);
    e.selector().states.insert(vpn.decision.prefix, vpn);
    rig->clockMs = 2500;
    QCOMPARE(e.statusJson().value("boards").toArray(),
             (QJsonArray{QJsonObject{{"prefix", "192.168.3.0/24"},
                                     {"path", "vpn"},
                                     {"via", ""},
                                     {"neighbour", ""},
                                     {"radioMetric", 65535},
                                     {"vpnMetric", 65535},
                                     {"lastSwitchAgoMs", -1}},
                         QJsonObject{{"prefix", "192.168.5.0/24"},
                                     {"path", "radio"},
                                     {"via", "172.16.0.5"},
                                     {"neighbour", "fe80::5"},
                                     {"radioMetric", 192},
                                     {"vpnMetric", 256},
                                     {"lastSwitchAgoMs", 2000}}}));
}

// Boards and routes are kept between status objects: each change must still show in the next.
void TestEngineStatus::boardsFollowEveryChange() {
    rig->make();
    auto e = t();
    const Ipv4Prefix p5 = Ipv4Prefix::parse("192.168.5.0/24");
    const PathSelector::State radio = radioBoard();
    e.selector().states.insert(p5, radio);
    const auto board = [&] { return e.statusJson().value("boards").toArray().at(0).toObject(); };
    rig->clockMs = 1500;
    QCOMPARE(board().value("lastSwitchAgoMs").toDouble(), 1000.0);
    rig->clockMs = 2500;
    QCOMPARE(board().value("lastSwitchAgoMs").toDouble(), 2000.0);

    PathDecision& d = e.selector().states[p5].decision;
    d.radioMetric = 200;
    QCOMPARE(board().value("radioMetric").toInt(), 200);
    d.neighbour = QHostAddress("fe80::6");
    QCOMPARE(board().value("neighbour").toString(), QStringLiteral("fe80::6"));
    d.neighbour.setScopeId(QStringLiteral("radio0"));
    QCOMPARE(board().value("neighbour").toString(), QStringLiteral("fe80::6%radio0"));
    d.neighbour.setScopeId(QString());
    d.path = kPathVpn;
    d.via = 0;
    d.lastSwitchAt = 2400;
    QCOMPARE(board(), (QJsonObject{{"prefix", "192.168.5.0/24"},
                                   {"path", "vpn"},
                                   {"via", ""},
                                   {"neighbour", "fe80::6"},
                                   {"radioMetric", 200},
                                   {"vpnMetric", 256},
                                   {"lastSwitchAgoMs", 100}}));
    d.vpnMetric = 65535;
    QCOMPARE(board().value("vpnMetric").toInt(), 65535);
    e.selector().states.clear();
    QCOMPARE(e.statusJson().value("boards").toArray(), QJsonArray());

    const Route r1{Ipv4Prefix::parse("192.168.5.0/24"), ip("172.16.0.5"), 4, 100};
    const Route r2{Ipv4Prefix::parse("192.168.6.0/24"), ip("172.16.0.6"), 4, 100};
    e.desiredRoutes() = {r1};
    QCOMPARE(e.statusJson().value("routes").toArray(), QJsonArray{r1.toString()});
    e.desiredRoutes() = {r1, r2};
    QCOMPARE(e.statusJson().value("routes").toArray(), (QJsonArray{r1.toString(), r2.toString()}));
    e.desiredRoutes() = {r2};
    QCOMPARE(e.statusJson().value("routes").toArray(), QJsonArray{r2.toString()});
    e.desiredRoutes().clear();
    QCOMPARE(e.statusJson().value("routes").toArray(), QJsonArray());
}

void TestEngineStatus::standbyObject() {
    rig->make();
    auto e = t();
    e.standbyRouter() = 5;
    e.standbyIfindex() = 3;
    e.standbyIface() = "eth1";
    e.standbyGateway() = ip("192.168.5.1");
    e.standbyHostname() = "router-5";
    QCOMPARE(e.statusJson().value("standby").toObject(), (QJsonObject{{"router", 5},
                                                                      {"gateway", "192.168.5.1"},
                                                                      {"iface", "eth1"},
                                                                      {"hostname", "router-5"}}));
}

// A server URL with credentials shows without them, in the status and in the diagnostics.
void TestEngineStatus::serverWithoutUserInfo() {
    startEngine(*rig, "http://alice:s3cret@127.0.0.1:9/api/");
    QCOMPARE(t().enroll()->baseUrl.password(), QStringLiteral("s3cret")); // still used as given
    QCOMPARE(rig->ofKind("status").last().value("enroll").toObject().value("server").toString(),
             QStringLiteral("http://127.0.0.1:9/api/"));
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    const QJsonObject diag = rig->send(R"({"cmd":"diag"})").value(0);
    QCOMPARE(diag.value("status").toObject().value("enroll").toObject().value("server").toString(),
             QStringLiteral("http://127.0.0.1:9/api/"));
    const QByteArray text = QJsonDocument(diag).toJson();
    QVERIFY(!text.contains("s3cret"));
    QVERIFY(!text.contains("alice"));
}

void TestEngineStatus::diagKeys() {
    rig->host->defaultRouteSignature = "eth0 192.0.2.254";
    startEngine(*rig);
    importConf(*rig, dottedConf());
    tickAt(*rig, 1000);
    const QJsonObject d = t().diagJson();
    QCOMPARE(sortedKeys(d), (QStringList{"babelRoutes", "babelStats", "config", "defaultRoute",
                                         "engineLog", "nics", "ownedRoutes", "status"}));
    QCOMPARE(d.value("status").toObject(), t().statusJson());
    QCOMPARE(d.value("config").toString(), maskWgConfig(dottedConf()));
    QCOMPARE(d.value("defaultRoute").toString(), QStringLiteral("eth0 192.0.2.254"));
    const int tun = rig->host->tunnel.ifindex;
    QCOMPARE(d.value("ownedRoutes").toArray(),
             (QJsonArray{QStringLiteral("10.0.0.0/24 if %1 metric 300").arg(tun),
                         QStringLiteral("192.168.0.0/16 if %1 metric 300").arg(tun)}));
    QCOMPARE(d.value("babelStats").toObject(), (QJsonObject{{"packets", 0},
                                                            {"malformed", 0},
                                                            {"rejectedPrefixes", 0},
                                                            {"updatesWithoutHello", 0}}));
    QCOMPARE(d.value("engineLog").toArray().size(), t().engineLog().size());
    QCOMPARE(d.value("engineLog").toArray().last().toString(), t().engineLog().last());
}

// The interface list is the platform's at that moment, not the tick's copy.
void TestEngineStatus::diagAsksAfresh() {
    startEngine(*rig);
    NicInfo eth1 = nic(3, "eth1");
    eth1.gateway = true;
    rig->host->setNics({eth1});
    QCOMPARE(rig->host->addAddress(3, ip("192.168.5.20"), 24), 0);
    QVERIFY(t().nics().isEmpty());
    const int before = rig->host->count("nics");
    const QJsonArray nics = t().diagJson().value("nics").toArray();
    QCOMPARE(rig->host->count("nics"), before + 1);
    QCOMPARE(nics, (QJsonArray{QJsonObject{{"index", 3},
                                           {"name", "eth1"},
                                           {"description", "desc 3"},
                                           {"mac", "02:00:00:00:00:03"},
                                           {"up", true},
                                           {"wired", true},
                                           {"gateway", true},
                                           {"addresses", QJsonArray{"192.168.5.20/24"}}}}));
    QVERIFY(t().nics().isEmpty()); // the cache is left as it is
}

void TestEngineStatus::diagBabel() {
    rig->make();
    auto e = t();
    const QHostAddress from("fe80::5");
    babel::Packet second = helloPacket(2);
    second.updates << update4("192.168.5.0/24", 96, ip("172.16.0.5"))
                   << update4("192.168.6.0/24", 128, 0);
    e.table().onPacket(kRadioIf, from, helloPacket(1), 1000);
    e.table().onPacket(kRadioIf, from, second, 5000);
    e.table().packets = 12;
    e.table().malformed = 3;
    e.table().rejectedPrefixes = 2;
    e.table().updatesWithoutHello = 1;
    rig->clockMs = 5000;
    const QList<babel::RouteView> views = e.table().routes(5000);
    QCOMPARE(views.size(), 2);
    const QJsonObject d = e.diagJson();
    QCOMPARE(d.value("babelRoutes").toArray(),
             (QJsonArray{QStringLiteral("192.168.5.0/24 from fe80::5 (if 7) nh 172.16.0.5 ref 96 "
                                        "cost %1 seqno 7 id 02:00:00:ff:fe:00:00:05")
                             .arg(views[0].metric),
                         QStringLiteral("192.168.6.0/24 from fe80::5 (if 7) nh - ref 128 cost %1 "
                                        "seqno 7 id 02:00:00:ff:fe:00:00:05")
                             .arg(views[1].metric)}));
    QVERIFY(views[0].metric < 65535);
    QCOMPARE(d.value("babelStats").toObject(), (QJsonObject{{"packets", 12},
                                                            {"malformed", 3},
                                                            {"rejectedPrefixes", 2},
                                                            {"updatesWithoutHello", 1}}));
}

void TestEngineStatus::diagFitsOneLine_data() {
    QTest::addColumn<int>("babelRoutes");
    QTest::addColumn<int>("allowed");    // allowed IPs beyond the usual two
    QTest::addColumn<int>("neighbours"); // beyond the one the routes come from
    QTest::addColumn<QString>("huge");   // a member given a 1.5 MiB text
    QTest::addColumn<QStringList>("omitted");
    QTest::newRow("small: whole") << 2 << 0 << 0 << "" << QStringList{};
    QTest::newRow("many babel routes: only they are cut")
        << 20000 << 0 << 0 << "" << QStringList{"babelRoutes"};
    QTest::newRow("and fifteen thousand tunnel routes: the owned ones next")
        << 20000 << 15000 << 0 << "" << QStringList{"babelRoutes", "ownedRoutes"};
    QTest::newRow("eight thousand neighbours: the status's list after the routes")
        << 2000 << 0 << 8000 << "" << QStringList{"babelRoutes", "status.radio.neighbours"};
    // No configuration: nothing of it is counted as left out.
    QTest::newRow("a status longer than the line: only its fixed keys stay")
        << 2 << 0 << 0 << "enrollError"
        << QStringList{"babelRoutes", "engineLog", "status.radio.neighbours", "statusKeys"};
    QTest::newRow("a default route text longer than the line: it goes, the status stays")
        << 2 << 0 << 0 << "defaultRoute"
        << QStringList{"babelRoutes", "configLines", "defaultRoute", "engineLog",
                       "status.radio.neighbours"};
}

// The "diag" event stays within one line of the client's reader, cut first where it matters
// least, and says how much it left out.
void TestEngineStatus::diagFitsOneLine() {
    QFETCH(int, babelRoutes);
    QFETCH(int, allowed);
    QFETCH(int, neighbours);
    QFETCH(QString, huge);
    QFETCH(QStringList, omitted);
    startEngine(*rig);
    QStringList prefixes{QStringLiteral("10.0.0.0/24")};
    for (int i = 0; i < allowed; ++i)
        prefixes << QStringLiteral("192.168.%1.%2/32").arg(i / 256).arg(i % 256);
    if (allowed > 0) {
        importConf(*rig, confWith(QStringLiteral("192.0.2.1:51820"), prefixes.join(", ")));
        tickAt(*rig, 1000);
        QCOMPARE(rig->host->routes().size(), allowed + 1);
    }
    auto e = t();
    const QHostAddress from("fe80::5");
    e.table().onPacket(kRadioIf, from, helloPacket(1), 1000);
    // Put in by hand, past the bound the table keeps to itself: the cut holds for any length.
    for (int i = 0; i < neighbours; ++i) {
        const QHostAddress other(QStringLiteral("fe80::1:%1").arg(i, 0, 16));
        babel::Table::Neighbour n;
        n.ifindex = kRadioIf;
        n.address = other;
        n.reach = 0x8000;
        n.lastSeqno = 1;
        n.helloIntervalMs = 4000;
        n.lastHelloAt = 1000;
        n.helloDeadline = 7000;
        e.table().neighbourByKey.insert(babel::Table::keyOf(kRadioIf, other), n);
    }
    const QString key = babel::Table::keyOf(kRadioIf, from);
    for (int i = 0; i < babelRoutes; ++i) {
        babel::Table::Route r;
        r.neighbour = key;
        r.prefix = Ipv4Prefix(ip("192.168.0.0") + quint32(i), 32);
        r.metric = 96;
        r.routerId = QByteArray::fromHex("020000fffe000005");
        r.nextHop = ip("172.16.0.5");
        r.expiresAt = 1000000;
        e.table().routeByKey.insert(babel::Table::routeKey(key, r.prefix), r);
    }
    const QString longText(3 << 19, QLatin1Char('x'));
    qsizetype configLines = 0;
    if (huge == "enrollError") {
        e.enrollError() = longText;
    } else if (huge == "defaultRoute") {
        importConf(*rig, dottedConf());
        configLines = e.diagJson().value("config").toString().count(QLatin1Char('\n'));
        QVERIFY(configLines > 0);
        e.uplinkSignature() = longText;
    }
    const QJsonObject status = e.statusJson();

    QJsonObject d = rig->send(R"({"cmd":"diag"})").value(0);
    QCOMPARE(d.value("evt").toString(), QStringLiteral("diag"));
    const QByteArray line = protocol::encode(d);
    QVERIFY2(line.size() - 1 <= protocol::LineReader::kMaxPending,
             qPrintable(QString::number(line.size())));
    protocol::LineReader reader;
    QCOMPARE(reader.feed(line).size(), 1);

    const QJsonObject left = d.value("omitted").toObject();
    QCOMPARE(left.keys(), omitted);
    QCOMPARE(d.contains("omitted"), !omitted.isEmpty());
    const QJsonArray babel = d.value("babelRoutes").toArray();
    QCOMPARE(babel.size() + left.value("babelRoutes").toInt(), babelRoutes);
    if (!babel.isEmpty())
        QVERIFY(babel.first().toString().startsWith("192.168.0.0/32 from fe80::5"));
    if (omitted.contains("ownedRoutes")) {
        QCOMPARE(left.value("babelRoutes").toInt(), babelRoutes); // all of them went first
        QCOMPARE(d.value("ownedRoutes").toArray().size() + left.value("ownedRoutes").toInt(),
                 allowed + 1);
        // What is left of the list is its beginning; the status copy is whole.
        QCOMPARE(d.value("ownedRoutes").toArray().first().toString(),
                 rig->host->routes().first().toString());
        QCOMPARE(d.value("status").toObject().value("routes").toArray().size(), allowed + 1);
    }
    const QJsonArray heard = status.value("radio").toObject().value("neighbours").toArray();
    QCOMPARE(heard.size(), neighbours + 1);
    if (!omitted.contains("statusKeys")) {
        const QJsonArray kept =
            d.value("status").toObject().value("radio").toObject().value("neighbours").toArray();
        QCOMPARE(kept.size() + left.value("status.radio.neighbours").toInt(), heard.size());
        if (!kept.isEmpty())
            QCOMPARE(kept.first(), heard.first()); // the list's beginning stays
        if (neighbours > 0) {
            QCOMPARE(left.value("babelRoutes").toInt(), babelRoutes); // they went first
            QVERIFY(!kept.isEmpty());
        }
        // The rest of the status copy is whole.
        QJsonObject rest = d.value("status").toObject();
        QJsonObject radio = rest.value("radio").toObject();
        radio.insert("neighbours", heard);
        rest.insert("radio", radio);
        QCOMPARE(rest, status);
    }
    if (huge == "enrollError") {
        QCOMPARE(d.value("status").toObject(),
                 (QJsonObject{{"version", status.value("version")},
                              {"connected", status.value("connected")},
                              {"state", status.value("state")}}));
        QCOMPARE(left.value("statusKeys").toInt(), status.size() - 3);
        QCOMPARE(d.value("config").toString(), QString());
    } else if (huge == "defaultRoute") {
        QCOMPARE(d.value("defaultRoute").toString(), QString());
        QCOMPARE(left.value("defaultRoute").toInt(), 1);
        QCOMPARE(left.value("configLines").toInt(), configLines);
        QCOMPARE(d.value("config").toString(), QString());
    }
}

QTEST_GUILESS_MAIN(TestEngineStatus)
#include "tst_engine_status.moc"
