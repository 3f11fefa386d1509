/*
 * Paints the network map as a still picture with moving parts laid into it. A paint settles the
 * geometry first, redraws two cached layers when their key no longer matches, then places dashes,
 * arrows, traffic dots and pulse rings as sprites between those layers, either straight in the
 * target image or in a frame image that is copied out. For an animation tick, liveRegion()
 * predicts which pixels will change and records that, and a paint() at the same clock time reuses
 * the prediction. Three coordinate systems meet here: canvas positions as laid out, widget
 * positions with zoom and pan applied, and device pixels, which are widget positions times the
 * pixel ratio. Mixing them up shows as trails or misplaced clips, above all at fractional ratios.
 */
#include "NetworkMapPainter.h"

#include "Format.h"
#include "NetworkMapState.h"
#include "Theme.h"

#include <QFontMetricsF>
#include <QPaintEngine>
#include <QPainter>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>

namespace {

using netmap::Link;
using netmap::Node;
using netmap::Scene;

// Replaces the colour's own alpha rather than multiplying it. The clamp matters because callers
// compute opacities by multiplication and fading, and setAlphaF() expects 0 to 1.
QColor withAlpha(QColor c, double a) {
    c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
    return c;
}

// Dash lengths and offset are given in the painter's units, not in pen widths. A dash list that is
// not empty must hold two entries, and the width must not be zero, since both are divided by it.
void strokeLine(QPainter& p, const Scene& scene, const QPointF& a, const QPointF& b,
                const QColor& colour, double width, const QList<double>& dashes, double alpha,
                double offset) {
    const QColor c = withAlpha(NetworkMapLook::tone(scene, colour), alpha);
    // Round caps would lengthen each dash by half the pen width at both ends: at width 3 a gap of
    // 4 would shrink to 1. Dashed lines therefore get flat caps.
    QPen pen(QBrush(c), width, Qt::SolidLine, dashes.isEmpty() ? Qt::RoundCap : Qt::FlatCap,
             Qt::BevelJoin);
    if (!dashes.isEmpty()) {
        // Qt counts dash patterns and offsets in pen widths, so lengths are divided by the width:
        // {6, 4} at width 2 becomes {3, 2}.
        pen.setDashPattern({dashes.at(0) / width, dashes.at(1) / width});
        pen.setDashOffset(offset / width);
    }
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawLine(a, b);
}

// What the drawing steps of renderLayers() share. It holds references to the painter, scene and
// state, so it must not outlive that call.
struct Frame {
    QPainter& p;
    const Scene& scene;
    const NetworkMapState& m;
    qint64 t;
    netmap::Focus focus;
    double dim;
    QList<QRectF> obstacles;
    // Centre that link labels are pushed away from. It stays at the origin when no node "vps" has
    // been placed, because posOf() leaves its output alone on failure.
    QPointF hub;

    // Plain membership in the focus, used to draw a link stronger. focused() below also holds
    // while nothing is focused, so that an idle map is not dimmed.
    bool inSet(int i) const { return focus.links.contains(i); }
    bool focused(int i) const { return !focus.active || inSet(i); }
    double dimmed(int i, double a) const { return focused(i) ? a : a * dim; }

    bool posOf(const QString& id, QPointF& out) const {
        const auto it = m.screenPos.constFind(id);
        if (it == m.screenPos.constEnd())
            return false;
        out = *it;
        return true;
    }
    double radiusOf(const QString& id) const { return m.screenRadius.value(id, 0); }

    void strokeLine(const QPointF& a, const QPointF& b, const QColor& colour, double width,
                    const QList<double>& dashes, double alpha, double offset) {
        ::strokeLine(p, scene, a, b, colour, width, dashes, alpha, offset);
    }
};

// Where an active path's line starts and ends: outside both nodes, short of the end's label.
bool pathEnds(const NetworkMapState& m, const NetworkMapLook& look, const Link& l, QPointF& start,
              QPointF& end, QPointF& u) {
    // A link may name a node that has no place in the layout. The path is then refused before any
    // of the outputs is written, so callers must not read them after false.
    const auto ia = m.screenPos.constFind(l.a);
    const auto ib = m.screenPos.constFind(l.b);
    if (ia == m.screenPos.constEnd() || ib == m.screenPos.constEnd())
        return false;
    const QPointF a = *ia;
    const QPointF b = *ib;
    const double ra = m.screenRadius.value(l.a, 0);
    const double rb = m.screenRadius.value(l.b, 0);
    const QPointF d = b - a;
    const double len = std::hypot(d.x(), d.y());
    // Nodes in the same place would divide by zero, so the direction falls back to straight down.
    // Such a path is still refused at the end, since the radii and margins put start beyond end.
    u = len > 1e-9 ? d / len : QPointF(0, 1);
    start = a + u * (ra + 2);
    end = b - u * (rb + 2);
    if (const Node* endNode = m.scene.node(l.b)) {
        const QRectF box = look.labelRect(*endNode, b, rb);
        // Backs out of the label in steps of 2, at most 20 times, so the end moves by no more than
        // 40 units and a large label cannot keep the loop running.
        for (int k = 0; k < 20 && box.contains(end); ++k)
            end -= 2 * u;
    }
    // Refuses paths with no room left between the nodes. With centres 50 apart and radii 20 and
    // 30, start lies at 22 and end at 18, which gives -4 and no path.
    return QPointF::dotProduct(end - start, u) > 0;
}

// Decides which nodes get a ring in planLive(). The answer for kind 0 depends on the selection,
// which is part of the layer key, so selecting another node rebuilds the ring plan.
bool pulses(const Node& n, const NetworkMapState& m) {
    return (n.kind == 1 && n.state == 0) || (n.kind == 2 && n.online) ||
           (n.kind == 0 && n.state == 0 && n.id == m.selectedId);
}

// The phase of the marching dashes and of the pulse rings at clock time t, in whole steps.
int dashStep(qint64 t) {
    // Multiplies before dividing, since integer division first would lose the step. If the period
    // were 1000 with 20 steps, t = 1234 would give 234 * 20 / 1000 = 4. The result indexes the
    // dash sprites of a path, so t must not be negative.
    return int(t % NetworkMapPainter::kDashPeriod * NetworkMapPainter::kDashSteps /
               NetworkMapPainter::kDashPeriod);
}

int pulseStep(qint64 t) {
    // updateLive() and coversAt() both take the ring phase from here. If one of them used the
    // unrounded time, the reported square could be smaller than the ring drawn.
    return int(t % NetworkMapPainter::kPulsePeriod * NetworkMapPainter::kPulseSteps /
               NetworkMapPainter::kPulsePeriod);
}

// How far a switch mark still glows around a path, 0 once it has faded.
double switchGlow(const NetworkMapState& m, const Link& l, qint64 t) {
    // The strongest mark among the link's boards counts. A mark 500 old gives 1 - 500 / 2000 =
    // 0.75; one older than 2000 would turn negative and loses against the starting 0.
    double g = 0;
    for (int board : l.boards) {
        const auto it = m.switchMarks.constFind(board);
        if (it != m.switchMarks.constEnd())
            g = std::max(g, 1 - double(t - *it) / 2000.0);
    }
    return g;
}

// The canvas point in device pixels.
QPointF toDevice(const NetworkMapState& m, qreal dpr, const QPointF& canvas) {
    // Zoom and pan come first and give widget coordinates, the pixel ratio last. A canvas length
    // therefore grows by zoom * dpr, the factor k in updateLive() and coversAt().
    return m.view.toScreen(canvas) * dpr;
}

// Boxes along a segment, each no wider than the line's own reach around it: a diagonal
// line's bounding rectangle would be mostly empty.
void segmentCovers(const QPointF& a, const QPointF& b, double half, QList<QRect>& out) {
    const QPointF d = b - a;
    // The shorter side decides, as it is what makes a bounding box wasteful. A step of 200 by 100
    // gives ceil(100 / 40) = 3 boxes; a level line gives 0, raised to 1; very long diagonals stop
    // at 64.
    const int n =
        std::clamp(int(std::ceil(std::min(std::abs(d.x()), std::abs(d.y())) / 40.0)), 1, 64);
    for (int i = 0; i < n; ++i) {
        const QPointF p0 = a + d * (double(i) / n);
        const QPointF p1 = a + d * (double(i + 1) / n);
        // A segment running left or up yields a negative width or height, which must be normalized
        // before the margin is added, or the margin would shrink the box. toAlignedRect() rounds
        // outward, so no touched pixel is lost.
        out.append(QRectF(p0, p1).normalized().adjusted(-half, -half, half, half).toAlignedRect());
    }
}

} // namespace

NetworkMapPainter::NetworkMapPainter()
    : legendFont(theme::mono(10, 500))
    , linkFont(theme::mono(10, 600))
    , resetFont(theme::mono(10, 600))
    , badgeFont(theme::ui(15, 500))
    , titleFont(theme::caption())
    , cardLabelFont(theme::ui(12, 400))
    , cardValueFont(theme::mono(12, 500)) {
    resetFont.setLetterSpacing(QFont::PercentageSpacing, 105);
    // Ascent and height of the link font are kept because placing link labels needs them for each
    // label, and they follow from the font alone.
    const QFontMetricsF fm(linkFont);
    linkAscent = fm.ascent();
    linkHeight = fm.height();
}

// The hash is chained through the lists, so the order of nodes and links counts as well as their
// contents; order also decides what is drawn on top. A property newly shown by renderLayers() has
// to be added here, or a change in it leaves the signature as it was.
quint64 NetworkMapPainter::layerSignature(const Scene& scene) {
    // Everything of the scene that the cached layers show; handshake ages and the like are
    // shown only in the card and tool tips, which are drawn live.
    size_t h = qHashMulti(0, scene.disconnected, scene.degraded, scene.vpnUp, scene.standbyRouter,
                          scene.nodes.size(), scene.links.size());
    for (const Node& n : scene.nodes)
        h = qHashMulti(h, n.id, n.kind, n.state, n.label, n.online, n.isSelf, n.role);
    for (const Link& l : scene.links)
        h = qHashMulti(h, l.key, l.metric, l.rtt, l.confirmed, l.stale, l.online);
    return quint64(h);
}

// Emptying the cache together with its byte count keeps the two in step. With a limit of 0 rings
// are still drawn, but shared just within one frame through the local table in updateLive().
void NetworkMapPainter::setRingCacheLimit(qsizetype bytes) {
    ringLimit = bytes;
    ringCache.clear();
    ringBytes = 0;
}

