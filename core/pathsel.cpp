/*
 * Decides per destination prefix whether traffic takes the VPN or a radio next hop. update()
 * smooths each candidate's metric, keeps the best candidate per prefix, applies the switching rule
 * to each stored state and returns the switches as events; decisions() and desiredRadioRoutes()
 * then read those states. Leaving radio is immediate, while returning to it can be held back as
 * long as the VPN is alive. nextUpdateAt tells the caller when an update with equal input is due,
 * and sameInput() stands in for the ticks skipped until then.
 */
#include "pathsel.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace qelmor {

namespace {

constexpr int kInfinite = babel::kInfiniteMetric;

// Both valid, and `inner` no shorter than `outer` with the same leading bits.
bool prefixInside(const Ipv4Prefix& inner, const Ipv4Prefix& outer) {
    // Equal prefixes count as inside. Host bits left set in outer would make the masked comparison
    // fail.
    return inner.isValid() && outer.isValid() && outer.len <= inner.len &&
           (inner.addr & outer.mask()) == outer.addr;
}

struct Best {
    int metric = kInfinite;
    quint32 via = 0;
    QHostAddress neighbour;
};

bool prefixLess(const Ipv4Prefix& a, const Ipv4Prefix& b) {
    if (a.addr != b.addr)
        return a.addr < b.addr;
    return a.len < b.len;
}

} // namespace

// A new key starts at the infinite metric, so its first sample is taken over unsmoothed.
int PathSelector::smooth(const QString& key, int m, qint64 now) {
    auto it = smoothing.find(key);
    if (it == smoothing.end())
        it = smoothing.insert(key, Smoothed());
    return smoothEntry(*it, m, now);
}

// Moves the stored value exponentially toward m, leaving half the gap after each halfLifeMs. With
// a half-life of 1000, a stored 200 and samples of 100 one second apart, the results are 150, 125,
// 112, 106, 103 and then 100.
int PathSelector::smoothEntry(Smoothed& e, int m, qint64 now) const {
    // A finite value cannot be averaged with the infinite metric, so losing a route or getting it
    // back takes effect at once.
    if (halfLifeMs <= 0 || m > kInfinite - 1 || m == e.value || e.value > kInfinite - 1) {
        e.value = m;
        e.at = now;
        return m;
    }
    const qint64 dt = now - e.at;
    if (dt <= 0)
        return e.value;
    const double g =
        double(e.value - m) * std::pow(0.5, double(dt) / double(halfLifeMs)) + double(m);
    // Rounding toward m lets even a short interval make progress; rounding to nearest could leave
    // the value stuck under frequent ticks. A remaining gap of one is closed outright.
    const int rounded = e.value < m ? int(std::ceil(g)) : int(std::floor(g));
    const int result = std::abs(rounded - m) <= 1 ? m : rounded;
    e.value = result;
    e.at = now;
    return result;
}

