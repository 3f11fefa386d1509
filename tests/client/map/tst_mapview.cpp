#include "Format.h"
#include "NetworkMapLayout.h"
#include "NetworkMapLook.h"
#include "NetworkMapPainter.h"
#include "NetworkMapView.h"
#include "Theme.h"
#include "mapfixture.h"

#include <QApplication>
#include <QBackingStore>
#include <QBitArray>
#include <QCryptographicHash>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

struct Map {
    qint64 t = 100000;
    NetworkMapView view;

    explicit Map(int width = 800, int height = 600) {
        view.setClock([this] { return t; });
        view.resize(width, height);
    }
    const NetworkMapState& m() const { return view.internals(); }
    QTimer* timer() const { return view.findChild<QTimer*>(); }
    // One paint fills the caches that the pointer handling reads.
    QImage paint() {
        QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        view.render(&image);
        return image;
    }
    QPoint at(const QString& id) const {
        return m().view.toScreen(m().screenPos.value(id)).toPoint();
    }
    void feed(const QJsonObject& network, const QJsonObject& status, int self = 200) {
        view.setSelf(self, "me");
        view.setNetwork(network);
        view.setStatus(status);
    }
};

// The map on the second page of a shown window, the first page another's.
struct Tabbed {
    QTabWidget window;
    NetworkMapView* view = new NetworkMapView;
    qint64 t = 100000;

    Tabbed() {
        view->setClock([this] { return t; });
        window.addTab(new QWidget, "other");
        window.addTab(view, "map");
        window.resize(800, 600);
        window.setCurrentIndex(1);
        window.show();
    }
};

// A black picture of the widget's size at a device pixel ratio, for a painter to paint on.
QImage blank(const QSize& size, qreal ratio) {
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::black);
    return image;
}

// Where the window holds the map, against a whole paint of the map at the time of its last
// frame: the first pixel apart, or nothing.
QString windowShowsTheMap(QWidget& window, NetworkMapView* view) {
    if (window.backingStore()->paintDevice()->devType() != QInternal::Image)
        return "not a picture";
    const QSize size = view->size();
    const QRegion corners = NetworkMapPainter::cornerRegion(size);
    const QImage store = static_cast<QImage*>(window.backingStore()->paintDevice())
                             ->copy(view->geometry())
                             .convertToFormat(QImage::Format_RGB32);
    NetworkMapState state = view->internals();
    NetworkMapPainter painter;
    QImage whole = blank(size, 1);
    {
        QPainter p(&whole);
        painter.paint(p, size, state, state.paintedAt);
    }
    whole = whole.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        for (int x = 0; x < size.width(); ++x) {
            if (!corners.contains(QPoint(x, y)) && store.pixel(x, y) != whole.pixel(x, y))
                return QString("(%1, %2): %3 against %4")
                    .arg(x)
                    .arg(y)
                    .arg(store.pixel(x, y), 8, 16)
                    .arg(whole.pixel(x, y), 8, 16);
        }
    }
    return QString();
}

// The regions of the paints a widget receives.
struct Paints : QObject {
    QList<QRegion> regions;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint)
            regions.append(static_cast<QPaintEvent*>(e)->region());
        return false;
    }
};

// The typical map off the corner of a window of its own, its clock in the test's hands.
struct Windowed {
    qint64 t = 100000;
    QWidget window;
    NetworkMapView* view = new NetworkMapView(&window);

