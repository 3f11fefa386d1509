/*
 * Drives the engine with JSON commands on a fake host and checks the events it emits, the host
 * calls it makes and its internal state. A test prepares the fake host, creates the engine with
 * make(), and sends commands; send() hands back the events that command caused. Through t() the
 * tests read internal fields and also preset them, to reach states that would otherwise need a
 * network. Time comes from the rig's clock or is passed to a tick directly. Most tests send
 * "start" first, because the engine refuses nearly all other commands until then.
 */
#include "core/engine.h"
#include "core/prober.h"
#include "support/babelbuilder.h"
#include "support/enginetest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace qelmor;
using namespace testsupport;

namespace {

// Macros and not constants, so that they can be joined with the string literals of the
// configuration at compile time.
#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="

// A computer configuration that import accepts. Tests that need a bound engine import it, and the
// diag test compares its masked form.
const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n"
                        "[Peer]\nPublicKey = " HUB "\nEndpoint = 192.0.2.1:51820\n"
                        "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n";

// Every start names a closed port on loopback: no poll may leave the machine.
const char kStart[] = "{\"cmd\":\"start\",\"server\":\"http://127.0.0.1:9/\"}";

// Text that is not valid JSON gives an empty object, so a typo in an expected answer shows up as a
// mismatch. Objects compare without regard to key order, so answers may list their keys freely.
QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

QJsonObject importCommand(const char* text, int id = 0) {
    QJsonObject c{{"cmd", "import"}, {"conf", QString::fromUtf8(text)}};
    // Id 0 stands for "no id" and is left out of the command.
    if (id != 0)
        c.insert("id", id);
    return c;
}

// An interface that is up and wired. It has no address; a test that needs one adds it to the fake
// host.
NicInfo nicOf(int index, const char* name) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = true;
    n.wired = true;
    return n;
}

} // namespace

// Functions with a _data partner run once per row. init and cleanup surround each row, so no
// engine state passes from one row to the next.
class TestEngineCore : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void beforeStart_data();
    void beforeStart();
    void construction();
    void withoutProbes();
    void firstStart();
    void startWithoutMachineId();
    void secondStart();
    void serverSetting_data();
    void serverSetting();
    void dispatch_data();
    void dispatch();
    void stopThenStart();
    void haltIsQuiet();
    void stopBeforeStart();
    void teardownDumpFails();
    void teardownForgetsKeys();
    void teardownResets();
    void destruction();
    void connectDisconnect();
    void disconnectUnbound();
    void radioSetting_data();
    void radioSetting();
    void radioAtStart();
    void resume();
    void diag();
    void tickCadence();
    void logOnce_data();
    void logOnce();
    void engineLogCap();
    void pathSelectorSettings();
    void babelPackets();
    void malformedPackets();
    void probeReplies_data();
    void probeReplies();
    void stateWords_data();
    void stateWords();

private:
    std::unique_ptr<EngineRig> rig;
};

void TestEngineCore::init() {
    // Creates only the rig. The engine waits for make(), which leaves the test free to set
    // interfaces, failures or the machine id before the constructor runs.
    rig = std::make_unique<EngineRig>();
}

void TestEngineCore::cleanup() {
    rig.reset();
}

void TestEngineCore::beforeStart_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answer");
    QTest::newRow("connect with id")
        << R"({"cmd":"connect","id":7})"
        << R"({"evt":"result","cmd":"connect","ok":false,"id":7,"message":"engine not started"})";
    // One row per command, with the name filled into both the request and the expected answer.
    // Known and unknown commands get the same refusal, so the "started" check comes before the
    // lookup of the command.
    for (const char* cmd : {"claim", "import", "unenroll", "disconnect", "radio", "diag", "resume",
                            "no-such-command"})
        QTest::newRow(cmd) << QStringLiteral(R"({"cmd":"%1","id":101})").arg(cmd)
                           << QStringLiteral(R"({"evt":"result","cmd":"%1","ok":false,)"
                                             R"("id":101,"message":"engine not started"})")
                                  .arg(cmd);
    // A missing command name is answered with an empty one, and the id is still returned.
    QTest::newRow("no cmd at all")
        << R"({"id":4})"
        << R"({"evt":"result","cmd":"","ok":false,"id":4,"message":"engine not started"})";
    // A value of the wrong type is treated like a missing name. No id was sent, so none is
    // expected back.
    QTest::newRow("cmd not a string")
        << R"({"cmd":5})"
        << R"({"evt":"result","cmd":"","ok":false,"message":"engine not started"})";
}

// Nothing but "start" and "stop" runs before the first "start", and nothing touches the host.
void TestEngineCore::beforeStart() {
    QFETCH(QString, command);
    QFETCH(QString, answer);
    rig->make();
    // Creating the engine already calls the host; clearing the log leaves only what the command
    // itself causes.
    rig->host->clearLog();
    const auto events = rig->send(obj(command.toUtf8().constData()));
    // Comparing the whole list also proves that no log or status event accompanies the refusal.
    QCOMPARE(events, QList<QJsonObject>{obj(answer.toUtf8().constData())});
    QVERIFY2(rig->host->log().isEmpty(), qPrintable(rig->host->log().join(", ")));
}

