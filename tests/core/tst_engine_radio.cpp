#include "core/addressing.h"
#include "core/engine.h"
#include "core/protocol.h"
#include "engine_fixtures.h"
#include "support/babelbuilder.h"
#include "support/enginetest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <algorithm>
#include <functional>

using namespace qelmor;
using namespace testsupport;

Q_DECLARE_METATYPE(qelmor::NicInfo)

namespace {

#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="
// A dotted endpoint: the tunnel side never has a host name to look up.
#define PEER                                                                                       \
    "[Peer]\nPublicKey = " HUB "\nEndpoint = 203.0.113.1:51820\n"                                  \
    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n"

const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n" PEER;
const char kConf202[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.202/24\n" PEER;

// Every start names a closed port on loopback: no poll may leave the machine.
const char kServer[] = "http://127.0.0.1:9/";

quint32 ip(const char* text) {
    quint32 a = 0;
    parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

const quint32 kAddr201 = ip("172.16.0.201");

NicInfo nic(int index, const char* name, bool up = true, bool wired = true, bool gateway = false) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = up;
    n.wired = wired;
    n.gateway = gateway;
    return n;
}

bool writeFile(const QString& path, const QByteArray& data) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QList<int> sorted(const QSet<int>& set) {
    QList<int> list(set.cbegin(), set.cend());
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

class TestEngineRadio : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void autoSilentCandidates();
    void autoCandidates_data();
    void autoCandidates();
    void autoHeardWindow_data();
    void autoHeardWindow();
    void autoFirstHeardInListOrder();
    void autoSwitchAfterSilence();
    void autoStaysWhenNothingElseHeard();
    void manualMode_data();
    void manualMode();
    void notEligible_data();
    void notEligible();
    void radioCommand();
    void claimKeptOnQuickReturn();
    void claimReleasedAfterTenSeconds();
    void claimOfVanishedInterface();
    void claimRefused();
    void addressFailure();
    void addressRestored();
    void newClientNumber();
    void listenerFailure();
    void journalFollowsChanges();
    void radioRoutesOnlyFromRadio();
    void pathEvents();
    void pathEventTowardsVpnWithFiniteMetric();
    void teardownAndReturn();
    void helloAgeing();
    void tableBoundsLogged();
    void statusLineAtBounds();

private:
    QString runtime(const QString& name) const { return rig->host->runtimeDir + '/' + name; }
    // A computer holding a configuration, started at engine time 0 (the start runs one tick).
    void startConfigured(const QJsonObject& extra = {}, const char* conf = kConf201);
    // Ticks every step ms up to and including `to`.
    void advance(qint64 to, qint64 step = 250);
    void tickAt(qint64 t) {
        rig->clockMs = t;
        rig->t().tick(t);
    }
    // A Hello from router 172.16.0.<router>, heard on ifindex at the current engine time.
    void hello(int ifindex, int router);
    // A Hello and an Update of prefix with the advertised metric. The first packet of a sender
    // leaves its link cost infinite; from the second on it is 96.
    void announce(int ifindex, int router, const char* prefix, int metric);
    // The runtime journal holds what the engine holds.
    void checkJournal();
    QJsonObject journal() const;

    std::unique_ptr<EngineRig> rig;
    enginefixtures::RadioFeed radio;
};

void TestEngineRadio::init() {
    rig = std::make_unique<EngineRig>();
    radio.clear();
}

void TestEngineRadio::cleanup() {
    rig.reset();
}

void TestEngineRadio::startConfigured(const QJsonObject& extra, const char* conf) {
    QVERIFY(writeFile(rig->host->dataDir + "/client.conf", conf));
    if (!rig->engine)
        rig->make();
    QJsonObject c = extra;
    c.insert("cmd", "start");
    c.insert("server", QString::fromLatin1(kServer));
    rig->clockMs = 0;
    rig->send(c);
}

void TestEngineRadio::advance(qint64 to, qint64 step) {
    for (qint64 t = rig->clockMs + step; t <= to; t += step)
        tickAt(t);
}

void TestEngineRadio::hello(int ifindex, int router) {
    QVERIFY(radio.hello(*rig, ifindex, router));
}

void TestEngineRadio::announce(int ifindex, int router, const char* prefix, int metric) {
    QVERIFY(radio.announce(*rig, ifindex, router, prefix, metric));
}

QJsonObject TestEngineRadio::journal() const {
    QFile f(runtime("runtime.json"));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

void TestEngineRadio::checkJournal() {
    auto t = rig->t();
    const QJsonObject o = journal();
    QVERIFY2(!o.isEmpty(), "no runtime journal");
    QCOMPARE(o.value("radioIf").toInt(-1), t.radioIfindex());
    QCOMPARE(o.value("radioAddr").toString(),
             t.radioAddr() != 0 ? ipv4ToString(t.radioAddr()) : QString());
    QCOMPARE(o.value("radioClaimed").toInt(-1), t.radioClaimed());
    QSet<int> prepared;
    for (const QJsonValue& v : o.value("prepared").toArray())
        prepared.insert(v.toInt());
    QCOMPARE(sorted(prepared), sorted(t.preparedNics()));
    QSet<int> named;
    for (const QJsonValue& v : o.value("rpFilter").toArray()) {
        const QJsonObject e = v.toObject();
        QCOMPARE(e.value("name").toString(), rig->host->linkName(e.value("ifindex").toInt()));
        named.insert(e.value("ifindex").toInt());
    }
    QCOMPARE(sorted(named), sorted(t.preparedNics()));
}

// Two silent candidates: none is chosen, both are prepared and heard.
void TestEngineRadio::autoSilentCandidates() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    startConfigured();
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), QStringLiteral("no radio network heard yet"));
    QCOMPARE(sorted(t.preparedNics()), (QList<int>{1, 2}));
    QCOMPARE(rig->host->rpFilterOf(1), 2);
    QCOMPARE(rig->host->rpFilterOf(2), 2);
    QCOMPARE(sorted(rig->host->source->listening()), (QList<int>{1, 2}));
    QCOMPARE(rig->host->count("addAddress"), 0);
    checkJournal();
    // Recomputed on every tick, and the same again.
    t.radioError() = "stale";
    advance(250);
    QCOMPARE(t.radioError(), QStringLiteral("no radio network heard yet"));
}