    Windowed() {
        window.resize(950, 700);
        view->setClock([this] { return t; });
        view->setGeometry(17, 23, 900, 640);
        view->setSelf(200, "me");
        view->setNetwork(mapfixture::network(20, 10, 30));
    }
    // Shows the window once its first paint is in sight. Qt draws the first text at a new scale
    // a shade apart from later ones: the window and the paints it is held against meet the
    // fonts already drawn.
    bool show() {
        {
            NetworkMapState state = view->internals();
            NetworkMapPainter first;
            QImage i = blank(view->size(), 1);
            QPainter p(&i);
            first.paint(p, view->size(), state, t);
        }
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

bool sameBits(const QHash<QString, QPointF>& a, const QHash<QString, QPointF>& b) {
    if (a.size() != b.size())
        return false;
    for (auto it = a.cbegin(); it != a.cend(); ++it) {
        if (!b.contains(it.key()))
            return false;
        const QPointF p = *it;
        const QPointF q = b.value(it.key());
        const double x[2] = {p.x(), p.y()};
        const double y[2] = {q.x(), q.y()};
        if (std::memcmp(x, y, sizeof x) != 0)
            return false;
    }
    return true;
}

void wheel(QWidget* w, const QPoint& pos, int delta) {
    QWheelEvent e(pos, w->mapToGlobal(pos), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// QTest moves the system cursor for a move without buttons; the map wants the event itself.
void hover(QWidget* w, const QPoint& pos) {
    QMouseEvent e(QEvent::MouseMove, pos, w->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                  Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

void doubleClick(QWidget* w, const QPoint& pos) {
    QMouseEvent e(QEvent::MouseButtonDblClick, pos, w->mapToGlobal(pos), Qt::LeftButton,
                  Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
}

// Largest difference between the colour channels of any pixel: near 0 for greys.
int largestTint(const QImage& image) {
    int worst = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int r = qRed(line[x]);
            const int g = qGreen(line[x]);
            const int b = qBlue(line[x]);
            worst = std::max(worst, std::max({r, g, b}) - std::min({r, g, b}));
        }
    }
    return worst;
}

QJsonObject withLinks(QJsonObject network, const QJsonArray& links) {
    network.insert("links", links);
    return network;
}

bool discsMeet(const QPointF& a, double ra, const QPointF& b, double rb) {
    return std::hypot(a.x() - b.x(), a.y() - b.y()) < ra + rb;
}

bool discMeetsRect(const QPointF& c, double r, const QRectF& rect) {
    const double x = std::clamp(c.x(), rect.left(), rect.right());
    const double y = std::clamp(c.y(), rect.top(), rect.bottom());
    return std::hypot(c.x() - x, c.y() - y) < r;
}

} // namespace

class TestMapView : public QObject {
    Q_OBJECT

private slots:
    void initialState();
    void slotsByName();
    void activityWindows_data();
    void activityWindows();
    void disconnectedClearsActivity();
    void lostLinks();
    void boundIsNoLoss();
    void switchMarks();
    void timerOnlyWhileMoving();
    void clickSelects();
    void rebuildFollowsSelection();
    void hubPressPans();
    void fourPixelsIsAClick();
    void dragStaysInDisc();
    void hubStandsClear_data();
    void hubStandsClear();
    void wheelZooms();
    void doubleClickFits();
    void resetRestoresLayout();
    void cursorLeavesResetButton();
    void leaveClearsHover();
    void disconnectedIsGrey();
    void connectedHasColour();
    void layersFollowChanges();
    void overlaysStayAsDrawn_data();
    void overlaysStayAsDrawn();
    void liveRegionCoversChanges_data();
    void liveRegionCoversChanges();
    void liveFramesReachTheWindow();
    void statusRepaintsWhatItChanges();
    void cardRepaintAtAnyScale_data();
    void cardRepaintAtAnyScale();
    void outOfSightCatchesUpWhenShown();
    void briefHideKeepsWhatFades();
    void linkLabelShows();
    void linkLabelGlyphsReachTheirColour();
    void legendAndCard();
    void squeezedViewport();
    void texts();
    void toolTipIsPlain();
    void hugeAges();
    void limitsReported();
    void ringCacheMatchesStroking();
};

void TestMapView::initialState() {
    Map map;
    QCOMPARE(map.m().scene.nodes.size(), 1);
    QCOMPARE(map.m().scene.nodes.at(0).state, 1);
    QCOMPARE(map.view.sizeHint(), QSize(340, 400));
    QCOMPARE(map.view.minimumSizeHint(), QSize(200, 160));
    QCOMPARE(map.timer()->interval(), 33);
    map.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&map.view));
    QVERIFY(!map.view.animating());
    QVERIFY(!map.timer()->isActive());
    QVERIFY(map.m().legendVisible);
}

void TestMapView::slotsByName() {
    Map map;
    const QJsonObject status = mapfixture::connectedStatus(1, 2);
    QVERIFY(QMetaObject::invokeMethod(&map.view, "setSelf", Q_ARG(int, 200),
                                      Q_ARG(QString, QString("me"))));
    QVERIFY(QMetaObject::invokeMethod(&map.view, "setStatus", Q_ARG(QJsonObject, status)));
    QCOMPARE(map.m().selfNumber, 200);
    QVERIFY(map.m().scene.node("self"));
    QVERIFY(map.view.metaObject()->indexOfSignal("nodeSelected(QString)") >= 0);
}

void TestMapView::activityWindows_data() {
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("window");
    QTest::newRow("1 s") << 1000 << 2000;
    QTest::newRow("4 s") << 4000 << 6000;
    QTest::newRow("20 s") << 20000 << 15000;
}

void TestMapView::activityWindows() {
    QFETCH(int, interval);
    QFETCH(int, window);
    Map map;
    map.view.setStatus(mapfixture::connectedStatus(0, 0, 100, 100));
    QCOMPARE(map.m().rxUntil, 0); // counters not known before
    map.t += interval;
    map.view.setStatus(mapfixture::connectedStatus(0, 0, 200, 100));
    QCOMPARE(map.m().rxUntil, map.t + window);
    QCOMPARE(map.m().txUntil, 0);
}

void TestMapView::disconnectedClearsActivity() {
    Map map;
    map.view.setStatus(mapfixture::connectedStatus(0, 0, 100, 100));
    map.t += 1000;
    map.view.setStatus(mapfixture::connectedStatus(0, 0, 200, 200));
    QVERIFY(map.m().rxUntil > 0);
    map.t += 1000;
    map.view.setStatus(mapfixture::disconnectedStatus());
    QCOMPARE(map.m().rxUntil, 0);
    QCOMPARE(map.m().lastRx, -1.0);
    map.t += 1000;
    map.view.setStatus(mapfixture::connectedStatus(0, 0, 900, 900));
    QCOMPARE(map.m().rxUntil, 0);
    QCOMPARE(map.m().txUntil, 0);
}

void TestMapView::lostLinks() {
    Map map;
    const QJsonObject net = mapfixture::network(5, 1, 4);
    const QJsonObject status = mapfixture::connectedStatus(2, 0);
    map.feed(net, status);
    QVERIFY(map.m().deadLinks.isEmpty());
    // A radio link and a radio neighbour vanish.
    QJsonArray links = net.value("links").toArray();
    const QJsonObject gone = links.takeAt(0).toObject();
    map.t += 1000;
    map.view.setNetwork(withLinks(net, links));
    map.view.setStatus(mapfixture::connectedStatus(1, 0));
    const QString radioKey =
        QString("2:r%1|r%2")
            .arg(qMin(QString::number(gone["from"].toInt()), QString::number(gone["to"].toInt())))
            .arg(qMax(QString::number(gone["from"].toInt()), QString::number(gone["to"].toInt())));
    QVERIFY2(map.m().deadLinks.contains(radioKey), qPrintable(map.m().deadLinks.keys().join(' ')));
    QCOMPARE(map.m().deadLinks.value(radioKey).since, map.t);
    QVERIFY(map.m().deadLinks.contains("3:r3|self"));
    // It comes back: no more fading.
    map.view.setNetwork(net);
    QVERIFY(!map.m().deadLinks.contains(radioKey));
    // A degraded feed loses radio links without fading them.
    Map degraded;
    degraded.feed(net, status);
    degraded.view.setNetwork(mapfixture::network(5, 1, 0, 1, true));
    QVERIFY(degraded.m().deadLinks.isEmpty());
    // After 60 s the fading ends.
    map.view.setStatus(mapfixture::connectedStatus(1, 0));
    map.t += 60001;
    map.view.tick();
    QVERIFY(map.m().deadLinks.isEmpty());
}

void TestMapView::boundIsNoLoss() {
    // A link that the scene's bound pushes out of the drawing is still in the feed: no fading.
    QJsonArray routers;
    for (int n = 2; n <= 45; ++n)
        routers.append(QJsonObject{{"num", n}, {"online", true}});
    QJsonArray links;
    for (int a = 2; a <= 40; ++a) {
        for (int c = a + 1; c <= 40; ++c)
            links.append(QJsonObject{{"from", a}, {"to", c}});
    }
    const QJsonObject net{{"routers", routers}, {"links", links}};
    Map map;
    map.feed(net, mapfixture::connectedStatus(0, 0));
    QCOMPARE(map.view.droppedLinks(), links.size() - netmap::kMaxRadioLinks);
    QJsonArray more = links;
    more.prepend(QJsonObject{{"from", 2}, {"to", 41}});
    map.t += 1000;
    map.view.setNetwork(withLinks(net, more));
    QCOMPARE(map.view.droppedLinks(), more.size() - netmap::kMaxRadioLinks);
    QVERIFY2(map.m().deadLinks.isEmpty(), qPrintable(map.m().deadLinks.keys().join(' ')));
    // A pair that really leaves the feed still fades.
    more.removeAt(1); // 2-3
    map.view.setNetwork(withLinks(net, more));
    QVERIFY(map.m().deadLinks.contains("2:r2|r3"));
}

void TestMapView::switchMarks() {
    Map map;
    auto status = [](const QString& via, const QString& path) {
        QJsonObject s = mapfixture::connectedStatus(0, 0);
        s.insert("boards", QJsonArray{QJsonObject{{"prefix", "192.168.4.0/24"},
                                                  {"path", path},
                                                  {"via", via},
                                                  {"radioMetric", 200},
                                                  {"vpnMetric", 256}}});
        return s;
    };
    map.feed(mapfixture::network(8, 0, 7), status("172.16.0.5", "radio"));
    QVERIFY(map.m().switchMarks.isEmpty()); // a new board sets no mark
    map.t += 1000;
    map.view.setStatus(status("172.16.0.7", "radio"));
    QCOMPARE(map.m().switchMarks.value(4, -1), map.t);
    map.t += 1000;
    map.view.setStatus(status("", "vpn"));
    QCOMPARE(map.m().switchMarks.value(4, -1), map.t);
    map.t += 2001;
    map.view.tick();
    QVERIFY(map.m().switchMarks.isEmpty());
    map.view.setStatus(mapfixture::connectedStatus(0, 0));
    QVERIFY(map.m().pathKeys.isEmpty());
}

void TestMapView::timerOnlyWhileMoving() {
    Map map;
    map.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&map.view));
    map.feed(mapfixture::network(4, 0, 3), mapfixture::connectedStatus(0, 2));
    QVERIFY(map.view.animating()); // paths march
    QVERIFY(map.timer()->isActive());
    map.view.hide();
    QVERIFY(!map.timer()->isActive());
    QVERIFY(!map.view.animating());
    map.view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&map.view));
    QVERIFY(map.timer()->isActive());
    // Nothing moves on a disconnected map.
    map.view.setStatus(mapfixture::disconnectedStatus());
    QVERIFY(!map.timer()->isActive());
    // Routers offline, no paths, no traffic: still.
    QJsonObject quiet = mapfixture::network(3, 0, 0);
    QJsonArray rs = quiet["routers"].toArray();
    for (int i = 0; i < rs.size(); ++i) {
        QJsonObject r = rs[i].toObject();
        r["online"] = false;
        rs[i] = r;
    }
    quiet["routers"] = rs;
    QJsonObject connecting = mapfixture::connectedStatus(0, 0);
    connecting["state"] = "connecting";
    connecting["wg"] = QJsonObject{{"vpnAlive", false}};
    map.view.setNetwork(quiet);
    map.view.setStatus(connecting);
    QVERIFY(!map.view.animating());
    QVERIFY(!map.timer()->isActive());
}

