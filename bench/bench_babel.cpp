// Babel receive path: parsing, the neighbour and route table, and the path selector, at the
// sizes a large radio mesh reaches. The engine runs tick + routes() + update every 250 ms.
#include "core/addressing.h"
#include "core/packet.h"
#include "core/pathsel.h"
#include "core/table.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QHostAddress>

using namespace qelmor;

namespace {

// High byte first, as Babel sends its 16-bit fields: 300 (0x012C) goes out as 01 2C. Bits above
// the low 16 are dropped.
void put16(QByteArray& b, int v) {
    b.append(char((v >> 8) & 0xFF));
    b.append(char(v & 0xFF));
}

// The length byte counts the payload alone, not the type and length bytes before it, so a payload
// must stay within 255 bytes.
void tlv(QByteArray& body, int type, const QByteArray& payload) {
    body.append(char(type));
    body.append(char(payload.size()));
    body.append(payload);
}

// Magic 42, version 2, then the body length, which leaves out these four bytes: a 24-byte body
// makes a 28-byte packet.
QByteArray withHeader(const QByteArray& body) {
    QByteArray b;
    b.append(char(42));
    b.append(char(2));
    put16(b, int(body.size()));
    return b + body;
}

// Hello (type 4) and IHU (type 5) come to 8 and 16 bytes with their two-byte heads. Babel counts
// intervals in hundredths of a second, so the 100 and 300 are 1 s and 3 s.
QByteArray helloAndIhu(int seqno) {
    QByteArray body, hello, ihu;
    put16(hello, 0);
    put16(hello, seqno);
    put16(hello, 100);
    tlv(body, 4, hello);
    ihu.append(char(3));
    ihu.append(char(0));
    put16(ihu, 96);
    put16(ihu, 300);
    // Address encoding 3 is a link-local IPv6 address: only the last 8 bytes are sent, fe80::/64
    // being implied.
    ihu.append(QByteArray("\x02\x11\x22\xff\xfe\x33\x44\x55", 8));
    tlv(body, 5, ihu);
    return body;
}

// A full dump as a router sends it: Hello, IHU, next hop, then compressed Updates under a few
// router-ids, up to about 1,400 bytes.
QByteArray dump1400() {
    QByteArray body = helloAndIhu(7);
    // The explicit length matters: the literal holds zero bytes and would otherwise end after its
    // first byte. It reads encoding 1 (IPv4), a reserved byte and 172.16.0.12.
    QByteArray nh("\x01\x00\xac\x10\x00\x0c", 6);
    tlv(body, 7, nh);
    int n = 0;
    // The size is tested before each round. From 32 bytes, a group of 16 Updates with its
    // router-id adds 12 + 16 + 15 * 14 = 238; the loop stops at exactly 1,390 bytes after 91
    // Updates, so the packet has 1,394.
    while (body.size() < 1390) {
        if (n % 16 == 0) {
            QByteArray id(2, '\0');
            id.append(QByteArray("\x02\x11\xaa\xff\xfe\x00\x00", 7));
            id.append(char(n / 16));
            tlv(body, 6, id);
        }
        QByteArray u;
        u.append(char(1));
        const bool first = n % 16 == 0;
        u.append(char(first ? 0x80 : 0));
        u.append(char(28));
        u.append(char(first ? 0 : 2));
        put16(u, 400);
        put16(u, 3);
        put16(u, 128 + n);
        if (first) {
            u.append(char(192));
            u.append(char(168));
        }
        u.append(char(n & 0xFF));
        u.append(char(0x10));
        tlv(body, 8, u);
        ++n;
    }
    return withHeader(body);
}

QHostAddress neighbourAddress(int i) {
    return QHostAddress(QStringLiteral("fe80::211:aaff:fe00:%1").arg(i + 1, 0, 16));
}

quint32 nextHopOf(int i) {
    return 0xAC100000u | quint32(i + 2);
}

Ipv4Prefix prefixOf(int i) {
    return Ipv4Prefix(0xC0A80000u | (quint32(i) << 4), 28);
}

// The metric cycles through seven values 16 apart, so with base 96 prefixes 0 to 6 get 96 to 192
// and prefix 7 starts again at 96.
babel::Packet updates(int neighbour, int first, int count, int metricBase) {
    babel::Packet p;
    for (int i = first; i < first + count; ++i) {
        babel::Update u;
        u.ae = 1;
        u.ipv4 = true;
        u.prefix = prefixOf(i);
        u.interval = 60000; // long enough not to expire during a run
        u.seqno = 3;
        u.metric = quint16(metricBase + (i % 7) * 16);
        u.routerId = QByteArray("\x02\x11\xaa\xff\xfe\x00\x00", 7) + char(neighbour);
        u.nextHop = nextHopOf(neighbour);
        p.updates.append(u);
    }
    return p;
}

// A Hello (interval 0: it never ages on tick) and the Updates of `routes` routes spread over
// `neighbours` neighbours, at now.
void announce(babel::Table& t, int routes, int neighbours, qint64 now, quint16 seqno) {
    // All neighbours announce the same prefixes, so 2000 routes over 10 neighbours are 200
    // prefixes heard ten times. The division must leave no remainder, or check() finds fewer
    // routes than it was told.
    const int perNeighbour = routes / neighbours;
    for (int n = 0; n < neighbours; ++n) {
        babel::Packet p = updates(n, 0, perNeighbour, 96 + 32 * n);
        babel::Hello h;
        h.interval = 0;
        h.seqno = seqno;
        p.hellos.append(h);
        t.onPacket(5, neighbourAddress(n), p, now);
    }
}

// Two Hellos, so that every neighbour has its wired rxcost.
babel::Table filledTable(int routes, int neighbours) {
    babel::Table t;
    announce(t, routes, neighbours, 0, 1);
    announce(t, routes, neighbours, 0, 2);
    return t;
}

// Runs of many 250 ms steps outlive what was heard (rxcost infinite 180 s after the last Hello,
// routes gone after 35 update intervals), so the table is announced again, untimed, every
// simulated minute.
class Fresh {
public:
    Fresh(int routes, int neighbours)
        : routes(routes)
        , neighbours(neighbours) {}
    void keep(benchmark::State& state, babel::Table& t, qint64 now) {
        if (now - last < 60000)
            return;
        state.PauseTiming();
        announce(t, routes, neighbours, now, ++seqno);
        last = now;
        state.ResumeTiming();
    }
    // Every route still there with a finite metric.
    bool check(benchmark::State& state, const babel::Table& t, qint64 now) const {
        const QList<babel::RouteView> v = t.routes(now);
        for (const babel::RouteView& r : v)
            if (r.metric >= babel::kInfiniteMetric) {
                state.SkipWithError("routes went unreachable during the run");
                return false;
            }
        // A table that lost routes does less work per iteration, so its time would not be that of
        // the size asked for.
        if (v.size() != routes)
            state.SkipWithError("routes expired during the run");
        return v.size() == routes;
    }

private:
    int routes;
    int neighbours;
    qint64 last = 0;
    // filledTable() used 1 and 2; the increment before use makes the next Hello 3, without a gap.
    quint16 seqno = 2;
};

int neighboursFor(int routes) {
    return routes <= 2000 ? 10 : 20;
}

void BM_ParseSmall(benchmark::State& state) {
    const QByteArray data = withHeader(helloAndIhu(7));
    babel::Packet p;
    QString error;
    for (auto _ : state) {
        benchmark::DoNotOptimize(babel::parsePacket(data, &p, &error));
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.SetLabel(QStringLiteral("%1 bytes").arg(data.size()).toStdString());
}
BENCHMARK(BM_ParseSmall);

void BM_ParseDump(benchmark::State& state) {
    const QByteArray data = dump1400();
    babel::Packet p;
    QString error;
    // Parsed once beforehand to prove the hand-built packet valid and to count its Updates for the
    // label. An error set here keeps the timed loop from running.
    if (!babel::parsePacket(data, &p, &error))
        state.SkipWithError(error.toStdString().c_str());
    const int records = int(p.updates.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(babel::parsePacket(data, &p, &error));
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
    state.SetLabel(
        QStringLiteral("%1 bytes, %2 updates").arg(data.size()).arg(records).toStdString());
}
BENCHMARK(BM_ParseDump);

// One packet of 50 Updates refreshing known routes of one neighbour.
void BM_TableOnPacket(benchmark::State& state) {
    const int routes = int(state.range(0));
    babel::Table t = filledTable(routes, neighboursFor(routes));
    // The table was filled with base 192 for neighbour 3, so the first packet raises 50 metrics by
    // 8 and the later ones repeat it.
    const babel::Packet p = updates(3, 0, 50, 200);
    const QHostAddress from = neighbourAddress(3);
    qint64 now = 1000;
    for (auto _ : state)
        t.onPacket(5, from, p, now += 10);
    // Counted in Updates, not in routes held, so the two table sizes can be compared directly.
    state.SetItemsProcessed(state.iterations() * p.updates.size());
}
BENCHMARK(BM_TableOnPacket)->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_TableTick(benchmark::State& state) {
    const int routes = int(state.range(0));
    babel::Table t = filledTable(routes, neighboursFor(routes));
    Fresh fresh(routes, neighboursFor(routes));
    qint64 now = 1000;
    for (auto _ : state) {
        fresh.keep(state, t, now += 250);
        t.tick(now);
    }
    fresh.check(state, t, now);
    state.SetItemsProcessed(state.iterations() * routes);
}
BENCHMARK(BM_TableTick)->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);

void BM_TableRoutes(benchmark::State& state) {
    const int routes = int(state.range(0));
    babel::Table t = filledTable(routes, neighboursFor(routes));
    Fresh fresh(routes, neighboursFor(routes));
    qint64 now = 1000;
    for (auto _ : state) {
        fresh.keep(state, t, now += 250);
        QList<babel::RouteView> v = t.routes(now);
        benchmark::DoNotOptimize(v);
    }
    fresh.check(state, t, now);
    state.SetItemsProcessed(state.iterations() * routes);
}
BENCHMARK(BM_TableRoutes)->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);

// 200 prefixes heard from 10 neighbours, metrics moving so that smoothing always works.
void BM_SelectorUpdate(benchmark::State& state) {
    QList<babel::RouteView> a, b;
    for (int i = 0; i < 200; ++i) {
        for (int n = 0; n < 10; ++n) {
            babel::RouteView v;
            v.prefix = prefixOf(i);
            v.ifindex = 5;
            v.neighbour = neighbourAddress(n);
            v.nextHop = nextHopOf(n);
            v.refMetric = 96 + 16 * n + (i % 5) * 8;
            v.rxcost = 96;
            v.metric = v.refMetric + v.rxcost;
            a.append(v);
            // Only the total moves, by the same 60 for every neighbour: their order stays while
            // each value changes, between 192 and 252 for the first.
            v.metric += 60;
            b.append(v);
        }
    }
    PathSelector s;
    qint64 now = 0;
    // Primed with a outside the timing; flip starts false, so the first timed update gets b and
    // already differs.
    s.update(a, radioSubnet(), true, now);
    bool flip = false;
    for (auto _ : state) {
        QList<PathEvent> ev = s.update(flip ? a : b, radioSubnet(), true, now += 250);
        benchmark::DoNotOptimize(ev);
        flip = !flip;
    }
    state.SetItemsProcessed(state.iterations() * a.size());
}
BENCHMARK(BM_SelectorUpdate)->Unit(benchmark::kMicrosecond);

// What the engine does on every tick with the table: expire, list, choose.
void BM_TickRoutesSelector(benchmark::State& state) {
    const int routes = int(state.range(0));
    // Always 10 neighbours here, so 40000 routes are 4000 prefixes, not the 2000 that
    // neighboursFor() would give.
    babel::Table t = filledTable(routes, 10);
    Fresh fresh(routes, 10);
    PathSelector s;
    qint64 now = 1000;
    for (auto _ : state) {
        fresh.keep(state, t, now += 250);
        t.tick(now);
        QList<PathEvent> ev = s.update(t.routes(now), radioSubnet(), true, now);
        benchmark::DoNotOptimize(ev);
    }
    fresh.check(state, t, now);
    state.SetItemsProcessed(state.iterations() * routes);
}
BENCHMARK(BM_TickRoutesSelector)->Arg(2000)->Arg(40000)->Unit(benchmark::kMicrosecond);

} // namespace

// Defines main(), so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