// The constructor asks for the prober and the LAN probe and does nothing else to the host.
void TestEngineCore::construction() {
    rig->make();
    // The order is part of the check: the babel source first, then the two probes.
    QCOMPARE(rig->host->log(),
             (QStringList{"createBabelSource", "createProber", "createLanProbe"}));
    QVERIFY(rig->t().prober());
    QVERIFY(rig->t().lanProbe());
    QVERIFY(!rig->t().tickTimer()->isActive());
    QVERIFY(!rig->t().pollTimer()->isActive());
    // The timer fires every 250 ms, more often than the status is due; the tick itself decides by
    // the clock what to do.
    QCOMPARE(rig->t().tickTimer()->interval(), 250);
    QVERIFY(rig->t().pollTimer()->isSingleShot());
    // Neither directory may appear just because an engine was created.
    QVERIFY(!QFile::exists(rig->host->dataDir));
    QVERIFY(!QFile::exists(rig->host->runtimeDir));
    QVERIFY(rig->events.isEmpty());
}

void TestEngineCore::withoutProbes() {
    // Set before make(), because the constructor is what creates both probes.
    rig->host->failNext("createProber");
    rig->host->failNext("createLanProbe");
    rig->make();
    QVERIFY(!rig->t().prober());
    QVERIFY(!rig->t().lanProbe());
    // Start includes a first tick, so this also shows that a tick copes with both probes being
    // null.
    const auto events = rig->send(kStart);
    QCOMPARE(events.last(), obj(R"({"evt":"result","cmd":"start","ok":true})"));
}

