#include "core/addressing.h"
#include "core/listener.h"
#include "core/pathsel.h"
#include "core/platform.h"
#include "core/table.h"
#include "support/babelnet.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace qelmor;
using testsupport::BabelNet;

namespace {

constexpr int kTickMs = 250;
constexpr int kHoldMs = 3000;
constexpr int kVpnMetric = 256;
constexpr int kWiredRxcost = 96;
constexpr int kAdvertised = 128; // babelnet's "redistribute ... metric 128"

quint32 addr(int a, int b, int c, int d) {
    return quint32(a) << 24 | quint32(b) << 16 | quint32(c) << 8 | quint32(d);
}

const Ipv4Prefix kLan2(addr(192, 168, 2, 0), 24);
const Ipv4Prefix kLan3(addr(192, 168, 3, 0), 24);
const Ipv4Prefix kOutside(addr(10, 9, 0, 0), 16);
const quint32 kRouter2 = addr(172, 16, 0, 2);

struct Stamped {
    qint64 at = 0;
    PathEvent event;
    int listedMetric = -1; // the LAN route of router 2 in that tick's routes, -1 when absent
};

babel::RouteView findRoute(const QList<babel::RouteView>& routes, const QHostAddress& from,
                           const Ipv4Prefix& prefix) {
    for (const babel::RouteView& r : routes)
        if (r.neighbour == from && r.prefix == prefix)
            return r;
    return {};
}

} // namespace

// The table and the selector driven as the engine drives them (its monotonic now, a 250 ms
// tick, the radio interface's routes, the VPN alive) while a real babeld on router 2 starts,
// relays router 3's LAN, announces a prefix outside the field network, drops off the radio,
// is stopped and comes back.
class TestBabelFollow : public QObject {
    Q_OBJECT

    std::unique_ptr<BabelNet> net;
    std::unique_ptr<NetPlatform> platform;
    std::unique_ptr<babel::Listener> listener;
    QTimer ticker;
    QElapsedTimer clock;
    babel::Table table;
    PathSelector selector;
    int radioIf = 0;
    QHostAddress router2; // the sender of router 2's packets, its link-local address

    // What was seen since the current babeld of router 2 started (see resetRun()).
    int hellos = 0;
    qint64 firstFiniteAt = -1; // when the table first gave its LAN a finite metric
    int hellosAtFirstFinite = 0;
    // Armed before a stop: router 2's wildcard retraction, and what the very packet that carried
    // it left of router 2's routes (before any tick could age the neighbour).
    bool watchRetraction = false;
    qint64 retractedAt = -1;
    int retracted = 0;   // router 2's routes listed right after it
    int unreachable = 0; // of which advertised as unreachable
    int heldTicks = 0;   // ticks with radio better than the VPN and the LAN still on the VPN
    QList<Stamped> events;
    // IPv4 Updates outside the field network from router 2 once it had sent a Hello.
    quint64 outsideUpdates = 0;
    int malformed = 0;
    QStringList trace; // router 2's packets as the table got them, for failure messages

    qint64 now() const { return clock.elapsed(); }

    void resetRun() {
        hellos = 0;
        firstFiniteAt = -1;
        hellosAtFirstFinite = 0;
        heldTicks = 0;
        events.clear();
    }

