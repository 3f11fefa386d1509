/*
 * Drives the Babel table with hand-built packets and explicit times in milliseconds, then checks
 * its neighbours, routes, counters and views. Time passes only through the numbers given to
 * onPacket, tick and the view calls, so each deadline can be tested to the millisecond without
 * waiting. A typical test first makes a neighbour known with Hellos, since Updates from an unknown
 * sender are merely counted, then sends Updates and compares the stored entries or the sorted
 * views. Each test builds its own Table, so no state passes from one to the next. Slots ending in
 * _data supply the rows that Qt Test feeds to the slot of the same name.
 */
#include "core/packet.h"
#include "core/table.h"
#include "support/babelbuilder.h"
#include "support/testsupport.h"

#include <QTest>

using namespace qelmor;
using babel::Table;
using B = testsupport::BabelBuilder;

namespace {

// The interface index most tests use. It becomes the first part of each key, so the literal keys
// starting with 3| below depend on this value.
constexpr int kIf = 3;
const QHostAddress kN12(QStringLiteral("172.16.0.12"));
const QHostAddress kN13(QStringLiteral("172.16.0.13"));
// Eight bytes, the length of a Babel router-id. It is compared as a whole in routeViews.
const QByteArray kId("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

// Intervals are in centiseconds, as Babel carries them, while the table works in milliseconds: the
// default 400 becomes a helloIntervalMs of 4000. An interval of 0 promises no further Hello, which
// the table takes as a neighbour that has no deadline.
babel::Hello hello(quint16 seqno, quint16 intervalCs = 400, bool unicast = false) {
    babel::Hello h;
    h.seqno = seqno;
    h.interval = intervalCs;
    h.unicast = unicast;
    return h;
}

// Builds an IPv4 Update (address encoding 1) as the parser would hand it over. A metric of 0xFFFF
// turns it into a retraction, and a nextHop of 0 means none was announced, so the table has to
// derive one from the sender's address.
babel::Update update(const QString& prefix, quint16 metric, quint16 intervalCs = 400,
                     quint32 nextHop = 0, quint16 seqno = 1) {
    babel::Update u;
    u.ae = 1;
    u.ipv4 = true;
    u.prefix = Ipv4Prefix::parse(prefix);
    u.interval = intervalCs;
    u.seqno = seqno;
    u.metric = metric;
    u.routerId = kId;
    u.nextHop = nextHop;
    return u;
}

// A wildcard names no prefix: it speaks for all routes of its sender at once. It takes effect only
// with the infinite metric 0xFFFF, as wildcardRetraction checks.
babel::Update wildcard(quint16 metric) {
    babel::Update u;
    u.wildcard = true;
    u.metric = metric;
    return u;
}

babel::Packet packet(const QList<babel::Hello>& hellos, const QList<babel::Update>& updates = {}) {
    babel::Packet p;
    p.hellos = hellos;
    p.updates = updates;
    return p;
}

// Looks an entry up by the same key the table files it under. A missing neighbour yields a
// default-constructed one, so the comparison after it fails instead of the test crashing. The
// reference points into the table's container, so fetch it again after any call that changes the
// table.
const Table::Neighbour& neighbour(const Table& t, const QHostAddress& a, int ifindex = kIf) {
    static const Table::Neighbour none;
    const auto it = t.neighbourByKey.constFind(Table::keyOf(ifindex, a));
    return it == t.neighbourByKey.constEnd() ? none : *it;
}

// Reduces views to prefix and neighbour in the order given, so one comparison checks both the
// content and the sorting.
QStringList routeTexts(const QList<babel::RouteView>& views) {
    QStringList out;
    for (const babel::RouteView& v : views)
        out << v.prefix.toString() + QLatin1Char(' ') + v.neighbour.toString();
    return out;
}

// A neighbour that never ages (Hello interval 0) with two Hellos, so its rxcost is 96.
void steadyNeighbour(Table& t, const QHostAddress& a, qint64 now, int ifindex = kIf) {
    // Two packets with consecutive seqnos are needed: a single Hello leaves the rxcost at 65535,
    // and every route through the neighbour would then show an infinite metric.
    t.onPacket(ifindex, a, packet({hello(1, 0)}), now);
    t.onPacket(ifindex, a, packet({hello(2, 0)}), now);
}

} // namespace

// Lets lists of Updates travel through QTest::addColumn and QFETCH, which store their values as
// meta-types. The macro has to stand at global scope, outside the anonymous namespace, and before
// the first use.
Q_DECLARE_METATYPE(qelmor::babel::Update)

class TestTable : public QObject {
    Q_OBJECT
private slots:
    // Pins the exact text of both keys. A route key is its neighbour's key with the prefix
    // appended, so equal prefixes from two neighbours, or from one address on two interfaces, stay
    // separate routes.
    void keys() {
        QCOMPARE(Table::keyOf(3, kN12), QStringLiteral("3|172.16.0.12"));
        QCOMPARE(Table::routeKey(Table::keyOf(3, kN12), Ipv4Prefix::parse("192.168.12.0/24")),
                 QStringLiteral("3|172.16.0.12|192.168.12.0/24"));
    }

