// The network map: building a scene from the feed and status objects, a full re-layout and one
// painted frame, for a typical field network (20 routers, 10 computers, 30 radio links) and a
// large one (200 routers, 55 computers, 400 links, 20 active paths). Goals: under 2 ms per build,
// under 30 ms per re-layout, under 3 ms (typical) and 16 ms (large) per animation frame. A frame
// of the running animation reuses the layers drawn after the last change (BM_Frame); the first
// frame after a change draws them (BM_FullFrame). BM_LiveFrame is a frame as the widget asks
// for it, of the moving parts' region only, on a map a pulse period on screen, painted on a
// picture that keeps the last frame as a window's backing store does.
//
// With --cpu SECONDS it instead shows a connected typical map, feeds it one status a second and
// a network object every 10 s as the client does, and prints the CPU time used over that time.
#include "NetworkMapLayout.h"
#include "NetworkMapPainter.h"
#include "NetworkMapState.h"
#include "NetworkMapView.h"
#include "Theme.h"
#include "mapfixture.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <sys/resource.h>

namespace {

struct Input {
    QJsonObject network;
    QJsonObject status;
};

Input input(bool large) {
    if (large)
        return {mapfixture::network(198, 55, 400), mapfixture::connectedStatus(8, 20)};
    return {mapfixture::network(20, 10, 30), mapfixture::connectedStatus(3, 6)};
}

NetworkMapState laidOut(const Input& in) {
    NetworkMapState m;
    m.network = in.network;
    m.status = in.status;
    m.selfNumber = 200;
    m.scene = netmap::buildScene(in.network, in.status, 200, "me");
    for (const auto& n : m.scene.nodes)
        m.positions.insert(n.id, n.pos);
    NetworkMapLayout::simulate(m.scene, m.positions, 200, 0.18, true, {});
    return m;
}

void BM_BuildScene(benchmark::State& state) {
    const Input in = input(state.range(0) != 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(netmap::buildScene(in.network, in.status, 200, "me"));
}

void BM_Relayout(benchmark::State& state) {
    const Input in = input(state.range(0) != 0);
    const netmap::Scene scene = netmap::buildScene(in.network, in.status, 200, "me");
    for (auto _ : state) {
        QHash<QString, QPointF> positions;
        for (const auto& n : scene.nodes)
            positions.insert(n.id, n.pos);
        benchmark::DoNotOptimize(netmap::topologyKey(scene));
        NetworkMapLayout::simulate(scene, positions, 200, 0.18, true, {});
        benchmark::DoNotOptimize(positions);
    }
}

// Everything a status costs the map when the topology stays: rebuild, carry-over, no layout.
void BM_StatusRebuild(benchmark::State& state) {
    const Input in = input(state.range(0) != 0);
    NetworkMapView view;
    view.resize(900, 640);
    view.setSelf(200, "me");
    view.setNetwork(in.network);
    view.setStatus(in.status);
    for (auto _ : state)
        view.setStatus(in.status);
}

void BM_Frame(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    NetworkMapState m = laidOut(input(large));
    m.selectedId = "r3";
    m.rxUntil = m.txUntil = 1LL << 40;
    NetworkMapPainter painter;
    const QSize size = large ? QSize(1200, 900) : QSize(900, 640);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    qint64 t = 0;
    {
        // The still layers are drawn by the first paint after a change; BM_FullFrame times it.
        QPainter p(&image);
        painter.paint(p, size, m, t);
    }
    for (auto _ : state) {
        QPainter p(&image);
        painter.paint(p, size, m, t);
        t += 33;
    }
    state.counters["layerDraws"] = painter.layerRenders();
}

// One frame of the moving parts, as the widget asks for it; its own function so that a profiler
// can tell it from the set-up. Returns the pixels asked for.
[[gnu::noinline]] double liveStep(NetworkMapPainter& painter, NetworkMapState& m, QImage& image,
                                  qint64 t) {
    const QRegion dirty = painter.liveRegion(m, t);
    double pixels = 0;
    for (const QRect& r : dirty)
        pixels += double(r.width()) * r.height();
    // A window's paint: the region is the engine's system clip, as Qt sets it, not a clip of the
    // painter's own.
    image.paintEngine()->setSystemClip(dirty);
    {
        QPainter p(&image);
        painter.paint(p, image.size(), m, t, dirty);
    }
    image.paintEngine()->setSystemClip(QRegion());
    return pixels;
}

// A frame of the running animation as the widget asks for it: only the moving parts' region.
void BM_LiveFrame(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    NetworkMapState m = laidOut(input(large));
    m.rxUntil = m.txUntil = 1LL << 40;
    NetworkMapPainter painter;
    const QSize size = large ? QSize(1200, 900) : QSize(900, 640);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    qint64 t = 0;
    // One pulse period first: the frames of a map that has been on screen a while.
    for (; t <= NetworkMapPainter::kPulsePeriod; t += 33) {
        QPainter p(&image);
        painter.paint(p, size, m, t);
    }
    double pixels = 0;
    const int inPlace = painter.framesInPlace();
    for (auto _ : state) {
        t += 33;
        pixels += liveStep(painter, m, image, t);
    }
    state.counters["pixels"] = benchmark::Counter(pixels, benchmark::Counter::kAvgIterations);
    state.counters["inPlace"] =
        benchmark::Counter(painter.framesInPlace() - inPlace, benchmark::Counter::kAvgIterations);
    state.counters["ringBytes"] = double(painter.ringCacheBytes());
}

// A frame after a change of scene, positions or view: the cached layers are drawn anew.
void BM_FullFrame(benchmark::State& state) {
    const bool large = state.range(0) != 0;
    NetworkMapState m = laidOut(input(large));
    m.selectedId = "r3";
    NetworkMapPainter painter;
    const QSize size = large ? QSize(1200, 900) : QSize(900, 640);
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    qint64 t = 0;
    for (auto _ : state) {
        ++m.revision;
        QPainter p(&image);
        painter.paint(p, size, m, t);
        t += 33;
    }
}

BENCHMARK(BM_BuildScene)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Relayout)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusRebuild)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("large")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime(); // Qt paints on pool threads too
BENCHMARK(BM_LiveFrame)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("large")
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_FullFrame)->Arg(0)->Arg(1)->ArgName("large")->Unit(benchmark::kMillisecond);