// Blank keys make the next comparison fail, so the next paint lays out and draws the layers anew.
// Link sprites and rings may stay, as they are looked up by what they show.
void NetworkMapPainter::invalidate() {
    layerKey = LayerKey();
    layoutKey = LayoutKey();
    legend = LegendLayout();
    // Outlines depend on text and font alone and outlive a change of scene. The cap keeps labels
    // with ever new round trip times from piling up.
    if (textShapes.size() > 4096)
        textShapes.clear();
    nodeLook.clearMeasures();
}

// Falls from 3.0 at cost 96 to 1.5 at cost 1000: a cost of 548 gives x = 0.5 and a width of 2.25.
// The unsigned comparison must come before the test for x < 0, because it turns negative costs
// into huge numbers and gives them the thin line, not the thick one.
double NetworkMapPainter::radioWidth(int cost) {
    const double x = (cost - 96) / 904.0;
    if (unsigned(cost) > 65534u)
        return 1.5;
    if (x < 0)
        return 3.0;
    if (x <= 1)
        return 3.0 - 1.5 * x;
    return 1.5;
}

// A measured round trip time overrules the cost: 45 gives the lighter info colour whatever the
// cost is. Without one, a cost of 200 gives the warning colour, and a negative cost counts as good
// here, although radioWidth() draws it thin.
QColor NetworkMapPainter::radioLinkColor(double rtt, int cost) {
    if (rtt > 0) {
        if (rtt < 30)
            return theme::info;
        if (rtt < 100)
            return theme::info.lighter(130);
        if (rtt < 250)
            return theme::warning;
        return theme::danger;
    }
    if (cost < 0 || cost < 150)
        return theme::info;
    if (cost < 300)
        return theme::warning;
    return theme::danger;
}

// The bounds are computed anew for each scale tried, because a node's extent, with its radius and
// label, need not grow in proportion to the distances. An empty scene hands fit() a null
// rectangle.
QPointF NetworkMapPainter::computeTransform(NetworkMapState& m) const {
    const Scene& scene = m.scene;
    return m.view.fit([&](double s) {
        QRectF bounds;
        for (const Node& n : scene.nodes)
            bounds |= nodeLook.nodeBounds(n, m.layoutPos(n) * s, s);
        return bounds;
    });
}

// Brings legend, viewport, scale and node places up to date for a widget size. It has to run
// before anything that reads screenPos, the view's scale or legendRect, which includes keyOf() and
// the overlays.
void NetworkMapPainter::layoutFrame(const QSize& size, NetworkMapState& m) {
    // All of it follows from these; frames of a running animation change none of them, and find
    // the state as the last layout left it.
    const LayoutKey key{&m,
                        size,
                        m.revision,
                        m.scene.nodes.constData(),
                        m.scene.nodes.size(),
                        m.legendVisible,
                        m.scene.standbyRouter,
                        m.scene.degraded,
                        m.view.viewport,
                        m.view.scale,
                        m.view.origin,
                        m.legendRect,
                        m.screenPos.size()};
    if (key == layoutKey)
        return;
    // The legend goes first, as its height is taken off the viewport that the nodes are fitted
    // into.
    measureLegend(size, m);
    // A widget of 800 by 600 leaves 780 by 580 inside the margins; a legend 44 high then reduces
    // the height by 50 to 530.
    QRectF vp(10, 10, size.width() - 20, size.height() - 20);
    if (m.legendRect.width() != 0 || m.legendRect.height() != 0)
        vp.setHeight(vp.height() - (m.legendRect.height() + 6));
    m.view.viewport = vp;
    computeTransform(m);
    // Both tables are filled from nothing, so nodes that have left the scene lose their place, and
    // links to them are skipped everywhere by the failed lookup.
    m.screenPos.clear();
    m.screenRadius.clear();
    m.screenPos.reserve(m.scene.nodes.size());
    m.screenRadius.reserve(m.scene.nodes.size());
    for (const Node& n : std::as_const(m.scene.nodes)) {
        // Despite the name these are canvas positions: zoom and pan are applied later by
        // applyView() or toScreen(). That is why neither is part of the layout key, and zooming
        // does not cause a new layout.
        m.screenPos.insert(n.id, m.view.canvasOf(m.layoutPos(n)));
        m.screenRadius.insert(n.id, NetworkMapLook::nodeRadius(n, m.view.scale));
    }
    layoutKey = key;
    // The key was built before the layout ran and still holds the old viewport, scale, origin,
    // legend and count. They are replaced by the results, or the next call with an unchanged state
    // would find a difference and lay out again.
    layoutKey.viewport = m.view.viewport;
    layoutKey.scale = m.view.scale;
    layoutKey.origin = m.view.origin;
    layoutKey.legendRect = m.legendRect;
    layoutKey.placed = m.screenPos.size();
}

// The outline starts at the origin on the baseline, which linkSprite() relies on when it shifts
// it. The reference is good until another text is inserted; placeLinkLabel() keeps one across
// linkSprite(), which looks up the same text and so inserts nothing.
const NetworkMapPainter::TextShape& NetworkMapPainter::linkText(const QString& text) {
    auto it = textShapes.find(text);
    if (it == textShapes.end()) {
        TextShape shape;
        shape.path.addText(0, 0, linkFont, text);
        shape.advance = QFontMetricsF(linkFont).horizontalAdvance(text);
        it = textShapes.insert(text, shape);
    }
    return *it;
}

void NetworkMapPainter::blit(QPainter& p, const QImage& frame, const QRegion& region, bool userClip,
                             const QPainterPath& corners, const QSize& size) {
    // One rectangle clip at a time keeps Qt on its plain copying path; a clip of many
    // rectangles sends every scanline through span filling and Qt's thread pool.
    const bool whole = frame.devicePixelRatio() == 1;
    for (const QRect& r : region) {
        // At a ratio of 1 logical and device pixels coincide, so source and target rectangle are
        // the same and no clip is needed. Rectangles at the corners take the slower way for the
        // rounded edge.
        if (whole && !touchesCorner(r, size, 12)) {
            p.drawImage(r.topLeft(), frame, r);
            continue;
        }
        // One to one under the clip: at a fractional scale a copied rectangle's edges would
        // fall between device pixels.
        p.save();
        // A clip the caller had set must go on holding, so it is intersected; without one the
        // rectangle simply becomes the clip. save() and restore() around it keep one rectangle's
        // clip from cutting into the next.
        p.setClipRect(r, userClip ? Qt::IntersectClip : Qt::ReplaceClip);
        if (touchesCorner(r, size, 12))
            p.setClipPath(corners, Qt::IntersectClip);
        p.drawImage(QPointF(0, 0), frame);
        p.restore();
    }
}

// Squares of the same 12 px as the rounding in paint(); the two must change together. On a widget
// narrower than 24 the squares overlap, which adding to a region absorbs.
QRegion NetworkMapPainter::cornerRegion(const QSize& size) {
    const int c = 12;
    const int w = size.width();
    const int h = size.height();
    QRegion r;
    for (const QRect& s : {QRect(0, 0, c, c), QRect(w - c, 0, c, c), QRect(0, h - c, c, c),
                           QRect(w - c, h - c, c, c)})
        r += s;
    return r;
}

// Tests the whole corner square, not the curve within it, so it errs towards yes. Sharing just an
// edge does not count: with c = 12 a rectangle starting at x = 12 misses the upper left square. An
// empty rectangle gives no.
bool NetworkMapPainter::touchesCorner(const QRectF& r, const QSize& size, double c) {
    const double w = size.width();
    const double h = size.height();
    const QRectF squares[] = {QRectF(0, 0, c, c), QRectF(w - c, 0, c, c), QRectF(0, h - c, c, c),
                              QRectF(w - c, h - c, c, c)};
    for (const QRectF& s : squares) {
        if (r.intersects(s))
            return true;
    }
    return false;
}

