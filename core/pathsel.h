#pragma once

#include "ipv4.h"
#include "route.h"
#include "table.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <limits>

namespace qelmor {

inline constexpr int kPathVpn = 0;
inline constexpr int kPathRadio = 1;

struct PathDecision {
    Ipv4Prefix prefix;
    int path = kPathVpn;
    quint32 via = 0;        // radio next hop while on radio
    QHostAddress neighbour; // best radio neighbour while a finite candidate exists
    int radioMetric = babel::kInfiniteMetric;
    int vpnMetric = babel::kInfiniteMetric;
    qint64 lastSwitchAt = 0;
};

struct PathEvent {
    Ipv4Prefix prefix;
    int from = kPathVpn;
    int to = kPathVpn;
    quint32 via = 0;
    int radioMetric = babel::kInfiniteMetric;
};

// Chooses per router prefix between the VPN and the radio path from the babel routes it is fed
// on every tick. Every time is the caller's monotonic `now` in ms.
class PathSelector {
public:
    struct Smoothed {
        int value = babel::kInfiniteMetric;
        qint64 at = 0;
        quint64 seenIn = 0;   // the update that last sampled it
        bool settled = false; // the last sample left the value at that sample
    };

    struct State {
        PathDecision decision;
        qint64 radioBetterSince = -1;
        qint64 lastSeenAt = 0;
        bool decided = false;
        bool radioUsed = false;
        bool seen = false; // had a radio candidate in the last update
    };

    QList<PathEvent> update(const QList<babel::RouteView>& routes, const Ipv4Prefix& radioSubnet,
                            bool vpnAlive, qint64 now);
    // Sorted by prefix address (unsigned), then length.
    QList<PathDecision> decisions() const;
    // One route per prefix on radio, sorted like decisions().
    QList<Route> desiredRadioRoutes(int ifindex, int metric) const;
    int smooth(const QString& key, int metric, qint64 now);
    // A tick whose input equals that of the last update, before nextUpdateAt: nothing would
    // change but the times of last samples and sightings, which the next update catches up on.
    void sameInput(qint64 now) { quietAt = now; }

    // From when on an update with the last input would change something: a smoothed metric
    // still on its way, a hold running out, a prefix to forget. max() when never.
    qint64 nextUpdateAt = 0;
    // Raised whenever decisions() may give something else.
    quint64 changes = 0;

    int halfLifeMs = 1000; // <= 0: no smoothing
    int holdMs = 3000;
    int vpnMetric = 256;
    qint64 forgetAfterMs = 60000;
    Ipv4Prefix tunnelSubnet = Ipv4Prefix(0x0A000000u, 24);

    QHash<QString, Smoothed> smoothing; // "prefix|neighbour address"
    QHash<Ipv4Prefix, State> states;

private:
    int smoothEntry(Smoothed& entry, int metric, qint64 now) const;

    quint64 updates = 0;
    qint64 quietAt = std::numeric_limits<qint64>::min();
    // The last routes desiredRadioRoutes gathered, and the same sorted: a table that stays as
    // it was need not be sorted again.
    mutable QList<Route> radioRoutesIn;
    mutable QList<Route> radioRoutesSorted;
};

} // namespace qelmor
