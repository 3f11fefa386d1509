// What the engine asks the platform on every 250 ms tick: the tunnel's status, our routes, the
// uplink's signature, and the diff between the routes it wants and those it has.
//
// The platform cases need root inside a private network namespace, where they make the tunnel
// as wgApply does (served by wireguard-go when the kernel has no WireGuard, as in the field)
// with our 200 routes through it; run them by hand from a Release build:
//   sh tests/support/in-netns.sh build-rel/bench/bench_platform   (as root)
// Outside such a namespace they are skipped and only the diff runs.
#include "core/platform.h"
#include "core/route.h"
#include "core/wgconfig.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QList>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <net/if.h>
#include <random>
#include <unistd.h>

using namespace qelmor;

namespace {

constexpr int kOwnRoutes = 200;
constexpr quint32 kRouteBase = 0xC6120000; // 198.18.0.0, the benchmarking range
constexpr quint32 kEndpoint = 0xC6336402;  // 198.51.100.2: nothing answers in the namespace

Route ownRoute(int i, int ifindex) {
    return Route{Ipv4Prefix(kRouteBase + (static_cast<quint32>(i) << 8), 24), 0, ifindex,
                 kRadioMetric};
}

// in-netns.sh mounts a tmpfs on /run/netns; the machine's own namespace has none there.
bool inPrivateNetns() {
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : mounts.readAll().split('\n')) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() > 2 && f[1] == "/run/netns" && f[2] == "tmpfs")
            return true;
    }
    return false;
}

bool ipBatch(const QByteArray& commands) {
    FILE* ip = popen("ip -batch -", "w");
    if (!ip)
        return false;
    fwrite(commands.constData(), 1, static_cast<size_t>(commands.size()), ip);
    return pclose(ip) == 0;
}

// The tunnel as wgApply makes it, with our routes through it; built once, on first use.
class Field {
public:
    static Field& get() {
        static Field f;
        return f;
    }
    bool ok() const { return m_why.isEmpty(); }
    const char* why() const { return m_why.constData(); }
    NetPlatform& platform() { return *m_platform; }
    // Routes of other programs and tables beside ours: count of each kind.
    bool setForeign(int n) {
        if (n == m_foreign)
            return true;
        QByteArray cmds;
        const char* verb = n > m_foreign ? "add" : "del";
        for (int i = std::min(n, m_foreign); i < std::max(n, m_foreign); ++i) {
            const QByteArray dst = ownRoute(i % kOwnRoutes, 0).dst.toString().toLatin1();
            const QByteArray metric = QByteArray::number(1000 + i);
            cmds += QByteArray("route ") + verb + ' ' + dst + " dev qelmor proto 42 metric " +
                    metric + '\n';
            cmds += QByteArray("route ") + verb + ' ' + dst +
                    " dev qelmor proto 99 table 100 metric " + metric + '\n';
        }
        if (!ipBatch(cmds))
            return false;
        m_foreign = n;
        return true;
    }

private:
    Field() {
        if (geteuid() != 0 || !inPrivateNetns()) {
            m_why = "needs root inside tests/support/in-netns.sh";
            return;
        }
        m_platform.reset(createNetPlatform());
        WgConfig c;
        c.privateKey = QByteArray(32, '\x11');
        c.peerPublicKey = decodeWgKey(wgPublicKey(QByteArray(32, '\x22')));
        c.address = 0x0A0000C9;
        c.clientNumber = 201;
        c.endpointPort = 51820;
        c.allowedIps = {Ipv4Prefix(0x0A000000, 24)};
        QString error;
        if (!m_platform->wgApply(c, kEndpoint, &error)) {
            m_why = "wgApply: " + error.toUtf8();
            return;
        }
        const int index = static_cast<int>(if_nametoindex(kInterfaceName));
        for (int i = 0; i < kOwnRoutes; ++i) {
            if (!m_platform->addRoute(ownRoute(i, index), &error)) {
                m_why = "addRoute: " + error.toUtf8();
                return;
            }
        }
    }
    ~Field() {
        if (m_platform)
            m_platform->wgRemove();
    }

