/*
 * Checks the force layout of the network map and its screen transform against values worked out by
 * hand. The layout tests build a hub with a few routers, run NetworkMapLayout::simulate on a hash
 * of positions and compare the hash and the returned move. Started with --dump-layout, the same
 * binary prints one large layout and exits; acrossHashSeeds starts it that way under several hash
 * seeds and compares the bytes. The transform tests need no scene and set viewport, zoom and pan
 * directly.
 */
#include "NetworkMapLayout.h"
#include "NetworkMapScene.h"
#include "NetworkMapTransform.h"
#include "mapfixture.h"

#include <QProcess>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <cstring>

using netmap::Node;
using netmap::Scene;

namespace {

// The hub goes in first and keeps its default position, the origin, which the hand-worked
// distances rely on. Routers get the ids r2, r3 and so on in list order, so entry i is found again
// under 2 + i.
Scene bodies(const QList<QPointF>& routerPositions) {
    Scene s;
    Node hub;
    hub.id = "vps";
    s.nodes.append(hub);
    for (int i = 0; i < routerPositions.size(); ++i) {
        Node r;
        r.kind = 1;
        r.num = 2 + i;
        r.id = QString("r%1").arg(2 + i);
        r.pos = routerPositions.at(i);
        s.nodes.append(r);
    }
    return s;
}

Scene largeScene() {
    return netmap::buildScene(mapfixture::network(200, 55, 400), mapfixture::connectedStatus(8, 20),
                              200, "me");
}

// The annealed layout of a scene as the map makes it when its topology changes.
QHash<QString, QPointF> fullLayout(const Scene& s) {
    QHash<QString, QPointF> positions;
    for (const Node& n : s.nodes)
        positions.insert(n.id, n.pos);
    // Starts from the positions the scene came with, so repeated calls have the same input. The
    // last argument is the id of a pinned node; empty, it holds nothing.
    NetworkMapLayout::simulate(s, positions, 200, 0.18, true, {});
    return positions;
}

// Every position as exact hexadecimal floating point, in scene order.
QByteArray dump(const Scene& s, const QHash<QString, QPointF>& positions) {
    QByteArray out;
    char line[128];
    for (const Node& n : s.nodes) {
        // A node missing from the hash falls back to its scene position, so there is one line per
        // node whatever the layout wrote.
        const QPointF p = positions.value(n.id, n.pos);
        std::snprintf(line, sizeof line, "%s %a %a\n", qPrintable(n.id), p.x(), p.y());
        out += line;
    }
    return out;
}

double length(const QPointF& p) {
    return std::hypot(p.x(), p.y());
}

} // namespace

class TestMapLayout : public QObject {
    Q_OBJECT

private slots:
    void oneStep_data();
    void oneStep();
    void sameSpotSeparates();
    void staysInDisc();
    void temperatureLimitsSteps();
    void pinnedStays();
    void nothingToMove();
    void deterministic();
    void acrossHashSeeds();
    void screenAndCanvas_data();
    void screenAndCanvas();
    void wheel_data();
    void wheel();
    void fitLimits_data();
    void fitLimits();
};

