/*
 * Drives the engine with JSON commands against a local HTTP server that plays the enrollment
 * service, then checks the events, requests, stored files and internal state that result. Before
 * each test a new rig and server are made; start() then sends "start" and returns once the first
 * poll is answered and the 30 s poll is armed. From there a test sets the server's default answer,
 * sends claim, import or unenroll, and fires the poll timer by hand instead of waiting for it. The
 * server keeps the requests it got, so the poll made by start() counts as number 1 in later
 * totals. Tests that need a different first answer call rig->make() and send "start" themselves.
 */
#include "core/engine.h"
#include "support/enginetest.h"
#include "support/enrollserver.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTest>

#include <cerrno>
#include <cstring>

using namespace qelmor;
using namespace testsupport;
using Answer = testsupport::EnrollServer::Answer;

namespace {

// Upper bound in milliseconds for waiting on the local server. The waits end as soon as their
// condition holds, so a large value costs time only in a failing run.
constexpr int kWaitMs = 10000;

// The keys are macros, not constants, so that they join with the neighbouring string literals in
// the configurations below. PRIV belongs to client 201 and PRIV2 to client 202.
#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define PRIV2 "eMe24oWoMPcI8i32ZWc6LUPurb3RU3fWSDXYNV4u3UU="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="
// Peer section shared by both configurations. Its endpoint comes from a range reserved for
// documentation and reappears in the expected "server ..." part of the log lines.
#define PEER                                                                                       \
    "[Peer]\nPublicKey = " HUB "\nEndpoint = 192.0.2.1:51820\n"                                    \
    "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n"

// The last part of the address is what the engine reports as client number: this one gives 201,
// the next 202. The two also differ in key, so a test can tell which of them is bound.
const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n" PEER;
const char kConf202[] = "[Interface]\nPrivateKey = " PRIV2 "\nAddress = 10.0.0.202/24\n" PEER;

// Text that does not parse as a JSON object gives an empty object and no error, so a typo in an
// expected event shows up as a failed comparison.
QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// A missing, unreadable or malformed file gives an empty object, the same as a file without the
// wanted key. Tests that care about the difference ask QFile::exists().
QJsonObject readJson(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// A missing file reads as empty, so comparing the result with a non-empty text also proves that
// the file exists.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Comparing the parsed body keeps the tests independent of key order and white space in what the
// engine sent.
QJsonObject bodyOf(const EnrollServer::Request& r) {
    return QJsonDocument::fromJson(r.body).object();
}

// The expected key is derived with the program's own key functions, so the claim tests check which
// key is sent, not the derivation itself.
QString publicKeyOf(const char* privateKey) {
    return wgPublicKey(decodeWgKey(QString::fromLatin1(privateKey)));
}

// Whole events are written out, one per line, so that a search for a secret covers nested fields
// and not just the messages.
QString allText(const QList<QJsonObject>& events) {
    QString out;
    for (const QJsonObject& e : events)
        out += QString::fromUtf8(QJsonDocument(e).toJson(QJsonDocument::Compact)) + '\n';
    return out;
}

} // namespace

// Qt Test finds the private slots by name: init() and cleanup() run around each test and each data
// row, and a slot ending in _data fills the table for the test of the same stem. Helpers stay in
// the plain private section, where they are not run as tests.
class TestEngineEnroll : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void claimRequest();
    void claimBodyMinimal();
    void claimRefused_data();
    void claimRefused();
    void claimWhileClaiming();
    void claimOutcome_data();
    void claimOutcome();
    void claimRouterWhileConfigured();
    void pollSchedule();
    void pollTimerDuringClaim();
    void stopStartWhileWaiting();
    void lateClaimAfterStop();
    void latePollAfterStop();
    void lateReportAfterStop();
    void configReceived();
    void configRefused_data();
    void configRefused();
    void pollErrorLoggedOnce();
    void pollWhileEnrolled();
    void import_data();
    void import();
    void importWriteFails();
    void importPathState();
    void unenroll();
    void unenrollWithoutConfig();
    void unenrollCannotDelete();
    void report();
    void reportFails();
    void importedNeverReported();
    void secretsStayOut();
    void lateClaimAfterConfig_data();
    void lateClaimAfterConfig();
    void serverTextsInEngine_data();
    void serverTextsInEngine();
    void brokenConfigKeysStayOut_data();
    void brokenConfigKeysStayOut();

private:
    // A started engine over the stand-in server whose first poll has been answered.
    void start(const QUrl& server = {});
    void waitPollArmed(int ms);
    // A later "start": every start names the server again.
    void restart() {
        rig->send(QJsonObject{{"cmd", "start"}, {"server", server->baseUrl().toString()}});
    }
    QJsonObject waitResult(qsizetype from);
    void receiveConfig(const char* text);
    // Hands out an accessor by value. Members such as applied() return references into the engine,
    // so assigning through a temporary still changes the engine under test.
    EngineTest t() { return rig->t(); }

    std::unique_ptr<EngineRig> rig;
    std::unique_ptr<EnrollServer> server;
};

// No engine exists yet: rig->make() creates it, in start() or in the test itself, which lets a
// test put files into the data directory first. The server must be listening before its base URL
// is sent with "start".
void TestEngineEnroll::init() {
    rig = std::make_unique<EngineRig>();
    server = std::make_unique<EnrollServer>(QStringLiteral("/api/v1/"));
    QVERIFY(server->listen());
}

// The engine goes first, so that closing the server cannot hand it failed requests during
// teardown. A test may already have dropped the server, since resetting an empty pointer does
// nothing.
void TestEngineEnroll::cleanup() {
    rig.reset();
    server.reset();
}

// An empty URL means the local server as it is; secretsStayOut() passes the same address with a
// user name and password added.
void TestEngineEnroll::start(const QUrl& url) {
    rig->make();
    const QUrl base = url.isEmpty() ? server->baseUrl() : url;
    rig->send(QJsonObject{{"cmd", "start"}, {"server", base.toString()}});
    // Unbound with a serial: the first poll goes out at once; a 204 then arms the 30 s poll.
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 1, kWaitMs);
    // A counted request only shows that the poll arrived. The armed timer shows that the engine
    // has also handled the answer, so nothing of the start is still under way when a test begins.
    waitPollArmed(30000);
}

// Checks that the timer is running with exactly this interval; it does not wait for the interval
// to pass. The interval matters because the engine also arms this timer with 0 and 5000.
void TestEngineEnroll::waitPollArmed(int ms) {
    QTimer* timer = t().pollTimer();
    QTRY_VERIFY_WITH_TIMEOUT(timer->isActive() && timer->interval() == ms, kWaitMs);
}

// Returns the first "result" event at or after index from. Take that index before sending the
// command, or an earlier result may be found or the wanted one missed.
QJsonObject TestEngineEnroll::waitResult(qsizetype from) {
    const auto ready = [&] { return !rig->ofKind("result", from).isEmpty(); };
    (void)QTest::qWaitFor(ready, kWaitMs);
    // A timeout is not reported here: the caller gets an empty object and fails in its own
    // comparison.
    const auto results = rig->ofKind("result", from);
    return results.isEmpty() ? QJsonObject() : results.first();
}

