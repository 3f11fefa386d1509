/*
 * Runs the engine against a scripted host and checks which routes it adds, removes, reports and
 * probes. A test brings up the engine, changes the wish (configuration, tunnel status, path
 * decisions) or the host's table, then calls reconcileRoutes() or checkShadow() directly. The
 * result is read from three sides: the host's call log, its route table, and the engine's error,
 * log and status JSON. Engine and host live in one rig that is rebuilt for each test and each data
 * row. The call log has to be cleared after the setup and before the pass under test, or setup
 * calls would be compared too.
 */
#include "core/engine.h"
#include "engine_fixtures.h"
#include "support/enginetest.h"

#include <QJsonArray>
#include <QTest>

using namespace qelmor;
using namespace testsupport;
using namespace enginefixtures;

namespace {

// The data tables also spell this index out as 7, in the expected route texts, so both have to
// change together.
constexpr int kRadioIf = 7;

Route route(const char* prefix, const char* via, int ifindex, int metric) {
    return Route{Ipv4Prefix::parse(QString::fromLatin1(prefix)), via ? ip(via) : 0, ifindex,
                 metric};
}

// Keeps the order of the list, so comparing the result with an expected list checks the order of
// the routes as well.
QStringList texts(const QList<Route>& routes) {
    QStringList out;
    for (const Route& r : routes)
        out << r.toString();
    return out;
}

// A decision of the path selector as it stands after a switch.
void decide(PathSelector& selector, const char* prefix, int path, const char* via = nullptr) {
    // Writes straight into the selector's table, so no measurement has to lead to the switch.
    // Deciding again for the same prefix replaces the earlier state, which is how a test moves a
    // next hop.
    PathSelector::State s;
    s.decision.prefix = Ipv4Prefix::parse(QString::fromLatin1(prefix));
    s.decision.path = path;
    s.decision.via = via ? ip(via) : 0;
    s.decided = true;
    selector.states.insert(s.decision.prefix, s);
}

} // namespace

// Qt Test pairs a slot with the _data slot of the same name and runs it once per row.
class TestEngineRoutes : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void tunnelRoutes();
    void leftoversWithoutConfiguration();
    void addBeforeRemove_data();
    void addBeforeRemove();
    void addFailures();
    void repeatedPasses_data();
    void repeatedPasses();
    void answersNotOnePerRoute_data();
    void answersNotOnePerRoute();
    void failedDump();
    void shadowCadence();
    void shadowProbes_data();
    void shadowProbes();
    void shadowReports();
    void radioPathIsNoShadow_data();
    void radioPathIsNoShadow();

private:
    // The returned object is a handle: its accessors give references into the engine, so
    // assignments such as t().radioIfindex() = kRadioIf outlive the temporary.
    EngineTest t() { return rig->t(); }
    // Connected with the tunnel up and its routes in.
    void connected(const QString& allowed = QStringLiteral("10.0.0.0/24, 192.168.0.0/16"));
    // Read from the host at each call, since the index is known only once the tunnel exists.
    // Expected texts are therefore built after the connecting tick.
    int tunnelIf() const { return rig->host->tunnel.ifindex; }

    // Null outside a running test. Qt Test calls the _data slots before init(), so they can't use
    // the rig.
    std::unique_ptr<EngineRig> rig;
};

void TestEngineRoutes::init() {
    rig = std::make_unique<EngineRig>();
}

// Qt Test calls this also after a failed check, so no engine or host state reaches the next row.
void TestEngineRoutes::cleanup() {
    rig.reset();
}

// A failed check in here returns only from this helper, and the calling test goes on.
void TestEngineRoutes::connected(const QString& allowed) {
    rig->host->setNics({nic(kRadioIf, "radio0")});
    QCOMPARE(rig->host->addAddress(kRadioIf, kRadioAddr, 24), 0);
    startEngine(*rig);
    importConf(*rig, confWith(QStringLiteral("192.0.2.1:51820"), allowed));
    // Less than 2 s after the first tick at 0, so this tick makes no shadow check; shadowCadence()
    // relies on the last check still being at 0.
    tickAt(*rig, 1000);
    QVERIFY(t().wgStatus().up);
}