void TestMapLayout::oneStep_data() {
    QTest::addColumn<QList<QPointF>>("start");
    QTest::addColumn<bool>("linked"); // a radio link between r2 and r3
    QTest::addColumn<int>("steps");
    QTest::addColumn<double>("temperature");
    QTest::addColumn<bool>("anneal");
    QTest::addColumn<QList<QPointF>>("expected");
    // The move simulate returns is the size of the last step, not the sum: the two-step rows move
    // 0.12 first and expect 0.1 or 0.1056.
    QTest::addColumn<double>("result");
    // Hand-worked steps of the force model; each row isolates one force.
    const double c = std::sqrt(1 - 0.0625);
    // Within 1.1 of the hub its push, (1.1 - distance) * 0.18 outwards, adds to the other forces.
    const double h = 0.1 * 0.18; // the hub's push at distance 1
    // The ring has radius 1 and the pull is 0.12 of the distance to it: at 2 that is 0.12 inwards.
    QTest::newRow("radial pull to the ring") << QList<QPointF>{{2, 0}} << false << 1 << 1.0 << false
                                             << QList<QPointF>{{1.88, 0}} << 0.12;
    // From 0.5 the ring pushes 0.12 * 0.5 = 0.06 outwards and the hub (1.1 - 0.5) * 0.18 = 0.108,
    // so the body lands at 0.668.
    QTest::newRow("radial push out from the hub")
        << QList<QPointF>{{0, 0.5}} << false << 1 << 1.0 << false
        << QList<QPointF>{{0, 0.5 + 0.06 + 0.6 * 0.18}} << 0.06 + 0.6 * 0.18;
    QTest::newRow("the hub repels")
        << QList<QPointF>{{1, 0}} << false << 1 << 1.0 << false << QList<QPointF>{{1 + h, 0}} << h;
    // A body exactly on the hub has no direction to be pushed in, so a fixed offset is expected,
    // with x twice y.
    QTest::newRow("a body on the hub is pushed off")
        << QList<QPointF>{{0, 0}} << false << 1 << 1.0 << false << QList<QPointF>{{0.0108, 0.0054}}
        << 0.0108 * std::sqrt(1.25);
    // The bodies are 2 apart, 1.4 beyond the rest length, and each is drawn in by a quarter of
    // that, 0.35. The hub's push of 0.018 works against it and leaves 0.332.
    QTest::newRow("spring, rest length 0.6")
        << QList<QPointF>{{1, 0}, {-1, 0}} << true << 1 << 1.0 << false
        << QList<QPointF>{{0.65 + h, 0}, {-0.65 - h, 0}} << 0.35 - h;
    QTest::newRow("no spring without a link")
        << QList<QPointF>{{1, 0}, {-1, 0}} << false << 1 << 1.0 << false
        << QList<QPointF>{{1 + h, 0}, {-1 - h, 0}} << h;
    // c puts both bodies at distance 1 from the hub, where the ring pull is zero. They are 0.5
    // apart, so each is pushed (0.7 - 0.5) * 0.18 = 0.036 along y, and h acts along (c, 0.25) on
    // top.
    QTest::newRow("repulsion below 0.7")
        << QList<QPointF>{{c, 0.25}, {c, -0.25}} << false << 1 << 1.0 << false
        << QList<QPointF>{{c * (1 + h), 0.286 + 0.25 * h}, {c * (1 + h), -0.286 - 0.25 * h}}
        << std::hypot(c * h, 0.036 + 0.25 * h);
    // The step is a tenth of the one above, about 0.0044 instead of 0.044. That is well below the
    // temperature of 0.01, so a low temperature has to shrink small forces too, not just cap large
    // ones.
    QTest::newRow("small force, low temperature")
        << QList<QPointF>{{c, 0.25}, {c, -0.25}} << false << 1 << 0.01 << false
        << QList<QPointF>{{c * (1 + h / 10), 0.2536 + 0.025 * h},
                          {c * (1 + h / 10), -0.2536 - 0.025 * h}}
        << std::hypot(c * h, 0.036 + 0.25 * h) / 10;
    // After 1.88 the pull is 0.88 * 0.12 = 0.1056, but the second of two annealed steps has half
    // the temperature, 0.1, so the body stops at 1.78.
    QTest::newRow("cooling caps the second step")
        << QList<QPointF>{{2, 0}} << false << 2 << 0.2 << true << QList<QPointF>{{1.78, 0}} << 0.1;
    QTest::newRow("no cooling without anneal")
        << QList<QPointF>{{2, 0}} << false << 2 << 0.2 << false
        << QList<QPointF>{{1.88 - 0.88 * 0.12, 0}} << 0.88 * 0.12;
    // The pull of 0.12 * 2 = 0.24 would end at 2.76. The position is cut to the edge of the disc,
    // while the returned move is still 0.24.
    QTest::newRow("held on the disc") << QList<QPointF>{{3, 0}} << false << 1 << 5.0 << false
                                      << QList<QPointF>{{NetworkMapLayout::kMaxRadius, 0}} << 0.24;
}

