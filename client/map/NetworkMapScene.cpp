/*
 * Turns the network feed and this computer's status, both JSON, into a Scene of nodes and links,
 * and answers questions about it. buildScene() works in a fixed order: hub, routers, radio links,
 * clients, hub links, this computer's own links, then node states, and placement last, because
 * each step reads what earlier ones added. A Builder holds the scene under construction and the
 * indexes that keep routers and links unique. Nodes and links refer to each other by id strings
 * such as "vps", "r5" and "self". topologyKey() and focusOf() read a finished scene without
 * changing it.
 */
#include "NetworkMapScene.h"

#include "Format.h"

#include <QCoreApplication>
#include <QHash>
#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace netmap {

namespace {

constexpr double kPi = 3.14159265358979323846;

QString routerId(int n) {
    return QStringLiteral("r%1").arg(n);
}

// A number sent as a string, such as "12", also gives the fallback, since the JSON type is tested
// and nothing is parsed.
double numberOr(const QJsonValue& v, double fallback) {
    return v.isDouble() ? v.toDouble() : fallback;
}

double handshakeOf(const QJsonObject& obj) {
    return numberOr(obj.value(QLatin1String("handshake_ago")), -1);
}

// An "online" key decides whenever it is present, and one that is not a boolean counts as offline.
// Without it the age of the last handshake decides: 0 to just under 150 is online, and the -1 of
// an unknown handshake is offline.
bool onlineOf(const QJsonObject& obj, double handshake) {
    if (obj.contains(QLatin1String("online")))
        return obj.value(QLatin1String("online")).toBool(false);
    return handshake >= 0 && handshake < 150;
}

int numberAfter(const QString& text, QLatin1String head, int low, int high) {
    if (!text.startsWith(head))
        return 0;
    bool ok = false;
    const int n = text.mid(head.size()).section(QLatin1Char('/'), 0, 0).toInt(&ok);
    return ok && n >= low && n <= high ? n : 0;
}

// Angular distance in degrees, 0..180.
double angleDistance(double x, double y) {
    // Taking the remainder before folding lets callers pass angles from different turns: 225 and
    // -135 are 0 apart, 350 and 10 are 20 apart.
    double d = std::fmod(std::abs(x - y), 360.0);
    if (d > 180)
        d = 360 - d;
    return d;
}

// With y growing downwards, as in Qt, -90 degrees is the top, 90 the bottom, and growing angles
// run clockwise.
QPointF onCircle(double degrees, double radius) {
    const double a = degrees * kPi / 180.0;
    return QPointF(std::cos(a) * radius, std::sin(a) * radius);
}

QString youText() {
    return QCoreApplication::translate("NetworkMapView", "you");
}

// The indexes store positions in scene.nodes and scene.links, so both lists may only be appended
// to while building; removing or reordering entries would make them point at the wrong ones.
// listed holds the routers the feed itself named, while routerIndex also has those resolve()
// added.
class Builder {
public:
    Scene scene;
    QHash<int, int> routerIndex; // router number -> node index
    QHash<QString, int> linkIndex;
    QSet<int> listed;
    QSet<int> radioLinked;

    Node* resolve(int n) {
        if (n < 2 || n > 199)
            return nullptr;
        const auto it = routerIndex.constFind(n);
        if (it != routerIndex.constEnd())
            return &scene.nodes[*it];
        Node r;
        r.kind = 1;
        r.state = 3;
        r.id = routerId(n);
        r.num = n;
        r.label = QStringLiteral("R%1").arg(n);
        r.lanSubnet = QStringLiteral("192.168.%1.0/24").arg(n);
        r.address = QStringLiteral("10.0.0.%1").arg(n);
        routerIndex.insert(n, int(scene.nodes.size()));
        scene.nodes.append(r);
        return &scene.nodes.last();
    }

