#include "core/engine.h"
#include "engine_fixtures.h"
#include "support/enginetest.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonArray>
#include <QTest>

using namespace qelmor;
using namespace testsupport;
using namespace enginefixtures;

namespace {

constexpr int kLookupWaitMs = 5000;
const QStringList kTunnelOps{"wgStatus", "wgApply", "defaultRouteSignature", "wgRebind"};

} // namespace

class TestEngineUpkeep : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void interfaceRefresh_data();
    void interfaceRefresh();
    void tunnelUp_data();
    void tunnelUp();
    void applyFailure();
    void tunnelLost();
    void tunnelReads_data();
    void tunnelReads();
    void tunnelLostTold();
    void uplinkChange_data();
    void uplinkChange();
    void reportTrigger_data();
    void reportTrigger();
    void lookupLimit_data();
    void lookupLimit();
    void lookupOneOutstanding();
    void lookupAnswers_data();
    void lookupAnswers();
    void lookupAfterStop();
    void resolveLoggedOnce();
    void relookup_data();
    void relookup();
    void relookupDotted();
    void lookupAfterEngineGone();
    void probes();
    void lostProbes_data();
    void lostProbes();
    void withoutProber();
    void replyRecency_data();
    void replyRecency();
    void handshake_data();
    void handshake();
    void aliveLogs();
    void silence();
    void tunnelDownClears();
    void teardownOrder();
    void teardownLeftoverTunnel_data();
    void teardownLeftoverTunnel();

private:
    EngineTest t() { return rig->t(); }
    // Imported and applied by a tick at `at`.
    void connectedAt(qint64 at, const QString& conf = dottedConf());
    // Waits until the outstanding lookup has answered.
    bool lookupDone();

    std::unique_ptr<EngineRig> rig;
};

void TestEngineUpkeep::init() {
    rig = std::make_unique<EngineRig>();
}

void TestEngineUpkeep::cleanup() {
    // A lookup must not outlive the test that started it.
    if (rig->engine)
        QVERIFY(lookupDone());
    rig.reset();
}

void TestEngineUpkeep::connectedAt(qint64 at, const QString& conf) {
    startEngine(*rig);
    importConf(*rig, conf);
    tickAt(*rig, at);
}

bool TestEngineUpkeep::lookupDone() {
    return QTest::qWaitFor([this] { return !t().resolving(); }, kLookupWaitMs);
}

void TestEngineUpkeep::interfaceRefresh_data() {
    QTest::addColumn<qint64>("gap");
    QTest::addColumn<bool>("refreshed");
    QTest::newRow("999 ms") << qint64(999) << false;
    QTest::newRow("1000 ms") << qint64(1000) << true;
}

void TestEngineUpkeep::interfaceRefresh() {
    QFETCH(qint64, gap);
    QFETCH(bool, refreshed);
    startEngine(*rig); // the first tick at 0 refreshed
    rig->host->setNics({nic(3, "eth1")});
    tickAt(*rig, gap);
    QCOMPARE(t().nics().size(), refreshed ? 1 : 0);
    QCOMPARE(t().lastNicRefresh(), refreshed ? gap : 0);
}

void TestEngineUpkeep::tunnelUp_data() {
    QTest::addColumn<QString>("conf");
    QTest::addColumn<QString>("apply");
    QTest::addColumn<QString>("logged");
    QTest::addColumn<bool>("lookup");
    QTest::newRow("dotted endpoint")
        << dottedConf() << "wgApply 10.0.0.201 endpoint 192.0.2.1:51820"
        << "Tunnel up: 10.0.0.201 → 192.0.2.1:51820" << false;
    QTest::newRow("host name not yet answered")
        << localhostConf() << "wgApply 10.0.0.201 endpoint none"
        << "Tunnel up: 10.0.0.201 → localhost:51820" << true;
}

