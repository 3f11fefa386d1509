/*
 * Feeds hand-made route lists and clock values to PathSelector and checks which prefixes go over
 * radio and which over the VPN. A test builds RouteView values with route() or route12(), passes
 * them to update() with the radio subnet, the VPN's state and a time in milliseconds, then
 * compares the returned events as text and the stored decisions. Time is a plain argument, so
 * nothing sleeps; within a test the calls build on each other through the selector's states and
 * smoothing maps. Some tests set the half-life to 0 so that metrics count at once.
 */
#include "core/addressing.h"
#include "core/pathsel.h"

#include <QTest>

using namespace qelmor;

namespace {

const QHostAddress kN12(QStringLiteral("172.16.0.12"));
const QHostAddress kN13(QStringLiteral("172.16.0.13"));
// The next hops are the addresses of kN12 and kN13 as numbers in host byte order: in 0xAC10000C,
// AC is 172, 10 is 16 and 0C is 12.
constexpr quint32 kVia12 = 0xAC10000Cu;
constexpr quint32 kVia13 = 0xAC10000Du;
const Ipv4Prefix kLan12 = Ipv4Prefix::parse(QStringLiteral("192.168.12.0/24"));
const Ipv4Prefix kLan13 = Ipv4Prefix::parse(QStringLiteral("192.168.13.0/24"));

// Builds a consistent route: the metric is the neighbour's own metric plus the link cost, so
// refMetric is what is left after a cost of 96. A metric of 192 gives 96 + 96, and one under 96
// would leave less than nothing.
babel::RouteView route(const Ipv4Prefix& prefix, const QHostAddress& neighbour, quint32 nextHop,
                       int metric) {
    babel::RouteView v;
    v.prefix = prefix;
    v.ifindex = 5;
    v.neighbour = neighbour;
    v.nextHop = nextHop;
    v.refMetric = metric - 96;
    v.rxcost = 96;
    v.metric = metric;
    return v;
}

babel::RouteView route12(int metric) {
    return route(kLan12, kN12, kVia12, metric);
}

QString text(const PathEvent& e) {
    return QStringLiteral("%1 %2>%3 %4 %5")
        .arg(e.prefix.toString())
        .arg(e.from)
        .arg(e.to)
        .arg(e.via ? ipv4ToString(e.via) : QStringLiteral("-"))
        .arg(e.radioMetric);
}

QStringList texts(const QList<PathEvent>& events) {
    QStringList out;
    for (const PathEvent& e : events)
        out << text(e);
    // Sorted, so a comparison holds whatever order update() reports its events in.
    out.sort();
    return out;
}

PathDecision decisionFor(const PathSelector& s, const Ipv4Prefix& p) {
    for (const PathDecision& d : s.decisions()) {
        if (d.prefix == p)
            return d;
    }
    // An unknown prefix gives a default decision and no failure, so tests about a prefix being
    // known or forgotten also check the size of decisions().
    return {};
}

} // namespace