QList<PathEvent> PathSelector::update(const QList<babel::RouteView>& routes,
                                      const Ipv4Prefix& radioSubnet, bool vpnAlive, qint64 now) {
    const int vpn = vpnAlive ? vpnMetric : kInfinite;
    bool settled = true;
    bool changed = false;
    qint64 next = std::numeric_limits<qint64>::max();

    QHash<Ipv4Prefix, Best> bests;
    // Entries of this call's candidates are stamped; the others are dropped at the end.
    const quint64 stamp = ++updates;
    smoothing.reserve(routes.size());

    // The table lists one prefix's routes together, its neighbours in the same order for every
    // prefix, and there are few neighbours: each text is made once per call and the candidate
    // key is assembled in one reused buffer.
    Ipv4Prefix lastPrefix;
    QString prefixText;
    Best* best = nullptr;
    std::vector<std::pair<QHostAddress, QString>> neighbourTexts;
    size_t nextNeighbour = 0;
    QString key;

    for (const babel::RouteView& r : routes) {
        if (prefixInside(r.prefix, radioSubnet) || r.nextHop == 0 ||
            !radioSubnet.contains(r.nextHop))
            continue;
        if (!best || r.prefix != lastPrefix) {
            lastPrefix = r.prefix;
            prefixText = r.prefix.toString();
            best = nullptr;
        }
        const QString* neighbourText = nullptr;
        for (size_t k = 0; k < neighbourTexts.size(); ++k) {
            // Starting after the last hit makes the first comparison succeed while neighbours
            // repeat in order; with three of them, position 3 wraps to 0.
            const size_t i = (nextNeighbour + k) % neighbourTexts.size();
            if (neighbourTexts[i].first == r.neighbour) {
                neighbourText = &neighbourTexts[i].second;
                nextNeighbour = i + 1;
                break;
            }
        }
        if (!neighbourText) {
            neighbourTexts.emplace_back(r.neighbour, r.neighbour.toString());
            neighbourText = &neighbourTexts.back().second;
            nextNeighbour = neighbourTexts.size();
        }
        const qsizetype prefixLength = prefixText.size();
        key.resize(prefixLength + 1 + neighbourText->size());
        // A key inserted earlier may share its characters with this buffer; non-const access
        // detaches it, so the stored key is not overwritten.
        QChar* k = key.data();
        std::copy_n(prefixText.constData(), prefixLength, k);
        k[prefixLength] = QLatin1Char('|');
        std::copy_n(neighbourText->constData(), neighbourText->size(), k + prefixLength + 1);

        auto entry = smoothing.find(key);
        if (entry == smoothing.end())
            entry = smoothing.insert(key, Smoothed());
        // Quiet ticks took the same sample: a settled value was sampled last then.
        if (entry->settled && entry->at < quietAt)
            entry->at = quietAt;
        // A repeated candidate goes on from the state its first sample of this call left.
        entry->seenIn = stamp;
        // The catch-up above limits how much time one new sample covers. With a half-life of 1000,
        // a value of 100 settled at 0 and quiet until 9000, a sample of 200 at 10000 gives 150;
        // counting from 0 it would jump to 200.
        const int m = smoothEntry(*entry, r.metric, now);
        entry->settled = m == r.metric;
        settled = settled && entry->settled;

        // Only inserting a new prefix moves the entries, and that is when the pointer is renewed.
        if (!best)
            best = &bests[r.prefix];
        Best& b = *best;
        bool replace = m < b.metric;
        // On a finite tie the neighbour already in the decision wins whatever the list order, so
        // equal metrics do not make the choice flap.
        if (!replace && m == b.metric && m <= kInfinite - 1) {
            const auto st = states.constFind(r.prefix);
            replace = st != states.constEnd() ? r.neighbour == st->decision.neighbour
                                              : r.neighbour.isNull();
        }
        if (replace) {
            b.metric = m;
            b.via = r.nextHop;
            b.neighbour = r.neighbour;
        }
    }

    // A candidate missing from this call loses its history and, if it returns, starts from its raw
    // metric again.
    smoothing.removeIf(
        [stamp](const QHash<QString, Smoothed>::iterator& it) { return it->seenIn != stamp; });

    for (auto bit = bests.cbegin(); bit != bests.cend(); ++bit) {
        if (!states.contains(bit.key())) {
            states.insert(bit.key(), State());
            changed = true;
        }
    }

    QList<PathEvent> events;
    const Best none;
    for (auto sit = states.begin(); sit != states.end(); ++sit) {
        const Ipv4Prefix& p = sit.key();
        State& s = *sit;
        const auto bit = bests.constFind(p);
        const bool hasBest = bit != bests.constEnd();
        const Best& b = hasBest ? *bit : none;

        PathDecision& d = s.decision;
        const PathDecision before = d;
        d.prefix = p;
        d.radioMetric = b.metric;
        d.vpnMetric = vpn;
        // A prefix seen in the last update was also present during the quiet ticks. Without this,
        // one that vanishes after a long quiet stretch could be forgotten at once instead of after
        // forgetAfterMs.
        if (s.seen && s.lastSeenAt < quietAt)
            s.lastSeenAt = quietAt;
        s.seen = hasBest;
        if (hasBest)
            s.lastSeenAt = now;

        // While the VPN is alive, prefixes inside the tunnel subnet stay on it however good the
        // radio is; once it is down, radio may carry them.
        const bool forcedVpn = vpn <= kInfinite - 1 && prefixInside(p, tunnelSubnet);
        // A tie goes to the VPN: with vpnMetric 256, radio wins at 255 but not at 256.
        const bool radioWins = !forcedVpn && b.metric < vpn && b.metric <= kInfinite - 1;
        bool report = false;
        PathEvent ev;
        ev.prefix = p;
        ev.radioMetric = b.metric;

        if (radioWins) {
            if (s.radioBetterSince < 0)
                s.radioBetterSince = now;
            // The first move to radio is immediate; a return waits until radio has won without a
            // break for holdMs. With 3000 and a win since 10000, the switch comes at 13000. If the
            // VPN dies meanwhile, the wait ends at once.
            const bool holding = s.radioUsed && vpn <= kInfinite - 1 && d.path == kPathVpn &&
                                 now - s.radioBetterSince < holdMs;
            if (holding) {
                next = std::min(next, s.radioBetterSince + holdMs);
                d.via = 0;
                d.neighbour = b.neighbour;
                d.path = kPathVpn;
            } else {
                // A first decision for radio is reported as a switch from the VPN, and a new next
                // hop while on radio as radio to radio.
                if (!s.decided || d.path == kPathVpn) {
                    report = true;
                    ev.from = kPathVpn;
                } else if (d.via != b.via) {
                    report = true;
                    ev.from = kPathRadio;
                }
                ev.to = kPathRadio;
                ev.via = b.via;
                d.via = b.via;
                d.neighbour = b.neighbour;
                d.path = kPathRadio;
                s.radioUsed = true;
            }
        } else {
            s.radioBetterSince = -1;
            if (s.decided && d.path == kPathRadio) {
                report = true;
                ev.from = kPathRadio;
                ev.to = kPathVpn;
                ev.via = 0;
            }
            d.via = 0;
            d.neighbour = b.metric <= kInfinite - 1 ? b.neighbour : QHostAddress();
            d.path = kPathVpn;
        }
        if (report) {
            d.lastSwitchAt = now;
            events.append(ev);
        }
        s.decided = true;
        // The scope id is compared separately because QHostAddress equality ignores it.
        changed = changed || d.path != before.path || d.via != before.via ||
                  d.neighbour != before.neighbour ||
                  d.neighbour.scopeId() != before.neighbour.scopeId() ||
                  d.radioMetric != before.radioMetric || d.vpnMetric != before.vpnMetric ||
                  d.lastSwitchAt != before.lastSwitchAt || d.prefix != before.prefix;
    }

    const qint64 forgetAfter = forgetAfterMs;
    // Forgetting raises no event, since a prefix without a candidate is already on the VPN. It
    // also drops radioUsed, so a prefix that reappears later can switch to radio without a hold.
    const qsizetype forgotten = states.removeIf([&](const QHash<Ipv4Prefix, State>::iterator& it) {
        if (it->seen)
            return false;
        if (now - it->lastSeenAt >= forgetAfter)
            return true;
        next = std::min(next, it->lastSeenAt + forgetAfter);
        return false;
    });
    changed = changed || forgotten > 0;
    if (changed)
        ++changes;
    // After a change once more, so that a decision that depends on another settles.
    nextUpdateAt = settled && !changed ? next : now + 1;
    return events;
}

QList<PathDecision> PathSelector::decisions() const {
    QList<PathDecision> out;
    out.reserve(states.size());
    for (const State& s : states)
        out.append(s.decision);
    std::sort(out.begin(), out.end(), [](const PathDecision& a, const PathDecision& b) {
        return prefixLess(a.prefix, b.prefix);
    });
    return out;
}

QList<Route> PathSelector::desiredRadioRoutes(int ifindex, int metric) const {
    QList<Route> out;
    out.reserve(states.size());
    for (const State& s : states) {
        const PathDecision& d = s.decision;
        if (d.path != kPathRadio || d.via == 0)
            continue;
        Route r;
        r.dst = d.prefix;
        r.gateway = d.via;
        r.ifindex = ifindex;
        r.metric = metric;
        out.append(r);
    }
    // Unchanged states come out of the hash in the same order, and the last sort still holds.
    if (out == radioRoutesIn)
        return radioRoutesSorted;
    // Kept in gathered order because the comparison above runs before sorting.
    radioRoutesIn = out;
    std::sort(out.begin(), out.end(),
              [](const Route& a, const Route& b) { return prefixLess(a.dst, b.dst); });
    radioRoutesSorted = out;
    return out;
}

} // namespace qelmor
