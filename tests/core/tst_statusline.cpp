// The status line's byte cache: whatever it keeps from line to line, every line must be the very
// bytes protocol::encode writes for the whole status object, alone and inside the engine.
#include "core/addressing.h"
#include "core/engine.h"
#include "core/protocol.h"
#include "core/statusline.h"
#include "engine_fixtures.h"
#include "support/babelbuilder.h"
#include "support/enginetest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <cmath>
#include <memory>

using namespace qelmor;
using namespace testsupport;

namespace {

#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="
// A dotted endpoint: the tunnel side never has a host name to look up.
#define PEER                                                                                       \
    "[Peer]\nPublicKey = " HUB "\nEndpoint = 203.0.113.1:51820\n"                                  \
    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n"

const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n" PEER;

// Every start names a closed port on loopback: no poll may leave the machine.
const char kServer[] = "http://127.0.0.1:9/";

quint32 ip(const char* text) {
    quint32 a = 0;
    parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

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

PathDecision board(const char* prefix, int path, const char* via, const char* neighbour,
                   int radioMetric, int vpnMetric, qint64 lastSwitchAt) {
    PathDecision d;
    d.prefix = Ipv4Prefix::parse(QString::fromLatin1(prefix));
    d.path = path;
    d.via = via ? ip(via) : 0;
    if (neighbour)
        d.neighbour = QHostAddress(QString::fromLatin1(neighbour));
    d.radioMetric = radioMetric;
    d.vpnMetric = vpnMetric;
    d.lastSwitchAt = lastSwitchAt;
    return d;
}

Route route(const char* dst, const char* gateway, int ifindex, int metric) {
    Route r;
    r.dst = Ipv4Prefix::parse(QString::fromLatin1(dst));
    r.gateway = gateway ? ip(gateway) : 0;
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
}

// The rest of a status line, as the bytes the cache is handed and as the object they stand for:
// keys that all sort after "boards", one of them an object.
struct Rest {
    protocol::ObjectBytes bytes;
    QJsonObject object;
};

std::unique_ptr<Rest> rest(const QString& state, int number) {
    auto r = std::make_unique<Rest>();
    protocol::ObjectBytes inner;
    inner.insert(QLatin1String("number"), number);
    inner.insert(QLatin1String("state"), QStringLiteral("enrolled \u2013 \"ok\""));
    r->bytes.insert(QLatin1String("connected"), true);
    r->bytes.insert(QLatin1String("enroll"), inner);
    r->bytes.insert(QLatin1String("evt"), QLatin1String("status"));
    r->bytes.insert(QLatin1String("state"), state);
    r->object = QJsonObject{
        {"connected", true},
        {"enroll", QJsonObject{{"number", number}, {"state", "enrolled \u2013 \"ok\""}}},
        {"evt", "status"},
        {"state", state}};
    return r;
}

// What protocol::encode writes for the whole status object.
QByteArray encoded(const QList<PathDecision>& boards, const QList<Route>& routes,
                   QJsonObject object, qint64 t) {
    QJsonArray boardList;
    for (const PathDecision& d : boards) {
        QJsonObject b = boardObject(d);
        b.insert("lastSwitchAgoMs", switchAge(d.lastSwitchAt, t));
        boardList.append(b);
    }
    QJsonArray routeList;
    for (const Route& r : routes)
        routeList.append(r.toString());
    object.insert("boards", boardList);
    object.insert("routes", routeList);
    return protocol::encode(object);
}

} // namespace

class TestStatusLine : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void emptyLine();
    void asEncodedThroughChanges();
    void agesWrittenInPlace();
    void heldLineNotWrittenOver();
    void agesBeyondExactIntegers();

    void statusLineAsEncoded();
    void statusLineEveryPart_data();
    void statusLineEveryPart();

private:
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

    std::unique_ptr<EngineRig> rig;
    enginefixtures::RadioFeed radio;
};

void TestStatusLine::init() {
    rig = std::make_unique<EngineRig>();
    radio.clear();
}

void TestStatusLine::cleanup() {
    rig.reset();
}

void TestStatusLine::startConfigured(const QJsonObject& extra, const char* conf) {
    QVERIFY(writeFile(rig->host->dataDir + "/client.conf", conf));
    if (!rig->engine)
        rig->make();
    QJsonObject c = extra;
    c.insert("cmd", "start");
    c.insert("server", QString::fromLatin1(kServer));
    rig->clockMs = 0;
    rig->send(c);
}

