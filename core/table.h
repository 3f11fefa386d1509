#pragma once

#include "ipv4.h"
#include "packet.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <array>
#include <limits>

namespace qelmor {
namespace babel {

inline constexpr int kInfiniteMetric = 0xFFFF;
// Babel is unauthenticated: whoever is on the mesh could make the table grow without end.
inline constexpr int kMaxNeighbours = 1024;
inline constexpr int kMaxRoutes = 4096;

struct NeighbourView {
    int ifindex = 0;
    QHostAddress address;
    quint16 reach = 0;
    int rxcost = kInfiniteMetric;
    int helloIntervalMs = 0;
    qint64 lastHelloAgoMs = 0;
    int routes = 0; // routes with a finite metric
    // The IPv4 next hop of those routes, which names the router behind an IPv6 link-local
    // sender: the one most of them carry, the lowest of equals; 0 when it announces none.
    quint32 nextHop = 0;
};

struct RouteView {
    Ipv4Prefix prefix;
    int ifindex = 0;
    QHostAddress neighbour;
    quint32 nextHop = 0;
    int refMetric = kInfiniteMetric; // advertised
    int rxcost = kInfiniteMetric;    // the neighbour's now
    int metric = kInfiniteMetric;    // refMetric + rxcost, capped
    quint16 seqno = 0;
    QByteArray routerId;
};

// What the routers on the radio mesh announce, heard passively: per-sender Hello histories
// and the routes each sender announces. Every time is the caller's monotonic `now` in ms.
class Table {
public:
    struct Neighbour {
        int ifindex = 0;
        QHostAddress address;
        quint16 reach = 0; // bit 15 = newest Hello interval
        quint16 lastSeqno = 0;
        int missed = 0; // zeros shifted in by tick() since the last Hello
        int helloIntervalMs = 0;
        qint64 lastHelloAt = 0;
        qint64 helloDeadline = 0; // 0 = the sender announced no interval
    };

    struct Route {
        QString neighbour; // neighbour key
        Ipv4Prefix prefix;
        int metric = kInfiniteMetric; // advertised; 65535 = retracted
        quint16 seqno = 0;
        QByteArray routerId;
        quint32 nextHop = 0;
        qint64 expiresAt = 0;
    };

    void onPacket(int ifindex, const QHostAddress& from, const Packet& packet, qint64 now);
    void tick(qint64 now);
    bool heardOn(int ifindex, qint64 now, qint64 windowMs) const;
    void clearInterface(int ifindex);
    // Forgets neighbours and routes; the counters stay.
    void clear();

    // Sorted by interface, then address text.
    QList<NeighbourView> neighbours(qint64 now) const;
    // Sorted by prefix address (unsigned), prefix length, then neighbour address text.
    QList<RouteView> routes(qint64 now) const;

    int rxcost(const Neighbour& n, qint64 now) const;
    void onHello(const QString& neighbourKey, int ifindex, const QHostAddress& from,
                 const Hello& hello, qint64 now);
    void flushNeighbour(const QString& neighbourKey);

    static QString keyOf(int ifindex, const QHostAddress& address);
    static QString routeKey(const QString& neighbourKey, const Ipv4Prefix& prefix);

private:
    // No route expires before this; tick() looks at the routes only from then on.
    qint64 nextExpiryAt = 0;
    // Per neighbour key the number of its finite routes and their most common next hop, as of
    // the change count announcedOf: the routes move far less often than neighbours() is asked.
    struct Announced {
        int routes = 0;
        quint32 nextHop = 0;
    };
    mutable QHash<QString, Announced> announced;
    mutable quint64 announcedOf = 0;
    mutable bool announcedValid = false;
    // The keys of the last senders heard: a mesh has a handful, each heard every few seconds,
    // and an address's text is dear to make.
    struct SenderKey {
        int ifindex = 0;
        QHostAddress address;
        QString key;
    };
    std::array<SenderKey, 8> senderKeys;
    // What boundsNews last told, and when.
    quint64 neighboursIgnoredTold = 0;
    quint64 routesIgnoredTold = 0;
    qint64 boundsToldAt = std::numeric_limits<qint64>::min();
    size_t nextSenderKey = 0;
    QString senderKey(int ifindex, const QHostAddress& address);

public:
    QHash<QString, Neighbour> neighbourByKey;
    QHash<QString, Route> routeByKey;

    // Raised whenever what routes() gives the path selector may differ: a route comes or goes,
    // changes its metric or next hop, or a neighbour's history or cost changes. Between two
    // values only time changes the routes, at nextCostChangeAt().
    quint64 changes = 0;
    // The first time after now at which a neighbour's rxcost changes by time alone (its last
    // Hello growing old); max() when none will.
    qint64 nextCostChangeAt(qint64 now) const;

    // New neighbours and routes ignored at the bounds; known ones are kept and refreshed.
    quint64 neighboursIgnored = 0;
    quint64 routesIgnored = 0;
    // A line on what was ignored since the last one, at most once a minute; empty otherwise.
    QString boundsNews(qint64 now);

    quint64 packets = 0;
    quint64 malformed = 0; // raised by the caller, together with packets
    quint64 rejectedPrefixes = 0;
    quint64 updatesWithoutHello = 0;
};

} // namespace babel
} // namespace qelmor