void TestMapView::clickSelects() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    QSignalSpy spy(&map.view, &NetworkMapView::nodeSelected);
    QTest::mouseClick(&map.view, Qt::LeftButton, {}, map.at("r4"));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), map.view.details("r4"));
    QVERIFY(spy.at(0).at(0).toString().startsWith("AIR_4"));
    QCOMPARE(map.m().selectedId, QString("r4"));
    QTest::mouseClick(&map.view, Qt::LeftButton, {}, map.at("r4"));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QString());
    QTest::mouseClick(&map.view, Qt::LeftButton, {}, map.at("r5"));
    QCOMPARE(map.m().selectedId, QString("r5"));
    QTest::mouseClick(&map.view, Qt::LeftButton, {}, QPoint(5, 5)); // empty space
    QCOMPARE(map.m().selectedId, QString());
    QCOMPARE(spy.last().at(0).toString(), QString());
    map.view.selectNode("r3");
    QCOMPARE(map.m().selectedId, QString("r3"));
    map.view.selectNode("nowhere");
    QCOMPARE(map.m().selectedId, QString());
}

void TestMapView::rebuildFollowsSelection() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.view.selectNode("r6");
    QSignalSpy spy(&map.view, &NetworkMapView::nodeSelected);
    map.view.setStatus(mapfixture::connectedStatus(2, 2));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toString(), map.view.details("r6"));
    map.view.setNetwork(mapfixture::network(4, 2, 3)); // r6 leaves
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toString(), QString());
    QCOMPARE(map.m().selectedId, QString());
    QCOMPARE(map.view.details("r6"), QString());
}

void TestMapView::hubPressPans() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    const QPoint hub = map.at("vps");
    const QPointF hubLayout = map.m().positions.value("vps");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, hub);
    QTest::mouseMove(&map.view, hub + QPoint(30, 20));
    QCOMPARE(map.m().view.pan, QPointF(30, 20));
    QVERIFY(map.m().panning);
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, hub + QPoint(30, 20));
    QVERIFY(!map.m().panning);
    QVERIFY(!map.m().layoutEdited);
    QCOMPARE(map.m().positions.value("vps"), hubLayout);
    QCOMPARE(map.m().selectedId, QString()); // a pan is no click
}

void TestMapView::fourPixelsIsAClick() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    const QPoint p = map.at("r3");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, p);
    QTest::mouseMove(&map.view, p + QPoint(4, 0));
    QVERIFY(!map.m().dragging && !map.m().panning);
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, p + QPoint(4, 0));
    QCOMPARE(map.m().selectedId, QString("r3"));
    QVERIFY(!map.m().layoutEdited);
}

void TestMapView::dragStaysInDisc() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    const QPoint p = map.at("r3");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, p);
    QTest::mouseMove(&map.view, p + QPoint(10, 0));
    QVERIFY(map.m().dragging);
    QTest::mouseMove(&map.view, QPoint(799, 599));
    const QPointF r3 = map.m().positions.value("r3");
    QVERIFY(std::abs(std::hypot(r3.x(), r3.y()) - NetworkMapLayout::kMaxRadius) < 1e-9);
    QVERIFY(map.m().layoutEdited);
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, QPoint(799, 599));
    QCOMPARE(map.m().settleTicks, 45);
    QCOMPARE(map.m().selectedId, QString());
    map.paint();
    QVERIFY(!map.m().resetRect.isNull()); // the reset button shows at zoom 1 after a drag
}

void TestMapView::hubStandsClear_data() {
    QTest::addColumn<QSize>("size");
    // The size of the map's screenshot; smaller maps shrink the layout but not the labels.
    QTest::newRow("screenshot") << QSize(900, 640);
    QTest::newRow("wide") << QSize(1200, 900);
}

void TestMapView::hubStandsClear() {
    // The typical field network: no router's disc or label covers the hub's disc or label.
    QFETCH(QSize, size);
    Map map(size.width(), size.height());
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
    map.paint();
    const NetworkMapLook look;
    const netmap::Node* hub = map.m().scene.node("vps");
    QVERIFY(hub);
    const QPointF hubPos = map.m().screenPos.value(hub->id);
    const double hubRadius = map.m().screenRadius.value(hub->id);
    const QRectF hubLabel = look.labelRect(*hub, hubPos, hubRadius);
    int routers = 0;
    for (const netmap::Node& n : map.m().scene.nodes) {
        if (n.kind != 1)
            continue;
        ++routers;
        const QPointF pos = map.m().screenPos.value(n.id);
        const double radius = map.m().screenRadius.value(n.id);
        const QRectF label = look.labelRect(n, pos, radius);
        const QString where = QStringLiteral("%1 at (%2, %3), hub at (%4, %5)")
                                  .arg(n.id)
                                  .arg(pos.x())
                                  .arg(pos.y())
                                  .arg(hubPos.x())
                                  .arg(hubPos.y());
        QVERIFY2(!discsMeet(pos, radius, hubPos, hubRadius), qPrintable(where));
        QVERIFY2(!discMeetsRect(pos, radius, hubLabel), qPrintable(where));
        QVERIFY2(!discMeetsRect(hubPos, hubRadius, label), qPrintable(where));
        QVERIFY2(!label.intersects(hubLabel), qPrintable(where));
    }
    QCOMPARE(routers, 20);
}

void TestMapView::wheelZooms() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    const QPoint cursor(300, 200);
    const QPointF under = map.m().view.toCanvas(cursor);
    wheel(&map.view, cursor, 120);
    QVERIFY(qFuzzyCompare(map.m().view.zoom, 1.12));
    const QPointF after = map.m().view.toCanvas(cursor);
    QVERIFY(std::hypot(after.x() - under.x(), after.y() - under.y()) < 1e-9);
    wheel(&map.view, cursor, 15); // a high-resolution wheel
    QVERIFY(map.m().view.zoom > 1.12);
    const double zoom = map.m().view.zoom;
    wheel(&map.view, cursor, 0);
    QCOMPARE(map.m().view.zoom, zoom);
    for (int i = 0; i < 40; ++i)
        wheel(&map.view, cursor, 120);
    QCOMPARE(map.m().view.zoom, 4.0);
    const QPointF pan = map.m().view.pan;
    wheel(&map.view, cursor, 120);
    QCOMPARE(map.m().view.pan, pan);
    for (int i = 0; i < 60; ++i)
        wheel(&map.view, cursor, -120);
    QCOMPARE(map.m().view.zoom, 0.4);
}