// A configuration handed out by the server at the next poll.
void TestEngineEnroll::receiveConfig(const char* text) {
    server->setDefault("poll", Answer::text(200, QByteArray(text)));
    // Counted just before firing, so that the wait below is for this poll and not for an earlier
    // one.
    const int polls = server->requests("poll").size();
    t().firePollTimer();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), polls + 1, kWaitMs);
    // A client number other than 0 is the sign that the configuration was taken. This works only
    // from an unbound engine; with a configuration already bound the wait would end at once.
    QTRY_VERIFY_WITH_TIMEOUT(t().config().clientNumber != 0, kWaitMs);
    // Back to the empty answer, so that later polls do not deliver the configuration again.
    server->setDefault("poll", Answer::empty(204));
}

void TestEngineEnroll::claimRequest() {
    start();
    // Blanks and tabs run together and stand at both ends. Collapsed, the label reads "Field
    // laptop of the north station, second shift"; cut to 40 characters it ends in "secon", as the
    // body below expects.
    const QString label =
        QStringLiteral("  Field   laptop \t of the   north   station, second shift ");
    QVERIFY(label.size() > 40);
    const qsizetype from = rig->events.size();
    const auto events = rig->send(
        QJsonObject{{"cmd", "claim"}, {"code", " ab12cd34 "}, {"label", label}, {"id", 120}});
    // Accepted for sending: one log line and no result yet.
    QCOMPARE(kinds(events), QStringList{"log"});
    // The code was typed in lower case with blanks around it. The log shows the normalised form
    // with only its first two characters readable.
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("Claiming code AB****** at %1").arg(server->baseUrl().toString()));
    // The phase changes within the command itself, before the server has seen the request.
    QCOMPARE(t().phase(), int(Engine::Claiming));

    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    const EnrollServer::Request r = server->requests("claim").first();
    QCOMPARE(r.method, QByteArray("POST"));
    QCOMPARE(r.path, QStringLiteral("/api/v1/claim"));
    QCOMPARE(r.contentType(), QByteArray("application/json"));
    QCOMPARE(r.userAgent(), QByteArray("qelmor-client"));
    // A claim carries the serial in its body and not in this header.
    QVERIFY(!r.hasHeader("x-serial"));
    const QString serial = serialFromMachineId(rig->host->machineId);
    // The whole object is compared, which also proves that no "pubkey" is sent by a computer that
    // has held no configuration. The blanks are gone from the code and its letters are upper case.
    QCOMPARE(bodyOf(r), (QJsonObject{{"code", "AB12CD34"},
                                     {"kind", "pc"},
                                     {"serial", serial},
                                     {"label", "Field laptop of the north station, secon"}}));
    // The outcome comes later, without the command's id.
    QCOMPARE(waitResult(from), obj(R"({"evt":"result","cmd":"claim","ok":true})"));
}

// A label that holds nothing but blanks is left out of the body instead of being sent as an empty
// string.
void TestEngineEnroll::claimBodyMinimal() {
    start();
    rig->send(R"({"cmd":"claim","code":"ZZ99YY88","label":"   "})");
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    // QJsonObject returns its keys sorted, so the expected list is alphabetical whatever order the
    // engine used.
    QStringList keys = bodyOf(server->requests("claim").first()).keys();
    QCOMPARE(keys, (QStringList{"code", "kind", "serial"}));
}

void TestEngineEnroll::claimRefused_data() {
    QTest::addColumn<QString>("code");
    // The rows have 5, 7 and 9 characters, then 8 with hyphens, none at all, and 8 with a letter
    // outside ASCII. The text is read as UTF-8 because as Latin-1 the two bytes of the last letter
    // would make 9 characters and merely test the length again.
    for (const char* code : {"ABC12", "AB12CD3", "AB12CD345", "AB-CD-12", "", "AB12CD3é"})
        QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(QString::fromUtf8(code))))
            << QString::fromUtf8(code);
}

// A code of the wrong form is refused within the command: the result is among the events send()
// returns and carries the id, unlike the later outcome of a claim that was sent.
void TestEngineEnroll::claimRefused() {
    QFETCH(QString, code);
    start();
    const auto events = rig->send(QJsonObject{{"cmd", "claim"}, {"code", code}, {"id", 121}});
    QCOMPARE(events, QList<QJsonObject>{
                         obj(R"({"evt":"result","cmd":"claim","ok":false,"id":121,)"
                             R"("message":"The code must be exactly 8 letters or digits"})")});
    QCOMPARE(t().phase(), int(Engine::Unenrolled));
    // Absence cannot be waited for, so a short pause gives a wrongly sent request time to arrive
    // before the check.
    QTest::qWait(100);
    QVERIFY(server->requests("claim").isEmpty());
}

void TestEngineEnroll::claimWhileClaiming() {
    start();
    // Without an answer the first claim stays out for the whole test, so the second one is certain
    // to meet it.
    server->setDefault("claim", Answer::never());
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    // The second code is valid in form, so the refusal can only come from the claim already
    // running. It is immediate and keeps the id.
    QCOMPARE(rig->send(R"({"cmd":"claim","code":"CD34AB12","id":122})"),
             QList<QJsonObject>{obj(R"({"evt":"result","cmd":"claim","ok":false,"id":122,)"
                                    R"("message":"A claim is already running"})")});
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    QTest::qWait(100);
    QCOMPARE(server->requests("claim").size(), 1);
}

void TestEngineEnroll::claimOutcome_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("logLevel");
    QTest::addColumn<QString>("logText");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    // The phase as a number: 2 is the Waiting and 0 the Unenrolled that other tests name after an
    // accepted and a refused claim.
    QTest::addColumn<int>("phase");
    QTest::addColumn<int>("number"); // shown in the status, -1 none
    // A number of 0 counts as none: it is left out of the log text and of the status, which the
    // test reads as -1.
    QTest::newRow("client without number")
        << 200 << R"({"ok":true,"role":"CLIENT","router_num":0})"
        << "info"
        << "Code accepted, waiting for the configuration" << true << "" << 2 << -1;
    // An answer without a role is accepted as one for a computer, and a number above 0 is shown in
    // the log and the status.
    QTest::newRow("no role, number 7")
        << 200 << R"({"ok":true,"router_num":7})"
        << "info"
        << "Code accepted (number 7), waiting for the configuration" << true << "" << 2 << 7;
    // The same text is expected in the log, in the result and in the status. The claim fails
    // although the server said "ok" with HTTP 200.
    const QString router = QStringLiteral(
        "This code was issued for a router (role ROUTER, number 12), not for a computer. Remove "
        "router 12 in the dashboard and create a code for a computer.");
    QTest::newRow("router code") << 200 << R"({"ok":true,"role":"ROUTER","router_num":12})"
                                 << "error" << router << false << router << 0 << -1;
    // The role is compared with regard to case: "client" is not "CLIENT" and is refused like a
    // router's, with the role quoted as the server wrote it.
    QTest::newRow("role in lower case")
        << 200 << R"({"ok":true,"role":"client","router_num":3})"
        << "error"
        << "This code was issued for a router (role client, number 3), not for a computer. "
           "Remove router 3 in the dashboard and create a code for a computer."
        << false
        << "This code was issued for a router (role client, number 3), not for a computer. "
           "Remove router 3 in the dashboard and create a code for a computer."
        << 0 << -1;
    // The server's error text gets the HTTP status appended. The log adds a prefix that the result
    // and the status do without.
    QTest::newRow("rejected") << 403 << R"({"error":"invalid code"})"
                              << "error"
                              << "Enrollment code rejected: invalid code (HTTP 403)" << false
                              << "invalid code (HTTP 403)" << 0 << -1;
    // With no error text the HTTP status stands alone, even when it is 200: "ok" decides, not the
    // status.
    QTest::newRow("ok false") << 200 << R"({"ok":false})"
                              << "error"
                              << "Enrollment code rejected: HTTP 200" << false << "HTTP 200" << 0
                              << -1;
}

