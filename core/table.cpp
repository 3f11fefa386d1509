#include "table.h"

#include "addressing.h"

#include <QStringView>

#include <algorithm>
#include <vector>

namespace qelmor {
namespace babel {

namespace {

constexpr int kNominalRxcost = 96;
constexpr qint64 kHelloStaleMs = 179999;
constexpr qint64 kMinRouteLifetimeMs = 3500;

// The address text inside a neighbour key ("ifindex|address"): the same as
// QHostAddress::toString() of the neighbour, without making it again.
QStringView addressTextOfKey(const QString& key) {
    return QStringView(key).mid(key.indexOf(QLatin1Char('|')) + 1);
}

} // namespace

QString Table::keyOf(int ifindex, const QHostAddress& address) {
    return QString::number(ifindex) + QLatin1Char('|') + address.toString();
}

QString Table::routeKey(const QString& neighbourKey, const Ipv4Prefix& prefix) {
    return neighbourKey + QLatin1Char('|') + prefix.toString();
}

void Table::onPacket(int ifindex, const QHostAddress& from, const Packet& packet, qint64 now) {
    ++packets;
    const QString key = keyOf(ifindex, from);
    for (const Hello& hello : packet.hellos) {
        if (!hello.unicast)
            onHello(key, ifindex, from, hello, now);
    }
    if (packet.updates.isEmpty())
        return;

    // Decided once, after this packet's own Hellos, so a first Hello carries its Updates.
    const auto nit = neighbourByKey.constFind(key);
    const bool hasHistory = nit != neighbourByKey.constEnd() && nit->reach != 0;
    const quint32 from4 =
        from.protocol() == QAbstractSocket::IPv4Protocol ? from.toIPv4Address() : 0;

    for (const Update& u : packet.updates) {
        if (!hasHistory) {
            ++updatesWithoutHello;
            continue;
        }
        if (u.wildcard) {
            if (u.metric != kInfiniteMetric)
                continue;
            for (Route& r : routeByKey) {
                if (r.neighbour == key)
                    r.metric = kInfiniteMetric;
            }
            continue;
        }
        if (!u.ipv4)
            continue;
        if (!isAcceptedPrefix(u.prefix)) {
            ++rejectedPrefixes;
            continue;
        }
        const QString rk = routeKey(key, u.prefix);
        auto rit = routeByKey.find(rk);
        if (rit == routeByKey.end()) {
            if (u.metric == kInfiniteMetric)
                continue; // retraction of a route we never had
            rit = routeByKey.insert(rk, Route());
            rit->neighbour = key;
            rit->prefix = u.prefix;
        }
        rit->metric = u.metric;
        rit->seqno = u.seqno;
        rit->routerId = u.routerId;
        rit->nextHop = u.nextHop != 0 ? u.nextHop : from4;
        rit->expiresAt = now + std::max<qint64>(35 * qint64(u.interval), kMinRouteLifetimeMs);
    }
}

void Table::onHello(const QString& neighbourKey, int ifindex, const QHostAddress& from,
                    const Hello& hello, qint64 now) {
    auto it = neighbourByKey.find(neighbourKey);
    if (it == neighbourByKey.end()) {
        it = neighbourByKey.insert(neighbourKey, Neighbour());
        it->ifindex = ifindex;
        it->address = from;
    }
    Neighbour& n = *it;
    const quint16 s = hello.seqno;
    if (n.reach == 0) {
        n.reach = 0x8000;
    } else {
        const int d = qint16(quint16(s - n.lastSeqno));
        if (d == 0)
            return; // duplicate
        if (d < 0 || d > 16) {
            n.reach = 0x8000;
        } else {
            const int lost = d - 1;
            if (lost > n.missed)
                n.reach = quint16(n.reach >> (lost - n.missed));
            n.reach = quint16((n.reach >> 1) | 0x8000);
        }
    }
    n.lastSeqno = s;
    n.missed = 0;
    n.helloIntervalMs = 10 * int(hello.interval);
    n.lastHelloAt = now;
    n.helloDeadline = hello.interval != 0 ? now + 15 * qint64(hello.interval) : 0;
}

void Table::tick(qint64 now) {
    QList<QString> dead;
    for (auto it = neighbourByKey.begin(); it != neighbourByKey.end(); ++it) {
        Neighbour& n = *it;
        if (n.helloDeadline > 0) {
            // At most 16 rounds: each one empties one bit of reach.
            while (n.helloDeadline <= now && n.reach != 0) {
                ++n.missed;
                n.reach = quint16(n.reach >> 1);
                n.helloDeadline += std::max(n.helloIntervalMs, 100);
            }
        }
        if (n.reach == 0)
            dead.append(it.key());
    }
    for (const QString& key : dead)
        flushNeighbour(key);
    routeByKey.removeIf(
        [now](const QHash<QString, Route>::iterator& it) { return it->expiresAt <= now; });
}

bool Table::heardOn(int ifindex, qint64 now, qint64 windowMs) const {
    for (const Neighbour& n : neighbourByKey) {
        if (n.ifindex == ifindex && now - n.lastHelloAt <= windowMs)
            return true;
    }
    return false;
}

void Table::flushNeighbour(const QString& neighbourKey) {
    neighbourByKey.remove(neighbourKey);
    routeByKey.removeIf([&neighbourKey](const QHash<QString, Route>::iterator& it) {
        return it->neighbour == neighbourKey;
    });
}

void Table::clearInterface(int ifindex) {
    QList<QString> keys;
    for (auto it = neighbourByKey.cbegin(); it != neighbourByKey.cend(); ++it) {
        if (it->ifindex == ifindex)
            keys.append(it.key());
    }
    for (const QString& key : keys)
        flushNeighbour(key);
}

void Table::clear() {
    neighbourByKey.clear();
    routeByKey.clear();
}

int Table::rxcost(const Neighbour& n, qint64 now) const {
    const int newest =
        ((n.reach & 0x8000) ? 1 : 0) + ((n.reach & 0x4000) ? 1 : 0) + ((n.reach & 0x2000) ? 1 : 0);
    if (newest >= 2 && now - n.lastHelloAt <= kHelloStaleMs)
        return kNominalRxcost;
    return kInfiniteMetric;
}

QList<NeighbourView> Table::neighbours(qint64 now) const {
    QHash<QString, int> finiteRoutes;
    for (const Route& r : routeByKey) {
        if (r.metric < kInfiniteMetric)
            ++finiteRoutes[r.neighbour];
    }

    struct Item {
        int ifindex;
        QStringView text;
        NeighbourView view;
    };
    std::vector<Item> items;
    items.reserve(size_t(neighbourByKey.size()));
    for (auto it = neighbourByKey.cbegin(); it != neighbourByKey.cend(); ++it) {
        const Neighbour& n = *it;
        NeighbourView v;
        v.ifindex = n.ifindex;
        v.address = n.address;
        v.reach = n.reach;
        v.rxcost = rxcost(n, now);
        v.helloIntervalMs = n.helloIntervalMs;
        v.lastHelloAgoMs = now - n.lastHelloAt;
        v.routes = finiteRoutes.value(it.key(), 0);
        items.push_back({n.ifindex, addressTextOfKey(it.key()), std::move(v)});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.ifindex != b.ifindex)
            return a.ifindex < b.ifindex;
        return a.text.compare(b.text) < 0;
    });