void TestEngineRadio::autoCandidates_data() {
    QTest::addColumn<NicInfo>("iface");
    QTest::addColumn<bool>("tunnel");
    QTest::addColumn<bool>("candidate");
    QTest::newRow("up, wired, no default route") << nic(3, "eth3") << false << true;
    QTest::newRow("down") << nic(3, "eth3", false) << false << false;
    QTest::newRow("not wired") << nic(3, "wlan0", true, false) << false << false;
    QTest::newRow("default route") << nic(3, "eth3", true, true, true) << false << false;
    QTest::newRow("the tunnel") << nic(0, "qelmor") << true << false;
}

void TestEngineRadio::autoCandidates() {
    QFETCH(NicInfo, iface);
    QFETCH(bool, tunnel);
    QFETCH(bool, candidate);
    if (tunnel) {
        rig->host->createTunnel();
        iface.index = rig->host->tunnel.ifindex;
    }
    rig->host->addNic(iface);
    rig->make();
    if (tunnel) {
        rig->t().wgStatus().up = true;
        rig->t().wgStatus().ifindex = iface.index;
    }
    startConfigured();
    advance(1000);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), candidate ? QStringLiteral("no radio network heard yet")
                                       : QStringLiteral("no wired interface without internet"));
    QCOMPARE(sorted(t.preparedNics()), candidate ? QList<int>{iface.index} : QList<int>{});
    QCOMPARE(sorted(rig->host->source->listening()),
             candidate ? QList<int>{iface.index} : QList<int>{});
    QCOMPARE(rig->host->count("prepareNic"), candidate ? 1 : 0);
}

void TestEngineRadio::autoHeardWindow_data() {
    QTest::addColumn<qint64>("at");
    QTest::addColumn<bool>("chosen");
    QTest::newRow("5000 ms after the Hello") << qint64(5000) << true;
    QTest::newRow("5001 ms after the Hello") << qint64(5001) << false;
}

// A candidate becomes the radio interface only when heard within the last 5 s.
void TestEngineRadio::autoHeardWindow() {
    QFETCH(qint64, at);
    QFETCH(bool, chosen);
    rig->host->setNics({nic(1, "eth1")});
    rig->host->nmManaged.insert(1, true);
    startConfigured();
    hello(1, 5);
    const qsizetype from = rig->events.size();
    tickAt(at);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), chosen ? 1 : 0);
    if (chosen) {
        QCOMPARE(t.radioIfname(), QStringLiteral("eth1"));
        QCOMPARE(t.radioAddr(), kAddr201);
        QCOMPARE(t.radioError(), QString());
        QCOMPARE(rig->logs(from), QStringList{"Radio interface: eth1, address 172.16.0.201/24"});
        // Claimed, then addressed in the same tick.
        QCOMPARE(t.radioClaimed(), 1);
        QCOMPARE(rig->host->nmManaged.value(1), false);
        QVERIFY(rig->host->hasAddress(1, kAddr201, 24));
        checkJournal();
    } else {
        QCOMPARE(t.radioError(), QStringLiteral("no radio network heard yet"));
        QVERIFY(rig->logs(from).isEmpty());
        QCOMPARE(rig->host->count("claimRadioNic"), 0);
    }
}

// Several heard: the first in the interface list wins, not the first heard.
void TestEngineRadio::autoFirstHeardInListOrder() {
    rig->host->setNics({nic(4, "eth4"), nic(2, "eth2"), nic(7, "eth7")});
    startConfigured();
    rig->clockMs = 100;
    hello(7, 7);
    rig->clockMs = 200;
    hello(2, 5);
    tickAt(250);
    QCOMPARE(rig->t().radioIfindex(), 2);
    QCOMPARE(rig->t().radioIfname(), QStringLiteral("eth2"));
}