void TestEngineEnroll::claimOutcome() {
    QFETCH(int, status);
    QFETCH(QString, answer);
    QFETCH(QString, logLevel);
    QFETCH(QString, logText);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    QFETCH(int, phase);
    QFETCH(int, number);
    start();
    server->setDefault("claim", Answer::json(status, obj(answer.toUtf8().constData())));
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34","id":5})");
    const QJsonObject res = waitResult(from);
    // The id 5 sent with the command is absent here, because the outcome arrives after the command
    // has returned.
    QJsonObject want{{"evt", "result"}, {"cmd", "claim"}, {"ok", ok}};
    if (!message.isEmpty())
        want.insert("message", message);
    QCOMPARE(res, want);
    const auto logs = rig->ofKind("log", from);
    // One line for sending and one for the outcome. A poll that follows an accepted claim adds
    // none, as it is answered without a configuration.
    QCOMPARE(logs.size(), 2);
    QVERIFY(logs[0].value("msg").toString().startsWith("Claiming code AB****** at "));
    QCOMPARE(logs[1].value("level").toString(), logLevel);
    QCOMPARE(logs[1].value("msg").toString(), logText);
    QCOMPARE(t().phase(), phase);
    const QJsonObject enroll = t().statusJson().value("enroll").toObject();
    // A missing number reads as -1, so the comparison also covers the rows in which the status
    // must not have one.
    QCOMPARE(enroll.value("number").toInt(-1), number);
    QCOMPARE(enroll.value("error").toString(), ok ? QString() : message);
    if (ok) {
        // The first poll goes out at once after an accepted claim.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
        const auto claims = server->requests("claim");
        // Both times are taken by the server. Less than 2 s between the claim's answer and the
        // poll shows that the poll did not wait for the 5 s timer.
        QVERIFY(server->requests("poll").last().atMs - claims.first().answeredMs < 2000);
    } else {
        // A failed claim schedules no poll: the 30 s one of the start stays.
        QCOMPARE(t().pollTimer()->interval(), 30000);
    }
}

void TestEngineEnroll::claimRouterWhileConfigured() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    server->setDefault("claim",
                       Answer::json(200, obj(R"({"ok":true,"role":"ROUTER","router_num":12})")));
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    // The default of true makes a missing result or a missing "ok" fail the comparison.
    QCOMPARE(waitResult(from).value("ok").toBool(true), false);
    // A refused claim does not unbind a computer: the phase returns to Enrolled, where an unbound
    // one would go back to Unenrolled.
    QCOMPARE(t().phase(), int(Engine::Enrolled));
    // The configuration's own key goes with the claim.
    QCOMPARE(bodyOf(server->requests("claim").first()).value("pubkey").toString(),
             publicKeyOf(PRIV));
}

// After an accepted claim: at once, three times 5 s after each answer, then every 30 s.
void TestEngineEnroll::pollSchedule() {
    start();
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    waitResult(from);
    // One is taken off the count when a 5 s poll is armed, not when the immediate poll goes out;
    // pollErrorLoggedOnce() finds 2 left once the first 5 s timer runs.
    QCOMPARE(t().pollsLeft(), 3);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    QList<int> intervals;
    for (int i = 0; i < 5; ++i) {
        // The answer re-arms the timer, so the interval can be read only after the timer is active
        // again. Firing it by hand then saves the real 5 and 30 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(t().pollTimer()->isActive(), kWaitMs);
        intervals.append(t().pollTimer()->interval());
        const int polls = server->requests("poll").size();
        t().firePollTimer();
        QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), polls + 1, kWaitMs);
    }
    QTRY_VERIFY_WITH_TIMEOUT(t().pollTimer()->isActive(), kWaitMs);
    intervals.append(t().pollTimer()->interval());
    // Six readings: one after the immediate poll and one after each of the five fired here. The
    // first three use up the fast polls, and from the fourth on the interval stays at 30 s.
    QCOMPARE(intervals, (QList<int>{5000, 5000, 5000, 30000, 30000, 30000}));
    for (const auto& r : server->requests("poll")) {
        QCOMPARE(r.path, QStringLiteral("/api/v1/poll"));
        QCOMPARE(r.serial(), serialFromMachineId(rig->host->machineId).toLatin1());
        QCOMPARE(r.contentType(), QByteArray("application/json"));
        QCOMPARE(r.userAgent(), QByteArray("qelmor-client"));
        QVERIFY(r.body.isEmpty());
    }
    // Polls answered without a configuration say nothing.
    QCOMPARE(rig->logs(from).size(), 2);
}

// A poll due while a claim is out is not lost: an unbound computer keeps polling.
void TestEngineEnroll::pollTimerDuringClaim() {
    start();
    // The 300 ms delay keeps the claim out while the timer fires below.
    server->setDefault("claim", Answer::json(403, obj(R"({"error":"code expired"})"), 300));
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    // Fired during the claim, the timer sends nothing and is armed again for 30 s. Were it simply
    // dropped, a refused claim would leave the computer without any further poll.
    t().firePollTimer();
    QVERIFY(t().pollTimer()->isActive());
    QCOMPARE(t().pollTimer()->interval(), 30000);
    QCOMPARE(t().phase(), int(Engine::Claiming));
    QCOMPARE(waitResult(from).value("message").toString(),
             QStringLiteral("code expired (HTTP 403)"));
    QCOMPARE(server->requests("poll").size(), 1); // nothing went out during the claim
    QCOMPARE(t().phase(), int(Engine::Unenrolled));
    QVERIFY(t().pollTimer()->isActive());
    // The timer armed during the claim still works once the claim has been refused: this poll does
    // reach the server.
    t().firePollTimer();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    waitPollArmed(30000);
}