// While the tunnel stands its routes are in, in configuration order; when it falls they go.
void TestEngineRoutes::tunnelRoutes() {
    connected();
    // Same order as the allowed list passed by connected(): swapping the two there breaks this
    // comparison.
    const QStringList want{QStringLiteral("10.0.0.0/24 if %1 metric 300").arg(tunnelIf()),
                           QStringLiteral("192.168.0.0/16 if %1 metric 300").arg(tunnelIf())};
    QCOMPARE(texts(rig->host->routes()), want);
    QCOMPARE(texts(t().desiredRoutes()), want);
    QJsonArray status;
    for (const QString& r : want)
        status.append(r);
    QCOMPARE(t().statusJson().value("routes").toArray(), status);

    // Steady: one dump, no writes.
    rig->host->clearLog();
    t().reconcileRoutes();
    // The whole log is compared, not just the route writes, so one more host call of whatever kind
    // fails here.
    QCOMPARE(rig->host->log(), QStringList{"ownedRoutes"});

    t().wgStatus() = WgStatus(); // as a tick that finds the tunnel down sees it
    // With the tunnel down nothing is wished for, so both installed routes count as surplus and
    // are removed.
    t().reconcileRoutes();
    QVERIFY(rig->host->routes().isEmpty());
    QVERIFY(t().desiredRoutes().isEmpty());
    QCOMPARE(t().statusJson().value("routes").toArray(), QJsonArray());
}

// Routes of an earlier run go on the first tick, also without a configuration; others stay.
void TestEngineRoutes::leftoversWithoutConfiguration() {
    rig->host->setNics({nic(3, "eth1")});
    QCOMPARE(rig->host->addAddress(3, ip("192.168.5.20"), 24), 0);
    // Routes put in through addRoute() count as the engine's own, those through addForeignRoute()
    // don't. Two different shapes, on-link with metric 300 and via a gateway with metric 100, show
    // that neither matters for the removal.
    QVERIFY(rig->host->addRoute(route("10.0.0.0/24", nullptr, 3, 300), nullptr));
    QVERIFY(rig->host->addRoute(route("192.168.7.0/24", "192.168.5.1", 3, 100), nullptr));
    rig->host->addForeignRoute(route("192.168.9.0/24", "192.168.5.1", 3, 50));
    startEngine(*rig);
    QVERIFY(rig->host->routes().isEmpty());
    // routes() lists our own routes only, while routes(-1) also shows the foreign one, which has
    // to survive.
    QCOMPARE(rig->host->routes(-1).size(), 1);
}

void TestEngineRoutes::addBeforeRemove_data() {
    QTest::addColumn<QString>("change");
    QTest::newRow("tunnel route with another metric") << "metric";
    QTest::newRow("radio next hop moved") << "nexthop";
}

// The new route is in before the old one goes.
void TestEngineRoutes::addBeforeRemove() {
    QFETCH(QString, change);
    connected();
    QString added;
    QString removed;
    if (change == "metric") {
        // Swaps the installed route for one that differs only in its metric. The next pass finds
        // 300 missing and 250 surplus, so it has one route to add and one to remove.
        const Route ours = route("192.168.0.0/16", nullptr, tunnelIf(), 300);
        const Route old = route("192.168.0.0/16", nullptr, tunnelIf(), 250);
        QCOMPARE(rig->host->removeRoute(ours), 0);
        QVERIFY(rig->host->addRoute(old, nullptr));
        added = ours.toString();
        removed = old.toString();
    } else {
        // The radio interface has to be known before a radio decision counts;
        // radioPathIsNoShadow() covers the case without it.
        t().radioIfindex() = kRadioIf;
        t().radioAddr() = kRadioAddr;
        decide(t().selector(), "192.168.5.0/24", kPathRadio, "172.16.0.5");
        t().reconcileRoutes();
        // Makes sure the old next hop is really installed, otherwise the second decision would be
        // a plain add with nothing to remove.
        QVERIFY(rig->host->routes().contains(route("192.168.5.0/24", "172.16.0.5", kRadioIf, 100)));
        decide(t().selector(), "192.168.5.0/24", kPathRadio, "172.16.0.6");
        added = route("192.168.5.0/24", "172.16.0.6", kRadioIf, 100).toString();
        removed = route("192.168.5.0/24", "172.16.0.5", kRadioIf, 100).toString();
    }
    rig->host->clearLog();
    t().reconcileRoutes();
    // The order of the two calls is the point: removing first would leave the prefix without its
    // route for a moment.
    QCOMPARE(callsOf(*rig->host, {"addRoute", "removeRoute"}),
             (QStringList{"addRoute " + added, "removeRoute " + removed}));
    QVERIFY(texts(rig->host->routes()).contains(added));
    QVERIFY(!texts(rig->host->routes()).contains(removed));
    QVERIFY(t().routeError().isEmpty());
    if (change == "nexthop")
        QCOMPARE(t().statusJson().value("routes").toArray().last().toString(), added);
}