void TestMapView::doubleClickFits() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    const QPoint p = map.at("r3");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, p);
    QTest::mouseMove(&map.view, p + QPoint(40, 30));
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, p + QPoint(40, 30));
    wheel(&map.view, QPoint(100, 100), 240);
    const auto positions = map.m().positions;
    doubleClick(&map.view, QPoint(50, 50));
    QCOMPARE(map.m().view.zoom, 1.0);
    QCOMPARE(map.m().view.pan, QPointF(0, 0));
    QVERIFY(sameBits(map.m().positions, positions));
    QVERIFY(!map.m().pressed);
    map.paint();
    QVERIFY(!map.m().resetRect.isNull()); // still edited
}

void TestMapView::resetRestoresLayout() {
    Map map;
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
    // The initial layout: the scene's placement annealed with 200 steps.
    QHash<QString, QPointF> initial;
    for (const auto& n : map.m().scene.nodes)
        initial.insert(n.id, n.pos);
    NetworkMapLayout::simulate(map.m().scene, initial, 200, 0.18, true, {});
    map.paint();
    const QPoint p = map.at("r5");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, p);
    QTest::mouseMove(&map.view, p + QPoint(60, 10));
    QTest::mouseMove(&map.view, p + QPoint(90, 40));
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, p + QPoint(90, 40));
    for (int i = 0; i < 10; ++i)
        map.view.tick();
    wheel(&map.view, QPoint(100, 100), 360);
    QVERIFY(!sameBits(map.m().positions, initial));
    map.paint();
    const QRectF reset = map.m().resetRect;
    QVERIFY(!reset.isNull());
    QTest::mouseClick(&map.view, Qt::LeftButton, {}, reset.center().toPoint());
    QVERIFY(sameBits(map.m().positions, initial));
    QCOMPARE(map.m().view.zoom, 1.0);
    QVERIFY(!map.m().layoutEdited);
    QCOMPARE(map.m().settleTicks, 0);
    map.paint();
    QVERIFY(map.m().resetRect.isNull());
    map.view.resetView();
    QVERIFY(sameBits(map.m().positions, initial));
}

void TestMapView::cursorLeavesResetButton() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    wheel(&map.view, QPoint(400, 300), 120);
    map.paint();
    const QRectF reset = map.m().resetRect;
    QVERIFY(!reset.isNull());
    hover(&map.view, QPoint(5, 5));
    QCOMPARE(map.view.cursor().shape(), Qt::OpenHandCursor);
    hover(&map.view, reset.center().toPoint());
    QCOMPARE(map.view.cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(map.m().resetHover);
    // Off the button onto empty space: the hover stayed "nothing", the cursor must not.
    hover(&map.view, QPoint(5, 5));
    QVERIFY(!map.m().resetHover);
    QCOMPARE(map.view.cursor().shape(), Qt::OpenHandCursor);
    hover(&map.view, map.at("r3"));
    QCOMPARE(map.view.cursor().shape(), Qt::SizeAllCursor);
    hover(&map.view, map.at("vps"));
    QCOMPARE(map.view.cursor().shape(), Qt::PointingHandCursor);
}

void TestMapView::leaveClearsHover() {
    Map map;
    map.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    map.paint();
    hover(&map.view, map.at("r3"));
    QCOMPARE(map.m().hoverNode, QString("r3"));
    QVERIFY(map.view.focus().active);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&map.view, &leave);
    QCOMPARE(map.m().hoverNode, QString());
    QCOMPARE(map.m().hoverLink, -1);
    QVERIFY(!map.view.focus().active);
    QCOMPARE(map.view.cursor().shape(), Qt::OpenHandCursor);
}

void TestMapView::disconnectedIsGrey() {
    Map map;
    map.feed(mapfixture::network(20, 10, 30), mapfixture::disconnectedStatus());
    map.view.selectNode("r4");
    QVERIFY(map.m().scene.disconnected);
    const QImage image = map.paint();
    QVERIFY(!map.m().cardRect.isNull());
    QVERIFY2(largestTint(image) <= 12, qPrintable(QString::number(largestTint(image))));
    // Every node colour, outline and glyph is grey; the accent of this computer too.
    for (const auto& n : map.m().scene.nodes)
        QCOMPARE(NetworkMapLook::nodeColor(map.m().scene, n), theme::textLo);
    QCOMPARE(NetworkMapLook::tone(map.m().scene, theme::textHi), theme::textMid);
    QCOMPARE(NetworkMapLook::tone(map.m().scene, theme::bgElevated), theme::bgElevated);
}

void TestMapView::connectedHasColour() {
    Map map;
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
    const QImage image = map.paint();
    QVERIFY(largestTint(image) > 60);
    // The hub (state 0) is green at its outline's right corner.
    const QPointF hub = map.m().view.toScreen(map.m().screenPos.value("vps"));
    const double r = map.m().screenRadius.value("vps");
    const QColor edge = image.pixelColor((hub + QPointF(r - 1, 0)).toPoint());
    QVERIFY2(edge.green() > edge.red() + 40, qPrintable(edge.name()));
}

void TestMapView::layersFollowChanges() {
    // What a paint keeps for the animation is drawn anew after every change that shows.
    Map map;
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
    const QImage connected = map.paint();
    QVERIFY(largestTint(connected) > 60);
    QCOMPARE(map.paint(), connected); // nothing changed, nothing moves at the same time
    map.view.setStatus(mapfixture::disconnectedStatus());
    QVERIFY(largestTint(map.paint()) <= 12);
    map.view.setStatus(mapfixture::connectedStatus(3, 6));
    QVERIFY(largestTint(map.paint()) > 60);
    const QImage before = map.paint();
    hover(&map.view, map.at("r5"));
    const QImage hovered = map.paint();
    QVERIFY(hovered != before);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(&map.view, &leave);
    map.view.tick(); // the focus fades back
    for (int i = 0; i < 10; ++i)
        map.view.tick();
    QCOMPARE(map.paint(), before);
    const QPoint p = map.at("r5");
    QTest::mousePress(&map.view, Qt::LeftButton, {}, p);
    QTest::mouseMove(&map.view, p + QPoint(50, 0));
    QTest::mouseRelease(&map.view, Qt::LeftButton, {}, p + QPoint(50, 0));
    QVERIFY(map.paint() != before);
}

void TestMapView::liveRegionCoversChanges_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<bool>("lostLink");
    QTest::addColumn<bool>("focus");
    // Now and then a paint asks for more than the moving parts, up to a corner.
    QTest::addColumn<bool>("more");
    QTest::newRow("plain") << 1.0 << qreal(1) << false << false << false;
    QTest::newRow("zoomed and panned") << 1.6 << qreal(1) << false << false << false;
    QTest::newRow("a lost link fading") << 1.0 << qreal(1) << true << false << false;
    QTest::newRow("a node in focus") << 1.0 << qreal(1) << false << true << false;
    QTest::newRow("scale 2") << 1.0 << qreal(2) << false << false << false;
    QTest::newRow("scale 1.25") << 1.0 << qreal(1.25) << false << false << false;
    QTest::newRow("more asked for") << 1.0 << qreal(1) << false << false << true;
}

