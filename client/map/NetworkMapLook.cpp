/*
 * Draws the map's nodes and labels and works out their sizes, colours and boxes. nodeColor() picks
 * a colour from the node's state and passes it through tone(), which greys it while the scene is
 * disconnected. drawNode() layers glow, pulse, body and icon from back to front, and drawLabel()
 * paints the text in the box that labelRect() measured. Fonts and line heights are set once in the
 * constructor, while label widths are cached as they are first needed, until clearMeasures() drops
 * them.
 */
#include "NetworkMapLook.h"

#include "Theme.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;

// Works on a copy, so the shared theme colours keep their own alpha.
QColor alpha(QColor c, double a) {
    c.setAlphaF(float(std::clamp(a, 0.0, 1.0)));
    return c;
}

} // namespace

// The fonts must be set before the loop measures them. labelFont() builds the same three fonts
// anew, so a size or weight changed here has to change there too.
NetworkMapLook::NetworkMapLook() {
    fonts[HubFont] = theme::mono(11, 700);
    fonts[HubFont].setLetterSpacing(QFont::PercentageSpacing, 105);
    fonts[NodeFont] = theme::mono(11, 700);
    fonts[ClientFont] = theme::mono(10, 600);
    for (int i = 0; i < FontKinds; ++i)
        heights[i] = QFontMetricsF(fonts[i]).height();
}

// Compares colour values: in a disconnected scene bright text steps down to textMid, the greys and
// backgrounds stay, and any other colour, such as accent or danger, becomes textLo.
QColor NetworkMapLook::tone(const netmap::Scene& scene, const QColor& c) {
    if (!scene.disconnected)
        return c;
    if (c == theme::textHi)
        return theme::textMid;
    if (c == theme::textMid || c == theme::textLo || c == theme::bgBase || c == theme::bgSurface ||
        c == theme::bgElevated || c == theme::bgOverlay || c == theme::border)
        return c;
    return theme::textLo;
}

QColor NetworkMapLook::nodeColor(const netmap::Scene& scene, const netmap::Node& node) {
    QColor c;
    if (node.kind == 0) {
        c = node.state == 0 ? theme::success : node.state == 3 ? theme::danger : theme::textLo;
    } else if (node.kind == 1) {
        // Holds addresses rather than copies, so the theme's colour is read at the time of the
        // call.
        static const QColor* const byState[] = {&theme::success, &theme::warning, &theme::info,
                                                &theme::danger};
        // A state outside 0 to 2, negative ones included, falls to the last entry, danger, and
        // never indexes past the table.
        c = *byState[node.state >= 0 && node.state <= 2 ? node.state : 3];
    } else if (node.isSelf) {
        // The order is the priority: a standby router shows as info even while vpnUp is set.
        c = scene.standbyRouter != 0 ? theme::info
            : scene.vpnUp            ? theme::accent
            : scene.disconnected     ? theme::textLo
                                     : theme::warning;
    } else {
        c = node.online ? theme::accent : theme::textLo;
    }
    return tone(scene, c);
}

// At scale 100 the base is 21, giving about 22.7 for the hub, 21 for a router or the user's own
// computer and 12.6 for another computer. The clamp stops the base from changing below a scale of
// about 52 and above about 114.
double NetworkMapLook::nodeRadius(const netmap::Node& node, double scale) {
    const double base = std::clamp(0.21 * scale, 11.0, 24.0);
    if (node.kind == 0)
        return base * 1.08;
    if (node.kind == 2 && !node.isSelf)
        return base * 0.6;
    return base;
}

// The result indexes fonts, heights and widths alike, so a label is measured and drawn in the same
// font.
NetworkMapLook::FontKind NetworkMapLook::fontKind(const netmap::Node& node) {
    if (node.kind == 0)
        return HubFont;
    if (node.kind == 2 && !node.isSelf)
        return ClientFont;
    return NodeFont;
}

QFont NetworkMapLook::labelFont(const netmap::Node& node) {
    if (node.kind == 2 && !node.isSelf)
        return theme::mono(10, 600);
    QFont f = theme::mono(11, 700);
    if (node.kind == 0)
        f.setLetterSpacing(QFont::PercentageSpacing, 105);
    return f;
}

QRectF NetworkMapLook::labelRect(const netmap::Node& node, const QPointF& pos,
                                 double radius) const {
    const FontKind k = fontKind(node);
    // Cached per font, since one text has different widths in different fonts.
    auto it = widths[k].constFind(node.label);
    if (it == widths[k].constEnd())
        it = widths[k].insert(node.label, QFontMetricsF(fonts[k]).horizontalAdvance(node.label));
    const double w = *it + (k == ClientFont ? 12 : 14);
    const double h = heights[k] + 4;
    // The hub's label hangs 4 below its circle and the others end 4 above theirs: a router at y
    // 100 with radius 21 has its label's lower edge at 75.
    const double top = node.kind == 0 ? pos.y() + radius + 4 : pos.y() - radius - 4 - h;
    return QRectF(pos.x() - w / 2, top, w, h);
}