    // Kinds 4 and 5 keep their direction; for the others the ends are ordered so that both
    // directions share one key. The order is that of strings, not numbers: routers 2 and 10 give
    // "2:r10|r2". Code that reads a link's ends later can therefore not assume that "self" is in
    // a; beside a router it ends up in b.
    static void setKey(Link& link) {
        if (link.kind != 4 && link.kind != 5 && link.b < link.a)
            std::swap(link.a, link.b);
        // Both ids go in with one arg() call, so a client name that contains something like "%3"
        // is not taken for a placeholder.
        link.key = QStringLiteral("%1:%2|%3").arg(link.kind).arg(link.a, link.b);
    }

    // A link whose key exists adds just its boards to the old one; metric, rtt and the other
    // fields stay those of the first. The link is taken by value, so a caller can alter its own
    // copy and add it again.
    void addLink(Link link) {
        setKey(link);
        const auto it = linkIndex.constFind(link.key);
        if (it != linkIndex.constEnd()) {
            Link& old = scene.links[*it];
            for (int board : std::as_const(link.boards)) {
                if (!old.boards.contains(board))
                    old.boards.append(board);
            }
            return;
        }
        linkIndex.insert(link.key, int(scene.links.size()));
        scene.links.append(link);
    }
};

// Puts routers evenly on a circle of radius 1 and clients on one of 1.6, preferably at angles
// halfway between routers. This computer goes next to the router it talks to. Needs the final
// links as well as the nodes; the hub is not moved.
void placeNodes(Scene& scene) {
    QList<int> routers;
    QList<int> others;
    int self = -1;
    int clients = 0;
    for (int i = 0; i < scene.nodes.size(); ++i) {
        const Node& n = scene.nodes.at(i);
        if (n.kind == 1) {
            routers.append(i);
        } else if (n.kind == 2) {
            ++clients;
            if (n.isSelf)
                self = i;
            else
                others.append(i);
        }
    }
    // Sorting by number makes a router's place independent of the order in the feed.
    std::stable_sort(routers.begin(), routers.end(),
                     [&](int x, int y) { return scene.nodes.at(x).num < scene.nodes.at(y).num; });
    const int n = int(routers.size());
    for (int i = 0; i < n; ++i)
        scene.nodes[routers.at(i)].pos = onCircle(i * 360.0 / n - 90, 1.0);

    // With 4 routers at -90, 0, 90 and 180 the gaps are -45, 45, 135 and 225. Without routers four
    // fixed places serve, the bottom first, so the list is never empty.
    QList<double> gaps;
    if (n >= 1) {
        for (int i = 0; i < n; ++i)
            gaps.append((i + 0.5) * 360.0 / n - 90);
    } else {
        gaps = {90, -90, 0, 180};
    }
    const int g = int(gaps.size());
    const int k = int(others.size());

    double reference = 90;
    int taken = -1;
    bool spread = false;
    // Clients use the gaps only if each can have its own; when this computer is on the map, one
    // gap is set aside for it, hence the strict comparison.
    if (self < 0 && k <= g) {
        spread = true;
    } else if (self >= 0 && k < g) {
        spread = true;
        QString router;
        for (const Link& l : std::as_const(scene.links)) {
            if (l.kind == 6) {
                router = l.a == QLatin1String("self") ? l.b : l.a;
                break;
            }
            // No break here: a radio neighbour is a fallback, and the search goes on for a kind 4
            // link that starts at "self", the path really in use. Both ends are checked because
            // setKey() may have swapped them.
            if (l.kind == 3) {
                router = l.a == QLatin1String("self") ? l.b : l.a;
            } else if (l.kind == 4 && l.a == QLatin1String("self")) {
                router = l.b;
                break;
            }
        }
        const Node* found = router.isEmpty() ? nullptr : scene.node(router);
        double angle = 0;
        if (n >= 1 && found) {
            const double r = std::atan2(found->pos.y(), found->pos.x()) * 180.0 / kPi;
            // Half the distance between two routers, so r + h and r - h are the gaps on either
            // side; the one nearer the bottom is taken. With 4 routers and the chosen one at 0,
            // that is 45 rather than -45. A single router would give 180, the far side, so the cap
            // puts this computer beside it instead.
            const double h = std::min(90.0, 180.0 / n);
            const double plus = r + h;
            const double minus = r - h;
            angle = angleDistance(plus, 90) < angleDistance(minus, 90) ? plus : minus;
            for (int i = 0; i < g; ++i) {
                // The angle went through atan2() and may be a turn or a rounding error away from
                // the stored gap, so it is matched by distance, not equality. With one router
                // nothing matches and taken stays -1, which is harmless because no other client is
                // placed then.
                if (angleDistance(gaps.at(i), angle) < 1e-6)
                    taken = i;
            }
        } else {
            double best = 1e9;
            for (int i = 0; i < g; ++i) {
                const double d = angleDistance(gaps.at(i), 90);
                if (d < best) {
                    best = d;
                    taken = i;
                }
            }
            angle = gaps.at(taken);
        }
        scene.nodes[self].pos = onCircle(angle, 1.6);
        reference = angle;
    }

    if (spread) {
        QList<double> free;
        for (int i = 0; i < g; ++i) {
            if (i != taken)
                free.append(gaps.at(i));
        }
        // Adding 720 keeps the value positive, as fmod() would otherwise return negative results
        // and break the order.
        auto clockwise = [reference](double x) { return std::fmod(x - reference + 720, 360); };
        std::stable_sort(free.begin(), free.end(),
                         [&](double x, double y) { return clockwise(x) < clockwise(y); });
        const int f = int(free.size());
        for (int j = 0; j < k; ++j) {
            // Spreads k clients over f free gaps: with f = 5 and k = 2 the slots are 1 and 3.
            // Since k is at most f, no two clients get the same slot.
            const int slot = std::min(int(std::floor((j + 0.5) * f / k)), f - 1);
            scene.nodes[others.at(j)].pos = onCircle(free.at(slot), 1.6);
        }
        return;
    }
    if (self >= 0)
        scene.nodes[self].pos = onCircle(90, 1.6);
    // Too many clients for the gaps: they share the whole circle evenly, whatever the routers'
    // angles. This computer holds step 0 at the bottom, so the others start at step 1; with 5
    // clients they stand at 162, 234, 306 and 378 degrees.
    for (int j = 0; j < k; ++j) {
        const int step = self >= 0 ? j + 1 : j;
        scene.nodes[others.at(j)].pos = onCircle(step * 360.0 / clients + 90, 1.6);
    }
}

} // namespace