class TestPathSelector : public QObject {
    Q_OBJECT
private slots:
    // The result lies between the two samples: next + (first - next) x 2^(-dt / halfLife). For 500
    // then 100 after a quarter half-life that is 100 + 400 x 0.841, or 436; after a full one it is
    // 100 + 200 = 300.
    void smooth_data() {
        QTest::addColumn<int>("halfLife");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("next");
        QTest::addColumn<int>("dt");
        QTest::addColumn<int>("expected");
        QTest::newRow("falling, quarter half-life") << 1000 << 500 << 100 << 250 << 436;
        QTest::newRow("falling, one half-life") << 1000 << 500 << 100 << 1000 << 300;
        QTest::newRow("rising, quarter half-life") << 1000 << 100 << 500 << 250 << 164;
        QTest::newRow("towards the nominal cost") << 1000 << 352 << 96 << 250 << 311;
        // Without the snap, rounding to the nearest integer could stay one short of the sample for
        // good: 96 + 1 x 0.841 is 97 again.
        QTest::newRow("one away snaps") << 1000 << 97 << 96 << 250 << 96;
        QTest::newRow("rounds to one away, snaps") << 1000 << 102 << 100 << 1000 << 100;
        QTest::newRow("rising, rounds to one away, snaps") << 1000 << 98 << 100 << 1000 << 100;
        QTest::newRow("long after") << 1000 << 500 << 100 << 60000 << 100;
        // One millisecond takes off only about 0.7 of 1000, so the exponent needs fractions; an
        // integer division of 1 by 1000 would leave 1000.
        QTest::newRow("fractional time") << 1000 << 1000 << 0 << 1 << 999;
        // 65535 stands for infinity and is not blended in either direction. Blending 200 into
        // 65535 over a quarter half-life would still give about 55000 for a route that is good
        // again.
        QTest::newRow("infinite sample taken") << 1000 << 300 << 65535 << 250 << 65535;
        QTest::newRow("above infinite taken") << 1000 << 300 << 70000 << 250 << 70000;
        QTest::newRow("finite after infinite taken") << 1000 << 65535 << 200 << 250 << 200;
        QTest::newRow("equal") << 1000 << 300 << 300 << 250 << 300;
        // A clock that stands still or goes back changes neither the value nor its time stamp.
        QTest::newRow("same time keeps the value") << 1000 << 500 << 100 << 0 << 500;
        QTest::newRow("earlier time keeps the value") << 1000 << 500 << 100 << -250 << 500;
        // A half-life of 0 or less turns smoothing off, and that goes before the time check: in
        // the next row dt is 0 and the new sample still gets through.
        QTest::newRow("smoothing off") << 0 << 500 << 100 << 250 << 100;
        QTest::newRow("smoothing off, negative") << -5 << 500 << 100 << 0 << 100;
        QTest::newRow("slow half-life") << 4000 << 500 << 100 << 250 << 483;
    }

    void smooth() {
        QFETCH(int, halfLife);
        QFETCH(int, first);
        QFETCH(int, next);
        QFETCH(int, dt);
        QFETCH(int, expected);
        PathSelector s;
        s.halfLifeMs = halfLife;
        QCOMPARE(s.smooth("k", first, 10000), first); // a first sample is taken as it is
        QCOMPARE(s.smooth("k", next, 10000 + dt), expected);
        // The returned value is also the one stored, so a later step starts from the rounded
        // number.
        QCOMPARE(s.smoothing.value("k").value, expected);
        // The stamp moves on with an accepted sample and stays at 10000 when the sample was
        // refused for its time. qint64(10000) gives both sides of the comparison the same type,
        // which QCOMPARE needs.
        QCOMPARE(s.smoothing.value("k").at, dt <= 0 && halfLife > 0 ? qint64(10000) : 10000 + dt);
    }

    void defaults() {
        PathSelector s;
        QCOMPARE(s.halfLifeMs, 1000);
        QCOMPARE(s.holdMs, 3000);
        QCOMPARE(s.vpnMetric, 256);
        QCOMPARE(s.forgetAfterMs, qint64(60000));
        QCOMPARE(s.tunnelSubnet, tunnelSubnet());
        const PathSelector::State st;
        // -1 means that no hold is running; 0 could not say so, since it is a valid time and
        // several tests start there.
        QCOMPARE(st.radioBetterSince, qint64(-1));
        QVERIFY(!st.decision.prefix.isValid());
        QCOMPARE(st.decision.radioMetric, 65535);
        QCOMPARE(st.decision.vpnMetric, 65535);
    }

    void firstChoiceRadio() {
        PathSelector s;
        // The first choice needs no hold: 192 beats the VPN's 256, and the switch from 0 to 1 is
        // reported in the same call.
        const QList<PathEvent> ev = s.update({route12(192)}, radioSubnet(), true, 5000);
        QCOMPARE(texts(ev), QStringList{"192.168.12.0/24 0>1 172.16.0.12 192"});
        const PathDecision d = decisionFor(s, kLan12);
        QCOMPARE(d.path, kPathRadio);
        QCOMPARE(d.via, kVia12);
        QCOMPARE(d.neighbour, kN12);
        QCOMPARE(d.radioMetric, 192);
        QCOMPARE(d.vpnMetric, 256);
        QCOMPARE(d.lastSwitchAt, qint64(5000));
        // The same input again is quiet and leaves the time of the switch alone.
        QVERIFY(s.update({route12(192)}, radioSubnet(), true, 5250).isEmpty());
        QCOMPARE(decisionFor(s, kLan12).lastSwitchAt, qint64(5000));
    }

