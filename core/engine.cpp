// The engine's construction, its commands and its log; the other concerns of the class are in
// the engine_*.cpp files beside it.
#include "engine.h"

#include "addressing.h"
#include "engine_util.h"
#include "lanprobe.h"
#include "listener.h"
#include "prober.h"
#include "version.h"

#include <QDateTime>
#include <QTimer>

namespace qelmor {

using namespace engine_detail;

namespace {

// Milliseconds between ticks, so four a second while tickTimer runs.
constexpr int kTickMs = 250;

// Lines kept in engineLog; log() drops the oldest beyond this number.
constexpr int kEngineLogMax = 500;

} // namespace

// A null platform is accepted here: listener, prober and lanProbe then stay null and their signals
// are not connected. Neither timer is started, so ticking begins only with start().
Engine::Engine(NetPlatform* p, QObject* parent)
    : QObject(parent)
    , platform(p) {
    // When a constructor throws, its class's destructor never runs, so the catch block has to
    // release what ~Engine would have released.
    try {
        enroll = new EnrollClient(this);
        if (platform)
            listener = new babel::Listener(platform, this);
        tickTimer = new QTimer(this);
        tickTimer->setInterval(kTickMs);
        pollTimer = new QTimer(this);
        // Fires once per start of the timer, so every further poll has to be scheduled again.
        pollTimer->setSingleShot(true);
        selector.halfLifeMs = 1000;
        selector.holdMs = 3000;
        selector.vpnMetric = 256;
        selector.forgetAfterMs = 60000;
        selector.tunnelSubnet = tunnelSubnet();
        // Must run before the first now(), because the elapsed time of a QElapsedTimer that was
        // never started is undefined.
        clock.start();
        if (platform) {
            prober = platform->createProber(this);
            lanProbe = platform->createLanProbe(this);
        }

        if (lanProbe)
            connect(lanProbe, &LanProbe::result, this, &Engine::onLanProbeResult);
        // The time is read once here and handed down, so everything within one tick works with the
        // same moment.
        connect(tickTimer, &QTimer::timeout, this, [this] { tick(now()); });
        connect(pollTimer, &QTimer::timeout, this, &Engine::onPollTimer);
        if (listener) {
            connect(listener, &babel::Listener::packetReceived, this,
                    [this](int ifindex, const QHostAddress& from, const babel::Packet& packet) {
                        table.onPacket(ifindex, from, packet, now());
                    });
            connect(listener, &babel::Listener::malformedPacket, this, &Engine::onMalformedPacket);
        }
        if (prober)
            connect(prober, &Prober::replied, this, &Engine::onProbeReply);
        connect(enroll, &EnrollClient::claimFinished, this, &Engine::onClaimFinished);
        connect(enroll, &EnrollClient::pollFinished, this, &Engine::onPollFinished);
        connect(enroll, &EnrollClient::reportFinished, this, &Engine::onReportFinished);
    } catch (...) {
        // Our children may still use the platform while they go.
        const QObjectList kids = children();
        // Works on a copy of the list, because each child removes itself from children() as it is
        // deleted.
        qDeleteAll(kids);
        delete platform;
        // The caller still sees the failure, but the platform is already deleted by then and must
        // not be deleted again.
        throw;
    }
}

// The order matters: teardown() comes first, while the listener and platform still exist, and the
// listener goes before the platform it was given. Left to ~QObject, these children would be
// deleted only after this body, when the platform is already gone.
Engine::~Engine() {
    teardown();
    delete listener;
    listener = nullptr;
    // Before the platform goes: nothing of ours may answer into a half-destroyed engine.
    delete enroll;
    enroll = nullptr;
    delete platform;
    platform = nullptr;
}

// Dispatches on "cmd". A missing or non-numeric "id" becomes 0, which result() leaves out of the
// answer. For claim, import, unenroll, connect and disconnect the id is passed on and no result is
// sent from here.
void Engine::handleCommand(const QJsonObject& command) {
    const QString name = command.value(QLatin1String("cmd")).toString();
    const int id = command.value(QLatin1String("id")).toInt(0);

    // Handled ahead of the started check, since this is the command that sets started. It may be
    // repeated while running to change the server or radio settings.
    if (name == QLatin1String("start")) {
        start(command);
        result(id, name, true, {});
        return;
    }
    // "stop" is let through even before a start and is answered with success; for example, "radio"
    // with id 7 gets ok false and id 7 back.
    if (!started && name != QLatin1String("stop")) {
        result(id, name, false, QStringLiteral("engine not started"));
        return;
    }
    if (name == QLatin1String("claim")) {
        claim(command.value(QLatin1String("code")).toString(),
              command.value(QLatin1String("label")).toString(), id);
    } else if (name == QLatin1String("import")) {
        importConfig(command.value(QLatin1String("conf")).toString(), id);
    } else if (name == QLatin1String("unenroll")) {
        unenroll(id);
    } else if (name == QLatin1String("connect")) {
        setConnected(true, id);
    } else if (name == QLatin1String("disconnect")) {
        setConnected(false, id);
    } else if (name == QLatin1String("radio")) {
        setRadio(command.value(QLatin1String("mode")).toString(),
                 command.value(QLatin1String("nic")).toString());
        result(id, name, true, {});
    } else if (name == QLatin1String("diag")) {
        // The answer is the diag event itself: it carries no id, and no result follows.
        QJsonObject e = diagJson();
        e.insert(QLatin1String("evt"), QStringLiteral("diag"));
        emit event(e);
    } else if (name == QLatin1String("resume")) {
        log(QStringLiteral("info"),
            QStringLiteral("Resumed from sleep: re-checking tunnel and radio"));
        // These two assignments only reset marks: the tunnel no longer counts as applied, and the
        // last NIC refresh appears long past.
        applied = false;
        lastNicRefresh = kLongAgo;
        relookupEndpoint();
        result(id, name, true, {});
    } else if (name == QLatin1String("stop")) {
        // The "stopped" event goes out last, after the host has been cleaned up and the command
        // answered.
        halt();
        result(id, name, true, {});
        emit event(QJsonObject{{QLatin1String("evt"), QStringLiteral("stopped")}});
    } else {
        result(id, name, false, QStringLiteral("unknown command"));
    }
}

// Has two parts: server, serial and radio settings are taken over on every call, while everything
// after the started check is skipped if the engine is already running.
void Engine::start(const QJsonObject& command) {
    const QJsonValue server = command.value(QLatin1String("server"));
    const QUrl url(server.isString() ? server.toString() : QString::fromLatin1(kDefaultEnrollUrl));
    // Both checks are needed: a bare word such as "enroll" parses as a valid URL but has no
    // scheme, so it is relative and the default is used instead.
    enroll->baseUrl =
        url.isValid() && !url.isRelative() ? url : QUrl(QString::fromLatin1(kDefaultEnrollUrl));

    serial = serialFromMachineId(platform->machineId());
    enroll->serial = serial;

    setRadio(command.value(QLatin1String("radioMode")).toString(QStringLiteral("auto")),
             command.value(QLatin1String("radioNic")).toString());

    if (started)
        return;
    started = true;
    log(QStringLiteral("info"), QStringLiteral("QELMOR client %1 on %2, serial %3")
                                    .arg(QLatin1String(kVersion), platform->osName(),
                                         serial.isEmpty() ? QStringLiteral("(none)") : serial));
    if (serial.isEmpty())
        log(QStringLiteral("error"),
            QStringLiteral("No machine id: enrollment by code is impossible, import a config "
                           "instead"));

    restoreRuntimeJournal();
    // A save ended between writing and renaming leaves its file, maybe with the private key.
    for (const QString& name :
         removeOwnTempFiles(platform->dataDir(), {kClientConf, kStateJson, kPreviousJson}))
        log(QStringLiteral("info"),
            QStringLiteral("Removed %1, left by a save that did not finish").arg(dataPath(name)));
    // Must precede the checks below, which read phase, wantConnected and configured().
    loadStoredConfig();

    // An explicit "connect" overrides the stored wish only for an enrolled computer, and state is
    // saved only if the wish changes. A value that is not a boolean counts as false. With true
    // stored and false given, the wish flips, is saved and is logged.
    if (command.contains(QLatin1String("connect")) && phase == Enrolled) {
        const bool on = command.value(QLatin1String("connect")).toBool(false);
        if (on != wantConnected) {
            wantConnected = on;
            saveState();
        }
        if (!on)
            log(QStringLiteral("info"),
                QStringLiteral("Autoconnect is off: disconnected until \"connect\""));
    } else if (!wantConnected) {
        log(QStringLiteral("info"), QStringLiteral("Restored: disconnected"));
    }

    // A run that ended without teardown may have left its tunnel standing, a userspace one with
    // the private key in its memory. Only a run that wants the tunnel adopts it; any other
    // removes it before its first tick, so that "disconnected" and "unbound" are true.
    if ((!configured() || !wantConnected) && platform->wgStatus().up && platform->wgRemove() == 0)
        log(QStringLiteral("info"), QStringLiteral("Cleaned up after the previous run: tunnel "
                                                   "interface %1")
                                        .arg(QLatin1String(kInterfaceName)));

    // Also while a claim was accepted (or still out) before a "stop": an unbound computer keeps
    // polling until its configuration arrives.
    if (phase != Enrolled && !serial.isEmpty())
        schedulePoll(0);

    // The timer's first timeout comes a full interval later, so the first tick is run directly.
    // Its events therefore precede the result of the "start" command.
    tickTimer->start();
    tick(now());
}

// An id of 0 means the command had none, so the field is omitted, as is an empty message.
void Engine::result(int id, const QString& cmd, bool ok, const QString& message) {
    QJsonObject e{{QLatin1String("evt"), QStringLiteral("result")},
                  {QLatin1String("cmd"), cmd},
                  {QLatin1String("ok"), ok}};
    if (id != 0)
        e.insert(QLatin1String("id"), id);
    if (!message.isEmpty())
        e.insert(QLatin1String("message"), message);
    emit event(e);
}

void Engine::log(const QString& level, const QString& msg) {
    const QString ts = QDateTime::currentDateTime().toString(Qt::ISODate);
    // Passing all three values in one arg() call keeps a "%1" inside msg literal; chained calls
    // would substitute into it.
    engineLog.append(QStringLiteral("%1 %2 %3").arg(ts, level, msg));
    while (engineLog.size() > kEngineLogMax)
        engineLog.removeFirst();
    emit event(QJsonObject{{QLatin1String("evt"), QStringLiteral("log")},
                           {QLatin1String("ts"), ts},
                           {QLatin1String("level"), level},
                           {QLatin1String("msg"), msg}});
}

// Suppresses a message equal to the last one under the same key. An empty message logs nothing but
// clears the memory: "A", "A", "", "A" under one key logs "A" twice.
void Engine::logOnce(const QString& key, const QString& level, const QString& msg) {
    if (logOnceLast.value(key) == msg)
        return;
    logOnceLast.insert(key, msg);
    if (!msg.isEmpty())
        log(level, msg);
}

} // namespace qelmor