// "stop" and "start" while the configuration is awaited: polling goes on.
void TestEngineEnroll::stopStartWhileWaiting() {
    start();
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    waitResult(from);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    waitPollArmed(5000);
    rig->send(R"({"cmd":"stop"})");
    QVERIFY(!t().pollTimer()->isActive());
    // "stop" halts the timer but keeps the phase, so the next start knows that a configuration is
    // awaited.
    QCOMPARE(t().phase(), int(Engine::Waiting));
    restart();
    QVERIFY(t().pollTimer()->isActive());
    // An interval of 0 means that the poll goes out as soon as the event loop runs, without
    // waiting out the 5 s that were pending.
    QCOMPARE(t().pollTimer()->interval(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 3, kWaitMs);
    waitPollArmed(5000);
}

// A claim answered after "stop": no event and no poll; the next start polls on from it.
void TestEngineEnroll::lateClaimAfterStop() {
    start();
    server->setDefault(
        "claim", Answer::json(200, obj(R"({"ok":true,"role":"CLIENT","router_num":9})"), 300));
    // The engine must stay silent about the late answer, so the client's own signal is the only
    // sign that it has arrived.
    QSignalSpy claims(t().enroll(), &EnrollClient::claimFinished);
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    // The request has to be at the server before "stop", or there would be no answer under way to
    // come late.
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    rig->send(R"({"cmd":"stop"})");
    // Taken after "stop", so that events of the command itself do not count.
    const qsizetype from = rig->events.size();
    QTRY_COMPARE_WITH_TIMEOUT(claims.size(), 1, kWaitMs);
    // The spy may see the signal before the engine has dealt with it; the pause leaves time for an
    // event that should not come.
    QTest::qWait(50);
    QCOMPARE(rig->events.size(), from);
    QVERIFY(!t().pollTimer()->isActive());
    // The late answer is silent but not lost: the server has used up the code, so the phase and
    // the number 9 are kept for the next start.
    QCOMPARE(t().phase(), int(Engine::Waiting));
    QCOMPARE(t().claimedNumber(), 9);
    restart();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    waitPollArmed(5000);
}

// The very first poll has to be the late one, so start(), which waits for its answer, cannot be
// used here.
void TestEngineEnroll::latePollAfterStop() {
    rig->make();
    server->setDefault("poll", Answer::text(200, QByteArray(kConf201), 300));
    QSignalSpy polls(t().enroll(), &EnrollClient::pollFinished);
    rig->send(QJsonObject{{"cmd", "start"}, {"server", server->baseUrl().toString()}});
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 1, kWaitMs);
    rig->send(R"({"cmd":"stop"})");
    const qsizetype from = rig->events.size();
    QTRY_COMPARE_WITH_TIMEOUT(polls.size(), 1, kWaitMs);
    QTest::qWait(50);
    QCOMPARE(rig->events.size(), from);
    QVERIFY(!t().pollTimer()->isActive());
    // Unlike a late claim, a late configuration is dropped whole: nothing is bound and no file is
    // written.
    QCOMPARE(t().config().clientNumber, 0);
    QVERIFY(!QFile::exists(rig->host->dataDir + "/client.conf"));
    // The next start asks again and takes it.
    server->setDefault("poll", Answer::text(200, QByteArray(kConf201)));
    restart();
    QTRY_COMPARE_WITH_TIMEOUT(t().config().clientNumber, 201, kWaitMs);
}

void TestEngineEnroll::lateReportAfterStop() {
    start();
    receiveConfig(kConf201);
    server->setDefault("report", Answer::json(200, {}, 300));
    QSignalSpy reports(t().enroll(), &EnrollClient::reportFinished);
    // No tunnel is brought up in this test, and maybeReport() sends nothing until a configuration
    // counts as applied, so the flag is set by hand.
    t().applied() = true;
    t().maybeReport(0);
    QVERIFY(t().reportBusy());
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("report").size(), 1, kWaitMs);
    rig->send(R"({"cmd":"stop"})");
    const qsizetype from = rig->events.size();
    QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, kWaitMs);
    QTest::qWait(50);
    QCOMPARE(rig->events.size(), from);
    // The busy flag is cleared by the late answer as well, although the engine is stopped and says
    // nothing about it.
    QVERIFY(!t().reportBusy());
    QVERIFY(!t().pollTimer()->isActive());
}

void TestEngineEnroll::configReceived() {
    start();
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    waitResult(from);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    // A second index, taken after the claim, keeps the claim's own log lines and result out of the
    // checks on the configuration.
    const qsizetype before = rig->events.size();
    receiveConfig(kConf201);
    QCOMPARE(
        rig->logs(before),
        QStringList{"Configuration received: client 201 (10.0.0.201), server 192.0.2.1:51820"});
    QVERIFY(rig->ofKind("result", before).isEmpty());
    QCOMPARE(t().phase(), int(Engine::Enrolled));
    QCOMPARE(t().source(), QStringLiteral("enroll"));
    // A configuration from the server starts as not reported, which is what lets maybeReport()
    // send its report later. The wish to connect is set without a "connect" command.
    QVERIFY(!t().reported());
    QVERIFY(t().wantConnected());
    // Fast polls still left from the claim are dropped, and the timer stops because the computer
    // is now bound.
    QCOMPARE(t().pollsLeft(), 0);
    QVERIFY(!t().pollTimer()->isActive());
    // The moment is not known in advance, so only its form is checked: date and time to the
    // second, in UTC.
    static const QRegularExpression utc(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$"));
    QVERIFY2(utc.match(t().enrolledAt()).hasMatch(), qPrintable(t().enrolledAt()));
    // The text is stored byte for byte as received, not written anew from the parsed values.
    QCOMPARE(readAll(rig->host->dataDir + "/client.conf"), QByteArray(kConf201));
    const QJsonObject state = readJson(rig->host->dataDir + "/state.json");
    // Comparing the whole object proves that the state holds these five keys and no others, the
    // private key among those excluded.
    QCOMPARE(state, (QJsonObject{{"reported", false},
                                 {"source", "enroll"},
                                 {"enrolledAt", t().enrolledAt()},
                                 {"server", server->baseUrl().toString()},
                                 {"connected", true}}));
    const QJsonObject enroll = t().statusJson().value("enroll").toObject();
    QCOMPARE(enroll.value("state").toString(), QStringLiteral("enrolled"));
    QCOMPARE(enroll.value("number").toInt(), 201);
    QCOMPARE(enroll.value("endpoint").toString(), QStringLiteral("192.0.2.1:51820"));
}

void TestEngineEnroll::configRefused_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    // The router marker decides before the rest is parsed: the body has an interface section with
    // a valid key and still gets the router message.
    QTest::newRow("router") << QByteArray("ROUTER_NUM=5\n[Interface]\nPrivateKey = " PRIV "\n")
                            << "The server issued a router configuration for this code. Create a "
                               "code for a computer in the dashboard.";
    QTest::newRow("html") << QByteArray("<html>maintenance</html>")
                          << "The server returned something that is not a WireGuard configuration";
    QString parseError;
    // Correct but for its address, whose client part 99 the parser refuses. The expected text is
    // taken from the parser, so the row checks the prefix and the path to the log without fixing
    // the parser's wording.
    const QByteArray bad = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.99/24\n" PEER;
    parseWgConfig(QString::fromUtf8(bad), &parseError);
    QTest::newRow("not a client address") << bad << "Configuration rejected: " + parseError;
}