const QImage& NetworkMapPainter::linkSprite(const QString& text, const QColor& colour, double alpha,
                                            double scale) {
    // The outlined text of a link label, drawn once per text, colour, opacity and scale:
    // stroking glyph outlines is the dearest thing on the map. The opacity belongs to the
    // drawing, since outline and fill are each laid on at that opacity. The outline goes
    // first: laid over the glyphs, a 3 px stroke would cover most of them.
    alpha = std::round(std::clamp(alpha, 0.0, 1.0) * 255) / 255;
    // The text is put in last, since a later arg() would replace anything like %1 inside it. The
    // opacity was rounded to 255 steps above, so a fade produces a bounded number of keys.
    const QString key =
        QStringLiteral("%1|%2|%3|%4").arg(colour.rgba()).arg(alpha).arg(scale).arg(text);
    auto it = linkSprites.find(key);
    if (it != linkSprites.end())
        return *it;
    // The whole cache is dropped at the limit, which costs one redraw of the labels in use. A
    // returned reference must be used before the next call, as both this and an insertion can
    // invalidate it.
    if (linkSprites.size() > 2048)
        linkSprites.clear();
    const TextShape& shape = linkText(text);
    const QFontMetricsF fm(linkFont);
    // The margin on each side must hold the 1.5 px by which the 3 px outline reaches beyond the
    // glyphs, plus antialiasing. placeLinkLabel() subtracts the same margin when it places the
    // sprite.
    const QSizeF logical(shape.advance + 2 * kSpriteMargin,
                         fm.ascent() + fm.descent() + 2 * kSpriteMargin);
    // At least one pixel each way, because a null image cannot be painted on.
    QImage sprite((logical * scale).toSize().expandedTo(QSize(1, 1)),
                  QImage::Format_ARGB32_Premultiplied);
    sprite.setDevicePixelRatio(scale);
    sprite.fill(Qt::transparent);
    QPainter q(&sprite);
    q.setRenderHint(QPainter::Antialiasing);
    q.setOpacity(alpha);
    q.translate(kSpriteMargin, fm.ascent() + kSpriteMargin);
    q.strokePath(shape.path, QPen(theme::bgSurface, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    q.fillPath(shape.path, colour);
    q.end();
    return *linkSprites.insert(key, sprite);
}

// What the two cached layers depend on. The clock is left out on purpose, since moving parts are
// not in the layers, and so is the hover of the reset button, which the overlay key tracks. A new
// input of renderLayers() has to be added here, or the layers go stale unnoticed.
NetworkMapPainter::LayerKey NetworkMapPainter::keyOf(const QSize& size, qreal dpr,
                                                     const NetworkMapState& m) const {
    LayerKey key;
    key.size = size;
    key.dpr = dpr;
    key.revision = m.revision;
    key.scale = m.view.scale;
    key.origin = m.view.origin;
    key.zoom = m.view.zoom;
    key.pan = m.view.pan;
    key.focusFade = m.focusFade;
    key.selectedId = m.selectedId;
    key.hoverNode = m.hoverNode;
    key.hoverLink = m.hoverLink;
    key.legendVisible = m.legendVisible;
    // The address tells one state's scene from another's but says nothing about its contents.
    // Changes within the same scene show through the revision and the number of links.
    key.scene = &m.scene;
    key.links = m.scene.links.size();
    return key;
}

// The row counts are compared first, so the loop may index both lists. Comparing the texts is what
// notices an age in the card that has moved on while all rectangles stayed the same.
bool NetworkMapPainter::OverlayKey::operator==(const OverlayKey& o) const {
    if (reset != o.reset || resetHover != o.resetHover || card != o.card || title != o.title ||
        badge != o.badge || rows.size() != o.rows.size())
        return false;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (rows[i].label != o.rows[i].label || rows[i].value != o.rows[i].value ||
            rows[i].dot != o.rows[i].dot)
            return false;
    }
    return true;
}

NetworkMapPainter::OverlayKey NetworkMapPainter::overlayKeyOf(const QSize& size,
                                                              NetworkMapState& m) {
    OverlayKey key;
    // With no painter these calls just compute their rectangles and store them in the state, where
    // the key picks them up. They read the legend and the view, so layoutFrame() must have run.
    drawResetButton(nullptr, size, m);
    drawCard(nullptr, size, m);
    key.reset = m.resetRect;
    key.resetHover = m.resetHover;
    key.card = m.cardRect;
    if (!m.cardRect.isEmpty()) {
        if (const Node* node = m.scene.node(m.selectedId)) {
            key.title = NetworkMapTexts::cardTitle(*node);
            key.rows = NetworkMapTexts::cardRows(m, *node);
        }
    }
    if (m.scene.disconnected)
        key.badge = drawBadge(nullptr, m);
    return key;
}

// An empty rectangle comes out of this with a size. Callers therefore test the original for
// emptiness, not the result.
QRectF NetworkMapPainter::overlayReach(const QRectF& r) {
    // The card's shadow reaches 2 px to the sides and 6 px below it; outlines and antialiasing a
    // pixel more.
    return r.adjusted(-3, -2, 3, 8);
}

// Tells which part of the widget, in logical pixels, needs painting after a change that is not
// animation: everything when the layers no longer fit, nothing when the overlays look the same,
// else the places of the old and new overlays.
QRegion NetworkMapPainter::stillChanges(const QSize& size, qreal dpr, NetworkMapState& m) {
    const QRect whole(QPoint(0, 0), size);
    if (below.isNull() || dpr <= 0 || dpr != layerKey.dpr)
        return whole;
    // keyOf() reads the view's scale and origin, so the layout has to be settled before the keys
    // are compared.
    layoutFrame(size, m);
    if (!(keyOf(size, dpr, m) == layerKey))
        return whole;
    const OverlayKey key = overlayKeyOf(size, m);
    if (key == overlayKey)
        return QRegion();
    // Makes the coming paint() redraw the overlays even though the layers are unchanged and the
    // region is just a part.
    overlaysStale = true;
    // Where they were and will be, as drawOverlays() reaches: its margin and a device pixel.
    QRegion region;
    for (const Overlay& o : std::as_const(overlays))
        region +=
            QRectF(QPointF(o.box.topLeft()) / dpr, QSizeF(o.box.size()) / dpr).toAlignedRect();
    const double pixel = 1 / dpr;
    // The rectangles are widened before rounding, so that a shadow or an antialiased edge at a
    // fractional ratio still falls inside.
    for (const QRectF& r : {key.reset, key.card, key.badge}) {
        if (!r.isEmpty())
            region += overlayReach(r).adjusted(-pixel, -pixel, pixel, pixel).toAlignedRect();
    }
    return region & whole;
}

// Hands over the overlay areas that a paint could not show and forgets them at once. The caller
// has to schedule them, or they stay outdated on screen.
QRegion NetworkMapPainter::takeMissed() {
    return std::exchange(missed, QRegion());
}

// An empty dirty region stands for the whole widget. With onScreen false the record of what was
// last shown, and the prediction made by liveRegion(), stay untouched, so painting elsewhere does
// not disturb a running animation.
void NetworkMapPainter::paint(QPainter& p, const QSize& size, NetworkMapState& m, qint64 t,
                              const QRegion& dirty, bool onScreen) {
    layoutFrame(size, m);
    if (onScreen)
        m.paintedAt = t;
    const Scene& scene = m.scene;
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1;

    // What does not move between frames is drawn once into two layers: below the moving parts
    // (background, legend, grid, lines and their labels, the nodes' glows) and above them (the
    // nodes, and the overlays). A frame of the animation then only lays the moving parts
    // between them where they were or now are.
    const LayerKey key = keyOf(size, dpr, m);
    bool fresh = false;
    if (!(key == layerKey)) {
        ++renders;
        // At full focus fade what lies outside the focus keeps 1 - 0.85 = 0.15 of its opacity; at
        // fade 0 nothing is dimmed.
        const double dim = 1 - m.focusFade * 0.85;
        const netmap::Focus focus = netmap::focusOf(scene, m.selectedId, m.hoverNode, m.hoverLink);
        renderLayers(size, dpr, m, focus, dim);
        layerKey = key;
        // The moving parts' pictures hold the places and colours of these layers.
        dashBytes = 0;
        deadSprites.clear();
        // Clears the path plans, and with them the dash sprites they own, which is why the byte
        // count goes back to 0 just before. It runs after renderLayers(), whose layout of nodes
        // and labels it shares.
        planLive(m, focus, dim);
        fresh = true;
    }

    auto clip = [&size] {
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(0, 0, size.width(), size.height()), 12, 12);
        return rounded;
    };
    const QRect whole(0, 0, size.width(), size.height());
    const QRegion region = dirty.isEmpty() ? QRegion(whole) : dirty;
    if (below.isNull()) {
        // Nothing to show but the overlays' rectangles, which the pointer handling reads.
        p.setClipPath(clip(), p.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip);
        drawResetButton(&p, size, m);
        drawCard(&p, size, m);
        if (scene.disconnected)
            drawBadge(&p, m);
        return;
    }

    // The frame is the still picture (the two layers, one over the other) with the moving parts
    // laid between them.
    const QSize pixels = below.size();
    // The new still picture has no usable contents, so fresh is set to mark all of it stale. Mask
    // and working space follow the same pixel size.
    if (still.size() != pixels || still.devicePixelRatio() != dpr) {
        still = netmap::largePageImage(pixels, QImage::Format_RGB32);
        still.setDevicePixelRatio(dpr);
        aboveMask = netmap::Mask(pixels);
        partsWork = netmap::Scratch(pixels);
        fresh = true;
    }
    // Needed even when the frame is later composed in place, since updateLive(), drawSprite() and
    // liveRegion() take their bounds from it.
    if (frame.size() != pixels || frame.devicePixelRatio() != dpr) {
        frame = netmap::largePageImage(pixels, QImage::Format_RGB32);
        frame.setDevicePixelRatio(dpr);
    }
    const QRect bounds = frame.rect();
    const bool wholePaint = region.rectCount() == 1 && region.boundingRect().contains(whole);
    // A whole paint counts as no animation frame: it redraws the overlays too and takes the
    // ordinary way through the frame image.
    const bool all = fresh || wholePaint;
    if (fresh)
        overlays.clear();    // a new upper layer holds none yet
    QRegion overlaysChanged; // device pixels
    if (all || overlaysStale) {
        // The still picture follows the layers, when a frame in place first needs it: all of it
        // after they were drawn, else where the overlays were and now are.
        overlaysChanged = drawOverlays(size, m, dpr);
        // Stale areas add up over several paints until a frame in place takes them over. After a
        // redraw of the layers the full picture replaces any smaller area noted before.
        staleStill = fresh ? QRegion(bounds) : staleStill.united(overlaysChanged);
    }

    placed.clear();
    updateLive(m, t, dpr);
    QList<QRect> covers;
    QRegion asked;
    // The prediction holds just for the exact time it was made for. A paint at any other time has
    // the parts elsewhere and computes its covers itself.
    const bool live = onScreen && t == askedAt && !all;
    if (live) {
        covers = askedCovers;
        asked = askedRegion;
    } else {
        covers = coversAt(m, t, dpr);
    }
    // Uses up the prediction: a second paint at the same time must not rely on it, as the last
    // covers shown have changed by then.
    if (onScreen)
        askedAt = -1;

    // A region that holds all that moved since the last frame shown is composed anew in place,
    // where the device is a picture that can be written to; any other paint composes it in an
    // image of its own and hands it over, under the rounded edge where it reaches a corner.
    // Mostly the region is the one asked for, which equality tells far sooner.
    const bool holdsAsked = live && (region == asked || (asked - region).isEmpty());
    QPoint offset;
    QImage* device = holdsAsked ? writableDevice(p, dpr, pixels, askedDevice, offset) : nullptr;
    bool inPlace = device != nullptr;
    // Pixels written in place know nothing of the rounded, antialiased edge. One rectangle
    // reaching into a corner square is enough to send the whole paint through blit().
    for (const QRect& r : region) {
        if (inPlace && touchesCorner(r, size, 12))
            inPlace = false;
    }
    QRegion area = region & bounds; // device pixels
    // Rounds each rectangle outward in device pixels. At a ratio of 1.25, 10 to 20 becomes 12.5 to
    // 25 and is taken as 12 to 25, so a pixel that is partly covered is composed as well.
    if (dpr != 1) {
        QList<QRect> scaled;
        for (const QRect& r : region)
            scaled.append(
                QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toAlignedRect());
        area = netmap::unionRegion(scaled, bounds);
    }
    if (!all && !overlaysChanged.isEmpty()) {
        // Overlays that changed beyond the region are left for another paint to show.
        for (const QRect& r : overlaysChanged - area)
            missed += QRectF(QPointF(r.topLeft()) / dpr, QSizeF(r.size()) / dpr).toAlignedRect();
    }
    if (inPlace) {
        // Laid pixel by pixel, the parts cost more than whole rows once they fill much of the
        // region, as on a large map.
        qsizetype laid = 0;
        for (const netmap::Placement& part : std::as_const(placed))
            laid += part.sprite.pixels.size();
        qsizetype areaPixels = 0;
        for (const QRect& r : area)
            areaPixels += qsizetype(r.width()) * r.height();
        // In place pays while the sprites cover less than a quarter of the area: 20000 pixels in
        // 100000 pass, as 80000 < 100000, while 30000 do not.
        inPlace = laid * 4 < areaPixels;
    }
    if (inPlace) {
        // The moving parts go between the layers of the still picture, pixel by pixel.
        if (!staleStill.isEmpty()) {
            // The still picture is read just on this way of painting, so bringing it up to date
            // waits until here and other paints do not pay for it.
            takeStill(staleStill, dpr);
            staleStill = QRegion();
        }
        // The device still shows the last frame. Copying the still picture over the area first
        // wipes the parts from their old places; laying them down first would lose them under the
        // copy.
        netmap::copyRows(*device, offset, still, area);
        netmap::layUnder(*device, offset, placed, below, above, aboveMask, partsWork);
        ++framesLaidInPlace;
    } else {
        // In rows of whole rectangles, which cost less over a large region: the lower layer,
        // the moving parts, then the upper layer where it shows anything.
        netmap::copyRows(frame, QPoint(), below, area);
        // The parts are laid without being given the area, so some pixels outside it may change in
        // the frame image. They do no harm: blit() shows the region alone, and a later paint
        // copies the lower layer over its own area before it draws.
        netmap::layOver(frame, placed);
        layAbove(frame, area, dpr);
        blit(p, frame, region, p.hasClipping(), clip(), size);
    }
    // Kept for the next liveRegion(), which has to include the places the parts leave. A paint off
    // screen must not change it, as the screen still shows the older places.
    if (onScreen)
        paintedCovers = std::move(covers);
}