int Scene::indexOf(const QString& id) const {
    for (int i = 0; i < nodes.size(); ++i) {
        if (nodes.at(i).id == id)
            return i;
    }
    return -1;
}

// Null for an unknown id. The pointer is good only while the node list is unchanged.
const Node* Scene::node(const QString& id) const {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &nodes.at(i);
}

bool isDisconnected(const QJsonObject& status) {
    // The state word decides when the engine sent a known one: an unbound computer whose wish
    // is "disconnected" still shows its map.
    static const QStringList kWords = {QStringLiteral("unbound"),      QStringLiteral("waiting"),
                                       QStringLiteral("disconnected"), QStringLiteral("standby"),
                                       QStringLiteral("connecting"),   QStringLiteral("connected"),
                                       QStringLiteral("error")};
    const QString word = status.value(QLatin1String("state")).toString();
    if (kWords.contains(word))
        return word == QLatin1String("disconnected");
    // Reached for a missing or unknown state word. If "connected" is no boolean either, the
    // computer does not count as disconnected.
    const QJsonValue connected = status.value(QLatin1String("connected"));
    if (connected.isBool())
        return !connected.toBool();
    return false;
}

int clientFromWgAddress(const QString& text) {
    return numberAfter(text, QLatin1String("10.0.0."), 200, 254);
}

int routerFromRadioAddress(const QString& text) {
    return numberAfter(text, QLatin1String("172.16.0."), 2, 199);
}