// The radio interface silent for more than 30 s while another was heard within 5 s: switch.
void TestEngineRadio::autoSwitchAfterSilence() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    rig->host->nmManaged.insert(1, true);
    rig->host->nmManaged.insert(2, true);
    startConfigured();
    rig->clockMs = 100;
    hello(1, 5);
    tickAt(250);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);

    // The other network is heard all along: it does not move a radio interface heard lately.
    for (qint64 at = 1000; at <= 30000; at += 1000) {
        rig->clockMs = at - 10;
        hello(2, 7);
        tickAt(at);
    }
    tickAt(30100); // 30000 ms after the last Hello on eth1
    QCOMPARE(t.radioIfindex(), 1);

    const qsizetype from = rig->events.size();
    rig->host->clearLog();
    tickAt(30101);
    QCOMPARE(t.radioIfindex(), 2);
    QCOMPARE(t.radioIfname(), QStringLiteral("eth2"));
    QCOMPARE(rig->logs(from), (QStringList{"Radio interface eth1 released",
                                           "Radio interface: eth2, address 172.16.0.201/24"}));
    // Old address off before the claim moves; the new address put on in the same tick.
    const int removed = rig->host->indexOf("removeAddress 1 172.16.0.201/24");
    const int released = rig->host->indexOf("releaseRadioNic 1");
    const int claimed = rig->host->indexOf("claimRadioNic 2");
    const int added = rig->host->indexOf("addAddress 2 172.16.0.201/24");
    QVERIFY(removed >= 0);
    QVERIFY(removed < released);
    QVERIFY(released < claimed);
    QVERIFY(claimed < added);
    QVERIFY(!rig->host->hasAddress(1, kAddr201, 24));
    QVERIFY(rig->host->hasAddress(2, kAddr201, 24));
    QCOMPARE(rig->host->nmManaged.value(1), true);
    QCOMPARE(rig->host->nmManaged.value(2), false);
    QCOMPARE(t.radioClaimed(), 2);
    // What was heard on eth1 is forgotten; both stay prepared and heard.
    for (const babel::NeighbourView& n : t.table().neighbours(30101))
        QVERIFY(n.ifindex != 1);
    QCOMPARE(sorted(t.preparedNics()), (QList<int>{1, 2}));
    QCOMPARE(sorted(rig->host->source->listening()), (QList<int>{1, 2}));
    checkJournal();
}

// A silent radio interface stays while no other network is heard.
void TestEngineRadio::autoStaysWhenNothingElseHeard() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    startConfigured();
    hello(1, 5);
    tickAt(250);
    const qsizetype from = rig->events.size();
    advance(90000, 1000);
    QCOMPARE(rig->t().radioIfindex(), 1);
    QVERIFY(rig->t().table().neighbours(90000).isEmpty()); // long flushed
    QVERIFY(rig->logs(from).isEmpty());
}

void TestEngineRadio::manualMode_data() {
    QTest::addColumn<QList<NicInfo>>("ifaces");
    QTest::addColumn<int>("radio");
    QTest::addColumn<QString>("error");
    QTest::newRow("up") << QList<NicInfo>{nic(1, "eth1"), nic(2, "eth2")} << 1 << QString();
    QTest::newRow("with a default route, not wired")
        << QList<NicInfo>{nic(1, "eth1", true, false, true)} << 1 << QString();
    QTest::newRow("no link") << QList<NicInfo>{nic(1, "eth1", false), nic(2, "eth2")} << 0
                             << QStringLiteral("interface eth1 has no link");
    QTest::newRow("not found") << QList<NicInfo>{nic(2, "eth2")} << 0
                               << QStringLiteral("interface eth1 not found");
    QTest::newRow("empty list") << QList<NicInfo>{} << 0
                                << QStringLiteral("interface eth1 not found");
    QTest::newRow("the last of one name") << QList<NicInfo>{nic(1, "eth1"), nic(6, "eth1", false)}
                                          << 0 << QStringLiteral("interface eth1 has no link");
}

void TestEngineRadio::manualMode() {
    QFETCH(QList<NicInfo>, ifaces);
    QFETCH(int, radio);
    QFETCH(QString, error);
    rig->host->setNics(ifaces);
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), radio);
    QCOMPARE(t.radioError(), error);
    // Only the chosen interface is prepared and heard; nothing needs to be heard first.
    const QList<int> only = radio ? QList<int>{radio} : QList<int>{};
    QCOMPARE(sorted(t.preparedNics()), only);
    QCOMPARE(sorted(rig->host->source->listening()), only);
    QCOMPARE(rig->host->hasAddress(radio, kAddr201, 24), radio != 0);
    QCOMPARE(rig->host->count("prepareNic"), radio ? 1 : 0);
}

void TestEngineRadio::notEligible_data() {
    QTest::addColumn<bool>("configured");
    QTest::addColumn<bool>("wish");
    QTest::addColumn<QString>("mode");
    QTest::addColumn<bool>("listens");
    QTest::newRow("no configuration") << false << true << "auto" << false;
    QTest::newRow("disconnected") << true << false << "auto" << false;
    QTest::newRow("radio off") << true << true << "off" << true;
}

