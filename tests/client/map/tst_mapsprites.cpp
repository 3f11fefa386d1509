// The map's sparse pictures: cut from what Qt draws, laid back as Qt would lay the whole
// picture, and the bands that must hold every pixel a stroke reaches.
#include "NetworkMapSprites.h"

#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <vector>

using netmap::Run;
using netmap::Sprite;

namespace {

// A thin antialiased ring and a dash on a clear picture: mostly empty, as the map's are.
QImage drawing(const QSize& size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(80, 200, 120, 90), 1.5));
    p.drawEllipse(QPointF(size.width() / 2.0, size.height() / 2.0), size.width() / 2.6,
                  size.height() / 2.6);
    p.setPen(QPen(QColor(60, 140, 250, 230), 3, Qt::DashLine, Qt::FlatCap));
    p.drawLine(QPointF(4.3, 7.7), QPointF(size.width() - 6.2, size.height() - 3.1));
    return image;
}

QImage ground(const QSize& size) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb(20 + x % 50, 30 + y % 70, 40 + (x + y) % 90));
    }
    return image;
}

} // namespace

class TestMapSprites : public QObject {
    Q_OBJECT

private slots:
    void layUnderMatchesQt_data();
    void layUnderMatchesQt();
    void unionRegionIsTheUnion_data();
    void unionRegionIsTheUnion();
    void bandHoldsTheStroke_data();
    void bandHoldsTheStroke();
    void discCoversItsArea_data();
    void discCoversItsArea();
    void largePagePictureIsAPicture();
};

void TestMapSprites::layUnderMatchesQt_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<int>("opacity");
    QTest::addColumn<bool>("upper");    // something of the upper layer over the parts
    QTest::addColumn<QPoint>("offset"); // of the frame in the picture painted on
    QTest::newRow("inside") << QPoint(40, 30) << 255 << false << QPoint();
    QTest::newRow("inside, faded") << QPoint(40, 30) << 128 << false << QPoint();
    QTest::newRow("over the top left edge") << QPoint(-37, -21) << 255 << false << QPoint();
    QTest::newRow("over the bottom right edge") << QPoint(170, 110) << 200 << false << QPoint();
    QTest::newRow("outside") << QPoint(400, 30) << 255 << false << QPoint();
    QTest::newRow("under the upper layer") << QPoint(40, 30) << 255 << true << QPoint();
    QTest::newRow("under it, faded") << QPoint(40, 30) << 150 << true << QPoint();
    QTest::newRow("under it, in a larger picture")
        << QPoint(-20, 100) << 255 << true << QPoint(13, 7);
}

void TestMapSprites::layUnderMatchesQt() {
    // Only the pixels that are not clear are kept, yet laid between the two layers of a still
    // picture they give what Qt gives for the whole pictures, laid in order. A second part over
    // the first shows that the pixels under the upper layer build on each other.
    QFETCH(QPoint, at);
    QFETCH(int, opacity);
    QFETCH(bool, upper);
    QFETCH(QPoint, offset);
    const QImage picture = drawing(QSize(90, 70));
    QList<Run> all;
    netmap::appendRect(all, picture.rect(), picture.rect());
    const Sprite sprite = Sprite::cut(picture, all, QPoint(0, 0));
    int set = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x)
            set += picture.pixel(x, y) != 0;
    }
    QVERIFY(sprite.pixels.size() >= set);
    QVERIFY(sprite.pixels.size() < picture.width() * picture.height() / 2);
    const QList<netmap::Placement> parts = {{sprite, at, opacity},
                                            {sprite, at + QPoint(9, 5), 255}};

    const QSize size(240, 160);
    const QImage below = ground(size);
    QImage above(size, QImage::Format_ARGB32_Premultiplied);
    above.fill(Qt::transparent);
    if (upper) {
        // A label's see-through plate with text on it, and an opaque body.
        QPainter p(&above);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(30, 40, 50, 153));
        p.drawRoundedRect(QRectF(20, 40, 120, 40), 4, 4);
        p.setBrush(QColor(200, 60, 60));
        p.drawEllipse(QPointF(100, 45), 14, 14);
        p.setPen(Qt::white);
        p.drawText(QRectF(20, 40, 120, 40), Qt::AlignCenter, "r12 · 172.16.0.4");
    }
    QImage still = below;
    {
        QPainter p(&still);
        p.drawImage(0, 0, above);
    }
    QImage qt = below;
    {
        QPainter p(&qt);
        for (const netmap::Placement& part : parts) {
            p.setOpacity(part.opacity / 255.0);
            p.drawImage(part.at, picture);
        }
        p.setOpacity(1);
        p.drawImage(0, 0, above);
    }

    QImage mine(size + QSize(offset.x(), offset.y()) * 2, QImage::Format_RGB32);
    mine.fill(Qt::magenta);
    {
        QPainter p(&mine);
        p.drawImage(offset, still);
    }
    const QImage untouched = mine.copy(); // dst is written in place, shared or not
    netmap::Scratch scratch(size);
    netmap::Mask upperMask(size);
    upperMask.take(above, above.rect());
    netmap::layUnder(mine, offset, parts, below, above, upperMask, scratch);
    for (const netmap::Bits* mask : {&scratch.seen, &scratch.again})
        QVERIFY(
            std::all_of(mask->words.cbegin(), mask->words.cend(), [](quint64 w) { return !w; }));
    for (int y = 0; y < mine.height(); ++y) {
        for (int x = 0; x < mine.width(); ++x) {
            const QPoint p(x, y);
            const QRgb a = mine.pixel(p);
            if (!QRect(offset, size).contains(p)) {
                QCOMPARE(a, untouched.pixel(p)); // nothing outside the frame
                continue;
            }
            const QRgb b = qt.pixel(p - offset);
            const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                    std::abs(qBlue(a) - qBlue(b))});
            // Qt rounds a faded picture's opacity its own way: one step apart at most.
            QVERIFY2(
                d <= (opacity == 255 ? 0 : 1),
                qPrintable(
                    QString("(%1, %2): %3 against %4").arg(x).arg(y).arg(a, 8, 16).arg(b, 8, 16)));
        }
    }
}