void TestStatusLine::advance(qint64 to, qint64 step) {
    for (qint64 t = rig->clockMs + step; t <= to; t += step)
        tickAt(t);
}

void TestStatusLine::hello(int ifindex, int router) {
    QVERIFY(radio.hello(*rig, ifindex, router));
}

void TestStatusLine::announce(int ifindex, int router, const char* prefix, int metric) {
    QVERIFY(radio.announce(*rig, ifindex, router, prefix, metric));
}

// Nothing set yet: no boards, no routes, and the rest.
void TestStatusLine::emptyLine() {
    StatusLine s;
    QVERIFY(!s.hasBoards(0));
    auto r = rest(QStringLiteral("connected"), 201);
    QCOMPARE(s.line(&r->bytes, 1000), encoded({}, {}, r->object, 1000));
    s.setBoards({}, 0);
    QVERIFY(s.hasBoards(0));
    QVERIFY(!s.hasBoards(1));
    auto again = rest(QStringLiteral("connected"), 201);
    QCOMPARE(s.line(&again->bytes, 2000), encoded({}, {}, again->object, 2000));
}

// Boards and routes changing one after the other, ages growing and changing their width: every
// line as the whole object encodes.
void TestStatusLine::asEncodedThroughChanges() {
    StatusLine s;
    QList<PathDecision> boards;
    QList<Route> routes;
    quint64 changes = 0;
    const auto check = [&](qint64 t, const char* what) {
        if (!s.hasBoards(changes))
            s.setBoards(boards, changes);
        s.setRoutes(routes);
        auto r = rest(QStringLiteral("connected"), 201);
        const QByteArray line = s.line(&r->bytes, t);
        const QByteArray whole = encoded(boards, routes, r->object, t);
        QVERIFY2(line == whole, qPrintable(QStringLiteral("%1:\n%2\n%3")
                                               .arg(QLatin1String(what), QString::fromUtf8(line),
                                                    QString::fromUtf8(whole))));
    };
    check(1000, "nothing");
    boards = {board("192.168.5.0/24", kPathRadio, "172.16.0.5", "172.16.0.5", 196, 356, 900),
              board("192.168.9.0/24", kPathVpn, nullptr, nullptr, 65535, 356, 950)};
    ++changes;
    check(1000, "two boards");
    check(2000, "the same, older");
    check(9000, "older still");
    check(10000, "an age one digit wider");
    boards[0].radioMetric = 210;
    ++changes;
    check(10500, "a metric changed");
    boards[1].path = kPathRadio;
    boards[1].via = ip("172.16.0.6");
    boards[1].neighbour = QHostAddress(QStringLiteral("fe80::6%eth1"));
    boards[1].lastSwitchAt = 10400;
    ++changes;
    check(10600, "a switch to radio, and an age one digit narrower");
    boards.append(board("192.168.7.0/24", kPathRadio, "172.16.0.7", "172.16.0.7", 146, 356, 0));
    ++changes;
    check(11000, "a new board, never switched");
    boards.removeFirst();
    ++changes;
    check(11500, "a board gone");
    routes = {route("10.0.0.0/24", nullptr, 7, 0), route("192.168.9.0/24", "172.16.0.6", 3, 50)};
    check(12000, "routes");
    check(13000, "the same routes, older boards");
    routes.removeLast();
    check(14000, "fewer routes");
    boards.clear();
    ++changes;
    check(15000, "no boards");
}

// While every age keeps its width, the next line is the last one with its ages written over.
void TestStatusLine::agesWrittenInPlace() {
    StatusLine s;
    const QList<PathDecision> boards{
        board("192.168.5.0/24", kPathRadio, "172.16.0.5", "172.16.0.5", 196, 356, 1000),
        board("192.168.6.0/24", kPathRadio, "172.16.0.5", "172.16.0.5", 196, 356, 1000),
        board("192.168.9.0/24", kPathVpn, nullptr, nullptr, 65535, 356, 0)};
    s.setBoards(boards, 1);
    s.setRoutes({route("10.0.0.0/24", nullptr, 7, 0)});
    const char* where = nullptr;
    for (qint64 t = 11000; t <= 15000; t += 1000) {
        auto r = rest(QStringLiteral("connected"), 201);
        const QByteArray line = s.line(&r->bytes, t);
        QCOMPARE(line, encoded(boards, {route("10.0.0.0/24", nullptr, 7, 0)}, r->object, t));
        if (where)
            QCOMPARE(line.constData(), where);
        where = line.constData();
    }
}