    std::unique_ptr<NetPlatform> m_platform;
    QByteArray m_why;
    int m_foreign = 0;
};

void BM_WgStatus(benchmark::State& state) {
    Field& f = Field::get();
    if (!f.ok()) {
        state.SkipWithError(f.why());
        return;
    }
    for (auto _ : state) {
        const WgStatus s = f.platform().wgStatus();
        if (!s.up) {
            state.SkipWithError("the tunnel is not up");
            break;
        }
        benchmark::DoNotOptimize(s.rx);
    }
}
BENCHMARK(BM_WgStatus)->Unit(benchmark::kMicrosecond);

// Our 200 routes among range(0) routes of another protocol and as many in another table.
void BM_OwnedRoutes(benchmark::State& state) {
    Field& f = Field::get();
    if (!f.ok()) {
        state.SkipWithError(f.why());
        return;
    }
    if (!f.setForeign(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not add the foreign routes");
        return;
    }
    for (auto _ : state) {
        QString error;
        const QList<Route> owned = f.platform().ownedRoutes(&error);
        if (owned.size() != kOwnRoutes) {
            state.SkipWithError("not our 200 routes");
            break;
        }
        benchmark::DoNotOptimize(owned.constData());
    }
}
BENCHMARK(BM_OwnedRoutes)->Arg(0)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_DefaultRouteSignature(benchmark::State& state) {
    Field& f = Field::get();
    if (!f.ok()) {
        state.SkipWithError(f.why());
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(f.platform().defaultRouteSignature());
}
BENCHMARK(BM_DefaultRouteSignature)->Unit(benchmark::kMicrosecond);

// One reconciliation that installs range(0) new tunnel routes at once (and, untimed, takes them
// away again): the table is looked at once for the whole batch, not once per route.
void BM_AddRoutes(benchmark::State& state) {
    Field& f = Field::get();
    if (!f.ok()) {
        state.SkipWithError(f.why());
        return;
    }
    const int index = static_cast<int>(if_nametoindex(kInterfaceName));
    QList<Route> batch;
    for (int i = 0; i < state.range(0); ++i)
        batch.append(Route{Ipv4Prefix(0xC6130000 + static_cast<quint32>(i), 32), 0, index,
                           kTunnelMetric}); // 198.19.0.0 on
    for (auto _ : state) {
        const QStringList errors = f.platform().addRoutes(batch);
        if (errors.size() != batch.size() || !errors.constFirst().isEmpty()) {
            state.SkipWithError("the batch was refused");
            break;
        }
        state.PauseTiming();
        for (const Route& r : batch)
            f.platform().removeRoute(r);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddRoutes)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond);

// The tunnel routes of a configuration with range(0) allowed IPs, asked on every tick.
void BM_TunnelRoutes(benchmark::State& state) {
    WgConfig c;
    for (int i = 0; i < state.range(0); ++i)
        c.allowedIps.append(Ipv4Prefix(0xC0A80000 + static_cast<quint32>(i), 32)); // 192.168/16
    for (auto _ : state)
        benchmark::DoNotOptimize(c.tunnelRoutes().constData());
}
BENCHMARK(BM_TunnelRoutes)->Arg(200)->Arg(15000)->Unit(benchmark::kMicrosecond);

// The steady state of a tick: the same routes on both sides in another order, plus range(1)
// that changed.
void BM_DiffRoutes(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int changed = static_cast<int>(state.range(1));
    QList<Route> desired;
    for (int i = 0; i < n; ++i)
        desired.append(ownRoute(i, 7));
    QList<Route> current = desired;
    std::mt19937 rng(1);
    std::shuffle(current.begin(), current.end(), rng);
    for (int i = 0; i < changed && i < n; ++i)
        current[i].metric = kTunnelMetric;
    for (auto _ : state) {
        const RouteDiff d = diffRoutes(desired, current);
        benchmark::DoNotOptimize(d.toAdd.constData());
    }
}
BENCHMARK(BM_DiffRoutes)->Args({200, 0})->Args({200, 20})->Args({1000, 0});

} // namespace

BENCHMARK_MAIN();
