#pragma once

#include <QColor>
#include <QList>
#include <QWidget>

namespace history {

// The last latency probe results: round-trip times in ms, -1 for no answer.
struct ProbeHistory {
    static constexpr int kDefaultCapacity = 30;

    void push(int rttMs);
    int maxRtt() const;
    int missed() const;

    int capacity = kDefaultCapacity;
    QList<int> values;
};

// Height in px of the bar of an answered probe against the chip's scale (a floor of 10 ms).
int barHeight(int rttMs, int maxRtt);

} // namespace history

// The last probe results as a strip of thin bars coloured by round-trip time.
class LatencyChip : public QWidget {
    Q_OBJECT
public:
    explicit LatencyChip(QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // count values of rttMs, as many as the chip holds at most.
    void addProbe(int rttMs, int count = 1);
    void clear();

    static QColor colorFor(int rttMs);

    history::ProbeHistory probes;

protected:
    void paintEvent(QPaintEvent* event) override;
};