// Every refused route is tried on every pass; the first one is the error, logged once.
void TestEngineRoutes::addFailures() {
    startEngine(*rig);
    importConf(*rig, dottedConf());
    rig->host->failAlways("addRoute", "File exists");
    // Marks the end of the events so far, so that only messages from here on are counted.
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1000);
    const QString first =
        QStringLiteral("10.0.0.0/24 if %1 metric 300: File exists").arg(tunnelIf());
    // Two wished routes, both tried although the first was refused. Two more passes make 2 + 2 * 2
    // = 6 attempts.
    QCOMPARE(rig->host->count("addRoute"), 2);
    t().reconcileRoutes();
    t().reconcileRoutes();
    QCOMPARE(rig->host->count("addRoute"), 6);
    QCOMPARE(t().routeError(), first);
    QCOMPARE(logsWith(*rig, "Route: " + first, from).size(), 1);
    QCOMPARE(logsWith(*rig, "Route: " + first, from)[0].value("level").toString(),
             QStringLiteral("error"));
    QJsonObject status = t().statusJson();
    QCOMPARE(status.value("routeError").toString(), first);
    // A route error takes over the overall state; once it is cleared below the state falls back to
    // connecting.
    QCOMPARE(status.value("state").toString(), QStringLiteral("error"));

    // A clean pass clears the error and re-arms the message.
    rig->host->clearFailures();
    t().reconcileRoutes();
    QVERIFY(t().routeError().isEmpty());
    QVERIFY(!t().statusJson().contains("routeError"));
    QCOMPARE(t().statusJson().value("state").toString(), QStringLiteral("connecting"));
    // Takes one route out so that the next pass has something to add, and so something that can
    // fail. The same text is then logged a second time, which needs the clean pass in between.
    rig->host->removeRoute(route("10.0.0.0/24", nullptr, tunnelIf(), 300));
    rig->host->failNext("addRoute", 1, "File exists");
    t().reconcileRoutes();
    QCOMPARE(logsWith(*rig, "Route: " + first, from).size(), 2);
}

// Pass after pass with nothing changed asks the platform to change nothing; whatever changed
// in between, on either side, is mended by the next pass as by the first.
void TestEngineRoutes::repeatedPasses_data() {
    QTest::addColumn<QString>("change");
    QTest::addColumn<QStringList>("calls");
    // The %1 stays in the text because the tunnel index isn't known yet; repeatedPasses() fills it
    // in.
    const QString tunnel5 = QStringLiteral("192.168.0.0/16 if %1 metric 300");
    QTest::newRow("nothing") << "nothing" << QStringList{};
    QTest::newRow("ours deleted by another program")
        << "deleted" << QStringList{"addRoute " + tunnel5};
    QTest::newRow("one more of our protocol")
        << "extra" << QStringList{"removeRoute 192.168.77.0/24 if %1 metric 300"};
    QTest::newRow("a new radio decision")
        << "decision" << QStringList{"addRoute 192.168.5.0/24 via 172.16.0.5 if 7 metric 100"};
    QTest::newRow("an add that failed") << "failed" << QStringList{"addRoute " + tunnel5};
}