void TestMapView::liveRegionCoversChanges() {
    // Frames of the animation repaint only the moving parts, each frame building on the last:
    // over more than a pulse period, with a switch's glow coming and going, the picture must
    // equal a paint of the whole widget at the same time, pixel for pixel, and nothing may
    // change outside the region asked for.
    QFETCH(double, zoom);
    QFETCH(qreal, ratio);
    QFETCH(bool, lostLink);
    QFETCH(bool, focus);
    QFETCH(bool, more);
    Map map;
    QJsonObject status = mapfixture::connectedStatus(3, 6, 100, 100);
    map.feed(mapfixture::network(20, 10, 30), status);
    map.t += 1000;
    map.view.setStatus(mapfixture::connectedStatus(3, 6, 900, 900)); // traffic both ways
    QJsonObject switched = mapfixture::connectedStatus(3, 6, 1900, 1900);
    QJsonArray boards = switched["boards"].toArray();
    QJsonObject first = boards[0].toObject();
    first["via"] = "172.16.0.4";
    boards[0] = first;
    switched["boards"] = boards;
    map.t += 1000;
    map.view.setStatus(switched); // a switch glow, for 2 s
    QVERIFY(!map.m().switchMarks.isEmpty());
    NetworkMapState state = map.m();
    state.view.zoom = zoom;
    if (zoom != 1)
        state.view.pan = QPointF(-40, 25);
    if (lostLink) {
        for (const auto& l : std::as_const(state.scene.links)) {
            if (l.kind == 2) {
                state.deadLinks.insert(l.key, netmap::DeadLink{l, map.t - 20000});
                break;
            }
        }
        QVERIFY(!state.deadLinks.isEmpty());
    }
    if (focus) {
        state.hoverNode = "r5";
        state.focusFade = 1;
    }
    const QSize size = map.view.size();
    auto image = [&] { return blank(size, ratio); };
    {
        // Qt draws the first text at a new scale a shade apart from later ones: both painters
        // below meet the fonts already drawn.
        NetworkMapPainter first;
        QImage i = image();
        QPainter p(&i);
        first.paint(p, size, state, map.t);
    }
    NetworkMapPainter partial;  // only ever asked for the moving parts after its first paint
    NetworkMapPainter complete; // paints the whole widget every time
    QImage shown = image();
    {
        QPainter p(&shown);
        partial.paint(p, size, state, map.t);
    }
    QImage before = shown.copy(); // not shared: painting on shown must not copy it away
    const QRegion corners = NetworkMapPainter::cornerRegion(size);
    int small = 0;
    int inPlace = 0;
    for (int step = 1; step <= 100; ++step) {
        const qint64 t = map.t + step * 33;
        QRegion dirty = partial.liveRegion(state, t);
        QVERIFY(!dirty.isEmpty());
        if (!(QRegion(0, 0, size.width(), size.height()) - dirty).isEmpty())
            ++small;
        if (more && step % 7 == 0)
            dirty += QRect(step * 5, 0, 60, 40); // as when a window above moves away
        if (more && step % 14 == 0)
            dirty += QRect(0, 0, 16, 16);
        // A paint that reaches the unpainted corners goes through a picture of its own.
        inPlace += !dirty.intersects(corners);
        // The picture keeps the last frame, as a window's backing store does; nothing outside
        // the region asked for (in whole device pixels) may change.
        QBitArray inside(shown.width() * shown.height());
        for (const QRect& r : dirty) {
            const QRect d =
                QRectF(QPointF(r.topLeft()) * ratio, QSizeF(r.size()) * ratio).toAlignedRect() &
                shown.rect();
            for (int y = d.top(); y <= d.bottom(); ++y)
                inside.fill(true, y * shown.width() + d.left(), y * shown.width() + d.right() + 1);
        }
        const QImage prior = shown.copy();
        {
            QPainter p(&shown);
            partial.paint(p, size, state, t, dirty);
        }
        for (int y = 0; y < shown.height(); ++y) {
            const auto* now = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
            const auto* then = reinterpret_cast<const QRgb*>(prior.constScanLine(y));
            for (int x = 0; x < shown.width(); ++x) {
                if (now[x] != then[x] && !inside.testBit(y * shown.width() + x))
                    QFAIL(qPrintable(QString("step %1: (%2, %3) painted").arg(step).arg(x).arg(y)));
            }
        }
        QImage whole = image();
        {
            QPainter p(&whole);
            complete.paint(p, size, state, t);
        }
        QVERIFY2(shown == whole, qPrintable(QString("step %1").arg(step)));
        QBitArray asked(size.width() * size.height());
        for (const QRect& r : dirty& QRect(QPoint(0, 0), size)) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                asked.fill(true, y * size.width() + r.left(), y * size.width() + r.right() + 1);
        }
        for (int y = 0; y < whole.height(); ++y) {
            const auto* now = reinterpret_cast<const QRgb*>(whole.constScanLine(y));
            const auto* then = reinterpret_cast<const QRgb*>(before.constScanLine(y));
            if (std::memcmp(now, then, size_t(whole.width()) * sizeof(QRgb)) == 0)
                continue;
            for (int x = 0; x < whole.width(); ++x) {
                if (now[x] != then[x] &&
                    !asked.testBit(int(y / ratio) * size.width() + int(x / ratio)))
                    QFAIL(qPrintable(QString("step %1: (%2, %3) changed").arg(step).arg(x).arg(y)));
            }
        }
        before = whole;
    }
    QCOMPARE(small, 100); // every frame asked for less than the whole widget
    QCOMPARE(partial.layerRenders(), 1);
    QCOMPARE(partial.framesInPlace(), inPlace);
    QVERIFY(inPlace >= (more ? 80 : 100));
}