void TestMapLayout::oneStep() {
    QFETCH(QList<QPointF>, start);
    QFETCH(bool, linked);
    QFETCH(int, steps);
    QFETCH(double, temperature);
    QFETCH(bool, anneal);
    QFETCH(QList<QPointF>, expected);
    QFETCH(double, result);
    Scene s = bodies(start);
    if (linked) {
        netmap::Link l;
        l.kind = 2;
        l.a = "r2";
        l.b = "r3";
        s.links.append(l);
    }
    // The hash starts empty, so simulate has to take the start from Node::pos and write the
    // results under the node ids.
    QHash<QString, QPointF> positions;
    const double move = NetworkMapLayout::simulate(s, positions, steps, temperature, anneal, {});
    QVERIFY2(std::abs(move - result) < 1e-12, qPrintable(QString::number(move, 'g', 17)));
    for (int i = 0; i < expected.size(); ++i) {
        const QPointF p = positions.value(QString("r%1").arg(2 + i));
        QVERIFY2(
            length(p - expected.at(i)) < 1e-12,
            qPrintable(
                QString("r%1 at %2, %3").arg(2 + i).arg(p.x(), 0, 'g', 17).arg(p.y(), 0, 'g', 17)));
    }
}

void TestMapLayout::sameSpotSeparates() {
    const Scene s = bodies({QPointF(1, 0), QPointF(1, 0)});
    QHash<QString, QPointF> positions;
    NetworkMapLayout::simulate(s, positions, 1, 1.0, false, {});
    const QPointF d = positions.value("r2") - positions.value("r3");
    // Bodies on one point have no direction between them, yet the step must part them the same way
    // on every run, r2 on the positive side of r3.
    QVERIFY(d.x() > 0 && d.y() > 0);
    QVERIFY(std::abs(d.x() - 2 * d.y()) < 1e-12); // along (0.0108, 0.0054)
}

void TestMapLayout::staysInDisc() {
    const Scene s = bodies({QPointF(9, 0), QPointF(0, -7), QPointF(2.2, 0.5)});
    // Kept between the calls, so every round carries on where the last one stopped. The
    // temperature of 5 is too high to hold the bodies back; the bound has to come from the disc.
    QHash<QString, QPointF> positions;
    for (int i = 0; i < 50; ++i) {
        NetworkMapLayout::simulate(s, positions, 1, 5.0, false, {});
        for (const QPointF& p : std::as_const(positions))
            QVERIFY(length(p) <= NetworkMapLayout::kMaxRadius + 1e-12);
    }
}

void TestMapLayout::temperatureLimitsSteps() {
    const Scene s = bodies({QPointF(2, 0), QPointF(2, 0.05), QPointF(0.1, 0.1)});
    QHash<QString, QPointF> positions;
    for (const Node& n : s.nodes)
        positions.insert(n.id, n.pos);
    const auto before = positions;
    const double move = NetworkMapLayout::simulate(s, positions, 1, 0.035, false, {});
    QVERIFY(move > 0 && move <= 0.035 + 1e-12);
    for (const Node& n : s.nodes)
        QVERIFY(length(positions.value(n.id) - before.value(n.id)) <= 0.035 + 1e-12);
}

void TestMapLayout::pinnedStays() {
    const Scene s = bodies({QPointF(0.2, 0), QPointF(0.25, 0)});
    // r3 has no entry and starts from its scene position. Both bodies are close to the hub and to
    // each other, so r2 would move if it were not pinned.
    QHash<QString, QPointF> positions{{"r2", QPointF(0.2, 0)}};
    NetworkMapLayout::simulate(s, positions, 6, 0.08, false, "r2");
    QCOMPARE(positions.value("r2"), QPointF(0.2, 0));
    QVERIFY(positions.value("r3") != QPointF(0.25, 0));
    // The hub gets no entry from simulate, so a reader of the hash needs a fallback for it, as in
    // dump.
    QVERIFY(!positions.contains("vps"));
}

