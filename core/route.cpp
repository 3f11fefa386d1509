#include "route.h"

namespace qelmor {

QString Route::toString() const {
    QString s = dst.toString();
    if (gateway != 0)
        s += QStringLiteral(" via ") + ipv4ToString(gateway);
    s += QStringLiteral(" if %1 metric %2").arg(ifindex).arg(metric);
    return s;
}

RouteDiff diffRoutes(const QList<Route>& desired, const QList<Route>& current) {
    // Linear search on purpose: the lists are a few dozen routes and order must be kept.
    RouteDiff d;
    for (const Route& r : desired) {
        if (!current.contains(r) && !d.toAdd.contains(r))
            d.toAdd.append(r);
    }
    for (const Route& r : current) {
        if (!desired.contains(r) && !d.toRemove.contains(r))
            d.toRemove.append(r);
    }
    return d;
}

} // namespace qelmor