void TestMapView::liveFramesReachTheWindow() {
    // The moving parts are laid straight into the window's backing store, where the map lies
    // off the window's corner: after some seconds of frames, what the window holds where the
    // map lies is a whole paint of the map at the time of the last frame.
    Windowed w;
    qint64& t = w.t;
    QWidget& window = w.window;
    NetworkMapView* view = w.view;
    view->setStatus(mapfixture::connectedStatus(3, 6, 100, 100));
    t += 1000;
    view->setStatus(mapfixture::connectedStatus(3, 6, 900, 900)); // traffic both ways
    QVERIFY(w.show());
    QTRY_COMPARE(view->internals().paintedAt, t);
    const int before = view->mapPainter().framesInPlace();
    for (int step = 0; step < 90; ++step) {
        t += 33;
        if (step == 45) {
            // A grab of the widget a while after the last frame paints elsewhere: the frames
            // that follow still build on what the window shows.
            t += 900;
            QVERIFY(!view->grab().isNull());
            t += 33;
        }
        view->tick();
        QTRY_COMPARE(view->internals().paintedAt, t);
        if (step == 44 || step == 46) {
            const QString wrong = windowShowsTheMap(window, view);
            QVERIFY2(wrong.isEmpty(), qPrintable(QString("step %1: %2").arg(step).arg(wrong)));
        }
    }
    QVERIFY(view->mapPainter().framesInPlace() - before >= 45);
    const QString wrong = windowShowsTheMap(window, view);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestMapView::statusRepaintsWhatItChanges() {
    // A status a second mostly changes the card's figures and the moving parts: only the card is
    // painted again, and the window then shows what a whole paint shows, whether the card's
    // paint comes first or with the next frame, and where the card grows or shrinks. A status
    // that changes nothing drawn brings no paint; one that changes the nodes, a whole one.
    Windowed w;
    qint64& t = w.t;
    QWidget& window = w.window;
    NetworkMapView* view = w.view;
    double rx = 100;
    auto status = [&rx] { return mapfixture::connectedStatus(3, 6, rx, rx); };
    view->setStatus(status());
    view->selectNode("self");
    // Frames come only from the test: the animation's timer is held.
    QTimer* timer = view->findChild<QTimer*>();
    QVERIFY(timer);
    const QSignalBlocker hold(timer);
    for (int i = 0; i < 20 && view->internals().focusFade < 1; ++i)
        view->tick(); // the rest of the map fades back once the selection shows
    QCOMPARE(view->internals().focusFade, 1.0);
    QVERIFY(w.show());
    QTRY_COMPARE(view->internals().paintedAt, t);
    QVERIFY(!view->internals().cardRect.isEmpty());
    Paints paints;
    view->installEventFilter(&paints);
    const QRegion whole(view->rect());
    auto isWhole = [&whole](const QRegion& r) { return (whole - r).isEmpty(); };
    auto holdsCard = [view](const QRegion& r) {
        return (QRegion(view->internals().cardRect.toAlignedRect()) - r).isEmpty();
    };
    for (int second = 0; second < 4; ++second) {
        t += 1000;
        // The card's traffic figures change; at the third the counters start again, and the
        // card narrows.
        rx = second == 2 ? 100 : rx + 5e9;
        paints.regions.clear();
        const QRectF before = view->internals().cardRect;
        view->setStatus(status());
        if (second == 2)
            QVERIFY(view->internals().cardRect.width() < before.width());
        if (second % 2 == 0)
            QTRY_VERIFY(std::any_of(paints.regions.cbegin(), paints.regions.cend(), holdsCard));
        t += 33;
        view->tick();
        QTRY_COMPARE(view->internals().paintedAt, t);
        QVERIFY(std::any_of(paints.regions.cbegin(), paints.regions.cend(), holdsCard));
        QVERIFY(std::none_of(paints.regions.cbegin(), paints.regions.cend(), isWhole));
        const QString wrong = windowShowsTheMap(window, view);
        QVERIFY2(wrong.isEmpty(), qPrintable(QString("second %1: %2").arg(second).arg(wrong)));
    }
    paints.regions.clear();
    view->setStatus(status()); // the same again
    QCoreApplication::processEvents();
    QVERIFY2(paints.regions.isEmpty(), "a status that changes nothing drawn brought a paint");
    view->setStatus(mapfixture::connectedStatus(2, 6, rx, rx));
    QTRY_VERIFY(std::any_of(paints.regions.cbegin(), paints.regions.cend(), isWhole));
    const QString wrong = windowShowsTheMap(window, view);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TestMapView::cardRepaintAtAnyScale_data() {
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("scale 1") << qreal(1);
    QTest::newRow("scale 1.25") << qreal(1.25);
    QTest::newRow("scale 1.5") << qreal(1.5);
    QTest::newRow("scale 2") << qreal(2);
}

void TestMapView::cardRepaintAtAnyScale() {
    // The region a change of the card's figures asks for holds all the card changes, in whole
    // device pixels: painted there alone, the picture is a whole paint's, and nothing is left
    // for another paint.
    QFETCH(qreal, ratio);
    Map map(900, 640);
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6, 100, 100));
    NetworkMapState state = map.m();
    state.selectedId = "self";
    state.focusFade = 1;
    const QSize size = map.view.size();
    {
        // Fonts met at this scale first.
        NetworkMapPainter first;
        QImage i = blank(size, ratio);
        QPainter p(&i);
        first.paint(p, size, state, map.t);
    }
    NetworkMapPainter partial;
    NetworkMapPainter complete;
    QImage shown = blank(size, ratio);
    {
        QPainter p(&shown);
        partial.paint(p, size, state, map.t);
    }
    QVERIFY(!state.cardRect.isEmpty());
    const QRegion whole(0, 0, size.width(), size.height());
    for (const double rx : {5e9, 100.0, 7e6}) {
        state.status = mapfixture::connectedStatus(3, 6, rx, rx);
        const QRegion dirty = partial.stillChanges(size, ratio, state);
        QVERIFY(!dirty.isEmpty());
        QVERIFY(!(whole - dirty).isEmpty());
        {
            QPainter p(&shown);
            partial.paint(p, size, state, map.t, dirty);
        }
        QVERIFY(partial.takeMissed().isEmpty());
        QImage all = blank(size, ratio);
        {
            QPainter p(&all);
            complete.paint(p, size, state, map.t);
        }
        QVERIFY2(shown == all, qPrintable(QString("rx %1").arg(rx)));
        QVERIFY(partial.stillChanges(size, ratio, state).isEmpty());
    }
    // On another screen the layers are drawn anew.
    QCOMPARE(partial.stillChanges(size, ratio * 2, state), whole);
}

void TestMapView::overlaysStayAsDrawn_data() {
    QTest::addColumn<qreal>("ratio");
    QTest::newRow("scale 1") << qreal(1);
    QTest::newRow("scale 1.75") << qreal(1.75);
    QTest::newRow("scale 2") << qreal(2);
}

void TestMapView::overlaysStayAsDrawn() {
    // The card and the reset button lie on the nodes' layer and are drawn again by every whole
    // paint: what they covered must come back first, or their shadows deepen paint by paint.
    QFETCH(qreal, ratio);
    Map map;
    map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
    NetworkMapState state = map.m();
    state.selectedId = "r3";
    state.view.pan = QPointF(30, 10); // the reset button shows too
    const QSize size(900, 640);
    auto paint = [&](NetworkMapPainter& painter, qint64 t, const QRegion& dirty = QRegion()) {
        QImage image = blank(size, ratio);
        QPainter p(&image);
        painter.paint(p, size, state, t, dirty);
        return image;
    };
    NetworkMapPainter painter;
    const QImage first = paint(painter, map.t);
    QVERIFY(!state.cardRect.isEmpty());
    QVERIFY(!state.resetRect.isEmpty());
    for (int i = 0; i < 4; ++i)
        QCOMPARE(paint(painter, map.t), first);
    // A region past the widget's edge is taken as far as the widget goes.
    paint(painter, map.t + 33,
          QRegion(size.width() - 10, size.height() - 3, 40, 40) + QRegion(-5, -5, 20, 20));
    QCOMPARE(paint(painter, map.t), first);
}

void TestMapView::outOfSightCatchesUpWhenShown() {
    // The map on a page of a shown window: while another page is current, a minute of inputs
    // builds nothing; shown, the map shows the latest at once, as a map in sight would.
    Tabbed tabs;
    QTabWidget& window = tabs.window;
    NetworkMapView* view = tabs.view;
    qint64& t = tabs.t;
    NetworkMapView reference; // never shown, no tray: always up to date
    reference.setClock([&t] { return t; });
    auto feed = [&](auto&& apply) {
        apply(*view);
        apply(reference);
    };
    feed([](NetworkMapView& v) {
        v.setSelf(200, "me");
        v.setNetwork(mapfixture::network(6, 2, 5));
        v.setStatus(mapfixture::connectedStatus(2, 2));
    });
    QVERIFY(!view->isBehind());
    const QString before = view->topologyKey();
    QSignalSpy limits(view, &NetworkMapView::sceneLimited);

    window.setCurrentIndex(0);
    QVERIFY(!view->isVisible());
    feed([](NetworkMapView& v) { v.setNetwork(mapfixture::network(4, 2, 3)); });
    for (int i = 0; i < 60; ++i) {
        t += 1000;
        feed([&](NetworkMapView& v) {
            v.setStatus(mapfixture::connectedStatus(3, 6, 1000 + i, 1000 + i));
        });
    }
    QVERIFY(view->isBehind());
    QCOMPARE(view->topologyKey(), before);
    QVERIFY(!view->findChild<QTimer*>()->isActive());
    QVERIFY(reference.topologyKey() != before);

    t += 1000;
    window.setCurrentIndex(1);
    QVERIFY(!view->isBehind());
    QCOMPARE(view->topologyKey(), reference.topologyKey());
    QCOMPARE(NetworkMapPainter::layerSignature(view->internals().scene),
             NetworkMapPainter::layerSignature(reference.internals().scene));
    QCOMPARE(view->internals().positions.keys().size(), reference.internals().positions.size());
    QCOMPARE(view->internals().rxUntil, reference.internals().rxUntil);
    // What vanished a minute ago has faded already.
    QVERIFY(view->internals().deadLinks.isEmpty());
    QVERIFY(view->internals().switchMarks.isEmpty());
    QVERIFY(view->findChild<QTimer*>()->isActive());
    QCOMPARE(limits.count(), 0);
}