void TestMapSprites::unionRegionIsTheUnion_data() {
    QTest::addColumn<int>("seed");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << 1 << 0;
    QTest::newRow("one") << 2 << 1;
    QTest::newRow("a few") << 3 << 6;
    QTest::newRow("many, overlapping") << 4 << 200;
    QTest::newRow("many, some repeated") << 5 << 120;
}

void TestMapSprites::unionRegionIsTheUnion() {
    // Built in one pass, the region holds exactly the pixels of the rectangles within bounds,
    // in Qt's own form: bands down the picture, no two rectangles of a band touching.
    QFETCH(int, seed);
    QFETCH(int, count);
    QRandomGenerator random{quint32(seed)};
    const QRect bounds(0, 0, 300, 200);
    QList<QRect> rects;
    QRegion qt;
    for (int i = 0; i < count; ++i) {
        QRect r(random.bounded(-40, 320), random.bounded(-40, 220), random.bounded(1, 60),
                random.bounded(1, 40));
        if (seed == 5 && i % 3 == 0 && !rects.isEmpty())
            r = rects.at(random.bounded(int(rects.size())));
        rects.append(r);
        qt += r & bounds;
    }
    const QRegion mine = netmap::unionRegion(rects, bounds);
    QVERIFY((mine ^ qt).isEmpty());
    QCOMPARE(mine.boundingRect(), qt.boundingRect());
    QVERIFY(mine.rectCount() <= qt.rectCount());
    const QList<QRect> list(mine.begin(), mine.end());
    for (qsizetype i = 0; i < list.size(); ++i) {
        for (qsizetype j = i + 1; j < list.size(); ++j) {
            QVERIFY(!list[i].intersects(list[j]));
            if (list[i].top() == list[j].top()) {
                QCOMPARE(list[i].bottom(), list[j].bottom());
                QVERIFY(list[i].right() + 1 < list[j].left());
            }
        }
    }
}

void TestMapSprites::bandHoldsTheStroke_data() {
    QTest::addColumn<QPointF>("a");
    QTest::addColumn<QPointF>("b");
    QTest::addColumn<double>("width");
    QTest::addColumn<bool>("round");
    QTest::newRow("level") << QPointF(10.5, 40.2) << QPointF(190.7, 40.2) << 3.0 << false;
    QTest::newRow("upright") << QPointF(60.3, 5.1) << QPointF(60.3, 150.6) << 3.0 << false;
    QTest::newRow("30 degrees") << QPointF(12, 20) << QPointF(180, 117) << 3.0 << false;
    QTest::newRow("steep, backwards") << QPointF(150, 10) << QPointF(120, 150) << 4.8 << false;
    QTest::newRow("nearly level") << QPointF(5, 80) << QPointF(195, 83) << 3.0 << false;
    QTest::newRow("a wide round glow") << QPointF(30, 30) << QPointF(170, 130) << 19.0 << true;
}