// The first eligible tick applies; the steady tick only reads the status and the uplink.
void TestEngineUpkeep::tunnelUp() {
    QFETCH(QString, conf);
    QFETCH(QString, apply);
    QFETCH(QString, logged);
    QFETCH(bool, lookup);
    rig->host->defaultRouteSignature = "eth0 192.0.2.254";
    startEngine(*rig);
    importConf(*rig, conf);
    rig->host->clearLog();
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1000);
    QCOMPARE(callsOf(*rig->host, kTunnelOps),
             (QStringList{"wgStatus", apply, "defaultRouteSignature", "wgStatus",
                          "defaultRouteSignature"}));
    QVERIFY(t().applied());
    QVERIFY(t().wgStatus().up);
    QCOMPARE(rig->logs(from), QStringList{logged});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("info"));
    QCOMPARE(t().uplinkSignature(), QStringLiteral("eth0 192.0.2.254"));
    QCOMPARE(t().silentSince(), 1000);
    QCOMPARE(t().resolving(), lookup);
    QCOMPARE(t().lastResolveAt(), lookup ? 1000 : -1000000);

    if (lookup) {
        // The answer arrives later and makes the next tick apply again with the address.
        QVERIFY(lookupDone());
        QCOMPARE(t().endpointAddr(), kLoopback);
        QVERIFY(!t().applied());
        rig->host->clearLog();
        tickAt(*rig, 1250);
        QCOMPARE(rig->host->log("wgApply"),
                 QStringList{"wgApply 10.0.0.201 endpoint 127.0.0.1:51820"});
        QCOMPARE(rig->logs().last(), QStringLiteral("Tunnel up: 10.0.0.201 → 127.0.0.1:51820"));
    }

    rig->host->clearLog();
    const qsizetype steady = rig->events.size();
    tickAt(*rig, 1500);
    QCOMPARE(callsOf(*rig->host, kTunnelOps), (QStringList{"wgStatus", "defaultRouteSignature"}));
    QVERIFY(rig->logs(steady).isEmpty());
}

void TestEngineUpkeep::applyFailure() {
    startEngine(*rig);
    importConf(*rig, dottedConf());
    rig->host->failAlways("wgApply", "no such device");
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1000);
    tickAt(*rig, 1250);
    QCOMPARE(rig->host->count("wgApply"), 2); // retried on every tick
    QCOMPARE(rig->logs(from), QStringList{"WireGuard: no such device"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("error"));
    QVERIFY(!t().applied());
    QCOMPARE(t().wgError(), QStringLiteral("no such device"));
    const QJsonObject status = t().statusJson();
    QCOMPARE(status.value("state").toString(), QStringLiteral("error"));
    QCOMPARE(status.value("wg").toObject().value("error").toString(),
             QStringLiteral("no such device"));
    QCOMPARE(rig->host->count("defaultRouteSignature"), 0); // stops before the uplink step

    // Another text is told again; a success clears the error and re-arms the key.
    rig->host->failAlways("wgApply", "busy");
    tickAt(*rig, 1500);
    rig->host->clearFailures();
    tickAt(*rig, 1750);
    QCOMPARE(rig->logs(from), (QStringList{"WireGuard: no such device", "WireGuard: busy",
                                           "Tunnel up: 10.0.0.201 → 192.0.2.1:51820"}));
    QVERIFY(t().wgError().isEmpty());
    QVERIFY(!t().statusJson().value("wg").toObject().contains("error"));
    rig->host->removeTunnel();
    rig->host->failAlways("wgApply", "busy");
    tickAt(*rig, 2000);
    QCOMPARE(rig->logs().last(), QStringLiteral("WireGuard: busy"));
}

// A tunnel reported down is applied again on the next tick.
void TestEngineUpkeep::tunnelLost() {
    connectedAt(1000);
    rig->host->removeTunnel();
    rig->host->clearLog();
    tickAt(*rig, 1250);
    QCOMPARE(rig->host->count("wgApply"), 1);
    QVERIFY(rig->host->tunnel.exists);
    QCOMPARE(logsWith(*rig, "Tunnel up: 10.0.0.201 → 192.0.2.1:51820").size(), 2);
}

