/*
 * Checks how netmap::buildScene turns two JSON objects, the network and this computer's status,
 * into nodes and links, along with the helpers for addresses, paths, focus and the topology key.
 * Table rows send JSON text through json and compare the scene as strings from nodesOf and
 * linksOf, so an expected value fixes the order as well as the content. Placement is checked by
 * angle and radius. Random and oversized input then tests what must hold regardless of content:
 * unique ids, links with both ends present, finite numbers and bounded counts. The last table
 * reads status objects from fixture files.
 */
#include "NetworkMapLayout.h"
#include "NetworkMapScene.h"
#include "NetworkMapView.h"
#include "mapfixture.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QtTest>

#include <cmath>

using netmap::Scene;

namespace {

// Broken JSON would otherwise parse to an empty object and a row could pass by accident, so a
// parse error aborts the whole run.
QJsonObject json(const char* text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text), &error);
    if (error.error != QJsonParseError::NoError)
        qFatal("bad fixture %s: %s", text, qPrintable(error.errorString()));
    return doc.object();
}

// "id:state" of every node in order.
QString nodesOf(const Scene& s) {
    // States as the tables use them: 0 is up, 2 is heard on the radio only, 3 is offline. 1 lies
    // in between, as for an online router without radio evidence or a hub nothing is known about.
    QStringList out;
    for (const auto& n : s.nodes)
        out << QStringLiteral("%1:%2").arg(n.id).arg(n.state);
    return out.join(' ');
}

// Link keys in order, with their boards when they have any.
QString linksOf(const Scene& s) {
    // A key reads kind:a|b. Kinds in the tables: 0 router to hub, 1 computer to hub, 2 radio
    // between routers, 3 this computer to a radio neighbour, 4 a segment of a radio path, 5 the
    // VPN path, 6 the LAN link to the standby router. The ends are in text order except for kind
    // 4, which keeps the direction of the path, such as self|r3 and then r3|r5.
    QStringList out;
    for (const auto& l : s.links) {
        QString k = l.key;
        if (!l.boards.isEmpty()) {
            QStringList b;
            for (int x : l.boards)
                b << QString::number(x);
            k += '[' + b.join(',') + ']';
        }
        out << k;
    }
    return out.join(' ');
}

// Degrees with y pointing down, so 90 is straight below the hub. A point on the left can come out
// as 180 where a table says -180, so comparisons there go through std::remainder with 360.
double angleOf(const QPointF& p) {
    return std::atan2(p.y(), p.x()) * 180 / 3.14159265358979323846;
}

QJsonValue randomValue(QRandomGenerator& rng, int depth = 0);

QJsonValue randomScalar(QRandomGenerator& rng) {
    // The ranges run past the valid ones: integers go from -20 to 279, and a last octet of up to
    // 259 makes text that looks like an address but is none.
    switch (rng.bounded(8)) {
    case 0:
        return QJsonValue();
    case 1:
        return rng.bounded(2) == 1;
    case 2:
        return int(rng.bounded(300)) - 20;
    case 3:
        return rng.generateDouble() * 1000 - 100;
    case 4:
        return QStringLiteral("172.16.0.%1").arg(rng.bounded(260));
    case 5:
        return QStringLiteral("10.0.0.%1/32").arg(rng.bounded(260));
    case 6:
        return QStringLiteral("192.168.%1.0/24").arg(rng.bounded(260));
    default:
        return QStringLiteral("x%1<b>").arg(rng.bounded(10));
    }
}

QJsonValue randomValue(QRandomGenerator& rng, int depth) {
    // Three draws in four give a scalar and the rest an array of two, so a field can also hold a
    // type its reader does not expect.
    if (depth > 1 || rng.bounded(4) != 0)
        return randomScalar(rng);
    return QJsonArray{randomScalar(rng), randomScalar(rng)};
}

QJsonObject randomObject(QRandomGenerator& rng, const QStringList& keys) {
    QJsonObject o;
    for (const QString& k : keys) {
        // One key in five is left out, so missing fields turn up beside wrong ones.
        if (rng.bounded(5) != 0)
            o.insert(k, randomValue(rng));
    }
    return o;
}

QJsonValue randomList(QRandomGenerator& rng, const QStringList& keys, int max) {
    if (rng.bounded(10) == 0)
        return randomScalar(rng); // not an array at all
    QJsonArray a;
    // bounded excludes its argument, so max + 1 lets a list reach max entries; 0 gives an empty
    // list.
    const int n = int(rng.bounded(max + 1));
    for (int i = 0; i < n; ++i) {
        if (rng.bounded(12) == 0)
            a.append(randomScalar(rng)); // an element that is no object
        else
            a.append(randomObject(rng, keys));
    }
    return a;
}

} // namespace