// A line still held by a reader is never written over: the next one goes elsewhere.
void TestStatusLine::heldLineNotWrittenOver() {
    StatusLine s;
    const QList<PathDecision> boards{
        board("192.168.5.0/24", kPathRadio, "172.16.0.5", "172.16.0.5", 196, 356, 1000)};
    s.setBoards(boards, 1);
    auto first = rest(QStringLiteral("connected"), 201);
    const QByteArray held = s.line(&first->bytes, 11000);
    const QByteArray heldCopy(held.constData(), held.size());
    for (qint64 t : {12000, 13000, 100000}) {
        auto r = rest(t == 13000 ? QStringLiteral("standby") : QStringLiteral("connected"), 201);
        QCOMPARE(s.line(&r->bytes, t), encoded(boards, {}, r->object, t));
        QCOMPARE(held, heldCopy);
    }
}

// An age beyond what a double holds exactly is written as the encoder writes the double.
void TestStatusLine::agesBeyondExactIntegers() {
    StatusLine s;
    const QList<PathDecision> boards{
        board("192.168.5.0/24", kPathRadio, "172.16.0.5", "172.16.0.5", 196, 356, 1),
        board("192.168.6.0/24", kPathVpn, nullptr, nullptr, 65535, 356, 0)};
    s.setBoards(boards, 1);
    for (const qint64 t : {qint64(1) << 53, (qint64(1) << 53) + 2, qint64(1) << 60}) {
        QVERIFY(std::abs(switchAge(1, t)) >= 9007199254740991.0);
        auto r = rest(QStringLiteral("connected"), 201);
        QCOMPARE(s.line(&r->bytes, t), encoded(boards, {}, r->object, t));
    }
}

void TestStatusLine::statusLineAsEncoded() {
    rig->host->setNics({nic(1, "eth1"), nic(2, "eth2")});
    rig->make();
    // Copies: the engine writes the next line over the last one once nobody holds it.
    QList<QByteArray> lines;
    QByteArray held;
    QByteArray heldCopy;
    connect(rig->engine.get(), &Engine::statusLine, [&](const QByteArray& line) {
        lines << QByteArray(line.constData(), line.size());
        // Ages keep their width from second to second here, so the next line would be written
        // in place.
        if (rig->clockMs == 30000) {
            held = line;
            heldCopy = lines.last();
        }
    });
    startConfigured();
    auto t = rig->t();
    t.lastStatusAt() = -1000000;
    const auto check = [&](qint64 at, const char* what) {
        const qsizetype before = lines.size();
        // Every tick a status line: nothing else tells a stale part from a fresh one.
        t.lastStatusAt() = -1000000;
        tickAt(at);
        QVERIFY2(lines.size() == before + 1, what);
        // Handshake ages follow the wall clock, which the two need not read in the same second.
        t.wgStatus().lastHandshake = 0;
        QJsonObject o = t.statusJson();
        o.insert(QStringLiteral("evt"), QStringLiteral("status"));
        const QByteArray fresh = protocol::encode(o);
        QVERIFY2(lines.last() == fresh,
                 qPrintable(QStringLiteral("%1:\n%2\n%3")
                                .arg(QLatin1String(what), QString::fromUtf8(lines.last()),
                                     QString::fromUtf8(fresh))));
    };
    rig->host->tunnel.lastHandshake = 0;
    check(250, "started");
    hello(1, 5);
    check(500, "a neighbour");
    QCOMPARE(t.radioIfindex(), 1);
    rig->clockMs = 510;
    announce(1, 5, "192.168.5.0/24", 100);
    announce(1, 5, "192.168.9.0/24", 100);
    check(750, "two boards on radio");
    QCOMPARE(t.selector().decisions().size(), 2);
    check(1000, "the same, older");
    rig->clockMs = 1010;
    announce(1, 6, "192.168.5.0/24", 10);
    announce(1, 6, "192.168.5.0/24", 10);
    check(1250, "a better next hop, another neighbour");
    check(1500, "metrics settling");
    rig->clockMs = 1510;
    announce(1, 7, "192.168.7.0/24", 50);
    announce(1, 7, "192.168.7.0/24", 50);
    check(1750, "a new board");
    rig->clockMs = 1760;
    announce(1, 5, "192.168.9.0/24", 0xFFFF);
    check(2000, "a retraction");
    check(5250, "after the hold");
    rig->host->failAlways(QStringLiteral("addRoute"), QStringLiteral("refused"));
    t.config().allowedIps.append(Ipv4Prefix::parse("172.20.0.0/16"));
    check(5500, "a route error");
    rig->host->clearFailures();
    t.config().allowedIps.removeLast();
    check(5750, "fewer tunnel routes");
    advance(31000);
    // The line held at 30 s was copied before the next one was written over it.
    check(31250, "after a line still held");
    advance(70000);
    check(70250, "a minute on");
    QVERIFY(!t.selector().decisions().isEmpty());
    rig->send(QJsonObject{{"cmd", "disconnect"}});
    check(70500, "disconnected: no boards");
    QVERIFY(t.selector().decisions().isEmpty());
    // The object itself never went out as an event meanwhile.
    QVERIFY(rig->ofKind(QStringLiteral("status")).isEmpty());
    // A line still held is never written over.
    QVERIFY(!heldCopy.isEmpty());
    QCOMPARE(held, heldCopy);
}

