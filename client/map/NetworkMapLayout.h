#pragma once

#include "NetworkMapScene.h"

#include <QHash>
#include <QPointF>
#include <QString>

// The map's force model: hub fixed at the origin, routers drawn to radius 1, computers to 1.6,
// radio neighbours held together by springs, bodies pushed apart at close range and away from
// the hub.
class NetworkMapLayout {
public:
    static constexpr double kMaxRadius = 2.3;

    // Moves every node but the hub (and the pinned one) for the given steps and writes the
    // result into positions; returns the largest movement of the last step, in layout units.
    // The order of work follows the scene, never a hash, so equal input gives equal output.
    static double simulate(const netmap::Scene& scene, QHash<QString, QPointF>& positions,
                           int steps, double temperature, bool anneal, const QString& pinned);
};