// Slots share no state: each builds its own scenes, so they can be run one at a time or in another
// order.
class TestMapScene : public QObject {
    Q_OBJECT

private slots:
    void disconnected_data();
    void disconnected();
    void addresses_data();
    void addresses();
    void build_data();
    void build();
    void rtt_data();
    void rtt();
    void routerFields();
    void activePaths();
    void placement_data();
    void placement();
    void crowdedPlacement();
    void topologyKey();
    void focus();
    void invariants();
    void boundedScene();
    void boundKeepsRadioEvidence();
    void capturedStatuses_data();
    void capturedStatuses();
};

void TestMapScene::disconnected_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("expected");
    QTest::newRow("empty") << "{}" << false;
    // The word decides alone: connected is true here and the answer is still disconnected.
    QTest::newRow("word disconnected") << R"({"state":"disconnected","connected":true})" << true;
    QTest::newRow("connected") << R"({"state":"connected","connected":true})" << false;
    // The word wins over the wish: an unbound computer after "disconnect" is no grey map.
    QTest::newRow("unbound after disconnect")
        << R"({"state":"unbound","connected":false})" << false;
    QTest::newRow("standby, wish off") << R"({"state":"standby","connected":false})" << false;
    // An unknown word counts like a missing one, and then connected decides. The same goes for a
    // state that is not text, two rows further down.
    QTest::newRow("unknown word, wish off") << R"({"state":"later","connected":false})" << true;
    QTest::newRow("no word, wish off") << R"({"connected":false})" << true;
    QTest::newRow("word not text") << R"({"state":2,"connected":false})" << true;
    // Only a real JSON false counts as the wish to be off; the text "false" does not.
    QTest::newRow("wish not bool") << R"({"connected":"false"})" << false;
}

void TestMapScene::disconnected() {
    QFETCH(QString, status);
    QFETCH(bool, expected);
    QCOMPARE(netmap::isDisconnected(json(status.toUtf8().constData())), expected);
}

void TestMapScene::addresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("client");
    QTest::addColumn<int>("router");
    // Clients are numbered up to 254 in 10.0.0.x, and 199 is already too low. The prefix length is
    // ignored, and 0 means no client.
    QTest::newRow("client /32") << "10.0.0.201/32" << 201 << 0;
    QTest::newRow("router tunnel") << "10.0.0.199" << 0 << 0;
    QTest::newRow("client 254") << "10.0.0.254" << 254 << 0;
    QTest::newRow("client 255") << "10.0.0.255" << 0 << 0;
    // Routers run from 2 to 199 in 172.16.0.x, and the numbers just outside, 1 and 200, give 0.
    // Every row goes through both functions, so it also shows that the other one does not claim
    // the address.
    QTest::newRow("radio 2") << "172.16.0.2" << 0 << 2;
    QTest::newRow("radio 199 /24") << "172.16.0.199/24" << 0 << 199;
    QTest::newRow("radio 1") << "172.16.0.1" << 0 << 0;
    QTest::newRow("radio 200") << "172.16.0.200" << 0 << 0;
    QTest::newRow("other net") << "10.0.1.201" << 0 << 0;
    QTest::newRow("letters") << "172.16.0.x" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("link-local") << "fe80::1" << 0 << 0;
}

void TestMapScene::addresses() {
    QFETCH(QString, text);
    QFETCH(int, client);
    QFETCH(int, router);
    QCOMPARE(netmap::clientFromWgAddress(text), client);
    QCOMPARE(netmap::routerFromRadioAddress(text), router);
}

