// The engine's routes: reconciling what is wanted with what the host has, and the check for routes
// that shadow ours.
#include "engine.h"

#include <QVarLengthArray>

namespace qelmor {

namespace {

// Our routes are listed whatever the kernel says at least this often: the kernel drops routes
// silently with an address or a link, and a notification can be lost.
constexpr qint64 kRouteResyncMs = 10000;

} // namespace

bool Engine::routesDue(qint64 t) {
    // Asked first and always: the answer also covers everything told until now.
    const bool kernelChanged = platform->ownedRoutesChanged();
    const int tunnelIf = configured() && wgStatus.up ? wgStatus.ifindex : 0;
    const bool same = routeInput.valid && routeInput.tunnelIfindex == tunnelIf &&
                      routeInput.allowedIps == config.allowedIps &&
                      routeInput.radioIfindex == radioIfindex &&
                      routeInput.decisions == selector.changes;
    if (same && !kernelChanged && !routesDirty && routeError.isEmpty() &&
        t - lastRouteSync < kRouteResyncMs)
        return false;
    routeInput = RouteInput{true, tunnelIf, config.allowedIps, radioIfindex, selector.changes};
    routesDirty = false;
    lastRouteSync = t;
    return true;
}

void Engine::reconcileRoutes() {
    QList<Route> desired;
    if (configured() && wgStatus.up && wgStatus.ifindex != 0) {
        const QList<Ipv4Prefix> prefixes = config.tunnelRoutes();
        for (const Ipv4Prefix& p : prefixes)
            desired.append(Route{p, 0, wgStatus.ifindex, kTunnelMetric});
    }
    if (radioIfindex != 0)
        desired += selector.desiredRadioRoutes(radioIfindex, kRadioMetric);

    QString listError;
    const QList<Route> current = platform->ownedRoutes(&listError);
    logOnce(QStringLiteral("routelist"), QStringLiteral("warn"),
            listError.isEmpty() ? QString()
                                : QStringLiteral("Cannot list the routes: %1").arg(listError));
    // A failed dump is no empty table: nothing is known of what is installed, so this pass
    // changes nothing and the last result stands until the next tick.
    if (!listError.isEmpty()) {
        desiredRoutes = desired;
        routesDirty = true;
        lastPassClean = false;
        return;
    }
    // The same wish against the same table as in the last pass, which needed nothing: so
    // again, without comparing them route by route.
    if (lastPassClean && desired == lastPassWanted && current == lastPassFound) {
        routeError.clear();
        logOnce(QStringLiteral("routes"), QStringLiteral("error"), QString());
        // The kept list, not the equal new one: who compares with it finds the same at once.
        desiredRoutes = lastPassWanted;
        return;
    }
    const RouteDiff diff = diffRoutes(desired, current);
    lastPassClean = diff.toAdd.isEmpty() && diff.toRemove.isEmpty();
    lastPassWanted = desired;
    lastPassFound = current;

    // Adding first: a moved radio next hop is in place before the old route goes.
    // All at once: the platform looks at the kernel's table once per pass, not once per route.
    QString error;
    const QStringList addErrors =
        diff.toAdd.isEmpty() ? QStringList() : platform->addRoutes(diff.toAdd);
    // Texts that do not pair up with the routes say nothing about any one of them.
    if (addErrors.size() != diff.toAdd.size())
        error = QStringLiteral("the platform answered %1 of %2 routes")
                    .arg(addErrors.size())
                    .arg(diff.toAdd.size());
    for (qsizetype i = 0; i < diff.toAdd.size() && error.isEmpty(); ++i) {
        if (!addErrors[i].isEmpty())
            error = QStringLiteral("%1: %2").arg(diff.toAdd[i].toString(), addErrors[i]);
    }
    for (const Route& r : diff.toRemove)
        platform->removeRoute(r);

    routeError = error;
    logOnce(QStringLiteral("routes"), QStringLiteral("error"),
            error.isEmpty() ? QString() : QStringLiteral("Route: %1").arg(error));
    desiredRoutes = desired;
}

void Engine::checkShadow(qint64 t) {
    if (t - lastShadowCheck < 2000)
        return;
    lastShadowCheck = t;

    Ipv4Prefix found;
    QString via;
    const int tunnelIf = wgStatus.ifindex;
    if (tunnelIf != 0) {
        // One probe per tunnel route that can have one, in route order.
        struct Probe {
            Ipv4Prefix dst;
            quint32 address;
            bool onRadio;
        };
        QVarLengthArray<Probe, 8> probes;
        for (const Route& r : std::as_const(desiredRoutes)) {
            if (r.ifindex == tunnelIf && r.dst.len <= 30)
                probes.append({r.dst, (r.dst.addr | ~r.dst.mask()) - 1, false});
        }
        // Our own radio route takes a probe on purpose: that is no shadow. The decisions are
        // keyed by prefix (host bits masked), so the few prefixes that can hold a probe are
        // looked up instead of walking all of them.
        if (radioIfindex != 0) {
            for (Probe& p : probes) {
                for (int len = 0; len <= 32 && !p.onRadio; ++len) {
                    const auto it = selector.states.constFind(Ipv4Prefix(p.address, len));
                    p.onRadio = it != selector.states.cend() && it->decision.path == kPathRadio;
                }
            }
        }
        for (const Probe& p : std::as_const(probes)) {
            if (p.onRadio)
                continue;
            const quint32 probe = p.address;
            const QString answer = platform->foreignRouteTo(probe);
            if (!answer.isEmpty()) {
                found = p.dst;
                via = answer;
                break;
            }
        }
    }

    if (found.isValid()) {
        if (found == shadowPrefix && via == shadowVia)
            return;
        log(QStringLiteral("warn"),
            QStringLiteral("%1 goes through %2, not the tunnel: another route overrides ours")
                .arg(found.toString(), via));
        shadowPrefix = found;
        shadowVia = via;
    } else if (shadowPrefix.isValid()) {
        log(QStringLiteral("info"),
            QStringLiteral("%1 goes through the tunnel again").arg(shadowPrefix.toString()));
        shadowPrefix = Ipv4Prefix();
        shadowVia.clear();
    }
}

} // namespace qelmor