void TestEngineRoutes::repeatedPasses() {
    QFETCH(QString, change);
    QFETCH(QStringList, calls);
    connected();
    // Set before the first pass so that knowing the radio is already settled, and the "decision"
    // row changes nothing but the decision.
    t().radioIfindex() = kRadioIf;
    t().radioAddr() = kRadioAddr;
    t().reconcileRoutes();
    const Route ours = route("192.168.0.0/16", nullptr, tunnelIf(), 300);
    rig->host->clearLog();
    // The baseline: two idle passes must not write, or the calls counted after the change would
    // prove nothing.
    t().reconcileRoutes();
    t().reconcileRoutes();
    QCOMPARE(callsOf(*rig->host, {"addRoute", "removeRoute"}), QStringList());
    if (change == "deleted") {
        QCOMPARE(rig->host->removeRoute(ours), 0);
    } else if (change == "failed") {
        // The same wish and table as the failed pass: tried again all the same.
        QCOMPARE(rig->host->removeRoute(ours), 0);
        // Only one add fails, so this pass leaves the route missing and an error set, and the
        // passes below find the host working again.
        rig->host->failNext("addRoute", 1, "No buffer space available");
        t().reconcileRoutes();
        QVERIFY(!t().routeError().isEmpty());
    } else if (change == "extra") {
        // Added through the host's own call, so it counts as ours although nothing wishes for it.
        QVERIFY(rig->host->addRoute(route("192.168.77.0/24", nullptr, tunnelIf(), 300), nullptr));
    } else if (change == "decision") {
        decide(t().selector(), "192.168.5.0/24", kPathRadio, "172.16.0.5");
    }
    rig->host->clearLog();
    // Two passes, but the expected calls are listed once: the first mends the change and the
    // second has to find nothing left to do.
    t().reconcileRoutes();
    t().reconcileRoutes();
    QStringList want;
    // Only texts that hold the marker go through arg(); the radio route names its interface
    // already. as_const keeps the loop from detaching the shared list.
    for (const QString& c : std::as_const(calls))
        want << (c.contains(QLatin1String("%1")) ? c.arg(tunnelIf()) : c);
    QCOMPARE(callsOf(*rig->host, {"addRoute", "removeRoute"}), want);
    QVERIFY(t().routeError().isEmpty());
    QStringList installed = texts(rig->host->routes());
    QVERIFY(installed.contains(ours.toString()));
    // The two tunnel routes, plus the radio route in the "decision" row. The surplus route of the
    // "extra" row is gone again.
    QCOMPARE(installed.size(), change == "decision" ? 3 : 2);
}

void TestEngineRoutes::answersNotOnePerRoute_data() {
    QTest::addColumn<int>("answers");
    QTest::addColumn<int>("added"); // routes in after the faulty pass
    QTest::newRow("fewer texts than routes") << 1 << 1;
    QTest::newRow("no text at all") << 0 << 0;
    // Both routes are in here, yet the surplus answer still makes the pass an error.
    QTest::newRow("more texts than routes") << 3 << 2;
}

// An answer that does not hold one text per route is an error, not a success for the rest.
void TestEngineRoutes::answersNotOnePerRoute() {
    QFETCH(int, answers);
    QFETCH(int, added);
    startEngine(*rig);
    importConf(*rig, dottedConf());
    rig->host->addRoutesAnswers = answers;
    const qsizetype from = rig->events.size();
    tickAt(*rig, 1000);
    // Both counts are in the message: with one answer it reads "the platform answered 1 of 2
    // routes".
    const QString error = QStringLiteral("the platform answered %1 of 2 routes").arg(answers);
    QCOMPARE(rig->host->routes().size(), added);
    QCOMPARE(t().routeError(), error);
    QCOMPARE(t().statusJson().value("routeError").toString(), error);
    QCOMPARE(t().statusJson().value("state").toString(), QStringLiteral("error"));
    const QList<QJsonObject> logged = logsWith(*rig, "Route: " + error, from);
    QCOMPARE(logged.size(), 1);
    QCOMPARE(logged[0].value("level").toString(), QStringLiteral("error"));

    // Once the platform answers for every route, all are in and the error is gone.
    rig->host->addRoutesAnswers = -1;
    t().reconcileRoutes();
    QCOMPARE(rig->host->routes().size(), 2);
    QVERIFY(t().routeError().isEmpty());
    QCOMPARE(t().statusJson().value("state").toString(), QStringLiteral("connecting"));
}

