/*
 * Turns received packets into two tables, neighbours with a 16-bit Hello history and the routes
 * they announce, and hands out sorted snapshots of both. onPacket() feeds Hellos to onHello()
 * first, then stores Updates from senders that have a history. tick() must be called regularly: it
 * shifts in missed Hellos, drops neighbours whose history has emptied together with their routes,
 * and expires old routes. The counter `changes` ties the parts together, since neighbours()
 * recounts its per-neighbour route summary only when it has moved. Nothing here locks, and
 * neighbours() writes its cache although const, so concurrent calls need outside locking.
 */
#include "table.h"

#include "addressing.h"

#include <QStringView>

#include <algorithm>
#include <limits>
#include <vector>

namespace qelmor {
namespace babel {

namespace {

constexpr int kNominalRxcost = 96;
// The limit is inclusive: rxcost() accepts a Hello of exactly this age, and nextCostChangeAt()
// adds 1 to match. Change both together.
constexpr qint64 kHelloStaleMs = 179999;
constexpr qint64 kMinRouteLifetimeMs = 3500;

// The address text inside a neighbour key ("ifindex|address"): the same as
// QHostAddress::toString() of the neighbour, without making it again.
QStringView addressTextOfKey(const QString& key) {
    // The number before the separator holds no '|', so the first one found is the separator. The
    // view points into the key's storage and must not outlive it.
    return QStringView(key).mid(key.indexOf(QLatin1Char('|')) + 1);
}

} // namespace

// The interface is part of the key, so one address heard on two interfaces makes two neighbours
// with separate histories.
QString Table::keyOf(int ifindex, const QHostAddress& address) {
    return QString::number(ifindex) + QLatin1Char('|') + address.toString();
}

// One entry per neighbour and prefix: several neighbours announcing the same prefix keep separate
// routes, while a repeated Update from one of them finds its old entry.
QString Table::routeKey(const QString& neighbourKey, const Ipv4Prefix& prefix) {
    const QString text = prefix.toString();
    QString key;
    key.reserve(neighbourKey.size() + 1 + text.size());
    key += neighbourKey;
    key += QLatin1Char('|');
    key += text;
    return key;
}

// Looks through the eight cached senders and builds the text only on a miss. The cache need not be
// emptied with the tables, as a key depends on nothing but interface and address.
QString Table::senderKey(int ifindex, const QHostAddress& address) {
    for (const SenderKey& s : senderKeys) {
        // An empty key marks an unused slot. The scope is compared because the address text
        // includes it; a slot differing only there would give another sender's key.
        if (s.ifindex == ifindex && !s.key.isEmpty() && s.address == address &&
            s.address.protocol() == address.protocol() && s.address.scopeId() == address.scopeId())
            return s.key;
    }
    SenderKey& s = senderKeys[nextSenderKey];
    // Slots are overwritten in turn, 7 being followed by 0, regardless of which was used last.
    nextSenderKey = (nextSenderKey + 1) % senderKeys.size();
    s = {ifindex, address, keyOf(ifindex, address)};
    return s.key;
}

void Table::onPacket(int ifindex, const QHostAddress& from, const Packet& packet, qint64 now) {
    ++packets;
    const QString key = senderKey(ifindex, from);
    for (const Hello& hello : packet.hellos) {
        if (!hello.unicast)
            onHello(key, ifindex, from, hello, now);
    }
    if (packet.updates.isEmpty())
        return;

    // Decided once, after this packet's own Hellos, so a first Hello carries its Updates.
    const auto nit = neighbourByKey.constFind(key);
    // False also when the neighbour was turned away at the table bound, so its Updates are counted
    // and skipped, wildcards included.
    const bool hasHistory = nit != neighbourByKey.constEnd() && nit->reach != 0;
    // Stands in for an Update without a next hop of its own. With an IPv6 sender it is 0, meaning
    // no IPv4 next hop is known.
    const quint32 from4 =
        from.protocol() == QAbstractSocket::IPv4Protocol ? from.toIPv4Address() : 0;

    for (const Update& u : packet.updates) {
        if (!hasHistory) {
            ++updatesWithoutHello;
            continue;
        }
        // Only a wildcard retraction has an effect. It marks this sender's routes unreachable but
        // leaves them in the table until their old expiry.
        if (u.wildcard) {
            if (u.metric != kInfiniteMetric)
                continue;
            for (Route& r : routeByKey) {
                if (r.neighbour == key && r.metric != kInfiniteMetric) {
                    r.metric = kInfiniteMetric;
                    ++changes;
                }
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
            // Only new routes meet the bound; in a full table known ones are still refreshed and
            // retracted.
            if (routeByKey.size() >= kMaxRoutes) {
                ++routesIgnored;
                continue;
            }
            rit = routeByKey.insert(rk, Route());
            rit->neighbour = key;
            rit->prefix = u.prefix;
            ++changes;
        }
        const quint32 nextHop = u.nextHop != 0 ? u.nextHop : from4;
        // A plain refresh, with only a new seqno, router id or lifetime, does not count as a
        // change. A new route with a finite metric counts twice, which does no harm where the
        // counter is only compared for equality.
        if (rit->metric != u.metric || rit->nextHop != nextHop)
            ++changes;
        rit->metric = u.metric;
        rit->seqno = u.seqno;
        rit->routerId = u.routerId;
        rit->nextHop = nextHop;
        // The interval is in hundredths of a second, so this is 3.5 intervals in ms: 400 (4 s)
        // gives 14000, while 50 would give 1750 and is raised to 3500.
        rit->expiresAt = now + std::max<qint64>(35 * qint64(u.interval), kMinRouteLifetimeMs);
        // Only ever lowered here. Refreshing the earliest route leaves the value too early, which
        // costs tick() one needless walk before it is worked out again.
        nextExpiryAt = std::min(nextExpiryAt, rit->expiresAt);
    }
}

void Table::onHello(const QString& neighbourKey, int ifindex, const QHostAddress& from,
                    const Hello& hello, qint64 now) {
    auto it = neighbourByKey.find(neighbourKey);
    if (it == neighbourByKey.end()) {
        if (neighbourByKey.size() >= kMaxNeighbours) {
            ++neighboursIgnored;
            return;
        }
        it = neighbourByKey.insert(neighbourKey, Neighbour());
        it->ifindex = ifindex;
        it->address = from;
    }
    Neighbour& n = *it;
    // Taken before the update, so that a steady neighbour, whose full history stays 0xFFFF, does
    // not raise `changes` with every Hello.
    const quint16 reachBefore = n.reach;
    const int costBefore = rxcost(n, now);
    const quint16 s = hello.seqno;
    if (n.reach == 0) {
        n.reach = 0x8000;
    } else {
        // The signed 16-bit difference survives wrap-around: 2 after 65535 gives 3. A step back or
        // a jump beyond 16 restarts the history with this one Hello.
        const int d = qint16(quint16(s - n.lastSeqno));
        if (d == 0)
            return; // duplicate
        if (d < 0 || d > 16) {
            n.reach = 0x8000;
        } else {
            const int lost = d - 1;
            // tick() may already have shifted in some of the lost Hellos, so only the rest are
            // added. With reach 0x6000, missed 1 and d 3, two were lost: one more shift gives
            // 0x3000, and the new Hello makes it 0x9800.
            if (lost > n.missed)
                n.reach = quint16(n.reach >> (lost - n.missed));
            n.reach = quint16((n.reach >> 1) | 0x8000);
        }
    }
    n.lastSeqno = s;
    n.missed = 0;
    n.helloIntervalMs = 10 * int(hello.interval);
    n.lastHelloAt = now;
    // The first miss is counted after 1.5 intervals, leaving room for jitter. At 0 tick() counts
    // no misses, and only the age test in rxcost() makes the neighbour unusable.
    n.helloDeadline = hello.interval != 0 ? now + 15 * qint64(hello.interval) : 0;
    if (n.reach != reachBefore || rxcost(n, now) != costBefore)
        ++changes;
}

void Table::tick(qint64 now) {
    // Collected first, because flushNeighbour() removes from the hash being walked here.
    QList<QString> dead;
    for (auto it = neighbourByKey.begin(); it != neighbourByKey.end(); ++it) {
        Neighbour& n = *it;
        if (n.helloDeadline > 0) {
            // At most 16 rounds: each one empties one bit of reach.
            while (n.helloDeadline <= now && n.reach != 0) {
                ++n.missed;
                n.reach = quint16(n.reach >> 1);
                // A late tick catches up on each missed interval. With Hellos every 4 s, the last
                // at 0, the deadlines are 6000, 10000 and 14000; a tick at 14500 counts three
                // misses and leaves 18000. The floor of 100 keeps a tiny interval from emptying
                // the history at a short pause.
                n.helloDeadline += std::max(n.helloIntervalMs, 100);
                ++changes;
            }
        }
        if (n.reach == 0)
            dead.append(it.key());
    }
    for (const QString& key : dead)
        flushNeighbour(key);
    // Routes are refreshed every few seconds and expire far less often: they are walked only
    // once the earliest expiry may have come.
    if (nextExpiryAt > now)
        return;
    // Worked out from the surviving routes. With none left it stays at the maximum, and later
    // ticks skip the walk until onPacket() lowers it.
    qint64 next = std::numeric_limits<qint64>::max();
    const qsizetype expired =
        routeByKey.removeIf([now, &next](const QHash<QString, Route>::iterator& it) {
            if (it->expiresAt <= now)
                return true;
            next = std::min(next, it->expiresAt);
            return false;
        });
    nextExpiryAt = next;
    if (expired > 0)
        ++changes;
}

QString Table::boundsNews(qint64 now) {
    constexpr qint64 kEveryMs = 60000;
    const quint64 neighbours = neighboursIgnored - neighboursIgnoredTold;
    const quint64 routes = routesIgnored - routesIgnoredTold;
    // The "never told" value must be tested before the subtraction, which would overflow with it.
    // Counts held back by the time limit are not lost: 3 ignored 20 s after a line appear in the
    // next one.
    if ((neighbours == 0 && routes == 0) ||
        (boundsToldAt != std::numeric_limits<qint64>::min() && now - boundsToldAt < kEveryMs))
        return {};
    neighboursIgnoredTold = neighboursIgnored;
    routesIgnoredTold = routesIgnored;
    boundsToldAt = now;
    return QStringLiteral("Radio: %1 new neighbours and %2 new routes ignored, the table holds at "
                          "most %3 neighbours and %4 routes")
        .arg(neighbours)
        .arg(routes)
        .arg(kMaxNeighbours)
        .arg(kMaxRoutes);
}

qint64 Table::nextCostChangeAt(qint64 now) const {
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Neighbour& n : neighbourByKey) {
        // A neighbour already at infinite cost is left out, since time alone cannot improve it.
        // For a Hello at 1000 the cost still holds at 180999 and changes at 181000.
        if (rxcost(n, now) != kInfiniteMetric)
            next = std::min(next, n.lastHelloAt + kHelloStaleMs + 1);
    }
    return next;
}

bool Table::heardOn(int ifindex, qint64 now, qint64 windowMs) const {
    for (const Neighbour& n : neighbourByKey) {
        if (n.ifindex == ifindex && now - n.lastHelloAt <= windowMs)
            return true;
    }
    return false;
}

// The key is read again after the neighbour is removed, so pass a copy, as the callers here do,
// not a reference to the key inside neighbourByKey.
void Table::flushNeighbour(const QString& neighbourKey) {
    ++changes;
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
    ++changes;
    neighbourByKey.clear();
    routeByKey.clear();
}

// Usable means at least two of the three newest Hello slots are filled and the last Hello is not
// stale. 0xA000 qualifies; 0x9000 does not, and neither does a first Hello alone (0x8000).
int Table::rxcost(const Neighbour& n, qint64 now) const {
    const int newest =
        ((n.reach & 0x8000) ? 1 : 0) + ((n.reach & 0x4000) ? 1 : 0) + ((n.reach & 0x2000) ? 1 : 0);
    if (newest >= 2 && now - n.lastHelloAt <= kHelloStaleMs)
        return kNominalRxcost;
    return kInfiniteMetric;
}

QList<NeighbourView> Table::neighbours(qint64 now) const {
    if (!announcedValid || announcedOf != changes) {
        struct Count {
            int routes = 0;
            QHash<quint32, int> byNextHop;
        };
        QHash<QString, Count> counts;
        for (const Route& r : routeByKey) {
            if (r.metric < kInfiniteMetric) {
                Count& a = counts[r.neighbour];
                ++a.routes;
                // A route without a next hop counts as a route but has no say in which next hop is
                // shown.
                if (r.nextHop != 0)
                    ++a.byNextHop[r.nextHop];
            }
        }
        announced.clear();
        for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
            quint32 best = 0;
            int most = 0;
            for (auto h = it->byNextHop.cbegin(); h != it->byNextHop.cend(); ++h) {
                // The tie rule makes the result independent of the hash's iteration order.
                if (h.value() > most || (h.value() == most && h.key() < best)) {
                    best = h.key();
                    most = h.value();
                }
            }
            announced.insert(it.key(), Announced{it->routes, best});
        }
        announcedOf = changes;
        announcedValid = true;
    }