// Counts the paints of the map and the pixels they cover.
class PaintCounter : public QObject {
public:
    qint64 paints = 0;
    double pixels = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) {
            ++paints;
            for (const QRect& r : static_cast<QPaintEvent*>(e)->region())
                pixels += double(r.width()) * r.height();
        }
        return false;
    }
};

// The map with the time of its paints counted.
class TimedMap : public NetworkMapView {
public:
    double paintMs = 0;

protected:
    void paintEvent(QPaintEvent* e) override {
        QElapsedTimer t;
        t.start();
        NetworkMapView::paintEvent(e);
        paintMs += t.nsecsElapsed() / 1e6;
    }
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int measureCpu(QApplication& app, int seconds) {
    theme::apply(app);
    if (qEnvironmentVariableIsSet("POOL"))
        QThreadPool::globalInstance()->setMaxThreadCount(qEnvironmentVariableIntValue("POOL"));
    const Input in = input(false);
    TimedMap view;
    view.resize(900, 640);
    view.show();
    view.setSelf(200, "me");
    view.setNetwork(in.network);
    double rx = 1000;
    view.setStatus(mapfixture::connectedStatus(3, 6, rx, rx));
    // Let the first layout and paint pass before counting.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000)
        app.processEvents(QEventLoop::AllEvents, 50);

    QTimer status;
    status.setInterval(1000);
    int ticks = 0;
    QObject::connect(&status, &QTimer::timeout, [&] {
        rx += 5000; // traffic keeps flowing, as on a used tunnel
        view.setStatus(mapfixture::connectedStatus(3, 6, rx, rx));
        if (++ticks % 10 == 0)
            view.setNetwork(in.network);
    });
    status.start();
    PaintCounter counter;
    view.installEventFilter(&counter);
    view.paintMs = 0;
    const int renders = view.mapPainter().layerRenders();
    const int inPlace = view.mapPainter().framesInPlace();
    const double cpu0 = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    app.exec();
    const double cpu = cpuSeconds() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;
    std::printf("platform %s, %.1f s: CPU %.3f s = %.1f %% of one core (goal under 2.5 %%); "
                "%lld paints of %.2f ms, %.0f pixels each on average (widget %d x %d)\n",
                qPrintable(QGuiApplication::platformName()), elapsed, cpu, 100.0 * cpu / elapsed,
                counter.paints, counter.paints ? view.paintMs / counter.paints : 0.0,
                counter.paints ? counter.pixels / counter.paints : 0.0, view.width(),
                view.height());
    std::printf("still layers drawn %d times; %d frames changed in place\n",
                view.mapPainter().layerRenders() - renders,
                view.mapPainter().framesInPlace() - inPlace);
    {
        const QRegion live = view.mapPainter().liveRegion(view.internals(), 0);
        double area = 0;
        for (const QRect& r : live)
            area += double(r.width()) * r.height();
        std::printf("moving parts: %d rectangles, %.0f pixels\n", int(live.rectCount()), area);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 2 && std::strcmp(argv[1], "--cpu") == 0) {
        QApplication app(argc, argv);
        return measureCpu(app, std::atoi(argv[2]));
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