    void firstChoiceVpn() {
        PathSelector s;
        // A prefix starts out on the VPN, so choosing the VPN first is no change and gives no
        // event, though the decision is recorded.
        QVERIFY(s.update({route12(300)}, radioSubnet(), true, 0).isEmpty());
        const PathDecision d = decisionFor(s, kLan12);
        QCOMPARE(d.path, kPathVpn);
        // via is 0 on the VPN, while the neighbour and metric of the radio candidate are still
        // recorded.
        QCOMPARE(d.via, 0u);
        QCOMPARE(d.neighbour, kN12);
        QCOMPARE(d.radioMetric, 300);
        QCOMPARE(d.lastSwitchAt, qint64(0));
        QVERIFY(s.desiredRadioRoutes(5, 100).isEmpty());
        // Equal to the VPN metric is not better.
        QVERIFY(s.update({route12(256)}, radioSubnet(), true, 250).isEmpty());
        QCOMPARE(decisionFor(s, kLan12).path, kPathVpn);
    }

    // One sample every 250 ms: the smoothed metric climbs until it reaches the VPN metric, and
    // radio comes back only after beating it for the hold time.
    void riseFallAndHold() {
        PathSelector s;
        QCOMPARE(s.update({route12(192)}, radioSubnet(), true, 0).size(), 1);
        qint64 now = 0;
        qint64 fellAt = -1;
        // The bound on now ends the loop if the switch never comes; fellAt then stays -1 and the
        // comparison after the loop fails.
        while (fellAt < 0 && now < 10000) {
            now += 250;
            const QList<PathEvent> ev = s.update({route12(352)}, radioSubnet(), true, now);
            const PathDecision d = decisionFor(s, kLan12);
            if (d.radioMetric >= 256) {
                QCOMPARE(
                    texts(ev),
                    QStringList{QStringLiteral("192.168.12.0/24 1>0 - %1").arg(d.radioMetric)});
                QCOMPARE(d.path, kPathVpn);
                QVERIFY(d.neighbour == kN12);
                fellAt = now;
            } else {
                QVERIFY(ev.isEmpty());
                QCOMPARE(d.path, kPathRadio);
            }
        }
        // The first step is 352 - 160 x 0.841, about 217.5, and the others close in the same way.
        // Radio is left at the first value of 256 or more, without a hold.
        QCOMPARE(fellAt, qint64(750)); // 218, 240, 258

        // On the way back, samples of 192 bring the smoothed metric under 256 on the first step,
        // at 1000, yet the decision stays on the VPN until 4000.
        qint64 betterSince = -1;
        qint64 backAt = -1;
        while (backAt < 0 && now < 20000) {
            now += 250;
            const QList<PathEvent> ev = s.update({route12(192)}, radioSubnet(), true, now);
            const PathDecision d = decisionFor(s, kLan12);
            if (betterSince < 0 && d.radioMetric < 256)
                betterSince = now;
            if (!ev.isEmpty()) {
                QCOMPARE(
                    texts(ev),
                    QStringList{
                        QStringLiteral("192.168.12.0/24 0>1 172.16.0.12 %1").arg(d.radioMetric)});
                backAt = now;
            } else {
                QCOMPARE(d.path, kPathVpn);
            }
        }
        QCOMPARE(betterSince, qint64(1000));
        QCOMPARE(backAt, betterSince + 3000);
        QCOMPARE(decisionFor(s, kLan12).lastSwitchAt, backAt);
    }