// Nothing chosen, prepared or addressed, and no error to show.
void TestEngineRadio::notEligible() {
    QFETCH(bool, configured);
    QFETCH(bool, wish);
    QFETCH(QString, mode);
    QFETCH(bool, listens);
    rig->host->setNics({nic(1, "eth1")});
    if (!wish)
        QVERIFY(writeFile(rig->host->dataDir + "/state.json", R"({"connected":false})"));
    rig->make();
    if (configured) {
        startConfigured({{"radioMode", mode}});
    } else {
        rig->send(QJsonObject{{"cmd", "start"}, {"server", kServer}, {"radioMode", mode}});
    }
    advance(2000);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), QString());
    QVERIFY(t.preparedNics().isEmpty());
    QCOMPARE(rig->host->count("prepareNic"), 0);
    QCOMPARE(rig->host->count("addAddress"), 0);
    QCOMPARE(rig->host->count("claimRadioNic"), 0);
    QCOMPARE(rig->host->source->isOpen(), listens);
    QVERIFY(rig->host->source->listening().isEmpty());
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// "radio" with a change refreshes the interfaces at the next tick and chooses with them.
void TestEngineRadio::radioCommand() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    startConfigured();
    hello(1, 5);
    tickAt(250);
    QCOMPARE(rig->t().radioIfindex(), 1);

    rig->host->clearLog();
    rig->send(R"({"cmd":"radio","mode":"auto","nic":""})");
    tickAt(500);
    QCOMPARE(rig->host->count("nics"), 0);

    qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"radio","mode":"manual","nic":"eth2"})");
    tickAt(750);
    QCOMPARE(rig->host->count("nics"), 1);
    QCOMPARE(rig->t().radioIfindex(), 2);
    QCOMPARE(rig->logs(from),
             (QStringList{"Radio interface: manual (eth2)", "Radio interface eth1 released",
                          "Radio interface: eth2, address 172.16.0.201/24"}));
    QCOMPARE(sorted(rig->t().preparedNics()), QList<int>{2});
    QCOMPARE(rig->host->rpFilterOf(1), 1);
    checkJournal();
}

// Back within 10 s on the interface still claimed: no second claim, nothing released.
void TestEngineRadio::claimKeptOnQuickReturn() {
    rig->host->setNics({nic(1, "eth1")});
    rig->host->nmManaged.insert(1, true);
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    auto t = rig->t();
    QCOMPARE(t.radioClaimed(), 1);

    rig->host->nic(1)->up = false;
    tickAt(1000);
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), QStringLiteral("interface eth1 has no link"));
    QCOMPARE(t.radioClaimed(), 1);
    QCOMPARE(t.radioClaimStaleSince(), 1000);
    checkJournal();

    advance(9000, 1000);
    rig->host->nic(1)->up = true;
    const qsizetype from = rig->events.size();
    tickAt(10000);
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(t.radioError(), QString());
    QCOMPARE(t.radioClaimed(), 1);
    QCOMPARE(t.radioClaimStaleSince(), -1);
    QCOMPARE(rig->host->count("claimRadioNic"), 1);
    QCOMPARE(rig->host->count("releaseRadioNic"), 0);
    QCOMPARE(rig->host->nmManaged.value(1), false);
    QCOMPARE(rig->logs(from), QStringList{"Radio interface: eth1, address 172.16.0.201/24"});
    QVERIFY(rig->host->hasAddress(1, kAddr201, 24));
    checkJournal();
}

// A claim unused for more than 10 s goes back to NetworkManager.
void TestEngineRadio::claimReleasedAfterTenSeconds() {
    rig->host->setNics({nic(1, "eth1")});
    rig->host->nmManaged.insert(1, true);
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    auto t = rig->t();
    rig->host->nic(1)->up = false;
    tickAt(1000);
    advance(10000, 1000);
    tickAt(10999);
    QCOMPARE(t.radioClaimed(), 1);
    QCOMPARE(rig->host->count("releaseRadioNic"), 0);
    tickAt(11000);
    QCOMPARE(t.radioClaimed(), 0);
    QCOMPARE(t.radioClaimStaleSince(), -1);
    QCOMPARE(rig->host->log("releaseRadioNic"), QStringList{"releaseRadioNic 1"});
    QCOMPARE(rig->host->nmManaged.value(1), true);
    checkJournal();

    // Back later: a new claim.
    rig->host->nic(1)->up = true;
    advance(12000, 1000);
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(rig->host->count("claimRadioNic"), 2);
    QCOMPARE(t.radioClaimed(), 1);
}

// An interface gone from the list gives its claim back at once.
void TestEngineRadio::claimOfVanishedInterface() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    rig->host->nmManaged.insert(1, true);
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    QCOMPARE(rig->t().radioClaimed(), 1);
    rig->host->removeNic(1);
    const qsizetype from = rig->events.size();
    tickAt(1000);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioError(), QStringLiteral("interface eth1 not found"));
    QCOMPARE(t.radioClaimed(), 0);
    QCOMPARE(rig->host->log("releaseRadioNic"), QStringList{"releaseRadioNic 1"});
    QCOMPARE(rig->logs(from), QStringList{"Radio interface eth1 released"});
    QVERIFY(t.preparedNics().isEmpty());
    checkJournal();
}

