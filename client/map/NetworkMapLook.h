#pragma once

#include "NetworkMapScene.h"

#include <QColor>
#include <QFont>
#include <QHash>
#include <QPointF>
#include <QRectF>

class QPainter;

// How one node of the map looks: colours (greyed while disconnected), radius, label box, and
// the drawing of body, glyph and label. Label widths are measured once per label text.
class NetworkMapLook {
public:
    NetworkMapLook();

    static QColor tone(const netmap::Scene& scene, const QColor& c);
    static QColor nodeColor(const netmap::Scene& scene, const netmap::Node& node);
    static double nodeRadius(const netmap::Node& node, double scale);
    static QFont labelFont(const netmap::Node& node);

    QRectF labelRect(const netmap::Node& node, const QPointF& pos, double radius) const;
    QRectF nodeBounds(const netmap::Node& node, const QPointF& pos, double scale) const;
    // The node with its glow, pulse ring (pulse 0..1, or negative for none), body and glyph;
    // without the glow when glow is false, for a painter that lays it beneath the moving parts.
    void drawNode(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                  const QPointF& pos, double radius, double opacity, bool highlighted, double pulse,
                  bool glow = true) const;
    void drawGlow(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                  const QPointF& pos, double radius, double opacity, bool highlighted) const;
    // The pulse ring alone, phase 0..1, in the node's colour c.
    static void drawPulse(QPainter& p, const QColor& c, const QPointF& pos, double radius,
                          double pulse);
    static void drawIcon(QPainter& p, const netmap::Node& node, double radius, const QColor& c);
    void drawLabel(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                   const QPointF& pos, double radius, double opacity) const;

    // Drops measured widths; called when the scene's labels change wholesale.
    void clearMeasures() const;

private:
    enum FontKind { HubFont, NodeFont, ClientFont, FontKinds };
    static FontKind fontKind(const netmap::Node& node);

    QFont fonts[FontKinds];
    double heights[FontKinds] = {};
    mutable QHash<QString, double> widths[FontKinds];
};