void TestEngineUpkeep::tunnelReads_data() {
    QTest::addColumn<bool>("tells");     // the platform tells of link changes
    QTest::addColumn<int>("age");        // of the handshake in seconds; -1000: none yet
    QTest::addColumn<QString>("change"); // before the tick at 1250
    QTest::addColumn<int>("reads");      // of wgStatus in the ticks at 1250, 1500, 1750, 2000, 2250
    QTest::newRow("steady: with the status object only") << true << 5 << "" << 1;
    QTest::newRow("a platform that cannot tell") << false << 5 << "" << 5;
    QTest::newRow("link news") << true << 5 << "link" << 2;
    QTest::newRow("re-bound after an uplink change") << true << 5 << "uplink" << 2;
    QTest::newRow("no handshake yet") << true << -1000 << "" << 5;
    QTest::newRow("renewal not yet due") << true << 110 << "" << 1;
    QTest::newRow("renewal due") << true << 125 << "" << 5;
    QTest::newRow("handshake ahead of our clock") << true << -5 << "" << 5;
    // Path events send a status object on every tick, each putting the next regular one off.
    QTest::newRow("status objects from path events") << true << 5 << "path events" << 1;
}

// Between status objects the tunnel is read only while a tick could decide otherwise.
void TestEngineUpkeep::tunnelReads() {
    QFETCH(bool, tells);
    QFETCH(int, age);
    QFETCH(QString, change);
    QFETCH(int, reads);
    rig->host->tellsTunnelLink = tells;
    rig->host->defaultRouteSignature = "eth0 192.0.2.254";
    connectedAt(1000); // with a status object
    QVERIFY(t().applied());
    rig->host->tunnel.lastHandshake = age == -1000 ? 0 : QDateTime::currentSecsSinceEpoch() - age;
    tickAt(*rig, 1100); // awaiting the first handshake, it reads
    if (change == QLatin1String("link"))
        rig->host->tunnelLinkNews = true;
    if (change == QLatin1String("uplink"))
        rig->host->defaultRouteSignature = "wlan0 198.51.100.1";
    rig->host->clearLog();
    for (const qint64 at : {1250, 1500, 1750, 2000, 2250}) {
        if (change == QLatin1String("path events"))
            t().lastStatusAt() = at - 250;
        tickAt(*rig, at);
    }
    QCOMPARE(rig->host->count("wgStatus"), reads);
    QCOMPARE(rig->host->count("wgApply"), 0);
    // The status object of the last tick carries what the tunnel says now.
    rig->host->tunnel.rx = 777;
    tickAt(*rig, 3000);
    QCOMPARE(t().statusJson().value("wg").toObject().value("rx").toInteger(), 777);
}

// A tunnel gone between status objects is applied again on the next tick, as told.
void TestEngineUpkeep::tunnelLostTold() {
    rig->host->tellsTunnelLink = true;
    connectedAt(1000);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch();
    tickAt(*rig, 1250);
    rig->host->removeTunnel();
    tickAt(*rig, 1500);
    QCOMPARE(rig->host->count("wgApply"), 1); // not told: nothing read
    rig->host->tunnelLinkNews = true;
    rig->host->clearLog();
    tickAt(*rig, 1750);
    QCOMPARE(rig->host->count("wgApply"), 1);
    QVERIFY(rig->host->tunnel.exists);
}

void TestEngineUpkeep::uplinkChange_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<QString>("logged");
    QTest::newRow("another uplink")
        << "eth0 192.0.2.254"
        << "wlan0 198.51.100.1"
        << "Internet uplink changed (wlan0 198.51.100.1): tunnel re-bound";
    QTest::newRow("uplink gone") << "eth0 192.0.2.254"
                                 << ""
                                 << "Internet uplink changed (none): tunnel re-bound";
    QTest::newRow("uplink back") << ""
                                 << "eth0 192.0.2.254"
                                 << "Internet uplink changed (eth0 192.0.2.254): tunnel re-bound";
}

void TestEngineUpkeep::uplinkChange() {
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(QString, logged);
    rig->host->defaultRouteSignature = before;
    connectedAt(1000);
    rig->host->defaultRouteSignature = after;
    rig->host->clearLog();
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1250);
    QCOMPARE(callsOf(*rig->host, kTunnelOps), (QStringList{"wgStatus", "defaultRouteSignature",
                                                           "wgRebind endpoint 192.0.2.1:51820"}));
    QCOMPARE(rig->logs(from), QStringList{logged});
    QCOMPARE(t().uplinkSignature(), after);
    QVERIFY(t().applied()); // re-bound, not applied again
    // Told once: the next tick sees no change.
    tickAt(*rig, 1500);
    QCOMPARE(rig->logs(from).size(), 1);
    QCOMPARE(rig->host->count("wgRebind"), 1);
}

