// The engine's radio side: the choice of the radio interface, its address and listener, and the
// selection of each prefix's path.
#include "engine.h"

#include "addressing.h"
#include "engine_util.h"
#include "listener.h"

#include <algorithm>
#include <limits>

namespace qelmor {

using namespace engine_detail;

// Modes are 0 for auto, 1 for manual and 2 for off; a word other than "manual" and "off" counts as
// auto. Only the setting changes here: the interface itself is switched by the next updateRadio.
void Engine::setRadio(const QString& mode, const QString& nic) {
    int m = 0;
    if (mode == QLatin1String("manual"))
        m = 1;
    else if (mode == QLatin1String("off"))
        m = 2;
    if (m == radioMode && nic == radioNicSetting)
        return;
    radioMode = m;
    radioNicSetting = nic;
    if (started) {
        static const char* const words[] = {"auto", "manual", "off"};
        log(QStringLiteral("info"),
            QStringLiteral("Radio interface: %1%2")
                .arg(QLatin1String(words[m]),
                     m == 1 ? QStringLiteral(" (%1)").arg(nic) : QString()));
    }
    // Backdated, so that the interface list counts as long out of date.
    lastNicRefresh = kLongAgo;
}

// One pass in a fixed order: choose the interface, let an old claim expire, prepare and release
// interfaces, tell the listener, then check the address. The later steps build on radioIfindex and
// candidates from the choice.
void Engine::updateRadio(qint64 t, bool refreshed) {
    const bool eligible = configured() && wantConnected && standbyRouter == 0;
    if (refreshed && eligible)
        openListener();

    radioError.clear();
    QList<int> candidates; // in interface list order
    if (!eligible || radioMode == 2) {
        // The candidates stay empty here, so the steps below release what was prepared and leave
        // the listener without interfaces.
        setRadioNic(0, {});
    } else if (radioMode == 1) {
        // Manual mode asks only for the name and a link. The tests of auto mode for a wired
        // interface without a gateway do not apply.
        const NicInfo* named = nullptr;
        for (const NicInfo& n : std::as_const(nics)) {
            if (n.name == radioNicSetting)
                named = &n;
        }
        if (named && named->up) {
            setRadioNic(named->index, named->name);
            candidates.append(named->index);
        } else {
            radioError = named ? QStringLiteral("interface %1 has no link").arg(radioNicSetting)
                               : QStringLiteral("interface %1 not found").arg(radioNicSetting);
            setRadioNic(0, {});
        }
    } else {
        // Both point into nics and serve this pass only. Example: the current interface was last
        // heard 12 s ago and another 1 s ago, so the current one stays; once its silence passes 30
        // s, the other takes over.
        const NicInfo* current = nullptr;
        const NicInfo* firstHeard = nullptr;
        for (const NicInfo& n : std::as_const(nics)) {
            if (!n.up || !n.wired || n.gateway || n.index == wgStatus.ifindex)
                continue;
            // Each interface that passes is a candidate, not just the chosen one: the listener has
            // to hear on the others before a switch to them is possible.
            candidates.append(n.index);
            if (n.index == radioIfindex)
                current = &n;
            if (!firstHeard && table.heardOn(n.index, t, 5000))
                firstHeard = &n;
        }
        // A quiet radio interface is kept until another network is heard, and even then for
        // 30 s after its own last Hello: one lost Hello must not move the routes.
        if (current && (!firstHeard || table.heardOn(current->index, t, 30000)))
            setRadioNic(current->index, current->name);
        else if (firstHeard)
            setRadioNic(firstHeard->index, firstHeard->name);
        else
            setRadioNic(0, {});
        if (radioIfindex == 0)
            radioError = candidates.isEmpty()
                             ? QStringLiteral("no wired interface without internet")
                             : QStringLiteral("no radio network heard yet");
    }

    // The claim outlives the interface's use by 10 s, so that a quick switch back keeps it.
    if (radioClaimed != 0 && radioClaimed != radioIfindex) {
        // -1 means the claim is not stale; the clock starts in the first pass that finds it
        // unused.
        if (radioClaimStaleSince < 0)
            radioClaimStaleSince = t;
        const bool listed = std::any_of(nics.cbegin(), nics.cend(), [this](const NicInfo& n) {
            return n.index == radioClaimed;
        });
        // An interface gone from the list gets no grace. Otherwise, with staleness noted at t =
        // 50000, the claim is still held at 59999 and released at 60000.
        if (!listed || t - radioClaimStaleSince > 9999) {
            platform->releaseRadioNic(radioClaimed);
            radioClaimed = 0;
            radioClaimStaleSince = -1;
            saveRuntimeJournal();
        }
    } else {
        radioClaimStaleSince = -1;
    }

    const QSet<int> wanted(candidates.cbegin(), candidates.cend());
    if (wanted != preparedNics) {
        // A QSet has no dependable order; sorting makes the releases run by rising index.
        QList<int> released = preparedNics.values();
        std::sort(released.begin(), released.end());
        for (const int ifindex : std::as_const(released)) {
            if (!wanted.contains(ifindex))
                platform->releaseNic(ifindex);
        }
        for (const int ifindex : std::as_const(candidates)) {
            if (!preparedNics.contains(ifindex))
                platform->prepareNic(ifindex);
        }
        // Must precede the save, because saveRuntimeJournal walks preparedNics to write down what
        // a crash would leave behind.
        preparedNics = wanted;
        saveRuntimeJournal();
    }

    if (listener)
        listener->setInterfaces(wanted);

    // Put back whenever something took it away.
    if (radioIfindex != 0 && radioAddr != 0 &&
        !platform->addressPresent(radioIfindex, radioAddr, 24)) {
        // This is also where a new address is first set: setRadioNic only records it. If adding
        // fails, the next pass finds it absent and tries again.
        QString error;
        // The kernel took the routes through the address with it, without a word.
        routesDirty = true;
        if (platform->addAddress(radioIfindex, radioAddr, 24, &error))
            logOnce(QStringLiteral("radioaddr"), QStringLiteral("info"), {});
        else
            logOnce(QStringLiteral("radioaddr"), QStringLiteral("error"),
                    QStringLiteral("Cannot set %1 on %2: %3")
                        .arg(ipv4ToString(radioAddr), radioIfname, error));
    }
}

// Index 0 means no radio interface. The address follows from the client number, so a new
// configuration can change it while the interface stays the same.
void Engine::setRadioNic(int ifindex, const QString& name) {
    const quint32 address = ifindex != 0 ? radioAddressFor(config.clientNumber) : 0;
    if (ifindex == radioIfindex && address == radioAddr)
        return;
    // Has to run while radioIfindex and radioAddr still name the old pair.
    if (radioIfindex != 0 && radioAddr != 0)
        platform->removeAddress(radioIfindex, radioAddr, 24);
    // Only the address differs: the claim and what was heard on this interface remain valid.
    if (radioIfindex == ifindex) {
        radioIfname = name;
        radioAddr = address;
        saveRuntimeJournal();
        return;
    }
    if (radioIfindex != 0) {
        // What was heard there says nothing about the new interface.
        table.clearInterface(radioIfindex);
        log(QStringLiteral("info"), QStringLiteral("Radio interface %1 released").arg(radioIfname));
    }
    // The claim is deliberately not released here; updateRadio does that when its 10 s are over.
    if (ifindex == 0) {
        radioIfindex = 0;
        radioIfname = name;
        radioAddr = 0;
        saveRuntimeJournal();
        return;
    }
    // Coming back to the interface still claimed reuses the claim. Another one ends the old claim
    // at once, without the grace period. If the new claim fails, radioClaimed is 0, yet the
    // interface is used all the same.
    if (ifindex != radioClaimed) {
        if (radioClaimed != 0)
            platform->releaseRadioNic(radioClaimed);
        radioClaimed = platform->claimRadioNic(ifindex) ? ifindex : 0;
        radioClaimStaleSince = -1;
    }
    radioIfindex = ifindex;
    radioIfname = name;
    radioAddr = address;
    log(QStringLiteral("info"),
        QStringLiteral("Radio interface: %1, address %2/24").arg(name, ipv4ToString(address)));
    // Saved last, so that the journal names the new interface, address and claim together.
    saveRuntimeJournal();
}

// updateRadio calls this at each refresh while the radio is eligible, so a failed open is tried
// again then.
void Engine::openListener() {
    if (!listener)
        return;
    QString error;
    if (listener->open(&error))
        logOnce(QStringLiteral("listener"), QStringLiteral("info"), {});
    else
        logOnce(QStringLiteral("listener"), QStringLiteral("error"),
                QStringLiteral("Radio listener: %1").arg(error));
}

// Returns true if the selector reported at least one event. A pass with unchanged input skips the
// selector's full update and returns false.
bool Engine::selectPaths(qint64 t) {
    // The same routes, radio interface and liveness give the same decisions until the selector
    // or a neighbour's ageing cost says otherwise.
    if (pathInput.valid && pathInput.tableChanges == table.changes &&
        pathInput.radioIfindex == radioIfindex && pathInput.vpnAlive == vpnAlive &&
        t < selector.nextUpdateAt) {
        // Hellos that changed nothing still put the ageing off: the first cost change after
        // the last selection, with the Hellos heard since, may lie ahead yet.
        if (t >= pathInput.costChangeAt && radioIfindex != 0)
            pathInput.costChangeAt = table.nextCostChangeAt(pathInput.at);
        if (t < pathInput.costChangeAt) {
            selector.sameInput(t);
            return false;
        }
    }
    // Remembers what this selection is based on, for the comparison in the next pass. Without a
    // radio interface no ageing cost matters, so the time of the next change is set out of reach.
    pathInput = PathInput{true,
                          table.changes,
                          radioIfindex,
                          vpnAlive,
                          radioIfindex != 0 ? table.nextCostChangeAt(t)
                                            : std::numeric_limits<qint64>::max(),
                          t};
    QList<babel::RouteView> radioRoutes;
    if (radioIfindex != 0) {
        radioRoutes = table.routes(t);
        const int radio = radioIfindex;
        // The table also holds routes heard on other candidates; a next hop there is no use while
        // the radio address sits on this interface.
        radioRoutes.removeIf([radio](const babel::RouteView& r) { return r.ifindex != radio; });
    }
    const QList<PathEvent> events = selector.update(radioRoutes, radioSubnet(), vpnAlive, t);
    for (const PathEvent& ev : events) {
        const QString metric = QString::number(ev.radioMetric);
        // An event can also lead from radio to radio, hence the choice of the first word.
        if (ev.to == kPathRadio)
            log(QStringLiteral("info"),
                QStringLiteral("%1: %2 → radio via %3 (metric %4)")
                    .arg(ev.prefix.toString(),
                         ev.from == kPathRadio ? QStringLiteral("radio") : QStringLiteral("VPN"),
                         ipv4ToString(ev.via), metric));
        else
            log(QStringLiteral("info"),
                QStringLiteral("%1: radio → VPN (radio metric %2)")
                    .arg(ev.prefix.toString(),
                         ev.radioMetric < babel::kInfiniteMetric ? metric : QStringLiteral("∞")));
    }
    return !events.isEmpty();
}

} // namespace qelmor