// A dump that failed says nothing about what is installed: nothing is removed in that pass.
void TestEngineRoutes::failedDump() {
    rig->host->setNics({nic(3, "eth1")});
    QCOMPARE(rig->host->addAddress(3, ip("192.168.5.20"), 24), 0);
    const Route leftover = route("10.9.0.0/16", nullptr, 3, 300);
    QVERIFY(rig->host->addRoute(leftover, nullptr));
    // Two failures cover the pass made while the engine starts and the explicit one below; the
    // third dump succeeds.
    rig->host->failNext("ownedRoutes", 2, "dump interrupted");
    startEngine(*rig);
    t().reconcileRoutes();
    QCOMPARE(rig->host->count("removeRoute"), 0);
    QCOMPARE(rig->host->routes(), QList<Route>{leftover});
    // Two failed dumps give one line, since the message is held back while the failure lasts.
    QCOMPARE(rig->logs().filter("Cannot list"),
             QStringList{"Cannot list the routes: dump interrupted"});
    QCOMPARE(
        logsWith(*rig, "Cannot list the routes: dump interrupted")[0].value("level").toString(),
        QStringLiteral("warn"));
    // Now the table can be trusted as read, and the leftover, which no configuration wishes for,
    // is removed.
    t().reconcileRoutes();
    QCOMPARE(rig->host->log("removeRoute"), QStringList{"removeRoute " + leftover.toString()});
    QVERIFY(rig->host->routes().isEmpty());
    QVERIFY(t().logOnceLast().value("routelist").isEmpty()); // re-armed
}

// At most once per 2 s.
void TestEngineRoutes::shadowCadence() {
    connected(); // the first tick at 0 checked
    QCOMPARE(t().lastShadowCheck(), 0);
    rig->host->clearLog();
    // 1999 - 0 is still below 2000 ms, so nothing is asked; at exactly 2000 the check is due.
    t().checkShadow(1999);
    QCOMPARE(rig->host->count("foreignRouteTo"), 0);
    t().checkShadow(2000);
    QCOMPARE(rig->host->log("foreignRouteTo"),
             (QStringList{"foreignRouteTo 10.0.0.254", "foreignRouteTo 192.168.255.254"}));
    QCOMPARE(t().lastShadowCheck(), 2000);
}

void TestEngineRoutes::shadowProbes_data() {
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<bool>("onTunnel");
    QTest::addColumn<QString>("probe");
    QTest::newRow("/24") << "192.168.5.0/24" << true << "192.168.5.254";
    QTest::newRow("/16") << "192.168.0.0/16" << true << "192.168.255.254";
    QTest::newRow("/30") << "192.168.9.4/30" << true << "192.168.9.6";
    QTest::newRow("/0") << "0.0.0.0/0" << true << "255.255.255.254";
    QTest::newRow("/31 skipped") << "192.168.9.4/31" << true << "";
    QTest::newRow("/32 skipped") << "192.168.9.4/32" << true << "";
    QTest::newRow("not through the tunnel") << "192.168.5.0/24" << false << "";
}

// Which address is asked for which route.
void TestEngineRoutes::shadowProbes() {
    QFETCH(QString, prefix);
    QFETCH(bool, onTunnel);
    QFETCH(QString, probe);
    startEngine(*rig);
    // Status and wish are set by hand, without a configuration. The index 100 has to match the
    // route's interface for it to count as a tunnel route; 7 stands for some other interface.
    t().wgStatus().up = true;
    t().wgStatus().ifindex = 100;
    t().desiredRoutes() = {Route{Ipv4Prefix::parse(prefix), 0, onTunnel ? 100 : 7, 300}};
    rig->host->clearLog();
    // Well past the 2 s limit, so an empty log means the route was skipped and not that the check
    // wasn't due.
    t().checkShadow(5000);
    QCOMPARE(rig->host->log("foreignRouteTo"),
             probe.isEmpty() ? QStringList() : QStringList{"foreignRouteTo " + probe});
}