void TestMapScene::build_data() {
    QTest::addColumn<QString>("network");
    QTest::addColumn<QString>("status");
    // The number of this computer; 0 gives a scene without a self node.
    QTest::addColumn<int>("self");
    QTest::addColumn<QString>("nodes");
    QTest::addColumn<QString>("links");

    // The hub is there even for empty input, in state 1. The next two rows show babel_up moving it
    // to 3 or 0.
    QTest::newRow("empty") << "{}"
                           << "{}" << 0 << "vps:1"
                           << "";
    QTest::newRow("babel down") << R"({"vps":{"babel_up":false}})"
                                << "{}" << 0 << "vps:3"
                                << "";
    QTest::newRow("babel up") << R"({"vps":{"babel_up":true}})"
                              << "{}" << 0 << "vps:0"
                              << "";
    // Router numbers must be JSON numbers from 2 to 199, so 1, 200 and "7" are dropped. Of the two
    // entries for 5 the first one wins, so r5 stays online and keeps its hub link.
    QTest::newRow("bad numbers and repeats")
        << R"({"routers":[{"num":1},{"num":200},{"num":5,"online":true},{"num":5},{"num":"7"}]})"
        << "{}" << 0 << "vps:1 r5:1"
        << "0:r5|vps";
    // 5 is a valid start, so r5 is added as offline although its link goes nowhere. With the
    // invalid start 250 the other end, 6, adds nothing, and a link from 8 to itself is skipped
    // whole.
    QTest::newRow("link to an invalid router leaves a placeholder")
        << R"({"links":[{"from":5,"to":250},{"from":250,"to":6},{"from":8,"to":8}]})"
        << "{}" << 0 << "vps:1 r5:3"
        << "";
    // Both directions of a pair become one link. Nodes are ordered by number, r9 before r10, but a
    // key by text, r10 before r9. The link is also the radio evidence that puts both routers in
    // state 0.
    QTest::newRow("radio link order")
        << R"({"routers":[{"num":9,"online":true},{"num":10,"online":true}],
              "links":[{"from":9,"to":10,"metric":100},{"from":10,"to":9,"metric":999}]})"
        << "{}" << 0 << "vps:1 r9:0 r10:0"
        << "2:r10|r9 0:r9|vps 0:r10|vps";
    // An online router without radio evidence is normally in state 1, like r5 further up. With
    // degraded set it is 0, while the offline r4 stays 3 and gets no hub link.
    QTest::newRow("degraded: online routers are green")
        << R"({"degraded":true,"routers":[{"num":3,"online":true},{"num":4,"online":false}]})"
        << "{}" << 0 << "vps:1 r3:0 r4:3"
        << "0:r3|vps";
    // Without an online field the handshake age decides: 20 is online but without radio evidence,
    // 200 is offline yet keeps its hub link, 700 is offline and loses it.
    QTest::newRow("handshake ages")
        << R"({"routers":[{"num":3,"handshake_ago":20},{"num":4,"handshake_ago":200},
                          {"num":5,"handshake_ago":700},{"num":6,"online":false}]})"
        << "{}" << 0 << "vps:1 r3:1 r4:3 r5:3 r6:3"
        << "0:r3|vps 0:r4|vps";
    // Clients are merged by name and the first one wins, so c:a keeps state 0. The first entry
    // with this computer's address becomes self, and the entry with neither name nor address is
    // dropped.
    QTest::newRow("clients: same name twice, second self number is ordinary")
        << R"({"clients":[{"name":"a","wg_ip":"10.0.0.201","online":true},
                          {"name":"a","wg_ip":"10.0.0.202"},
                          {"name":"me","wg_ip":"10.0.0.200"},
                          {"name":"me2","wg_ip":"10.0.0.200"},
                          {"name":"","wg_ip":""}]})"
        << "{}" << 200 << "vps:1 c:a:0 self:3 c:me2:3"
        << "1:c:a|vps 1:self|vps 1:c:me2|vps";
    // No client entry matches 201, so self is added from the number alone. The live tunnel makes
    // its hub link kind 5 instead of kind 1.
    QTest::newRow("made-up self, connected")
        << "{}"
        << R"({"state":"connected","wg":{"vpnAlive":true}})" << 201 << "vps:0 self:0"
        << "5:self|vps";
    // 250 is no router number, so the standby part is ignored and the scene is the same as for a
    // connected computer.
    QTest::newRow("standby out of range")
        << "{}"
        << R"({"state":"standby","wg":{"vpnAlive":true},"standby":{"router":250}})" << 201
        << "vps:0 self:0"
        << "5:self|vps";
    // A single link of kind 6 to r7 takes the place of the hub link. The neighbour and the board
    // add neither node nor link, and the hub is in state 1 although vpnAlive is true.
    QTest::newRow("standby") << "{}"
                             << R"({"state":"standby","wg":{"vpnAlive":true},
              "standby":{"router":7,"hostname":"AIR_7"},
              "radio":{"neighbours":[{"nextHop":"172.16.0.3","rxcost":96}]},
              "boards":[{"prefix":"192.168.3.0/24","path":"radio","via":"172.16.0.3"}]})"
                             << 201 << "vps:1 self:0 r7:3"
                             << "6:r7|self";
    // vpnAlive is ignored as well: the hub is in state 1, self is offline, and neither r7 nor r3
    // appears.
    QTest::newRow("disconnected ignores standby and radio")
        << "{}"
        << R"({"state":"disconnected","wg":{"vpnAlive":true},"standby":{"router":7},
              "radio":{"neighbours":[{"nextHop":"172.16.0.3","rxcost":96}]}})"
        << 201 << "vps:1 self:3"
        << "1:self|vps";
    // The neighbour's router shows in its IPv4 next hop, never in its link-local address.
    QTest::newRow("neighbours by next hop") << "{}"
                                            << R"({"state":"connecting","radio":{"neighbours":[
                {"address":"fe80::3","nextHop":"172.16.0.3","rxcost":96,"lastHelloAgoMs":500},
                {"address":"172.16.0.4","rxcost":96},
                {"address":"fe80::5","nextHop":"","rxcost":96},
                {"address":"fe80::6","nextHop":"172.16.0.6","rxcost":65535}]}})"
                                            << 201 << "vps:1 self:3 r3:2 r6:3"
                                            << "1:self|vps 3:r3|self 3:r6|self";
    // Boards 3 and 12 share one VPN link and are listed in ascending order, not in input order.
    // Board 5 is reached through router 3 and needs two links. Board 250 is out of range and gets
    // no link, but its next hop r9 still appears as heard on the radio.
    QTest::newRow("paths, the VPN path merged")
        << R"({"routers":[{"num":3,"online":true},{"num":5,"online":true},{"num":12,"online":true}]})"
        << R"({"state":"connected","wg":{"vpnAlive":true},"routes":["10.0.0.0/24 dev qelmor"],
              "boards":[{"prefix":"192.168.12.0/24","path":"vpn","vpnMetric":256},
                        {"prefix":"192.168.5.0/24","path":"radio","via":"172.16.0.3","radioMetric":300},
                        {"prefix":"192.168.3.0/24","path":"vpn","vpnMetric":256},
                        {"prefix":"192.168.250.0/24","path":"radio","via":"172.16.0.9"}]})"
        << 201 << "vps:0 r3:0 r5:0 r12:1 self:0 r9:2"
        << "0:r3|vps 0:r5|vps 0:r12|vps 5:self|vps[3,12] 4:self|r3[5] 4:r3|r5[5]";
    // vpnAlive is false, so there is no kind 5 link and board 3 does not add a router r3 either.
    QTest::newRow("paths need the tunnel for the VPN path")
        << "{}"
        << R"({"state":"connecting","wg":{"vpnAlive":false},
              "boards":[{"prefix":"192.168.3.0/24","path":"vpn"}]})"
        << 201 << "vps:1 self:3"
        << "1:self|vps";
    QTest::newRow("status routes as strings are not read")
        << "{}"
        << R"({"state":"connected","wg":{"vpnAlive":true},"routes":["a","b"]})" << 0 << "vps:0"
        << "";
}