void TestEngineUpkeep::reportTrigger_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("applyFails");
    QTest::addColumn<bool>("starts");
    QTest::newRow("enrolled, not reported") << "enroll" << false << false << false << true;
    QTest::newRow("imported") << "import" << false << false << false << false;
    QTest::newRow("already reported") << "enroll" << true << false << false << false;
    QTest::newRow("report out") << "enroll" << false << true << false << false;
    QTest::newRow("tunnel not applied") << "enroll" << false << false << true << false;
}

// The one-time report follows the first applied tunnel, at most once per 60 s.
void TestEngineUpkeep::reportTrigger() {
    QFETCH(QString, source);
    QFETCH(bool, reported);
    QFETCH(bool, busy);
    QFETCH(bool, applyFails);
    QFETCH(bool, starts);
    startEngine(*rig);
    importConf(*rig, dottedConf());
    t().source() = source;
    t().reported() = reported;
    t().reportBusy() = busy;
    if (applyFails)
        rig->host->failAlways("wgApply");
    tickAt(*rig, 1000);
    QCOMPARE(t().lastReportAt(), starts ? 1000 : -1000000);
    QCOMPARE(t().reportBusy(), starts || busy);
    if (!starts)
        return;
    t().reportBusy() = false; // as if it had failed
    tickAt(*rig, 60999);
    QCOMPARE(t().lastReportAt(), 1000);
    QVERIFY(!t().reportBusy());
    tickAt(*rig, 61000);
    QCOMPARE(t().lastReportAt(), 61000);
    QVERIFY(t().reportBusy());
}

void TestEngineUpkeep::lookupLimit_data() {
    QTest::addColumn<bool>("relookup");
    QTest::newRow("address still unknown") << false;
    QTest::newRow("known address, new lookup asked") << true;
}

// At most one lookup is started per 10 s.
void TestEngineUpkeep::lookupLimit() {
    QFETCH(bool, relookup);
    connectedAt(1000, localhostConf());
    QCOMPARE(t().lastResolveAt(), 1000);
    QVERIFY(lookupDone());
    if (relookup)
        t().relookupEndpoint();
    else
        t().endpointAddr() = 0; // as if the answer had held no address
    tickAt(*rig, 10999);
    QCOMPARE(t().lastResolveAt(), 1000);
    QVERIFY(!t().resolving());
    tickAt(*rig, 11000);
    QCOMPARE(t().lastResolveAt(), 11000);
    QVERIFY(t().resolving());
    QVERIFY(!t().relookupWanted());
    if (relookup)
        QCOMPARE(t().endpointAddr(), kLoopback); // kept while the lookup is out
}

// While a lookup is out no other starts; a wish made meanwhile is served after its answer.
void TestEngineUpkeep::lookupOneOutstanding() {
    connectedAt(1000, localhostConf());
    QVERIFY(t().resolving());
    t().relookupEndpoint();
    tickAt(*rig, 30000);
    QCOMPARE(t().lastResolveAt(), 1000);
    QVERIFY(t().relookupWanted());
    QVERIFY(lookupDone());
    tickAt(*rig, 30250);
    QCOMPARE(t().lastResolveAt(), 30250);
}

void TestEngineUpkeep::lookupAnswers_data() {
    QTest::addColumn<QString>("startedFor");
    QTest::addColumn<quint32>("known");
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("error");
    QTest::addColumn<quint32>("address");
    QTest::addColumn<bool>("reapply");
    QTest::addColumn<bool>("warned");
    QTest::newRow("first IPv4 of the answer")
        << "localhost" << 0u << QStringList{"::1", "127.0.0.1", "127.0.0.2"} << "" << kLoopback
        << true << false;
    QTest::newRow("same address as now") << "localhost" << kLoopback << QStringList{"127.0.0.1"}
                                         << "" << kLoopback << false << false;
    QTest::newRow("moved address") << "localhost" << kOldAddress << QStringList{"127.0.0.1"} << ""
                                   << kLoopback << true << false;
    QTest::newRow("IPv6 only") << "localhost" << 0u << QStringList{"::1"} << "" << 0u << false
                               << true;
    QTest::newRow("failed, address kept") << "localhost" << kOldAddress << QStringList{}
                                          << "Host not found" << kOldAddress << false << true;
    QTest::newRow("for a host no longer configured")
        << "old-hub" << kOldAddress << QStringList{"127.0.0.1"} << "" << kOldAddress << false
        << false;
}