    struct Item {
        int ifindex;
        // Points into the keys of neighbourByKey, which must stay unchanged until the sort is
        // done.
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
        const auto a = announced.constFind(it.key());
        if (a != announced.cend()) {
            v.routes = a->routes;
            v.nextHop = a->nextHop;
        }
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
    // Everything about a neighbour once per call, including its place in address-text order, so
    // that sorting compares plain numbers.
    struct NeighbourInfo {
        const Neighbour* n;
        QStringView text;
        int rxcost;
        quint32 rank;
    };
    std::vector<NeighbourInfo> infos;
    infos.reserve(size_t(neighbourByKey.size()));
    QHash<QString, int> indexOfKey;
    indexOfKey.reserve(neighbourByKey.size());
    for (auto it = neighbourByKey.cbegin(); it != neighbourByKey.cend(); ++it) {
        indexOfKey.insert(it.key(), int(infos.size()));
        infos.push_back({&*it, addressTextOfKey(it.key()), rxcost(*it, now), 0});
    }
    std::vector<int> byText(infos.size());
    for (size_t i = 0; i < byText.size(); ++i)
        byText[i] = int(i);
    std::sort(byText.begin(), byText.end(),
              [&infos](int a, int b) { return infos[a].text.compare(infos[b].text) < 0; });
    // The place in the sorted list becomes the rank, so the address texts are not compared again
    // for each route.
    for (size_t k = 0; k < byText.size(); ++k)
        infos[byText[k]].rank = quint32(k);

