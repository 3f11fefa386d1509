/*
 * Keeps a bounded run of round-trip times and paints it as a strip of bars, the newest at the
 * right. addProbe() feeds the history, rebuilds the tooltip from it and asks for a repaint;
 * paintEvent() reads the same values and scales the answered bars to the slowest one kept, so a
 * slow probe flattens the others until it leaves the history.
 */
#include "LatencyChip.h"

#include "Theme.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace history {

void ProbeHistory::push(int rttMs) {
    values.append(rttMs < 0 ? -1 : rttMs);
    // A capacity of zero or less counts as 1, so the newest value always stays.
    const int keep = std::max(1, capacity);
    if (values.size() > keep)
        values.remove(0, values.size() - keep);
}

int ProbeHistory::maxRtt() const {
    int out = 0;
    for (int v : values)
        out = std::max(out, v);
    return out;
}

int ProbeHistory::missed() const {
    return int(std::count(values.begin(), values.end(), -1));
}

// With maxRtt 100, 50 ms gives 7 px and 100 ms the full 14. With maxRtt 4 the floor applies: 4 /
// 10 * 14 = 5.6, so 6 px.
int barHeight(int rttMs, int maxRtt) {
    const double scale = std::max(10, maxRtt);
    return std::max(1, int(std::lround(rttMs / scale * 14)));
}

} // namespace history

LatencyChip::LatencyChip(QWidget* parent)
    : QWidget(parent) {
    probes.capacity = 30;
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LatencyChip::sizeHint() const {
    return minimumSizeHint();
}

QSize LatencyChip::minimumSizeHint() const {
    // Each slot is a 2 px bar and a 1 px gap, with no gap after the last: 30 slots take 89 px.
    return QSize(3 * std::max(1, probes.capacity) - 1, 20);
}

void LatencyChip::addProbe(int rttMs, int count) {
    for (int i = std::min(count, std::max(1, probes.capacity)); i > 0; --i)
        probes.push(rttMs);
    setToolTip(tr("Last %1 probes: up to %2 ms, %3 unanswered")
                   .arg(probes.values.size())
                   .arg(probes.maxRtt())
                   .arg(probes.missed()));
    update();
}

void LatencyChip::clear() {
    if (probes.values.isEmpty() && toolTip().isEmpty())
        return;
    probes.values.clear();
    setToolTip(QString());
    update();
}

QColor LatencyChip::colorFor(int rttMs) {
    if (rttMs < 0)
        return theme::textLo;
    if (rttMs < 50)
        return theme::success;
    if (rttMs < 150)
        return theme::warning;
    return theme::danger;
}

void LatencyChip::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(Qt::NoPen);
    const int h = height();
    const int capacity = std::max(1, probes.capacity);
    const int m = int(std::min<qsizetype>(probes.values.size(), capacity));
    const int maxRtt = probes.maxRtt();
    for (int k = 0; k < capacity - m; ++k)
        p.fillRect(QRect(3 * k, h - 1, 2, 1), theme::border);
    for (int j = 0; j < m; ++j) {
        // Five values at capacity 30 start at x = 75, after 25 empty slots.
        const int rtt = probes.values.at(probes.values.size() - m + j);
        const int x = 3 * (capacity - m + j);
        if (rtt < 0) {
            QColor colour = theme::danger;
            colour.setAlphaF(0.4);
            p.fillRect(QRect(x, h - 14, 2, 14), colour);
            continue;
        }
        QColor colour = colorFor(rtt);
        if (j != m - 1)
            colour.setAlphaF(0.7);
        const int bar = history::barHeight(rtt, maxRtt);
        p.fillRect(QRect(x, h - bar, 2, bar), colour);
    }
}