void TestEngineUpkeep::lookupAnswers() {
    QFETCH(QString, startedFor);
    QFETCH(quint32, known);
    QFETCH(QStringList, addresses);
    QFETCH(QString, error);
    QFETCH(quint32, address);
    QFETCH(bool, reapply);
    QFETCH(bool, warned);
    startEngine(*rig);
    importConf(*rig, localhostConf());
    t().endpointAddr() = known;
    t().applied() = true;
    t().resolving() = true;
    QHostInfo info;
    QList<QHostAddress> list;
    for (const QString& a : addresses)
        list << QHostAddress(a);
    info.setAddresses(list);
    if (!error.isEmpty()) {
        info.setError(QHostInfo::HostNotFound);
        info.setErrorString(error);
    }
    const qsizetype from = rig->events.size();
    t().onEndpointLookup(startedFor, info);
    QVERIFY(!t().resolving());
    QCOMPARE(t().endpointAddr(), address);
    QCOMPARE(t().applied(), !reapply);
    if (warned) {
        QCOMPARE(
            rig->logs(from),
            QStringList{QStringLiteral("Cannot resolve localhost: %1").arg(info.errorString())});
        QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    } else {
        QVERIFY(rig->logs(from).isEmpty());
    }
}

// A failed answer that arrives after "stop" is not told: nothing may follow "stopped".
void TestEngineUpkeep::lookupAfterStop() {
    startEngine(*rig);
    importConf(*rig, localhostConf());
    rig->send(R"({"cmd":"stop"})");
    QHostInfo failed;
    failed.setError(QHostInfo::HostNotFound);
    failed.setErrorString("Host not found");
    const qsizetype from = rig->events.size();
    t().onEndpointLookup("localhost", failed);
    QCOMPARE(rig->events.size(), from);
}

// The warning is told once per text; an answer with an address re-arms it.
void TestEngineUpkeep::resolveLoggedOnce() {
    startEngine(*rig);
    importConf(*rig, localhostConf());
    QHostInfo failed;
    failed.setError(QHostInfo::HostNotFound);
    failed.setErrorString("Host not found");
    QHostInfo answered;
    answered.setAddresses({QHostAddress("127.0.0.1")});
    const qsizetype from = rig->events.size();
    t().onEndpointLookup("localhost", failed);
    t().onEndpointLookup("localhost", failed);
    t().onEndpointLookup("localhost", answered);
    t().onEndpointLookup("localhost", failed);
    QCOMPARE(rig->logs(from), (QStringList{"Cannot resolve localhost: Host not found",
                                           "Cannot resolve localhost: Host not found"}));
}

void TestEngineUpkeep::relookup_data() {
    QTest::addColumn<QString>("trigger");
    QTest::newRow("resume") << "resume";
    QTest::newRow("uplink change") << "uplink";
    // What leaving standby asks for.
    QTest::newRow("asked") << "asked";
}

// A host-name endpoint is looked up again; the known address serves until the answer differs.
void TestEngineUpkeep::relookup() {
    QFETCH(QString, trigger);
    rig->host->defaultRouteSignature = "eth0";
    startEngine(*rig);
    importConf(*rig, localhostConf());
    t().endpointAddr() = kOldAddress; // an earlier answer
    tickAt(*rig, 1000);
    QVERIFY(!t().resolving());
    QCOMPARE(rig->host->log("wgApply"),
             QStringList{"wgApply 10.0.0.201 endpoint 198.51.100.7:51820"});

    qint64 now = 1000;
    const auto fire = [&] {
        if (trigger == "resume") {
            rig->send(R"({"cmd":"resume"})");
        } else if (trigger == "uplink") {
            rig->host->defaultRouteSignature += "+";
            tickAt(*rig, now += 250); // the change is seen after the lookup step
        } else {
            t().relookupEndpoint();
        }
        QVERIFY(t().relookupWanted());
        tickAt(*rig, now += 10000);
        QCOMPARE(t().lastResolveAt(), now);
        QVERIFY(t().resolving());
    };

    fire();
    QCOMPARE(t().endpointAddr(), kOldAddress);
    QVERIFY(lookupDone());
    QCOMPARE(t().endpointAddr(), kLoopback);
    QVERIFY(!t().applied());
    rig->host->clearLog();
    tickAt(*rig, now += 250);
    QCOMPARE(rig->host->log("wgApply"), QStringList{"wgApply 10.0.0.201 endpoint 127.0.0.1:51820"});

    // The same answer again changes nothing.
    fire();
    QVERIFY(lookupDone());
    QVERIFY(t().applied());
    rig->host->clearLog();
    tickAt(*rig, now += 250);
    QCOMPARE(rig->host->count("wgApply"), 0);
}

