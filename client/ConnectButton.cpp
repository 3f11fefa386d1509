/*
 * Paints a round button from a few stored values: the state, the handshake age and the levels of
 * two animations. The setters and animation callbacks change those values and ask for a repaint;
 * paintEvent() only reads them, drawing from the outer ring inwards to the glyph. setState() also
 * decides whether the button can be clicked and whether it breathes. Animations run only while the
 * widget is shown: hideEvent() stops them, and showEvent() calls setState() again to resume
 * breathing.
 */
#include "ConnectButton.h"

#include "Theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>

namespace {

// Tied to the radii in paintEvent(): the halo has radius 76 and a pen 8 wide, so it reaches 80,
// exactly half the side. A smaller side would clip it.
constexpr int kSide = 160;

QPen pen(const QColor& colour, qreal width, Qt::PenCapStyle cap = Qt::SquareCap,
         Qt::PenJoinStyle join = Qt::BevelJoin) {
    return QPen(QBrush(colour), width, Qt::SolidLine, cap, join);
}

} // namespace

ConnectButton::ConnectButton(QWidget* parent)
    : QAbstractButton(parent) {
    setFixedSize(kSide, kSide);
    // Reachable with the Tab key, but a click does not take the focus away from a text field.
    setFocusPolicy(Qt::TabFocus);

    breatheAnim = new QVariantAnimation(this);
    breatheAnim->setDuration(1200);
    breatheAnim->setLoopCount(-1);
    // Rises to 1 and falls back to 0 within one loop, so the endless repeat joins without a jump.
    breatheAnim->setKeyValueAt(0.0, 0.0);
    breatheAnim->setKeyValueAt(0.5, 1.0);
    breatheAnim->setKeyValueAt(1.0, 0.0);
    breatheAnim->setEasingCurve(QEasingCurve::InOutSine);
    connect(breatheAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        breathePhase = value.toDouble();
        update();
    });

    pulseAnim = new QVariantAnimation(this);
    pulseAnim->setDuration(200);
    pulseAnim->setStartValue(1.0);
    pulseAnim->setEndValue(0.0);
    pulseAnim->setEasingCurve(QEasingCurve::OutQuad);
    connect(pulseAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        pulseLevel = value.toDouble();
        update();
    });
    connect(pulseAnim, &QVariantAnimation::finished, this, [this] {
        pulseLevel = 0.0;
        update();
    });

    // Sets the enabled flag and cursor for the initial state. It must follow the creation of
    // breatheAnim, which setState() uses.
    setState(currentState);
}

QSize ConnectButton::sizeHint() const {
    return QSize(kSide, kSide);
}

void ConnectButton::setState(client::State s) {
    const bool changed = s != currentState;
    currentState = s;
    // Relies on the enum order: Unbound and Waiting come first and are the states that cannot be
    // clicked.
    setEnabled(s > client::Waiting);
    const Qt::CursorShape shape =
        s >= client::Disconnected ? Qt::PointingHandCursor : Qt::ArrowCursor;
    // Without its own cursor a widget reports the inherited one, so an equal shape alone does not
    // prove that the cursor was set here.
    if (cursor().shape() != shape || !testAttribute(Qt::WA_SetCursor))
        setCursor(shape);
    // Taken before the animation is touched, so the end of the method can tell whether breathing
    // started or stopped.
    const bool breathing = breatheAnim->state() == QAbstractAnimation::Running;
    if ((s == client::Waiting || s == client::Connecting) && shown) {
        if (!breathing)
            breatheAnim->start();
    } else {
        breatheAnim->stop();
        breathePhase = 1.0;
    }
    // The same state again (every status) repaints nothing.
    if (changed || breathing != (breatheAnim->state() == QAbstractAnimation::Running))
        update();
}

void ConnectButton::setHandshakeAge(qint64 seconds) {
    if (seconds == handshakeAge)
        return;
    handshakeAge = seconds;
    update();
}

void ConnectButton::pulse() {
    if (!shown)
        return;
    // start() does nothing on a running animation, so a pulse that arrives during another must
    // stop it first.
    pulseAnim->stop();
    pulseAnim->start();
    // Full strength from the first frame, whatever the animation last reported.
    pulseLevel = 1.0;
    update();
}

int ConnectButton::handshakeSpan(qint64 age) {
    if (age < 0)
        return 0;
    // The arc shrinks linearly over 180 s: age 0 gives -5760 (a full circle), 90 gives -2880, and
    // 180 or more gives 0.
    const double f = std::clamp(1.0 - double(age) / 180.0, 0.0, 1.0);
    return -int(f * 360 * 16);
}

