#pragma once

#include <QPointF>
#include <QRectF>

#include <functional>

// Layout units -> canvas pixels (fit to the viewport) -> widget pixels (the user's zoom and pan
// about the viewport centre).
class NetworkMapTransform {
public:
    static constexpr double kMinScale = 10;
    static constexpr double kMaxScale = 260;
    static constexpr double kMinZoom = 0.4;
    static constexpr double kMaxZoom = 4;

    QRectF viewport;
    double scale = 100;
    QPointF origin;
    double zoom = 1;
    QPointF pan;

    QPointF center() const { return viewport.center(); }
    QPointF toScreen(const QPointF& canvas) const;
    QPointF toCanvas(const QPointF& widget) const;
    QPointF canvasOf(const QPointF& layout) const { return layout * scale + origin; }
    QPointF layoutOf(const QPointF& canvas) const { return (canvas - origin) / scale; }

    // Fits scale and origin to the viewport; boundsAt(s) is the drawing's canvas bounds at scale
    // s with the origin at (0, 0). Returns the new origin.
    QPointF fit(const std::function<QRectF(double)>& boundsAt);

    // One wheel step of the given angle delta about the cursor; false when the zoom stays.
    bool wheel(const QPointF& cursor, double angleDelta);

    // Zoom 1, no pan.
    void fitToView();
    bool isFitted() const;
};
