// The engine's tick while nothing changes: connected, every prefix on the radio path, the babel
// table refreshed without news. Its cost must not grow with the number of prefixes, and such a
// tick must not allocate per route. The platform here answers from memory (what the kernel
// costs is bench_platform's), so these figures are the engine's own work.
#include "core/addressing.h"
#include "core/engine.h"
#include "core/packet.h"
#include "core/protocol.h"
#include "core/wgconfig.h"
#include "support/enginetest.h"
#include "support/stubplatform.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTemporaryDir>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

// Every allocation of the program is counted, so that a tick's own can be told.
namespace {
std::atomic<quint64> allocations{0};
// Mean CPU per tick by number of prefixes, for the ratio printed at the end.
std::map<int, double> cpuPerTick;
} // namespace

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept {
    return operator new(n, t);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

using namespace qelmor;

namespace {

constexpr int kRadioIf = 5;
constexpr int kTunnelIf = 9;
constexpr int kRouters = 2;

// A host in memory that, like the kernel's notifications, tells when the routes changed.
class TickPlatform : public testsupport::StubPlatform {
public:
    QString dataDir() const override { return dir.path() + QStringLiteral("/data"); }
    QString runtimeDir() const override { return dir.path() + QStringLiteral("/run"); }
    QList<NicInfo> nics() override { return {radio}; }
    bool wgApply(const WgConfig&, quint32, QString*) override { return true; }
    WgStatus wgStatus() override {
        WgStatus s;
        s.up = true;
        s.ifindex = kTunnelIf;
        s.ifname = QStringLiteral("qelmor");
        return s;
    }
    bool addressPresent(int, quint32, int) override { return true; }
    QList<Route> ownedRoutes(QString*) override { return routes; }
    bool ownedRoutesChanged() override {
        const bool was = changed;
        changed = false;
        return was;
    }
    bool addRoute(const Route& r, QString*) override {
        routes.append(r);
        changed = true;
        return true;
    }
    int removeRoute(const Route& r) override {
        routes.removeOne(r);
        changed = true;
        return 0;
    }
    QString defaultRouteSignature() override { return QStringLiteral("eth0 via 192.0.2.1"); }

    QTemporaryDir dir;
    NicInfo radio;
    QList<Route> routes;
    bool changed = true;
};

QHostAddress routerAddress(int r) {
    return QHostAddress(QStringLiteral("fe80::211:aaff:fe00:%1").arg(r + 2, 0, 16));
}

// The Hello and the Updates router r sends: its share of the prefixes (192.168.x.y/28), with a
// Hello interval of 0 so that only the bench ages it.
babel::Packet announcement(int r, int prefixes, quint16 seqno) {
    babel::Packet p;
    babel::Hello h;
    h.seqno = seqno;
    p.hellos.append(h);
    for (int i = r; i < prefixes; i += kRouters) {
        babel::Update u;
        u.ae = 1;
        u.ipv4 = true;
        u.prefix = Ipv4Prefix(0xC0A80000u | (quint32(i) << 4), 28);
        u.interval = 60000;
        u.seqno = 3;
        u.metric = 128;
        u.routerId = QByteArray("\x02\x11\xaa\xff\xfe\x00\x00", 7) + char(r);
        u.nextHop = 0xAC100002u + quint32(r);
        p.updates.append(u);
    }
    return p;
}

void BM_IdleTick(benchmark::State& state) {
    const int prefixes = int(state.range(0));
    auto* platform = new TickPlatform;
    platform->radio.index = kRadioIf;
    platform->radio.name = QStringLiteral("radio0");
    platform->radio.up = true;
    platform->radio.wired = true;
    Engine engine(platform);
    EngineTest t{engine};
    qint64 now = 0;
    t.setClock([&now] { return now; });
    quint64 statusEvents = 0;
    quint64 encodedBytes = 0;
    // What the helper does with every event but the write: its line. The status comes as its
    // line already.
    QObject::connect(&engine, &Engine::event, [&](const QJsonObject& e) {
        statusEvents += e.value(QLatin1String("evt")).toString() == QLatin1String("status");
        encodedBytes += quint64(protocol::encode(e).size());
    });
    QObject::connect(&engine, &Engine::statusLine, [&](const QByteArray& line) {
        ++statusEvents;
        encodedBytes += quint64(line.size());
    });
    engine.handleCommand(QJsonObject{{"cmd", "start"},
                                     {"server", "http://127.0.0.1:9/"},
                                     {"radioMode", "manual"},
                                     {"radioNic", "radio0"}});
    t.tickTimer()->stop();
    QString error;
    t.config() = parseWgConfig(
        QStringLiteral("[Interface]\nPrivateKey = GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0=\n"
                       "Address = 10.0.0.201/24\n[Peer]\n"
                       "PublicKey = i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A=\n"
                       "Endpoint = 192.0.2.1:51820\n"
                       "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16, 172.16.0.0/16\n"),
        &error);
    t.wantConnected() = true;

    // Heard until the reach history is full (16 Hellos; from then on a repeat is no news), then
    // ticks until every prefix is on radio and settled.
    quint16 seqno = 1;
    const auto hear = [&] {
        for (int r = 0; r < kRouters; ++r)
            t.table().onPacket(kRadioIf, routerAddress(r), announcement(r, prefixes, seqno), now);
        ++seqno;
    };
    for (int i = 0; i < 17; ++i)
        hear();
    qint64 lastHeard = now;
    for (int i = 0; i < 80; ++i)
        t.tick(now += 250);
    if (platform->routes.size() != prefixes + 3) {
        state.SkipWithError("not every prefix went on the radio path");
        return;
    }

    encodedBytes = 0;
    quint64 quietTicks = 0;
    quint64 quietAllocations = 0;
    // Allocations per tick without a status object, counted into buckets: no allocation here.
    std::array<quint64, 1024> quietHistogram{};
    quint64 statusTicks = 0;
    quint64 statusAllocations = 0;
    double quietMicros = 0;
    double statusMicros = 0;
    for (auto _ : state) {
        now += 250;
        // Routers repeat themselves every minute, which is no news.
        if (now - lastHeard >= 60000) {
            state.PauseTiming();
            hear();
            lastHeard = now;
            state.ResumeTiming();
        }
        const quint64 events = statusEvents;
        const quint64 before = allocations.load(std::memory_order_relaxed);
        const auto start = std::chrono::steady_clock::now();
        t.tick(now);
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        const quint64 made = allocations.load(std::memory_order_relaxed) - before;
        if (statusEvents != events) {
            ++statusTicks;
            statusAllocations += made;
            statusMicros += us;
        } else {
            ++quietTicks;
            quietAllocations += made;
            quietMicros += us;
            ++quietHistogram[std::min<size_t>(made, quietHistogram.size() - 1)];
        }
    }
    if (platform->routes.size() != prefixes + 3)
        state.SkipWithError("routes changed during the run");
    // The median is the plain tick; the mean adds the shadow check every 2 s and the route
    // resynchronisation every 10 s.
    quint64 seen = 0;
    size_t median = 0;
    while (median + 1 < quietHistogram.size() && (seen += quietHistogram[median]) * 2 < quietTicks)
        ++median;
    state.counters["allocs/plain tick"] = double(median);
    state.counters["allocs/quiet tick"] = quietTicks ? double(quietAllocations) / quietTicks : 0;
    state.counters["allocs/status tick"] =
        statusTicks ? double(statusAllocations) / statusTicks : 0;
    state.counters["bytes/status tick"] = statusTicks ? double(encodedBytes) / statusTicks : 0;
    // Where the time goes: the ticks without a status object, and those with one.
    state.counters["us/quiet tick"] = quietTicks ? quietMicros / double(quietTicks) : 0;
    state.counters["us/status tick"] = statusTicks ? statusMicros / double(statusTicks) : 0;
    state.SetLabel(QStringLiteral("%1 prefixes").arg(prefixes).toStdString());
}
BENCHMARK(BM_IdleTick)->Arg(200)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Keeps each run's mean CPU per tick beside the usual output.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With repetitions their mean, else the one run.
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_name.args.empty() ||
                (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") ||
                (r.run_type == Run::RT_Iteration && r.repetitions > 1))
                continue;
            cpuPerTick[std::stoi(r.run_name.args)] = r.GetAdjustedCPUTime();
        }
    }
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Cost must grow with work, not with the number of routes that sit still.
    if (cpuPerTick.count(200) && cpuPerTick.count(2000))
        std::printf("CPU per tick, 2000 / 200 prefixes: %.2f (goal: at most 3)\n",
                    cpuPerTick[2000] / cpuPerTick[200]);
    return 0;
}