QColor ConnectButton::handshakeColor(qint64 age) {
    return age < 120 ? theme::success : theme::warning;
}

void ConnectButton::enterEvent(QEnterEvent* event) {
    hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void ConnectButton::leaveEvent(QEvent* event) {
    hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void ConnectButton::showEvent(QShowEvent* event) {
    // Must be set before setState(), which starts no breathing while the button counts as hidden.
    shown = true;
    QAbstractButton::showEvent(event);
    setState(currentState);
}

void ConnectButton::hideEvent(QHideEvent* event) {
    shown = false;
    breatheAnim->stop();
    pulseAnim->stop();
    // Stopping leaves the levels wherever they were, so they are put back to rest by hand;
    // otherwise a half-faded pulse would be painted at the next show.
    breathePhase = 1.0;
    pulseLevel = 0.0;
    QAbstractButton::hideEvent(event);
}

void ConnectButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(width() * 0.5, height() * 0.5);
    const auto around = [&c](qreal r) { return QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r); };

    const bool pressed = isDown() && isEnabled();
    const bool hover = hovered && isEnabled();

    QColor ring = client::ringColor(currentState);
    // Opacity moves between 0.35 and 1, so the ring never vanishes; phase 0.5 gives 0.675.
    if (breatheAnim->state() == QAbstractAnimation::Running)
        ring.setAlphaF(0.65 * breathePhase + 0.35);

    if (pulseLevel > 0) {
        QColor halo = ring;
        halo.setAlphaF(pulseLevel * 0.35);
        p.setPen(pen(halo, 8));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(around(76));
        // The ring moves at most halfway to the highlight colour: a red of 0.2 against 1.0 becomes
        // 0.6 at full pulse. Its alpha is kept, so breathing goes on underneath.
        const double k = 0.5 * pulseLevel;
        const QColor& hi = theme::textHi;
        ring.setRgbF(ring.redF() + (hi.redF() - ring.redF()) * k,
                     ring.greenF() + (hi.greenF() - ring.greenF()) * k,
                     ring.blueF() + (hi.blueF() - ring.blueF()) * k, ring.alphaF());
    }

    p.setPen(pen(ring, 4));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(around(76));

    // A negative age means no handshake is known and draws nothing. From 180 s on the grey track
    // remains without an arc.
    if (handshakeAge >= 0) {
        p.setPen(pen(theme::border, 2));
        p.drawEllipse(around(70));
        const int span = handshakeSpan(handshakeAge);
        if (span != 0) {
            p.setPen(pen(handshakeColor(handshakeAge), 2, Qt::RoundCap));
            // Angles are in sixteenths of a degree, so 1440 is 90 degrees, the top of the circle.
            p.drawArc(around(70), 1440, span);
        }
    }

    p.setPen(pen(hover ? theme::borderHover : theme::border, 1));
    p.setBrush(hover ? theme::bgOverlay : theme::bgElevated);
    p.drawEllipse(around(pressed ? 63 : 65));

    const QColor glyph = isEnabled() ? theme::textHi : theme::textLo;
    p.save();
    // The glyphs below are drawn around the origin, which also makes the pressed scaling shrink
    // them towards the centre.
    p.translate(c);
    if (pressed)
        p.scale(0.94, 0.94);
    switch (currentState) {
    case client::Disconnected: {
        QPainterPath play;
        play.moveTo(-11, -17);
        play.lineTo(17, 0);
        play.lineTo(-11, 17);
        play.closeSubpath();
        p.setPen(pen(glyph, 3, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(glyph);
        p.drawPath(play);
        break;
    }
    case client::Standby:
        p.setPen(Qt::NoPen);
        p.setBrush(glyph);
        p.drawRoundedRect(QRectF(-15, -16, 10, 32), 3, 3);
        p.drawRoundedRect(QRectF(5, -16, 10, 32), 3, 3);
        break;
    case client::Connecting:
    case client::Connected:
        p.setPen(Qt::NoPen);
        p.setBrush(glyph);
        p.drawRoundedRect(QRectF(-14, -14, 28, 28), 5, 5);
        break;
    default:
        p.setPen(pen(glyph, 4, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // Starts at 125 degrees and runs 290 counter-clockwise to 55, leaving a gap of 70 degrees
        // at the top for the line. Unbound, Waiting and Error share this glyph.
        p.drawArc(QRectF(-18, -18, 36, 36), 2000, 4640);
        p.drawLine(QPointF(0, -23), QPointF(0, -4));
        break;
    }
    p.restore();
}