void TestEngineEnroll::configRefused() {
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    start();
    const qsizetype claimed = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    waitResult(claimed);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    // The timer must first be seen at 5 s, or the 30 s awaited below could be the one left over
    // from the start.
    waitPollArmed(5000);
    server->setDefault("poll", Answer::text(200, body));
    const qsizetype from = rig->events.size();
    t().firePollTimer();
    // A refused configuration ends the waiting: although fast polls are left, the engine returns
    // to Unenrolled and to the 30 s interval.
    waitPollArmed(30000);
    QCOMPARE(rig->logs(from), QStringList{error});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(t().enrollError(), error);
    QCOMPARE(t().phase(), int(Engine::Unenrolled));
    QVERIFY(!QFile::exists(rig->host->dataDir + "/client.conf"));
}

void TestEngineEnroll::pollErrorLoggedOnce() {
    // Set before the engine exists, because the poll made by "start" is meant to fail too. That is
    // also why start() is not used.
    server->setDefault("poll", Answer::json(500, obj(R"({"error":"installation not ready"})")));
    rig->make();
    rig->send(QJsonObject{{"cmd", "start"}, {"server", server->baseUrl().toString()}});
    waitPollArmed(30000);
    for (int i = 0; i < 2; ++i) {
        t().firePollTimer();
        // The poll of the start was the first, so the two fired here bring the total to 2 and then
        // 3.
        QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), i + 2, kWaitMs);
        waitPollArmed(30000);
    }
    // Three failures with the same text give a single line.
    QCOMPARE(rig->logs().filter("Enrollment server"),
             QStringList{"Enrollment server: installation not ready (HTTP 500)"});
    QCOMPARE(rig->ofKind("log").last().value("level").toString(), QStringLiteral("warn"));
    // An answer without configuration re-arms the warning silently.
    server->setDefault("poll", Answer::empty(204));
    t().firePollTimer();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 4, kWaitMs);
    waitPollArmed(30000);
    server->setDefault("poll", Answer::json(500, obj(R"({"error":"installation not ready"})")));
    t().firePollTimer();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 5, kWaitMs);
    waitPollArmed(30000);
    // Two lines in all: one for the three failures before the empty answer and one for the same
    // failure after it.
    QCOMPARE(rig->logs().filter("Enrollment server").size(), 2);
    // A failure keeps a waiting computer waiting, on the fast schedule first.
    const qsizetype claimed = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    waitResult(claimed);
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 6, kWaitMs);
    waitPollArmed(5000);
    QCOMPARE(t().phase(), int(Engine::Waiting));
    // The accepted claim allowed 3 fast polls, and the failed immediate poll has led to the first
    // of them being armed, which leaves 2.
    QCOMPARE(t().pollsLeft(), 2);
}

// Once enrolled, only a configuration in a poll answer counts.
void TestEngineEnroll::pollWhileEnrolled() {
    start();
    // This poll has to be out before the import, so that its failure reaches an engine that is
    // bound by then.
    server->setDefault("poll", Answer::never());
    t().firePollTimer();
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    QVERIFY(!t().pollTimer()->isActive());
    // The outstanding poll fails (the server closes it): ignored, not re-armed.
    QSignalSpy polls(t().enroll(), &EnrollClient::pollFinished);
    server.reset();
    QTRY_COMPARE_WITH_TIMEOUT(polls.size(), 1, kWaitMs);
    QVERIFY(!t().pollTimer()->isActive());
    QVERIFY(rig->logs().filter("Enrollment server").isEmpty());
}

void TestEngineEnroll::import_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("message");
    QTest::newRow("client") << QString::fromLatin1(kConf201) << true << QString();
    // The marker is recognised with blanks around its equals sign, and although a complete
    // computer configuration follows it.
    QTest::newRow("router marker before an interface")
        << QStringLiteral("ROUTER_NUM = 4\n") + QString::fromLatin1(kConf201) << false
        << "This is a router configuration (router.conf), not a computer one";
    QString parseError;
    // The expected text comes from the parser. An import passes it on as it is, while a
    // configuration from a poll gets "Configuration rejected: " in front.
    const QString noPeer =
        QStringLiteral("[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n");
    parseWgConfig(noPeer, &parseError);
    QTest::newRow("no peer") << noPeer << false << parseError;
    QString junkError;
    parseWgConfig(QStringLiteral("hello"), &junkError);
    QTest::newRow("not a configuration") << "hello" << false << junkError;
}

void TestEngineEnroll::import() {
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(QString, message);
    // Guards the table: an empty message in a failing row would mean that the parser had accepted
    // the text the row relies on being refused.
    QVERIFY(!message.isEmpty() || ok);
    start();
    const auto events = rig->send(QJsonObject{{"cmd", "import"}, {"conf", text}, {"id", 130}});
    QJsonObject want{{"evt", "result"}, {"cmd", "import"}, {"ok", ok}, {"id", 130}};
    if (!ok)
        want.insert("message", message);
    // send() also adds its events to the rig's list, so the total less the number returned is the
    // index at which this command began.
    QCOMPARE(rig->ofKind("result", rig->events.size() - events.size()), QList<QJsonObject>{want});
    QCOMPARE(QFile::exists(rig->host->dataDir + "/client.conf"), ok);
    if (!ok) {
        // A refused import gives the result alone, without a log line, and leaves the 30 s poll of
        // the unbound computer running.
        QCOMPARE(kinds(events), QStringList{"result"});
        QCOMPARE(t().phase(), int(Engine::Unenrolled));
        QVERIFY(t().pollTimer()->isActive());
        return;
    }
    QCOMPARE(kinds(events), (QStringList{"log", "result"}));
    QCOMPARE(
        events[0].value("msg").toString(),
        QStringLiteral("Configuration imported: client 201 (10.0.0.201), server 192.0.2.1:51820"));
    QCOMPARE(t().source(), QStringLiteral("import"));
    // An imported configuration is marked as reported from the outset, since the server did not
    // hand it out and expects no report on it.
    QVERIFY(t().reported());
    QVERIFY(!t().pollTimer()->isActive());
    QCOMPARE(readJson(rig->host->dataDir + "/state.json").value("source").toString(),
             QStringLiteral("import"));
}

// A configuration that cannot be stored leaves everything as it was.
void TestEngineEnroll::importWriteFails() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    const QByteArray stateBefore = readAll(rig->host->dataDir + "/state.json");
    // Makes the next secret write fail once with this text. The first import has gone through by
    // now, so there is a bound configuration that could be damaged.
    rig->host->failNext("writeSecretFile", 1, "No space left on device");
    const auto events = rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf202}, {"id", 4}});
    QCOMPARE(events, QList<QJsonObject>{obj(R"({"evt":"result","cmd":"import","ok":false,"id":4,)"
                                            R"("message":"No space left on device"})")});
    // Memory and both files still hold client 201. This needs the write to come before any change
    // to the state; otherwise the engine would run with a configuration that the next start cannot
    // find.
    QCOMPARE(t().config().clientNumber, 201);
    QCOMPARE(readAll(rig->host->dataDir + "/client.conf"), QByteArray(kConf201));
    QCOMPARE(readAll(rig->host->dataDir + "/state.json"), stateBefore);
}

