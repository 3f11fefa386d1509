/*
 * Tests the rate and probe histories, the curve geometry and the pixels of the two widgets that
 * draw them. Cumulative byte counters go in through push, come out as bytes per second, and
 * history::curve turns them into points that Sparkline paints; LatencyChip does the same for
 * round-trip times with coloured bars. The tables check the arithmetic alone, and the pixel tests
 * then render the widgets to images and probe single points on either side of an expected edge.
 */
#include "LatencyChip.h"
#include "Sparkline.h"
#include "Theme.h"
#include "viewtest.h"

#include <QTest>

#include <cmath>

namespace {

// One call of RateHistory::push: two running byte totals and the time they were read, not rates.
struct Reading {
    double rx;
    double tx;
    qint64 ms;
};

// The colour seen when top is painted with this opacity on an opaque under. At 0.18 a channel is
// 18 % of top plus 82 % of under.
QColor over(const QColor& top, double alpha, const QColor& under) {
    return QColor::fromRgbF(top.redF() * alpha + under.redF() * (1 - alpha),
                            top.greenF() * alpha + under.greenF() * (1 - alpha),
                            top.blueF() * alpha + under.blueF() * (1 - alpha));
}

} // namespace

// Lets the test table carry lists of Reading. The macro specialises a Qt template, so it has to
// stand outside the unnamed namespace.
Q_DECLARE_METATYPE(QList<Reading>)

class TestCharts : public QObject {
    Q_OBJECT

private slots:
    void rates_data() {
        QTest::addColumn<QList<Reading>>("readings");
        QTest::addColumn<QList<double>>("rx");
        QTest::addColumn<qint64>("baselineMs");
        QTest::newRow("first reading: baseline only")
            << QList<Reading>{{1000, 0, 0}} << QList<double>{} << qint64(0);
        // 3000 bytes in 1000 ms give 3000 B/s. The reading 150 ms later adds no sample and leaves
        // the baseline at 1000.
        QTest::newRow("3000 B/s, then one 150 ms later ignored")
            << QList<Reading>{{1000, 0, 0}, {4000, 0, 1000}, {9000, 0, 1150}} << QList<double>{3000}
            << qint64(1000);
        // The skipped reading must not move the baseline: 200 bytes over the full 200 ms give 1000
        // B/s, while a baseline at 199 ms would leave a gap of 1 ms.
        QTest::newRow("199 ms ignored, 200 ms counts")
            << QList<Reading>{{0, 0, 0}, {100, 0, 199}, {200, 0, 200}} << QList<double>{1000}
            << qint64(200);
        // A total that falls gives no negative rate. It becomes the new baseline, so the next
        // reading yields 1100 - 100 = 1000 bytes in one second.
        QTest::newRow("counter down: new baseline, then normal")
            << QList<Reading>{{5000, 0, 0}, {100, 0, 1000}, {1100, 0, 2000}} << QList<double>{1000}
            << qint64(2000);
        QTest::newRow("clock backwards: new baseline")
            << QList<Reading>{{0, 0, 5000}, {100, 0, 1000}, {600, 0, 2000}} << QList<double>{500}
            << qint64(2000);
        // Counters of more than 2 GiB are plain doubles.
        QTest::newRow("beyond 2 GiB") << QList<Reading>{{5e9, 0, 0}, {5e9 + 2048, 0, 1000}}
                                      << QList<double>{2048} << qint64(1000);
    }
    void rates() {
        QFETCH(QList<Reading>, readings);
        QFETCH(QList<double>, rx);
        QFETCH(qint64, baselineMs);
        history::RateHistory h;
        for (const Reading& r : readings)
            h.push(r.rx, r.tx, r.ms);
        QList<double> got;
        for (const history::Rate& r : h.samples)
            got << r.rx;
        QCOMPARE(got, rx);
        // The time of the baseline shows whether the last reading was taken over or skipped, which
        // the samples alone do not tell.
        QCOMPARE(h.lastMs, baselineMs);
        QVERIFY(h.hasBaseline);
        h.clear();
        QVERIFY(!h.hasBaseline);
        QVERIFY(h.samples.isEmpty());
        QCOMPARE(h.lastRx, 0.0);
    }