// Gives at most one path per board, sorted by board number. Left out are entries without a board
// number, with a path other than "radio" or "vpn", or with a radio path whose next hop names no
// router.
QList<ActivePath> activePaths(const QJsonObject& status) {
    QList<ActivePath> out;
    QSet<int> seen;
    const QJsonArray boards = status.value(QLatin1String("boards")).toArray();
    for (const QJsonValue& v : boards) {
        const QJsonObject o = v.toObject();
        ActivePath p;
        p.prefix = o.value(QLatin1String("prefix")).toString();
        p.board = fmt::boardNumber(p.prefix);
        p.path = o.value(QLatin1String("path")).toString();
        p.via = o.value(QLatin1String("via")).toString();
        p.viaRouter = routerFromRadioAddress(p.via);
        const bool radio = p.path == QLatin1String("radio");
        p.metric = o.value(QLatin1String(radio ? "radioMetric" : "vpnMetric")).toInt(-1);
        if (p.board == 0 || seen.contains(p.board))
            continue;
        if (!(radio && p.viaRouter != 0) && p.path != QLatin1String("vpn"))
            continue;
        // Marked only after the checks, so an unusable entry does not keep a later usable one for
        // the same board from being taken.
        seen.insert(p.board);
        out.append(p);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const ActivePath& x, const ActivePath& y) { return x.board < y.board; });
    return out;
}