// No NetworkManager: nothing claimed, and nothing to give back later.
void TestEngineRadio::claimRefused() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(rig->host->count("claimRadioNic"), 1);
    QCOMPARE(t.radioClaimed(), 0);
    rig->send(R"({"cmd":"radio","mode":"manual","nic":"eth2"})");
    advance(20000, 1000);
    QCOMPARE(t.radioIfindex(), 2);
    QCOMPARE(rig->host->count("releaseRadioNic"), 0);
}

// A refused address is retried on every tick and told once per text.
void TestEngineRadio::addressFailure() {
    rig->host->setNics({nic(1, "eth1")});
    rig->host->failAlways("addAddress", "Operation not permitted");
    rig->make();
    const qsizetype from = rig->events.size();
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    advance(1000);
    QCOMPARE(rig->host->count("addAddress"), 5);
    const QList<QJsonObject> errors = [&] {
        QList<QJsonObject> out;
        for (const QJsonObject& e : rig->ofKind("log", from)) {
            if (e.value("msg").toString().startsWith("Cannot set"))
                out.append(e);
        }
        return out;
    }();
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors[0].value("msg").toString(),
             QStringLiteral("Cannot set 172.16.0.201 on eth1: Operation not permitted"));
    QCOMPARE(errors[0].value("level").toString(), QStringLiteral("error"));
    // The engine keeps going: the radio interface stays chosen.
    QCOMPARE(rig->t().radioIfindex(), 1);

    rig->host->clearFailures("addAddress");
    qsizetype mark = rig->events.size();
    tickAt(1250);
    QVERIFY(rig->host->hasAddress(1, kAddr201, 24));
    QVERIFY(rig->logs(mark).isEmpty());

    // Re-armed by the success: the same failure is told again.
    rig->host->failAlways("addAddress", "Operation not permitted");
    QCOMPARE(rig->host->removeAddress(1, kAddr201, 24), 0);
    mark = rig->events.size();
    tickAt(1500);
    tickAt(1750);
    QCOMPARE(rig->logs(mark),
             QStringList{"Cannot set 172.16.0.201 on eth1: Operation not permitted"});
}

// The address comes back whenever something takes it away; otherwise one query per tick.
void TestEngineRadio::addressRestored() {
    rig->host->setNics({nic(1, "eth1")});
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    rig->host->clearLog();
    advance(2000);
    QCOMPARE(rig->host->count("addressPresent"), 8);
    QCOMPARE(rig->host->count("addAddress"), 0);
    QCOMPARE(rig->host->log("writeSecretFile"), QStringList{});
    QCOMPARE(rig->host->removeAddress(1, kAddr201, 24), 0);
    tickAt(2250);
    QCOMPARE(rig->host->log("addAddress"), QStringList{"addAddress 1 172.16.0.201/24"});
    QVERIFY(rig->host->hasAddress(1, kAddr201, 24));
}

// A configuration with another client number moves the address, not the interface.
void TestEngineRadio::newClientNumber() {
    rig->host->setNics({nic(1, "eth1")});
    rig->host->nmManaged.insert(1, true);
    startConfigured({{"radioMode", "manual"}, {"radioNic", "eth1"}});
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf202}});
    rig->host->clearLog();
    const qsizetype from = rig->events.size();
    tickAt(250);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(t.radioAddr(), ip("172.16.0.202"));
    const int removed = rig->host->indexOf("removeAddress 1 172.16.0.201/24");
    QVERIFY(removed >= 0);
    QVERIFY(rig->host->indexOf("addAddress 1 172.16.0.202/24") > removed);
    QVERIFY(!rig->host->hasAddress(1, kAddr201, 24));
    QCOMPARE(rig->host->count("claimRadioNic"), 0);
    QCOMPARE(t.radioClaimed(), 1);
    for (const QString& line : rig->logs(from))
        QVERIFY2(!line.startsWith("Radio interface"), qPrintable(line));
    checkJournal();
    QCOMPARE(journal().value("radioAddr").toString(), QStringLiteral("172.16.0.202"));
}

// The listener is opened on refreshed ticks until it opens; each distinct failure told once.
void TestEngineRadio::listenerFailure() {
    rig->host->setNics({nic(1, "eth1")});
    rig->make();
    rig->host->failNext("source.open", 2, "Operation not permitted");
    const qsizetype from = rig->events.size();
    startConfigured();
    advance(750);
    QCOMPARE(rig->host->count("source.open"), 1);
    advance(1000);
    QCOMPARE(rig->host->count("source.open"), 2);
    QVERIFY(!rig->host->source->isOpen());
    advance(2000);
    QCOMPARE(rig->host->count("source.open"), 3);
    QVERIFY(rig->host->source->isOpen());
    advance(4000);
    QCOMPARE(rig->host->count("source.open"), 3); // stays open
    QStringList told;
    for (const QJsonObject& e : rig->ofKind("log", from)) {
        if (e.value("msg").toString().startsWith("Radio listener")) {
            told << e.value("msg").toString();
            QCOMPARE(e.value("level").toString(), QStringLiteral("error"));
        }
    }
    QCOMPARE(told, QStringList{"Radio listener: Operation not permitted"});
    // Heard on the candidate once open.
    QCOMPARE(sorted(rig->host->source->listening()), QList<int>{1});

    // The success re-armed the key: after teardown the same failure is told again.
    rig->send(R"({"cmd":"disconnect"})");
    rig->host->failNext("source.open", 1, "Operation not permitted");
    const qsizetype mark = rig->events.size();
    rig->send(R"({"cmd":"connect"})");
    tickAt(4250);
    QVERIFY(rig->logs(mark).contains("Radio listener: Operation not permitted"));
}