    void onPacket(int ifindex, const QHostAddress& from, const babel::Packet& packet) {
        const qint64 t = now();
        table.onPacket(ifindex, from, packet, t);
        if (from != router2)
            return;
        QString line = QString::number(t);
        for (const babel::Hello& h : packet.hellos)
            line += QStringLiteral(" hello %1/%2").arg(h.seqno).arg(h.interval);
        for (const babel::Update& u : packet.updates)
            line += QStringLiteral(" update %1 %2")
                        .arg(u.wildcard ? QStringLiteral("*") : u.prefix.toString())
                        .arg(u.metric);
        trace.append(line);
        bool wildcardRetraction = false;
        for (const babel::Hello& h : packet.hellos)
            hellos += h.unicast ? 0 : 1;
        for (const babel::Update& u : packet.updates) {
            wildcardRetraction = wildcardRetraction || (u.wildcard && u.metric == 0xFFFF);
            if (u.ipv4 && !isAcceptedPrefix(u.prefix) && hellos > 0)
                ++outsideUpdates;
        }
        const QList<babel::RouteView> routes = table.routes(t);
        if (firstFiniteAt < 0 &&
            findRoute(routes, router2, kLan2).metric < babel::kInfiniteMetric) {
            firstFiniteAt = t;
            hellosAtFirstFinite = hellos;
        }
        if (watchRetraction && wildcardRetraction) {
            // babeld may follow its retraction with updates still queued in the same packet and
            // retract again in its goodbye: the counts are those after the latest one.
            if (retractedAt < 0)
                retractedAt = t;
            retracted = 0;
            unreachable = 0;
            for (const babel::RouteView& r : routes)
                if (r.neighbour == router2) {
                    ++retracted;
                    unreachable +=
                        r.refMetric == babel::kInfiniteMetric && r.metric == babel::kInfiniteMetric;
                }
        }
    }

    void onTick() {
        const qint64 t = now();
        table.tick(t);
        QList<babel::RouteView> radio;
        for (const babel::RouteView& r : table.routes(t))
            if (r.ifindex == radioIf)
                radio.append(r);
        const babel::RouteView lan = findRoute(radio, router2, kLan2);
        for (const PathEvent& e : selector.update(radio, radioSubnet(), true, t))
            events.append({t, e, lan.prefix.isValid() ? lan.metric : -1});
        const auto s = selector.states.constFind(kLan2);
        if (firstFiniteAt >= 0 && s != selector.states.constEnd() && s->decision.path == kPathVpn &&
            s->decision.radioMetric < kVpnMetric)
            ++heldTicks;
    }

    PathDecision decisionFor(const Ipv4Prefix& p) const {
        for (const PathDecision& d : selector.decisions())
            if (d.prefix == p)
                return d;
        return {};
    }

    QList<Stamped> eventsFor(const Ipv4Prefix& p) const {
        QList<Stamped> out;
        for (const Stamped& s : events)
            if (s.event.prefix == p)
                out.append(s);
        return out;
    }

    // Router 2's LAN with the wired cost on top of what it advertises, through its radio address.
    bool lanFollowed() const {
        const babel::RouteView r = findRoute(table.routes(now()), router2, kLan2);
        return r.metric == kAdvertised + kWiredRxcost;
    }

    QString diagnosis() const {
        QString text =
            QStringLiteral("hellos %1, first finite at %2, events:").arg(hellos).arg(firstFiniteAt);
        for (const Stamped& s : events)
            text += QStringLiteral(" [%1 %2 %3->%4 via %5 m %6]")
                        .arg(s.at)
                        .arg(s.event.prefix.toString())
                        .arg(s.event.from)
                        .arg(s.event.to)
                        .arg(ipv4ToString(s.event.via))
                        .arg(s.event.radioMetric);
        text += QStringLiteral("\npackets of router 2:\n") + trace.join(QLatin1Char('\n'));
        text += QStringLiteral("\nrouter 2: ") + net->log(2);
        return text;
    }

    // The one radio route the engine would install, through router 2.
    bool installsLan2() const {
        return selector.desiredRadioRoutes(radioIf, 100) ==
               QList<Route>{Route{kLan2, kRouter2, radioIf, 100}};
    }

