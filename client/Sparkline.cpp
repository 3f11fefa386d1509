/*
 * Turns running byte totals into rates and draws them as two filled curves with the latest values
 * and the peak above. addCounters passes each reading with the widget's own elapsed time to
 * RateHistory::push, and a repaint is asked for when that yields a sample. paintEvent then reads
 * the stored samples and has history::curve map them to pixels, with one scale for both
 * directions.
 */
#include "Sparkline.h"

#include "Format.h"
#include "Theme.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace history {

// A rate needs two readings, so the first just sets the baseline. From 1000 to 6000 in 500 ms
// gives 10000 per second. Returns true when a sample was added.
bool RateHistory::push(double rx, double tx, qint64 nowMs) {
    if (!hasBaseline) {
        hasBaseline = true;
        lastRx = rx;
        lastTx = tx;
        lastMs = nowMs;
        return false;
    }
    const qint64 dt = nowMs - lastMs;
    // Readings less than 200 ms apart are dropped with the baseline kept, so the next one is
    // measured over the whole span and no traffic is lost.
    if (dt >= 0 && dt < 200)
        return false;
    bool added = false;
    // A total that went down, as after a counter restart, or a clock that went back gives no
    // sample, but the baseline still moves so that counting goes on from there.
    if (dt > 0 && rx >= lastRx && tx >= lastTx) {
        samples.append(
            Rate{(rx - lastRx) * 1000.0 / double(dt), (tx - lastTx) * 1000.0 / double(dt)});
        const int keep = std::max(1, capacity);
        // The oldest samples go first; the newest stays last, which the drawing relies on.
        if (samples.size() > keep)
            samples.remove(0, samples.size() - keep);
        added = true;
    }
    lastRx = rx;
    lastTx = tx;
    lastMs = nowMs;
    return added;
}

void RateHistory::clear() {
    hasBaseline = false;
    lastRx = 0;
    lastTx = 0;
    lastMs = 0;
    samples.clear();
}

double RateHistory::peak() const {
    double out = 0;
    for (const Rate& r : samples)
        out = std::max({out, r.rx, r.tx});
    return out;
}

// The newest sample sits at w - 12 and older ones a fixed step to its left, so a short history
// fills from the right. With w = 262 and capacity 120 the step is 238 / 119 = 2 pixels. For h =
// 100, a value of 0 lies at y = 87 and one equal to scale at y = 38.
QPolygonF curve(const QList<Rate>& samples, bool tx, int capacity, double scale, int w, int h) {
    QPolygonF out;
    const qsizetype n = samples.size();
    if (n < 2)
        return out;
    // A history of one slot has no width to span; two points of it still lie a step apart.
    const double step = double(w - 24) / double(std::max(1, capacity - 1));
    // Keeps the division valid when all rates are 0; the curve then lies flat on the bottom.
    const double s = std::max(1.0, scale);
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const double value = tx ? samples.at(i).tx : samples.at(i).rx;
        out.append(QPointF((w - 12) - double(n - 1 - i) * step, 38 + (1 - value / s) * (h - 51)));
    }
    return out;
}

} // namespace history

Sparkline::Sparkline(QWidget* parent)
    : QWidget(parent) {
    rates.capacity = 120;
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    elapsed.start();
}

QSize Sparkline::sizeHint() const {
    return QSize(280, 100);
}

QSize Sparkline::minimumSizeHint() const {
    return QSize(160, 80);
}

void Sparkline::addCounters(double rx, double tx) {
    // A reading that makes no sample changes nothing on screen.
    if (rates.push(rx, tx, elapsed.elapsed()))
        update();
}

void Sparkline::clear() {
    if (!rates.hasBaseline && rates.samples.isEmpty())
        return;
    rates.clear();
    update();
}

void Sparkline::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();

    p.setPen(QPen(theme::border, 1));
    p.setBrush(theme::bgSurface);
    // Half-pixel offsets centre the one-pixel border on the pixel grid, which keeps it sharp under
    // antialiasing.
    p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, h - 1), 12, 12);

    const QFont font = theme::mono(12, 500);
    p.setFont(font);
    const bool any = !rates.samples.isEmpty();
    const QString dash = QStringLiteral("—");
    const QString text1 =
        QStringLiteral("↓ %1").arg(any ? fmt::rate(rates.samples.last().rx) : dash);
    const QString text2 =
        QStringLiteral("↑ %1").arg(any ? fmt::rate(rates.samples.last().tx) : dash);
    const int width1 = QFontMetrics(font).horizontalAdvance(text1);
    p.setPen(theme::success);
    p.drawText(QRect(12, 12, std::max(0, w - 24), 16), Qt::AlignLeft | Qt::AlignVCenter, text1);
    p.setPen(theme::accent);
    // The second rate starts 16 pixels after the measured end of the first, so it moves as that
    // text grows.
    p.drawText(QRect(28 + width1, 12, std::max(0, w - 40 - width1), 16),
               Qt::AlignLeft | Qt::AlignVCenter, text2);

    if (any) {
        p.setFont(theme::mono(11, 500));
        p.setPen(theme::textLo);
        p.drawText(QRect(28 + width1, 12, std::max(0, w - 13 - (28 + width1)), 16),
                   Qt::AlignRight | Qt::AlignVCenter, tr("peak %1").arg(fmt::rate(rates.peak())));
    }

    p.setPen(QPen(theme::border, 1));
    p.drawLine(QPointF(12, h - 12.5), QPointF(w - 12, h - 12.5));

    const double scale = std::max(1.0, rates.peak());
    // Sent traffic is drawn first, so the received curve lies on top. A single sample gives text
    // but no curve.
    for (const bool tx : {true, false}) {
        const QPolygonF points = history::curve(rates.samples, tx, rates.capacity, scale, w, h);
        if (points.isEmpty())
            continue;
        const QColor colour = tx ? theme::accent : theme::success;
        QPainterPath line;
        line.addPolygon(points);
        QPainterPath fill = line;
        // The area is closed along h - 13, the height of a zero rate, on a copy, so the outline
        // drawn later has no sides or bottom edge.
        fill.lineTo(points.last().x(), h - 13);
        fill.lineTo(points.first().x(), h - 13);
        fill.closeSubpath();
        QColor area = colour;
        area.setAlphaF(0.18);
        p.setPen(Qt::NoPen);
        p.setBrush(area);
        p.drawPath(fill);
        p.setPen(QPen(QBrush(colour), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        p.drawPath(line);
    }
}
