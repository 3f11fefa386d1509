// Captures the engine's real status objects, one per client-visible situation, into the client's
// status fixtures: qelmor-test-capture-status OUTDIR. Runs the built helper in the field network
// bench (tests/support/fieldnet), so it needs root inside tests/support/in-netns.sh; use
// scripts/capture-status.sh, and run it again whenever the engine's status object changes.
#include "e2e.h"

#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QSaveFile>

#include <cstdio>

namespace {

using testsupport::EnrollServer;

// Set by main() before runAll(), then read by save().
QString g_outDir;

// Returns false in every case, so that a caller can report and leave in one statement.
bool fail(const QString& why) {
    std::fprintf(stderr, "capture-status: %s\n", qPrintable(why));
    return false;
}

// The serial comes from this machine's id: a fixed stand-in of the same form goes into the
// repository instead.
QJsonObject scrubbed(QJsonObject status) {
    QJsonObject enroll = status.value(QLatin1String("enroll")).toObject();
    // Replaced only where present, so a status without a serial does not gain one in its fixture.
    if (enroll.contains(QLatin1String("serial")))
        enroll.insert(QLatin1String("serial"), QStringLiteral("0123456789abcdef0123456789abcdef"));
    // value() gave a copy, so the changed object has to be put back. A status that had no enroll
    // object gets an empty one here.
    status.insert(QLatin1String("enroll"), enroll);
    return status;
}

// QSaveFile writes to a temporary file and puts it in place at commit(), so a failed write leaves
// an earlier fixture of that name as it was.
bool save(const QString& name, const QJsonObject& status) {
    QSaveFile f(QDir(g_outDir).filePath(name + QStringLiteral(".json")));
    const QByteArray text = QJsonDocument(scrubbed(status)).toJson(QJsonDocument::Indented);
    if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
        return fail(f.fileName() + QStringLiteral(": ") + f.errorString());
    std::printf("captured %s (state %s)\n", qPrintable(name),
                qPrintable(status.value(QLatin1String("state")).toString()));
    return true;
}

// Waits for a status that fits, then saves the helper's last status under the given name. On a
// timeout nothing is written, and the helper's report is printed with the message.
bool capture(e2e::Helper& h, const QString& name,
             const std::function<bool(const QJsonObject&)>& fits, int timeoutMs = 30000) {
    if (!h.waitForStatus(fits, timeoutMs))
        return fail(QStringLiteral("no status for %1 within %2 ms\n").arg(name).arg(timeoutMs) +
                    QString::fromUtf8(h.report()));
    return save(name, h.lastStatus());
}

// The enrolment has a state of its own, apart from the state word of the whole status. A missing
// object or field gives an empty string, which equals none of the phases asked for below.
QString enrollPhase(const QJsonObject& s) {
    return s.value(QLatin1String("enroll")).toObject().value(QLatin1String("state")).toString();
}

bool stateIs(const QJsonObject& s, const char* word) {
    return e2e::stateOf(s) == QLatin1String(word);
}

// One board with a radio path is enough; a status without boards gives false.
bool hasRadioBoard(const QJsonObject& s) {
    for (const QJsonValue& b : s.value(QLatin1String("boards")).toArray())
        if (b.toObject().value(QLatin1String("path")).toString() == QLatin1String("radio"))
            return true;
    return false;
}

// Walks one engine through all the situations in a fixed order. Each step starts from the state
// the step before it left, so a step cannot be moved or dropped without checking its neighbours.
// The first required step that fails ends the run, and the fixtures saved until then stay.
bool runAll() {
    // Checked before anything else, because the steps below add and delete links and routes, which
    // must not happen in the network of the machine itself.
    if (!testsupport::isRoot() || !testsupport::inPrivateNetns())
        return fail(QStringLiteral("run me as root inside tests/support/in-netns.sh"));
    const QString missing = testsupport::FieldNet::missingPrograms();
    if (!missing.isEmpty())
        return fail(QStringLiteral("not installed: ") + missing);

    e2e::Session s;
    QString why;
    if (!s.setUp({}, &why))
        return fail(why);
    EnrollServer& server = s.net.enrollServer();
    // Claims are answered after 3 s, so that the claiming phase shows in status objects.
    server.setDefault(
        QStringLiteral("claim"),
        EnrollServer::Answer::json(200,
                                   {{QStringLiteral("ok"), true},
                                    {QStringLiteral("role"), QStringLiteral("CLIENT")},
                                    {QStringLiteral("router_num"), e2e::kClient}},
                                   3000));
    // Polls bring no configuration for now, which keeps the engine in the waiting state until that
    // status has been captured.
    server.setDefault(QStringLiteral("poll"), EnrollServer::Answer::empty(204));
    if (!s.startHelper(&why))
        return fail(why);
    e2e::Helper& h = *s.helper;
    // Sent twice: once to enrol for the first time, and once more while the tunnel is up.
    const QJsonObject claim{{QStringLiteral("cmd"), QStringLiteral("claim")},
                            {QStringLiteral("code"), QStringLiteral("ABCD2345")},
                            {QStringLiteral("id"), 101}};

    // Must come before the claim is sent, as the claim ends the unenrolled phase.
    if (!capture(h, QStringLiteral("unbound"), [](const QJsonObject& st) {
            return stateIs(st, "unbound") && enrollPhase(st) == QLatin1String("unenrolled");
        }))
        return false;
    h.send(claim);
    if (!capture(h, QStringLiteral("unbound-claiming"), [](const QJsonObject& st) {
            return stateIs(st, "unbound") && enrollPhase(st) == QLatin1String("claiming");
        }))
        return false;
    // The state word alone does not do: the fixture must also hold the number under enroll.
    if (!capture(h, QStringLiteral("waiting"), [](const QJsonObject& st) {
            return stateIs(st, "waiting") &&
                   st.value(QLatin1String("enroll")).toObject().contains(QLatin1String("number"));
        }))
        return false;

    // The configuration is handed out at the next poll (every 5 s while waiting).
    server.setDefault(QStringLiteral("poll"),
                      EnrollServer::Answer::text(200, s.net.clientConfig(e2e::kClient).toUtf8()));
    // With a poll every 5 s, 40 s leaves room for about eight polls, the handshake included.
    if (!s.waitConnected(&why, 40000))
        return fail(why);
    // Connected with the radio side up: boards, neighbours and candidates filled in.
    if (!h.waitForStatus(hasRadioBoard, 60000))
        std::fprintf(stderr, "capture-status: no radio path within 60 s; captured without\n");
    // The radio path is optional: without it a warning is printed and the last status is saved all
    // the same.
    if (!save(QStringLiteral("connected"), h.lastStatus()))
        return false;

    // Binding again while bound: the tunnel runs on during the claim.
    h.send(claim);
    // Only the enrolment phase is tested. The claim answer is delayed by 3 s here too, which gives
    // the phase time to show.
    if (!capture(h, QStringLiteral("connected-claiming"), [](const QJsonObject& st) {
            return enrollPhase(st) == QLatin1String("claiming");
        }))
        return false;
    // The claim answered and the configuration taken again.
    if (!h.waitForStatus(
            [](const QJsonObject& st) {
                // Both must hold before the routes are touched, so that the route error below is
                // not mixed with the effects of the second claim.
                return stateIs(st, "connected") && enrollPhase(st) == QLatin1String("enrolled");
            },
            40000))
        return fail(QStringLiteral("not enrolled again\n") + QString::fromUtf8(h.report()));

    // A route of another owner in the place of one of the engine's: the route error.
    testsupport::run({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("del"),
                      QStringLiteral("10.0.0.0/24"), QStringLiteral("dev"),
                      QStringLiteral("qelmor"), QStringLiteral("metric"), QStringLiteral("300")});
    // The new route has the same prefix, device and metric as the deleted one, but no proto is
    // given, so ip marks it as boot. That mark is what tells it from the engine's route.
    testsupport::run({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("add"),
                      QStringLiteral("10.0.0.0/24"), QStringLiteral("dev"),
                      QStringLiteral("qelmor"), QStringLiteral("metric"), QStringLiteral("300")});
    if (!capture(h, QStringLiteral("error-route"), [](const QJsonObject& st) {
            // The state word is error in the last capture as well; the routeError field tells this
            // case from that one.
            return stateIs(st, "error") && st.contains(QLatin1String("routeError"));
        }))
        return false;
    // Naming proto boot limits the deletion to the route added above and spares one set by the
    // engine.
    testsupport::run({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("del"),
                      QStringLiteral("10.0.0.0/24"), QStringLiteral("dev"),
                      QStringLiteral("qelmor"), QStringLiteral("metric"), QStringLiteral("300"),
                      QStringLiteral("proto"), QStringLiteral("boot")});
    // The engine has to recover first, so that standby is entered from a connected state.
    if (!s.waitConnected(&why, 20000))
        return fail(why);

    constexpr int kRouter = 3;
    if (!s.net.plugLan(kRouter, &why))
        return fail(why);
    if (!capture(
            h, QStringLiteral("standby"),
            [](const QJsonObject& st) { return stateIs(st, "standby"); }, 30000))
        return false;
    // The LAN is taken away again and the tunnel awaited, so that the disconnect starts from a
    // connected engine.
    s.net.unplugLan(kRouter);
    if (!s.waitConnected(&why, 30000))
        return fail(why);

    // The next step adds a link called qelmor, and ip refuses a name that is taken. That step can
    // therefore pass only once the engine's own link is gone, which is why the disconnect comes
    // first.
    h.send({{QStringLiteral("cmd"), QStringLiteral("disconnect")}, {QStringLiteral("id"), 102}});
    if (!capture(h, QStringLiteral("disconnected"),
                 [](const QJsonObject& st) { return stateIs(st, "disconnected"); }))
        return false;

    // A link of another kind holds the tunnel's name: the tunnel cannot be configured.
    if (!testsupport::runOk({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"),
                             QStringLiteral("qelmor"), QStringLiteral("type"),
                             QStringLiteral("veth"), QStringLiteral("peer"), QStringLiteral("name"),
                             QStringLiteral("qelmorpeer")},
                            &why))
        return fail(why);
    h.send({{QStringLiteral("cmd"), QStringLiteral("connect")}, {QStringLiteral("id"), 103}});
    // The result is kept instead of returned at once, so that the helper is stopped, the link
    // deleted and the session torn down after a failed capture too.
    const bool ok = capture(h, QStringLiteral("error"), [](const QJsonObject& st) {
        return stateIs(st, "error") &&
               st.value(QLatin1String("wg")).toObject().contains(QLatin1String("error"));
    });
    h.stop(&why);
    // Deleting one end of a veth pair removes its peer with it.
    testsupport::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("del"),
                      QStringLiteral("qelmor")});
    s.tearDown();
    return ok;
}

} // namespace

// Exit code 2 means a wrong call or an output directory that cannot be made, 1 a capture that
// failed, and 0 that the whole run went through.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: qelmor-test-capture-status OUTDIR\n");
        return 2;
    }
    g_outDir = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(g_outDir))
        return 2;
    return runAll() ? 0 : 1;
}