// A dotted endpoint is never looked up, whatever asks for it.
void TestEngineUpkeep::relookupDotted() {
    rig->host->defaultRouteSignature = "eth0";
    connectedAt(1000);
    rig->send(R"({"cmd":"resume"})");
    rig->host->defaultRouteSignature = "wlan0";
    t().relookupEndpoint();
    tickAt(*rig, 20000);
    tickAt(*rig, 40000);
    QVERIFY(!t().relookupWanted());
    QVERIFY(!t().resolving());
    QCOMPARE(t().lastResolveAt(), -1000000);
    QCOMPARE(t().endpointAddr(), ip("192.0.2.1"));
}

// An answer after the engine is gone goes nowhere.
void TestEngineUpkeep::lookupAfterEngineGone() {
    connectedAt(1000, localhostConf());
    QVERIFY(t().resolving());
    rig->destroy();
    QTest::qWait(300);
    QCOMPARE(rig->host->platformsAlive, 0);
}

// One probe per 2 s to the hub, from the tunnel address, numbered from 1 and wrapping.
void TestEngineUpkeep::probes() {
    connectedAt(1000);
    QCOMPARE(rig->host->log("prober.send"), QStringList{"prober.send 10.0.0.1 10.0.0.201 1"});
    tickAt(*rig, 2999);
    QCOMPARE(rig->host->count("prober.send"), 1);
    tickAt(*rig, 3000);
    QCOMPARE(rig->host->log("prober.send").last(),
             QStringLiteral("prober.send 10.0.0.1 10.0.0.201 2"));
    QCOMPARE(t().lastProbeAt(), 3000);
    t().probeSeq() = 65535;
    tickAt(*rig, 5000);
    QCOMPARE(rig->host->log("prober.send").last(),
             QStringLiteral("prober.send 10.0.0.1 10.0.0.201 0"));
}

void TestEngineUpkeep::lostProbes_data() {
    // One letter per probe: y answered at once, l answered five probes later, n never.
    QTest::addColumn<QString>("answers");
    QTest::addColumn<int>("extra"); // probes sent after the pattern
    QTest::addColumn<int>("lost");
    QTest::addColumn<int>("replies");
    QTest::newRow("all answered") << "yyyyyy" << 6 << 0 << 6;
    QTest::newRow("every second lost") << "ynynynyn" << 6 << 4 << 4;
    QTest::newRow("late but in time") << "lyy" << 6 << 0 << 3;
    QTest::newRow("outage") << "nnnnnnnnnn" << 6 << 10 << 0;
    QTest::newRow("still waiting") << "nnnnnn" << 0 << 0 << 0;
    QTest::newRow("the oldest just left") << "nnnnnn" << 1 << 1 << 0;
}

// A probe is lost once it can no longer be answered, and counted once.
void TestEngineUpkeep::lostProbes() {
    QFETCH(QString, answers);
    QFETCH(int, extra);
    QFETCH(int, lost);
    QFETCH(int, replies);
    connectedAt(1000); // sends probe 1
    const int probes = int(answers.size()) + extra;
    for (int seq = 1; seq <= probes; ++seq) {
        if (seq > 1)
            tickAt(*rig, 1000 + 2000 * (seq - 1));
        QCOMPARE(t().probeSeq(), quint16(seq));
        if (seq <= answers.size() && answers.at(seq - 1) == u'y')
            QVERIFY(rig->host->prober->reply(quint16(seq), 20));
        const int late = seq - 5;
        if (late >= 1 && late <= answers.size() && answers.at(late - 1) == u'l')
            QVERIFY(rig->host->prober->reply(quint16(late), 90));
    }
    const QJsonObject wg = t().statusJson().value("wg").toObject();
    QCOMPARE(wg.value("probesLost").toInt(), lost);
    QCOMPARE(wg.value("probeReplies").toInt(), replies);

    // A new tunnel starts both counts again; the probes of the old one are not lost later.
    t().resetTunnelState();
    for (int i = 1; i <= 6; ++i)
        tickAt(*rig, 1000 + 2000 * (probes - 1 + i));
    QCOMPARE(t().probeSeq(), quint16(probes + 6));
    QCOMPARE(t().statusJson().value("wg").toObject().value("probesLost").toInt(), 0);
}