    // More senders than the table keeps keys for, heard in turn, and addresses that differ
    // only by interface, scope or family: each is a neighbour of its own, under its own key.
    void sendersKeptApart() {
        QList<std::pair<int, QHostAddress>> senders;
        for (int i = 1; i <= 10; ++i)
            senders.append({kIf, QHostAddress(QStringLiteral("172.16.0.%1").arg(i))});
        // From here on come the near-collisions: the same IPv4 address on another interface, its
        // IPv6-mapped form, and one link-local address with scope 3, scope 4 and no scope. With
        // the ten above that makes 15 senders, and 15 keys are expected.
        senders.append({kIf + 1, kN12});
        senders.append({kIf, QHostAddress(QStringLiteral("::ffff:172.16.0.12"))});
        QHostAddress scoped(QStringLiteral("fe80::1"));
        scoped.setScopeId(QStringLiteral("3"));
        senders.append({kIf, scoped});
        scoped.setScopeId(QStringLiteral("4"));
        senders.append({kIf, scoped});
        senders.append({kIf, QHostAddress(QStringLiteral("fe80::1"))});
        Table t;
        qint64 now = 1000;
        // Interval 0 keeps anything from ageing between rounds. Three consecutive seqnos set the
        // top three bits, giving 0xE000 for each sender.
        for (int round = 1; round <= 3; ++round) {
            for (const auto& [ifindex, address] : std::as_const(senders))
                t.onPacket(ifindex, address, packet({hello(quint16(round), 0)}), now += 10);
        }
        // The size matters as much as the reach below. Two senders merged into one entry would
        // still show 0xE000, because the second Hello of a round would count as a duplicate and
        // change nothing.
        QCOMPARE(t.neighbourByKey.size(), senders.size());
        for (const auto& [ifindex, address] : std::as_const(senders)) {
            const QString key = Table::keyOf(ifindex, address);
            QVERIFY2(t.neighbourByKey.contains(key), qPrintable(key));
            QCOMPARE(t.neighbourByKey.value(key).reach, quint16(0xE000));
        }
    }

    // reach is a 16-bit history with the newest Hello in the top bit. A Hello shifts it right by
    // the seqno distance and sets 0x8000: after 5, a 7 gives 0x8000 >> 2 = 0x2000, plus 0x8000 =
    // 0xA000. The rxcost is 96 when at least two of the top three bits are set and 65535
    // otherwise, so 0xA000 is usable and 0x9000 is not.
    void helloHistory_data() {
        QTest::addColumn<QList<int>>("seqnos");
        QTest::addColumn<int>("reach");
        QTest::addColumn<int>("rxcost");
        QTest::newRow("first") << QList<int>{5} << 0x8000 << 65535;
        QTest::newRow("second") << QList<int>{5, 6} << 0xC000 << 96;
        QTest::newRow("third") << QList<int>{5, 6, 7} << 0xE000 << 96;
        QTest::newRow("one lost") << QList<int>{5, 7} << 0xA000 << 96;
        QTest::newRow("two lost") << QList<int>{5, 8} << 0x9000 << 65535;
        QTest::newRow("duplicate") << QList<int>{5, 6, 6} << 0xC000 << 96;
        // The largest distance that still leaves a trace: 0xC000 >> 15 = 1, which with the new top
        // bit is 0x8001. One step further shifts out the whole history, so the next row shows the
        // same 0x8000 as a restart.
        QTest::newRow("15 ahead") << QList<int>{5, 6, 21} << 0x8001 << 65535;
        QTest::newRow("16 ahead") << QList<int>{5, 6, 22} << 0x8000 << 65535;
        QTest::newRow("17 ahead restarts") << QList<int>{5, 6, 7, 24} << 0x8000 << 65535;
        // A seqno that is behind, or too far off, is taken as a neighbour that started counting
        // anew: the old history is dropped and this Hello becomes the first of a new one.
        QTest::newRow("behind restarts") << QList<int>{5, 6, 7, 4} << 0x8000 << 65535;
        QTest::newRow("far away restarts") << QList<int>{40000, 40001, 7000} << 0x8000 << 65535;
        // Distances are taken modulo 65536, so 0 is one ahead of 65535 and the history goes on
        // unbroken.
        QTest::newRow("seqno wraps") << QList<int>{65535, 0, 1} << 0xE000 << 96;
    }

    void helloHistory() {
        QFETCH(QList<int>, seqnos);
        QFETCH(int, reach);
        QFETCH(int, rxcost);
        Table t;
        qint64 now = 1000;
        // Steps of 100 ms stay far below the first deadline, and tick is never called, so the
        // shifts come from seqnos alone.
        for (int s : seqnos)
            t.onPacket(kIf, kN12, packet({hello(quint16(s))}), now += 100);
        QCOMPARE(t.neighbourByKey.size(), 1);
        const Table::Neighbour& n = neighbour(t, kN12);
        QCOMPARE(int(n.reach), reach);
        QCOMPARE(t.rxcost(n, now), rxcost);
        QCOMPARE(int(n.lastSeqno), seqnos.last());
    }

    // The Hello is handled before the Updates of the same packet, so a sender's very first packet
    // can already bring a route.
    void firstHello() {
        Table t;
        t.onPacket(kIf, kN12, packet({hello(5, 400)}, {update("192.168.12.0/24", 128)}), 1000);
        const Table::Neighbour& n = neighbour(t, kN12);
        QCOMPARE(n.ifindex, kIf);
        QCOMPARE(n.address, kN12);
        QCOMPARE(n.reach, quint16(0x8000));
        QCOMPARE(n.helloIntervalMs, 4000);
        QCOMPARE(n.lastHelloAt, qint64(1000));
        // The first deadline lies one and a half intervals after the Hello: 1000 + 4000 * 3 / 2 =
        // 7000. The extra half leaves room for a Hello that comes a little late.
        QCOMPARE(n.helloDeadline, qint64(7000));
        QCOMPARE(t.routeByKey.size(), 1);
        QCOMPARE(t.updatesWithoutHello, 0u);
        QCOMPARE(t.packets, 1u);
    }