// A configuration for another client number starts the path choice afresh; the same one keeps it.
void TestEngineEnroll::importPathState() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    auto& selector = t().selector();
    // The entry is a mere marker with empty content; whether it survives shows if the selector was
    // cleared.
    selector.smoothing.insert("k", {});
    // The same client number again, so the marker must still be there afterwards. The import after
    // it changes 201 to 202 and must remove it.
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    QCOMPARE(selector.smoothing.size(), 1);
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf202}});
    QVERIFY(selector.smoothing.isEmpty());
    QCOMPARE(t().config().clientNumber, 202);
    // Unenroll forgets it as well.
    selector.smoothing.insert("k", {});
    rig->send(R"({"cmd":"unenroll"})");
    QVERIFY(selector.smoothing.isEmpty());
}

void TestEngineEnroll::unenroll() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    // Set by hand so that the engine believes it has a tunnel to take down. Clearing the host's
    // log next leaves only the calls made by "unenroll".
    rig->t().applied() = true;
    rig->host->clearLog();
    const auto events = rig->send(R"({"cmd":"unenroll","id":140})");
    QCOMPARE(kinds(events), (QStringList{"log", "result"}));
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("Unenrolled: tunnel and routes removed. The entry in the dashboard "
                            "stays until removed there."));
    QCOMPARE(events[1], obj(R"({"evt":"result","cmd":"unenroll","ok":true,"id":140})"));
    // Torn down first: the tunnel that was applied is removed.
    QVERIFY(rig->host->log().indexOf("wgRemove") >= 0);
    // indexOf() gives -1 for a missing entry. The check above rules that out for the removal, and
    // a missing write makes this comparison fail, so both calls must have happened and in this
    // order.
    QVERIFY(rig->host->log().indexOf("wgRemove") <
            rig->host->log().indexOf(QRegularExpression("^writeSecretFile .*")));
    const QString data = rig->host->dataDir;
    QVERIFY(!QFile::exists(data + "/client.conf"));
    QVERIFY(!QFile::exists(data + "/state.json"));
    // Only the public half of the key is kept for later claims; the private key goes with
    // client.conf.
    QCOMPARE(readAll(data + "/previous.json"),
             QJsonDocument(QJsonObject{{"publicKey", publicKeyOf(PRIV)}}).toJson());
    QCOMPARE(t().phase(), int(Engine::Unenrolled));
    QCOMPARE(t().config().clientNumber, 0);
    QVERIFY(t().source().isEmpty() && t().enrolledAt().isEmpty() && t().configText().isEmpty());
    QVERIFY(!t().reported());
    QVERIFY(t().pollTimer()->isActive());
    // Unbound again, the computer goes back to slow polling without a new start.
    QCOMPARE(t().pollTimer()->interval(), 30000);

    // The next claim names the key held before.
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    QCOMPARE(bodyOf(server->requests("claim")[0]).value("pubkey").toString(), publicKeyOf(PRIV));

    // So does a claim after a restart: previous.json is read at start.
    rig->make();
    rig->send(QJsonObject{{"cmd", "start"}, {"server", server->baseUrl().toString()}});
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 2, kWaitMs);
    QCOMPARE(bodyOf(server->requests("claim")[1]).value("pubkey").toString(), publicKeyOf(PRIV));
}

void TestEngineEnroll::unenrollWithoutConfig() {
    // The file has to be there before the engine starts, so the directory is made here by the
    // test.
    QVERIFY(QDir().mkpath(rig->host->dataDir));
    const QByteArray previous = "{\n    \"publicKey\": \"" HUB "\"\n}\n";
    QFile f(rig->host->dataDir + "/previous.json");
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(previous);
    f.close();
    start();
    QCOMPARE(t().previousPublicKey(), QStringLiteral(HUB));
    const auto events = rig->send(R"({"cmd":"unenroll"})");
    QCOMPARE(events.last(), obj(R"({"evt":"result","cmd":"unenroll","ok":true})"));
    // With nothing bound there is no newer key to remember, so the older one must survive instead
    // of being replaced by an empty value or deleted.
    QCOMPARE(readAll(rig->host->dataDir + "/previous.json"), previous);
}

// A key that cannot be deleted would come back at the next start: unenroll says so.
void TestEngineEnroll::unenrollCannotDelete() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    const QString conf = rig->host->dataDir + "/client.conf";
    // A directory that is not empty takes the place of the file, so removing it as a file fails.
    // Unlike withdrawn permissions, this also holds when the test runs as root.
    QVERIFY(QFile::remove(conf));
    QVERIFY(QDir().mkpath(conf + "/held"));
    const auto events = rig->send(R"({"cmd":"unenroll","id":141})");
    // The wording of system errors depends on the platform, so the expected reason is asked from
    // the same C library.
    const QString reason = QString::fromLocal8Bit(strerror(EISDIR));
    QCOMPARE(kinds(events), (QStringList{"log", "result"}));
    QCOMPARE(events[0].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(events[0].value("msg").toString(),
             QStringLiteral("Cannot delete %1: %2").arg(conf, reason));
    QCOMPARE(events[1], (QJsonObject{{"evt", "result"},
                                     {"cmd", "unenroll"},
                                     {"ok", false},
                                     {"id", 141},
                                     {"message", reason}}));
    // Still bound, as the next start would be.
    QCOMPARE(t().config().clientNumber, 201);
    QCOMPARE(t().phase(), int(Engine::Enrolled));
    // The deletion of client.conf failed, so state.json has to stay as well; the two belong
    // together at the next start.
    QVERIFY(QFile::exists(rig->host->dataDir + "/state.json"));
}

void TestEngineEnroll::report() {
    start();
    receiveConfig(kConf201);
    auto e = t();
    e.maybeReport(0);
    QVERIFY(!e.reportBusy()); // not applied yet
    e.applied() = true;
    const qsizetype from = rig->events.size();
    // The argument is the current time in milliseconds, given by the test, so that the spacing of
    // attempts can be checked without waiting.
    e.maybeReport(0);
    QVERIFY(e.reportBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!e.reportBusy(), kWaitMs);
    QCOMPARE(server->requests("report").size(), 1);
    const EnrollServer::Request r = server->requests("report").first();
    QCOMPARE(r.path, QStringLiteral("/api/v1/report"));
    QCOMPARE(r.serial(), serialFromMachineId(rig->host->machineId).toLatin1());
    QCOMPARE(r.contentType(), QByteArray("application/json"));
    // The host name is sent cut to 64 characters, so the expectation is cut in the same way.
    QCOMPARE(bodyOf(r), (QJsonObject{{"hostname", QSysInfo::machineHostName().left(64)},
                                     {"firmware", "client/0.2.3 linux/fake"}}));
    QCOMPARE(rig->logs(from), QStringList{"Reported to the cabinet"});
    QVERIFY(e.reported());
    QCOMPARE(readJson(rig->host->dataDir + "/state.json").value("reported").toBool(), true);
    // Done once.
    e.maybeReport(100000);
    QVERIFY(!e.reportBusy());
}