// The first start: the banner, the first status of the first tick, and the result last.
void TestEngineCore::firstStart() {
    rig->make();
    // The command carries id 0, yet the result expected below has no id: zero counts as none.
    const auto events =
        rig->send("{\"cmd\":\"start\",\"id\":0,\"server\":\"http://127.0.0.1:9/\"}");
    // The result follows the status, so whoever waits for the answer has already received a first
    // status.
    QCOMPARE(kinds(events), (QStringList{"log", "status", "result"}));
    const QJsonObject banner = events[0];
    QCOMPARE(banner.value("level").toString(), QStringLiteral("info"));
    const QString serial = serialFromMachineId(rig->host->machineId);
    QCOMPARE(banner.value("msg").toString(),
             QStringLiteral("QELMOR client 0.2.3 on linux/fake, serial %1").arg(serial));
    static const QRegularExpression ts(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
    QVERIFY2(ts.match(banner.value("ts").toString()).hasMatch(),
             qPrintable(banner.value("ts").toString()));
    // keys() returns the names sorted, so the expected list must be alphabetical.
    QCOMPARE(banner.keys(), (QStringList{"evt", "level", "msg", "ts"}));
    QCOMPARE(events[2], obj(R"({"evt":"result","cmd":"start","ok":true})"));
    QVERIFY(rig->t().started());
    QVERIFY(rig->t().tickTimer()->isActive());
    // Unbound with a serial: the first poll goes out at once.
    QVERIFY(rig->t().pollTimer()->isActive());
    // An interval of 0 makes the poll run as soon as control returns to the event loop. It has not
    // run yet, so the timer is still active here.
    QCOMPARE(rig->t().pollTimer()->interval(), 0);
    // The engine log holds what was logged, as "time level message".
    QCOMPARE(rig->t().engineLog(), QStringList{banner.value("ts").toString() + " info " +
                                               banner.value("msg").toString()});
}

void TestEngineCore::startWithoutMachineId() {
    rig->host->machineId.clear();
    rig->make();
    const auto events = rig->send(kStart);
    // A missing machine id is reported as an error but does not fail the start, since a
    // configuration can still be imported.
    QCOMPARE(rig->logs(), (QStringList{"QELMOR client 0.2.3 on linux/fake, serial (none)",
                                       "No machine id: enrollment by code is impossible, "
                                       "import a config instead"}));
    QCOMPARE(rig->ofKind("log")[1].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(events.last(), obj(R"({"evt":"result","cmd":"start","ok":true})"));
    QVERIFY(!rig->t().pollTimer()->isActive());
    QCOMPARE(rig->t().statusJson().value("enroll").toObject().value("serial").toString(),
             QString());
    // The code is well formed with its 8 letters and digits, so the refusal can only come from the
    // missing machine id.
    QCOMPARE(rig->send(R"({"cmd":"claim","code":"AB12CD34","id":3})"),
             QList<QJsonObject>{obj(R"({"evt":"result","cmd":"claim","ok":false,"id":3,)"
                                    R"("message":"No machine id on this computer"})")});
}

// A second start re-applies server, serial and radio settings only.
void TestEngineCore::secondStart() {
    rig->make();
    rig->send(R"({"cmd":"start","server":"http://127.0.0.1:1/a/"})");
    // The radio setting changes from auto to off, which explains the one log event. There is no
    // second banner and no extra status.
    const auto events = rig->send(
        R"({"cmd":"start","server":"http://127.0.0.1:2/b/","radioMode":"off","connect":false})");
    QCOMPARE(kinds(events), (QStringList{"log", "result"}));
    QCOMPARE(events[0].value("msg").toString(), QStringLiteral("Radio interface: off"));
    QCOMPARE(rig->t().enroll()->baseUrl, QUrl("http://127.0.0.1:2/b/"));
    // The "connect":false of the second start is ignored, and the wish to connect stays as it was.
    QVERIFY(rig->t().wantConnected());
}

void TestEngineCore::serverSetting_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("url");
    // Expected wherever the given server is absent, of the wrong type, empty, relative or not a
    // valid URL. The last row shows an absolute URL being taken as it is.
    const QString builtIn = QString::fromLatin1(kDefaultEnrollUrl);
    QTest::newRow("missing") << R"({"cmd":"start"})" << builtIn;
    QTest::newRow("not a string") << R"({"cmd":"start","server":7})" << builtIn;
    QTest::newRow("empty") << R"({"cmd":"start","server":""})" << builtIn;
    QTest::newRow("relative") << R"({"cmd":"start","server":"enroll/api"})" << builtIn;
    QTest::newRow("invalid") << R"({"cmd":"start","server":"http://[::1"})" << builtIn;
    QTest::newRow("own") << "{\"cmd\":\"start\",\"server\":\"http://127.0.0.1:9/x/\"}"
                         << "http://127.0.0.1:9/x/";
}

void TestEngineCore::serverSetting() {
    QFETCH(QString, command);
    QFETCH(QString, url);
    // Without a serial nothing is polled: the built-in server is never contacted from a test.
    if (url == QString::fromLatin1(kDefaultEnrollUrl))
        rig->host->machineId.clear();
    rig->make();
    rig->send(obj(command.toUtf8().constData()));
    // The address is compared in full, including the path and its final slash.
    QCOMPARE(rig->t().enroll()->baseUrl, QUrl(url));
    QCOMPARE(rig->t().enroll()->serial, serialFromMachineId(rig->host->machineId));
    // With a machine id the poll timer runs after start, without one it stays off. The test clears
    // the id in exactly the rows that fall back to the built-in server.
    QCOMPARE(rig->t().pollTimer()->isActive(), !rig->host->machineId.isEmpty());
}

// Every command of the table, after "start": the exact kinds of events each one causes.
void TestEngineCore::dispatch_data() {
    // "kinds" lists the events in the order they must come. An empty "result" means that no result
    // event may appear at all.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("kinds");
    QTest::addColumn<QString>("result");
    // dispatch() has already sent a start, so this is a second one with the same settings: no
    // banner, only the answer.
    QTest::newRow("start") << "{\"cmd\":\"start\",\"id\":101,\"server\":\"http://127.0.0.1:9/\"}"
                           << QStringList{"result"}
                           << R"({"evt":"result","cmd":"start","ok":true,"id":101})";
    QTest::newRow("claim refused")
        << R"({"cmd":"claim","code":"abc","id":102})" << QStringList{"result"}
        << R"({"evt":"result","cmd":"claim","ok":false,"id":102,)"
           R"("message":"The code must be exactly 8 letters or digits"})";
    // The ROUTER_NUM line marks a router's file, and it is refused with a message of its own
    // instead of a general parse error.
    QTest::newRow("import refused")
        << R"({"cmd":"import","conf":"ROUTER_NUM=5\n[Interface]\n","id":103})"
        << QStringList{"result"}
        << R"({"evt":"result","cmd":"import","ok":false,"id":103,)"
           R"("message":"This is a router configuration (router.conf), not a computer one"})";
    QTest::newRow("unenroll") << R"({"cmd":"unenroll","id":104})" << QStringList{"log", "result"}
                              << R"({"evt":"result","cmd":"unenroll","ok":true,"id":104})";
    QTest::newRow("connect without configuration")
        << R"({"cmd":"connect","id":105})" << QStringList{"result"}
        << R"({"evt":"result","cmd":"connect","ok":false,"id":105,)"
           R"("message":"No configuration yet: bind this computer first"})";
    // The status comes after the result and shows the state once the teardown is done.
    QTest::newRow("disconnect") << R"({"cmd":"disconnect","id":106})"
                                << QStringList{"log", "result", "status"}
                                << R"({"evt":"result","cmd":"disconnect","ok":true,"id":106})";
    QTest::newRow("radio") << R"({"cmd":"radio","mode":"manual","nic":"eth9","id":107})"
                           << QStringList{"log", "result"}
                           << R"({"evt":"result","cmd":"radio","ok":true,"id":107})";
    // Auto is the mode in force already, so nothing changes and nothing is logged.
    QTest::newRow("radio unchanged")
        << R"({"cmd":"radio","mode":"auto","id":108})" << QStringList{"result"}
        << R"({"evt":"result","cmd":"radio","ok":true,"id":108})";
    // This command is answered by its own event, and no result follows.
    QTest::newRow("diag") << R"({"cmd":"diag","id":109})" << QStringList{"diag"} << QString();
    QTest::newRow("resume") << R"({"cmd":"resume","id":110})" << QStringList{"log", "result"}
                            << R"({"evt":"result","cmd":"resume","ok":true,"id":110})";
    QTest::newRow("resume without id") << R"({"cmd":"resume"})" << QStringList{"log", "result"}
                                       << R"({"evt":"result","cmd":"resume","ok":true})";
    // The answer comes before "stopped", which is the last event of the run.
    QTest::newRow("stop") << R"({"cmd":"stop","id":111})" << QStringList{"result", "stopped"}
                          << R"({"evt":"result","cmd":"stop","ok":true,"id":111})";
    QTest::newRow("unknown") << R"({"cmd":"reboot","id":3})" << QStringList{"result"}
                             << R"({"evt":"result","cmd":"reboot","ok":false,"id":3,)"
                                R"("message":"unknown command"})";
    // An id is returned only if it is an integer other than zero. This row and the next two show
    // 0, a string and a fraction being dropped while the command is still answered.
    QTest::newRow("id 0") << R"({"cmd":"reboot","id":0})" << QStringList{"result"}
                          << R"({"evt":"result","cmd":"reboot","ok":false,)"
                             R"("message":"unknown command"})";
    QTest::newRow("id not an integer")
        << R"({"cmd":"reboot","id":"12"})" << QStringList{"result"}
        << R"({"evt":"result","cmd":"reboot","ok":false,"message":"unknown command"})";
    QTest::newRow("id a fraction")
        << R"({"cmd":"reboot","id":1.5})" << QStringList{"result"}
        << R"({"evt":"result","cmd":"reboot","ok":false,"message":"unknown command"})";
}

void TestEngineCore::dispatch() {
    QFETCH(QString, command);
    QFETCH(QStringList, kinds);
    QFETCH(QString, result);
    rig->make();
    rig->send(kStart);
    const auto events = rig->send(obj(command.toUtf8().constData()));
    // The namespace is needed because the fetched variable of the same name hides the function.
    QCOMPARE(testsupport::kinds(events), kinds);
    // The difference is the number of events before this command, so results of the earlier start
    // are not counted. Example: 10 events in all and 2 new ones give 8 as the first index.
    const auto results = rig->ofKind("result", rig->events.size() - events.size());
    if (result.isEmpty())
        QVERIFY(results.isEmpty());
    else
        QCOMPARE(results, QList<QJsonObject>{obj(result.toUtf8().constData())});
}

void TestEngineCore::stopThenStart() {
    rig->make();
    rig->send(kStart);
    QCOMPARE(rig->send(R"({"cmd":"stop"})"),
             (QList<QJsonObject>{obj(R"({"evt":"result","cmd":"stop","ok":true})"),
                                 obj(R"({"evt":"stopped"})")}));
    QVERIFY(!rig->t().started());
    QVERIFY(!rig->t().tickTimer()->isActive());
    QVERIFY(!rig->t().pollTimer()->isActive());
    // After a stop the engine refuses commands just as it does before its first start.
    QCOMPARE(rig->send(R"({"cmd":"connect","id":9})"),
             QList<QJsonObject>{obj(R"({"evt":"result","cmd":"connect","ok":false,"id":9,)"
                                    R"("message":"engine not started"})")});
    // Marks where the second run begins. Finding the banner first after it shows that a start
    // after a stop is a full first start, not a mere change of settings.
    const qsizetype from = rig->events.size();
    rig->send(kStart);
    QVERIFY(rig->logs(from).first().startsWith("QELMOR client 0.2.3 on linux/fake"));
    QVERIFY(rig->t().tickTimer()->isActive());
}

// What the helper does when its input ends: stop without an answer, and no tick afterwards.
void TestEngineCore::haltIsQuiet() {
    rig->host->setNics({nicOf(3, "eth1")});
    rig->make();
    rig->send(kStart);
    // Placed directly in the fake host, so that its removal shows the teardown taking place.
    QVERIFY(rig->host->addRoute(Route{Ipv4Prefix::parse("10.9.0.0/16"), 0, 3, 300}, nullptr));
    const qsizetype from = rig->events.size();
    rig->engine->halt();
    // No result and no "stopped": halt() does the work of a stop without telling anyone.
    QCOMPARE(rig->events.size(), from);
    QVERIFY(rig->host->routes().isEmpty());
    QVERIFY(!rig->t().started());
    QVERIFY(!rig->t().tickTimer()->isActive());
    QVERIFY(!rig->t().pollTimer()->isActive());
}

// Stop in the created state tears down too: routes of an earlier run go.
void TestEngineCore::stopBeforeStart() {
    // Everything is put on the host before the engine exists, as if left over from a previous
    // process.
    rig->host->setNics({nicOf(3, "eth1")});
    QVERIFY(rig->host->addAddress(3, 0xC0A80514u, 24) == 0); // 192.168.5.20/24
    QVERIFY(rig->host->addRoute(Route{Ipv4Prefix::parse("10.9.0.0/16"), 0, 3, 300}, nullptr));
    rig->make();
    QCOMPARE(rig->send(R"({"cmd":"stop"})"),
             (QList<QJsonObject>{obj(R"({"evt":"result","cmd":"stop","ok":true})"),
                                 obj(R"({"evt":"stopped"})")}));
    QVERIFY(rig->host->routes().isEmpty());
    // The route goes by its full description, with interface and metric, and it is the only one
    // removed.
    QCOMPARE(rig->host->log("removeRoute"), QStringList{"removeRoute 10.9.0.0/16 if 3 metric 300"});
}

// A failed route dump is not an empty table: teardown says it could not look.
void TestEngineCore::teardownDumpFails() {
    rig->make();
    rig->send(kStart);
    // The next route listing fails once with this text, which must appear in the log message
    // below.
    rig->host->failNext("ownedRoutes", 1, "dump interrupted");
    const auto events = rig->send(R"({"cmd":"stop"})");
    // The failed listing adds an error but does not hold up the stop: the answer and "stopped"
    // still come.
    QCOMPARE(kinds(events), (QStringList{"log", "result", "stopped"}));
    QCOMPARE(events[0].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("Cannot list the routes to remove: dump interrupted"));
}

// Teardown forgets exactly the tunnel and radio keys of the log-once filter.
void TestEngineCore::teardownForgetsKeys() {
    rig->make();
    rig->send(kStart);
    // Nine keys are seeded. The first four belong to the tunnel and radio and must go, so that a
    // new run reports the same trouble again. The other five must stay, or their messages would be
    // repeated after a mere disconnect.
    for (const char* key : {"wg", "routes", "radioaddr", "vpnsilent", "resolve", "listener",
                            "report", "poll", "state"})
        rig->t().logOnce(key, "warn", "x");
    rig->engine->teardown();
    QStringList left = rig->t().logOnceLast().keys();
    // Sorted so that the check does not depend on the order in which the container returns its
    // keys.
    left.sort();
    QCOMPARE(left, (QStringList{"listener", "poll", "report", "resolve", "state"}));
}

void TestEngineCore::teardownResets() {
    rig->make();
    rig->send(kStart);
    // The accessors give references, so the assignments below write straight into the engine. Each
    // value differs from its reset value, or the check after the teardown would prove nothing.
    auto t = rig->t();
    t.applied() = true;
    t.wgError() = "x";
    t.vpnAlive() = true;
    t.vpnSilent() = true;
    t.probeReplies() = 4;
    t.probeRttMs() = 9;
    t.lastReplyAt() = 5;
    t.standbyRouter() = 5;
    t.radioIfindex() = 3;
    t.radioAddr() = 0xAC1000C9u;
    t.radioClaimed() = 3;
    t.preparedNics() = {3, 5};
    t.routeError() = "y";
    t.endpointAddr() = 0x01020304u;
    // Clears the calls made by the start, so the list below holds the teardown alone.
    rig->host->clearLog();
    rig->engine->teardown();
    QStringList ops;
    // The prepared interfaces form a set, so the order of their release is open. The number is cut
    // off here and the two calls are checked sorted further down.
    for (const FakeCall& c : rig->host->calls)
        ops.append(c.op == "releaseNic" ? c.op : c.text());
    // The address goes while the radio interface is still claimed, and the tunnel is removed after
    // the interfaces are released.
    QCOMPARE(ops,
             (QStringList{"ownedRoutes", "removeAddress 3 172.16.0.201/24", "releaseRadioNic 3",
                          "releaseNic", "releaseNic", "wgStatus", "wgRemove", "runtimeDir"}));
    QStringList released = rig->host->log("releaseNic");
    released.sort();
    QCOMPARE(released, (QStringList{"releaseNic 3", "releaseNic 5"}));
    QVERIFY(!t.applied() && t.wgError().isEmpty() && !t.vpnAlive() && !t.vpnSilent());
    QCOMPARE(t.probeReplies(), 0);
    // -1 means "nothing measured yet"; 0 would be a valid round-trip time.
    QCOMPARE(t.probeRttMs(), -1);
    QCOMPARE(t.lastReplyAt(), -1);
    QCOMPARE(t.standbyRouter(), 0);
    QCOMPARE(t.radioIfindex(), 0);
    QCOMPARE(t.radioAddr(), 0u);
    QCOMPARE(t.radioClaimed(), 0);
    QVERIFY(t.preparedNics().isEmpty());
    QVERIFY(t.routeError().isEmpty());
    QCOMPARE(t.endpointAddr(), 0x01020304u); // kept
    // Nothing applied and nothing up: no removal of the tunnel.
    rig->host->clearLog();
    // A repeated teardown is harmless: it looks at the routes and the tunnel again but finds
    // nothing to undo.
    rig->engine->teardown();
    QCOMPARE(rig->host->log(), (QStringList{"ownedRoutes", "wgStatus", "runtimeDir"}));
}

// The engine deletes its platform after its teardown.
void TestEngineCore::destruction() {
    // The counter of live platforms shows both that the engine owns its platform and that it
    // deletes it once.
    rig->make();
    rig->send(kStart);
    QCOMPARE(rig->host->platformsAlive, 1);
    rig->host->clearLog();
    rig->destroy();
    QCOMPARE(rig->host->platformsAlive, 0);
    // Routes are listed first and the platform is destroyed last, so the teardown still has a host
    // to work on.
    QCOMPARE(rig->host->log().first(), QStringLiteral("ownedRoutes"));
    QCOMPARE(rig->host->log().last(), QStringLiteral("destroy"));
    // Both probes must be gone with the engine, as the fake host's pointers to them show.
    QVERIFY(rig->host->prober.isNull());
    QVERIFY(rig->host->lanProbe.isNull());
}

void TestEngineCore::connectDisconnect() {
    rig->make();
    rig->send(kStart);
    // Imports a configuration, so the engine is bound and wants to connect before the first
    // command under test.
    rig->send(importCommand(kConf201));
    auto t = rig->t();
    const QString statePath = rig->host->dataDir + "/state.json";

    // Already connected: "Connecting…" again, a new apply, but nothing saved.
    rig->host->clearLog();
    // Preset so that the reset is visible: connecting must clear this flag to have the tunnel
    // applied anew, and must forget the "wg" message so the same error can be logged again.
    t.applied() = true;
    t.logOnce("wg", "error", "WireGuard: x");
    auto events = rig->send(R"({"cmd":"connect","id":5})");
    QCOMPARE(kinds(events), (QStringList{"log", "result", "status"}));
    QCOMPARE(events[0].value("msg").toString(), QStringLiteral("Connecting…"));
    QCOMPARE(events[1], obj(R"({"evt":"result","cmd":"connect","ok":true,"id":5})"));
    QVERIFY(!t.applied());
    QVERIFY(!t.logOnceLast().contains("wg"));
    // A time far in the past, which makes the interface list overdue at the next tick even while
    // the clock is still near 0.
    QCOMPARE(t.lastNicRefresh(), -1000000);
    QCOMPARE(rig->host->count("writeSecretFile"), 0);

    events = rig->send(R"({"cmd":"disconnect","id":6})");
    QCOMPARE(kinds(events), (QStringList{"log", "result", "status"}));
    QCOMPARE(events[0].value("msg").toString(), QStringLiteral("Disconnected by user"));
    // The default of true makes a missing key fail the check as well.
    QCOMPARE(events[2].value("connected").toBool(true), false);
    QCOMPARE(events[2].value("state").toString(), QStringLiteral("disconnected"));
    // The wish has changed, so it is written out once. The file is then read back to check the
    // saved value, not just the call.
    QCOMPARE(rig->host->count("writeSecretFile"), 1);
    QFile f(statePath);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(f.readAll()).object().value("connected").toBool(true), false);

    // Already disconnected: teardown and the answer, nothing logged or saved.
    rig->host->clearLog();
    // The teardown runs again even though the wish is unchanged, so a repeated disconnect still
    // clears leftovers from the host.
    events = rig->send(R"({"cmd":"disconnect"})");
    QCOMPARE(kinds(events), (QStringList{"result", "status"}));
    QVERIFY(rig->host->log().contains("ownedRoutes"));
    QCOMPARE(rig->host->count("writeSecretFile"), 0);

    events = rig->send(R"({"cmd":"connect"})");
    QCOMPARE(kinds(events), (QStringList{"log", "result", "status"}));
    QCOMPARE(events[2].value("state").toString(), QStringLiteral("connecting"));
    // The wish is back to connected, which is a change again and therefore saved.
    QCOMPARE(rig->host->count("writeSecretFile"), 1);
}

// "disconnect" without a configuration keeps the wish only in memory.
void TestEngineCore::disconnectUnbound() {
    rig->make();
    rig->send(kStart);
    rig->host->clearLog();
    const auto events = rig->send(R"({"cmd":"disconnect"})");
    QCOMPARE(kinds(events), (QStringList{"log", "result", "status"}));
    QCOMPARE(rig->host->count("writeSecretFile"), 0);
    // Being unbound takes precedence over being disconnected in the status word.
    QCOMPARE(events[2].value("state").toString(), QStringLiteral("unbound"));
}

void TestEngineCore::radioSetting_data() {
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("nic");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("message");
    // Numbers of the modes: 0 auto, 1 manual, 2 off. An empty message means that nothing changed,
    // so nothing is logged.
    QTest::newRow("manual") << "manual"
                            << "eth9" << 1 << "Radio interface: manual (eth9)";
    QTest::newRow("off") << "off"
                         << "eth9" << 2 << "Radio interface: off";
    // The mode is the default one, but the stored interface name changes, and that alone counts as
    // a change.
    QTest::newRow("auto with a name") << "auto"
                                      << "eth9" << 0 << "Radio interface: auto";
    // An unknown word is taken as auto. With an empty name this equals the starting setting, so no
    // change is reported.
    QTest::newRow("unknown word") << "sideways"
                                  << "" << 0 << "";
    QTest::newRow("empty mode") << ""
                                << "" << 0 << "";
}

void TestEngineCore::radioSetting() {
    QFETCH(QString, mode);
    QFETCH(QString, nic);
    QFETCH(int, number);
    QFETCH(QString, message);
    rig->make();
    rig->send(kStart);
    // A value the engine would not set by itself: it survives if the setting is unchanged and is
    // replaced if it is not.
    rig->t().lastNicRefresh() = 5;
    const qsizetype from = rig->events.size();
    rig->send(QJsonObject{{"cmd", "radio"}, {"mode", mode}, {"nic", nic}});
    QCOMPARE(rig->t().radioMode(), number);
    // The name is stored in every mode, also when off or auto does not mention it in the message.
    QCOMPARE(rig->t().radioNicSetting(), nic);
    QCOMPARE(rig->logs(from), message.isEmpty() ? QStringList() : QStringList{message});
    // A change forces a fresh interface list on the next tick.
    QCOMPARE(rig->t().lastNicRefresh(), message.isEmpty() ? 5 : -1000000);
}

// The first start takes its radio settings silently.
void TestEngineCore::radioAtStart() {
    // Unlike a later "radio" command or a second start, the first start logs no change of mode.
    rig->make();
    rig->send("{\"cmd\":\"start\",\"server\":\"http://127.0.0.1:9/\",\"radioMode\":\"manual\","
              "\"radioNic\":\"eth4\"}");
    QCOMPARE(rig->t().radioMode(), 1);
    QCOMPARE(rig->t().radioNicSetting(), QStringLiteral("eth4"));
    QCOMPARE(rig->logs().size(), 1); // the banner only
}

void TestEngineCore::resume() {
    rig->make();
    rig->send(kStart);
    // Both values are preset to something else, so the checks show that resume makes the tunnel be
    // applied again and the interfaces be read anew.
    rig->t().applied() = true;
    rig->t().lastNicRefresh() = 77;
    const auto events = rig->send(R"({"cmd":"resume"})");
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("Resumed from sleep: re-checking tunnel and radio"));
    QVERIFY(!rig->t().applied());
    QCOMPARE(rig->t().lastNicRefresh(), -1000000);
}

void TestEngineCore::diag() {
    rig->make();
    rig->send(kStart);
    rig->send(importCommand(kConf201));
    const auto events = rig->send(R"({"cmd":"diag","id":12})");
    // A single event carries the status, the configuration and the log together.
    QCOMPARE(events.size(), 1);
    const QJsonObject d = events[0];
    QCOMPARE(d.value("evt").toString(), QStringLiteral("diag"));
    QCOMPARE(d.value("status").toObject().value("state").toString(), QStringLiteral("connecting"));
    QCOMPARE(d.value("config").toString(), maskWgConfig(QString::fromUtf8(kConf201)));
    // Checked apart from the masking function, so the test also fails if that function itself let
    // the key through.
    QVERIFY(!d.value("config").toString().contains(PRIV));
    QCOMPARE(d.value("engineLog").toArray().size(), rig->t().engineLog().size());
}

// The clock seam: the tick runs on the time it is given.
void TestEngineCore::tickCadence() {
    // A status and an interface listing are due 1000 ms after the last ones, with the limit
    // included. The calls below pass the time in and so need no waiting: 999 brings nothing, 1000
    // brings both.
    rig->make();
    rig->send(kStart); // first tick at 0
    auto t = rig->t();
    QCOMPARE(rig->ofKind("status").size(), 1);
    QCOMPARE(rig->host->count("nics"), 1);
    t.tick(999);
    QCOMPARE(rig->ofKind("status").size(), 1);
    QCOMPARE(rig->host->count("nics"), 1);
    t.tick(1000);
    QCOMPARE(rig->ofKind("status").size(), 2);
    QCOMPARE(rig->host->count("nics"), 2);
    // 999 ms after the tick at 1000, so it is too early; the period counts from the last status.
    t.tick(1999);
    QCOMPARE(rig->ofKind("status").size(), 2);
    t.tick(2000);
    QCOMPARE(rig->ofKind("status").size(), 3);
    // The timer's ticks read the seam's clock: a frozen clock brings no new status.
    rig->clockMs = 2000;
    // Long enough for the 250 ms timer to fire about twice. Those ticks see 2000 again, the time
    // of the last status, and stay silent.
    QTest::qWait(600);
    QCOMPARE(rig->ofKind("status").size(), 3);
    // 1500 ms after the last status, so the next timer tick must send one more. The clock then
    // stands still, and no further one falls due.
    rig->clockMs = 3500;
    QTRY_COMPARE_WITH_TIMEOUT(rig->ofKind("status").size(), 4, 2000);
}

void TestEngineCore::logOnce_data() {
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("logged");
    QTest::newRow("same twice") << QStringList{"a", "a"} << QStringList{"a"};
    // Only the last message of a key is remembered, so an earlier text is logged again after a
    // different one.
    QTest::newRow("changed") << QStringList{"a", "b", "a"} << QStringList{"a", "b", "a"};
    // An empty message logs nothing but clears the memory, as when a fault has passed. The same
    // fault is then reported when it returns.
    QTest::newRow("re-armed") << QStringList{"a", "", "a"} << QStringList{"a", "a"};
    QTest::newRow("empty first") << QStringList{"", "", "a"} << QStringList{"a"};
}

void TestEngineCore::logOnce() {
    QFETCH(QStringList, messages);
    QFETCH(QStringList, logged);
    rig->make();
    for (const QString& m : messages)
        rig->t().logOnce("wg", "error", m);
    QCOMPARE(rig->logs(), logged);
    for (const auto& e : rig->ofKind("log"))
        QCOMPARE(e.value("level").toString(), QStringLiteral("error"));
    // Another key has its own memory.
    rig->t().logOnce("routes", "error", messages.first());
    // The first message has been through the "wg" key already, yet it counts as new under
    // "routes". An empty one adds nothing.
    QCOMPARE(rig->logs().size(), logged.size() + (messages.first().isEmpty() ? 0 : 1));
}

void TestEngineCore::engineLogCap() {
    rig->make();
    for (int i = 1; i <= 501; ++i)
        rig->t().log("info", QString::number(i));
    // The limit applies to the stored log only; the events are all sent.
    QCOMPARE(rig->ofKind("log").size(), 501);
    const QStringList& lines = rig->t().engineLog();
    QCOMPARE(lines.size(), 500);
    // With 501 entries and room for 500 the oldest, "1", is dropped. The space and level in the
    // pattern stop a line ending in 12 from matching.
    QVERIFY(lines.first().endsWith(" info 2"));
    QVERIFY(lines.last().endsWith(" info 501"));
}

void TestEngineCore::pathSelectorSettings() {
    rig->make();
    const PathSelector& s = rig->t().selector();
    // These settings steer the choice between radio and tunnel routes, so a change to one of them
    // has to be made here too. Times are in milliseconds.
    QCOMPARE(s.halfLifeMs, 1000);
    QCOMPARE(s.holdMs, 3000);
    QCOMPARE(s.vpnMetric, 256);
    QCOMPARE(s.forgetAfterMs, 60000);
    QCOMPARE(s.tunnelSubnet, Ipv4Prefix::parse("10.0.0.0/24"));
}

// Heard packets go into the table at the engine's time; teardown forgets them and the paths.
void TestEngineCore::babelPackets() {
    rig->host->setNics({nicOf(3, "radio0")});
    rig->make();
    rig->send(kStart);
    auto t = rig->t();
    // The listener is opened by hand and given interface 3, so the test does not depend on the
    // engine choosing a radio interface.
    QVERIFY(t.listener()->open(nullptr));
    t.listener()->setInterfaces({3});
    rig->clockMs = 7000;
    const QByteArray hello = BabelBuilder().hello(1, 400).packet();
    QVERIFY(rig->host->source->inject(3, QHostAddress("fe80::2"), hello));
    const auto neighbours = t.table().neighbours(7000);
    QCOMPARE(neighbours.size(), 1);
    QCOMPARE(neighbours[0].ifindex, 3);
    // The clock was set to 7000 before the packet and the table is asked at 7000. An age of 0
    // shows that the packet was stamped with the engine's clock.
    QCOMPARE(neighbours[0].lastHelloAgoMs, 0);
    QCOMPARE(t.table().packets, 1u);
    // Placeholder entries, there only to show that the teardown empties both containers.
    t.selector().smoothing.insert("x", {});
    t.selector().states.insert(Ipv4Prefix::parse("192.168.5.0/24"), {});
    rig->engine->teardown();
    QVERIFY(t.table().neighbours(7000).isEmpty());
    QVERIFY(t.selector().smoothing.isEmpty());
    QVERIFY(t.selector().states.isEmpty());
    QCOMPARE(t.table().packets, 1u); // the counters stay
}

// Every malformed packet is counted, only the first five are told.
void TestEngineCore::malformedPackets() {
    rig->host->setNics({nicOf(3, "radio0")});
    rig->make();
    rig->send(kStart);
    auto t = rig->t();
    QVERIFY(t.listener()->open(nullptr));
    t.listener()->setInterfaces({3});
    const qsizetype from = rig->events.size();
    // One packet more than the number that is logged. The two bytes are a correct magic and
    // version with the length field missing.
    for (int i = 0; i < 6; ++i)
        QVERIFY(rig->host->source->inject(3, QHostAddress("fe80::1"), QByteArray::fromHex("2a02")));
    QCOMPARE(t.malformedPackets(), 6u);
    // A malformed packet counts in both figures of the table, as received and as malformed.
    QCOMPARE(t.table().packets, 6u);
    QCOMPARE(t.table().malformed, 6u);
    const QStringList logged = rig->logs(from);
    QCOMPARE(logged.size(), 5);
    QVERIFY2(logged[0].startsWith("Malformed radio routing packet from fe80::1 (if 3): "),
             qPrintable(logged[0]));
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    // Teardown closes the listener.
    rig->engine->teardown();
    QVERIFY(!rig->host->source->isOpen());
}

void TestEngineCore::probeReplies_data() {
    QTest::addColumn<int>("last");
    QTest::addColumn<int>("seq");
    QTest::addColumn<bool>("counts");
    // A reply counts if it is at most 5 behind the last number sent, computed in 16 bits. Last 2
    // and reply 65535 give 3, which counts. Last 10 and reply 11 give 65535, so a number not yet
    // sent is refused.
    QTest::newRow("the last one") << 10 << 10 << true;
    QTest::newRow("5 behind") << 10 << 5 << true;
    QTest::newRow("6 behind") << 10 << 4 << false;
    QTest::newRow("ahead") << 10 << 11 << false;
    QTest::newRow("across the wrap") << 2 << 65535 << true;
    QTest::newRow("5 behind 0") << 0 << 65531 << true;
    QTest::newRow("6 behind 0") << 0 << 65530 << false;
}

void TestEngineCore::probeReplies() {
    QFETCH(int, last);
    QFETCH(int, seq);
    QFETCH(bool, counts);
    rig->make();
    auto t = rig->t();
    t.probeSeq() = quint16(last);
    rig->clockMs = 4242;
    // Emitting the prober's own signal stands in for a reply, so no probe has to be sent. 17 is
    // the round-trip time in milliseconds.
    emit t.prober()->replied(quint16(seq), 17);
    QCOMPARE(t.probeReplies(), counts ? 1 : 0);
    // The time of arrival is the engine's clock, not anything the reply brings. A refused reply
    // leaves all three fields untouched.
    QCOMPARE(t.lastReplyAt(), counts ? 4242 : -1);
    QCOMPARE(t.probeRttMs(), counts ? 17 : -1);
}

void TestEngineCore::stateWords_data() {
    QTest::addColumn<bool>("configured");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("want");
    QTest::addColumn<int>("standby");
    QTest::addColumn<QString>("wgError");
    QTest::addColumn<bool>("silent");
    QTest::addColumn<bool>("alive");
    QTest::addColumn<QString>("word");
    // The rows fix an order of precedence: no configuration, not wanted, standby, error,
    // connected, and connecting when nothing else applies. The phase matters only without a
    // configuration, where 2 gives "waiting".
    QTest::newRow("unbound") << false << 0 << true << 0 << "" << false << false << "unbound";
    QTest::newRow("waiting") << false << 2 << true << 0 << "" << false << false << "waiting";
    QTest::newRow("claiming unbound")
        << false << 1 << true << 0 << "" << false << false << "unbound";
    // Every later condition is set as well, so the row shows that the user's wish comes first. The
    // next row does the same for standby.
    QTest::newRow("disconnected beats errors")
        << true << 3 << false << 5 << "x" << true << true << "disconnected";
    QTest::newRow("standby beats errors")
        << true << 3 << true << 5 << "x" << true << true << "standby";
    // The tunnel counts as alive here, yet the error still wins.
    QTest::newRow("error") << true << 3 << true << 0 << "x" << false << true << "error";
    QTest::newRow("silent") << true << 3 << true << 0 << "" << true << false << "error";
    QTest::newRow("connected") << true << 3 << true << 0 << "" << false << true << "connected";
    QTest::newRow("connecting") << true << 2 << true << 0 << "" << false << false << "connecting";
}

void TestEngineCore::stateWords() {
    QFETCH(bool, configured);
    QFETCH(int, phase);
    QFETCH(bool, want);
    QFETCH(int, standby);
    QFETCH(QString, wgError);
    QFETCH(bool, silent);
    QFETCH(bool, alive);
    QFETCH(QString, word);
    rig->make();
    auto t = rig->t();
    // A client number other than 0 is what makes the engine count as configured.
    t.config().clientNumber = configured ? 201 : 0;
    t.phase() = phase;
    t.wantConnected() = want;
    t.standbyRouter() = standby;
    t.wgError() = wgError;
    t.vpnSilent() = silent;
    t.vpnAlive() = alive;
    // The word is worked out from the fields at the time of the call, so neither a start nor a
    // tick is needed.
    QCOMPARE(t.statusJson().value("state").toString(), word);
}

// Runs the tests with an event loop but without a GUI, which the timers used here need.
QTEST_GUILESS_MAIN(TestEngineCore)
#include "tst_engine_core.moc"