void TestMapView::briefHideKeepsWhatFades() {
    // A link lost while out of sight for two seconds fades from the first input that could
    // have lost it.
    Tabbed tabs;
    QTabWidget& window = tabs.window;
    NetworkMapView* view = tabs.view;
    qint64& t = tabs.t;
    view->setSelf(200, "me");
    view->setNetwork(mapfixture::network(6, 2, 5));
    view->setStatus(mapfixture::connectedStatus(2, 2));
    window.setCurrentIndex(0);
    t += 500;
    view->setNetwork(mapfixture::network(6, 2, 4));
    t += 1500;
    view->setStatus(mapfixture::connectedStatus(2, 2));
    QVERIFY(view->isBehind());
    window.setCurrentIndex(1);
    QCOMPARE(view->internals().deadLinks.size(), 1);
    QCOMPARE(view->internals().deadLinks.begin()->since, qint64(100500));
}

void TestMapView::linkLabelShows() {
    // A radio link's rtt label shows beside the line in the link's colour, not as a dark blot.
    auto network = [](const QJsonValue& rtt) {
        QJsonObject link{{"from", 3}, {"to", 4}};
        if (!rtt.isUndefined())
            link.insert("rtt", rtt);
        return QJsonObject{{"routers", QJsonArray{QJsonObject{{"num", 3}, {"online", false}},
                                                  QJsonObject{{"num", 4}, {"online", false}}}},
                           {"links", QJsonArray{link}}};
    };
    Map with;
    with.feed(network(12.5), mapfixture::connectedStatus(0, 0), 0);
    Map without;
    without.feed(network(QJsonValue::Undefined), mapfixture::connectedStatus(0, 0), 0);
    const QImage a = with.paint();
    const QImage b = without.paint();
    int brighter = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            brighter += p.blue() > q.blue() + 30 ? 1 : 0;
        }
    }
    QVERIFY2(brighter > 15, qPrintable(QString::number(brighter)));
}

void TestMapView::linkLabelGlyphsReachTheirColour() {
    // The label's outline lies under its glyphs: their cores show the label colour itself, not
    // the outline's dark blend.
    auto network = [](bool labelled) {
        QJsonObject link{{"from", 3}, {"to", 4}};
        if (labelled)
            link.insert("rtt", 12.0);
        return QJsonObject{{"routers", QJsonArray{QJsonObject{{"num", 3}, {"online", false}},
                                                  QJsonObject{{"num", 4}, {"online", false}}}},
                           {"links", QJsonArray{link}}};
    };
    Map with;
    with.feed(network(true), mapfixture::connectedStatus(0, 0), 0);
    Map without;
    without.feed(network(false), mapfixture::connectedStatus(0, 0), 0);
    const QImage a = with.paint();
    const QImage b = without.paint();
    // An unfocused label is laid on at 0.7 over its outline, the map's surface colour.
    const QColor colour =
        NetworkMapLook::tone(with.m().scene, NetworkMapPainter::radioLinkColor(12.0, 0));
    const auto mix = [](int c, int under) { return int(std::lround(0.7 * c + 0.3 * under)); };
    const QColor want(mix(colour.red(), theme::bgSurface.red()),
                      mix(colour.green(), theme::bgSurface.green()),
                      mix(colour.blue(), theme::bgSurface.blue()));
    int reached = 0;
    int changed = 0;
    QColor brightest(Qt::black);
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y);
            if (p == b.pixelColor(x, y))
                continue;
            ++changed;
            if (p.lightness() > brightest.lightness())
                brightest = p;
            if (std::abs(p.red() - want.red()) <= 16 && std::abs(p.green() - want.green()) <= 16 &&
                std::abs(p.blue() - want.blue()) <= 16)
                ++reached;
        }
    }
    QVERIFY(changed > 0);
    QVERIFY2(reached >= 12, qPrintable(QStringLiteral("%1 pixels near %2, brightest %3")
                                           .arg(reached)
                                           .arg(want.name(), brightest.name())));
}

void TestMapView::legendAndCard() {
    Map narrow(599, 500);
    narrow.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    narrow.view.selectNode("r3");
    narrow.paint();
    QVERIFY(!narrow.m().legendRect.isNull());
    QVERIFY(narrow.m().cardRect.isNull());
    Map wide(600, 500);
    wide.feed(mapfixture::network(6, 2, 5), mapfixture::connectedStatus(2, 2));
    wide.view.selectNode("r3");
    wide.paint();
    QVERIFY(!wide.m().cardRect.isNull());
    QVERIFY(wide.m().legendRect.height() > narrow.m().legendRect.height() - 30);
    const QRectF legend = wide.m().legendRect;
    QCOMPARE(wide.m().view.viewport, QRectF(10, 10, 580, 480 - legend.height() - 6));
    QCOMPARE(legend.bottom(), 490.0);
    wide.view.setLegendVisible(false);
    wide.paint();
    QVERIFY(wide.m().legendRect.isNull());
    QCOMPARE(wide.m().view.viewport, QRectF(10, 10, 580, 480));
    QVERIFY(wide.m().cardRect.top() >= 6);
}

void TestMapView::squeezedViewport() {
    for (const QSize size : {QSize(0, 0), QSize(12, 12), QSize(30, 400), QSize(1, 1)}) {
        Map map;
        map.feed(mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6));
        // The widget paints nothing at 0 x 0, so the painter gets the size directly.
        NetworkMapState state = map.m();
        NetworkMapPainter painter;
        QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
        QPainter p(&image);
        painter.paint(p, size, state, map.t);
        const double s = state.view.scale;
        QVERIFY2(s >= 10 && s <= 260, qPrintable(QString::number(s)));
        for (const QPointF& q : std::as_const(state.screenPos))
            QVERIFY(std::isfinite(q.x()) && std::isfinite(q.y()));
        QVERIFY(std::isfinite(state.view.origin.x()) && std::isfinite(state.view.origin.y()));
    }
}