// The journal is written on each change of interface, address, claim or prepared set, and only
// then.
void TestEngineRadio::journalFollowsChanges() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    rig->host->nmManaged.insert(1, true);
    startConfigured();
    checkJournal();
    QCOMPARE(journal().value("rpFilter").toArray().size(), 2);
    const QString path = runtime("runtime.json");
    auto writes = [&] {
        int n = 0;
        for (const QString& line : rig->host->log("writeSecretFile"))
            n += line.startsWith("writeSecretFile " + path + ' ');
        return n;
    };
    rig->host->clearLog();
    advance(3000);
    QCOMPARE(writes(), 0);

    hello(1, 5);
    tickAt(3250);
    QCOMPARE(rig->t().radioIfindex(), 1);
    QCOMPARE(writes(), 1);
    checkJournal();
    QCOMPARE(journal().value("radioAddr").toString(), QStringLiteral("172.16.0.201"));
    QCOMPARE(journal().value("radioClaimed").toInt(), 1);

    rig->host->clearLog();
    rig->host->nic(2)->up = false;
    advance(4250);
    QCOMPARE(writes(), 1);
    QCOMPARE(rig->host->log("releaseNic"), QStringList{"releaseNic 2"});
    QCOMPARE(rig->host->rpFilterOf(2), 1);
    checkJournal();

    // Off: interface and address go at once, the claim 10 s later.
    rig->host->clearLog();
    rig->send(R"({"cmd":"radio","mode":"off"})");
    tickAt(4500);
    QCOMPARE(rig->t().radioIfindex(), 0);
    QCOMPARE(rig->t().radioClaimed(), 1);
    QVERIFY(writes() >= 1);
    checkJournal();
    QVERIFY(rig->t().preparedNics().isEmpty());
    advance(14250);
    tickAt(14499);
    QCOMPARE(rig->t().radioClaimed(), 1);
    rig->host->clearLog();
    tickAt(14750);
    QCOMPARE(rig->t().radioClaimed(), 0);
    QCOMPARE(writes(), 1);
    checkJournal();
}

// Only routes heard on the radio interface reach the path selector.
void TestEngineRadio::radioRoutesOnlyFromRadio() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    startConfigured();
    hello(1, 5);
    tickAt(250);
    QCOMPARE(rig->t().radioIfindex(), 1);
    rig->clockMs = 300;
    announce(2, 7, "192.168.7.0/24", 0);
    announce(2, 7, "192.168.7.0/24", 0);
    announce(1, 5, "192.168.5.0/24", 100);
    const qsizetype from = rig->events.size();
    tickAt(500);
    auto t = rig->t();
    QCOMPARE(t.table().routes(500).size(), 2); // both heard
    const QList<PathDecision> decisions = t.selector().decisions();
    QCOMPARE(decisions.size(), 1);
    QCOMPARE(decisions[0].prefix, Ipv4Prefix::parse("192.168.5.0/24"));
    QCOMPARE(decisions[0].path, kPathRadio);
    QCOMPARE(rig->logs(from),
             QStringList{"192.168.5.0/24: VPN → radio via 172.16.0.5 (metric 196)"});
}

// The path events as logged, each followed by a status event in the same tick.
void TestEngineRadio::pathEvents() {
    rig->host->setNics({nic(1, "eth1")});
    startConfigured();
    hello(1, 5);
    tickAt(250);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);

    struct Step {
        std::function<void()> hear;
        QString logged;
    };
    const QList<Step> steps{
        {[&] { announce(1, 5, "192.168.5.0/24", 100); },
         QStringLiteral("192.168.5.0/24: VPN → radio via 172.16.0.5 (metric 196)")},
        // A better neighbour behind another next hop.
        {[&] {
             announce(1, 6, "192.168.5.0/24", 10);
             announce(1, 6, "192.168.5.0/24", 10);
         },
         QStringLiteral("192.168.5.0/24: radio → radio via 172.16.0.6 (metric 106)")},
        // Both retract.
        {[&] {
             announce(1, 5, "192.168.5.0/24", 0xFFFF);
             announce(1, 6, "192.168.5.0/24", 0xFFFF);
         },
         QStringLiteral("192.168.5.0/24: radio → VPN (radio metric ∞)")},
    };
    qint64 at = 250;
    for (const Step& step : steps) {
        rig->clockMs = at + 10;
        step.hear();
        // A status just went out: only the path event can make the next one.
        rig->t().lastStatusAt() = at;
        const qsizetype from = rig->events.size();
        at += 250;
        tickAt(at);
        const QList<QJsonObject> events = rig->events.mid(from);
        QCOMPARE(rig->logs(from), QStringList{step.logged});
        QCOMPARE(kinds(events).last(), QStringLiteral("status"));
        QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("info"));
    }
    // Nothing changes: no event and no extra status.
    const qsizetype from = rig->events.size();
    rig->t().lastStatusAt() = at;
    tickAt(at + 250);
    QVERIFY(rig->events.mid(from).isEmpty());
}