void TestStatusLine::statusLineEveryPart_data() {
    QTest::addColumn<QString>("part");
    for (const char* part : {"steady", "waiting with a number", "enroll error", "wg error",
                             "silent", "shadow", "standby", "route error", "radio error"})
        QTest::newRow(part) << QString::fromLatin1(part);
}

void TestStatusLine::statusLineEveryPart() {
    QFETCH(QString, part);
    NicInfo described = nic(2, "eth2");
    described.description = QStringLiteral("Realtek\u00ae \"Gigabit\"\n\u2013 \U0001F600");
    rig->host->setNics({nic(1, "eth1"), described});
    rig->make();
    if (part == QLatin1String("waiting with a number")) {
        rig->send(QJsonObject{{"cmd", "start"}, {"server", QString::fromLatin1(kServer)}});
    } else {
        startConfigured();
        hello(1, 5);
        rig->clockMs = 250;
        announce(1, 5, "192.168.5.0/24", 100);
        announce(1, 5, "192.168.5.0/24", 100);
        advance(1000);
    }
    auto t = rig->t();
    if (part == QLatin1String("waiting with a number")) {
        t.phase() = Engine::Waiting;
        t.claimedNumber() = 207;
    } else if (part == QLatin1String("enroll error")) {
        t.enrollError() = QStringLiteral("Enrollment server: 503");
    } else if (part == QLatin1String("wg error")) {
        t.wgError() = QStringLiteral("WireGuard: no such device");
    } else if (part == QLatin1String("silent")) {
        t.vpnSilent() = true;
    } else if (part == QLatin1String("shadow")) {
        t.shadowPrefix() = Ipv4Prefix::parse(QStringLiteral("192.168.5.0/24"));
        t.shadowVia() = QStringLiteral("wlan0");
    } else if (part == QLatin1String("standby")) {
        t.standbyRouter() = 9;
        t.standbyIface() = QStringLiteral("eth2");
        t.standbyGateway() = ip("192.168.9.1");
        t.standbyHostname() = QStringLiteral("router-9");
    } else if (part == QLatin1String("route error")) {
        t.routeError() = QStringLiteral("File exists");
    } else if (part == QLatin1String("radio error")) {
        t.radioError() = QStringLiteral("Keine Schnittstelle f\u00fcr Funk \u2013 \U0001F4E1");
    }
    t.wgStatus().lastHandshake = 0;
    QJsonObject o = t.statusJson();
    o.insert(QStringLiteral("evt"), QStringLiteral("status"));
    const QByteArray line = t.statusLineBytes();
    const QByteArray encoded = protocol::encode(o);
    QVERIFY2(line == encoded, qPrintable(QString::fromUtf8(line + encoded)));
    const auto has = [&](const char* key) { return line.contains(key); };
    if (part == QLatin1String("steady"))
        QVERIFY(!t.selector().decisions().isEmpty() && has("Realtek\xc2\xae \\\"Gigabit"));
    if (part == QLatin1String("waiting with a number"))
        QVERIFY(has("\"number\":207"));
    if (part == QLatin1String("silent"))
        QVERIFY(has("No answer from the VPN server"));
    if (part == QLatin1String("standby"))
        QVERIFY(has("\"standby\":{\"gateway\":\"192.168.9.1\""));
}

QTEST_GUILESS_MAIN(TestStatusLine)
#include "tst_statusline.moc"