    struct Item {
        quint64 order; // prefix address, prefix length, neighbour rank
        const Route* route;
        int neighbour;
    };
    std::vector<Item> items;
    items.reserve(size_t(routeByKey.size()));
    for (const Route& r : routeByKey) {
        const auto f = indexOfKey.constFind(r.neighbour);
        if (f == indexOfKey.constEnd())
            continue; // routes go with their neighbour; never expected
        const quint64 order = (quint64(r.prefix.addr) << 32) |
                              (quint64(quint32(r.prefix.len) & 0xFF) << 24) |
                              (infos[size_t(*f)].rank & 0xFFFFFF);
        items.push_back({order, &r, *f});
    }
    std::sort(items.begin(), items.end(),
              [](const Item& a, const Item& b) { return a.order < b.order; });

    QList<RouteView> out;
    out.reserve(qsizetype(items.size()));
    for (const Item& item : items) {
        const Route& r = *item.route;
        const NeighbourInfo& info = infos[size_t(item.neighbour)];
        // Built whole: a default QHostAddress would allocate only to be overwritten.
        out.append(RouteView{r.prefix, info.n->ifindex, info.n->address, r.nextHop, r.metric,
                             info.rxcost, std::min(r.metric + info.rxcost, kInfiniteMetric),
                             r.seqno, r.routerId});
    }
    return out;
}

} // namespace babel
} // namespace qelmor
