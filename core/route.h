#pragma once

#include "ipv4.h"

#include <QList>
#include <QString>

namespace qelmor {

// Routing protocol number that marks the routes this system installs (main table).
inline constexpr int kRouteProtocol = 99;
inline constexpr int kMainTable = 254;
inline constexpr int kTunnelMetric = 300;
inline constexpr int kRadioMetric = 100;

struct Route {
    Ipv4Prefix dst;
    quint32 gateway = 0; // 0 = on the link
    int ifindex = 0;
    int metric = 0;

    QString toString() const;
    bool operator==(const Route& o) const {
        return dst == o.dst && gateway == o.gateway && ifindex == o.ifindex && metric == o.metric;
    }
    bool operator!=(const Route& o) const { return !(*this == o); }
};

struct RouteDiff {
    QList<Route> toAdd;
    QList<Route> toRemove;
};

RouteDiff diffRoutes(const QList<Route>& desired, const QList<Route>& current);

} // namespace qelmor