void TestEngineEnroll::reportFails() {
    start();
    receiveConfig(kConf201);
    server->setDefault("report", Answer::json(502, obj(R"({"error":"cabinet offline"})")));
    auto e = t();
    e.applied() = true;
    const qsizetype from = rig->events.size();
    e.maybeReport(1000);
    QTRY_VERIFY_WITH_TIMEOUT(!e.reportBusy(), kWaitMs);
    QCOMPARE(rig->logs(from),
             QStringList{"Report to the cabinet failed: cabinet offline (HTTP 502)"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    // Retried no sooner than 60 s after the last attempt, and told once per distinct text.
    e.maybeReport(1000 + 59999);
    QVERIFY(!e.reportBusy());
    e.maybeReport(1000 + 60000);
    QVERIFY(e.reportBusy());
    QTRY_VERIFY_WITH_TIMEOUT(!e.reportBusy(), kWaitMs);
    QCOMPARE(server->requests("report").size(), 2);
    // The second attempt failed with the same text and added no line.
    QCOMPARE(rig->logs(from).size(), 1);
    // The report stays outstanding, which is what keeps the later attempts going.
    QVERIFY(!e.reported());
}

void TestEngineEnroll::importedNeverReported() {
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    // With the flag set here and the one below cleared, the conditions that let report() send are
    // met; the source "import" is what holds the request back.
    t().applied() = true;
    t().reported() = false; // even so: only a received configuration is reported
    t().maybeReport(0);
    QVERIFY(!t().reportBusy());
    QTest::qWait(100);
    QVERIFY(server->requests("report").isEmpty());
}

// Neither the code nor the server's user name and password reach a log, a file or the status.
void TestEngineEnroll::secretsStayOut() {
    QUrl withUser = server->baseUrl();
    withUser.setUserName("enroller");
    withUser.setPassword("s3cretpw");
    start(withUser);
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"ab12cd34"})");
    waitResult(from);
    QCOMPARE(rig->logs(from).first(),
             QStringLiteral("Claiming code AB****** at %1").arg(server->baseUrl().toString()));
    // The poll that follows the accepted claim must be in before receiveConfig() counts, or it
    // would be taken for the one that fetches the configuration.
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), 2, kWaitMs);
    receiveConfig(kConf201);
    QCOMPARE(t().statusJson().value("enroll").toObject().value("server").toString(),
             server->baseUrl().toString());
    QCOMPARE(readJson(rig->host->dataDir + "/state.json").value("server").toString(),
             server->baseUrl().toString());
    // The diagnostic object joins the events searched below, so what it contains is covered as
    // well.
    rig->send(R"({"cmd":"diag"})");
    rig->send(R"({"cmd":"disconnect"})");
    QString everything = allText(rig->events) + rig->t().engineLog().join('\n');
    for (const char* name : {"state.json", "client.conf"})
        everything += QString::fromUtf8(readAll(rig->host->dataDir + '/' + name));
    // The code is searched as typed and in the upper case form that the engine sends.
    for (const char* secret : {"s3cretpw", "enroller", "AB12CD34", "ab12cd34"})
        QVERIFY2(!everything.contains(QLatin1String(secret)), secret);
}

// A claim that answers after a configuration was accepted from elsewhere (an "import", a poll)
// or after "unenroll" changes nothing: no "waiting", no polling, no "Code accepted".
void TestEngineEnroll::lateClaimAfterConfig_data() {
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<bool>("accepted"); // what the late answer says
    QTest::newRow("import, claim accepted") << "import" << true;
    QTest::newRow("import, claim refused") << "import" << false;
    QTest::newRow("poll, claim accepted") << "poll" << true;
    QTest::newRow("unenroll, claim accepted") << "unenroll" << true;
}

void TestEngineEnroll::lateClaimAfterConfig() {
    QFETCH(QString, meanwhile);
    QFETCH(bool, accepted);
    start();
    // The claim's answer takes 800 ms and the poll's below 300, so the configuration arrives while
    // the claim is still out.
    server->setDefault(
        "claim", accepted
                     ? Answer::json(200, obj(R"({"ok":true,"role":"CLIENT","router_num":7})"), 800)
                     : Answer::json(403, obj(R"({"error":"invalid code"})"), 800));
    if (meanwhile == QLatin1String("poll")) {
        // A poll out before the claim answers with the configuration while the claim runs.
        server->setDefault("poll", Answer::text(200, QByteArray(kConf201), 300));
        // This has to come before the claim: a timer that fires during a claim sends no request.
        const int polls = server->requests("poll").size();
        t().firePollTimer();
        QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), polls + 1, kWaitMs);
    }
    QSignalSpy answers(t().enroll(), &EnrollClient::claimFinished);
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    QTRY_COMPARE_WITH_TIMEOUT(server->requests("claim").size(), 1, kWaitMs);
    if (meanwhile == QLatin1String("import"))
        rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    else if (meanwhile == QLatin1String("poll"))
        QTRY_COMPARE_WITH_TIMEOUT(t().config().clientNumber, 201, kWaitMs);
    else
        rig->send(R"({"cmd":"unenroll"})");
    server->setDefault("poll", Answer::empty(204));
    // Makes sure that the claim is still unanswered. If the steps above took too long, the test
    // fails here instead of passing without having tried the late answer.
    QVERIFY(answers.isEmpty());
    // Phase, timer and interval are recorded after the import, poll or unenroll has taken effect;
    // the late answer must leave them exactly so.
    const int phase = t().phase();
    const bool timer = t().pollTimer()->isActive();
    const int interval = t().pollTimer()->interval();
    const qsizetype from = rig->events.size();
    QVERIFY(answers.wait(kWaitMs));

    const QStringList logs = rig->logs(from);
    QVERIFY2(logs.contains("Answer to the claim ignored: the binding changed meanwhile"),
             qPrintable(logs.join('\n')));
    QVERIFY(logs.filter("Code accepted").isEmpty());
    QVERIFY(logs.filter("rejected").isEmpty());
    // The claim ends without a result event, even for the sender of the command; the log line is
    // the only trace.
    QVERIFY(rig->ofKind("result", from).isEmpty());
    QCOMPARE(t().phase(), phase);
    QCOMPARE(t().pollTimer()->isActive(), timer);
    QCOMPARE(t().pollTimer()->interval(), interval);
    QVERIFY(t().enrollError().isEmpty());
    QCOMPARE(t().claimedNumber(), 0);
    // After "unenroll" the computer is unbound and polls, so there only the comparison with the
    // recorded state applies.
    if (meanwhile != QLatin1String("unenroll")) {
        QCOMPARE(t().phase(), int(Engine::Enrolled));
        QVERIFY(!timer);
        QCOMPARE(t().config().clientNumber, 201);
    }
}

