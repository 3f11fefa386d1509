/*
 * Converts points between the drawing and the widget, finds the scale that fills the viewport, and
 * zooms about the cursor. Zoom and pan apply on top of the fit, so fitting anew leaves them alone.
 */
#include "NetworkMapTransform.h"

#include <QtGlobal>

#include <algorithm>
#include <cmath>

QPointF NetworkMapTransform::toScreen(const QPointF& canvas) const {
    const QPointF vc = center();
    return (canvas - vc) * zoom + vc + pan;
}

QPointF NetworkMapTransform::toCanvas(const QPointF& widget) const {
    const QPointF vc = center();
    return (widget - vc - pan) / zoom + vc;
}

QPointF NetworkMapTransform::fit(const std::function<QRectF(double)>& boundsAt) {
    double s = 100;
    // A viewport squeezed to nothing has no ratio to fit to: the smallest scale, no NaN.
    const bool empty = !(viewport.width() > 0 && viewport.height() > 0);
    if (empty) {
        s = kMinScale;
    } else {
        // The bounds need not grow in step with the scale, so the ratio is applied up to five
        // times. Bounds twice the viewport at scale 100 make the next try 50.
        for (int pass = 0; pass < 5; ++pass) {
            const QRectF b = boundsAt(s);
            if (!(b.width() >= 1 && b.height() >= 1))
                break;
            s *= std::min(viewport.height() / b.height(), viewport.width() / b.width());
            if (!std::isfinite(s))
                break;
        }
    }
    if (!std::isfinite(s))
        s = kMinScale;
    s = std::clamp(s, kMinScale, kMaxScale);
    const QRectF b = boundsAt(s);
    scale = s;
    origin = center() - b.center();
    return origin;
}

bool NetworkMapTransform::wheel(const QPointF& cursor, double angleDelta) {
    if (angleDelta == 0)
        return false;
    // Fractional steps: a high-resolution wheel sends deltas below 120.
    const double next = std::clamp(zoom * std::pow(1.12, angleDelta / 120.0), kMinZoom, kMaxZoom);
    if (qFuzzyCompare(next, zoom))
        return false;
    const QPointF vc = center();
    const QPointF c = toCanvas(cursor);
    // Solves toScreen for the pan that keeps c under the cursor: with the centre at 0, the cursor
    // at 100, no pan and zoom going from 1 to 1.12, the pan becomes -12.
    pan = cursor - vc - (c - vc) * next;
    zoom = next;
    return true;
}

void NetworkMapTransform::fitToView() {
    zoom = 1;
    pan = QPointF(0, 0);
}

bool NetworkMapTransform::isFitted() const {
    return qFuzzyCompare(zoom, 1.0) && pan == QPointF(0, 0);
}