    void holdRestartsWhenRadioLoses() {
        PathSelector s;
        // Smoothing is off, so each metric counts as given and only the hold is measured.
        s.halfLifeMs = 0;
        s.update({route12(192)}, radioSubnet(), true, 0);
        s.update({route12(300)}, radioSubnet(), true, 250);
        s.update({route12(192)}, radioSubnet(), true, 500); // better since 500
        // One loss clears the running hold. Had it counted on from 500, radio would be back at
        // 3500, before the check at 6249.
        s.update({route12(300)}, radioSubnet(), true, 3000);
        s.update({route12(192)}, radioSubnet(), true, 3250); // better since 3250
        QVERIFY(s.update({route12(192)}, radioSubnet(), true, 6249).isEmpty());
        // The end of the hold is inclusive: 3250 + 3000 = 6250 switches, one millisecond less does
        // not.
        QCOMPARE(s.update({route12(192)}, radioSubnet(), true, 6250).size(), 1);
    }

    // With the VPN dead its metric counts as 65535, so even a radio metric of 60000 wins, while
    // 65535 only equals it and loses.
    void vpnDead() {
        PathSelector s;
        s.halfLifeMs = 0;
        QCOMPARE(texts(s.update({route12(60000)}, radioSubnet(), false, 0)),
                 QStringList{"192.168.12.0/24 0>1 172.16.0.12 60000"});
        QCOMPARE(decisionFor(s, kLan12).vpnMetric, 65535);
        QCOMPARE(texts(s.update({route12(65535)}, radioSubnet(), false, 250)),
                 QStringList{"192.168.12.0/24 1>0 - 65535"});
        // An infinite route is no candidate, so the decision names no neighbour.
        QCOMPARE(decisionFor(s, kLan12).neighbour, QHostAddress());
        // Back without a hold while the VPN is dead.
        QCOMPARE(s.update({route12(500)}, radioSubnet(), false, 500).size(), 1);
        // With the VPN alive again, a metric above it goes back to the VPN.
        QCOMPARE(texts(s.update({route12(500)}, radioSubnet(), true, 750)),
                 QStringList{"192.168.12.0/24 1>0 - 500"});
        QCOMPARE(decisionFor(s, kLan12).vpnMetric, 256);
    }

    // The first prefix and its upper half count as tunnel addresses. Radio at 96 would beat 256,
    // but they stay on the VPN while it is alive and move to radio when it is dead, at once and
    // without a hold.
    void tunnelSubnetStaysOnVpn() {
        PathSelector s;
        const Ipv4Prefix tunnel = Ipv4Prefix::parse("10.0.0.0/24");
        const Ipv4Prefix inside = Ipv4Prefix::parse("10.0.0.128/25");
        const QList<babel::RouteView> routes{route(tunnel, kN12, kVia12, 96),
                                             route(inside, kN12, kVia12, 96)};
        QVERIFY(s.update(routes, radioSubnet(), true, 0).isEmpty());
        QCOMPARE(decisionFor(s, inside).path, kPathVpn);
        QCOMPARE(decisionFor(s, inside).neighbour, kN12);
        QCOMPARE(decisionFor(s, tunnel).radioMetric, 96);
        QCOMPARE(s.update(routes, radioSubnet(), false, 250).size(), 2);
        QCOMPARE(decisionFor(s, tunnel).path, kPathRadio);
    }