    // The LAN back on radio through router 2 only after radio has beaten the VPN for the hold,
    // counted from its first finite metric, staying on the VPN tick after tick meanwhile.
    void checkHeldReturn() {
        QTRY_VERIFY2_WITH_TIMEOUT(!eventsFor(kLan2).isEmpty(), qPrintable(diagnosis()),
                                  kHoldMs + 3000);
        const Stamped again = eventsFor(kLan2).constFirst();
        QCOMPARE(again.event.from, kPathVpn);
        QCOMPARE(again.event.to, kPathRadio);
        QCOMPARE(again.event.via, kRouter2);
        QCOMPARE(again.event.radioMetric, kAdvertised + kWiredRxcost);
        QVERIFY2(again.at - firstFiniteAt >= kHoldMs, qPrintable(diagnosis()));
        QVERIFY2(again.at - firstFiniteAt < kHoldMs + 2000, qPrintable(diagnosis()));
        QVERIFY2(heldTicks >= kHoldMs / kTickMs / 2, qPrintable(QString::number(heldTicks)));
        const PathDecision d = decisionFor(kLan2);
        QCOMPARE(d.path, kPathRadio);
        QCOMPARE(d.via, kRouter2);
        QCOMPARE(d.neighbour, router2);
        QCOMPARE(d.radioMetric, kAdvertised + kWiredRxcost);
        QCOMPARE(d.lastSwitchAt, again.at);
        QVERIFY(installsLan2());
    }

private slots:
    void cleanup() {
        ticker.stop();
        listener.reset();
        platform.reset();
        net.reset(); // ends every babeld by its pid and deletes every namespace
    }

