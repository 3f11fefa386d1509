// The map's sparse pictures: cut from what Qt draws, laid back as Qt would lay the whole
// picture, and the bands that must hold every pixel a stroke reaches.
#include "NetworkMapSprites.h"

#include <QPainter>
#include <QTest>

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
    void layOverMatchesQt_data();
    void layOverMatchesQt();
    void bandHoldsTheStroke_data();
    void bandHoldsTheStroke();
    void discCoversItsArea_data();
    void discCoversItsArea();
    void largePagePictureIsAPicture();
};

void TestMapSprites::layOverMatchesQt_data() {
    QTest::addColumn<QPoint>("at");
    QTest::addColumn<int>("opacity");
    QTest::newRow("inside") << QPoint(40, 30) << 255;
    QTest::newRow("inside, faded") << QPoint(40, 30) << 128;
    QTest::newRow("over the top left edge") << QPoint(-37, -21) << 255;
    QTest::newRow("over the bottom right edge") << QPoint(170, 110) << 200;
    QTest::newRow("outside") << QPoint(400, 30) << 255;
}

void TestMapSprites::layOverMatchesQt() {
    // Only the pixels that are not clear are kept, yet laid on they give what Qt gives for the
    // whole picture.
    QFETCH(QPoint, at);
    QFETCH(int, opacity);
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

    QImage mine = ground(QSize(240, 160));
    QImage qt = mine;
    netmap::layOver(mine, sprite, at, opacity);
    QPainter p(&qt);
    p.setOpacity(opacity / 255.0);
    p.drawImage(at, picture);
    p.end();
    for (int y = 0; y < qt.height(); ++y) {
        for (int x = 0; x < qt.width(); ++x) {
            const QRgb a = mine.pixel(x, y);
            const QRgb b = qt.pixel(x, y);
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
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    netmap::layOver(image, dot, at, 255);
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