// Without a prober nothing is sent, the path never lives and falls silent after 180 s.
void TestEngineUpkeep::withoutProber() {
    rig->host->failNext("createProber");
    connectedAt(1000);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch();
    tickAt(*rig, 2000);
    QVERIFY(!t().vpnAlive());
    QCOMPARE(rig->host->count("prober.send"), 0);
    tickAt(*rig, 181001);
    QVERIFY(t().vpnSilent());
}

void TestEngineUpkeep::replyRecency_data() {
    QTest::addColumn<qint64>("age");
    QTest::addColumn<bool>("alive");
    QTest::newRow("10000 ms old") << qint64(10000) << true;
    QTest::newRow("10001 ms old") << qint64(10001) << false;
}

void TestEngineUpkeep::replyRecency() {
    QFETCH(qint64, age);
    QFETCH(bool, alive);
    connectedAt(1000);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch() - 5;
    rig->clockMs = 1100;
    QVERIFY(rig->host->prober->reply(1, 12)); // the reply to the first probe
    QCOMPARE(t().lastReplyAt(), 1100);
    tickAt(*rig, 1100 + age);
    QCOMPARE(t().vpnAlive(), alive);
}

void TestEngineUpkeep::handshake_data() {
    QTest::addColumn<bool>("never");
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("fresh");
    QTest::newRow("179 s old") << false << 179 << true;
    QTest::newRow("180 s old") << false << 180 << false;
    QTest::newRow("just now") << false << 0 << true;
    QTest::newRow("in the future") << false << -1 << false;
    QTest::newRow("never") << true << 0 << false;
}

// The handshake age in wall-clock seconds; retried when the second turns in between.
void TestEngineUpkeep::handshake() {
    QFETCH(bool, never);
    QFETCH(int, age);
    QFETCH(bool, fresh);
    connectedAt(1000);
    qint64 now = 1000;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const qint64 second = QDateTime::currentSecsSinceEpoch();
        rig->host->tunnel.lastHandshake = never ? 0 : second - age;
        t().lastReplyAt() = now;
        tickAt(*rig, now += 250);
        const QJsonObject wg = t().statusJson().value("wg").toObject();
        if (QDateTime::currentSecsSinceEpoch() != second)
            continue;
        QCOMPARE(t().vpnAlive(), fresh);
        QCOMPARE(wg.value("handshakeAgeSec").toInteger(), never ? -1 : age);
        return;
    }
    QFAIL("the wall clock kept turning");
}

