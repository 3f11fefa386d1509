/*
 * Pins down how the in-memory platform behaves, so that tests built on it can rely on it. FakeHost
 * holds the machine's state, the call log and the scripted failures, while FakePlatform acts on
 * that state. The two are joined by a shared pointer, so the state outlives a platform and a
 * second one can be put on the same host, as after a restart. Tests usually act through the
 * platform and arrange or inspect through the host. One test runs the shared contract checks on
 * the fake; the others cover its own details and helpers.
 */
#include "core/ipv4.h"
#include "support/fakeplatform.h"
#include "support/platform_contract.h"
#include "support/testsupport.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

#include <cerrno>
#include <memory>

using namespace qelmor;
using namespace testsupport;

namespace {

Ipv4Prefix hostAddr(const char* text, int len) {
    Ipv4Prefix p;
    p.addr = ip4(text);
    p.len = len;
    return p;
}

// The interface comes out up and wired, radio0 included, so the tests tell the radio by its index
// 3 and name.
NicInfo nicOf(int index, const char* name, QList<Ipv4Prefix> addresses = {}) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = true;
    n.wired = true;
    n.addresses = std::move(addresses);
    return n;
}

WgConfig configFor(const char* address) {
    WgConfig c;
    c.privateKey = QByteArray(32, 'k');
    c.address = ip4(address);
    c.clientNumber = static_cast<int>(c.address & 0xff);
    c.peerPublicKey = QByteArray(32, 'p');
    c.endpointHost = QStringLiteral("hub.example");
    c.endpointPort = 51820;
    c.allowedIps = {Ipv4Prefix::parse(QStringLiteral("10.0.0.0/24"))};
    c.persistentKeepalive = 25;
    return c;
}

} // namespace

