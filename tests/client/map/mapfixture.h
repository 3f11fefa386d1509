/*
 * Builds JSON fixtures for the map: network() makes a hub's view of routers, links and clients,
 * and connectedStatus() makes an engine's status with neighbours and board paths. Variety in the
 * network comes from index patterns and from one seeded Lcg whose draws are consumed in a fixed
 * order, so an added or removed draw shifts the values after it. The disconnected and standby
 * statuses are the connected one with no neighbours or boards and a few fields overwritten.
 */
#pragma once

// Network and status objects for the map's tests, screenshots and benchmark: a field network of
// a given size, the same for the same arguments.

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace mapfixture {

// Small deterministic generator, so that fixtures never depend on the platform's random source.
class Lcg {
public:
    explicit Lcg(quint32 seed)
        : state(seed) {}
    // The unsigned arithmetic wraps modulo 2^32 by definition, the same everywhere. The shift
    // drops the low bits, which repeat soonest in such a generator, and leaves a value below 2^24.
    quint32 next() {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    }
    // Gives 0 to n - 1; for n of 0 or less it returns 0 without advancing the state.
    int below(int n) { return n <= 0 ? 0 : int(next() % quint32(n)); }

private:
    quint32 state;
};

// Routers 2.., clients 200.. (the first is this computer when selfNumber is 200), radio links
// between near neighbours first, then random pairs.
inline QJsonObject network(int routers, int clients, int links, quint32 seed = 1,
                           bool degraded = false) {
    Lcg rng(seed);
    QJsonArray rs;
    for (int i = 0; i < routers; ++i) {
        // Patterns follow the index, not the number: every seventh router from 2 is GROUND (2, 9,
        // 16), and every ninth from 6 is offline (6, 15, 24). Offline routers take no draw for
        // handshake_ago.
        const int num = 2 + i;
        QJsonObject r{
            {"num", num},
            {"hostname", QStringLiteral("%1_%2").arg(i % 7 == 0 ? "GROUND" : "AIR").arg(num)},
            {"role", i % 7 == 0 ? "GROUND" : "AIR"},
            {"lan_subnet", QStringLiteral("192.168.%1.0/24").arg(num)},
            {"wg_ip", QStringLiteral("10.0.0.%1").arg(num)},
            {"online", i % 9 != 4},
            {"handshake_ago", i % 9 == 4 ? 900 : 5 + rng.below(100)}};
        rs.append(r);
    }
    QJsonArray ls;
    QSet<QString> pairs;
    int tries = 0;
    // The limit on tries ends the loop when more links are asked for than pairs exist: 3 routers
    // have only 3 pairs, so asking for 10 gives up after 200 tries with 3 links.
    while (ls.size() < links && routers >= 2 && tries++ < links * 20) {
        int a;
        int b;
        // The first links form a chain, which joins all routers when enough links are asked for: 5
        // routers get 2-3, 3-4, 4-5 and 5-6, and random pairs start with the fifth link.
        if (ls.size() < routers - 1) {
            a = 2 + int(ls.size());
            b = a + 1;
        } else {
            a = 2 + rng.below(routers);
            b = 2 + rng.below(routers);
        }
        if (a == b)
            continue;
        // The smaller number comes first, so 5-3 and 3-5 share the key "3-5" and a pair is linked
        // only once, whichever way it was drawn.
        const QString key = QStringLiteral("%1-%2").arg(qMin(a, b)).arg(qMax(a, b));
        if (pairs.contains(key))
            continue;
        pairs.insert(key);
        QJsonObject l{{"from", a}, {"to", b}, {"metric", 96 + rng.below(400)}};
        // About one link in three has no "rtt" at all, so readers of the fixture meet the missing
        // key too; the others lie between 5 and about 204.
        if (rng.below(3) != 0)
            l.insert("rtt", 5.0 + rng.below(300) / 1.5);
        // The key appears only with the value false; a link without it is the common case.
        if (rng.below(6) == 0)
            l.insert("confirmed", false);
        ls.append(l);
    }
    QJsonArray cs;
    for (int i = 0; i < clients; ++i) {
        // Every third client is offline, starting with 202, so client 200 is online.
        const int num = 200 + i;
        cs.append(QJsonObject{{"name", QStringLiteral("pc-%1").arg(num)},
                              {"wg_ip", QStringLiteral("10.0.0.%1").arg(num)},
                              {"online", i % 3 != 2},
                              {"handshake_ago", 10 + i}});
    }
    return QJsonObject{{"routers", rs},
                       {"links", ls},
                       {"clients", cs},
                       {"vps", QJsonObject{{"babel_up", true}}},
                       {"degraded", degraded}};
}

// A connected engine with radio neighbours 2..(1+neighbours) and paths for boards 2..(1+paths):
// even boards over the radio via the next router, odd ones over the VPN.
inline QJsonObject connectedStatus(int neighbours, int paths, double rx = 1000, double tx = 500) {
    QJsonArray ns;
    for (int i = 0; i < neighbours; ++i)
        ns.append(QJsonObject{{"address", QStringLiteral("fe80::%1").arg(i + 2)},
                              {"nextHop", QStringLiteral("172.16.0.%1").arg(i + 2)},
                              {"ifindex", 3},
                              {"reach", "ffff"},
                              {"rxcost", 96 + 40 * i},
                              {"helloIntervalMs", 4000},
                              {"lastHelloAgoMs", 700.0 + i},
                              {"routes", 3}});
    QJsonArray bs;
    for (int i = 0; i < paths; ++i) {
        const int board = 2 + i;
        // Board 2 is on the radio and board 3 on the VPN, where "via" is empty.
        const bool radio = i % 2 == 0;
        bs.append(
            QJsonObject{{"prefix", QStringLiteral("192.168.%1.0/24").arg(board)},
                        {"path", radio ? "radio" : "vpn"},
                        {"via", radio ? QStringLiteral("172.16.0.%1").arg(board + 1) : QString()},
                        {"neighbour", ""},
                        {"radioMetric", radio ? 220 : 65535},
                        {"vpnMetric", 256},
                        {"lastSwitchAgoMs", -1}});
    }
    // Only the traffic counters, neighbours and boards follow the arguments; the rest, including
    // the two "routes" lines, is the same for any counts.
    return QJsonObject{
        {"version", "0.2.3"},
        {"os", "Debian GNU/Linux 12"},
        {"connected", true},
        {"state", "connected"},
        {"enroll", QJsonObject{{"state", "enrolled"}, {"number", 200}}},
        {"wg", QJsonObject{{"up", true},
                           {"ifname", "qelmor"},
                           {"address", "10.0.0.200/32"},
                           {"endpoint", "hub.example.net:51820"},
                           {"handshakeAgeSec", 14},
                           {"rx", rx},
                           {"tx", tx},
                           {"vpnAlive", true},
                           {"probeRttMs", 38},
                           {"probeReplies", 12}}},
        {"radio", QJsonObject{{"mode", "auto"},
                              {"nic", "wlan0"},
                              {"nicIndex", 3},
                              {"address", "172.16.0.200/24"},
                              {"candidates", QJsonArray()},
                              {"neighbours", ns}}},
        {"boards", bs},
        {"routes", QJsonArray{"10.0.0.0/24 dev qelmor metric 300",
                              "192.168.2.0/24 via 172.16.0.3 dev wlan0 metric 100"}}};
}

inline QJsonObject disconnectedStatus() {
    QJsonObject s = connectedStatus(0, 0);
    s.insert("state", "disconnected");
    s.insert("connected", false);
    // toObject() gives a copy, so the changed wg has to be inserted again to take effect.
    QJsonObject wg = s.value("wg").toObject();
    wg.insert("vpnAlive", false);
    wg.insert("up", false);
    s.insert("wg", wg);
    return s;
}

// Differs from disconnectedStatus() in that "connected" and the tunnel's "up" stay true and only
// vpnAlive falls. Router 5 gives the gateway 192.168.5.1.
inline QJsonObject standbyStatus(int router) {
    QJsonObject s = connectedStatus(0, 0);
    s.insert("state", "standby");
    QJsonObject wg = s.value("wg").toObject();
    wg.insert("vpnAlive", false);
    s.insert("wg", wg);
    s.insert("standby", QJsonObject{{"router", router},
                                    {"gateway", QStringLiteral("192.168.%1.1").arg(router)},
                                    {"iface", "eth0"},
                                    {"hostname", ""}});
    return s;
}

} // namespace mapfixture