void TestMapView::texts() {
    Map map;
    QJsonObject net = mapfixture::network(13, 0, 0);
    QJsonArray cs{QJsonObject{{"name", "nobody"}, {"online", false}}};
    net["clients"] = cs;
    QJsonObject status = mapfixture::connectedStatus(0, 0);
    QJsonObject wg = status["wg"].toObject();
    wg["probeRttMs"] = -1;
    wg["endpoint"] = "";
    status["wg"] = wg;
    status["boards"] =
        QJsonArray{QJsonObject{{"prefix", "192.168.3.0/24"}, {"path", "vpn"}, {"vpnMetric", 256}},
                   QJsonObject{{"prefix", "192.168.12.0/24"}, {"path", "vpn"}, {"vpnMetric", 256}}};
    QJsonObject radio = status["radio"].toObject();
    radio["neighbours"] = QJsonArray{
        QJsonObject{{"address", "fe80::7"}, {"nextHop", "172.16.0.7"}, {"rxcost", 65535}}};
    status["radio"] = radio;
    map.feed(net, status);
    const auto& scene = map.m().scene;
    for (const auto& l : scene.links) {
        if (l.kind == 5)
            QCOMPARE(map.view.linkDetails(l), QString("VPN path to AIR_3, AIR_12"));
    }
    QVERIFY(map.view.details("r7").contains(QString("rxcost ∞")));
    const auto rows = NetworkMapTexts::cardRows(map.m(), *scene.node("r7"));
    bool radioRow = false;
    for (const auto& row : rows)
        radioRow = radioRow || (row.label == "Radio" && row.value == "rxcost ∞");
    QVERIFY(radioRow);
    const auto hubRows = NetworkMapTexts::cardRows(map.m(), *scene.node("vps"));
    QStringList labels;
    for (const auto& row : hubRows) {
        labels << row.label;
        if (row.label == "Delay")
            QCOMPARE(row.value, QString("—"));
    }
    QVERIFY(!labels.contains("Server"));
    QVERIFY(labels.contains("Delay"));
    QCOMPARE(map.view.details("c:nobody"), QString("nobody · offline"));
    QCOMPARE(map.view.details("nothing"), QString());
    QCOMPARE(NetworkMapTexts::cardTitle(*scene.node("self")), QString("you · me"));
    // Standby: the legend names the router.
    map.view.setStatus(mapfixture::standbyStatus(7));
    const auto groups = NetworkMapTexts::legendGroups(map.m().scene, false);
    QCOMPARE(groups.size(), 2);
    QCOMPARE(groups.at(0).last().label, QString("LAN"));
    QCOMPARE(groups.at(1).last().label, QString("direct via router 7"));
    QCOMPARE(groups.at(1).last().width, 0.0);
}

void TestMapView::toolTipIsPlain() {
    // A host name from the hub that looks like markup stays text.
    const QString tip = NetworkMapTexts::toolTip("<img src=x> & <b>r</b>");
    QVERIFY(tip.contains("&lt;img src=x&gt; &amp; &lt;b&gt;r&lt;/b&gt;"));
    QVERIFY(!tip.contains("<img"));
    QJsonObject net{{"routers", QJsonArray{QJsonObject{
                                    {"num", 3}, {"hostname", "<b>bold</b>"}, {"online", true}}}}};
    Map map;
    map.feed(net, mapfixture::connectedStatus(0, 0));
    QVERIFY(map.view.details("r3").startsWith("<b>bold</b> · "));
    QCOMPARE(NetworkMapTexts::cardTitle(*map.m().scene.node("r3")), QString("<b>bold</b>"));
}

void TestMapView::hugeAges() {
    // The hub may send any number of seconds: an age past qint64 reads as the largest one.
    QJsonObject net{
        {"routers", QJsonArray{QJsonObject{{"num", 3}, {"online", true}, {"handshake_ago", 1e19}}}},
        {"clients",
         QJsonArray{QJsonObject{{"name", "far"}, {"online", true}, {"handshake_ago", 1e300}}}}};
    Map map;
    map.feed(net, mapfixture::connectedStatus(0, 0));
    const QString largest = fmt::seconds(std::numeric_limits<qint64>::max());
    QCOMPARE(NetworkMapTexts::handshakeText(1e19), QString("handshake %1 ago").arg(largest));
    QVERIFY2(map.view.details("r3").contains(QString("handshake %1 ago").arg(largest)),
             qPrintable(map.view.details("r3")));
    QVERIFY2(map.view.details("c:far").contains(QString("handshake %1 ago").arg(largest)),
             qPrintable(map.view.details("c:far")));
    bool handshakeRow = false;
    for (const auto& row : NetworkMapTexts::cardRows(map.m(), *map.m().scene.node("r3"))) {
        if (row.label == "Handshake") {
            QCOMPARE(row.value, largest);
            handshakeRow = true;
        }
    }
    QVERIFY(handshakeRow);
}

void TestMapView::limitsReported() {
    Map map;
    QSignalSpy spy(&map.view, &NetworkMapView::sceneLimited);
    QJsonObject net = mapfixture::network(10, 0, 0);
    QJsonArray cs;
    for (int i = 0; i < 3000; ++i)
        cs.append(QJsonObject{{"name", QString("pc%1").arg(i)}});
    net["clients"] = cs;
    map.view.setNetwork(net);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toInt(), 3000 - netmap::kMaxClients);
    QCOMPARE(map.view.droppedClients(), 3000 - netmap::kMaxClients);
    map.view.setNetwork(net);
    QCOMPARE(spy.count(), 1); // only on a change
    map.view.setNetwork(mapfixture::network(10, 0, 0));
    QCOMPARE(spy.count(), 2);
    QCOMPARE(map.view.droppedClients(), 0);
}

void TestMapView::ringCacheMatchesStroking() {
    NetworkMapState m;
    m.network = mapfixture::network(20, 10, 30);
    m.status = mapfixture::connectedStatus(3, 6);
    m.selfNumber = 200;
    m.scene = netmap::buildScene(m.network, m.status, 200, "me");
    for (const auto& n : m.scene.nodes)
        m.positions.insert(n.id, n.pos);
    NetworkMapLayout::simulate(m.scene, m.positions, 200, 0.18, true, {});
    m.rxUntil = m.txUntil = 1LL << 40;

    NetworkMapPainter painter;
    const QSize size(900, 640);
    auto frame = [&](qint64 t) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter p(&image);
        painter.paint(p, size, m, t);
        p.end();
        return QCryptographicHash::hash(QByteArrayView(image.constBits(), image.sizeInBytes()),
                                        QCryptographicHash::Sha1);
    };
    // Over the first period every step is new to the cache, so its rings are stroked; drawn
    // again at the same times, they come from the cache and must match pixel for pixel.
    for (double zoom : {1.0, 1.3}) {
        m.view.zoom = zoom;
        QList<QPair<qint64, QByteArray>> stroked;
        QSet<int> steps;
        for (qint64 t = 100000; t < 100000 + NetworkMapPainter::kPulsePeriod; t += 33) {
            const int step = int(t % NetworkMapPainter::kPulsePeriod *
                                 NetworkMapPainter::kPulseSteps / NetworkMapPainter::kPulsePeriod);
            if (!steps.contains(step)) {
                steps.insert(step);
                stroked.append({t, frame(t)});
            }
        }
        QVERIFY(stroked.size() > 60);
        QVERIFY(painter.ringCacheBytes() > 0);
        for (const auto& [t, hash] : std::as_const(stroked))
            QCOMPARE(frame(t), hash);
        QVERIFY(painter.ringCacheBytes() <= NetworkMapPainter::kRingCacheLimit);
    }
    // A small bound holds too; the rings beyond it are stroked every time.
    painter.setRingCacheLimit(100000);
    for (qint64 t = 120000; t < 125000; t += 33)
        frame(t);
    QVERIFY(painter.ringCacheBytes() > 0);
    QVERIFY(painter.ringCacheBytes() <= 100000);
}

QTEST_MAIN(TestMapView)
#include "tst_mapview.moc"