void TestMapLayout::nothingToMove() {
    QHash<QString, QPointF> positions;
    QCOMPARE(NetworkMapLayout::simulate(bodies({}), positions, 10, 0.2, true, {}), 0.0);
    QVERIFY(positions.isEmpty());
    QCOMPARE(NetworkMapLayout::simulate(bodies({QPointF(1, 0)}), positions, 0, 0.2, true, {}), 0.0);
}

void TestMapLayout::deterministic() {
    const Scene s = largeScene();
    const QByteArray first = dump(s, fullLayout(s));
    QCOMPARE(dump(s, fullLayout(s)), first);
    const QHash<QString, QPointF> laid = fullLayout(s);
    for (const Node& n : s.nodes) {
        const QPointF p = laid.value(n.id, n.pos);
        QVERIFY(std::isfinite(p.x()) && std::isfinite(p.y()));
        QVERIFY(length(p) <= NetworkMapLayout::kMaxRadius + 1e-12);
    }
}

void TestMapLayout::acrossHashSeeds() {
    QByteArray outputs[3];
    const char* seeds[] = {"0", "1", "977"};
    for (int i = 0; i < 3; ++i) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Qt settles its hash seed per process, so another iteration order of QHash needs another
        // process. Forces summed in hash order would round differently, and the dumps would not
        // match.
        env.insert("QT_HASH_SEED", seeds[i]);
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {"--dump-layout"});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        outputs[i] = p.readAllStandardOutput();
        // Empty outputs would be equal too, so each child has to show that it printed the large
        // scene.
        QVERIFY(outputs[i].count('\n') > 250);
    }
    QCOMPARE(outputs[1], outputs[0]);
    QCOMPARE(outputs[2], outputs[0]);
    const Scene s = largeScene();
    QCOMPARE(dump(s, fullLayout(s)), outputs[0]);
}

void TestMapLayout::screenAndCanvas_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<QPointF>("pan");
    QTest::addColumn<QPointF>("canvas");
    QTest::addColumn<QPointF>("widget");
    // Viewport (10, 10, 400, 300): centre (210, 160).
    QTest::newRow("identity") << 1.0 << QPointF() << QPointF(50, 70) << QPointF(50, 70);
    QTest::newRow("zoom about the centre")
        << 2.0 << QPointF() << QPointF(220, 150) << QPointF(230, 140);
    QTest::newRow("pan") << 1.0 << QPointF(5, -7) << QPointF(0, 0) << QPointF(5, -7);
    // Pan is added after zooming and is not scaled itself: 210 + (10 - 210) * 0.5 + 10 = 120 and
    // 160 + (60 - 160) * 0.5 + 10 = 120.
    QTest::newRow("both") << 0.5 << QPointF(10, 10) << QPointF(10, 60) << QPointF(120, 120);
}

void TestMapLayout::screenAndCanvas() {
    QFETCH(double, zoom);
    QFETCH(QPointF, pan);
    QFETCH(QPointF, canvas);
    QFETCH(QPointF, widget);
    NetworkMapTransform t;
    t.viewport = QRectF(10, 10, 400, 300);
    t.zoom = zoom;
    t.pan = pan;
    QCOMPARE(t.toScreen(canvas), widget);
    QCOMPARE(t.toCanvas(widget), canvas);
}

void TestMapLayout::wheel_data() {
    QTest::addColumn<double>("zoom");
    QTest::addColumn<double>("delta");
    QTest::addColumn<bool>("changed");
    QTest::addColumn<double>("expected");
    QTest::newRow("one step in") << 1.0 << 120.0 << true << 1.12;
    QTest::newRow("one step out") << 1.0 << -120.0 << true << 1 / 1.12;
    // High-resolution wheels send deltas below 120: a fraction of a step, still a zoom.
    QTest::newRow("eighth step") << 1.0 << 15.0 << true << std::pow(1.12, 0.125);
    QTest::newRow("one unit") << 1.0 << 1.0 << true << std::pow(1.12, 1 / 120.0);
    QTest::newRow("at the top") << 4.0 << 120.0 << false << 4.0;
    QTest::newRow("at the bottom") << 0.4 << -120.0 << false << 0.4;
    // Two steps would give 3.9 * 1.2544 = 4.89; the zoom stops at 4.0 and that still counts as a
    // change.
    QTest::newRow("up to the top") << 3.9 << 240.0 << true << 4.0;
    QTest::newRow("zero") << 1.5 << 0.0 << false << 1.5;
}