void TestMapScene::build() {
    QFETCH(QString, network);
    QFETCH(QString, status);
    QFETCH(int, self);
    QFETCH(QString, nodes);
    QFETCH(QString, links);
    const Scene s = netmap::buildScene(json(network.toUtf8().constData()),
                                       json(status.toUtf8().constData()), self, "host");
    QCOMPARE(nodesOf(s), nodes);
    QCOMPARE(linksOf(s), links);
}

void TestMapScene::rtt_data() {
    QTest::addColumn<QJsonValue>("rtt");
    QTest::addColumn<double>("expected");
    QTest::newRow("number") << QJsonValue(12.5) << 12.5;
    QTest::newRow("text") << QJsonValue("12.5") << 12.5;
    // -1 stands for no measurement. Zero, negative values, words and text that parses to infinity
    // or NaN all end there, so a reader can rely on a finite number.
    QTest::newRow("zero") << QJsonValue(0) << -1.0;
    QTest::newRow("negative") << QJsonValue(-3) << -1.0;
    QTest::newRow("not a number") << QJsonValue("fast") << -1.0;
    QTest::newRow("infinite text") << QJsonValue("inf") << -1.0;
    QTest::newRow("nan text") << QJsonValue("nan") << -1.0;
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << -1.0;
}

void TestMapScene::rtt() {
    QFETCH(QJsonValue, rtt);
    QFETCH(double, expected);
    QJsonObject link{{"from", 3}, {"to", 4}};
    if (!rtt.isUndefined())
        link.insert("rtt", rtt);
    const Scene s = netmap::buildScene(QJsonObject{{"links", QJsonArray{link}}}, {}, 0, {});
    QCOMPARE(s.links.size(), 1);
    QCOMPARE(s.links.at(0).rtt, expected);
    // Neither field was given: an unknown metric is -1, and a link without a confirmed field
    // counts as confirmed.
    QCOMPARE(s.links.at(0).metric, -1);
    QVERIFY(s.links.at(0).confirmed);
}

void TestMapScene::routerFields() {
    const Scene s = netmap::buildScene(
        json(R"({"routers":[{"num":7,"hostname":"<b>x</b>","role":"GROUND","online":true}]})"),
        json(R"({"state":"connected","wg":{"vpnAlive":true,"handshakeAgeSec":5},
                "radio":{"neighbours":[{"nextHop":"172.16.0.7","rxcost":120,"lastHelloAgoMs":900}]}})"),
        201, "me");
    const netmap::Node* r = s.node("r7");
    QVERIFY(r);
    // The label keeps the markup characters as they came, so code that shows it has to treat it as
    // plain text.
    QCOMPARE(r->label, QString("<b>x</b>"));
    QCOMPARE(r->lanSubnet, QString("192.168.7.0/24"));
    QCOMPARE(r->address, QString("10.0.0.7"));
    QCOMPARE(r->rxcost, 120);
    QCOMPARE(r->lastHelloAgoMs, 900.0);
    QVERIFY(r->hasRadio);
    QCOMPARE(r->state, 0);
    const netmap::Node* self = s.node("self");
    QVERIFY(self);
    QCOMPARE(self->hostname, QString("me"));
    QCOMPARE(self->address, QString("10.0.0.201"));
    QCOMPARE(self->handshakeAgo, 5.0);
    // The age from the status describes the tunnel, so it goes to the hub as well as to self.
    QCOMPARE(s.nodes.at(0).handshakeAgo, 5.0);
    QCOMPARE(s.indexOf("nothing"), -1);
    QVERIFY(!s.node("nothing"));
}

