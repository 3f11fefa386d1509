// The engine's tick, the tunnel's upkeep (device, endpoint lookups, liveness probes), connecting
// and disconnecting, and teardown.
#include "engine.h"

#include "engine_util.h"
#include "listener.h"
#include "prober.h"

#include <QDateTime>
#include <QHostInfo>
#include <QTimer>

#include <algorithm>

namespace qelmor {

using namespace engine_detail;

namespace {

constexpr quint32 kHubAddress = 0x0A000001u; // 10.0.0.1

// WireGuard renews a session's handshake once it is this old and traffic flows.
constexpr int kRekeySeconds = 120;

} // namespace

void Engine::tick(qint64 t) {
    platform->beginTick();
    table.tick(t);
    if (const QString news = table.boundsNews(t); !news.isEmpty())
        log(QStringLiteral("warn"), news);
    bool refreshed = false;
    if (t - lastNicRefresh > 999) {
        lastNicRefresh = t;
        nics = platform->nics();
        refreshed = true;
    }
    if (configured() && wantConnected) {
        checkLan(t);
        if (configured() && wantConnected && standbyRouter == 0) {
            ensureWg(t);
            updateVpnLiveness(t);
        }
    }
    updateRadio(t, refreshed);
    const bool pathEvents = selectPaths(t);
    if (routesDue(t))
        reconcileRoutes();
    checkShadow(t);
    if (pathEvents || t - lastStatusAt > 999) {
        lastStatusAt = t;
        emitStatus();
    }
}

void Engine::ensureWg(qint64 t) {
    if (!configured())
        return;

    quint32 dotted = 0;
    if (parseIpv4(config.endpointHost, &dotted)) {
        if (endpointAddr == 0)
            endpointAddr = dotted;
    } else if ((endpointAddr == 0 || relookupWanted) && !resolving && t - lastResolveAt > 9999) {
        lastResolveAt = t;
        resolving = true;
        relookupWanted = false;
        const QString host = config.endpointHost;
        // The engine as context: an answer after its end is never delivered.
        QHostInfo::lookupHost(
            host, this, [this, host](const QHostInfo& info) { onEndpointLookup(host, info); });
    }

    if (tunnelReadDue(t) || !applied) {
        wgStatus = platform->wgStatus();
        lastTunnelReadAt = t;
    }
    if (!wgStatus.up || !applied) {
        QString error;
        applied = platform->wgApply(config, endpointAddr, &error);
        wgError = applied ? QString() : error;
        logOnce(QStringLiteral("wg"), QStringLiteral("error"),
                applied ? QString() : QStringLiteral("WireGuard: %1").arg(error));
        if (applied) {
            const QString to = endpointAddr != 0 ? QStringLiteral("%1:%2")
                                                       .arg(ipv4ToString(endpointAddr))
                                                       .arg(config.endpointPort)
                                                 : config.endpoint();
            log(QStringLiteral("info"),
                QStringLiteral("Tunnel up: 10.0.0.%1 → %2").arg(config.clientNumber).arg(to));
            uplinkSignature = platform->defaultRouteSignature();
            silentSince = t;
        }
        wgStatus = platform->wgStatus();
        if (!applied)
            return;
    }

    const QString signature = platform->defaultRouteSignature();
    if (signature != uplinkSignature) {
        uplinkSignature = signature;
        platform->wgRebind(config, endpointAddr);
        tunnelReadWanted = true;
        log(QStringLiteral("info"),
            QStringLiteral("Internet uplink changed (%1): tunnel re-bound")
                .arg(signature.isEmpty() ? QStringLiteral("none") : signature));
        // Behind a new uplink a dynamic name may answer differently.
        relookupEndpoint();
    }

    maybeReport(t);
}

bool Engine::tunnelReadDue(qint64 t) {
    // Asked first and always: the answer covers everything told until now.
    const bool linkNews = platform->tunnelLinkChanged();
    // The status object of this tick, and at least one a second when path events send status
    // objects of their own, carry a fresh read.
    if (linkNews || tunnelReadWanted || !wgStatus.up || t - lastStatusAt > 999 ||
        t - lastTunnelReadAt > 999) {
        tunnelReadWanted = false;
        return true;
    }
    // Between status objects only a handshake changes what the tick decides: the first one, or
    // the renewal that is due once the last one is old.
    const qint64 age = QDateTime::currentSecsSinceEpoch() - wgStatus.lastHandshake;
    return wgStatus.lastHandshake == 0 || age < 0 || age >= kRekeySeconds;
}

void Engine::onEndpointLookup(const QString& host, const QHostInfo& info) {
    resolving = false;
    if (host != config.endpointHost)
        return;
    quint32 addr = 0;
    const QList<QHostAddress> addresses = info.addresses();
    for (const QHostAddress& a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            addr = a.toIPv4Address();
            break;
        }
    }
    if (addr == 0) {
        // A known address stays in use: a failed re-lookup must not cut a working tunnel. After
        // "stop" the answer is not told.
        if (started)
            logOnce(QStringLiteral("resolve"), QStringLiteral("warn"),
                    QStringLiteral("Cannot resolve %1: %2").arg(host, info.errorString()));
        return;
    }
    logOnce(QStringLiteral("resolve"), {}, {});
    if (addr != endpointAddr) {
        endpointAddr = addr;
        applied = false;
    }
}

void Engine::relookupEndpoint() {
    quint32 dotted = 0;
    if (configured() && !parseIpv4(config.endpointHost, &dotted))
        relookupWanted = true;
}