// Towards the VPN with a finite radio metric: a tunnel-network prefix yields to a live VPN.
void TestEngineRadio::pathEventTowardsVpnWithFiniteMetric() {
    rig->host->setNics({nic(1, "eth1")});
    startConfigured();
    hello(1, 5);
    announce(1, 5, "10.0.0.0/24", 96);
    qsizetype from = rig->events.size();
    tickAt(250);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(rig->logs(from),
             (QStringList{"Radio interface: eth1, address 172.16.0.201/24",
                          "10.0.0.0/24: VPN → radio via 172.16.0.5 (metric 192)"}));
    t.vpnAlive() = true;
    from = rig->events.size();
    QVERIFY(t.selectPaths(750));
    QCOMPARE(rig->logs(from), QStringList{"10.0.0.0/24: radio → VPN (radio metric 192)"});
    QVERIFY(!t.selectPaths(1000));
}

// Teardown takes the radio side away; after "connect" it comes back and chooses anew.
void TestEngineRadio::teardownAndReturn() {
    rig->host->setNics({nic(1, "eth1")});
    rig->host->nmManaged.insert(1, true);
    startConfigured();
    hello(1, 5);
    tickAt(250);
    QCOMPARE(rig->t().radioIfindex(), 1);

    rig->send(R"({"cmd":"disconnect"})");
    QVERIFY(!rig->host->hasAddress(1, kAddr201, 24));
    QCOMPARE(rig->host->nmManaged.value(1), true);
    QCOMPARE(rig->host->rpFilterOf(1), 1);
    QVERIFY(!rig->host->source->isOpen());
    QVERIFY(!QFile::exists(runtime("runtime.json")));
    rig->host->clearLog();
    advance(3000);
    QCOMPARE(rig->host->count("prepareNic"), 0);
    QCOMPARE(rig->host->count("source.open"), 0);
    QCOMPARE(rig->t().radioIfindex(), 0);

    rig->send(R"({"cmd":"connect"})");
    tickAt(3250);
    QVERIFY(rig->host->source->isOpen());
    QCOMPARE(rig->t().radioIfindex(), 0); // what was heard went with the teardown
    QCOMPARE(rig->t().radioError(), QStringLiteral("no radio network heard yet"));
    hello(1, 5);
    const qsizetype from = rig->events.size();
    tickAt(3500);
    QCOMPARE(rig->t().radioIfindex(), 1);
    QCOMPARE(rig->logs(from), QStringList{"Radio interface: eth1, address 172.16.0.201/24"});
    QVERIFY(rig->host->hasAddress(1, kAddr201, 24));
    checkJournal();
}

// Senders past the table's bound are told of in the journal: once at first, then at most once a
// minute, with how many were ignored.
void TestEngineRadio::tableBoundsLogged() {
    rig->host->setNics({nic(1, "eth1")});
    startConfigured();
    const auto flood = [&](int first, int count) {
        for (int i = first; i < first + count; ++i)
            QVERIFY(rig->host->source->inject(1, QHostAddress(quint32(0xAC100000u + quint32(i))),
                                              BabelBuilder().hello(1, 400).packet()));
    };
    const QString line =
        QStringLiteral("Radio: %1 new neighbours and 0 new routes ignored, the table holds at most "
                       "1024 neighbours and 4096 routes");
    rig->clockMs = 100;
    flood(1, babel::kMaxNeighbours + 5);
    advance(1000);
    QCOMPARE(rig->logs(0).filter(QStringLiteral("Radio: ")), QStringList{line.arg(5)});
    QCOMPARE(rig->t().table().neighbourByKey.size(), babel::kMaxNeighbours);
    flood(5000, 7);
    advance(30000);
    QCOMPARE(rig->logs(0).filter(QStringLiteral("Radio: ")).size(), 1);
    advance(61000);
    QCOMPARE(rig->logs(0).filter(QStringLiteral("Radio: ")),
             (QStringList{line.arg(5), line.arg(7)}));
}