void TestMapSprites::bandHoldsTheStroke() {
    // A moving part is drawn with Qt and kept only on its band: the band must hold every pixel
    // the stroke reaches, antialiasing and caps included.
    QFETCH(QPointF, a);
    QFETCH(QPointF, b);
    QFETCH(double, width);
    QFETCH(bool, round);
    QImage image(200, 160, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, width, Qt::SolidLine, round ? Qt::RoundCap : Qt::FlatCap));
    p.drawLine(a, b);
    p.end();
    QList<Run> band;
    netmap::appendBand(band, a, b, width / 2 + 2, image.rect());
    std::vector<bool> inside(size_t(image.width() * image.height()), false);
    for (const Run& r : std::as_const(band)) {
        for (int x = r.x0; x < r.x1; ++x)
            inside[size_t(r.y * image.width() + x)] = true;
    }
    int drawn = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qAlpha(image.pixel(x, y)) == 0)
                continue;
            ++drawn;
            QVERIFY2(inside[size_t(y * image.width() + x)],
                     qPrintable(QString("(%1, %2)").arg(x).arg(y)));
        }
    }
    QVERIFY(drawn > 0);
    // And it stays a band: not the bounding rectangle of a slanted line.
    qint64 area = 0;
    for (const Run& r : std::as_const(band))
        area += r.x1 - r.x0;
    QVERIFY2(area <= 3 * drawn + 400, qPrintable(QString("%1 for %2").arg(area).arg(drawn)));
}

void TestMapSprites::discCoversItsArea_data() {
    QTest::addColumn<QPointF>("centre");
    QTest::addColumn<double>("radius");
    QTest::newRow("a traffic dot") << QPointF(10.3, 11.8) << 2.6;
    QTest::newRow("at scale 2") << QPointF(20.5, 20.5) << 5.2;
    QTest::newRow("larger") << QPointF(30.1, 29.7) << 12.0;
}

void TestMapSprites::discCoversItsArea() {
    QFETCH(QPointF, centre);
    QFETCH(double, radius);
    const quint32 colour = qPremultiply(qRgba(60, 200, 120, 255));
    QPoint at;
    const Sprite dot = netmap::disc(centre, radius, colour, at);
    // Laid between two clear layers on a clear picture.
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QImage clear = image;
    netmap::Scratch scratch(image.size());
    netmap::layUnder(image, QPoint(), {{dot, at, 255}}, clear, clear, netmap::Mask(image.size()),
                     scratch);
    double area = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const double d = std::hypot(x + 0.5 - centre.x(), y + 0.5 - centre.y());
            const int alpha = qAlpha(image.pixel(x, y));
            area += alpha / 255.0;
            if (d < radius - 0.8)
                QCOMPARE(alpha, 255);
            if (d > radius + 0.8)
                QCOMPARE(alpha, 0);
        }
    }
    const double expected = M_PI * radius * radius;
    QVERIFY2(std::abs(area - expected) < 0.04 * expected + 0.5,
             qPrintable(QString("%1 against %2").arg(area).arg(expected)));
}

void TestMapSprites::largePagePictureIsAPicture() {
    // Large enough for large pages: it behaves as any picture, its copies too.
    QImage image = netmap::largePageImage(QSize(1000, 700), QImage::Format_RGB32);
    QCOMPARE(image.size(), QSize(1000, 700));
    QCOMPARE(image.format(), QImage::Format_RGB32);
    image.fill(qRgb(1, 2, 3));
    image.setPixel(999, 699, qRgb(9, 9, 9));
    const QImage copy = image;
    image.setPixel(0, 0, qRgb(7, 7, 7));
    QCOMPARE(copy.pixel(0, 0), qRgb(1, 2, 3));
    QCOMPARE(copy.pixel(999, 699), qRgb(9, 9, 9));
    QCOMPARE(image.pixel(0, 0), qRgb(7, 7, 7));
    QPainter p(&image);
    p.fillRect(QRect(10, 10, 5, 5), Qt::red);
    p.end();
    QCOMPARE(image.pixel(12, 12), qRgb(255, 0, 0));
    const QImage small = netmap::largePageImage(QSize(20, 10), QImage::Format_RGB32);
    QCOMPARE(small.size(), QSize(20, 10));
}

QTEST_MAIN(TestMapSprites)
#include "tst_mapsprites.moc"