void TestMapScene::activePaths() {
    const auto paths = netmap::activePaths(json(R"({"boards":[
        {"prefix":"192.168.9.0/24","path":"radio","via":"172.16.0.4","radioMetric":310,"vpnMetric":256},
        {"prefix":"192.168.3.0/24","path":"vpn","via":"","radioMetric":65535,"vpnMetric":256},
        {"prefix":"192.168.9.0/24","path":"vpn"},
        {"prefix":"192.168.5.0/24","path":"radio","via":"10.0.0.1"},
        {"prefix":"10.1.0.0/16","path":"vpn"},
        {"prefix":"192.168.6.0/24","path":"other"},
        7]})"));
    QCOMPARE(paths.size(), 2);
    // Sorted by board, so 3 comes before 9 although 9 was listed first.
    QCOMPARE(paths.at(0).board, 3);
    // The metric belongs to the path in use: vpnMetric for board 3, radioMetric for board 9.
    QCOMPARE(paths.at(0).metric, 256);
    QCOMPARE(paths.at(1).board, 9);
    QCOMPARE(paths.at(1).viaRouter, 4);
    QCOMPARE(paths.at(1).metric, 310);
    QCOMPARE(paths.at(1).via, QString("172.16.0.4"));
    QCOMPARE(netmap::activePaths(json(R"({"boards":{"a":1}})")).size(), 0);
}

void TestMapScene::placement_data() {
    QTest::addColumn<int>("routers");
    QTest::addColumn<int>("neighbour"); // router of this computer, 0 for none
    QTest::addColumn<int>("others");
    QTest::addColumn<double>("selfAngle");
    QTest::addColumn<QList<double>>("otherAngles");
    // Twelve routers stand 30 degrees apart from -90 on, so the gaps beside r2 have their middles
    // at -105 and -75. Both are equally near, and -105 is expected.
    QTest::newRow("12 routers, next to the lowest") << 12 << 2 << 0 << -105.0 << QList<double>{};
    // With a single router the distance is a quarter turn, -90 - 90 = -180, not the opposite side
    // at 90.
    QTest::newRow("one router") << 1 << 2 << 0 << -180.0 << QList<double>{};
    // One gap, one other computer: crowded, this computer straight below the hub.
    QTest::newRow("one router, one other") << 1 << 2 << 1 << 90.0 << QList<double>{-90};
    QTest::newRow("no router") << 0 << 0 << 0 << 90.0 << QList<double>{};
    // The others share the upper half from 180 to 360: one sits in the middle at 270, two at the
    // ends, three at 180, 270 and 360. The tables write 270 as -90 and 360 as 0.
    QTest::newRow("no router, one other") << 0 << 0 << 1 << 90.0 << QList<double>{-90};
    QTest::newRow("no router, two") << 0 << 0 << 2 << 90.0 << QList<double>{180, 0};
    QTest::newRow("no router, three") << 0 << 0 << 3 << 90.0 << QList<double>{180, -90, 0};
    // Gaps 45 and 135 are equally near 90: the first wins.
    QTest::newRow("4 routers, none heard") << 4 << 0 << 0 << 45.0 << QList<double>{};
}

void TestMapScene::placement() {
    QFETCH(int, routers);
    QFETCH(int, neighbour);
    QFETCH(int, others);
    QFETCH(double, selfAngle);
    QFETCH(QList<double>, otherAngles);
    QJsonArray rs;
    for (int i = 0; i < routers; ++i)
        rs.append(QJsonObject{{"num", 2 + i}, {"online", true}});
    QJsonArray cs;
    for (int i = 0; i < others; ++i)
        cs.append(QJsonObject{{"name", QString("o%1").arg(i)}, {"wg_ip", "10.0.0.230"}});
    QJsonObject status{{"state", "connecting"}};
    if (neighbour)
        status.insert(
            "radio",
            QJsonObject{{"neighbours",
                         QJsonArray{QJsonObject{{"nextHop", QString("172.16.0.%1").arg(neighbour)},
                                                {"rxcost", 96}}}}});
    const Scene s =
        netmap::buildScene(QJsonObject{{"routers", rs}, {"clients", cs}}, status, 201, "me");
    for (int i = 0; i < routers; ++i) {
        const QPointF p = s.node(QString("r%1").arg(2 + i))->pos;
        QVERIFY(std::abs(std::hypot(p.x(), p.y()) - 1) < 1e-9);
        // Routers sit on a circle of radius 1, the first one straight up at -90. remainder folds
        // the difference into -180 to 180, so a full turn counts as equal.
        QVERIFY(std::abs(std::remainder(angleOf(p) - (i * 360.0 / routers - 90), 360)) < 1e-9);
    }
    const QPointF self = s.node("self")->pos;
    QVERIFY(std::abs(std::hypot(self.x(), self.y()) - 1.6) < 1e-9);
    QVERIFY2(std::abs(std::remainder(angleOf(self) - selfAngle, 360)) < 1e-6,
             qPrintable(QString::number(angleOf(self))));
    for (int i = 0; i < others; ++i) {
        const QPointF p = s.node(QString("c:o%1").arg(i))->pos;
        QVERIFY2(std::abs(std::remainder(angleOf(p) - otherAngles.at(i), 360)) < 1e-6,
                 qPrintable(QString("%1: %2").arg(i).arg(angleOf(p))));
    }
}