// Everything at its bound, and more allowed IPs than fit: the status line still reaches the
// client, through the client's own reader fed as a pipe would, with its longest lists cut and
// counted.
void TestEngineRadio::statusLineAtBounds() {
    QStringList allowed{QStringLiteral("10.0.0.0/24")};
    for (int i = 0; i < 30000; ++i)
        allowed << QStringLiteral("192.168.%1.%2/32").arg(i / 256).arg(i % 256);
    const QByteArray conf = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n[Peer]\n"
                            "PublicKey = " HUB "\nEndpoint = 203.0.113.1:51820\nAllowedIPs = " +
                            allowed.join(QStringLiteral(", ")).toLatin1() + "\n";
    rig->host->setNics({nic(1, "eth1")});
    rig->make();
    QByteArray line;
    connect(rig->engine.get(), &Engine::statusLine,
            [&](const QByteArray& l) { line = QByteArray(l.constData(), l.size()); });
    startConfigured({}, conf.constData());
    const auto sender = [](int i) { return QHostAddress(quint32(0xAC100000u + quint32(i))); };
    QList<QByteArray> announcements;
    for (int first = 0; first < babel::kMaxRoutes; first += 64) {
        BabelBuilder b;
        b.routerId(quint64(1)).nextHop4(0xAC100001u);
        for (int i = first; i < first + 64; ++i)
            b.update4(0xAC100100u + quint32(i), 32, 10, 1, 60000);
        announcements << b.packet();
    }
    for (quint16 seq = 1; seq <= 3; ++seq) {
        rig->clockMs += 10;
        for (int i = 1; i <= babel::kMaxNeighbours; ++i)
            QVERIFY(
                rig->host->source->inject(1, sender(i), BabelBuilder().hello(seq, 400).packet()));
        for (const QByteArray& a : std::as_const(announcements))
            QVERIFY(rig->host->source->inject(1, sender(1), a));
    }
    advance(6000);
    auto t = rig->t();
    QCOMPARE(t.table().neighbourByKey.size(), babel::kMaxNeighbours);
    QCOMPARE(t.table().routeByKey.size(), babel::kMaxRoutes);
    QCOMPARE(t.selector().decisions().size(), babel::kMaxRoutes);
    QCOMPARE(t.desiredRoutes().size(), 30001 + babel::kMaxRoutes);
    QVERIFY(!line.isEmpty());

    protocol::LineReader reader;
    QList<QJsonObject> got;
    for (qsizetype at = 0; at < line.size(); at += 65536)
        got += reader.feed(line.mid(at, 65536));
    QCOMPARE(got.size(), 1);
    const QJsonObject o = got.first();
    QCOMPARE(o.value("evt").toString(), QStringLiteral("status"));
    QVERIFY(line.size() <= protocol::LineReader::kMaxPending);
    const QJsonObject omitted = o.value("omitted").toObject();
    QVERIFY(!omitted.isEmpty());
    const QJsonObject radio = o.value("radio").toObject();
    QCOMPARE(o.value("boards").toArray().size() + omitted.value("boards").toInt(),
             babel::kMaxRoutes);
    QCOMPARE(o.value("routes").toArray().size() + omitted.value("routes").toInt(),
             30001 + babel::kMaxRoutes);
    QCOMPARE(radio.value("neighbours").toArray().size() + omitted.value("radio.neighbours").toInt(),
             babel::kMaxNeighbours);
    // Only the longest list had to give: the routes.
    QCOMPARE(omitted.keys(), QStringList{"routes"});
    QCOMPARE(o.value("state").toString(), QStringLiteral("connecting"));
}

QTEST_GUILESS_MAIN(TestEngineRadio)
#include "tst_engine_radio.moc"

// A neighbour whose Hellos carry no interval ages only by the time since its last one. Hellos
// that change nothing put that off without a new selection of every path; once they stop, the
// path still goes back to the VPN as soon as the last one is too old.
void TestEngineRadio::helloAgeing() {
    rig->host->setNics({nic(1, "eth1")});
    startConfigured();
    quint16 seq = 0;
    const auto hear = [&] {
        const quint32 sender = ip("172.16.0.5");
        const QByteArray packet = BabelBuilder()
                                      .hello(++seq, 0)
                                      .routerId(quint64(5))
                                      .nextHop4(sender)
                                      .update4(ip("192.168.5.0"), 24, 100, 1, 60000)
                                      .packet();
        QVERIFY(rig->host->source->inject(1, QHostAddress(sender), packet));
    };
    // A full reach history: from then on a repeat is no news.
    rig->clockMs = 100;
    for (int i = 0; i < 17; ++i)
        hear();
    const auto paths = [&] { return rig->logs(0).filter(QStringLiteral("192.168.5.0/24: ")); };
    advance(2000);
    auto t = rig->t();
    QCOMPARE(t.radioIfindex(), 1);
    QCOMPARE(paths(), QStringList{"192.168.5.0/24: VPN → radio via 172.16.0.5 (metric 196)"});
    const qint64 selected = t.pathSelectedAt();

    // Heard again every minute, nothing new: no selection, also past 180 s after the last one.
    qint64 lastHeard = 100;
    for (qint64 at = 60100; at <= 240100; at += 60000) {
        advance(at - 100);
        rig->clockMs = at;
        hear();
        lastHeard = at;
    }
    advance(lastHeard + 179750);
    QCOMPARE(t.pathSelectedAt(), selected);
    QCOMPARE(paths().size(), 1);

    // Silent: the last Hello turns too old 180 s on, and the path goes on that tick.
    tickAt(lastHeard + 180000);
    QCOMPARE(paths().mid(1), QStringList{"192.168.5.0/24: radio → VPN (radio metric ∞)"});
}