    void followsStartRelayLossAndRestart() {
        QELMOR_REQUIRE_ROOT();
        if (BabelNet::babeldPath().isEmpty())
            QSKIP("babeld is not installed");

        QString why;
        net = std::make_unique<BabelNet>();
        QVERIFY2(net->setUp(&why, QStringLiteral("172.16.0.200/24")), qPrintable(why));
        QVERIFY2(net->addRouter(2, &why), qPrintable(why));
        QVERIFY2(net->addRouter(3, &why, 2), qPrintable(why));
        QVERIFY2(net->addLanPrefix(2, QStringLiteral("10.9.0.1/16"), &why), qPrintable(why));
        radioIf = net->clientIfindex();
        QVERIFY(radioIf > 0);
        router2 = QHostAddress(net->meshLinkLocal(2));
        QVERIFY(!router2.isNull());

        selector.halfLifeMs = 1000;
        selector.holdMs = kHoldMs;
        selector.vpnMetric = kVpnMetric;
        selector.forgetAfterMs = 60000;
        selector.tunnelSubnet = tunnelSubnet();

        platform.reset(createNetPlatform());
        listener = std::make_unique<babel::Listener>(platform.get(), nullptr);
        connect(listener.get(), &babel::Listener::packetReceived, this, &TestBabelFollow::onPacket);
        connect(listener.get(), &babel::Listener::malformedPacket, this, [this] {
            ++table.packets;
            ++table.malformed;
            ++malformed;
        });
        QVERIFY2(listener->open(&why), qPrintable(why));
        listener->setInterfaces({radioIf});
        clock.start();
        ticker.setInterval(kTickMs);
        connect(&ticker, &QTimer::timeout, this, &TestBabelFollow::onTick);
        ticker.start();

        // Start: router 3 first, so that router 2 relays it soon after its own start.
        QVERIFY2(net->start(3, &why), qPrintable(why));
        resetRun();
        QVERIFY2(net->start(2, &why), qPrintable(why));

        // After the second Hello the LAN costs what router 2 advertises plus the wired rxcost,
        // through its radio address; a single Hello gives no finite cost yet.
        QTRY_VERIFY2_WITH_TIMEOUT(lanFollowed(), qPrintable(diagnosis()), 10000);
        QVERIFY2(hellosAtFirstFinite >= 2, qPrintable(diagnosis()));
        babel::RouteView lan = findRoute(table.routes(now()), router2, kLan2);
        QCOMPARE(lan.ifindex, radioIf);
        QCOMPARE(lan.nextHop, kRouter2);
        QCOMPARE(lan.refMetric, kAdvertised);
        QCOMPARE(lan.rxcost, kWiredRxcost);
        QCOMPARE(lan.routerId.size(), 8);

        // Radio has never been used for it, so the first choice is immediate: no hold.
        QTRY_VERIFY2_WITH_TIMEOUT(!eventsFor(kLan2).isEmpty(), qPrintable(diagnosis()), 2000);
        Stamped first = eventsFor(kLan2).constFirst();
        QCOMPARE(first.event.from, kPathVpn);
        QCOMPARE(first.event.to, kPathRadio);
        QCOMPARE(first.event.via, kRouter2);
        QCOMPARE(first.event.radioMetric, kAdvertised + kWiredRxcost);
        QVERIFY2(first.at - firstFiniteAt < kHoldMs, qPrintable(diagnosis()));
        QCOMPARE(heldTicks, 0);
        PathDecision d = decisionFor(kLan2);
        QCOMPARE(d.path, kPathRadio);
        QCOMPARE(d.via, kRouter2);
        QCOMPARE(d.neighbour, router2);
        QCOMPARE(d.radioMetric, kAdvertised + kWiredRxcost);
        QCOMPARE(d.vpnMetric, kVpnMetric);
        QCOMPARE(d.lastSwitchAt, first.at);

        // Relay: router 3's LAN, heard only through router 2, one wired hop further. At 320 it
        // loses to the VPN, so it stays there without any event.
        const auto relayed = [&] {
            return findRoute(table.routes(now()), router2, kLan3).metric ==
                   kAdvertised + 2 * kWiredRxcost;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(relayed(), qPrintable(diagnosis()), 20000);
        const babel::RouteView far = findRoute(table.routes(now()), router2, kLan3);
        QCOMPARE(far.nextHop, kRouter2);
        QCOMPARE(far.refMetric, kAdvertised + kWiredRxcost);
        QCOMPARE(far.routerId.size(), 8);
        QVERIFY(far.routerId != findRoute(table.routes(now()), router2, kLan2).routerId);
        QTRY_COMPARE_WITH_TIMEOUT(decisionFor(kLan3).radioMetric, kAdvertised + 2 * kWiredRxcost,
                                  2 * kTickMs + 1000);
        d = decisionFor(kLan3);
        QCOMPARE(d.path, kPathVpn);
        QCOMPARE(d.via, 0u);
        QCOMPARE(d.neighbour, router2);
        QVERIFY(eventsFor(kLan3).isEmpty());

        // A network outside the field network is counted and kept nowhere.
        QVERIFY2(outsideUpdates > 0, qPrintable(diagnosis()));
        QCOMPARE(table.rejectedPrefixes, outsideUpdates);
        for (const babel::RouteView& r : table.routes(now()))
            QVERIFY2(isAcceptedPrefix(r.prefix), qPrintable(r.prefix.toString()));
        QVERIFY(!selector.states.contains(kOutside));
        QVERIFY(installsLan2());

        // Radio loss: the client stops hearing router 2, with no retraction. Its cost turns
        // infinite only once two of the three newest Hellos are missing (ticks count them),
        // and the LAN goes back to the VPN with its route still listed as advertised.
        int before = events.size();
        QVERIFY2(net->setClientLink(false, &why), qPrintable(why));
        const qint64 cutAt = now();
        QTRY_VERIFY2_WITH_TIMEOUT(events.size() > before, qPrintable(diagnosis()), 5000);
        QCOMPARE(events.size(), before + 1);
        const Stamped lost = events.constLast();
        QCOMPARE(lost.event.prefix, kLan2);
        QCOMPARE(lost.event.from, kPathRadio);
        QCOMPARE(lost.event.to, kPathVpn);
        QCOMPARE(lost.event.radioMetric, babel::kInfiniteMetric);
        QCOMPARE(lost.listedMetric, babel::kInfiniteMetric);
        // A single missed Hello keeps the cost, so the fall comes no sooner than that.
        QVERIFY2(lost.at - cutAt >= 1000, qPrintable(diagnosis()));
        lan = findRoute(table.routes(now()), router2, kLan2);
        QCOMPARE(lan.refMetric, kAdvertised);
        QCOMPARE(lan.rxcost, babel::kInfiniteMetric);

        // Hellos again: radio beats the VPN from the second one on, and the LAN, which has been
        // on radio before, waits for the hold.
        resetRun();
        QVERIFY2(net->setClientLink(true, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(firstFiniteAt >= 0, qPrintable(diagnosis()), 5000);
        QVERIFY2(hellosAtFirstFinite >= 2, qPrintable(diagnosis()));
        checkHeldReturn();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(eventsFor(kLan3).isEmpty());
        // The relayed prefix comes back with router 2's next updates; on a busy machine that can
        // take a while after the link returned.
        QTRY_VERIFY2_WITH_TIMEOUT(findRoute(table.routes(now()), router2, kLan3).metric <
                                      babel::kInfiniteMetric,
                                  qPrintable(diagnosis()), 10000);

        // Stop: SIGTERM to its pid. babeld retracts all its routes at once (and says goodbye with a
        // short Hello); the LAN goes back to the VPN while its route is still listed as
        // unreachable.
        before = events.size();
        watchRetraction = true;
        QVERIFY(net->stop(2));
        QTRY_VERIFY2_WITH_TIMEOUT(events.size() > before, qPrintable(diagnosis()), 3000);
        QVERIFY2(retractedAt >= 0, qPrintable(diagnosis()));
        QCOMPARE(retracted, 2); // its LAN and the relayed one
        QVERIFY2(unreachable == retracted, qPrintable(diagnosis()));
        QCOMPARE(events.size(), before + 1);
        const Stamped back = events.constLast();
        QCOMPARE(back.event.prefix, kLan2);
        QCOMPARE(back.event.from, kPathRadio);
        QCOMPARE(back.event.to, kPathVpn);
        QCOMPARE(back.event.via, 0u);
        QCOMPARE(back.event.radioMetric, babel::kInfiniteMetric);
        QCOMPARE(back.listedMetric, babel::kInfiniteMetric);
        d = decisionFor(kLan2);
        QCOMPARE(d.path, kPathVpn);
        QCOMPARE(d.via, 0u);
        QVERIFY(d.neighbour.isNull());
        QCOMPARE(d.radioMetric, babel::kInfiniteMetric);
        QVERIFY(selector.desiredRadioRoutes(radioIf, 100).isEmpty());

        // The short Hello ages the silent neighbour out within seconds, routes and all.
        const auto gone = [&] {
            for (const babel::NeighbourView& n : table.neighbours(now()))
                if (n.address == router2)
                    return false;
            for (const babel::RouteView& r : table.routes(now()))
                if (r.neighbour == router2)
                    return false;
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(gone(), qPrintable(diagnosis()), 5000);

        // Restart: the LAN has been on radio before, so it returns only after radio has beaten
        // the VPN for the whole hold time, counted from its first finite metric.
        resetRun();
        QVERIFY2(net->start(2, &why), qPrintable(why));
        QTRY_VERIFY2_WITH_TIMEOUT(firstFiniteAt >= 0, qPrintable(diagnosis()), 10000);
        QVERIFY2(hellosAtFirstFinite >= 2, qPrintable(diagnosis()));
        checkHeldReturn();
        if (QTest::currentTestFailed())
            return;
        QVERIFY(eventsFor(kLan3).isEmpty());

        QCOMPARE(malformed, 0);
        QCOMPARE(table.malformed, 0u);
        QVERIFY(net->stop(2));
        QVERIFY(net->stop(3));
    }
};

QTEST_GUILESS_MAIN(TestBabelFollow)
#include "tst_babel_follow.moc"