    void duplicateChangesNothing() {
        Table t;
        t.onPacket(kIf, kN12, packet({hello(5, 400)}), 1000);
        t.tick(7000); // one missed
        // Repeats seqno 5 with another interval after a tick has moved the history to 0x4000.
        // Neither time, interval, missed count nor history may follow it: a repeated Hello is no
        // proof that a new one got through.
        t.onPacket(kIf, kN12, packet({hello(5, 100)}), 8000);
        const Table::Neighbour& n = neighbour(t, kN12);
        QCOMPARE(n.lastHelloAt, qint64(1000));
        QCOMPARE(n.helloIntervalMs, 4000);
        QCOMPARE(n.missed, 1);
        QCOMPARE(n.reach, quint16(0x4000));
    }

    void unicastHellosSkipped() {
        Table t;
        // A unicast Hello alone creates no neighbour, so the Update beside it finds an unknown
        // sender and is counted in updatesWithoutHello instead of stored.
        t.onPacket(kIf, kN12, packet({hello(5, 400, true)}, {update("192.168.12.0/24", 1)}), 0);
        QVERIFY(t.neighbourByKey.isEmpty());
        QVERIFY(t.routeByKey.isEmpty());
        QCOMPARE(t.updatesWithoutHello, 1u);
        // Had the unicast Hello 6 been counted, it would have followed 5 and given 0xC000. The
        // result stays at 0x8000, one Hello heard.
        t.onPacket(kIf, kN12, packet({hello(5), hello(6, 400, true)}), 100);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0x8000));
    }

    void updatesWithoutHello() {
        Table t;
        // Counts Updates, not packets: the ordinary one and the wildcard add one each, hence 2.
        // The packets counter rises for each packet, even when nothing in it is kept.
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 1), wildcard(0xFFFF)}), 0);
        QCOMPARE(t.updatesWithoutHello, 2u);
        QVERIFY(t.routeByKey.isEmpty());
        QVERIFY(t.neighbourByKey.isEmpty());
        // A Hello from the same address on another interface is another neighbour.
        t.onPacket(4, kN12, packet({hello(1)}), 0);
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 1)}), 0);
        QCOMPARE(t.updatesWithoutHello, 3u);
        QCOMPARE(t.packets, 3u);
    }

    // Ticks shift zeros in at each deadline; a later Hello does not count them twice.
    void agingAndLateHello() {
        Table t;
        t.onPacket(kIf, kN12, packet({hello(10, 400)}), 0);
        // The deadline is 0 + 6000, and it is inclusive: nothing happens at 5999, while a tick at
        // exactly 6000 shifts in a zero. Further deadlines follow one plain interval apart, so the
        // next is 10000 and not 12000.
        t.tick(5999);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0x8000));
        t.tick(6000);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0x4000));
        QCOMPARE(neighbour(t, kN12).missed, 1);
        QCOMPARE(neighbour(t, kN12).helloDeadline, qint64(10000));
        t.tick(10000);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0x2000));
        QCOMPARE(neighbour(t, kN12).missed, 2);
        // Seqno 13 is three after 10, so Hellos 11 and 12 were lost, and the ticks have already
        // shifted twice for them. Only one more shift remains: 0x2000 >> 1 = 0x1000, plus 0x8000 =
        // 0x9000. Without subtracting the missed count, the losses would be counted twice.
        t.onPacket(kIf, kN12, packet({hello(13, 400)}), 12000);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0x9000));
        QCOMPARE(neighbour(t, kN12).missed, 0);
        QCOMPARE(neighbour(t, kN12).helloDeadline, qint64(18000));

        // Two lost, one of them already shifted in by a tick.
        Table u;
        u.onPacket(kIf, kN12, packet({hello(10, 400)}), 0);
        u.tick(6000);
        // Here only one zero was shifted in, so two of the three steps remain: 0x4000 >> 2 =
        // 0x1000, plus the top bit. The result matches the case above, so it does not depend on
        // how many ticks ran before the Hello.
        u.onPacket(kIf, kN12, packet({hello(13, 400)}), 9000);
        QCOMPARE(neighbour(u, kN12).reach, quint16(0x9000));
    }

    void tickCatchesUp() {
        Table t;
        t.onPacket(kIf, kN12, packet({hello(1, 100)}), 0);
        t.onPacket(kIf, kN12, packet({hello(2, 100)}), 1000);
        // One late tick works through all the deadlines that have passed, rather than one for each
        // call. The result is therefore the same however seldom tick runs.
        t.tick(5500); // deadlines 2500, 3500, 4500, 5500
        QCOMPARE(neighbour(t, kN12).missed, 4);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0xC000 >> 4));
    }

    void silenceFlushes() {
        Table t;
        // The route's interval of 60000 cs gives it a lifetime of 2100 s, so it cannot expire by
        // itself here. If it goes, it went with its neighbour.
        t.onPacket(kIf, kN12, packet({hello(1, 100)}, {update("192.168.12.0/24", 1, 60000)}), 0);
        t.onPacket(kIf, kN13, packet({hello(1, 0)}, {update("192.168.13.0/24", 1, 60000)}), 0);
        // A single Hello sits in the top bit and needs 16 shifts to fall out. The first comes at
        // 1500 and the rest 1000 ms apart, so the sixteenth falls at 1500 + 15 * 1000 = 16500. Up
        // to then the neighbour has to stay, even though its rxcost is infinite.
        for (qint64 now = 250; now < 16500; now += 250) {
            t.tick(now);
            QVERIFY2(t.neighbourByKey.contains(Table::keyOf(kIf, kN12)),
                     qPrintable(QString::number(now)));
        }
        QCOMPARE(t.routeByKey.size(), 2);
        t.tick(16500);
        QVERIFY(!t.neighbourByKey.contains(Table::keyOf(kIf, kN12)));
        QCOMPARE(t.routeByKey.size(), 1);
        // The remaining route belongs to the neighbour with interval 0: flushing one neighbour
        // takes its own routes and leaves the others alone.
        QCOMPARE(t.routes(16500).first().neighbour, kN13);
    }

    void intervalZeroNeverAges() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        // A deadline of 0 stands for none, not for one that has long passed; otherwise the first
        // tick would start to empty the history.
        QCOMPARE(neighbour(t, kN12).helloDeadline, qint64(0));
        for (qint64 now = 0; now <= 600000; now += 10000)
            t.tick(now);
        QCOMPARE(neighbour(t, kN12).reach, quint16(0xC000));
        // Since such a neighbour never loses history bits, its cost has a limit of its own: from
        // 180000 ms after the last Hello it counts as unreachable, though reach still reads
        // 0xC000. The entry itself stays in the table.
        QCOMPARE(t.rxcost(neighbour(t, kN12), 179999), 96);
        QCOMPARE(t.rxcost(neighbour(t, kN12), 180000), 65535);
        QCOMPARE(t.neighbours(180000).first().rxcost, 65535);
        QCOMPARE(t.neighbours(180000).first().lastHelloAgoMs, qint64(180000));
    }

    // A route lives three and a half intervals: centiseconds times 10 times 3.5, or 35 ms for each
    // centisecond. Intervals below 100 cs are treated as 100, hence 3500 for 0 and 50, while 101
    // already gives 3535. The largest value is 35 * 65535 = 2293725 ms, which must not wrap at 16
    // bits.
    void routeLifetime_data() {
        QTest::addColumn<int>("interval");
        QTest::addColumn<int>("lifetime");
        QTest::newRow("0 cs") << 0 << 3500;
        QTest::newRow("50 cs") << 50 << 3500;
        QTest::newRow("100 cs") << 100 << 3500;
        QTest::newRow("101 cs") << 101 << 3535;
        QTest::newRow("400 cs") << 400 << 14000;
        QTest::newRow("65535 cs") << 65535 << 35 * 65535;
    }

    void routeLifetime() {
        QFETCH(int, interval);
        QFETCH(int, lifetime);
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 1, quint16(interval))}), 1000);
        // Checks both sides of the limit: one millisecond before expiry the route is there, at
        // expiresAt it is gone. The steady neighbour remains, so the route went through its own
        // timeout.
        t.tick(1000 + lifetime - 1);
        QCOMPARE(t.routeByKey.size(), 1);
        QCOMPARE(t.routeByKey.cbegin()->expiresAt, qint64(1000 + lifetime));
        t.tick(1000 + lifetime);
        QVERIFY(t.routeByKey.isEmpty());
        QCOMPARE(t.neighbourByKey.size(), 1);
    }

    void acceptedPrefixes_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("default route") << "0.0.0.0/0" << false;
        QTest::newRow("internet") << "8.8.8.0/24" << false;
        QTest::newRow("beside the LANs") << "192.169.0.0/24" << false;
        QTest::newRow("around the LANs") << "192.168.0.0/15" << false;
        QTest::newRow("beside the tunnel") << "10.0.1.0/24" << false;
        QTest::newRow("around the tunnel") << "10.0.0.0/23" << false;
        QTest::newRow("beside the radio") << "172.17.0.0/24" << false;
        QTest::newRow("a LAN") << "192.168.12.0/24" << true;
        QTest::newRow("all LANs") << "192.168.0.0/16" << true;
        QTest::newRow("the tunnel") << "10.0.0.0/24" << true;
        QTest::newRow("inside the tunnel") << "10.0.0.128/25" << true;
        QTest::newRow("radio") << "172.16.5.0/24" << true;
    }

    void acceptedPrefixes() {
        QFETCH(QString, prefix);
        QFETCH(bool, accepted);
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update(prefix, 1)}), 0);
        // A refused prefix is counted once and leaves no entry, so the two checks together show
        // that each Update ended in exactly one of the two places.
        QCOMPARE(t.routeByKey.size(), accepted ? 1 : 0);
        QCOMPARE(t.rejectedPrefixes, accepted ? 0u : 1u);
    }

    void nextHopChoice_data() {
        QTest::addColumn<QHostAddress>("from");
        QTest::addColumn<quint32>("announced");
        QTest::addColumn<quint32>("nextHop");
        const QHostAddress ll(QStringLiteral("fe80::1"));
        QTest::newRow("announced") << kN12 << 0xAC10000Du << 0xAC10000Du;
        QTest::newRow("IPv4 sender") << kN12 << 0u << 0xAC10000Cu;
        QTest::newRow("IPv6 sender, announced") << ll << 0xAC10000Du << 0xAC10000Du;
        QTest::newRow("IPv6 sender") << ll << 0u << 0u;
    }

    void nextHopChoice() {
        QFETCH(QHostAddress, from);
        QFETCH(quint32, announced);
        QFETCH(quint32, nextHop);
        Table t;
        t.onPacket(kIf, from, packet({hello(1)}, {update("192.168.12.0/24", 1, 400, announced)}),
                   0);
        QCOMPARE(t.routes(0).size(), 1);
        QCOMPARE(t.routes(0).first().nextHop, nextHop);
    }

    // No seqno or feasibility check: every accepted Update overwrites.
    void updateOverwrites() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 100, 400, 0xAC10000Du, 50)}),
                   0);
        // Worse in each respect a feasibility check might look at: a higher metric and an older
        // seqno, 3 after 50. It still replaces all fields, and the next hop falls back to the
        // sender because this Update announces none. The expiry is counted anew: 2000 + 35 * 100 =
        // 5500.
        babel::Update u = update("192.168.12.0/24", 300, 100, 0, 3);
        u.routerId = QByteArray(8, '\x09');
        t.onPacket(kIf, kN12, packet({}, {u}), 2000);
        QCOMPARE(t.routeByKey.size(), 1);
        const Table::Route& r = *t.routeByKey.cbegin();
        QCOMPARE(r.metric, 300);
        QCOMPARE(r.seqno, quint16(3));
        QCOMPARE(r.routerId, QByteArray(8, '\x09'));
        QCOMPARE(r.nextHop, 0xAC10000Cu);
        QCOMPARE(r.expiresAt, qint64(5500));
        QCOMPARE(r.neighbour, Table::keyOf(kIf, kN12));
    }

    void retractions() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 0xFFFF)}), 0);
        QVERIFY(t.routeByKey.isEmpty()); // nothing to retract
        t.onPacket(kIf, kN12,
                   packet({}, {update("192.168.12.0/24", 100), update("192.168.14.0/24", 100)}), 0);
        QCOMPARE(t.neighbours(0).first().routes, 2);
        // A retraction does not remove the route. It stays in the views with an infinite metric,
        // no longer counted for its neighbour, until its own lifetime ends: 1000 + 3500 = 4500.
        // The other route, announced at 0 with 400 cs, lasts until 14000 and survives that tick.
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 0xFFFF, 100)}), 1000);
        QCOMPARE(t.neighbours(1000).first().routes, 1);
        const QList<babel::RouteView> views = t.routes(1000);
        QCOMPARE(views.size(), 2);
        QCOMPARE(views[0].refMetric, 65535);
        QCOMPARE(views[0].metric, 65535);
        t.tick(4500); // the retraction carried a 1 s interval
        QCOMPARE(routeTexts(t.routes(4500)), QStringList{"192.168.14.0/24 172.16.0.12"});
    }

    void wildcardRetraction() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        steadyNeighbour(t, kN13, 0);
        t.onPacket(kIf, kN12,
                   packet({}, {update("192.168.12.0/24", 100), update("192.168.14.0/24", 100)}), 0);
        t.onPacket(kIf, kN13, packet({}, {update("192.168.13.0/24", 100)}), 0);
        // One below infinity is still a finite metric, so this wildcard retracts nothing and both
        // routes keep counting.
        t.onPacket(kIf, kN12, packet({}, {wildcard(0xFFFE)}), 0);
        QCOMPARE(t.neighbours(0)[0].routes, 2);
        t.onPacket(kIf, kN12, packet({}, {wildcard(0xFFFF)}), 0);
        const QList<babel::NeighbourView> ns = t.neighbours(0);
        QCOMPARE(ns[0].address, kN12);
        QCOMPARE(ns[0].routes, 0);
        QCOMPARE(ns[1].routes, 1);
        int infinite = 0;
        for (const babel::RouteView& v : t.routes(0))
            infinite += v.metric == 65535 ? 1 : 0;
        // The wildcard hit both routes of its sender and no others. All three are still listed,
        // since retracted routes wait for their expiry.
        QCOMPARE(infinite, 2);
        QCOMPARE(t.routes(0).size(), 3);
        // A fresh Update brings a retracted route back.
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 100)}), 0);
        QCOMPARE(t.neighbours(0)[0].routes, 1);
    }

    // The router behind a neighbour: the next hop most of its announced routes carry.
    void neighbourNextHop_data() {
        QTest::addColumn<QList<babel::Update>>("updates");
        QTest::addColumn<QString>("nextHop"); // empty: 0
        QTest::newRow("announces nothing") << QList<babel::Update>{} << "";
        QTest::newRow("one next hop")
            << QList<babel::Update>{update("192.168.12.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12")),
                                    update("192.168.14.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12"))}
            << "172.16.0.12";
        QTest::newRow("the most common of two")
            << QList<babel::Update>{update("192.168.12.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.14")),
                                    update("192.168.13.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12")),
                                    update("192.168.14.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12"))}
            << "172.16.0.12";
        QTest::newRow("equal counts: the lowest")
            << QList<babel::Update>{update("192.168.12.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.14")),
                                    update("192.168.13.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12"))}
            << "172.16.0.12";
        QTest::newRow("retracted routes do not count")
            << QList<babel::Update>{update("192.168.12.0/24", 100, 400,
                                           testsupport::ip4("172.16.0.12")),
                                    update("192.168.13.0/24", 0xFFFF, 400,
                                           testsupport::ip4("172.16.0.14")),
                                    update("192.168.14.0/24", 0xFFFF, 400,
                                           testsupport::ip4("172.16.0.14"))}
            << "172.16.0.12";
        QTest::newRow("only retracted routes")
            << QList<babel::Update>{update("192.168.12.0/24", 0xFFFF, 400,
                                           testsupport::ip4("172.16.0.12"))}
            << "";
    }
    void neighbourNextHop() {
        QFETCH(QList<babel::Update>, updates);
        QFETCH(QString, nextHop);
        // The sender is IPv6 so that no next hop can come from its own address; whatever the view
        // shows was taken from the Updates.
        const QHostAddress v6(QStringLiteral("fe80::12"));
        Table t;
        steadyNeighbour(t, v6, 0);
        // Announced first, so that a retraction finds a route to retract.
        QList<babel::Update> first = updates;
        for (babel::Update& u : first)
            u.metric = 100;
        t.onPacket(kIf, v6, packet({}, first), 0);
        t.onPacket(kIf, v6, packet({}, updates), 0);
        const QList<babel::NeighbourView> ns = t.neighbours(0);
        QCOMPARE(ns.size(), 1);
        QCOMPARE(ns[0].nextHop, nextHop.isEmpty() ? 0u : testsupport::ip4(qPrintable(nextHop)));
    }

    void routeViews() {
        Table t;
        t.onPacket(kIf, kN12, packet({hello(1, 400)}), 0);
        t.onPacket(kIf, kN12, packet({hello(2, 400)}), 4000);
        t.onPacket(kIf, kN12,
                   packet({}, {update("192.168.12.0/24", 128, 400, 0, 77),
                               update("192.168.13.0/24", 65500), update("192.168.14.0/24", 65439)}),
                   4000);
        t.onPacket(kIf, kN13, packet({hello(1, 400)}, {update("192.168.15.0/24", 10)}), 4000);
        // A view's metric is the announced refMetric plus the rxcost of the neighbour, capped at
        // 65535: 128 + 96 = 224. The sum has to be formed in more than 16 bits, or 65500 + 96
        // would wrap to 60 and make an unreachable route look excellent.
        const QList<babel::RouteView> v = t.routes(4000);
        QCOMPARE(v.size(), 4);
        QCOMPARE(v[0].prefix.toString(), QStringLiteral("192.168.12.0/24"));
        QCOMPARE(v[0].ifindex, kIf);
        QCOMPARE(v[0].neighbour, kN12);
        QCOMPARE(v[0].nextHop, 0xAC10000Cu);
        QCOMPARE(v[0].refMetric, 128);
        QCOMPARE(v[0].rxcost, 96);
        QCOMPARE(v[0].metric, 224);
        QCOMPARE(v[0].seqno, quint16(77));
        QCOMPARE(v[0].routerId, kId);
        QCOMPARE(v[1].metric, 65535); // 65500 + 96, capped
        QCOMPARE(v[2].metric, 65535); // 65439 + 96 = 65535 exactly
        QCOMPARE(v[3].rxcost, 65535); // one Hello only
        QCOMPARE(v[3].refMetric, 10);
        QCOMPARE(v[3].metric, 65535);

        // Default-constructed views are unreachable, not free: a metric left unset must not read
        // as 0, the best there is.
        const babel::RouteView none;
        QVERIFY(!none.prefix.isValid());
        QCOMPARE(none.refMetric, 65535);
        QCOMPARE(none.rxcost, 65535);
        QCOMPARE(none.metric, 65535);
        QCOMPARE(babel::NeighbourView().rxcost, 65535);
    }

    void routeOrder() {
        Table t;
        const QHostAddress n9(QStringLiteral("172.16.0.9"));
        const QHostAddress n10(QStringLiteral("172.16.0.10"));
        steadyNeighbour(t, n9, 0);
        steadyNeighbour(t, n10, 0);
        const QList<babel::Update> ups{update("192.168.10.0/24", 1), update("192.168.2.0/24", 1),
                                       update("172.16.0.0/24", 1), update("10.0.0.0/24", 1),
                                       update("192.168.2.0/23", 1)};
        t.onPacket(kIf, n9, packet({}, ups), 0);
        t.onPacket(kIf, n10, packet({}, {update("192.168.2.0/24", 1)}), 0);
        QCOMPARE(routeTexts(t.routes(0)),
                 (QStringList{"10.0.0.0/24 172.16.0.9", "172.16.0.0/24 172.16.0.9",
                              "192.168.2.0/23 172.16.0.9", "192.168.2.0/24 172.16.0.10",
                              "192.168.2.0/24 172.16.0.9", "192.168.10.0/24 172.16.0.9"}));
    }

    void routeOfMissingNeighbourSkipped() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update("192.168.12.0/24", 1)}), 0);
        // Puts in by hand a route whose neighbour is not in the table. Without that neighbour
        // there is no address or rxcost to show, so routes() has to leave it out rather than show
        // made-up values.
        Table::Route stray = *t.routeByKey.cbegin();
        stray.neighbour = Table::keyOf(kIf, kN13);
        t.routeByKey.insert(Table::routeKey(stray.neighbour, stray.prefix), stray);
        QCOMPARE(t.routes(0).size(), 1);
    }

    void neighbourViews() {
        Table t;
        const QHostAddress n9(QStringLiteral("172.16.0.9"));
        const QHostAddress n10(QStringLiteral("172.16.0.10"));
        // The same address is known on interface 4 as well as on 3. The views must list the two
        // apart, those of interface 3 first.
        steadyNeighbour(t, n9, 0, 4);
        t.onPacket(kIf, n9, packet({hello(7, 400)}), 1000);
        t.onPacket(kIf, n10, packet({hello(3, 200)}), 500);
        t.onPacket(kIf, n10, packet({hello(4, 200)}), 1500);
        t.onPacket(kIf, n10,
                   packet({}, {update("192.168.10.0/24", 1), update("192.168.11.0/24", 0xFFFF),
                               update("192.168.12.0/24", 65534)}),
                   1500);
        t.routeByKey.begin()->metric = 0xFFFF; // retract one behind the table's back
        const QList<babel::NeighbourView> ns = t.neighbours(2000);
        QCOMPARE(ns.size(), 3);
        QCOMPARE(ns[0].address, n10);
        QCOMPARE(ns[0].ifindex, kIf);
        QCOMPARE(ns[0].reach, quint16(0xC000));
        QCOMPARE(ns[0].rxcost, 96);
        QCOMPARE(ns[0].helloIntervalMs, 2000);
        QCOMPARE(ns[0].lastHelloAgoMs, qint64(500));
        QCOMPARE(ns[0].routes, 1);
        QCOMPARE(ns[1].address, n9);
        QCOMPARE(ns[1].ifindex, kIf);
        QCOMPARE(ns[1].rxcost, 65535);
        QCOMPARE(ns[1].routes, 0);
        QCOMPARE(ns[2].ifindex, 4);
        // Times before the last Hello give negative ages.
        QCOMPARE(t.neighbours(0)[0].lastHelloAgoMs, qint64(-1500));
    }

    void heardOn() {
        Table t;
        QVERIFY(!t.heardOn(kIf, 0, 5000));
        t.onPacket(kIf, kN12, packet({hello(1, 400)}), 1000);
        // The last argument is the longest silence allowed, and the limit is inclusive: heard at
        // 1000, so 6000 - 1000 = 5000 passes and 6001 does not.
        QVERIFY(t.heardOn(kIf, 6000, 5000));
        QVERIFY(!t.heardOn(kIf, 6001, 5000));
        QVERIFY(t.heardOn(kIf, 31000, 30000));
        QVERIFY(!t.heardOn(4, 1000, 5000));
        // Updates alone are not hearing anyone.
        t.onPacket(4, kN13, packet({}, {update("192.168.13.0/24", 1)}), 1000);
        QVERIFY(!t.heardOn(4, 1000, 5000));
    }

    void clearInterface() {
        Table t;
        steadyNeighbour(t, kN12, 0, 3);
        steadyNeighbour(t, kN13, 0, 3);
        steadyNeighbour(t, kN12, 0, 4);
        t.onPacket(3, kN12, packet({}, {update("192.168.12.0/24", 1)}), 0);
        t.onPacket(3, kN13, packet({}, {update("192.168.13.0/24", 1)}), 0);
        t.onPacket(4, kN12, packet({}, {update("192.168.12.0/24", 1)}), 0);
        // The address of the first neighbour is also known on interface 4, so clearing must go by
        // interface and not by address: that entry and its route have to remain.
        t.clearInterface(3);
        QCOMPARE(t.neighbourByKey.keys(), QList<QString>{"4|172.16.0.12"});
        QCOMPARE(t.routes(0).size(), 1);
        QCOMPARE(t.routes(0).first().ifindex, 4);
    }

    // At the bounds a new neighbour or route is ignored and counted, while known ones are
    // refreshed as ever; once one has gone, a new one takes its place.
    void bounds_data() {
        QTest::addColumn<int>("senders");  // each with one Hello, then one more from the first
        QTest::addColumn<int>("prefixes"); // announced by the first sender
        QTest::addColumn<int>("neighbours");
        QTest::addColumn<int>("routes");
        QTest::newRow("below both") << 1000 << 4000 << 1000 << 4000;
        // Exactly at the limits nothing may be ignored yet. The row past both overshoots with 1500
        // senders and 5000 prefixes, so with 1024 and 4096 places 476 neighbours and 904 routes
        // have to be counted as ignored.
        QTest::newRow("at both") << babel::kMaxNeighbours << babel::kMaxRoutes
                                 << babel::kMaxNeighbours << babel::kMaxRoutes;
        QTest::newRow("past both") << 1500 << 5000 << babel::kMaxNeighbours << babel::kMaxRoutes;
    }
    void bounds() {
        QFETCH(int, senders);
        QFETCH(int, prefixes);
        QFETCH(int, neighbours);
        QFETCH(int, routes);
        const auto sender = [](int i) { return QHostAddress(quint32(0xAC100000u + quint32(i))); };
        Table t;
        qint64 now = 1000;
        for (int i = 1; i <= senders; ++i)
            t.onPacket(kIf, sender(i), packet({hello(1)}), now);
        QList<babel::Update> updates;
        for (int i = 0; i < prefixes; ++i)
            updates << update(QStringLiteral("192.168.%1.%2/32").arg(i / 256).arg(i % 256), 100);
        t.onPacket(kIf, sender(1), packet({hello(2)}, updates), now);
        QCOMPARE(t.neighbourByKey.size(), neighbours);
        QCOMPARE(t.routeByKey.size(), routes);
        QCOMPARE(t.neighboursIgnored, quint64(senders - neighbours));
        QCOMPARE(t.routesIgnored, quint64(prefixes - routes));
        // The known ones keep working: the first sender's history and its routes move on.
        now += 4000;
        // Announces the same known prefix twice in one packet, first with 100, then with 7.
        // Updates apply in order, so 7 stays, and the number of routes does not grow even when the
        // table is full.
        t.onPacket(kIf, sender(1),
                   packet({hello(3)}, updates.mid(0, 1) << update("192.168.0.0/32", 7)), now);
        QCOMPARE(neighbour(t, sender(1)).reach, quint16(0xE000));
        QCOMPARE(t.routeByKey
                     .value(Table::routeKey(Table::keyOf(kIf, sender(1)),
                                            Ipv4Prefix::parse("192.168.0.0/32")))
                     .metric,
                 7);
        QCOMPARE(t.routeByKey.size(), routes);
        // One gone: room for one new one.
        t.flushNeighbour(Table::keyOf(kIf, sender(2)));
        t.onPacket(kIf, sender(senders + 1), packet({hello(1)}), now);
        QVERIFY(t.neighbourByKey.contains(Table::keyOf(kIf, sender(senders + 1))));
    }

    // What was ignored is told at once, then at most once a minute, with the count since the
    // last line; nothing ignored, nothing told.
    void boundsNews() {
        Table t;
        QCOMPARE(t.boundsNews(0), QString());
        // Runs three senders past the limit of 1024, so exactly three are ignored. The earlier
        // call with nothing to tell must not have started the minute, or the line at 10 would be
        // held back.
        for (int i = 0; i < babel::kMaxNeighbours + 3; ++i)
            t.onPacket(kIf, QHostAddress(quint32(0xAC100000u + quint32(i))), packet({hello(1)}), 0);
        const QString line =
            QStringLiteral("Radio: %1 new neighbours and %2 new routes ignored, the table holds at "
                           "most 1024 neighbours and 4096 routes");
        QCOMPARE(t.boundsNews(10), line.arg(3).arg(0));
        QCOMPARE(t.boundsNews(20), QString());
        t.onPacket(kIf, QHostAddress(quint32(0xAC110000u)), packet({hello(1)}), 30);
        // The minute runs from the last line told, at 10: 60009 is 59999 ms later and still
        // silent, 60010 is the first moment allowed. The sender ignored at 30 is kept until then
        // and counted as 1, without the three already told.
        QCOMPARE(t.boundsNews(60009), QString());
        QCOMPARE(t.boundsNews(60010), line.arg(1).arg(0));
        QCOMPARE(t.boundsNews(200000), QString());
    }

    void clearKeepsCounters() {
        Table t;
        steadyNeighbour(t, kN12, 0);
        t.onPacket(kIf, kN12, packet({}, {update("8.8.8.0/24", 1), update("192.168.12.0/24", 1)}),
                   0);
        t.onPacket(kIf, kN13, packet({}, {update("192.168.13.0/24", 1)}), 0);
        t.packets += 1;
        t.malformed += 1;
        t.clear();
        QVERIFY(t.neighbourByKey.isEmpty());
        QVERIFY(t.routeByKey.isEmpty());
        // Two packets from steadyNeighbour, two more sent here and one added by hand make 5.
        // clear() drops what was learned but keeps the totals, including the one refused prefix
        // and the one Update from an unknown sender.
        QCOMPARE(t.packets, 5u);
        QCOMPARE(t.malformed, 1u);
        QCOMPARE(t.rejectedPrefixes, 1u);
        QCOMPARE(t.updatesWithoutHello, 1u);
    }

    // What babeld on a router sends: from its link-local address, with the IPv4 next hop in a
    // Next Hop TLV and its prefixes compressed.
    void fromTheWire() {
        const QHostAddress ll(QStringLiteral("fe80::12"));
        auto dump = [](quint16 seqno) {
            return B()
                .hello(seqno, 100)
                .ihu(3, 96, 300, QByteArray(7, '\0') + "\x13")
                .routerId(0x0211aafffe000012ull)
                .nextHop4(0xAC10000Cu)
                .update4(0xC0A80C00u, 24, 128, 3, 400, 0x80)
                .update(1, 0, 24, 2, 400, 3, 224, QByteArray("\x0d"))
                .update4(0x08080800u, 24, 128)
                .packet();
        };
        Table t;
        for (int i = 0; i < 2; ++i) {
            babel::Packet p;
            QString e;
            QVERIFY2(babel::parsePacket(dump(quint16(100 + i)), &p, &e), qPrintable(e));
            t.onPacket(kIf, ll, p, 1000 * i);
            if (i == 0)
                QCOMPARE(t.routes(0).first().metric, 65535); // one Hello is not enough
        }
        const QList<babel::RouteView> v = t.routes(1000);
        QCOMPARE(routeTexts(v),
                 (QStringList{"192.168.12.0/24 fe80::12", "192.168.13.0/24 fe80::12"}));
        QCOMPARE(v[0].nextHop, 0xAC10000Cu);
        QCOMPARE(v[0].metric, 128 + 96);
        QCOMPARE(v[1].nextHop, 0xAC10000Cu);
        QCOMPARE(v[1].metric, 224 + 96);
        QCOMPARE(v[1].routerId, QByteArray("\x02\x11\xaa\xff\xfe\x00\x00\x12", 8));
        QCOMPARE(t.rejectedPrefixes, 2u);
        QCOMPARE(t.packets, 2u);
    }
};

// Runs the slots under a QCoreApplication, so no display is needed. The moc file has to be
// included here because the Q_OBJECT class is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestTable)
#include "tst_table.moc"