// What the server says reaches log, result and status cut to 200 characters and with the code
// being claimed hidden, however the server repeats it.
void TestEngineEnroll::serverTextsInEngine_data() {
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text"); // as the engine shows it
    // Far above the limit of 200, so an uncut copy anywhere is easy to find.
    const QByteArray longText(5000, 'z');
    // The server repeats the code in lower case while the claim was made in upper case: hiding
    // ignores case and shows the upper case start.
    QTest::newRow("claim refused with the code")
        << "claim" << QByteArray(R"({"error":"code ab12cd34 already used"})")
        << "code AB****** already used (HTTP 409)";
    // 200 characters are kept, then comes the ellipsis. The HTTP status is added after the cut and
    // so is not lost with the end of a long text.
    QTest::newRow("claim refused at length")
        << "claim" << QByteArray(R"({"error":")" + longText + R"("})")
        << QString(200, QLatin1Char('z')) + QStringLiteral("… (HTTP 409)");
    // "role" is not an endpoint of its own: it is a claim answered with HTTP 200, whose role is
    // the text to be hidden.
    QTest::newRow("router role with the code")
        << "role" << QByteArray(R"({"ok":true,"role":"AB12CD34","router_num":4})")
        << "This code was issued for a router (role AB******, number 4), not for a computer. "
           "Remove router 4 in the dashboard and create a code for a computer.";
    QTest::newRow("poll error with the code")
        << "poll" << QByteArray(R"({"error":"not ready for AB12CD34"})")
        << "Enrollment server: not ready for AB****** (HTTP 409)";
    QTest::newRow("configuration quoting the code")
        << "config" << QByteArray("[Interface]\n[AB12CD34]\n")
        << "Configuration rejected: line 2: unknown section [AB******]";
    QTest::newRow("configuration with a long line")
        << "config" << QByteArray("[Interface]\n[" + longText + "]\n")
        << "Configuration rejected: line 2: unknown section [" + QString(175, QLatin1Char('z')) +
               QStringLiteral("…");
}

void TestEngineEnroll::serverTextsInEngine() {
    QFETCH(QString, endpoint);
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    start();
    if (endpoint == QLatin1String("claim"))
        server->setDefault("claim", Answer::json(409, QJsonDocument::fromJson(answer).object()));
    else if (endpoint == QLatin1String("role"))
        server->setDefault("claim", Answer::json(200, QJsonDocument::fromJson(answer).object()));
    const qsizetype from = rig->events.size();
    rig->send(R"({"cmd":"claim","code":"AB12CD34"})");
    const QJsonObject res = waitResult(from);
    // For these two the claim is accepted with the default answer. It is needed all the same,
    // because it tells the engine which code to hide in what later polls return.
    if (endpoint == QLatin1String("poll") || endpoint == QLatin1String("config")) {
        server->setDefault("poll", endpoint == QLatin1String("poll")
                                       ? Answer::json(409, QJsonDocument::fromJson(answer).object())
                                       : Answer::text(200, answer));
        const int polls = server->requests("poll").size();
        t().firePollTimer();
        QTRY_COMPARE_WITH_TIMEOUT(server->requests("poll").size(), polls + 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(rig->logs(from).contains(text), kWaitMs);
        if (endpoint == QLatin1String("config"))
            QCOMPARE(t().statusJson().value("enroll").toObject().value("error").toString(), text);
    } else {
        const QString bare = text;
        QCOMPARE(res.value("message").toString(), bare);
        QCOMPARE(t().statusJson().value("enroll").toObject().value("error").toString(), bare);
        QVERIFY2(
            rig->logs(from).contains(endpoint == QLatin1String("role")
                                         ? bare
                                         : QStringLiteral("Enrollment code rejected: ") + bare),
            qPrintable(rig->logs(from).join('\n')));
    }
    rig->send(R"({"cmd":"diag"})");
    const QString everything = allText(rig->events) + t().engineLog().join('\n');
    for (const char* code : {"AB12CD34", "ab12cd34"})
        QVERIFY2(!everything.contains(QLatin1String(code)), code);
    // A run of 201 would mean that some event or log line carries the text uncut.
    QVERIFY(!everything.contains(QString(201, QLatin1Char('z'))));
}

// A configuration with CR line ends, or a stray CR before a key line, is refused with a text
// that holds no key: in the import's result, the log, the status and the diagnostic object.
void TestEngineEnroll::brokenConfigKeysStayOut_data() {
    QTest::addColumn<QString>("how"); // import or poll
    QTest::addColumn<QString>("text");
    QString cr = QString::fromLatin1(kConf202);
    // Split at line feeds, this text is a single line, so a message that quotes the faulty line
    // would quote the private key with it.
    cr.replace('\n', '\r');
    QString stray = QString::fromLatin1(kConf202);
    // The carriage return joins the endpoint and the preshared key into one line for a reader that
    // splits at line feeds. PRIV is used there so that it differs from the interface key PRIV2,
    // and both are searched for.
    stray.replace("Endpoint = 192.0.2.1:51820\n",
                  "Endpoint = 192.0.2.1:51820\rPresharedKey = " PRIV "\n");
    QTest::newRow("import, CR line ends") << "import" << cr;
    QTest::newRow("import, stray CR") << "import" << stray;
    QTest::newRow("poll, CR line ends") << "poll" << cr;
    QTest::newRow("poll, stray CR") << "poll" << stray;
}

void TestEngineEnroll::brokenConfigKeysStayOut() {
    QFETCH(QString, how);
    QFETCH(QString, text);
    start();
    const qsizetype from = rig->events.size();
    if (how == QLatin1String("import")) {
        const auto events = rig->send(QJsonObject{{"cmd", "import"}, {"conf", text}, {"id", 3}});
        QCOMPARE(events.last().value("ok").toBool(true), false);
        // The marker proves that the message does quote the line with the key masked; a message
        // that merely left the line out would not test the masking.
        QVERIFY(events.last().value("message").toString().contains("(hidden)"));
    } else {
        server->setDefault("poll", Answer::text(200, text.toUtf8()));
        t().firePollTimer();
        // The error in the engine's state is the sign that the poll's answer has been handled. It
        // holds the same prefix as other refused configurations.
        QTRY_VERIFY_WITH_TIMEOUT(!t().enrollError().isEmpty(), kWaitMs);
        QVERIFY(t().enrollError().startsWith("Configuration rejected: "));
        QVERIFY(t().enrollError().contains("(hidden)"));
    }
    rig->send(R"({"cmd":"diag"})");
    // Events, engine log and status are searched together, after "diag" has added its own object
    // to the events.
    const QString everything = allText(rig->events.mid(from)) + t().engineLog().join('\n') +
                               QString::fromUtf8(QJsonDocument(t().statusJson()).toJson());
    for (const char* key : {PRIV, PRIV2})
        QVERIFY2(!everything.contains(QLatin1String(key)), key);
}

// The engine needs an event loop for its timers and network requests but no display, so the
// variant without a GUI is enough. The moc output is included below because the class with
// Q_OBJECT is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestEngineEnroll)
#include "tst_engine_enroll.moc"