// Rebuilds the still picture and the mask in the given device pixels from the two layers.
// drawOverlays() has to come first, because it completes the upper layer and sets aboveArea.
void NetworkMapPainter::takeStill(const QRegion& area, qreal dpr) {
    netmap::copyRows(still, QPoint(), below, area);
    // The upper layer is clear outside its area.
    if (area.rectCount() == 1 && area.boundingRect() == still.rect()) {
        // Laid over the whole picture at once, in one of Qt's passes, not one per node.
        QPainter q(&still);
        q.drawImage(QPointF(0, 0), above);
        q.end();
        // Starts from a blank mask and reads just the parts where the upper layer holds something,
        // cut to the picture because node boxes may reach beyond its edge.
        aboveMask = netmap::Mask(still.size());
        for (const QRect& r : aboveArea)
            aboveMask.take(above, r & still.rect());
    } else {
        layAbove(still, area, dpr);
        // The mask is read over the full area, not just where the upper layer has contents now:
        // where an overlay has gone, its old entry has to go too.
        for (const QRect& r : area)
            aboveMask.take(above, r);
    }
}

void NetworkMapPainter::layAbove(QImage& dst, const QRegion& area, qreal dpr) const {
    // One rectangle clip at a time: Qt's plain blending path.
    QPainter q(&dst);
    // Restricting the work to aboveArea skips what is clear in the upper layer, so aboveArea must
    // hold all that was drawn there or it would be missing from the frame.
    for (const QRect& r : area& aboveArea) {
        // The region counts device pixels while the painter on an image with a pixel ratio counts
        // logical ones, hence the division. Each call replaces the clip before it.
        q.setClipRect(QRectF(QPointF(r.topLeft()) / dpr, QSizeF(r.size()) / dpr));
        q.drawImage(QPointF(0, 0), above);
    }
}

// Gives the image behind the painter when its pixels may be written directly, with offset as the
// map's place in it, or null when the paint must go through the painter.
QImage* NetworkMapPainter::writableDevice(QPainter& p, qreal dpr, const QSize& pixels,
                                          const QRegion& needed, QPoint& offset) {
    // Only a plain picture of 32-bit pixels that holds the map one to one at a whole pixel,
    // painted on as it comes, that lets every pixel needed be written.
    QPaintEngine* engine = p.paintEngine();
    // Direct writes bypass the painter, so any state that would alter the outcome rules them out:
    // a clip, an opacity, another composition mode. The checks of engine and device type also have
    // to precede the cast below.
    if (!engine || engine->type() != QPaintEngine::Raster || !engine->paintDevice() ||
        engine->paintDevice()->devType() != QInternal::Image || p.hasClipping() ||
        p.opacity() != 1 || p.compositionMode() != QPainter::CompositionMode_SourceOver)
        return nullptr;
    auto* image = static_cast<QImage*>(engine->paintDevice());
    if (image->format() != QImage::Format_RGB32 &&
        image->format() != QImage::Format_ARGB32_Premultiplied)
        return nullptr;
    // Turned, sheared or otherwise scaled painters are refused, because a pixel of the map must
    // fall on exactly one pixel of the image.
    const QTransform tf = p.deviceTransform();
    if (tf.type() > QTransform::TxScale || tf.m11() != dpr || tf.m22() != dpr)
        return nullptr;
    offset = QPoint(int(std::lround(tf.dx())), int(std::lround(tf.dy())));
    // A fractional offset would need resampling, and a map reaching beyond the image would be
    // written outside its memory.
    if (std::abs(tf.dx() - offset.x()) > 1e-9 || std::abs(tf.dy() - offset.y()) > 1e-9 ||
        !image->rect().contains(QRect(offset, pixels)))
        return nullptr;
    // The system clip is the paint's region as Qt holds it, in the device's pixels.
    const QRegion system = engine->systemClip();
    // An empty system clip means that none is set. Otherwise each needed pixel has to lie within
    // it, or a write would reach an area this paint was not given. Comparing for equality first
    // spares the subtraction in the usual case.
    if (!system.isEmpty()) {
        const QRegion wanted = needed.translated(offset);
        if (wanted != system && !(wanted - system).isEmpty())
            return nullptr;
    }
    return image;
}

// Takes the old overlays off the upper layer, draws the present ones and returns both places in
// device pixels. When the upper layer is new, the caller must have emptied the list, or old pixels
// would be put back into it.
QRegion NetworkMapPainter::drawOverlays(const QSize& size, NetworkMapState& m, qreal dpr) {
    // The overlays (reset button, card, badge) lie on the upper layer; what they covered of the
    // nodes is kept, to be put back when they are drawn again.
    const QRect bounds = above.rect();
    {
        QPainter q(&above);
        // The saved pixels have to replace what is there, transparent ones included. Drawn over in
        // the normal mode, clear pixels would leave the old overlay visible.
        q.setCompositionMode(QPainter::CompositionMode_Source);
        for (const Overlay& o : std::as_const(overlays))
            q.drawImage(QRectF(QPointF(o.box.topLeft()) / dpr, QSizeF(o.box.size()) / dpr),
                        o.beneath);
    }
    QRegion changed;
    for (const Overlay& o : std::as_const(overlays))
        changed += o.box;
    overlays.clear();
    // Where they lie, from the rectangles the pointer handling reads.
    overlayKey = overlayKeyOf(size, m);
    overlaysStale = false;
    QRegion boxes;
    for (const QRectF& r : {overlayKey.reset, overlayKey.card, overlayKey.badge}) {
        const QRectF reach = overlayReach(r);
        const QRect box = QRectF(reach.topLeft() * dpr, reach.size() * dpr)
                              .toAlignedRect()
                              .adjusted(-1, -1, 1, 1) &
                          bounds;
        if (r.isEmpty() || box.isEmpty())
            continue;
        // The copies of all boxes are taken before any overlay is drawn below. Where two boxes
        // overlap, both copies then hold clean layer contents, and the order of putting them back
        // does not matter.
        QImage beneath = above.copy(box);
        beneath.setDevicePixelRatio(dpr);
        overlays.append({box, beneath});
        boxes += box;
    }
    if (!overlays.isEmpty()) {
        QPainter q(&above);
        q.setRenderHint(QPainter::Antialiasing);
        q.setRenderHint(QPainter::TextAntialiasing);
        drawResetButton(&q, size, m);
        drawCard(&q, size, m);
        if (m.scene.disconnected)
            drawBadge(&q, m);
    }
    // Built from the nodes' area each time, not from the previous value, so the places of overlays
    // that are gone drop out.
    aboveArea = nodeArea.united(boxes);
    return changed.united(boxes);
}

// Paths and rings are fixed here from the layout and the focus, so updateLive() and coversAt()
// work from the same geometry and have just the time to add. It needs the positions from
// layoutFrame().
void NetworkMapPainter::planLive(const NetworkMapState& m, const netmap::Focus& focus, double dim) {
    // What moves, and where, stays until the layers change: found once, not every frame.
    const Scene& scene = m.scene;
    pathPlan.clear();
    ringPlan.clear();
    // Kept for the vanished links, which are not planned here but must dim along with the rest.
    planFocused = focus.active;
    planDim = dim;
    for (int i = 0; i < scene.links.size(); ++i) {
        const Link& l = scene.links.at(i);
        PathPlan p;
        if ((l.kind != 4 && l.kind != 5) || !pathEnds(m, nodeLook, l, p.start, p.end, p.u))
            continue;
        p.link = i;
        // The direction turned by a quarter: u = (1, 0) gives n = (0, 1), which points down on the
        // screen. Arrow width and the two lanes of traffic dots are measured along it.
        p.n = QPointF(-p.u.y(), p.u.x());
        p.colour = l.kind == 4 ? theme::info : theme::success;
        p.base = (!focus.active || focus.links.contains(i)) ? 1 : dim;
        p.traffic = l.kind == 5 && l.a == QLatin1String("self");
        pathPlan.append(p);
    }
    // While disconnected no node gets a ring, but the paths planned above stay.
    if (scene.disconnected)
        return;
    for (const Node& n : scene.nodes) {
        const auto it = m.screenPos.constFind(n.id);
        if (!pulses(n, m) || it == m.screenPos.constEnd())
            continue;
        RingPlan r;
        r.pos = *it;
        r.radius = m.screenRadius.value(n.id, 0);
        r.colour = NetworkMapLook::nodeColor(scene, n);
        r.inFocus = !focus.active || focus.nodes.contains(n.id);
        ringPlan.append(r);
    }
}

// The runs must hold every pixel that draw can touch. A pixel outside them would be missing from
// the sprite and also remain in the scratch picture, where it could turn up in a later sprite.
// Runs that are empty, as for a line off screen, give an empty sprite.
netmap::Sprite NetworkMapPainter::drawSprite(const NetworkMapState& m, qreal dpr,
                                             const QList<netmap::Run>& within, QPoint& at,
                                             const std::function<void(QPainter&)>& draw) {
    // Drawn into a clear scratch picture the size of the frame, only the runs given are read
    // and cleared again afterwards: they hold every pixel the drawing can reach.
    at = QPoint(0, 0);
    if (within.isEmpty())
        return {};
    if (scratch.size() != frame.size()) {
        scratch = QImage(frame.size(), QImage::Format_ARGB32_Premultiplied);
        scratch.fill(0);
    }
    QPainter q(&scratch);
    q.setRenderHint(QPainter::Antialiasing);
    // The scratch picture has no pixel ratio of its own, so the ratio is applied by hand, ahead of
    // the view, and draw can work in canvas coordinates.
    q.scale(dpr, dpr);
    applyView(q, m);
    draw(q);
    q.end();
    netmap::Sprite s = netmap::Sprite::cut(scratch, within, QPoint(0, 0));
    netmap::clearRuns(scratch, within);
    return s;
}