void TestMapScene::crowdedPlacement() {
    // Three routers give three gaps; three others besides this computer do not fit them.
    QJsonArray rs{QJsonObject{{"num", 2}}, QJsonObject{{"num", 3}}, QJsonObject{{"num", 4}}};
    QJsonArray cs;
    for (int i = 0; i < 3; ++i)
        cs.append(QJsonObject{{"name", QString("o%1").arg(i)}});
    const Scene s = netmap::buildScene(QJsonObject{{"routers", rs}, {"clients", cs}}, {}, 201, "");
    // Four computers for three gaps: the gaps are given up as a whole, and the angles are those of
    // a scene without routers.
    QVERIFY(std::abs(angleOf(s.node("self")->pos) - 90) < 1e-6);
    const double expected[] = {180, 270, 360};
    for (int i = 0; i < 3; ++i) {
        const double a = angleOf(s.node(QString("c:o%1").arg(i))->pos);
        QVERIFY(std::abs(std::remainder(a - expected[i], 360)) < 1e-6);
    }
}

void TestMapScene::topologyKey() {
    const Scene s =
        netmap::buildScene(json(R"({"routers":[{"num":9},{"num":10}],"links":[{"from":9,"to":10}],
                "clients":[{"name":"b"}]})"),
                           {}, 201, "");
    // Ids are sorted as text, so r10 comes before r9. After the double colon stands the radio pair
    // alone; the hub links of self and c:b do not show, so a change in them leaves the key as it
    // was.
    QCOMPARE(netmap::topologyKey(s), QString("c:b,r10,r9,self,vps::r10-r9"));
}

void TestMapScene::focus() {
    const Scene s = netmap::buildScene(mapfixture::network(6, 2, 6),
                                       mapfixture::connectedStatus(2, 4), 200, "me");
    QVERIFY(!netmap::focusOf(s, "", "", -1).active);
    // One past the last index must read as no link and not be looked up.
    QVERIFY(!netmap::focusOf(s, "", "", int(s.links.size())).active);
    const netmap::Focus link = netmap::focusOf(s, "", "", 0);
    QVERIFY(link.active);
    QCOMPARE(link.links, QSet<int>{0});
    QCOMPARE(link.nodes, (QSet<QString>{s.links.at(0).a, s.links.at(0).b}));
    // An id that is not in the scene still gives an active focus, with itself as the only node.
    const netmap::Focus ghost = netmap::focusOf(s, "gone", "", -1);
    QVERIFY(ghost.active);
    QCOMPARE(ghost.nodes, QSet<QString>{"gone"});
    // Board 3 runs over the VPN: its router lights up the VPN path too.
    const netmap::Focus r3 = netmap::focusOf(s, "", "r3", -1);
    // Focus::links holds indices into s.links. The check looks for the kind behind them, so it
    // does not depend on the order of the links.
    bool vpnPath = false;
    for (int i : r3.links)
        vpnPath = vpnPath || s.links.at(i).kind == 5;
    QVERIFY(vpnPath);
    // Board 2 runs over the radio via router 3: its router lights up both segments.
    const netmap::Focus r2 = netmap::focusOf(s, "r2", "r5", -1);
    int segments = 0;
    for (int i : r2.links)
        segments += s.links.at(i).kind == 4 ? 1 : 0;
    QCOMPARE(segments, 2);
}