QRectF NetworkMapLook::nodeBounds(const netmap::Node& node, const QPointF& pos,
                                  double scale) const {
    const double r = nodeRadius(node, scale);
    // The circle with a margin of 10 on each side, joined with the label's box; radius 21 gives a
    // square of 62 before the label is added.
    return QRectF(pos.x() - r - 10, pos.y() - r - 10, 2 * r + 20, 2 * r + 20) |
           labelRect(node, pos, r);
}

// Drops the widths alone; labelRect() measures again on its next call for a text.
void NetworkMapLook::clearMeasures() const {
    for (auto& w : widths)
        w.clear();
}

void NetworkMapLook::drawNode(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                              const QPointF& pos, double r, double opacity, bool highlighted,
                              double pulse, bool glow) const {
    const QColor c = nodeColor(scene, node);
    // Comes first so that the glow lies under the body, and before save() because drawGlow() saves
    // and restores the painter itself.
    if (glow)
        drawGlow(p, scene, node, pos, r, opacity, highlighted);
    p.save();
    p.setOpacity(opacity);
    p.setPen(Qt::NoPen);

    // A negative pulse means that no ring is drawn.
    if (pulse >= 0) {
        drawPulse(p, c, pos, r, pulse);
        p.setPen(Qt::NoPen);
    }

    QPainterPath shape;
    if (node.kind == 0) {
        QPolygonF hex;
        for (int k = 0; k < 6; ++k) {
            // The first corner lies at angle 0, so the hexagon points left and right and is flat
            // at top and bottom.
            const double a = k * 60 * kPi / 180;
            hex << pos + QPointF(r * std::cos(a), r * std::sin(a));
        }
        hex << hex.first();
        shape.addPolygon(hex);
        shape.closeSubpath();
    } else {
        shape.addEllipse(pos, r, r);
    }
    // An opaque base under the translucent gradient; without it the glow and whatever was painted
    // before would shine through the body.
    p.fillPath(shape, theme::bgSurface);

    QRadialGradient fill(pos, r);
    if (node.kind == 0) {
        fill.setColorAt(0, alpha(c, 0.45));
        fill.setColorAt(1, alpha(c, 0));
    } else {
        fill.setColorAt(0, alpha(c, 0.33));
        fill.setColorAt(0.55, alpha(c, 0.13));
        fill.setColorAt(1, alpha(c, 0));
    }
    const bool other = node.kind == 2 && !node.isSelf;
    QPen pen(c, node.kind == 0 || other ? 2 : 2.5, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
    // Dash lengths count in pen widths: at width 2 this is 6 drawn and 4 left out. The pen's flat
    // caps keep the gaps open, where square caps would extend the dashes into them.
    if (other && !node.online)
        pen.setDashPattern({3, 2});
    p.setPen(pen);
    p.setBrush(fill);
    p.drawPath(shape);

    // drawIcon() draws around the origin, so the painter is moved to the node first; restore()
    // undoes it.
    p.translate(pos);
    drawIcon(p, node, r, c);
    p.restore();
}

void NetworkMapLook::drawGlow(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                              const QPointF& pos, double r, double opacity,
                              bool highlighted) const {
    const QColor c = nodeColor(scene, node);
    p.save();
    p.setOpacity(opacity);
    p.setPen(Qt::NoPen);
    // The gradient ends at this same radius with alpha 0, so the glow fades out without a visible
    // rim.
    const double g = r + (highlighted ? 22 : 12);
    QRadialGradient glow(pos, g);
    glow.setColorAt(0, alpha(c, highlighted ? 0.3 : 0.14));
    glow.setColorAt(0.55, alpha(c, highlighted ? 0.16 : 0.07));
    glow.setColorAt(1, alpha(c, 0));
    p.setBrush(glow);
    p.drawEllipse(pos, g, g);
    p.restore();
}

void NetworkMapLook::drawPulse(QPainter& p, const QColor& c, const QPointF& pos, double r,
                               double pulse) {
    // Runs from 0 to 1 with the growth slowing towards the end: for radius 21 the ring goes from
    // 23.2 through about 45 at the halfway point to 52.2, where its alpha reaches 0. Pen and brush
    // stay changed afterwards, which drawNode() covers with its own save and restore.
    const double q = 1 - pulse;
    const double ring = (1 - q * q + 0.8) * (r + 8);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(alpha(c, q * 0.3), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    p.drawEllipse(pos, ring, ring);
}

void NetworkMapLook::drawIcon(QPainter& p, const netmap::Node& node, double r, const QColor& c) {
    p.save();
    if (node.kind == 0) {
        // Each icon is laid out in its own units and scaled by the node's radius, pen widths
        // included where it has outlines. Here radius 26 makes one unit one painter unit.
        const double s = r / 26;
        p.setPen(Qt::NoPen);
        const double ys[] = {-8, -2, 4};
        const double as[] = {0.75, 0.55, 0.35};
        for (int i = 0; i < 3; ++i) {
            p.setBrush(alpha(c, as[i]));
            p.drawRoundedRect(QRectF(-10 * s, ys[i] * s, 20 * s, 4 * s), 1.5 * s, 1.5 * s);
        }
        // The two dots sit at the middle height of the upper two bars: -6 in the bar from -8 to
        // -4, and 0 in the bar from -2 to 2.
        p.setBrush(alpha(c, 0.9));
        p.drawEllipse(QPointF(6 * s, -6 * s), 1.5 * s, 1.5 * s);
        p.setBrush(alpha(c, 0.65));
        p.drawEllipse(QPointF(6 * s, 0), 1.5 * s, 1.5 * s);
    } else if (node.kind == 1 && node.role == QLatin1String("GROUND")) {
        const double s = r / 24 * 0.875;
        p.setPen(QPen(c, 1.5 * s, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
        p.setBrush(alpha(c, 0.15));
        p.drawRoundedRect(QRectF(-10 * s, -10 * s, 20 * s, 14 * s), 2 * s, 2 * s);
        // The stem joins the box's lower edge at 4 to the foot at 8, so these numbers move
        // together.
        p.drawLine(QPointF(0, 4 * s), QPointF(0, 8 * s));
        p.setPen(QPen(c, 2 * s, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(-6 * s, 8 * s), QPointF(6 * s, 8 * s));
        p.setPen(QPen(alpha(c, 0.4), s, Qt::SolidLine, Qt::SquareCap));
        p.drawLine(QPointF(-7 * s, -6 * s), QPointF(7 * s, -6 * s));
    } else if (node.kind == 1) {
        const double s = r / 24 * 0.875;
        QPainterPath arrow;
        arrow.moveTo(0, -12 * s);
        arrow.lineTo(10 * s, 8 * s);
        // The notch: its y of 2 lies above the wing tips at 8, which turns the triangle into an
        // arrowhead pointing up.
        arrow.lineTo(0, 2 * s);
        arrow.lineTo(-10 * s, 8 * s);
        arrow.closeSubpath();
        p.setPen(QPen(c, 1.5 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(alpha(c, 0.75));
        p.drawPath(arrow);
    } else if (node.isSelf) {
        const double s = r / 13;
        p.setPen(QPen(c, 1.4 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(alpha(c, 0.15));
        p.drawRoundedRect(QRectF(-6 * s, -5 * s, 12 * s, 8 * s), s, s);
        p.drawLine(QPointF(-3 * s, 6 * s), QPointF(3 * s, 6 * s));
        p.drawLine(QPointF(0, 3 * s), QPointF(0, 6 * s));
    } else {
        // A head and shoulders: the circle spans -8 to 0 and the body starts at 2, which leaves a
        // gap between them.
        const double s = r / 14 * 0.5;
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(c, 0.7));
        p.drawEllipse(QPointF(0, -4 * s), 4 * s, 4 * s);
        QPainterPath body;
        body.moveTo(-8 * s, 8 * s);
        body.cubicTo(-8 * s, 4 * s, -4 * s, 2 * s, 0, 2 * s);
        body.cubicTo(4 * s, 2 * s, 8 * s, 4 * s, 8 * s, 8 * s);
        body.closeSubpath();
        p.setBrush(alpha(c, 0.4));
        p.drawPath(body);
    }
    p.restore();
}

void NetworkMapLook::drawLabel(QPainter& p, const netmap::Scene& scene, const netmap::Node& node,
                               const QPointF& pos, double r, double opacity) const {
    // The same box that nodeBounds() includes, so the painted label matches the area reported for
    // it.
    const QRectF box = labelRect(node, pos, r);
    p.save();
    p.setOpacity(opacity);
    p.setPen(Qt::NoPen);
    p.setBrush(alpha(theme::bgSurface, 0.6));
    p.drawRoundedRect(box, 4, 4);
    p.setFont(fonts[fontKind(node)]);
    // Disconnected, tone() turns the user's own label from accent to textLo and the others from
    // textHi to textMid.
    p.setPen(tone(scene, node.isSelf ? theme::accent : theme::textHi));
    p.drawText(box, Qt::AlignCenter, node.label);
    p.restore();
}
