#include "route.h"

#include <QHashFunctions>

#include <vector>

namespace qelmor {

QString Route::toString() const {
    QString s = dst.toString();
    if (gateway != 0)
        s += QStringLiteral(" via ") + ipv4ToString(gateway);
    s += QStringLiteral(" if %1 metric %2").arg(ifindex).arg(metric);
    return s;
}

namespace {

// A set of routes of the two lists of one diff, kept as pointers into them: open addressing,
// one allocation, at most half full.
class RouteSet {
public:
    explicit RouteSet(qsizetype most)
        : m_seed(QHashSeed::globalSeed()) {
        size_t size = 16;
        while (size < static_cast<size_t>(most) * 2)
            size *= 2;
        m_slots.assign(size, nullptr);
        m_mask = size - 1;
    }
    // False when an equal route is in already.
    bool insert(const Route& r) {
        const Route** slot = find(r);
        if (*slot)
            return false;
        *slot = &r;
        return true;
    }

private:
    static quint64 mix(quint64 x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        return x ^ (x >> 33);
    }
    size_t hashOf(const Route& r) const {
        const quint64 a = static_cast<quint64>(r.dst.addr) << 32 | r.gateway;
        const quint64 b = static_cast<quint64>(static_cast<quint32>(r.ifindex)) << 32 |
                          static_cast<quint32>(r.metric);
        return static_cast<size_t>(
            mix((a ^ m_seed) * 0x9E3779B97F4A7C15ull ^ b ^ static_cast<quint8>(r.dst.len)));
    }
    const Route** find(const Route& r) {
        for (size_t i = hashOf(r) & m_mask;; i = (i + 1) & m_mask) {
            if (!m_slots[i] || *m_slots[i] == r)
                return &m_slots[i];
        }
    }

    std::vector<const Route*> m_slots;
    size_t m_mask = 0;
    size_t m_seed = 0;
};

} // namespace

RouteDiff diffRoutes(const QList<Route>& desired, const QList<Route>& current) {
    // Each side once, in order of first appearance: a route taken joins the set of the other
    // side, where its repeats are then found.
    RouteDiff d;
    const qsizetype most = desired.size() + current.size();
    RouteSet have(most);
    for (const Route& r : current)
        have.insert(r);
    RouteSet want(most);
    for (const Route& r : desired) {
        want.insert(r);
        if (have.insert(r))
            d.toAdd.append(r);
    }
    for (const Route& r : current) {
        if (want.insert(r))
            d.toRemove.append(r);
    }
    return d;
}

} // namespace qelmor