void TestEngineRoutes::shadowReports() {
    connected();
    auto& answers = rig->host->foreignRouteAnswers;
    const qsizetype from = rig->events.size();
    qint64 now = 0;
    // Each call moves the clock by 2000 ms, the shortest step at which a check is due, so none is
    // swallowed by the cadence.
    const auto check = [&] { t().checkShadow(now += 2000); };

    answers.insert(ip("192.168.255.254"), "eth0 via 192.0.2.254");
    check();
    check(); // the same finding is told once
    QCOMPARE(rig->logs(from), QStringList{"192.168.0.0/16 goes through eth0 via 192.0.2.254, not "
                                          "the tunnel: another route overrides ours"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    QCOMPARE(t().statusJson().value("shadow").toObject(),
             (QJsonObject{{"prefix", "192.168.0.0/16"}, {"via", "eth0 via 192.0.2.254"}}));

    // Same prefix but another path, which counts as a new finding and is told again.
    answers.insert(ip("192.168.255.254"), "wlan0 via 198.51.100.1"); // moved
    check();
    QCOMPARE(rig->logs(from).last(), QStringLiteral("192.168.0.0/16 goes through wlan0 via "
                                                    "198.51.100.1, not the tunnel: another "
                                                    "route overrides ours"));

    // Only the first shadowed route in route order is told.
    answers.insert(ip("10.0.0.254"), "eth0");
    check();
    QCOMPARE(t().shadowPrefix(), Ipv4Prefix::parse("10.0.0.0/24"));

    answers.clear();
    check();
    // The all-clear names the prefix reported last, not every one that was shadowed before.
    QCOMPARE(rig->logs(from).last(), QStringLiteral("10.0.0.0/24 goes through the tunnel again"));
    QCOMPARE(rig->ofKind("log", from).last().value("level").toString(), QStringLiteral("info"));
    QVERIFY(!t().statusJson().contains("shadow"));
    // The all-clear is told once too: a further check with nothing shadowed stays silent.
    const qsizetype quiet = rig->events.size();
    check();
    QVERIFY(rig->logs(quiet).isEmpty());
}

void TestEngineRoutes::radioPathIsNoShadow_data() {
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<QString>("radioPrefix");
    QTest::addColumn<bool>("radioInterface");
    QTest::addColumn<bool>("shadow");
    QTest::newRow("the prefix is on our radio path") << "192.168.5.0/24"
                                                     << "192.168.5.0/24" << true << false;
    QTest::newRow("the probe falls into a prefix on our radio path")
        << "192.168.4.0/23"
        << "192.168.5.0/24" << true << false;
    QTest::newRow("another prefix on the radio path") << "192.168.5.0/24"
                                                      << "192.168.7.0/24" << true << true;
    // The decision alone is no excuse: without a known radio interface the foreign answer is
    // reported as a shadow.
    QTest::newRow("on the radio path without a radio interface")
        << "192.168.5.0/24"
        << "192.168.5.0/24" << false << true;
}

// Our own radio route takes a tunnel prefix on purpose: no shadow for it.
void TestEngineRoutes::radioPathIsNoShadow() {
    QFETCH(QString, allowed);
    QFETCH(QString, radioPrefix);
    QFETCH(bool, radioInterface);
    QFETCH(bool, shadow);
    connected(allowed);
    if (radioInterface) {
        t().radioIfindex() = kRadioIf;
        t().radioAddr() = kRadioAddr;
    }
    // The temporary byte array lives until the end of this statement, long enough for decide() to
    // parse the text.
    decide(t().selector(), radioPrefix.toLatin1().constData(), kPathRadio, "172.16.0.5");
    // Both allowed prefixes in the table, the /24 and the /23, are probed at this address, so one
    // answer serves all rows.
    rig->host->foreignRouteAnswers.insert(ip("192.168.5.254"), "radio0 via 172.16.0.5");
    const qsizetype from = rig->events.size();
    t().checkShadow(2000);
    QCOMPARE(t().shadowPrefix().isValid(), shadow);
    QCOMPARE(rig->logs(from).size(), shadow ? 1 : 0);
}

// Runs without a GUI, on a QCoreApplication. The moc file has to be included below because the
// Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestEngineRoutes)
#include "tst_engine_routes.moc"
