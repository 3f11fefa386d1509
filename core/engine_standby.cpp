// The engine's LAN standby: an address in a router's LAN, confirmed by a probe of its gateway,
// puts the tunnel on standby (all the engine's work undone) for as long as it lasts.
#include "engine.h"

#include "engine_util.h"
#include "lanprobe.h"

namespace qelmor {

using namespace engine_detail;

namespace {

struct LanCandidate {
    int ifindex = 0;
    QString name;
    int router = 0;
    quint32 local = 0;
    quint32 gateway = 0;
};

// An address in router N's LAN 192.168.N.0/24 (N from 2 to 199) whose subnet holds the router
// at .1 without being it. Yields the router number and its gateway.
bool routerLanAddress(const Ipv4Prefix& a, int* router, quint32* gateway) {
    if (a.len < 24 || a.len > 32 || (a.addr >> 16) != 0xC0A8u)
        return false;
    const int n = int((a.addr >> 8) & 0xFFu);
    if (n < 2 || n > 199)
        return false;
    const quint32 g = 0xC0A80001u | (quint32(n) << 8);
    if (a.addr == g || !Ipv4Prefix(a.addr, a.len).contains(g))
        return false;
    *router = n;
    *gateway = g;
    return true;
}

} // namespace

void Engine::checkLan(qint64 t) {
    const bool inStandby = standbyRouter != 0;
    LanCandidate c;
    bool found = false;
    for (const NicInfo& n : std::as_const(nics)) {
        if (!n.up || n.index == wgStatus.ifindex)
            continue;
        for (const Ipv4Prefix& a : n.addresses) {
            int router = 0;
            quint32 gateway = 0;
            if (!routerLanAddress(a, &router, &gateway))
                continue;
            // While in standby its interface stays the candidate as long as it qualifies.
            if (!found || (inStandby && n.index == standbyIfindex)) {
                c = LanCandidate{n.index, n.name, router, a.addr, gateway};
                found = true;
            }
        }
    }

    if (inStandby && (!found || c.ifindex != standbyIfindex || c.router != standbyRouter)) {
        leaveStandby();
        return;
    }
    if (t - lastLanProbeAt <= 9999)
        return;
    lastLanProbeAt = t;
    if (!found) {
        lanProbeFailures = 0;
    } else if (lanProbe && !lanProbeBusy) {
        lanProbeBusy = true;
        lanProbeIfindex = c.ifindex;
        lanProbeRouter = c.router;
        lanProbe->probe(c.ifindex, c.local, c.gateway, c.router);
    }
}

void Engine::onLanProbeResult(int ifindex, int router, bool ok, const QString& hostname) {
    if (ifindex != lanProbeIfindex || router != lanProbeRouter)
        return;
    lanProbeBusy = false;
    // After "stop" nothing may follow "stopped"; the next start probes again.
    if (!started || !configured() || !wantConnected)
        return;
    if (ok) {
        lanProbeFailures = 0;
        if (router == standbyRouter && ifindex == standbyIfindex) {
            standbyHostname = hostname;
            return;
        }
        QString name;
        for (const NicInfo& n : std::as_const(nics)) {
            if (n.index == ifindex)
                name = n.name;
        }
        enterStandby(ifindex, name, router, 0xC0A80001u | (quint32(router) << 8), hostname);
    } else if (standbyRouter != 0) {
        // One lost answer is no proof that the router has gone.
        if (++lanProbeFailures >= 2)
            leaveStandby();
    }
}

void Engine::enterStandby(int ifindex, const QString& iface, int routerNum, quint32 gateway,
                          const QString& hostname) {
    teardown();
    standbyRouter = routerNum;
    standbyIfindex = ifindex;
    standbyIface = iface;
    standbyGateway = gateway;
    standbyHostname = hostname;
    log(QStringLiteral("info"), QStringLiteral("In the LAN of router %1 (gateway %2): tunnel on "
                                               "standby")
                                    .arg(routerNum)
                                    .arg(ipv4ToString(gateway)));
    emitStatus();
}

void Engine::resetStandbyState() {
    standbyRouter = 0;
    standbyIfindex = 0;
    standbyIface.clear();
    standbyHostname.clear();
    standbyGateway = 0;
    lanProbeFailures = 0;
}

void Engine::leaveStandby() {
    log(QStringLiteral("info"),
        QStringLiteral("Left the LAN of router %1: reconnecting").arg(standbyRouter));
    resetStandbyState();
    applied = false;
    lastResolveAt = kLongAgo;
    lastNicRefresh = kLongAgo;
    relookupEndpoint();
    emitStatus();
}

} // namespace qelmor