// Fills placed for one frame at time t. The order of appending is the order of laying: vanished
// links, then each path's glow, dashes, arrow and dots, and the rings last. Whatever is added here
// needs a matching box in coversAt().
void NetworkMapPainter::updateLive(const NetworkMapState& m, qint64 t, qreal dpr) {
    // Lost links, the active paths' moving parts and the pulse rings, placed in the order they
    // are laid. Everything placed here lies inside coversAt().
    const Scene& scene = m.scene;
    const QRect bounds = frame.rect();
    const double k = dpr * m.view.zoom;
    auto dev = [&](const QPointF& canvas) { return toDevice(m, dpr, canvas); };
    auto level = [](double a) { return int(std::lround(std::clamp(a, 0.0, 1.0) * 255)); };

    // Vanished links, in key order so that every run draws them alike; each is drawn once and
    // laid on at the opacity it has faded to.
    if (!scene.disconnected && !m.deadLinks.isEmpty()) {
        QStringList keys = m.deadLinks.keys();
        keys.sort();
        for (const QString& key : std::as_const(keys)) {
            const netmap::DeadLink& dl = m.deadLinks[key];
            const auto ia = m.screenPos.constFind(dl.link.a);
            const auto ib = m.screenPos.constFind(dl.link.b);
            if (ia == m.screenPos.constEnd() || ib == m.screenPos.constEnd())
                continue;
            // Fades from 0.5 to 0.1 over 60000: after 30000 it is 0.5 - 0.2 = 0.3. From then on
            // the floor of 0.1 keeps the link faintly visible until it leaves deadLinks.
            double alpha = std::max(0.1, 0.5 - double(t - dl.since) / 60000.0 * 0.4);
            if (planFocused)
                alpha *= planDim;
            auto it = deadSprites.find(key);
            if (it == deadSprites.end()) {
                const QPointF a = *ia;
                const QPointF b = *ib;
                QList<netmap::Run> band;
                // Half of the 2 wide stroke is k device pixels; the 2 more take antialiasing. The
                // sprite is drawn at full opacity, so it can be reused while the fade goes on.
                netmap::appendBand(band, dev(a), dev(b), k + 2, bounds);
                DeadSprite d;
                d.sprite = drawSprite(m, dpr, band, d.at, [&](QPainter& q) {
                    strokeLine(q, scene, a, b, theme::danger, 2, {6, 4}, 1, 0);
                });
                it = deadSprites.insert(key, d);
            }
            placed.append({it->sprite, it->at, level(alpha)});
        }
    }

    // Active paths: marching dashes, the arrow, traffic and a switch's glow (their still
    // underlay lies in the lower layer). The dashes move in whole steps; each step of each path
    // is drawn once and kept while the cache has room.
    const int dash = dashStep(t);
    for (PathPlan& plan : pathPlan) {
        const Link& l = scene.links.at(plan.link);
        const QPointF start = plan.start;
        const QPointF end = plan.end;
        const QPointF u = plan.u;
        const QPointF n = plan.n;
        const QColor colour = plan.colour;
        const double base = plan.base;
        const double g = switchGlow(m, l, t);
        if (g > 0) {
            QList<netmap::Run> band;
            // The glow narrows with g, from 19 wide at 1 to 15 at 0.5, so it is drawn afresh each
            // frame instead of being cached. The band follows the same width.
            netmap::appendBand(band, dev(start), dev(end), (11 + 8 * g) / 2 * k + 2, bounds);
            QPoint at;
            const netmap::Sprite glow = drawSprite(m, dpr, band, at, [&](QPainter& q) {
                strokeLine(q, scene, start, end, colour, 11 + 8 * g, {}, base * g * 0.35, 0);
            });
            placed.append({glow, at, 255});
        }
        // An empty bit array marks the first frame since planLive(). The dash slots are sized
        // then, and the arrow, which does not change with time, is drawn once.
        if (plan.made.isEmpty()) {
            plan.dashes.resize(kDashSteps);
            plan.dashAt.resize(kDashSteps);
            plan.made.resize(kDashSteps);
            QList<netmap::Run> box;
            // Box around the arrow head: its tip lies at the end of the path, it is 15 long and
            // reaches 6 to either side. The union covers it for any direction of the path.
            netmap::appendRect(box,
                               QRectF(dev(end), dev(end - 15 * u + 6 * n))
                                   .united(QRectF(dev(end), dev(end - 15 * u - 6 * n)))
                                   .normalized()
                                   .toAlignedRect()
                                   .adjusted(-2, -2, 2, 2),
                               bounds);
            plan.arrow = drawSprite(m, dpr, box, plan.arrowAt, [&](QPainter& q) {
                q.setPen(Qt::NoPen);
                q.setBrush(withAlpha(NetworkMapLook::tone(scene, colour), base * 0.9));
                q.drawPolygon(QPolygonF{end, end - 15 * u + 6 * n, end - 15 * u - 6 * n},
                              Qt::OddEvenFill);
            });
        }
        // Holds a step just drawn, whether or not the cache takes it. It must live until the
        // sprite has been placed, because the pointer below may refer to it.
        netmap::Sprite once;
        const netmap::Sprite* dashes = &plan.dashes[dash];
        QPoint dashAt = plan.dashAt[dash];
        if (!plan.made.testBit(dash)) {
            QList<netmap::Run> band;
            netmap::appendBand(band, dev(start), dev(end), 1.5 * k + 2, bounds);
            // One pattern is 8 + 4 = 12 long, so the offset falls from 12 towards 0 over the steps
            // and starts again without a jump. A falling offset makes the dashes march from start
            // to end.
            const double offset = 12 * (1 - double(dash) / kDashSteps);
            once = drawSprite(m, dpr, band, dashAt, [&](QPainter& q) {
                strokeLine(q, scene, start, end, colour, 3, {8, 4}, base * 0.9, offset);
            });
            // The limit is shared by all paths. Once it is reached, steps without a sprite are
            // drawn each time they come up, which costs time but changes nothing in the picture.
            if (dashBytes + once.bytes() <= kDashCacheLimit) {
                dashBytes += once.bytes();
                plan.dashes[dash] = once;
                plan.dashAt[dash] = dashAt;
                plan.made.setBit(dash);
            }
            dashes = &once;
        }
        placed.append({*dashes, dashAt, 255});
        placed.append({plan.arrow, plan.arrowAt, 255});
        if (plan.traffic) {
            const QPointF off = 4 * n;
            const quint32 dot =
                qPremultiply(withAlpha(NetworkMapLook::tone(scene, theme::success), base).rgba());
            auto trafficDots = [&](const QPointF& from, const QPointF& to, const QPointF& o) {
                for (int d = 0; d < 3; ++d) {
                    // Three dots a third of the way apart. With t % 1800 at 900 they stand at 0.5,
                    // 0.83 and 0.17 of the path; fmod() brings the last one back to the beginning.
                    const double ph = std::fmod(double(t % 1800) / 1800.0 + d / 3.0, 1.0);
                    QPoint at;
                    const netmap::Sprite spot =
                        netmap::disc(dev(from + (to - from) * ph + o), 2.6 * k, dot, at);
                    placed.append({spot, at, 255});
                }
            };
            // Sending runs from start to end on one side of the line, receiving runs back on the
            // other, so both can show at once without covering each other.
            if (t < m.txUntil)
                trafficDots(start, end, off);
            if (t < m.rxUntil)
                trafficDots(end, start, -off);
        }
    }

    // Pulse rings of the live nodes; the bodies above them come with the upper layer. All rings
    // share the phase, which moves in whole steps, so a ring of one colour, radius and step is
    // drawn once and then laid on again while the cache has room.
    if (!scene.disconnected) {
        const int step = pulseStep(t);
        const double phase = double(step) / kPulseSteps;
        const qreal scale = dpr * m.view.zoom;
        // The radii follow the view's scale too: rings of another size are never drawn again.
        if (scale != ringScale || m.view.scale != ringViewScale) {
            ringCache.clear();
            ringBytes = 0;
            ringScale = scale;
            ringViewScale = m.view.scale;
        }
        // Keyed without the step, since one frame has just one. It still lets nodes of the same
        // colour and radius share a ring when the cache is full.
        QHash<QPair<QRgb, qint64>, Ring> fresh; // this frame's rings the cache had no room for
        for (const RingPlan& plan : std::as_const(ringPlan)) {
            if (scale <= 0)
                break;
            const QPointF pos = plan.pos;
            const double r = plan.radius;
            const QColor c = plan.colour;
            // The radius is rounded to thousandths, so that tiny differences in floating point do
            // not make separate rings out of equal ones.
            const auto shape = qMakePair(c.rgba(), qRound64(r * 1000));
            const auto key = qMakePair(shape, step);
            const Ring* ring = nullptr;
            if (auto rt = ringCache.constFind(key); rt != ringCache.constEnd())
                ring = &*rt;
            else if (auto jt = fresh.constFind(shape); jt != fresh.constEnd())
                ring = &*jt;
            else {
                // Room for the ring at its widest: radius 20 gives 1.8 * 28 + 2 = 52.4, which at
                // scale 2 makes an image of 210 pixels.
                const double half = 1.8 * (r + 8) + 2;
                const int pixels = int(std::ceil(2 * half * scale));
                QImage full(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
                full.setDevicePixelRatio(scale);
                full.fill(Qt::transparent);
                QPainter q(&full);
                q.setRenderHint(QPainter::Antialiasing);
                NetworkMapLook::drawPulse(q, c, QPointF(half, half), r, phase);
                q.end();
                // Only the square around the ring as it stands: the rest of the image is clear.
                const double extent = (1.8 - (1 - phase) * (1 - phase)) * (r + 8) + 2;
                // The ring's reach grows with the phase: for radius 20 it is 24.4 at phase 0 and
                // 45.4 at phase 0.5. What lies beyond is cut away, less one pixel kept for
                // rounding, which keeps small rings cheap in the cache.
                const int inset = std::max(0, int(std::floor((half - extent) * scale)) - 1);
                const QRect square = full.rect().adjusted(inset, inset, -inset, -inset);
                QList<netmap::Run> within;
                netmap::appendRect(within, square, full.rect());
                // The second value leads from the node's centre to the corner of the cut square in
                // canvas units, so the same ring can be placed at any node.
                Ring made{netmap::Sprite::cut(full, within, square.topLeft()),
                          QPointF(inset, inset) / scale - QPointF(half, half)};
                const qsizetype bytes = made.sprite.bytes();
                if (ringBytes + bytes <= ringLimit) {
                    ringBytes += bytes;
                    ring = &*ringCache.insert(key, made);
                } else {
                    ring = &*fresh.insert(shape, made);
                }
            }
            const bool inFocus = plan.inFocus;
            const QPointF corner = dev(pos + ring->offset);
            // A ring lands on a whole pixel, up to half a pixel off, which the margin in
            // coversAt() absorbs. Dimming is left to the placement, so nodes in and out of focus
            // use the same sprite.
            placed.append({ring->sprite,
                           QPoint(int(std::lround(corner.x())), int(std::lround(corner.y()))),
                           inFocus ? 255 : level(planDim)});
        }
    }
}

// The device boxes that hold whatever updateLive() places at time t. It follows that method part
// by part, with one pixel more of margin; a box too small leaves a trail, one too large just costs
// time. It draws nothing, so liveRegion() can ask about a frame still to come.
QList<QRect> NetworkMapPainter::coversAt(const NetworkMapState& m, qint64 t, qreal dpr) const {
    QList<QRect> out;
    const Scene& scene = m.scene;
    const double k = dpr * m.view.zoom;
    auto dev = [&](const QPointF& canvas) { return toDevice(m, dpr, canvas); };
    if (!scene.disconnected) {
        for (const auto& dl : m.deadLinks) {
            const auto ia = m.screenPos.constFind(dl.link.a);
            const auto ib = m.screenPos.constFind(dl.link.b);
            if (ia != m.screenPos.constEnd() && ib != m.screenPos.constEnd())
                segmentCovers(dev(*ia), dev(*ib), k + 3, out);
        }
    }
    for (const PathPlan& plan : pathPlan) {
        const Link& l = scene.links.at(plan.link);
        const QPointF start = plan.start;
        const QPointF end = plan.end;
        const QPointF u = plan.u;
        const QPointF n = plan.n;
        const double g = switchGlow(m, l, t);
        // Takes the glow's width while a switch mark is fading and that of the 3 wide dashes
        // otherwise. Glow and dashes share one set of boxes, since they run along the same line.
        segmentCovers(dev(start), dev(end), (g > 0 ? (11 + 8 * g) / 2 : 1.5) * k + 3, out);
        out.append(QRectF(dev(end), dev(end - 15 * u + 6 * n))
                       .united(QRectF(dev(end), dev(end - 15 * u - 6 * n)))
                       .normalized()
                       .toAlignedRect()
                       .adjusted(-3, -3, 3, 3));
        if (plan.traffic) {
            const QPointF off = 4 * n;
            const double reach = 2.6 * k + 3;
            auto dots = [&](const QPointF& from, const QPointF& to, const QPointF& o) {
                for (int d = 0; d < 3; ++d) {
                    // The same phase as for the dots in updateLive(). The two formulas must be
                    // changed together.
                    const double ph = std::fmod(double(t % 1800) / 1800.0 + d / 3.0, 1.0);
                    const QPointF c = dev(from + (to - from) * ph + o);
                    out.append(
                        QRectF(c.x() - reach, c.y() - reach, 2 * reach, 2 * reach).toAlignedRect());
                }
            };
            if (t < m.txUntil)
                dots(start, end, off);
            if (t < m.rxUntil)
                dots(end, start, -off);
        }
    }
    if (!scene.disconnected) {
        const double q = 1 - double(pulseStep(t)) / kPulseSteps;
        for (const RingPlan& plan : ringPlan) {
            // Follows the growth of the ring image in updateLive(): for radius 20 it gives 0.8 *
            // 28 = 22.4 at step 0, rising towards 1.8 * 28 = 50.4.
            const double ring = (1.8 - q * q) * (plan.radius + 8);
            const QPointF pos = plan.pos;
            const double half = (ring + 0.75) * k + 3;
            const QPointF c = dev(pos);
            const QRect square =
                QRectF(c.x() - half, c.y() - half, 2 * half, 2 * half).toAlignedRect();
            out.append(square);
        }
    }
    return out;
}

// Zooms about the centre of the view and pans in widget units, which the zoom does not touch. With
// centre 400, zoom 2 and pan 10, x = 450 lands at 400 + 10 + 100 = 510. It has to agree with the
// view's toScreen(), from which the boxes of the moving parts are computed.
void NetworkMapPainter::applyView(QPainter& p, const NetworkMapState& m) {
    const QPointF vc = m.view.center();
    p.translate(vc + m.view.pan);
    p.scale(m.view.zoom, m.view.zoom);
    p.translate(-vc);
}

void NetworkMapPainter::renderLayers(const QSize& size, qreal dpr, NetworkMapState& m,
                                     const netmap::Focus& focus, double dim) {
    const QSize pixels = (QSizeF(size) * dpr).toSize();
    // Null layers are the sign by which paint() and stillChanges() see that there is nothing to
    // show for this size.
    if (pixels.isEmpty()) {
        below = QImage();
        above = QImage();
        return;
    }
    below = netmap::largePageImage(pixels, QImage::Format_ARGB32_Premultiplied);
    below.setDevicePixelRatio(dpr);
    below.fill(theme::bgSurface); // opaque to the edge, as the frame copied from it must be
    above = netmap::largePageImage(pixels, QImage::Format_ARGB32_Premultiplied);
    above.setDevicePixelRatio(dpr);
    above.fill(Qt::transparent);
    const Scene& scene = m.scene;

    QPainter p(&below);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // Drawn before the view is applied, so the legend keeps its size and place when the map is
    // zoomed or panned.
    drawLegend(p, m);
    Frame f{p, scene, m, 0, focus, dim, {}, QPointF()};
    f.posOf(QStringLiteral("vps"), f.hub);
    p.save();
    applyView(p, m);

    // Dot grid over the whole widget, moving with the view.
    {
        const QPointF tl = m.view.toCanvas(QPointF(0, 0));
        const QPointF br = m.view.toCanvas(QPointF(size.width(), size.height()));
        QPolygonF dots;
        // Starts at the multiple of 36 at or before the visible edge, so the grid sticks to the
        // canvas and not to the window: an edge at -50 starts at -72.
        for (double x = std::floor(tl.x() / 36) * 36; x <= br.x(); x += 36) {
            for (double y = std::floor(tl.y() / 36) * 36; y <= br.y(); y += 36)
                dots << QPointF(x, y);
        }
        p.setPen(QPen(withAlpha(NetworkMapLook::tone(scene, theme::accent), 0.22), 2, Qt::SolidLine,
                      Qt::RoundCap, Qt::BevelJoin));
        p.drawPoints(dots);
    }

    QList<QRectF>& obstacles = f.obstacles;
    obstacles.reserve(scene.nodes.size() + scene.links.size());
    QList<QRectF> squares;
    squares.reserve(m.screenPos.size());
    // Labels and squares of all nodes are collected before the first link label is placed, so a
    // link label also avoids nodes that come later in the list.
    for (const Node& n : scene.nodes) {
        QPointF pos;
        if (!f.posOf(n.id, pos))
            continue;
        const double r = f.radiusOf(n.id);
        obstacles.append(nodeLook.labelRect(n, pos, r));
        const double half = r + 4;
        squares.append(QRectF(pos.x() - half, pos.y() - half, 2 * half, 2 * half));
    }

    auto placeLinkLabel = [&](const QPointF& a, const QPointF& b, const QString& text,
                              const QColor& colour, double alpha) {
        const TextShape& shape = linkText(text);
        const double w = shape.advance + 4;
        const double h = linkHeight;
        const QPointF d = b - a;
        const double len = std::hypot(d.x(), d.y());
        QPointF n = len > 1e-9 ? QPointF(-d.y(), d.x()) / len : QPointF(-1, 0);
        const QPointF mid = (a + b) / 2;
        // Turns the normal away from the hub, so labels tend to the outer side of a link, where
        // fewer lines meet.
        if (QPointF::dotProduct(mid - f.hub, n) < 0)
            n = -n;
        static const double kOffsets[] = {14, 26};
        static const double kFractions[] = {0.5, 0.62, 0.38, 0.74, 0.26};
        auto isFree = [&](const QRectF& r) {
            for (const QRectF& ob : std::as_const(obstacles)) {
                if (r.intersects(ob))
                    return false;
            }
            for (const QRectF& sq : std::as_const(squares)) {
                if (r.intersects(sq))
                    return false;
            }
            return true;
        };
        // The fallback when all places tried are taken: beside the middle of the link, even if it
        // overlaps something. A label is therefore drawn in any case.
        QPointF centre = mid + n * 14;
        bool found = false;
        // Tries up to 20 places: the five fractions at distance 14, then the same at 26, and at
        // each the outer side before the inner. The first free one wins.
        for (int oi = 0; oi < 2 && !found; ++oi) {
            for (int si = 0; si < 5 && !found; ++si) {
                for (double side : {1.0, -1.0}) {
                    const QPointF c = a + d * kFractions[si] + n * kOffsets[oi] * side;
                    if (isFree(QRectF(c.x() - w / 2, c.y() - h / 2, w, h))) {
                        centre = c;
                        found = true;
                        break;
                    }
                }
            }
        }
        // The label becomes an obstacle itself, so labels placed later move aside and the order of
        // the links influences the picture.
        obstacles.append(QRectF(centre.x() - w / 2, centre.y() - h / 2, w, h));
        const QPointF base(centre.x() - shape.advance / 2, centre.y() + linkAscent / 2 - 1);
        // The sprite is made at zoom times pixel ratio, the scale it is shown at here, so its text
        // is not resampled. The margin and ascent lead from the baseline back to its upper left
        // corner.
        p.drawImage(base - QPointF(kSpriteMargin, linkAscent + kSpriteMargin),
                    linkSprite(text, NetworkMapLook::tone(scene, colour), alpha,
                               m.view.zoom * f.p.device()->devicePixelRatioF()));
    };

    // Pass A: VPN and LAN lines.
    for (int i = 0; i < scene.links.size(); ++i) {
        const Link& l = scene.links.at(i);
        if (l.kind != 0 && l.kind != 1 && l.kind != 6)
            continue;
        QPointF a, b;
        if (!f.posOf(l.a, a) || !f.posOf(l.b, b))
            continue;
        if (l.kind == 0) {
            // Takes the end that is not "vps", whichever way round the link is stored. The line is
            // solid just when that node exists, has state 0 and the link is not stale.
            const QString end = l.a == QLatin1String("vps") ? l.b : l.a;
            const Node* n = scene.node(end);
            const bool ok = n && n->state == 0 && !l.stale;
            const double alpha = f.inSet(i) ? 0.75 : l.stale ? 0.3 : 0.4;
            f.strokeLine(a, b, ok ? theme::success : theme::warning, 1.5,
                         ok ? QList<double>() : QList<double>{6, 4}, f.dimmed(i, alpha), 0);
        } else if (l.kind == 1) {
            f.strokeLine(a, b, l.online ? theme::accent : theme::textLo, 1, {3, 4},
                         f.dimmed(i, f.inSet(i) ? 0.6 : 0.3), 0);
        } else {
            const double alpha = f.dimmed(i, f.inSet(i) ? 1 : 0.8);
            f.strokeLine(a, b, theme::info, f.inSet(i) ? 3 : 2, {}, alpha, 0);
            placeLinkLabel(a, b, QStringLiteral("LAN"), theme::info, alpha);
        }
    }

    // Pass B: radio lines; one under a radio path shows only its label.
    QSet<QString> pathPairs;
    for (const Link& l : scene.links) {
        if (l.kind == 4) {
            // Stored both ways round, so the lookup for the radio lines below finds a path however
            // its ends are ordered.
            pathPairs.insert(l.a + QLatin1Char('|') + l.b);
            pathPairs.insert(l.b + QLatin1Char('|') + l.a);
        }
    }
    for (int i = 0; i < scene.links.size(); ++i) {
        const Link& l = scene.links.at(i);
        if (l.kind != 2 && l.kind != 3)
            continue;
        QPointF a, b;
        if (!f.posOf(l.a, a) || !f.posOf(l.b, b))
            continue;
        const QColor colour = radioLinkColor(l.rtt, l.metric);
        // A line under a path is left out, since the path's own underlay and dashes run along it,
        // but its label is still placed.
        if (!pathPairs.contains(l.a + QLatin1Char('|') + l.b)) {
            const double width = (l.kind == 2 ? 2 : radioWidth(l.metric)) + (f.inSet(i) ? 1 : 0);
            f.strokeLine(a, b, colour, width, l.confirmed ? QList<double>() : QList<double>{5, 3},
                         f.dimmed(i, f.inSet(i) ? 1 : 0.6), 0);
        }
        QString label;
        // A measured time is shown before the metric: 12.34 reads "12.3 ms". With neither above
        // zero there is no label.
        if (l.rtt > 0)
            label = tr("%1 ms").arg(l.rtt, 0, 'f', 1);
        else if (l.metric > 0)
            label = fmt::metric(l.metric);
        if (!label.isEmpty())
            placeLinkLabel(a, b, label, colour, f.dimmed(i, f.inSet(i) ? 1 : 0.7));
    }
    // The still underlay of the active paths.
    for (int i = 0; i < scene.links.size(); ++i) {
        const Link& l = scene.links.at(i);
        QPointF start, end, u;
        if ((l.kind == 4 || l.kind == 5) && pathEnds(m, nodeLook, l, start, end, u))
            f.strokeLine(start, end, l.kind == 4 ? theme::info : theme::success, 9, {},
                         (f.focused(i) ? 1 : f.dim) * 0.18, 0);
    }
    p.restore();
    // Has to end here, because another painter is opened on the same image below, and an image
    // takes one active painter at a time.
    p.end();

    nodeArea = QRegion();
    // Nodes, the selected one last. Their glows go to the lower layer, beneath the pulse rings
    // as each node draws them; bodies and labels go above the moving parts.
    QList<int> order;
    order.reserve(scene.nodes.size());
    int selected = -1;
    // The selected node is held back and drawn last, so its body and label lie over its
    // neighbours.
    for (int i = 0; i < scene.nodes.size(); ++i) {
        if (!m.selectedId.isEmpty() && scene.nodes.at(i).id == m.selectedId)
            selected = i;
        else
            order.append(i);
    }
    if (selected >= 0)
        order.append(selected);
    QPainter g(&below);
    g.setRenderHint(QPainter::Antialiasing);
    applyView(g, m);
    QPainter q(&above);
    q.setRenderHint(QPainter::Antialiasing);
    q.setRenderHint(QPainter::TextAntialiasing);
    applyView(q, m);
    for (int i : std::as_const(order)) {
        const Node& n = scene.nodes.at(i);
        QPointF pos;
        if (!f.posOf(n.id, pos))
            continue;
        const double r = f.radiusOf(n.id);
        const bool inFocus = !focus.active || focus.nodes.contains(n.id);
        // Hovering highlights a node just while nothing is selected.
        const bool highlighted =
            n.id == m.selectedId || (m.selectedId.isEmpty() && n.id == m.hoverNode);
        const double opacity = inFocus ? 1 : dim;
        nodeLook.drawGlow(g, scene, n, pos, r, opacity, highlighted);
        // A negative pulse leaves out the ring and false the glow: the ring is laid in by
        // updateLive(), and the glow has just gone to the lower layer.
        nodeLook.drawNode(q, scene, n, pos, r, opacity, highlighted, -1, false);
        nodeLook.drawLabel(q, scene, n, pos, r, opacity);
        // Outline and antialiasing included.
        const QRectF box = QRectF(pos.x() - r - 3, pos.y() - r - 3, 2 * r + 6, 2 * r + 6) |
                           nodeLook.labelRect(n, pos, r).adjusted(-1, -1, 1, 1);
        // Records in device pixels where the upper layer has contents. layAbove() and the mask
        // look nowhere else, so a body or label reaching beyond this box would be cut off.
        nodeArea += QRectF(toDevice(m, dpr, box.topLeft()), toDevice(m, dpr, box.bottomRight()))
                        .toAlignedRect()
                        .adjusted(-2, -2, 2, 2);
    }
}

void NetworkMapPainter::measureLegend(const QSize& size, const NetworkMapState& m) {
    // The state is passed as const, but its legend rectangle is written here. It is cleared first,
    // so a hidden legend takes no room from the map in layoutFrame().
    NetworkMapState& mm = const_cast<NetworkMapState&>(m);
    mm.legendRect = QRectF();
    if (!m.legendVisible)
        return;
    const int width = size.width();
    const bool compact = width < 600;
    // The widget's height is not compared, because it just moves the finished legend and does not
    // change how the rows break.
    if (legend.width != width || legend.compact != compact ||
        legend.standbyRouter != m.scene.standbyRouter || legend.degraded != m.scene.degraded) {
        legend = LegendLayout();
        legend.width = width;
        legend.compact = compact;
        legend.standbyRouter = m.scene.standbyRouter;
        legend.degraded = m.scene.degraded;
        const QFontMetricsF fm(legendFont);
        // Takes off 10 outside the box and 10 of padding within, on both sides.
        const double maxW = width - 40;
        int rowCount = 0;
        for (QList<NetworkMapTexts::LegendItem> group :
             NetworkMapTexts::legendGroups(m.scene, compact)) {
            QList<QList<NetworkMapTexts::LegendItem>> rows;
            double rowWidth = 0;
            for (NetworkMapTexts::LegendItem& item : group) {
                const double swatch = item.kind == 1 ? 14 : item.width > 0 ? 23 : 0;
                item.measured = fm.horizontalAdvance(item.label) + swatch;
                // An item goes on the current row if it fits with a gap of 10. The first item of a
                // group gets a row even when it is wider than the limit.
                if (!rows.isEmpty() && rowWidth + 10 + item.measured <= maxW) {
                    rowWidth += 10 + item.measured;
                    rows.last().append(item);
                } else {
                    rows.append({item});
                    rowWidth = item.measured;
                }
                legend.widest = std::max(legend.widest, rowWidth);
            }
            rowCount += int(rows.size());
            legend.rows.append(rows);
        }
        // Rows are 15 high, with 7 of padding above and below and a gap between groups: three rows
        // in two groups on a wide widget make 45 + 14 + 7 = 66.
        const double gap = width >= 600 ? 7 : 3;
        legend.height = rowCount * 15 + 14 + (legend.rows.size() - 1) * gap;
    }
    mm.legendRect =
        QRectF(10, size.height() - 10 - legend.height, legend.widest + 20, legend.height);
}

// Draws the rows as measureLegend() last broke them, so it depends on that having run for the same
// state. Steps of 15 per row and the group gap must match the height computed there.
void NetworkMapPainter::drawLegend(QPainter& p, const NetworkMapState& m) {
    if (m.legendRect.isNull())
        return;
    const QRectF box = m.legendRect;
    const bool wide = legend.width >= 600;
    const double gap = wide ? 7 : 3;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(theme::border, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p.setBrush(withAlpha(theme::bgBase, 0.9));
    p.drawRoundedRect(box, 6, 6);
    p.setFont(legendFont);
    double y = box.top() + 7;
    for (int g = 0; g < legend.rows.size(); ++g) {
        for (const auto& row : legend.rows.at(g)) {
            double x = box.left() + 10;
            const double cy = y + 7.5;
            for (const NetworkMapTexts::LegendItem& item : row) {
                double swatch = 0;
                QColor text = theme::textMid;
                if (item.kind == 0 && item.width > 0) {
                    QPen pen(withAlpha(NetworkMapLook::tone(m.scene, item.color), 0.85), item.width,
                             Qt::SolidLine, Qt::FlatCap, Qt::BevelJoin);
                    if (item.dashes.size() == 2)
                        pen.setDashPattern(
                            {item.dashes.at(0) / item.width, item.dashes.at(1) / item.width});
                    p.setPen(pen);
                    p.drawLine(QPointF(x, cy), QPointF(x + 18, cy));
                    swatch = 18;
                } else if (item.kind == 1) {
                    p.setPen(QPen(NetworkMapLook::tone(m.scene, item.color), 2, Qt::SolidLine,
                                  Qt::SquareCap));
                    p.setBrush(Qt::NoBrush);
                    p.drawEllipse(QPointF(x + 4.5, cy), 3.5, 3.5);
                    swatch = 9;
                } else {
                    text = NetworkMapLook::tone(m.scene, theme::warning);
                }
                p.setPen(text);
                p.drawText(QRectF(swatch > 0 ? x + swatch + 5 : x, y, item.measured, 15),
                           Qt::AlignLeft | Qt::AlignVCenter, item.label);
                // The measured width already includes the swatch, so this moves on by exactly what
                // the row breaking had counted.
                x += item.measured + 10;
            }
            y += 15;
        }
        if (g + 1 < legend.rows.size()) {
            if (wide) {
                p.setPen(QPen(theme::border, 1));
                p.drawLine(QPointF(box.left() + 10, y + 3), QPointF(box.right() - 10, y + 3));
            }
            y += gap;
        }
    }
    p.restore();
}

// Sets the rectangle the pointer handling reads, and draws just when given a painter. The
// rectangle is cleared first, so a button that is not shown cannot be hit.
void NetworkMapPainter::drawResetButton(QPainter* p, const QSize& size, NetworkMapState& m) {
    m.resetRect = QRectF();
    if (m.view.isFitted() && !m.layoutEdited)
        return;
    const QString text = tr("RESET VIEW");
    const QFontMetricsF fm(resetFont);
    const double w = fm.horizontalAdvance(text) + 20;
    const double h = fm.height() + 8;
    QRectF r(size.width() - 10 - w, size.height() - 10 - h, w, h);
    // On a narrow widget the legend reaches into the lower right corner; the button then moves to
    // the top.
    if (r.intersects(m.legendRect))
        r.moveTop(10);
    m.resetRect = r;
    if (!p)
        return;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(theme::border, 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p->setBrush(theme::bgBase);
    p->drawRoundedRect(r, 5, 5);
    p->setFont(resetFont);
    p->setPen(m.resetHover ? theme::textHi : theme::textMid);
    p->drawText(r, Qt::AlignCenter, text);
    p->restore();
}

// Places the details of the selected node beside it, in widget coordinates, so the card does not
// grow with the zoom. The rectangle is computed before the test for a painter, so overlayKeyOf()
// gets the same place that is drawn later.
void NetworkMapPainter::drawCard(QPainter* p, const QSize& size, NetworkMapState& m) {
    m.cardRect = QRectF();
    if (m.selectedId.isEmpty() || size.width() < 600)
        return;
    const Node* node = m.scene.node(m.selectedId);
    if (!node || !m.screenPos.contains(node->id))
        return;
    const QList<NetworkMapTexts::CardRow> rows = NetworkMapTexts::cardRows(m, *node);
    const QString title = NetworkMapTexts::cardTitle(*node).toUpper();
    const QFontMetricsF tm(titleFont);
    const QFontMetricsF lm(cardLabelFont);
    const QFontMetricsF vm(cardValueFont);
    double w = tm.horizontalAdvance(title) + 13;
    for (const auto& row : rows) {
        // The widest row decides: label, value, a gap of 10 and, if there is a dot, 13 for it.
        w = std::max(w, lm.horizontalAdvance(row.label) + vm.horizontalAdvance(row.value) + 10 +
                            (row.dot.isValid() ? 13 : 0));
    }
    const double cw = std::clamp(w + 28, 170.0, 320.0);
    const double ch = rows.size() * 18 + tm.height() + 28;
    const QPointF pos = m.view.toScreen(m.screenPos.value(node->id));
    const double rr = m.screenRadius.value(node->id, 0) * m.view.zoom;
    double x = pos.x() + rr + 14;
    // The right side is preferred. On a widget 800 wide, a node at 700 with radius 20 and a card
    // 200 wide would start at 734 and end at 934, so it goes to the left at 700 - 20 - 14 - 200 =
    // 466.
    if (x + cw > size.width() - 6)
        x = pos.x() - rr - 14 - cw;
    if (x <= 6)
        x = 6;
    double y = pos.y() - ch / 2;
    // The upper limit is applied first and the 6 at the top last, so a card taller than the widget
    // keeps its title visible and loses its lower end.
    y = std::max(6.0, std::min(y, size.height() - ch - 6));
    m.cardRect = QRectF(x, y, cw, ch);
    if (!p)
        return;

    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(Qt::NoPen);
    p->setBrush(withAlpha(theme::bgBase, 0.35));
    p->drawRoundedRect(QRectF(x - 2, y + 2, cw + 4, ch + 4), 8, 8);
    p->setPen(QPen(NetworkMapLook::tone(m.scene, theme::accent), 1));
    p->setBrush(withAlpha(theme::bgBase, 0.93));
    p->drawRoundedRect(m.cardRect, 6, 6);

    const double ty = y + 10;
    const double th = tm.height();
    p->setPen(Qt::NoPen);
    p->setBrush(NetworkMapLook::nodeColor(m.scene, *node));
    p->drawEllipse(QPointF(x + 16, ty + th / 2), 4, 4);
    p->setFont(titleFont);
    p->setPen(theme::textHi);
    p->drawText(QRectF(x + 25, ty, cw - 37, th), Qt::AlignLeft | Qt::AlignVCenter,
                tm.elidedText(title, Qt::ElideRight, cw - 37));
    double ry = ty + th + 8;
    for (const auto& row : rows) {
        p->setFont(cardLabelFont);
        p->setPen(theme::textMid);
        p->drawText(QRectF(x + 12, ry, cw - 24, 18), Qt::AlignLeft | Qt::AlignVCenter, row.label);
        double right = x + cw - 12;
        if (row.dot.isValid()) {
            p->setPen(Qt::NoPen);
            p->setBrush(NetworkMapLook::tone(m.scene, row.dot));
            p->drawEllipse(QPointF(right - 4, ry + 9), 3.5, 3.5);
            right -= 13;
        }
        // At least 40 is left for the value beside a long label. It is shortened in the middle, so
        // that both its beginning and its end stay readable.
        const double room = std::max(40.0, right - (x + 12) - lm.horizontalAdvance(row.label) - 8);
        p->setFont(cardValueFont);
        p->setPen(theme::textHi);
        p->drawText(QRectF(x + 12, ry, right - (x + 12), 18), Qt::AlignRight | Qt::AlignVCenter,
                    vm.elidedText(row.value, Qt::ElideMiddle, room));
        ry += 18;
    }
    p->restore();
}

// Centred in the viewport, not in the widget, so it stays clear of the legend's strip and does not
// move with zoom or pan. It returns its rectangle in either case, as the state has no field set
// for it here.
QRectF NetworkMapPainter::drawBadge(QPainter* p, const NetworkMapState& m) {
    const QString text = tr("Disconnected");
    const QFontMetricsF fm(badgeFont);
    const double w = fm.horizontalAdvance(text) + 24;
    const double h = fm.height() + 12;
    const QPointF c = m.view.viewport.center();
    const QRectF r(c.x() - w / 2, c.y() - h / 2, w, h);
    if (!p)
        return r;
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    p->setPen(QPen(theme::border, 1));
    p->setBrush(withAlpha(theme::bgBase, 0.9));
    p->drawRoundedRect(r, 8, 8);
    p->setFont(badgeFont);
    p->setPen(theme::textMid);
    p->drawText(r, Qt::AlignCenter, text);
    p->restore();
    return r;
}

// Tells the caller what to repaint, in logical pixels, for the animation frame at time next. The
// prediction it stores is what paint() compares against, so the following paint should use the
// same time.
QRegion NetworkMapPainter::liveRegion(const NetworkMapState& m, qint64 next) const {
    const QSize size = layerKey.size;
    const qreal dpr = layerKey.dpr;
    // A paint that showed other layers, or none yet, leaves nothing to build on.
    if (frame.isNull() || dpr <= 0 || !(keyOf(size, dpr, m) == layerKey))
        return QRegion(0, 0, std::max(1, size.width()), std::max(1, size.height()));
    // Where the moving parts were at the last paint and where they will be.
    askedCovers = coversAt(m, next, dpr);
    // Old and new places both belong in the region: without the old ones the parts would leave
    // copies of themselves behind.
    QList<QRect> device = paintedCovers;
    device += askedCovers;
    QRegion region = netmap::unionRegion(device, frame.rect());
    askedDevice = region;
    if (dpr != 1) {
        // Rounding back to logical pixels outward makes the region somewhat larger than the device
        // region, which is stored separately for the check in writableDevice().
        QList<QRect> logical;
        for (const QRect& r : region)
            logical.append(
                QRectF(QPointF(r.topLeft()) / dpr, QSizeF(r.size()) / dpr).toAlignedRect());
        region = netmap::unionRegion(logical, QRect(QPoint(0, 0), size));
    }
    askedAt = next;
    askedRegion = region;
    return region;
}

// Finds the node or link under a widget point, with a node taking precedence over any link. The
// point is brought to canvas units, so the tolerances of 4 and 6 grow on screen with the zoom.
netmap::Hit NetworkMapPainter::hitTest(const NetworkMapState& m, const QPointF& widgetPoint) const {
    netmap::Hit hit;
    const QPointF c = m.view.toCanvas(widgetPoint);
    double best = 1e9;
    bool taken = false;
    for (const Node& n : m.scene.nodes) {
        const auto it = m.screenPos.constFind(n.id);
        if (it == m.screenPos.constEnd())
            continue;
        const double r = m.screenRadius.value(n.id, 0);
        const double d = std::hypot(c.x() - it->x(), c.y() - it->y());
        // Among bodies within reach the nearest centre wins. A label counts just while nothing has
        // been found, and it sets best to that node's r + 4, so a later node whose centre is
        // closer than this still takes over.
        if (d <= r + 4 && d < best) {
            hit.node = n.id;
            best = d;
            taken = true;
        } else if (!taken && nodeLook.labelRect(n, *it, r).contains(c)) {
            hit.node = n.id;
            best = r + 4;
            taken = true;
        }
    }
    if (taken)
        return hit;
    double bestLink = 6;
    for (int i = 0; i < m.scene.links.size(); ++i) {
        const Link& l = m.scene.links.at(i);
        const auto ia = m.screenPos.constFind(l.a);
        const auto ib = m.screenPos.constFind(l.b);
        if (ia == m.screenPos.constEnd() || ib == m.screenPos.constEnd())
            continue;
        const QPointF a = *ia;
        const QPointF d = *ib - a;
        const double len2 = QPointF::dotProduct(d, d);
        double dist;
        // A link whose ends coincide has no direction to project on, and dividing by its length
        // would fail, so the distance to the point itself is used.
        if (len2 < 1e-9) {
            dist = std::hypot(c.x() - a.x(), c.y() - a.y());
        } else {
            // The clamp keeps the nearest point on the segment. For a link from (0, 0) to (100,
            // 0), the point (120, 5) gives s = 1 and a distance of about 20.6, a miss, though it
            // lies just 5 from the extended line.
            const double s = std::clamp(QPointF::dotProduct(c - a, d) / len2, 0.0, 1.0);
            const QPointF q = a + d * s;
            dist = std::hypot(c.x() - q.x(), c.y() - q.y());
        }
        // Strictly smaller, starting from 6: a point exactly 6 away misses, and of two links
        // equally near the earlier one is kept.
        if (dist < bestLink) {
            bestLink = dist;
            hit.link = i;
        }
    }
    return hit;
}