    void capacityAndPeak() {
        history::RateHistory h;
        QCOMPARE(h.capacity, 120); // a history made without an owner still keeps a bound
        QCOMPARE(h.peak(), 0.0);
        h.push(0, 0, 0);
        h.push(999000, 0, 1000); // the first sample: 999000 B/s, later dropped
        // 120 more samples of 1000 B/s push out the first one. The peak then drops from 999000 to
        // 1000, so it has to come from the samples still held.
        for (int i = 2; i <= 121; ++i)
            h.push(999000 + (i - 1) * 1000.0, i * 10.0, i * 1000);
        QCOMPARE(h.samples.size(), 120);
        QCOMPARE(h.peak(), 1000.0);

        history::RateHistory one;
        one.capacity = 1;
        one.push(0, 0, 0);
        one.push(100, 0, 1000);
        one.push(300, 0, 2000);
        QCOMPARE(one.samples.size(), 1);
        QCOMPARE(one.samples.first().rx, 200.0);
        history::RateHistory none;
        // A capacity of 0 still keeps the newest sample.
        none.capacity = 0;
        none.push(0, 0, 0);
        none.push(100, 0, 1000);
        QCOMPARE(none.samples.size(), 1);

        history::ProbeHistory p;
        QCOMPARE(p.capacity, 30);
        // 31 values from 0 to 30 go into 30 places, so the 0 is dropped and 1 is the oldest.
        for (int i = 0; i < 31; ++i)
            p.push(i);
        QCOMPARE(p.values.size(), 30);
        QCOMPARE(p.values.first(), 1);
        history::ProbeHistory p1;
        p1.capacity = 1;
        p1.push(5);
        p1.push(7);
        QCOMPARE(p1.values, QList<int>{7});
    }

    void curve_data() {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<QList<double>>("values");
        QTest::addColumn<double>("scale");
        QTest::addColumn<QList<QPointF>>("points");
        // A width of 280 less 12 px on both sides leaves 256 px, and 120 samples have 119 gaps
        // between them. The newest sample sits at x 268 and older ones go left by one step.
        const double step = 256.0 / 119.0;
        QTest::newRow("one sample: nothing") << 120 << QList<double>{5} << 5.0 << QList<QPointF>{};
        QTest::newRow("peak at the top, zero on the base")
            << 120 << QList<double>{0, 10} << 10.0 << QList<QPointF>{{268 - step, 87}, {268, 38}};
        // The scale is raised from 0.5 to 1, so a value of 0.5 reaches half of the 49 px between y
        // 87 and y 38, at 62.5. Without that floor, tiny traffic would fill the plot.
        QTest::newRow("idle: scale at least 1")
            << 120 << QList<double>{0, 0.5} << 0.5
            << QList<QPointF>{{268 - step, 87}, {268, 38 + 0.5 * 49}};
        QTest::newRow("full history spans the width")
            << 3 << QList<double>{1, 1, 1} << 1.0 << QList<QPointF>{{12, 38}, {140, 38}, {268, 38}};
        // The divisor, capacity - 1, would be 0 here. It counts as 1, so the step is the full 256
        // px.
        QTest::newRow("capacity 1: no division by zero")
            << 1 << QList<double>{1, 1} << 1.0 << QList<QPointF>{{12, 38}, {268, 38}};
    }
    void curve() {
        QFETCH(int, capacity);
        QFETCH(QList<double>, values);
        QFETCH(double, scale);
        QFETCH(QList<QPointF>, points);
        QList<history::Rate> samples;
        for (double v : values)
            samples.append({v, 0});
        const QPolygonF got = history::curve(samples, false, capacity, scale, 280, 100);
        // Sizes are compared first, as the loop below indexes both lists.
        QCOMPARE(got.size(), points.size());
        for (int i = 0; i < points.size(); ++i) {
            QVERIFY2(qAbs(got.at(i).x() - points.at(i).x()) < 1e-9 &&
                         qAbs(got.at(i).y() - points.at(i).y()) < 1e-9,
                     qPrintable(QStringLiteral("point %1: %2,%3")
                                    .arg(i)
                                    .arg(got.at(i).x())
                                    .arg(got.at(i).y())));
        }
    }

    // Base line at y H - 12.5 (the pixel row H - 13) and the filled rx area under its curve.
    void sparklinePixels() {
        Sparkline s;
        s.resize(280, 100);
        QImage image = viewtest::render(&s);
        QELMOR_COMPARE_PIXEL(image, 140, 87, theme::border);
        QELMOR_COMPARE_PIXEL(image, 140, 60, theme::bgSurface);

        s.rates.push(0, 0, 0);
        s.rates.push(10000, 0, 1000);
        // Two equal samples of 10000 B/s lie flat at the top, close to the right edge: column 267
        // is filled and column 100 is not reached yet.
        s.rates.push(20000, 0, 2000);
        image = viewtest::render(&s);
        // rx at the peak: filled from y 38 down to the base in success at 18 %.
        QELMOR_COMPARE_PIXEL(image, 267, 60, over(theme::success, 0.18, theme::bgSurface));
        QELMOR_COMPARE_PIXEL(image, 100, 60, theme::bgSurface);

        // An idle tunnel: the curves lie on the base line, the plot stays empty.
        s.clear();
        s.rates.push(0, 0, 0);
        s.rates.push(0, 0, 1000);
        s.rates.push(0, 0, 2000);
        image = viewtest::render(&s);
        QELMOR_COMPARE_PIXEL(image, 267, 60, theme::bgSurface);
        QCOMPARE(s.sizeHint(), QSize(280, 100));
        QCOMPARE(s.minimumSizeHint(), QSize(160, 80));
    }