    void notConsidered_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<quint32>("nextHop");
        QTest::addColumn<QString>("radio");
        QTest::addColumn<bool>("considered");
        QTest::newRow("normal") << "192.168.12.0/24" << kVia12 << "172.16.0.0/24" << true;
        QTest::newRow("next hop 0") << "192.168.12.0/24" << 0u << "172.16.0.0/24" << false;
        QTest::newRow("next hop outside")
            << "192.168.12.0/24" << 0xAC10010Cu << "172.16.0.0/24" << false;
        QTest::newRow("the radio subnet") << "172.16.0.0/24" << kVia12 << "172.16.0.0/24" << false;
        QTest::newRow("a radio address") << "172.16.0.12/32" << kVia12 << "172.16.0.0/24" << false;
        QTest::newRow("around the radio subnet")
            << "172.16.0.0/16" << kVia12 << "172.16.0.0/24" << true;
        QTest::newRow("no radio subnet") << "192.168.12.0/24" << kVia12 << "" << false;
    }

    void notConsidered() {
        QFETCH(QString, prefix);
        QFETCH(quint32, nextHop);
        QFETCH(QString, radio);
        QFETCH(bool, considered);
        PathSelector s;
        const Ipv4Prefix p = Ipv4Prefix::parse(prefix);
        const QList<PathEvent> ev =
            s.update({route(p, kN12, nextHop, 192)}, Ipv4Prefix::parse(radio), true, 0);
        QCOMPARE(ev.size(), considered ? 1 : 0);
        // An ignored route leaves no trace, neither a state nor a smoothing entry. For a route
        // that counts, the smoothing key joins the prefix and the neighbour.
        QCOMPARE(s.states.size(), considered ? 1 : 0);
        QCOMPARE(s.smoothing.size(), considered ? 1 : 0);
        if (considered)
            QVERIFY(s.smoothing.contains(prefix + "|172.16.0.12"));
    }

    // Of two equal candidates the one in use stays, or the path would flap as the list changes its
    // order. A better neighbour needs no hold and is reported as 1>1, since the path stays and
    // only the next hop changes.
    void tiesKeepTheCurrentNeighbour() {
        PathSelector s;
        s.halfLifeMs = 0;
        const QList<babel::RouteView> both{route(kLan12, kN12, kVia12, 200),
                                           route(kLan12, kN13, kVia13, 200)};
        QCOMPARE(texts(s.update(both, radioSubnet(), true, 0)),
                 QStringList{"192.168.12.0/24 0>1 172.16.0.12 200"});
        const QList<babel::RouteView> reversed{both[1], both[0]};
        QVERIFY(s.update(reversed, radioSubnet(), true, 250).isEmpty());
        QCOMPARE(decisionFor(s, kLan12).neighbour, kN12);
        // A strictly better one takes over, with its own next hop.
        QCOMPARE(
            texts(s.update({route(kLan12, kN12, kVia12, 200), route(kLan12, kN13, kVia13, 150)},
                           radioSubnet(), true, 500)),
            QStringList{"192.168.12.0/24 1>1 172.16.0.13 150"});
        // A tie on a VPN decision keeps its neighbour too.
        PathSelector v;
        // kN13 is in use here and kN12 comes first in the next list, so simply picking the first
        // of equals would fail.
        v.update({route(kLan13, kN13, kVia13, 300)}, radioSubnet(), true, 0);
        v.update({route(kLan13, kN12, kVia12, 300), route(kLan13, kN13, kVia13, 300)},
                 radioSubnet(), true, 250);
        QCOMPARE(decisionFor(v, kLan13).neighbour, kN13);
    }

    void newNeighbourSameViaIsQuiet() {
        PathSelector s;
        // Path and next hop do not change with this new neighbour address, so no event is due, but
        // the decision has to name the new neighbour.
        const QHostAddress ll(QStringLiteral("fe80::12"));
        s.update({route(kLan12, kN12, kVia12, 200)}, radioSubnet(), true, 0);
        QVERIFY(s.update({route(kLan12, ll, kVia12, 200)}, radioSubnet(), true, 250).isEmpty());
        QCOMPARE(decisionFor(s, kLan12).neighbour, ll);
        QCOMPARE(decisionFor(s, kLan12).via, kVia12);
    }

    void missingCandidateLosesSmoothing() {
        PathSelector s;
        s.update({route12(500)}, radioSubnet(), true, 0);
        // A candidate absent from one update loses its history. Had it been kept, the 100 at time
        // 500 would be weighed against the old 500 and give 100 + 400 x 0.707, about 383.
        s.update({route(kLan12, kN13, kVia13, 400)}, radioSubnet(), true, 250);
        QVERIFY(!s.smoothing.contains("192.168.12.0/24|172.16.0.12"));
        s.update({route12(100)}, radioSubnet(), true, 500);
        QCOMPARE(s.smoothing.value("192.168.12.0/24|172.16.0.12").value, 100);
    }

    void sameNowDoesNotSmooth() {
        PathSelector s;
        s.update({route12(500)}, radioSubnet(), true, 1000);
        // The second sample has the same time stamp and so no weight.
        s.update({route12(100)}, radioSubnet(), true, 1000);
        QCOMPARE(decisionFor(s, kLan12).radioMetric, 500);
    }

    void vanishedRoutesAndForgetting() {
        PathSelector s;
        // Both prefixes are last seen at 1000, so with the default of 60000 they are kept at 60999
        // and forgotten at 61000.
        s.update({route12(192), route(kLan13, kN13, kVia13, 300)}, radioSubnet(), true, 1000);
        // Only the radio prefix gives an event; the other one was on the VPN already.
        QCOMPARE(texts(s.update({}, radioSubnet(), true, 1250)),
                 QStringList{"192.168.12.0/24 1>0 - 65535"});
        const PathDecision d = decisionFor(s, kLan12);
        QCOMPARE(d.neighbour, QHostAddress());
        QCOMPARE(d.radioMetric, 65535);
        QVERIFY(s.smoothing.isEmpty());
        QVERIFY(s.update({}, radioSubnet(), true, 60999).isEmpty());
        QCOMPARE(s.decisions().size(), 2);
        s.update({}, radioSubnet(), true, 61000);
        QVERIFY(s.decisions().isEmpty());
        // Forgotten: the next choice is a first choice again, without a hold.
        QCOMPARE(s.update({route12(192)}, radioSubnet(), true, 61250).size(), 1);
    }

    void infiniteRouteKeepsPrefixKnown() {
        PathSelector s;
        s.update({route12(192)}, radioSubnet(), true, 0);
        QCOMPARE(texts(s.update({route12(65535)}, radioSubnet(), true, 250)),
                 QStringList{"192.168.12.0/24 1>0 - 65535"});
        // 13 updates over 120 seconds, twice the forget time: an infinite route still counts as
        // seen and renews lastSeenAt.
        for (qint64 now = 500; now <= 120500; now += 10000)
            s.update({route12(65535)}, radioSubnet(), true, now);
        QCOMPARE(s.decisions().size(), 1);
        QCOMPARE(decisionFor(s, kLan12).neighbour, QHostAddress());
        QCOMPARE(s.states.value(kLan12).lastSeenAt, qint64(120500));
    }

    void decisionsAndRoutesInPrefixOrder() {
        PathSelector s;
        const QList<babel::RouteView> routes{
            route(Ipv4Prefix::parse("192.168.10.0/24"), kN12, kVia12, 192),
            route(Ipv4Prefix::parse("192.168.2.0/24"), kN13, kVia13, 192),
            route(Ipv4Prefix::parse("192.168.2.0/23"), kN12, kVia12, 400),
            route(Ipv4Prefix::parse("10.0.0.0/24"), kN12, kVia12, 192),
            route(Ipv4Prefix::parse("192.168.3.0/24"), kN12, kVia12, 100)};
        s.update(routes, radioSubnet(), true, 0);
        QStringList order;
        for (const PathDecision& d : s.decisions())
            order << d.prefix.toString() + (d.path == kPathRadio ? " radio" : " vpn");
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        QCOMPARE(order,
                 (QStringList{"10.0.0.0/24 vpn", "192.168.2.0/23 vpn", "192.168.2.0/24 radio",
                              "192.168.3.0/24 radio", "192.168.10.0/24 radio"}));
        QStringList wanted;
        // Only radio decisions become routes, each with its own next hop and the metric 100 from
        // the call.
        for (const Route& r : s.desiredRadioRoutes(5, 100))
            wanted << r.toString();
        QCOMPARE(wanted, (QStringList{"192.168.2.0/24 via 172.16.0.13 if 5 metric 100",
                                      "192.168.3.0/24 via 172.16.0.12 if 5 metric 100",
                                      "192.168.10.0/24 via 172.16.0.12 if 5 metric 100"}));
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so moc's output has to be included after it.
QTEST_GUILESS_MAIN(TestPathSelector)
#include "tst_pathsel.moc"
