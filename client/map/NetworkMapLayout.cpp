/*
 * Moves the map's nodes step by step under simple forces until the caller's step count is used up.
 * simulate() copies the movable nodes into flat arrays, turns links into unique springs, then in
 * each step sums the forces, moves the bodies and cools down if asked. It keeps no state between
 * calls: positions carries the layout from one call to the next.
 */
#include "NetworkMapLayout.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace {

// Bodies keep 0.7 apart. The hub keeps them further off, since its label hangs below it and a
// router's label stands above the router: at 0.7 a router below the hub covers the hub's label.
constexpr double kBodyReach = 0.7;
// Passed to repulsion() as the reach for the hub, kBodyReach for pairs of bodies.
constexpr double kHubReach = 1.1;

// The push on a body at offset (dx, dy) from another; false beyond the reach.
bool repulsion(double dx, double dy, double reach, double& vx, double& vy) {
    // Two bodies on one spot have no direction to part in, so a fixed small push is used; the
    // caller applies it with opposite signs, which separates them.
    if (std::abs(dx) < 1e-6 && std::abs(dy) < 1e-6) {
        vx = 0.0108;
        vy = 0.0054;
        return true;
    }
    const double d2 = dx * dx + dy * dy;
    if (d2 >= reach * reach)
        return false;
    const double dist = std::sqrt(d2);
    // The push grows linearly as the gap closes: at distance 0.5 and reach 0.7 it is (0.7 - 0.5) *
    // 0.18 = 0.036. Below 0.1 it stops growing.
    const double k = (reach - std::max(dist, 0.1)) * 0.18 / dist;
    vx = dx * k;
    vy = dy * k;
    return true;
}

} // namespace

double NetworkMapLayout::simulate(const netmap::Scene& scene, QHash<QString, QPointF>& positions,
                                  int steps, double temperature, bool anneal,
                                  const QString& pinned) {
    std::vector<int> bodies;
    std::vector<double> x;
    std::vector<double> y;
    std::vector<double> target;
    QHash<QString, int> bodyOf;
    int pinnedBody = -1;
    // Bodies get their own dense index because the hub is left out; bodies[b] leads back to the
    // scene's node.
    for (int i = 0; i < scene.nodes.size(); ++i) {
        const netmap::Node& n = scene.nodes.at(i);
        if (n.kind == 0)
            continue;
        const int b = int(bodies.size());
        bodies.push_back(i);
        // A node without a stored position starts where the scene puts it.
        const QPointF p = positions.value(n.id, n.pos);
        x.push_back(p.x());
        y.push_back(p.y());
        target.push_back(n.kind == 1 ? 1.0 : 1.6);
        bodyOf.insert(n.id, b);
        if (n.id == pinned)
            pinnedBody = b;
    }
    const int count = int(bodies.size());
    if (count == 0)
        return 0;

    std::vector<std::pair<int, int>> springs;
    {
        QSet<quint64> seen;
        for (const netmap::Link& l : scene.links) {
            if (l.kind != 2)
                continue;
            const auto ia = bodyOf.constFind(l.a);
            const auto ib = bodyOf.constFind(l.b);
            if (ia == bodyOf.constEnd() || ib == bodyOf.constEnd() || *ia == *ib)
                continue;
            // Ordering the pair makes a-b and b-a one key, so a link reported from both ends pulls
            // once. The set is only queried, never iterated, which keeps the springs in scene
            // order.
            const int lo = std::min(*ia, *ib);
            const int hi = std::max(*ia, *ib);
            if (seen.contains((quint64(lo) << 32) | quint64(hi)))
                continue;
            seen.insert((quint64(lo) << 32) | quint64(hi));
            springs.emplace_back(lo, hi);
        }
    }

    std::vector<double> fx(count);
    std::vector<double> fy(count);
    // Temperature 0.1 over 10 steps drops by 0.01 a step, so the last step still moves with about
    // 0.01.
    const double cooling = anneal && steps > 0 ? temperature / steps : 0;
    double result = 0;
    for (int step = 0; step < steps; ++step) {
        std::fill(fx.begin(), fx.end(), 0.0);
        std::fill(fy.begin(), fy.end(), 0.0);
        for (int i = 0; i < count; ++i) {
            const double len = std::hypot(x[i], y[i]);
            const double r = std::max(len, 0.1);
            // Pulls inward outside the target ring and pushes outward inside it: at radius 2 with
            // target 1 the force is 0.12 towards the hub.
            const double k = (r - target[i]) * 0.12 / r;
            fx[i] -= x[i] * k;
            fy[i] -= y[i] * k;
        }
        for (const auto& [i, j] : springs) {
            const double dx = x[i] - x[j];
            const double dy = y[i] - y[j];
            const double dist = std::max(std::hypot(dx, dy), 0.1);
            // Rest length 0.6; at distance 1.0 each end is pulled by 0.1.
            const double k = (dist - 0.6) * 0.25 / dist;
            fx[i] -= dx * k;
            fy[i] -= dy * k;
            fx[j] += dx * k;
            fy[j] += dy * k;
        }
        for (int i = 0; i < count; ++i) {
            // The hub pushes like a body at the origin but takes no push back: it never moves.
            double vx;
            double vy;
            if (repulsion(x[i], y[i], kHubReach, vx, vy)) {
                fx[i] += vx;
                fy[i] += vy;
            }
            // Starting at i + 1 visits each pair once, and the push is applied to both with
            // opposite signs.
            for (int j = i + 1; j < count; ++j) {
                if (!repulsion(x[i] - x[j], y[i] - y[j], kBodyReach, vx, vy))
                    continue;
                fx[i] += vx;
                fy[i] += vy;
                fx[j] -= vx;
                fy[j] -= vy;
            }
        }
        result = 0;
        // Bodies move only after all forces are summed, so no force sees a half-updated layout.
        for (int i = 0; i < count; ++i) {
            if (i == pinnedBody)
                continue;
            const double f = std::hypot(fx[i], fy[i]);
            const double m = std::max(f, 0.1);
            // Temperature limits the step: force 0.3 at temperature 0.05 moves 0.05. The floor of
            // 0.1 damps weak forces, so 0.02 moves just 0.01 there.
            const double capped = std::min(temperature, m);
            x[i] += fx[i] * capped / m;
            y[i] += fy[i] * capped / m;
            const double len = std::hypot(x[i], y[i]);
            if (len > kMaxRadius) {
                x[i] *= kMaxRadius / len;
                y[i] *= kMaxRadius / len;
            }
            result = std::max(result, f * capped / m);
        }
        if (anneal)
            temperature = std::max(0.0, temperature - cooling);
    }
    for (int i = 0; i < count; ++i) {
        // The pinned body has pushed and pulled the others but keeps its stored position. With
        // zero steps this still stores the starting positions of the rest.
        if (i != pinnedBody)
            positions.insert(scene.nodes.at(bodies[i]).id, QPointF(x[i], y[i]));
    }
    return steps > 0 ? result : 0;
}