Scene buildScene(const QJsonObject& network, const QJsonObject& status, int selfNumber,
                 const QString& selfName) {
    Builder b;
    Scene& s = b.scene;
    s.degraded = network.value(QLatin1String("degraded")).toBool(false);
    s.disconnected = isDisconnected(status);
    const QJsonObject wg = status.value(QLatin1String("wg")).toObject();
    s.vpnUp = wg.value(QLatin1String("vpnAlive")).toBool(false) && !s.disconnected;

    const QJsonObject standby = status.value(QLatin1String("standby")).toObject();
    if (!s.disconnected) {
        const int router = standby.value(QLatin1String("router")).toInt(0);
        if (router >= 2 && router <= 199) {
            s.standbyRouter = router;
            s.standbyGateway = standby.value(QLatin1String("gateway")).toString();
            if (s.standbyGateway.isEmpty())
                s.standbyGateway = QStringLiteral("192.168.%1.1").arg(router);
            // Standby replaces the tunnel: clearing this keeps the hub from being shown online on
            // the tunnel's account. This computer still counts as online through standbyRouter.
            s.vpnUp = false;
        }
    }

    Node hub;
    hub.kind = 0;
    hub.id = QStringLiteral("vps");
    hub.label = QStringLiteral("HUB");
    hub.address = QStringLiteral("10.0.0.1");
    const QJsonValue babel =
        network.value(QLatin1String("vps")).toObject().value(QLatin1String("babel_up"));
    if (babel.isBool() && babel.toBool()) {
        hub.babel = 1;
        hub.online = true;
    } else {
        // babel is 1 for up, 0 for reported down and -1 for unknown. A reported down gives state 3
        // below even while the tunnel is up.
        hub.babel = babel.isBool() ? 0 : -1;
        hub.online = s.vpnUp;
    }
    hub.handshakeAgo = numberOr(wg.value(QLatin1String("handshakeAgeSec")), -1);
    hub.state = hub.babel == 0 ? 3 : (hub.online ? 0 : 1);
    s.nodes.append(hub);
    const double hubHandshake = hub.handshakeAgo;

    const QJsonArray routers = network.value(QLatin1String("routers")).toArray();
    for (const QJsonValue& v : routers) {
        const QJsonObject o = v.toObject();
        const int num = o.value(QLatin1String("num")).toInt(0);
        if (num < 2 || num > 199 || b.routerIndex.contains(num))
            continue;
        Node r;
        r.kind = 1;
        r.id = routerId(num);
        r.num = num;
        r.hostname = o.value(QLatin1String("hostname")).toString();
        r.label = r.hostname.isEmpty() ? QStringLiteral("R%1").arg(num) : r.hostname;
        r.role = o.value(QLatin1String("role")).toString();
        r.lanSubnet = o.value(QLatin1String("lan_subnet")).toString();
        if (r.lanSubnet.isEmpty())
            r.lanSubnet = QStringLiteral("192.168.%1.0/24").arg(num);
        r.address = o.value(QLatin1String("wg_ip")).toString();
        if (r.address.isEmpty())
            r.address = QStringLiteral("10.0.0.%1").arg(num);
        r.handshakeAgo = handshakeOf(o);
        r.online = onlineOf(o, r.handshakeAgo);
        b.routerIndex.insert(num, int(s.nodes.size()));
        b.listed.insert(num);
        s.nodes.append(r);
    }

    int radioLinks = 0;
    const QJsonArray links = network.value(QLatin1String("links")).toArray();
    for (const QJsonValue& v : links) {
        const QJsonObject o = v.toObject();
        const int from = o.value(QLatin1String("from")).toInt(0);
        const int to = o.value(QLatin1String("to")).toInt(0);
        if (from == to)
            continue;
        if (!b.resolve(from) || !b.resolve(to))
            continue;
        b.radioLinked.insert(from);
        b.radioLinked.insert(to);
        Link l;
        l.kind = 2;
        l.a = routerId(std::min(from, to));
        l.b = routerId(std::max(from, to));
        if (radioLinks >= kMaxRadioLinks) {
            // Past the bound only the line is left out: its routers still count as heard on the
            // radio, and a pair already drawn or already counted is not counted again.
            Builder::setKey(l);
            // addLink() is not called past the bound, which is why setKey() had to run first for
            // this lookup.
            if (!b.linkIndex.contains(l.key) && !s.cutLinks.contains(l.key)) {
                s.cutLinks.insert(l.key);
                ++s.droppedLinks;
            }
            continue;
        }
        l.metric = o.value(QLatin1String("metric")).toInt(-1);
        const QJsonValue rtt = o.value(QLatin1String("rtt"));
        // The value may come as a number or as text; text that does not parse becomes 0 and so
        // ends as -1, unknown.
        l.rtt = rtt.isDouble() ? rtt.toDouble() : rtt.toString().toDouble();
        if (!(l.rtt > 0) || !std::isfinite(l.rtt)) // also NaN and "inf"
            l.rtt = -1;
        l.confirmed = o.value(QLatin1String("confirmed")).toBool(true);
        const qsizetype before = s.links.size();
        b.addLink(l);
        // Counts only pairs that are new, so a pair reported from both ends uses up one place
        // under the bound.
        if (s.links.size() > before)
            ++radioLinks;
    }

    bool haveSelf = false;
    QSet<QString> clientIds;
    int clients = 0;
    const QJsonArray feedClients = network.value(QLatin1String("clients")).toArray();
    for (const QJsonValue& v : feedClients) {
        const QJsonObject o = v.toObject();
        const QString name = o.value(QLatin1String("name")).toString();
        const QString wgIp = o.value(QLatin1String("wg_ip")).toString();
        if (name.isEmpty() && wgIp.isEmpty())
            continue;
        Node c;
        c.kind = 2;
        c.hostname = name;
        c.address = wgIp;
        c.num = clientFromWgAddress(wgIp);
        c.label = name.isEmpty() ? wgIp : name;
        c.handshakeAgo = handshakeOf(o);
        c.online = onlineOf(o, c.handshakeAgo);
        // An address outside the client range gives num 0, so without the test for selfNumber > 0
        // an unknown own number would match it. This computer's online state and handshake come
        // from its own status, not from the feed, and it does not count towards kMaxClients.
        if (selfNumber > 0 && c.num == selfNumber && !haveSelf) {
            haveSelf = true;
            c.id = QStringLiteral("self");
            c.isSelf = true;
            c.label = youText();
            if (!selfName.isEmpty())
                c.hostname = selfName;
            c.online = s.vpnUp || s.standbyRouter > 0;
            c.handshakeAgo = hubHandshake;
        } else {
            // The prefix keeps feed names apart from the fixed ids: a client called "self" becomes
            // "c:self".
            c.id = QStringLiteral("c:%1").arg(name.isEmpty() ? wgIp : name);
            if (clientIds.contains(c.id))
                continue;
            if (clients >= kMaxClients) {
                ++s.droppedClients;
                continue;
            }
            clientIds.insert(c.id);
            ++clients;
        }
        s.nodes.append(c);
    }
    // The feed may not list this computer; it is then added from its number alone.
    if (selfNumber > 0 && !haveSelf) {
        Node c;
        c.kind = 2;
        c.id = QStringLiteral("self");
        c.isSelf = true;
        c.num = selfNumber;
        c.hostname = selfName;
        c.label = youText();
        c.address = QStringLiteral("10.0.0.%1").arg(selfNumber);
        c.online = s.vpnUp || s.standbyRouter > 0;
        c.handshakeAgo = hubHandshake;
        s.nodes.append(c);
        haveSelf = true;
    }

    for (const Node& n : std::as_const(s.nodes)) {
        Link l;
        l.b = QStringLiteral("vps");
        l.a = n.id;
        // Routers added by resolve() get no hub link. For listed ones a handshake of 200 draws a
        // stale link and 700 none; an unknown handshake draws a fresh one if the router is online.
        if (n.kind == 1 && b.listed.contains(n.num)) {
            l.kind = 0;
            if (n.handshakeAgo >= 600)
                continue;
            if (n.handshakeAgo < 0 && !n.online)
                continue;
            l.stale = n.handshakeAgo >= 150;
            b.addLink(l);
        } else if (n.kind == 2) {
            // This computer's line is added below as kind 5 or 6 in these cases; a kind 1 link
            // would double it.
            if (n.isSelf && (s.vpnUp || s.standbyRouter != 0))
                continue;
            l.kind = 1;
            l.online = n.online;
            b.addLink(l);
        }
    }

    const QString self = QStringLiteral("self");
    if (haveSelf && !s.disconnected) {
        if (s.standbyRouter != 0) {
            Node* r = b.resolve(s.standbyRouter);
            const QString host = standby.value(QLatin1String("hostname")).toString();
            // The standby's host name only fills a gap; a name from the feed stays.
            if (r && r->hostname.isEmpty() && !host.isEmpty()) {
                r->hostname = host;
                r->label = host;
            }
            Link l;
            l.kind = 6;
            l.a = self;
            l.b = routerId(s.standbyRouter);
            b.addLink(l);
        } else {
            const QJsonArray neighbours = status.value(QLatin1String("radio"))
                                              .toObject()
                                              .value(QLatin1String("neighbours"))
                                              .toArray();
            for (const QJsonValue& v : neighbours) {
                const QJsonObject o = v.toObject();
                // "address" is the neighbour's IPv6 link-local address; its router shows in
                // the IPv4 next hop of its routes.
                const int num =
                    routerFromRadioAddress(o.value(QLatin1String("nextHop")).toString());
                Node* r = b.resolve(num);
                if (!r)
                    continue;
                r->rxcost = o.value(QLatin1String("rxcost")).toInt(-1);
                r->lastHelloAgoMs = numberOr(o.value(QLatin1String("lastHelloAgoMs")), -1);
                Link l;
                l.kind = 3;
                l.a = self;
                l.b = r->id;
                l.metric = r->rxcost;
                // A missing cost (-1) or 65535 leaves the line unconfirmed, and the state pass
                // below does not take such a cost as a sign of radio either.
                l.confirmed = r->rxcost >= 0 && r->rxcost < 65535;
                b.addLink(l);
            }
            s.paths = activePaths(status);
            for (const ActivePath& p : std::as_const(s.paths)) {
                if (p.path == QLatin1String("radio")) {
                    if (!b.resolve(p.viaRouter) || !b.resolve(p.board))
                        continue;
                    Link l;
                    l.kind = 4;
                    l.a = self;
                    l.b = routerId(p.viaRouter);
                    l.metric = p.metric;
                    l.boards = {p.board};
                    b.addLink(l);
                    // Board 7 by way of router 5 gives self to r5 and r5 to r7; board 5 by way of
                    // itself needs only the first. If both are active they share the link from
                    // self to r5, whose boards become 5 and 7.
                    if (p.board != p.viaRouter) {
                        l.a = routerId(p.viaRouter);
                        l.b = routerId(p.board);
                        b.addLink(l);
                    }
                } else if (s.vpnUp) {
                    Link l;
                    l.kind = 5;
                    l.a = self;
                    l.b = QStringLiteral("vps");
                    l.boards = {p.board};
                    b.addLink(l);
                }
            }
            // Shows the tunnel even when no board uses it. If a board does, the key exists already
            // and this adds nothing.
            if (s.vpnUp) {
                Link l;
                l.kind = 5;
                l.a = self;
                l.b = QStringLiteral("vps");
                b.addLink(l);
            }
        }
    }

    QSet<int> onPath;
    for (const ActivePath& p : std::as_const(s.paths)) {
        if (p.path != QLatin1String("radio"))
            continue;
        if (p.board != 0)
            onPath.insert(p.board);
        if (p.viaRouter != 0)
            onPath.insert(p.viaRouter);
    }
    // Has to follow the neighbours and paths, which add routers and set rxcost. With radio, state
    // is 0 online and 2 offline; without, 3 offline and 1 online, or 0 if the scene is degraded.
    // The hub keeps the state set above.
    for (Node& n : s.nodes) {
        if (n.kind == 1) {
            if (b.radioLinked.contains(n.num) || onPath.contains(n.num) ||
                (n.rxcost >= 0 && n.rxcost <= 65534)) {
                n.hasRadio = true;
                n.radioOnly = !n.online;
                n.state = n.online ? 0 : 2;
            } else {
                n.hasRadio = false;
                n.radioOnly = false;
                n.state = n.online ? (s.degraded ? 0 : 1) : 3;
            }
        } else if (n.kind == 2) {
            n.state = n.online ? 0 : 3;
        }
    }

    placeNodes(s);
    return s;
}

