#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QPolygonF>
#include <QWidget>

// Histories behind the Connection tab's charts: plain values, no widgets.
namespace history {

struct Rate {
    double rx = 0;
    double tx = 0;
};

// Cumulative byte counters turned into rates.
struct RateHistory {
    static constexpr int kDefaultCapacity = 120;

    // Adds a sample unless the reading is the first, under 200 ms after the last, or from a
    // counter that went down; true when a sample was added.
    bool push(double rx, double tx, qint64 nowMs);
    void clear();
    double peak() const;

    int capacity = kDefaultCapacity;
    bool hasBaseline = false;
    double lastRx = 0;
    double lastTx = 0;
    qint64 lastMs = 0;
    QList<Rate> samples;
};

// Points of one curve: sample i of n at the right edge for the newest, value S at the top of the
// plot (y 38), zero on the base (y h - 13). Empty with fewer than two samples.
QPolygonF curve(const QList<Rate>& samples, bool tx, int capacity, double scale, int w, int h);

} // namespace history

// Received and sent byte rates of the tunnel as two filled curves with the current rates and
// the peak.
class Sparkline : public QWidget {
    Q_OBJECT
public:
    explicit Sparkline(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    void addCounters(double rx, double tx);
    void clear();

    history::RateHistory rates;
    QElapsedTimer elapsed;

protected:
    void paintEvent(QPaintEvent* event) override;
};