void TestMapScene::invariants() {
    // The fixed seed gives the same inputs on every run, so a failing round can be repeated.
    QRandomGenerator rng(20261219);
    const QStringList routerKeys = {"num",   "hostname", "role",         "lan_subnet",
                                    "wg_ip", "online",   "handshake_ago"};
    const QStringList linkKeys = {"from", "to", "metric", "rtt", "confirmed"};
    const QStringList clientKeys = {"name", "wg_ip", "online", "handshake_ago"};
    const QStringList neighbourKeys = {"address", "nextHop", "rxcost", "lastHelloAgoMs"};
    const QStringList boardKeys = {"prefix", "path", "via", "radioMetric", "vpnMetric"};
    const QStringList words = {"connected", "disconnected", "standby", "unbound", "odd"};
    for (int round = 0; round < 400; ++round) {
        QJsonObject network{{"routers", randomList(rng, routerKeys, 30)},
                            {"links", randomList(rng, linkKeys, 40)},
                            {"clients", randomList(rng, clientKeys, 10)},
                            {"vps", rng.bounded(3) ? QJsonValue(randomObject(rng, {"babel_up"}))
                                                   : randomScalar(rng)},
                            {"degraded", randomScalar(rng)}};
        // Routers by plausible numbers as well, so links meet listed ones.
        if (round % 2 == 0)
            network = mapfixture::network(int(rng.bounded(30)), int(rng.bounded(8)),
                                          int(rng.bounded(50)), quint32(round));
        QJsonObject status{
            {"state", rng.bounded(6) ? QJsonValue(words.at(int(rng.bounded(words.size()))))
                                     : randomScalar(rng)},
            {"connected", randomScalar(rng)},
            {"wg", randomObject(rng, {"vpnAlive", "handshakeAgeSec", "rx", "tx", "probeRttMs"})},
            {"standby", rng.bounded(3) ? QJsonValue(randomObject(rng, {"router", "gateway"}))
                                       : randomScalar(rng)},
            {"radio", QJsonObject{{"neighbours", randomList(rng, neighbourKeys, 8)}}},
            {"boards", randomList(rng, boardKeys, 12)},
            {"routes", randomList(rng, {"prefix"}, 3)}};
        // A random vpnAlive is rarely true, so every third round forces it to let the VPN path
        // take part.
        if (round % 3 == 0)
            status.insert("wg", QJsonObject{{"vpnAlive", true}});
        // Two rounds in three use a client number from 200 to 254; the others take -20 to 279,
        // which includes numbers no client can have.
        const int self = rng.bounded(3) ? 200 + int(rng.bounded(55)) : int(rng.bounded(300)) - 20;
        const Scene s = netmap::buildScene(network, status, self, "me");

        QVERIFY(!s.nodes.isEmpty());
        QCOMPARE(s.nodes.at(0).id, QString("vps"));
        QSet<QString> ids;
        for (const auto& n : s.nodes) {
            // Ids are the keys of the position hash and the ends of links, so two nodes with one
            // id would share a place and could not be told apart.
            QVERIFY2(!ids.contains(n.id), qPrintable(n.id));
            ids.insert(n.id);
            QVERIFY(std::isfinite(n.pos.x()) && std::isfinite(n.pos.y()));
            QVERIFY(std::isfinite(n.handshakeAgo) && std::isfinite(n.lastHelloAgoMs));
            QVERIFY(n.state >= 0 && n.state <= 3);
            QVERIFY(n.kind != 1 || (n.num >= 2 && n.num <= 199));
        }
        QSet<QString> keys;
        for (const auto& l : s.links) {
            QVERIFY2(ids.contains(l.a) && ids.contains(l.b), qPrintable(l.key));
            QVERIFY(!keys.contains(l.key));
            keys.insert(l.key);
            QVERIFY(!std::isnan(l.rtt) && std::isfinite(l.rtt));
        }
        // Strictly ascending also rules out the same board twice.
        for (int i = 1; i < s.paths.size(); ++i)
            QVERIFY(s.paths.at(i - 1).board < s.paths.at(i).board);
        // A short layout run on top: positions that are finite in the scene must not turn into NaN
        // through the forces, for instance where nodes coincide.
        QHash<QString, QPointF> positions;
        NetworkMapLayout::simulate(s, positions, 20, 0.18, true, {});
        for (auto it = positions.cbegin(); it != positions.cend(); ++it)
            QVERIFY(std::isfinite(it->x()) && std::isfinite(it->y()));
    }
}

void TestMapScene::boundedScene() {
    // A hub with thousands of computers and links: one scene takes a bounded share, counted.
    QJsonObject network = mapfixture::network(198, 0, 0);
    QJsonArray clients;
    // The names all differ, so none are merged and the dropped count comes out exactly.
    for (int i = 0; i < 5000; ++i)
        clients.append(QJsonObject{{"name", QString("pc%1").arg(i)}, {"online", true}});
    // Last in the list, behind 5000 others, so a cut by position alone would lose it.
    clients.append(QJsonObject{{"name", "me"}, {"wg_ip", "10.0.0.230"}});
    QJsonArray links;
    // b starts above a, so a pair comes once. 198 routers have 198 * 197 / 2 = 19503 pairs, enough
    // to reach 10000 without a repeat.
    for (int a = 2; a < 199 && links.size() < 10000; ++a) {
        for (int b = a + 1; b < 200 && links.size() < 10000; ++b)
            links.append(QJsonObject{{"from", a}, {"to", b}});
    }
    network.insert("clients", clients);
    network.insert("links", links);
    const Scene s = netmap::buildScene(network, {}, 230, "me");
    int computers = 0;
    int radio = 0;
    for (const auto& n : s.nodes)
        computers += n.kind == 2 && !n.isSelf ? 1 : 0;
    for (const auto& l : s.links)
        radio += l.kind == 2 ? 1 : 0;
    QCOMPARE(computers, netmap::kMaxClients);
    QCOMPARE(s.droppedClients, 5000 - netmap::kMaxClients);
    QCOMPARE(radio, netmap::kMaxRadioLinks);
    QCOMPARE(s.droppedLinks, 10000 - netmap::kMaxRadioLinks);
    QVERIFY(s.node("self")); // this computer is never left out
}