void TestEngineUpkeep::aliveLogs() {
    connectedAt(1000);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch();
    const qsizetype from = rig->events.size();
    rig->clockMs = 1100;
    QVERIFY(rig->host->prober->reply(1, 12));
    tickAt(*rig, 1250);
    tickAt(*rig, 1500);
    QCOMPARE(rig->logs(from), QStringList{"VPN path is alive"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("info"));
    QCOMPARE(t().statusJson().value("state").toString(), QStringLiteral("connected"));
    tickAt(*rig, 11101); // the reply is too old now
    QCOMPARE(rig->logs(from), (QStringList{"VPN path is alive", "VPN path is down"}));
    QCOMPARE(rig->ofKind("log", from)[1].value("level").toString(), QStringLiteral("warn"));
    QVERIFY(!t().vpnAlive());
    // Alive again, then a stale handshake with a recent reply: down too.
    rig->clockMs = 11200;
    QVERIFY(rig->host->prober->reply(t().probeSeq(), 9));
    tickAt(*rig, 11250);
    rig->host->tunnel.lastHandshake = QDateTime::currentSecsSinceEpoch() - 3600;
    tickAt(*rig, 11500);
    QCOMPARE(rig->logs(from), (QStringList{"VPN path is alive", "VPN path is down",
                                           "VPN path is alive", "VPN path is down"}));
}

void TestEngineUpkeep::silence() {
    connectedAt(1000); // the count starts with the apply
    const qsizetype from = rig->events.size();
    tickAt(*rig, 181000);
    QVERIFY(!t().vpnSilent()); // exactly 180000 ms: not yet
    tickAt(*rig, 181001);
    QVERIFY(t().vpnSilent());
    tickAt(*rig, 181250);
    QCOMPARE(rig->logs(from), QStringList{"VPN: No answer from the VPN server for 180 s"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("error"));
    QJsonObject status = t().statusJson();
    QCOMPARE(status.value("state").toString(), QStringLiteral("error"));
    QCOMPARE(status.value("wg").toObject().value("error").toString(),
             QStringLiteral("No answer from the VPN server for 180 s"));

    // A counted reply restarts the count and re-arms the message.
    rig->clockMs = 181300;
    QVERIFY(rig->host->prober->reply(t().probeSeq(), 30));
    tickAt(*rig, 181500);
    QVERIFY(!t().vpnSilent());
    QCOMPARE(t().silentSince(), 181300);
    QVERIFY(!t().statusJson().value("wg").toObject().contains("error"));
    tickAt(*rig, 361300);
    QVERIFY(!t().vpnSilent());
    tickAt(*rig, 361301);
    QVERIFY(t().vpnSilent());
    QCOMPARE(logsWith(*rig, "VPN: No answer from the VPN server for 180 s", from).size(), 2);
}

// A tunnel that is down clears the liveness silently.
void TestEngineUpkeep::tunnelDownClears() {
    connectedAt(1000);
    t().vpnAlive() = true;
    t().vpnSilent() = true;
    rig->host->removeTunnel();
    rig->host->failAlways("wgApply", "gone");
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1250);
    QVERIFY(!t().vpnAlive());
    QVERIFY(!t().vpnSilent());
    QCOMPARE(t().silentSince(), -1);
    QCOMPARE(rig->logs(from), QStringList{"WireGuard: gone"});
}

// Disconnecting a working tunnel undoes the host in the fixed order.
void TestEngineUpkeep::teardownOrder() {
    rig->host->setNics({nic(7, "radio0"), nic(8, "eth8")});
    QCOMPARE(rig->host->addAddress(7, kRadioAddr, 24), 0);
    connectedAt(1000);
    QCOMPARE(rig->host->routes().size(), 2);
    auto e = t();
    e.radioIfindex() = 7;
    e.radioAddr() = kRadioAddr;
    e.radioClaimed() = 7;
    e.preparedNics() = {8};
    QVERIFY(e.listener()->open(nullptr));
    rig->host->clearLog();
    rig->send(R"({"cmd":"disconnect"})");
    QStringList calls = rig->host->log();
    calls = calls.mid(0, calls.indexOf("runtimeDir") + 1);
    QCOMPARE(calls,
             (QStringList{"ownedRoutes", "removeRoute 10.0.0.0/24 if 100 metric 300",
                          "removeRoute 192.168.0.0/16 if 100 metric 300",
                          "removeAddress 7 172.16.0.201/24", "releaseRadioNic 7", "source.close",
                          "releaseNic 8", "wgStatus", "wgRemove", "runtimeDir"}));
    QVERIFY(!rig->host->tunnel.exists);
    QVERIFY(rig->host->routes().isEmpty());
}

void TestEngineUpkeep::teardownLeftoverTunnel_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("stop while unbound") << "stop";
    QTest::newRow("disconnect before any apply") << "disconnect";
}

// A crashed run's tunnel goes with the next teardown, although this run never saw it up.
void TestEngineUpkeep::teardownLeftoverTunnel() {
    QFETCH(QString, how);
    rig->host->createTunnel();
    startEngine(*rig);
    if (how == "disconnect")
        importConf(*rig, dottedConf());
    QVERIFY(!t().wgStatus().up);
    QVERIFY(!t().applied());
    rig->send(QJsonObject{{"cmd", how}});
    QCOMPARE(rig->host->count("wgRemove"), 1);
    QVERIFY(!rig->host->tunnel.exists);
}

QTEST_GUILESS_MAIN(TestEngineUpkeep)
#include "tst_engine_upkeep.moc"