    QList<NeighbourView> out;
    out.reserve(qsizetype(items.size()));
    for (Item& item : items)
        out.append(std::move(item.view));
    return out;
}

QList<RouteView> Table::routes(qint64 now) const {
    struct Item {
        quint32 addr;
        int len;
        QStringView text;
        qsizetype index;
    };
    QList<RouteView> views;
    views.reserve(routeByKey.size());
    std::vector<Item> items;
    items.reserve(size_t(routeByKey.size()));
    for (const Route& r : routeByKey) {
        const auto nit = neighbourByKey.constFind(r.neighbour);
        if (nit == neighbourByKey.constEnd())
            continue;
        RouteView v;
        v.prefix = r.prefix;
        v.ifindex = nit->ifindex;
        v.neighbour = nit->address;
        v.nextHop = r.nextHop;
        v.refMetric = r.metric;
        v.rxcost = rxcost(*nit, now);
        v.metric = std::min(v.refMetric + v.rxcost, kInfiniteMetric);
        v.seqno = r.seqno;
        v.routerId = r.routerId;
        items.push_back({r.prefix.addr, r.prefix.len, addressTextOfKey(r.neighbour), views.size()});
        views.append(std::move(v));
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.addr != b.addr)
            return a.addr < b.addr;
        if (a.len != b.len)
            return a.len < b.len;
        return a.text.compare(b.text) < 0;
    });

    QList<RouteView> out;
    out.reserve(views.size());
    for (const Item& item : items)
        out.append(std::move(views[item.index]));
    return out;
}

} // namespace babel
} // namespace qelmor