void Engine::updateVpnLiveness(qint64 t) {
    if (!wgStatus.up || !configured()) {
        vpnAlive = false;
        vpnSilent = false;
        silentSince = -1;
        return;
    }

    if (prober && t - lastProbeAt > 1999) {
        lastProbeAt = t;
        // The oldest probe leaves the window now: unanswered, it is lost.
        if (!(probeAnswered & (1u << (kProbeWindow - 1))))
            ++probesLost;
        probeAnswered = quint8((probeAnswered << 1) & kProbeSlots);
        ++probeSeq;
        prober->send(kHubAddress, config.address, probeSeq);
    }

    // The kernel reports the handshake in wall-clock time; a time ahead of ours is not trusted.
    const qint64 handshake = wgStatus.lastHandshake;
    const qint64 age = QDateTime::currentSecsSinceEpoch() - handshake;
    const bool fresh = handshake != 0 && age >= 0 && age < kSilenceSeconds;
    const bool recent = lastReplyAt >= 0 && t - lastReplyAt <= 10000;

    const bool alive = recent && fresh;
    if (alive && !vpnAlive)
        log(QStringLiteral("info"), QStringLiteral("VPN path is alive"));
    else if (!alive && vpnAlive)
        log(QStringLiteral("warn"), QStringLiteral("VPN path is down"));

    if (silentSince < lastReplyAt)
        silentSince = lastReplyAt;
    bool silent = false;
    if (silentSince < 0)
        silentSince = t;
    else
        silent = !alive && t - silentSince > 180000;

    vpnAlive = alive;
    vpnSilent = silent;
    logOnce(QStringLiteral("vpnsilent"), QStringLiteral("error"),
            silent ? QStringLiteral("VPN: %1").arg(vpnSilentText()) : QString());
}

void Engine::onProbeReply(quint16 seq, int rttMs) {
    // Only answers to one of the last six probes count.
    const quint16 behind = quint16(probeSeq - seq);
    if (behind >= kProbeWindow)
        return;
    probeAnswered |= quint8(1u << behind);
    lastReplyAt = now();
    ++probeReplies;
    probeRttMs = rttMs;
}

void Engine::onMalformedPacket(int ifindex, const QHostAddress& from, const QString& error) {
    ++table.packets;
    ++table.malformed;
    ++malformedPackets;
    // Counted always, told only a few times: a broken sender repeats itself.
    if (malformedPackets <= 5)
        log(QStringLiteral("warn"),
            QStringLiteral("Malformed radio routing packet from %1 (if %2): %3")
                .arg(from.toString())
                .arg(ifindex)
                .arg(error));
}

void Engine::resetTunnelState() {
    applied = false;
    wgError.clear();
    wgStatus = WgStatus();
    tunnelReadWanted = true;
    vpnAlive = false;
    vpnSilent = false;
    silentSince = -1;
    lastReplyAt = -1;
    probeRttMs = -1;
    probeReplies = 0;
    probesLost = 0;
    probeAnswered = kProbeSlots;
}

void Engine::resetPathState() {
    selector.states.clear();
    selector.smoothing.clear();
    ++selector.changes;
    pathInput.valid = false;
}

void Engine::halt() {
    teardown();
    tickTimer->stop();
    pollTimer->stop();
    started = false;
}

void Engine::teardown() {
    if (!platform)
        return;
    QString listError;
    const QList<Route> owned = platform->ownedRoutes(&listError);
    if (!listError.isEmpty())
        logOnce(QStringLiteral("routelist"), QStringLiteral("error"),
                QStringLiteral("Cannot list the routes to remove: %1").arg(listError));
    for (const Route& r : owned)
        platform->removeRoute(r);
    desiredRoutes.clear();
    routeError.clear();
    routesDirty = true;
    shadowPrefix = Ipv4Prefix();
    shadowVia.clear();

    if (radioIfindex != 0 && radioAddr != 0)
        platform->removeAddress(radioIfindex, radioAddr, 24);
    if (radioClaimed != 0)
        platform->releaseRadioNic(radioClaimed);
    radioIfindex = 0;
    radioAddr = 0;
    radioClaimed = 0;
    radioClaimStaleSince = -1;
    radioIfname.clear();
    radioError.clear();

    if (listener)
        listener->close();

    for (const int ifindex : std::as_const(preparedNics))
        platform->releaseNic(ifindex);
    preparedNics.clear();

    // Read afresh: the cache follows the tunnel only while it is wanted, and a crashed run's
    // device may still stand.
    const bool up = platform->wgStatus().up;
    if (up || applied)
        platform->wgRemove();
    resetTunnelState();
    table.clear();
    resetPathState();
    resetStandbyState();

    for (const char* key : {"wg", "routes", "radioaddr", "vpnsilent"})
        logOnceLast.remove(QLatin1String(key));

    // Before the first start the journal is still the previous run's, to be undone then.
    if (journalRestored)
        removeOwnFile(runtimePath(kRuntimeJson), nullptr);
}

void Engine::setConnected(bool on, int id) {
    const QString cmd = on ? QStringLiteral("connect") : QStringLiteral("disconnect");
    const bool was = wantConnected;
    if (on) {
        if (!configured()) {
            result(id, cmd, false,
                   QStringLiteral("No configuration yet: bind this computer first"));
            return;
        }
        wantConnected = true;
        log(QStringLiteral("info"), QStringLiteral("Connecting…"));
        applied = false;
        lastResolveAt = kLongAgo;
        lastNicRefresh = kLongAgo;
        lastLanProbeAt = kLongAgo;
        logOnceLast.remove(QStringLiteral("wg"));
        logOnceLast.remove(QStringLiteral("routes"));
        if (!was)
            saveState();
    } else {
        wantConnected = false;
        teardown();
        if (was) {
            log(QStringLiteral("info"), QStringLiteral("Disconnected by user"));
            if (configured())
                saveState();
        }
    }
    result(id, cmd, true, {});
    emitStatus();
}

} // namespace qelmor