    void probes() {
        history::ProbeHistory h;
        h.push(12);
        // Any negative time means no answer and is stored as -1.
        h.push(-5);
        h.push(80);
        QCOMPARE(h.values, (QList<int>{12, -1, 80}));
        QCOMPARE(h.maxRtt(), 80);
        QCOMPARE(h.missed(), 1);
        history::ProbeHistory misses;
        misses.push(-1);
        // With nothing answered the maximum is 0, not the -1 marker.
        QCOMPARE(misses.maxRtt(), 0);

        LatencyChip chip;
        chip.addProbe(12);
        chip.addProbe(-5);
        chip.addProbe(80);
        QCOMPARE(chip.toolTip(), QStringLiteral("Last 3 probes: up to 80 ms, 1 unanswered"));
        chip.clear();
        QVERIFY(chip.probes.values.isEmpty());
        QVERIFY(chip.toolTip().isEmpty());
        // 30 slots of 3 px, less the gap after the last one: 89 px.
        QCOMPARE(chip.sizeHint(), QSize(89, 20));
        QCOMPARE(chip.minimumSizeHint(), QSize(89, 20));
    }

    void colorFor_data() {
        QTest::addColumn<int>("rtt");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("none") << -1 << theme::textLo;
        QTest::newRow("0") << 0 << theme::success;
        QTest::newRow("49") << 49 << theme::success;
        // The limits belong to the worse colour: 50 is already a warning and 150 already danger.
        QTest::newRow("50") << 50 << theme::warning;
        QTest::newRow("149") << 149 << theme::warning;
        QTest::newRow("150") << 150 << theme::danger;
    }
    void colorFor() {
        QFETCH(int, rtt);
        QFETCH(QColor, colour);
        QCOMPARE(LatencyChip::colorFor(rtt), colour);
    }

    // Slots of 3 px from the left; the newest bar at the right end, bars from the bottom up.
    void chipPixels() {
        LatencyChip chip;
        chip.resize(chip.sizeHint());
        QImage image = viewtest::render(&chip);
        for (int k : {0, 15, 29})
            QELMOR_COMPARE_PIXEL(image, 3 * k, 19, theme::border);
        QELMOR_COMPARE_PIXEL(image, 0, 18, QColor(Qt::transparent));
        QELMOR_COMPARE_PIXEL(image, 2, 19, QColor(Qt::transparent)); // the gap

        // All below 10 ms: a 5 ms probe is 7 px high against the 10 ms floor.
        chip.addProbe(-1);
        chip.addProbe(5);
        image = viewtest::render(&chip);
        QELMOR_COMPARE_PIXEL(image, 87, 19, theme::success);
        // A full bar is 14 px high, so 5 of 10 ms gives 7 px, rows 13 to 19. Row 12 above it stays
        // clear.
        QELMOR_COMPARE_PIXEL(image, 88, 13, theme::success);
        QELMOR_COMPARE_PIXEL(image, 87, 12, QColor(Qt::transparent));
        QColor missed = theme::danger;
        missed.setAlphaF(0.4);
        QELMOR_COMPARE_PIXEL(image, 84, 19, missed);
        // A missed probe takes the full 14 px, rows 6 to 19, and its low opacity sets it apart
        // from a slow answer.
        QELMOR_COMPARE_PIXEL(image, 84, 6, missed);
        QELMOR_COMPARE_PIXEL(image, 84, 5, QColor(Qt::transparent));
        QELMOR_COMPARE_PIXEL(image, 81, 19, theme::border);

        // An older answered bar is at 70 %.
        chip.addProbe(160);
        image = viewtest::render(&chip);
        QColor older = theme::success;
        older.setAlphaF(0.7);
        QELMOR_COMPARE_PIXEL(image, 84, 19, older);
        // The new maximum of 160 rescales the older bars. 5 / 160 of 14 px is under half a pixel,
        // yet an answered probe keeps 1 px.
        QCOMPARE(history::barHeight(5, 160), 1);
        QELMOR_COMPARE_PIXEL(image, 84, 18, QColor(Qt::transparent));
        QELMOR_COMPARE_PIXEL(image, 87, 6, theme::danger);
    }
};

QTEST_MAIN(TestCharts)
#include "tst_charts.moc"