class TestFakePlatform : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls this before each test function and data row, so routes, log entries and
    // scripted failures do not carry over.
    void init() {
        host = std::make_shared<FakeHost>();
        host->setNics({nicOf(7, "eth-test"), nicOf(3, "radio0", {hostAddr("172.16.0.201", 24)})});
        platform = std::make_unique<FakePlatform>(host);
    }

    void cleanup() {
        platform.reset();
        host.reset();
    }

    void contract_data() {
        QTest::addColumn<int>("check");
        const QList<ContractCheck>& all = contractChecks();
        // A row holds just the index, and its name is the check's, so a failure is reported under
        // the check that caused it.
        for (int i = 0; i < all.size(); ++i)
            QTest::newRow(all[i].name) << i;
    }

    void contract() {
        QFETCH(int, check);
        // The data directory doubles as the checks' scratch directory and has to exist before they
        // run.
        QVERIFY(QDir().mkpath(host->dataDir));
        ContractEnv env;
        env.ifindex = 7;
        env.block = ip4("198.18.7.0");
        env.scratchDir = host->dataDir;
        // These callbacks change the host directly, as another program would, so the platform does
        // not own the routes they make.
        env.addForeignRoute = [this](const Route& r, QString*) {
            host->addForeignRoute(r);
            return true;
        };
        env.removeForeignRoute = [this](const Route& r) {
            // The protocol is compared as well, so a route of the platform's own with equal fields
            // stays.
            host->routeTable.removeIf(
                [&](const FakeRoute& f) { return f.protocol != kRouteProtocol && f.route == r; });
        };
        env.foreignRoutePresent = [this](const Route& r) { return host->hasForeignRoute(r); };
        const ContractResult result = contractChecks()[check].run(platform.get(), env);
        // The fake has to carry out each check, so a skipped one is a failure here.
        QVERIFY2(result.skipped.isEmpty(), qPrintable(result.skipped));
        QVERIFY2(result.failures.isEmpty(), qPrintable(result.failures.join(QLatin1Char('\n'))));
    }

    // The engine deletes its platform; what it did stays readable through the host.
    void logOutlivesThePlatform() {
        platform->nics();
        platform->addRoute(route("192.168.5.0/24", "172.16.0.5", 3, 100), nullptr);
        platform->prepareNic(3);
        platform.reset();
        QCOMPARE(host->platformsAlive, 0);
        QCOMPARE(host->log(),
                 (QStringList{"nics", "addRoute 192.168.5.0/24 via 172.16.0.5 if 3 metric 100",
                              "prepareNic 3", "destroy"}));
        // count() goes by the name of the call, while indexOf() finds an entry with its arguments.
        // Entries count from 0: nics, addRoute, prepareNic.
        QCOMPARE(host->count(QStringLiteral("addRoute")), 1);
        QCOMPARE(host->indexOf(QStringLiteral("prepareNic 3")), 2);
        // The machine keeps its state: a later run finds the route and the loosened filter.
        FakePlatform again(host);
        QCOMPARE(again.ownedRoutes(nullptr).size(), 1);
        QCOMPARE(host->rpFilterOf(3), 2);
        // The prepared set belongs to the platform object and not to the host, so it starts empty
        // although the filter is still at 2.
        QVERIFY(again.prepared().isEmpty());
    }

    void scriptedFailures() {
        const Route r = route("192.168.5.0/24", "172.16.0.5", 3, 100);
        // Two calls fail with the given text and the third goes through. A failed add must leave
        // no route behind, which is checked before the third call.
        host->failNext(QStringLiteral("addRoute"), 2, QStringLiteral("boom"));
        for (int i = 0; i < 2; ++i) {
            QString error;
            QVERIFY(!platform->addRoute(r, &error));
            QCOMPARE(error, QStringLiteral("boom"));
        }
        QVERIFY(platform->ownedRoutes(nullptr).isEmpty());
        QVERIFY(platform->addRoute(r, nullptr));

        // This failure lasts until it is cleared. Calls that return a number hand back the given
        // code, and a refused removal leaves the route in place.
        host->failAlways(QStringLiteral("removeRoute"), {}, -EPERM);
        QCOMPARE(platform->removeRoute(r), -EPERM);
        QCOMPARE(platform->removeRoute(r), -EPERM);
        QCOMPARE(platform->ownedRoutes(nullptr).size(), 1);
        host->clearFailures(QStringLiteral("removeRoute"));
        QCOMPARE(platform->removeRoute(r), 0);

        // With no text given, the message is made from the code, here the system's text for EPERM.
        host->failNext(QStringLiteral("addAddress"), 1, {}, -EPERM);
        QString error;
        QVERIFY(!platform->addAddress(7, ip4("198.18.7.10"), 24, &error));
        QCOMPARE(error, QString::fromLocal8Bit(strerror(EPERM)));
        QVERIFY(!host->hasAddress(7, ip4("198.18.7.10"), 24));

        // These three calls have no way to report an error, so their failure shows as an empty
        // list, an empty id and a tunnel that is down.
        host->failAlways(QStringLiteral("nics"));
        host->failAlways(QStringLiteral("machineId"));
        host->failAlways(QStringLiteral("wgStatus"));
        QVERIFY(platform->nics().isEmpty());
        QVERIFY(platform->machineId().isEmpty());
        QCOMPARE(platform->wgStatus().up, false);
        // Without a name, the failures of all three calls are lifted at once.
        host->clearFailures();
        QCOMPARE(platform->nics().size(), 2);
        QVERIFY(!platform->machineId().isEmpty());
    }

    void factories() {
        QObject engine;
        // A scripted failure makes the factory return null once; the next call succeeds.
        host->failNext(QStringLiteral("createProber"));
        QCOMPARE(platform->createProber(&engine), nullptr);
        Prober* prober = platform->createProber(&engine);
        LanProbe* lan = platform->createLanProbe(&engine);
        babel::DatagramSource* source = platform->createBabelSource(&engine);
        QVERIFY(prober && lan && source);
        QCOMPARE(prober->parent(), &engine);
        QCOMPARE(host->prober.data(), prober);
        QCOMPARE(host->lanProbe.data(), lan);
        QCOMPARE(host->source.data(), source);
        platform.reset(); // the engine deletes the platform before its children
        // The probe has to work and log without its platform, so it must not reach back into it.
        // An address of 0 is logged as 0.0.0.0.
        host->lanProbe->probe(3, 0, 0, 5);
        QCOMPARE(host->log().last(), QStringLiteral("lanProbe.probe 3 0.0.0.0 0.0.0.0 5"));
        // The host's pointers do not own the objects and turn null when one is deleted. The prober
        // is still alive because engine, its parent, is.
        delete lan;
        QVERIFY(host->lanProbe.isNull());
        QVERIFY(!host->prober.isNull());
    }

    // Follows one tunnel through apply, rebind, a repeated apply, a change of address and removal,
    // and checks at each stage what survives: index, counters, endpoint or routes.
    void tunnelLifecycle() {
        // Removing a tunnel that does not exist is reported as -ENODEV and not as success.
        QCOMPARE(platform->wgRemove(), -ENODEV);
        QString error;
        QVERIFY(platform->wgApply(configFor("10.0.0.201"), ip4("203.0.113.7"), &error));
        WgStatus s = platform->wgStatus();
        QVERIFY(s.up);
        QCOMPARE(s.ifname, QStringLiteral("qelmor"));
        QVERIFY(s.ifindex > 0);
        QCOMPARE(s.endpoint, QStringLiteral("203.0.113.7:51820"));
        QCOMPARE(s.lastHandshake, 0);
        QCOMPARE(host->log(QStringLiteral("wgApply")),
                 QStringList{"wgApply 10.0.0.201 endpoint 203.0.113.7:51820"});
        const int tun = s.ifindex;
        // nics() leaves the tunnel out, although it has an index, an address and routes like the
        // others.
        for (const NicInfo& n : platform->nics())
            QVERIFY(n.index != tun);
        QVERIFY(platform->addressPresent(tun, ip4("10.0.0.201"), 32));
        QVERIFY(platform->addRoute(route("10.0.0.0/24", nullptr, tun, 300), &error));
        // A destination that goes through the tunnel has no foreign route, so the answer is empty.
        QCOMPARE(platform->foreignRouteTo(ip4("10.0.0.1")), QString());

        // Traffic, then a rebind: only the endpoint moves.
        host->tunnel.lastHandshake = 1700000000;
        host->tunnel.rx = 1000;
        host->tunnel.tx = 2000;
        platform->wgRebind(configFor("10.0.0.201"), ip4("203.0.113.8"));
        s = platform->wgStatus();
        QCOMPARE(s.endpoint, QStringLiteral("203.0.113.8:51820"));
        QCOMPARE(s.rx, 1000u);
        QCOMPARE(s.lastHandshake, 1700000000);

        // Applying again forgets the peer; the same address keeps the routes.
        QVERIFY(platform->wgApply(configFor("10.0.0.201"), 0, &error));
        s = platform->wgStatus();
        QCOMPARE(s.ifindex, tun);
        QCOMPARE(s.rx, 0u);
        QCOMPARE(s.endpoint, QString());
        QCOMPARE(platform->ownedRoutes(nullptr).size(), 1);

        // Another address replaces the old one, and the kernel drops the routes with it.
        QVERIFY(platform->wgApply(configFor("10.0.0.202"), 0, &error));
        QCOMPARE(host->addresses(tun), (QList<Ipv4Prefix>{hostAddr("10.0.0.202", 32)}));
        QVERIFY(platform->ownedRoutes(nullptr).isEmpty());

        QVERIFY(platform->addRoute(route("10.0.0.0/24", nullptr, tun, 300), &error));
        QCOMPARE(platform->wgRemove(), 0);
        QCOMPARE(platform->wgStatus().up, false);
        QVERIFY(platform->ownedRoutes(nullptr).isEmpty());
        // The index went away with the tunnel, so a route naming it is refused.
        QVERIFY(!platform->addRoute(route("10.0.0.0/24", nullptr, tun, 300), &error));
        QVERIFY(platform->wgApply(configFor("10.0.0.202"), 0, &error));
        // A tunnel made after a removal gets another index, so an index kept from before no longer
        // fits.
        QVERIFY(platform->wgStatus().ifindex != tun);
        // Four calls to wgApply were made: two for .201 and two for .202. The rebind is not
        // counted.
        QCOMPARE(host->tunnel.applied, 4);
    }

    void routeRules_data() {
        QTest::addColumn<Route>("route");
        QTest::addColumn<bool>("ok");
        QTest::newRow("gateway on the radio subnet")
            << route("192.168.5.0/24", "172.16.0.5", 3, 100) << true;
        QTest::newRow("gateway off every subnet")
            << route("192.168.5.0/24", "172.17.0.5", 3, 100) << false;
        QTest::newRow("gateway of another interface")
            << route("192.168.5.0/24", "172.16.0.5", 7, 100) << false;
        QTest::newRow("on-link, interface without address")
            << route("192.168.5.0/24", nullptr, 7, 100) << true;
        QTest::newRow("missing interface") << route("192.168.5.0/24", nullptr, 99, 100) << false;
        Route hostBits = route("192.168.5.0/24", nullptr, 3, 100);
        hostBits.dst.addr |= 5;
        QTest::newRow("host bits in the destination") << hostBits << false;
    }

    void routeRules() {
        QFETCH(Route, route);
        QFETCH(bool, ok);
        QString error;
        QCOMPARE(platform->addRoute(route, &error), ok);
        // The error text must be filled exactly when the call fails, and a refused route must not
        // be stored.
        QCOMPARE(error.isEmpty(), ok);
        QCOMPARE(platform->ownedRoutes(nullptr).size(), ok ? 1 : 0);
    }

    void lastAddressTakesTheRoutes() {
        QVERIFY(platform->addRoute(route("192.168.5.0/24", "172.16.0.5", 3, 100), nullptr));
        // This one shows that the loss is not limited to the platform's own routes.
        host->addForeignRoute(route("192.168.9.0/24", nullptr, 3, 50));
        QVERIFY(platform->addAddress(3, ip4("172.16.0.202"), 24, nullptr));
        QCOMPARE(platform->removeAddress(3, ip4("172.16.0.201"), 24), 0);
        QCOMPARE(platform->ownedRoutes(nullptr).size(), 1);
        QCOMPARE(platform->removeAddress(3, ip4("172.16.0.202"), 24), 0);
        QVERIFY(platform->ownedRoutes(nullptr).isEmpty());
        QVERIFY(host->routes(-1).isEmpty());
    }

    // The two routes share a destination and differ in gateway and metric, so each removal shows
    // which fields take part in the match.
    void removeRouteMatching() {
        QVERIFY(platform->addRoute(route("192.168.5.0/24", "172.16.0.5", 3, 100), nullptr));
        QVERIFY(platform->addRoute(route("192.168.5.0/24", "172.16.0.6", 3, 300), nullptr));
        // This mixes the gateway of the second route with the metric of the first. Since the given
        // fields must fit together on one route, nothing is removed.
        QVERIFY(platform->removeRoute(route("192.168.5.0/24", "172.16.0.6", 3, 100)) < 0);
        QVERIFY(platform->removeRoute(route("192.168.5.0/24", nullptr, 7, 100)) < 0);
        // Fields left 0 match anything, as in the kernel.
        QCOMPARE(platform->removeRoute(route("192.168.5.0/24", nullptr, 0, 300)), 0);
        QCOMPARE(platform->ownedRoutes(nullptr),
                 (QList<Route>{route("192.168.5.0/24", "172.16.0.5", 3, 100)}));
    }

    void addressOrder() {
        QVERIFY(platform->addAddress(7, ip4("198.18.7.10"), 24, nullptr));
        QVERIFY(platform->addAddress(7, ip4("198.18.7.11"), 24, nullptr)); // secondary
        QVERIFY(platform->addAddress(7, ip4("198.18.8.10"), 24, nullptr)); // another primary
        QVERIFY(platform->addAddress(7, ip4("198.18.7.10"), 25, nullptr)); // other length: primary
        const QList<Ipv4Prefix> want{hostAddr("198.18.7.10", 24), hostAddr("198.18.8.10", 24),
                                     hostAddr("198.18.7.10", 25), hostAddr("198.18.7.11", 24)};
        QCOMPARE(host->addresses(7), want);
        QCOMPARE(platform->nics().first().addresses, want);
        // Removal goes by address and length: the /25 goes, the /24 with the same address
        // stays; a length the interface does not hold removes nothing.
        QVERIFY(platform->removeAddress(7, ip4("198.18.7.10"), 16) < 0);
        QCOMPARE(host->addresses(7), want);
        QCOMPARE(platform->removeAddress(7, ip4("198.18.7.10"), 25), 0);
        QCOMPARE(host->addresses(7),
                 (QList<Ipv4Prefix>{hostAddr("198.18.7.10", 24), hostAddr("198.18.8.10", 24),
                                    hostAddr("198.18.7.11", 24)}));
        QCOMPARE(platform->removeAddress(7, ip4("198.18.7.10"), 24), 0);
        QCOMPARE(host->addresses(7),
                 (QList<Ipv4Prefix>{hostAddr("198.18.8.10", 24), hostAddr("198.18.7.11", 24)}));
    }

    void foreignRouteTo_data() {
        QTest::addColumn<QString>("dst");
        QTest::addColumn<QString>("answer");
        // An empty answer has two causes: the tunnel's route wins, as here, or no route matches,
        // as for 8.8.8.8.
        QTest::newRow("through the tunnel") << "192.168.5.254" << QString();
        // Both routes are /24 and the platform's own; metric 100 over the radio beats 300 over the
        // tunnel. The radio route is still reported, so what counts is that the traffic bypasses
        // the tunnel.
        QTest::newRow("radio route wins by metric") << "192.168.6.254"
                                                    << "radio0 via 172.16.0.6";
        QTest::newRow("longer foreign prefix") << "192.168.7.129"
                                               << "eth-test via 198.18.7.1";
        QTest::newRow("connected subnet") << "172.16.0.9"
                                          << "radio0";
        QTest::newRow("no route") << "8.8.8.8" << QString();
        // An entry in foreignRouteAnswers is returned for its destination without a matching route
        // being present.
        QTest::newRow("answer set by the test") << "9.9.9.9"
                                                << "wlan0 via 10.1.1.1";
    }

    void foreignRouteTo() {
        QFETCH(QString, dst);
        QFETCH(QString, answer);
        QVERIFY(platform->wgApply(configFor("10.0.0.201"), 0, nullptr));
        const int tun = host->tunnel.ifindex;
        QVERIFY(platform->addAddress(7, ip4("198.18.7.10"), 24, nullptr));
        for (const char* p : {"192.168.5.0/24", "192.168.6.0/24", "192.168.7.0/24"})
            QVERIFY(platform->addRoute(route(p, nullptr, tun, 300), nullptr));
        QVERIFY(platform->addRoute(route("192.168.6.0/24", "172.16.0.6", 3, 100), nullptr));
        host->addForeignRoute(route("192.168.7.128/25", "198.18.7.1", 7, 600));
        host->foreignRouteAnswers.insert(ip4("9.9.9.9"), QStringLiteral("wlan0 via 10.1.1.1"));
        quint32 d = 0;
        QVERIFY(parseIpv4(dst, &d));
        const QString got = platform->foreignRouteTo(d);
        QCOMPARE(got, answer);
        // A null and an empty QString compare as equal, so nullness needs a check of its own.
        QCOMPARE(got.isNull(), answer.isNull());
    }

    // Preparing loosens a strict filter from 1 to 2 and remembers the interface; releasing puts 1
    // back. A filter that is off, 0, is neither changed nor remembered, so its release has nothing
    // to undo.
    void reversePathFilter() {
        host->rpFilter.insert(7, 0);
        platform->prepareNic(3);
        platform->prepareNic(7);
        platform->prepareNic(42); // no such interface
        QCOMPARE(host->rpFilterOf(3), 2);
        QCOMPARE(host->rpFilterOf(7), 0);
        QCOMPARE(platform->prepared(), QSet<int>{3});
        platform->releaseNic(7);
        QCOMPARE(host->rpFilterOf(7), 0);
        platform->releaseNic(3);
        QCOMPARE(host->rpFilterOf(3), 1);
        QVERIFY(platform->prepared().isEmpty());
        // Releasing twice has no further effect, yet the call is logged, which makes three entries
        // with the one for interface 7.
        platform->releaseNic(3);
        QCOMPARE(host->log(QStringLiteral("releaseNic")).size(), 3);
    }

    // What a run after a crash does with the journal's names: a new platform knows no index.
    void reversePathFilterByName() {
        platform->prepareNic(3);
        QCOMPARE(platform->preparedNicName(3), QStringLiteral("radio0"));
        QVERIFY(platform->preparedNicName(7).isEmpty()); // never prepared
        FakePlatform later(host);
        QVERIFY(later.preparedNicName(3).isEmpty());
        // Restoring by name works without the index memory of the platform that loosened the
        // filter. True means that a loose filter was set back to strict.
        QVERIFY(later.restoreNicByName(QStringLiteral("radio0")));
        QCOMPARE(host->rpFilterOf(3), 1);
        QVERIFY(!later.restoreNicByName(QStringLiteral("radio0"))); // already strict
        host->rpFilter.insert(7, 0);
        QVERIFY(!later.restoreNicByName(QStringLiteral("eth-test"))); // not loose: not ours
        QCOMPARE(host->rpFilterOf(7), 0);
        // The radio's filter is loosened again, so that a bad name wrongly taken for radio0 would
        // show as a 1 at the end.
        host->rpFilter.insert(3, 2);
        // Linux interface names hold at most 15 characters and no slash, colon or space, and "."
        // and ".." are not allowed. The tripled name has 18; "nosuchif" is well formed but
        // unknown.
        for (const char* bad : {"", ".", "..", "../radio0", "radio0/", "radio0:1", "radio 0",
                                "radio0radio0radio0", "nosuchif"})
            QVERIFY2(!later.restoreNicByName(QString::fromLatin1(bad)), bad);
        QCOMPARE(host->rpFilterOf(3), 2);
    }

    // A claim succeeds only if it turns a managed interface into an unmanaged one, so the result
    // tells the caller whether there is something to give back. An interface that was unmanaged
    // before must not be released later as if it had been claimed.
    void networkManagerClaim() {
        host->nmManaged.insert(3, true);
        host->nmManaged.insert(7, false);
        QVERIFY(platform->claimRadioNic(3));
        QCOMPARE(host->nmManaged.value(3), false);
        QVERIFY(!platform->claimRadioNic(3)); // already unmanaged
        QVERIFY(!platform->claimRadioNic(7));
        QVERIFY(!platform->claimRadioNic(42));
        platform->releaseRadioNic(3);
        QCOMPARE(host->nmManaged.value(3), true);
        // A failed claim has to leave the interface managed.
        host->failNext(QStringLiteral("claimRadioNic"));
        QVERIFY(!platform->claimRadioNic(3));
        QCOMPARE(host->nmManaged.value(3), true);
    }

    // The result tells whether the membership changed, so a second join or a second leave gives
    // false. IPv4 and IPv6 are kept apart: with the same number and interface both joins succeed
    // and give two entries.
    void multicast() {
        QVERIFY(platform->joinMulticast(12, false, 3, true));
        QVERIFY(!platform->joinMulticast(12, false, 3, true));
        QVERIFY(platform->joinMulticast(12, true, 3, true));
        QVERIFY(!platform->joinMulticast(12, false, 42, true));
        QCOMPARE(host->multicast, (QSet<QString>{"12 ipv4 3", "12 ipv6 3"}));
        QVERIFY(platform->joinMulticast(12, false, 3, false));
        QVERIFY(!platform->joinMulticast(12, false, 3, false));
        QCOMPARE(host->log(QStringLiteral("joinMulticast")).first(),
                 QStringLiteral("joinMulticast 12 ipv4 3 join"));
    }

    // A path outside the host's own directories is refused with an error text, while one directly
    // in its runtime directory is accepted.
    void secretFileStaysInside() {
        QString error;
        QVERIFY(!platform->writeSecretFile(QDir::tempPath() + QStringLiteral("/x/client.conf"), "x",
                                           &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(platform->writeSecretFile(host->runtimeDir + QStringLiteral("/runtime.json"), "{}",
                                          &error));
    }

    void datagramSource() {
        QObject listener;
        // The cast reaches the fake's own methods, such as inject and listening, which the
        // returned base type does not offer.
        auto* source = static_cast<FakeDatagramSource*>(platform->createBabelSource(&listener));
        QSignalSpy spy(source, &babel::DatagramSource::datagram);
        host->failNext(QStringLiteral("source.open"), 1, QStringLiteral("packet socket: denied"));
        QString error;
        QVERIFY(!source->open(&error));
        QCOMPARE(error, QStringLiteral("packet socket: denied"));
        QVERIFY(source->open(&error));
        host->unlistenable.insert(7);
        // The result holds the interfaces that are really listened on: 7 is marked as refusing and
        // 42 does not exist, which leaves 3.
        QCOMPARE(source->setInterfaces({3, 7, 42}), QSet<int>{3});
        // A datagram is delivered only on an interface that is listened on; otherwise false comes
        // back and no signal is sent.
        QVERIFY(!source->inject(7, QHostAddress(QStringLiteral("172.16.0.5")), "x"));
        QVERIFY(source->inject(3, QHostAddress(QStringLiteral("172.16.0.5")), "abc"));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toInt(), 3);
        QCOMPARE(spy.at(0).at(2).toByteArray(), QByteArray("abc"));
        host->failNext(QStringLiteral("source.setInterfaces"));
        // Interface 7 could be listened on again, so its absence from the next result comes from
        // the scripted failure alone.
        host->unlistenable.clear();
        QCOMPARE(source->setInterfaces({3, 7}), QSet<int>{3}); // the new one fails, 3 stays
        // The failure is used up, so 7 now succeeds. The call sets the whole set and does not add
        // to it, so 3 is dropped.
        QCOMPARE(source->setInterfaces({7}), QSet<int>{7});
        source->close();
        QVERIFY(source->listening().isEmpty());
        QVERIFY(!source->inject(7, QHostAddress(QStringLiteral("172.16.0.5")), "x"));
        // This skips the listening check and delivers even after close(), which brings the signal
        // count to 2 together with "abc".
        source->injectAnyway(7, QHostAddress(QStringLiteral("172.16.0.5")), "x");
        QCOMPARE(spy.count(), 2);
        QCOMPARE(host->log(QStringLiteral("source.setInterfaces")),
                 (QStringList{"source.setInterfaces 3,7,42", "source.setInterfaces 3,7",
                              "source.setInterfaces 7"}));
    }

    void prober() {
        QObject engine;
        auto* prober = static_cast<FakeProber*>(platform->createProber(&engine));
        QSignalSpy replies(prober, &Prober::replied);
        QSignalSpy requests(prober, &FakeProber::requested);
        // One probe more than the 16 that can wait for a reply, so the oldest, number 1, is pushed
        // out. The sent list and the signal still account for all 17.
        for (quint16 seq = 1; seq <= 17; ++seq)
            prober->send(ip4("10.0.0.1"), ip4("10.0.0.201"), seq);
        QCOMPARE(requests.count(), 17);
        QCOMPARE(prober->sent.size(), 17);
        QCOMPARE(host->log(QStringLiteral("prober.send")).first(),
                 QStringLiteral("prober.send 10.0.0.1 10.0.0.201 1"));
        QVERIFY(!prober->reply(1, 5)); // forgotten beyond 16 waiting
        QVERIFY(prober->reply(17, 12));
        QVERIFY(!prober->reply(17, 12)); // answered already
        QVERIFY(!prober->reply(99, 1));
        // Four replies were tried and one matched a waiting probe, so one signal went out, with
        // the 12 as its second argument.
        QCOMPARE(replies.count(), 1);
        QCOMPARE(replies.at(0).at(1).toInt(), 12);
        host->failNext(QStringLiteral("prober.send"));
        prober->send(ip4("10.0.0.1"), ip4("10.0.0.201"), 18);
        QVERIFY(!prober->reply(18, 3)); // lost on the way
    }

    void lanProbe() {
        QObject engine;
        auto* probe = static_cast<FakeLanProbe*>(platform->createLanProbe(&engine));
        QSignalSpy results(probe, &LanProbe::result);
        // With nothing pending there is nothing to answer, and the result is false.
        QVERIFY(!probe->answer(true));
        probe->probe(3, ip4("192.168.5.20"), ip4("192.168.5.1"), 5);
        probe->probe(4, ip4("192.168.6.20"), ip4("192.168.6.1"), 6);
        QCOMPARE(probe->pending.size(), 2);
        // Naming interface 4 and number 6 picks the later probe first, so answers need not follow
        // the order of asking. The short form below then takes the one that is left.
        QVERIFY(probe->answer(4, 6, false, QStringLiteral("ignored")));
        QVERIFY(probe->answer(true, QStringLiteral("board-5")));
        QVERIFY(probe->pending.isEmpty());
        // Answers empty the pending list, while asked keeps the full record.
        QCOMPARE(probe->asked.size(), 2);
        QCOMPARE(results.count(), 2);
        // A negative result carries no text: "ignored" arrives as an empty string.
        QCOMPARE(results.at(0), (QList<QVariant>{4, 6, false, QString()}));
        QCOMPARE(results.at(1), (QList<QVariant>{3, 5, true, QStringLiteral("board-5")}));
    }

private:
    // Declared before platform and therefore destroyed after it. The platform holds a share too,
    // so the host stays valid for as long as one uses it.
    std::shared_ptr<FakeHost> host;
    std::unique_ptr<FakePlatform> platform;
};

QTEST_GUILESS_MAIN(TestFakePlatform)
#include "tst_fakeplatform.moc"