// Equal for scenes with the same node ids and radio pairs, whatever their order in the feed, for
// example "r2,r3,self,vps::r2-r3". Metrics, names of routers and online states do not affect it.
QString topologyKey(const Scene& scene) {
    QStringList ids;
    ids.reserve(scene.nodes.size());
    for (const Node& n : scene.nodes)
        ids.append(n.id);
    ids.sort(Qt::CaseSensitive);
    QStringList radio;
    for (const Link& l : scene.links) {
        if (l.kind == 2)
            radio.append(l.a + QLatin1Char('-') + l.b);
    }
    radio.sort(Qt::CaseSensitive);
    return ids.join(QLatin1Char(',')) + QLatin1String("::") + radio.join(QLatin1Char(','));
}

// A selected node outranks a hovered one, and a hovered link counts only when there is neither.
// Without any of them the focus stays inactive.
Focus focusOf(const Scene& scene, const QString& selectedId, const QString& hoverNode,
              int hoverLink) {
    Focus f;
    const QString id = selectedId.isEmpty() ? hoverNode : selectedId;
    auto addLink = [&](int i) {
        f.links.insert(i);
        f.nodes.insert(scene.links.at(i).a);
        f.nodes.insert(scene.links.at(i).b);
    };
    if (id.isEmpty()) {
        if (hoverLink >= 0 && hoverLink < scene.links.size()) {
            f.active = true;
            addLink(hoverLink);
        }
        return f;
    }
    f.active = true;
    f.nodes.insert(id);
    for (int i = 0; i < scene.links.size(); ++i) {
        const Link& l = scene.links.at(i);
        if (l.a == id || l.b == id)
            addLink(i);
    }
    const Node* n = scene.node(id);
    // A router also lights the whole way to its board, including links that do not touch it: for
    // r7 reached through r5, the link from self to r5 too. Links added twice do no harm, as the
    // indexes are kept in a set.
    if (n && n->kind == 1) {
        for (const ActivePath& p : scene.paths) {
            if (p.board != n->num)
                continue;
            const bool radio = p.path == QLatin1String("radio");
            for (int i = 0; i < scene.links.size(); ++i) {
                const Link& l = scene.links.at(i);
                if (radio ? (l.kind == 4 && l.boards.contains(p.board))
                          : (l.kind == 5 || (l.kind == 0 && (l.a == id || l.b == id))))
                    addLink(i);
            }
        }
    }
    return f;
}

} // namespace netmap