void TestMapScene::boundKeepsRadioEvidence() {
    // A dense mesh past the bound: the lines are left out, not what they say about the routers.
    QJsonArray routers;
    // 150 and 151 are offline, so for them the evidence of a link left out makes the difference
    // between state 2 and state 3.
    for (int n = 2; n <= 199; ++n)
        routers.append(QJsonObject{{"num", n}, {"online", n != 150 && n != 151}});
    QJsonArray links;
    // 39 routers give 39 * 38 / 2 = 741 pairs. They come first and use up the bound before the
    // links added below.
    for (int a = 2; a <= 40; ++a) {
        for (int c = a + 1; c <= 40; ++c)
            links.append(QJsonObject{{"from", a}, {"to", c}}); // 741 pairs
    }
    links.append(QJsonObject{{"from", 150}, {"to", 151}});
    links.append(QJsonObject{{"from", 151}, {"to", 150}}); // the same pair again
    links.append(QJsonObject{{"from", 3}, {"to", 2}});     // a pair already drawn
    links.append(QJsonObject{{"from", 45}, {"to", 250}});  // no second router: no link at all
    links.append(QJsonObject{{"from", 60}, {"to", 61}});
    const Scene s =
        netmap::buildScene(QJsonObject{{"routers", routers}, {"links", links}}, {}, 0, QString());
    int radio = 0;
    for (const auto& l : s.links)
        radio += l.kind == 2 ? 1 : 0;
    QCOMPARE(radio, netmap::kMaxRadioLinks);
    // The 2 stands for the pairs 150-151 and 60-61. The reversed 151-150 is not counted again, 3-2
    // repeats an earlier pair and 45-250 is no link.
    QCOMPARE(s.droppedLinks, 741 - netmap::kMaxRadioLinks + 2);
    for (const QString& id : {QString("r150"), QString("r151")}) {
        QVERIFY(s.node(id)->hasRadio);
        QCOMPARE(s.node(id)->state, 2); // heard on the radio only, not offline
    }
    // The one link of r61 was left out but still counts as evidence, and online plus heard makes
    // 0. r45 is online too, but its link had no valid partner, so it stays at 1.
    QCOMPARE(s.node("r61")->state, 0);
    QVERIFY(!s.node("r45")->hasRadio);
    QCOMPARE(s.node("r45")->state, 1);
}

void TestMapScene::capturedStatuses_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("disconnected");
    QTest::addColumn<int>("standbyRouter");
    QTest::addColumn<int>("neighbourLinks");
    QTest::newRow("connected") << "connected" << false << 0 << 1;
    QTest::newRow("standby") << "standby" << false << 3 << 0;
    QTest::newRow("disconnected") << "disconnected" << true << 0 << 0;
    QTest::newRow("unbound") << "unbound" << false << 0 << 0;
    QTest::newRow("error") << "error" << false << 0 << 0;
}

void TestMapScene::capturedStatuses() {
    // Status objects captured from the real engine: the map reads their keys as they are.
    QFETCH(QString, name);
    QFETCH(bool, disconnected);
    QFETCH(int, standbyRouter);
    QFETCH(int, neighbourLinks);
    QFile f(QStringLiteral(QELMOR_STATUS_FIXTURES "/%1.json").arg(name));
    // An unopened file would read as an empty status, on which a row that expects no links could
    // still pass.
    QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(f.fileName()));
    const QJsonObject status = QJsonDocument::fromJson(f.readAll()).object();
    // toInt gives 0 when the key is missing, and 0 means a scene without self.
    const int self = status["enroll"].toObject()["number"].toInt();
    const Scene s = netmap::buildScene(mapfixture::network(6, 3, 5), status, self, "host");
    QCOMPARE(s.disconnected, disconnected);
    QCOMPARE(s.standbyRouter, standbyRouter);
    int neighbours = 0;
    int lan = 0;
    for (const auto& l : s.links) {
        neighbours += l.kind == 3 ? 1 : 0;
        lan += l.kind == 6 ? 1 : 0;
    }
    // The neighbour without a next hop (it announces no routes) gives no link.
    QCOMPARE(neighbours, neighbourLinks);
    // There is one LAN link when a standby router is known and none otherwise.
    QCOMPARE(lan, standbyRouter ? 1 : 0);
    QCOMPARE(s.nodes.at(0).id, QString("vps"));
}

// A QCoreApplication is enough for these tests, so they run without a display. The moc include
// after it is needed because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TestMapScene)
#include "tst_mapscene.moc"