void TestMapLayout::wheel() {
    QFETCH(double, zoom);
    QFETCH(double, delta);
    QFETCH(bool, changed);
    QFETCH(double, expected);
    NetworkMapTransform t;
    t.viewport = QRectF(10, 10, 400, 300);
    t.zoom = zoom;
    t.pan = QPointF(3, 4);
    const QPointF cursor(77, 201);
    const QPointF under = t.toCanvas(cursor);
    QCOMPARE(t.wheel(cursor, delta), changed);
    QVERIFY(qFuzzyCompare(t.zoom, expected));
    const QPointF after = t.toCanvas(cursor);
    // The canvas point under the cursor has to stay there, also when a limit cut the zoom short:
    // pan must follow the zoom really applied, not the one asked for.
    QVERIFY(std::abs(after.x() - under.x()) < 1e-9 && std::abs(after.y() - under.y()) < 1e-9);
    if (!changed)
        QCOMPARE(t.pan, QPointF(3, 4));
}

void TestMapLayout::fitLimits_data() {
    QTest::addColumn<QRectF>("viewport");
    QTest::addColumn<QRectF>("unitBounds"); // drawing bounds at scale 1, plus 40 px of margin
    QTest::addColumn<double>("scale");
    // At 260 the drawing is 0.2 * 260 + 40 = 92 px wide, far less than the viewport, so the upper
    // limit of the scale decides.
    QTest::newRow("fits easily") << QRectF(10, 10, 800, 600) << QRectF(-0.1, -0.1, 0.2, 0.2)
                                 << 260.0;
    QTest::newRow("very wide") << QRectF(10, 10, 800, 600) << QRectF(-500, -1, 1000, 2) << 10.0;
    // The margin alone is larger than a viewport without area, so no scale fits and the lower
    // limit has to hold, not zero or a negative scale.
    QTest::newRow("squeezed to nothing") << QRectF(10, 10, 0, 0) << QRectF(-1, -1, 2, 2) << 10.0;
    QTest::newRow("negative size") << QRectF(10, 10, -20, -20) << QRectF(-1, -1, 2, 2) << 10.0;
    QTest::newRow("zero height") << QRectF(10, 10, 300, 0) << QRectF(-1, -1, 2, 2) << 10.0;
}

void TestMapLayout::fitLimits() {
    QFETCH(QRectF, viewport);
    QFETCH(QRectF, unitBounds);
    QFETCH(double, scale);
    NetworkMapTransform t;
    t.viewport = viewport;
    // fit asks for the bounds at a trial scale. The margin does not grow with the scale, so the
    // bounds are not simply proportional to it.
    const QPointF origin = t.fit([&](double s) {
        return QRectF(unitBounds.topLeft() * s, unitBounds.size() * s).adjusted(-20, -20, 20, 20);
    });
    QCOMPARE(t.scale, scale);
    QVERIFY(std::isfinite(origin.x()) && std::isfinite(origin.y()));
    QCOMPARE(t.origin, origin);
}

int main(int argc, char** argv) {
    // Handled before Qt Test sees the arguments: the child writes the layout alone to stdout, with
    // no test report mixed in, and returns before it could start children of its own.
    if (argc > 1 && std::strcmp(argv[1], "--dump-layout") == 0) {
        QCoreApplication app(argc, argv);
        const Scene s = largeScene();
        const QByteArray out = dump(s, fullLayout(s));
        std::fwrite(out.constData(), 1, size_t(out.size()), stdout);
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestMapLayout test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_maplayout.moc"
