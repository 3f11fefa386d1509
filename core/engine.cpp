#include "engine.h"

#include "addressing.h"
#include "lanprobe.h"
#include "listener.h"
#include "prober.h"
#include "protocol.h"
#include "version.h"

#include <QDateTime>
#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QSysInfo>
#include <QTimer>
#include <QVarLengthArray>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qelmor {

namespace {

constexpr int kTickMs = 250;
constexpr int kFastPolls = 3;
constexpr int kFastPollSeconds = 5;
constexpr int kSlowPollSeconds = 30;
constexpr int kLabelMax = 40;
constexpr int kEngineLogMax = 500;
constexpr qint64 kLongAgo = -1000000;
constexpr qint64 kReportRetryMs = 60000;
constexpr quint32 kHubAddress = 0x0A000001u; // 10.0.0.1
constexpr int kSilenceSeconds = 180;
// A probe's answer counts while the probe is one of the last six sent.
constexpr int kProbeWindow = 6;
// WireGuard renews a session's handshake once it is this old and traffic flows.
constexpr int kRekeySeconds = 120;
// Our routes are listed whatever the kernel says at least this often: the kernel drops routes
// silently with an address or a link, and a notification can be lost.
constexpr qint64 kRouteResyncMs = 10000;

const QString kClientConf = QStringLiteral("client.conf");
const QString kStateJson = QStringLiteral("state.json");
const QString kPreviousJson = QStringLiteral("previous.json");
const QString kRuntimeJson = QStringLiteral("runtime.json");

QByteArray jsonBytes(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// A file that is not a JSON object reads as an empty object.
QJsonObject jsonObjectOf(const QByteArray& bytes) {
    return QJsonDocument::fromJson(bytes).object();
}

QString phaseWord(int phase) {
    switch (phase) {
    case Engine::Claiming:
        return QStringLiteral("claiming");
    case Engine::Waiting:
        return QStringLiteral("waiting");
    case Engine::Enrolled:
        return QStringLiteral("enrolled");
    default:
        return QStringLiteral("unenrolled");
    }
}

QString vpnSilentText() {
    return QStringLiteral("No answer from the VPN server for %1 s").arg(kSilenceSeconds);
}

const char* const kStateWords[] = {"unbound",    "waiting",   "disconnected", "standby",
                                   "connecting", "connected", "error"};

} // namespace

Engine::Engine(NetPlatform* p, QObject* parent)
    : QObject(parent)
    , platform(p) {
    try {
        enroll = new EnrollClient(this);
        if (platform)
            listener = new babel::Listener(platform, this);
        tickTimer = new QTimer(this);
        tickTimer->setInterval(kTickMs);
        pollTimer = new QTimer(this);
        pollTimer->setSingleShot(true);
        selector.halfLifeMs = 1000;
        selector.holdMs = 3000;
        selector.vpnMetric = 256;
        selector.forgetAfterMs = 60000;
        selector.tunnelSubnet = tunnelSubnet();
        clock.start();
        if (platform) {
            prober = platform->createProber(this);
            lanProbe = platform->createLanProbe(this);
        }

        if (lanProbe)
            connect(lanProbe, &LanProbe::result, this, &Engine::onLanProbeResult);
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
        qDeleteAll(kids);
        delete platform;
        throw;
    }
}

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

void Engine::handleCommand(const QJsonObject& command) {
    const QString name = command.value(QLatin1String("cmd")).toString();
    const int id = command.value(QLatin1String("id")).toInt(0);

    if (name == QLatin1String("start")) {
        start(command);
        result(id, name, true, {});
        return;
    }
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
        QJsonObject e = diagJson();
        e.insert(QLatin1String("evt"), QStringLiteral("diag"));
        emit event(e);
    } else if (name == QLatin1String("resume")) {
        log(QStringLiteral("info"),
            QStringLiteral("Resumed from sleep: re-checking tunnel and radio"));
        applied = false;
        lastNicRefresh = kLongAgo;
        relookupEndpoint();
        result(id, name, true, {});
    } else if (name == QLatin1String("stop")) {
        halt();
        result(id, name, true, {});
        emit event(QJsonObject{{QLatin1String("evt"), QStringLiteral("stopped")}});
    } else {
        result(id, name, false, QStringLiteral("unknown command"));
    }
}

void Engine::start(const QJsonObject& command) {
    const QJsonValue server = command.value(QLatin1String("server"));
    const QUrl url(server.isString() ? server.toString() : QString::fromLatin1(kDefaultEnrollUrl));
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
    loadStoredConfig();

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

    tickTimer->start();
    tick(now());
}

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
    engineLog.append(QStringLiteral("%1 %2 %3").arg(ts, level, msg));
    while (engineLog.size() > kEngineLogMax)
        engineLog.removeFirst();
    emit event(QJsonObject{{QLatin1String("evt"), QStringLiteral("log")},
                           {QLatin1String("ts"), ts},
                           {QLatin1String("level"), level},
                           {QLatin1String("msg"), msg}});
}

void Engine::logOnce(const QString& key, const QString& level, const QString& msg) {
    if (logOnceLast.value(key) == msg)
        return;
    logOnceLast.insert(key, msg);
    if (!msg.isEmpty())
        log(level, msg);
}

// ---- Enrollment and configuration ----

void Engine::schedulePoll(int seconds) {
    if (serial.isEmpty())
        return;
    pollTimer->start(seconds * 1000);
}

void Engine::onPollTimer() {
    if (phase == Claiming) {
        // The claim may fail, and then nothing else would ever poll again.
        schedulePoll(kSlowPollSeconds);
        return;
    }
    if (phase == Unenrolled || phase == Waiting)
        enroll->poll();
}

void Engine::claim(const QString& code, const QString& label, int id) {
    QString error;
    const QString normalised = normaliseEnrollCode(code, &error);
    if (normalised.isEmpty()) {
        result(id, QStringLiteral("claim"), false, error);
        return;
    }
    if (serial.isEmpty()) {
        result(id, QStringLiteral("claim"), false,
               QStringLiteral("No machine id on this computer"));
        return;
    }
    if (phase == Claiming) {
        result(id, QStringLiteral("claim"), false, QStringLiteral("A claim is already running"));
        return;
    }
    phase = Claiming;
    enrollError.clear();
    log(QStringLiteral("info"), QStringLiteral("Claiming code %1 at %2")
                                    .arg(maskEnrollCode(normalised), redactUrl(enroll->baseUrl)));
    const QString shortLabel = label.simplified().left(kLabelMax);
    const QString pubkey = configured() ? wgPublicKey(config.privateKey) : previousPublicKey;
    enroll->claim(normalised, pubkey, shortLabel);
}

void Engine::onClaimFinished(bool ok, const QString& message, const QString& role, int number) {
    // A configuration accepted meanwhile (an "import", a poll) or an "unenroll" has settled the
    // binding: the late answer must not turn it back to waiting and polling.
    if (phase != Claiming) {
        if (started)
            log(QStringLiteral("info"),
                QStringLiteral("Answer to the claim ignored: the binding changed meanwhile"));
        return;
    }
    // After "stop" the outcome is kept quietly: the next "start" polls on from it.
    if (ok && (role.isEmpty() || role == QLatin1String("CLIENT"))) {
        phase = Waiting;
        enrollError.clear();
        claimedNumber = number;
        pollsLeft = kFastPolls;
        if (!started)
            return;
        log(QStringLiteral("info"),
            QStringLiteral("Code accepted%1, waiting for the configuration")
                .arg(number != 0 ? QStringLiteral(" (number %1)").arg(number) : QString()));
        result(0, QStringLiteral("claim"), true, {});
        schedulePoll(0);
        return;
    }
    phase = configured() ? Enrolled : Unenrolled;
    if (ok) {
        enrollError = QStringLiteral("This code was issued for a router (role %1, number %2), not "
                                     "for a computer. Remove router %2 in the dashboard and "
                                     "create a code for a computer.")
                          .arg(role, QString::number(number));
        if (!started)
            return;
        log(QStringLiteral("error"), enrollError);
        result(0, QStringLiteral("claim"), false, enrollError);
        return;
    }
    enrollError = message;
    if (!started)
        return;
    log(QStringLiteral("error"), QStringLiteral("Enrollment code rejected: %1").arg(message));
    result(0, QStringLiteral("claim"), false, message);
}

void Engine::onPollFinished(EnrollClient::PollResult res, const QString& body,
                            const QString& message) {
    // After "stop" nothing is taken in: the next "start" polls again.
    if (!started)
        return;
    if (phase == Enrolled && res != EnrollClient::PollResult::Config)
        return;
    switch (res) {
    case EnrollClient::PollResult::NoConfig:
        logOnce(QStringLiteral("poll"), {}, {});
        if (pollsLeft > 0) {
            --pollsLeft;
            schedulePoll(kFastPollSeconds);
        } else {
            schedulePoll(kSlowPollSeconds);
        }
        break;
    case EnrollClient::PollResult::Error:
        logOnce(QStringLiteral("poll"), QStringLiteral("warn"),
                QStringLiteral("Enrollment server: %1").arg(message));
        schedulePoll(pollsLeft > 0 ? kFastPollSeconds : kSlowPollSeconds);
        if (pollsLeft > 0)
            --pollsLeft;
        break;
    case EnrollClient::PollResult::Config:
        logOnce(QStringLiteral("poll"), {}, {});
        onPollConfig(body);
        break;
    }
}

void Engine::onPollConfig(const QString& body) {
    switch (detectConfigKind(body)) {
    case ConfigKind::Client: {
        QString error;
        if (acceptConfig(body, QStringLiteral("enroll"), &error))
            return;
        // The parser quotes the server's text: the code is hidden there too, and a line of
        // megabytes is cut.
        enrollError = QStringLiteral("Configuration rejected: %1")
                          .arg(shortServerText(hideEnrollCode(error, enroll->code)));
        break;
    }
    case ConfigKind::Router:
        enrollError = QStringLiteral("The server issued a router configuration for this code. "
                                     "Create a code for a computer in the dashboard.");
        break;
    case ConfigKind::Unknown:
        enrollError =
            QStringLiteral("The server returned something that is not a WireGuard configuration");
        break;
    }
    log(QStringLiteral("error"), enrollError);
    if (!configured())
        phase = Unenrolled;
    schedulePoll(kSlowPollSeconds);
}

bool Engine::acceptConfig(const QString& text, const QString& src, QString* error) {
    QString parseError;
    const WgConfig parsed = parseWgConfig(text, &parseError);
    if (parsed.clientNumber == 0) {
        if (error)
            *error = parseError;
        return false;
    }
    QString writeError;
    if (!platform->writeSecretFile(dataPath(kClientConf), text.toUtf8(), &writeError)) {
        if (error)
            *error = writeError;
        return false;
    }
    const bool changed = configured() && config.clientNumber != parsed.clientNumber;
    config = parsed;
    configText = text;
    source = src;
    enrolledAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    reported = src != QLatin1String("enroll");
    applied = false;
    endpointAddr = 0;
    phase = Enrolled;
    claimedNumber = 0;
    enrollError.clear();
    wantConnected = true;
    pollTimer->stop();
    pollsLeft = 0;
    if (changed)
        resetPathState();
    saveState();
    log(QStringLiteral("info"),
        QStringLiteral("Configuration %1: client %2 (10.0.0.%2), server %3")
            .arg(src == QLatin1String("enroll") ? QStringLiteral("received")
                                                : QStringLiteral("imported"))
            .arg(config.clientNumber)
            .arg(config.endpoint()));
    return true;
}

void Engine::importConfig(const QString& text, int id) {
    if (detectConfigKind(text) == ConfigKind::Router) {
        result(id, QStringLiteral("import"), false,
               QStringLiteral("This is a router configuration (router.conf), not a computer one"));
        return;
    }
    QString error;
    if (acceptConfig(text, QStringLiteral("import"), &error))
        result(id, QStringLiteral("import"), true, {});
    else
        result(id, QStringLiteral("import"), false, error);
}

void Engine::unenroll(int id) {
    teardown();
    if (configured()) {
        previousPublicKey = wgPublicKey(config.privateKey);
        QString error;
        const QJsonObject previous{{QLatin1String("publicKey"), previousPublicKey}};
        if (!platform->writeSecretFile(dataPath(kPreviousJson), jsonBytes(previous), &error))
            log(QStringLiteral("warn"),
                QStringLiteral("Cannot save the previous key: %1").arg(error));
    }

    // Left on disk, the key would be loaded again at the next start: then nothing is unbound.
    // A link there is refused too: whatever it points at would stay.
    const QString confPath = dataPath(kClientConf);
    QString error;
    if (!removeOwnFile(confPath, &error)) {
        log(QStringLiteral("error"), QStringLiteral("Cannot delete %1: %2").arg(confPath, error));
        result(id, QStringLiteral("unenroll"), false, error);
        return;
    }
    const QString statePath = dataPath(kStateJson);
    if (!removeOwnFile(statePath, &error))
        log(QStringLiteral("warn"), QStringLiteral("Cannot delete %1: %2").arg(statePath, error));

    config = WgConfig();
    configText.clear();
    source.clear();
    enrolledAt.clear();
    reported = false;
    applied = false;
    endpointAddr = 0;
    phase = Unenrolled;
    claimedNumber = 0;
    enrollError.clear();
    wantConnected = true;
    resetPathState();
    log(QStringLiteral("info"), QStringLiteral("Unenrolled: tunnel and routes removed. The entry "
                                               "in the dashboard stays until removed there."));
    result(id, QStringLiteral("unenroll"), true, {});
    schedulePoll(kSlowPollSeconds);
}

void Engine::maybeReport(qint64 t) {
    if (!applied || reported || reportBusy || source != QLatin1String("enroll") ||
        t - lastReportAt < kReportRetryMs)
        return;
    lastReportAt = t;
    reportBusy = true;
    enroll->report(QSysInfo::machineHostName(),
                   QStringLiteral("client/%1 %2").arg(QLatin1String(kVersion), platform->osName()));
}

void Engine::onReportFinished(bool ok, const QString& message) {
    reportBusy = false;
    // After "stop" the report is simply made again after the next start.
    if (!started)
        return;
    if (ok) {
        reported = true;
        saveState();
        log(QStringLiteral("info"), QStringLiteral("Reported to the cabinet"));
    } else {
        logOnce(QStringLiteral("report"), QStringLiteral("warn"),
                QStringLiteral("Report to the cabinet failed: %1").arg(message));
    }
}

// ---- Persistence ----

QString Engine::dataPath(const QString& name) const {
    return platform->dataDir() + QLatin1Char('/') + name;
}

QString Engine::runtimePath(const QString& name) const {
    return platform->runtimeDir() + QLatin1Char('/') + name;
}

bool Engine::readOwn(const QString& path, QByteArray* bytes) {
    QString error;
    int wasMode = -1;
    if (!readOwnFile(path, bytes, &error, &wasMode)) {
        if (!error.isEmpty())
            log(QStringLiteral("error"), error);
        return false;
    }
    if (wasMode >= 0)
        log(QStringLiteral("warn"),
            QStringLiteral("%1 was open to others (mode %2): made it owner-only (0600)")
                .arg(path, QStringLiteral("0%1").arg(wasMode, 0, 8)));
    return true;
}

void Engine::restoreRuntimeJournal() {
    journalRestored = true;
    const QString path = runtimePath(kRuntimeJson);
    QByteArray bytes;
    // A link or FIFO there is left as it is: it is no journal of ours.
    if (!readOwn(path, &bytes))
        return;
    const QJsonObject o = jsonObjectOf(bytes);

    // The file may say anything: only an interface that exists now (lo and the tunnel are no
    // candidates), an address of the radio subnet and a plain interface name are acted on.
    const QList<NicInfo> present = platform->nics();
    const auto exists = [&present](int ifindex) {
        return ifindex > 0 &&
               std::any_of(present.cbegin(), present.cend(),
                           [ifindex](const NicInfo& n) { return n.index == ifindex; });
    };
    const auto named = [&present](const QString& name) {
        return !isSysctlAlias(name) &&
               std::any_of(present.cbegin(), present.cend(),
                           [&name](const NicInfo& n) { return n.name == name; });
    };

    const int radioIf = o.value(QLatin1String("radioIf")).toInt(0);
    quint32 addr = 0;
    if (exists(radioIf) && parseIpv4(o.value(QLatin1String("radioAddr")).toString(), &addr) &&
        radioSubnet().contains(addr) && platform->removeAddress(radioIf, addr, 24) == 0)
        log(QStringLiteral("info"), QStringLiteral("Cleaned up after the previous run: %1 on "
                                                   "interface %2")
                                        .arg(ipv4ToString(addr))
                                        .arg(radioIf));
    // Only what this very platform prepared is released: nothing for a platform made anew.
    const QJsonArray prepared = o.value(QLatin1String("prepared")).toArray();
    for (const QJsonValue& v : prepared)
        platform->releaseNic(v.toInt());
    // A platform made after a crash knows nothing of the loosened filters: undo them by name.
    // Journals of older versions lack the key.
    const QJsonArray filters = o.value(QLatin1String("rpFilter")).toArray();
    for (const QJsonValue& v : filters) {
        const QJsonObject entry = v.toObject();
        const QString name = entry.value(QLatin1String("name")).toString();
        if (entry.value(QLatin1String("from")).toInt() == 1 &&
            entry.value(QLatin1String("to")).toInt() == 2 && named(name))
            platform->restoreNicByName(name);
    }
    const int claimed = o.value(QLatin1String("radioClaimed")).toInt(0);
    if (exists(claimed))
        platform->releaseRadioNic(claimed);
    removeOwnFile(path, nullptr);
}

void Engine::loadStoredConfig() {
    QByteArray bytes;
    if (readOwn(dataPath(kPreviousJson), &bytes))
        previousPublicKey = jsonObjectOf(bytes).value(QLatin1String("publicKey")).toString();

    const QString confPath = dataPath(kClientConf);
    if (!readOwn(confPath, &bytes))
        return;
    const QString text = QString::fromUtf8(bytes);
    QString error;
    const WgConfig parsed = parseWgConfig(text, &error);
    if (parsed.clientNumber == 0) {
        log(QStringLiteral("error"),
            QStringLiteral("Stored configuration %1 is invalid: %2").arg(confPath, error));
        return;
    }
    config = parsed;
    configText = text;
    if (readOwn(dataPath(kStateJson), &bytes)) {
        const QJsonObject o = jsonObjectOf(bytes);
        reported = o.value(QLatin1String("reported")).toBool(true);
        source = o.value(QLatin1String("source")).toString();
        enrolledAt = o.value(QLatin1String("enrolledAt")).toString();
        wantConnected = o.value(QLatin1String("connected")).toBool(true);
    } else {
        reported = true;
        wantConnected = true;
    }
    phase = Enrolled;
    claimedNumber = 0;
    log(QStringLiteral("info"),
        QStringLiteral("Client %1, server %2").arg(config.clientNumber).arg(config.endpoint()));
}

void Engine::saveState() {
    const QJsonObject o{{QLatin1String("reported"), reported},
                        {QLatin1String("source"), source},
                        {QLatin1String("enrolledAt"), enrolledAt},
                        {QLatin1String("server"), redactUrl(enroll->baseUrl)},
                        {QLatin1String("connected"), wantConnected}};
    QString error;
    if (!platform->writeSecretFile(dataPath(kStateJson), jsonBytes(o), &error))
        logOnce(QStringLiteral("state"), QStringLiteral("warn"),
                QStringLiteral("Cannot save state: %1").arg(error));
}

void Engine::saveRuntimeJournal() {
    QJsonArray prepared;
    QJsonArray filters;
    for (const int ifindex : std::as_const(preparedNics)) {
        prepared.append(ifindex);
        const QString name = platform->preparedNicName(ifindex);
        if (!name.isEmpty())
            filters.append(QJsonObject{{QLatin1String("ifindex"), ifindex},
                                       {QLatin1String("name"), name},
                                       {QLatin1String("from"), 1},
                                       {QLatin1String("to"), 2}});
    }
    const QJsonObject o{
        {QLatin1String("radioIf"), radioIfindex},
        {QLatin1String("radioAddr"), radioAddr != 0 ? ipv4ToString(radioAddr) : QString()},
        {QLatin1String("prepared"), prepared},
        {QLatin1String("rpFilter"), filters},
        {QLatin1String("radioClaimed"), radioClaimed}};
    QDir().mkpath(platform->runtimeDir());
    QString error;
    // What the journal misses cannot be undone after a crash: say so, once per distinct text.
    if (!platform->writeSecretFile(runtimePath(kRuntimeJson), jsonBytes(o), &error))
        logOnce(QStringLiteral("state"), QStringLiteral("warn"),
                QStringLiteral("Cannot save the runtime journal: %1").arg(error));
}

// ---- Tick, tunnel and teardown ----

void Engine::tick(qint64 t) {
    platform->beginTick();
    table.tick(t);
    if (const QString news = table.boundsNews(t); !news.isEmpty())
        log(QStringLiteral("warn"), news);
    bool refreshed = false;
    if (t - lastNicRefresh > 999) {
        lastNicRefresh = t;
        nics = platform->nics();
        refreshed = true;
    }
    if (configured() && wantConnected) {
        checkLan(t);
        if (configured() && wantConnected && standbyRouter == 0) {
            ensureWg(t);
            updateVpnLiveness(t);
        }
    }
    updateRadio(t, refreshed);
    const bool pathEvents = selectPaths(t);
    if (routesDue(t))
        reconcileRoutes();
    checkShadow(t);
    if (pathEvents || t - lastStatusAt > 999) {
        lastStatusAt = t;
        emitStatus();
    }
}

void Engine::ensureWg(qint64 t) {
    if (!configured())
        return;

    quint32 dotted = 0;
    if (parseIpv4(config.endpointHost, &dotted)) {
        if (endpointAddr == 0)
            endpointAddr = dotted;
    } else if ((endpointAddr == 0 || relookupWanted) && !resolving && t - lastResolveAt > 9999) {
        lastResolveAt = t;
        resolving = true;
        relookupWanted = false;
        const QString host = config.endpointHost;
        // The engine as context: an answer after its end is never delivered.
        QHostInfo::lookupHost(
            host, this, [this, host](const QHostInfo& info) { onEndpointLookup(host, info); });
    }

    if (tunnelReadDue(t) || !applied) {
        wgStatus = platform->wgStatus();
        lastTunnelReadAt = t;
    }
    if (!wgStatus.up || !applied) {
        QString error;
        applied = platform->wgApply(config, endpointAddr, &error);
        wgError = applied ? QString() : error;
        logOnce(QStringLiteral("wg"), QStringLiteral("error"),
                applied ? QString() : QStringLiteral("WireGuard: %1").arg(error));
        if (applied) {
            const QString to = endpointAddr != 0 ? QStringLiteral("%1:%2")
                                                       .arg(ipv4ToString(endpointAddr))
                                                       .arg(config.endpointPort)
                                                 : config.endpoint();
            log(QStringLiteral("info"),
                QStringLiteral("Tunnel up: 10.0.0.%1 → %2").arg(config.clientNumber).arg(to));
            uplinkSignature = platform->defaultRouteSignature();
            silentSince = t;
        }
        wgStatus = platform->wgStatus();
        if (!applied)
            return;
    }

    const QString signature = platform->defaultRouteSignature();
    if (signature != uplinkSignature) {
        uplinkSignature = signature;
        platform->wgRebind(config, endpointAddr);
        tunnelReadWanted = true;
        log(QStringLiteral("info"),
            QStringLiteral("Internet uplink changed (%1): tunnel re-bound")
                .arg(signature.isEmpty() ? QStringLiteral("none") : signature));
        // Behind a new uplink a dynamic name may answer differently.
        relookupEndpoint();
    }

    maybeReport(t);
}

bool Engine::tunnelReadDue(qint64 t) {
    // Asked first and always: the answer covers everything told until now.
    const bool linkNews = platform->tunnelLinkChanged();
    // The status object of this tick, and at least one a second when path events send status
    // objects of their own, carry a fresh read.
    if (linkNews || tunnelReadWanted || !wgStatus.up || t - lastStatusAt > 999 ||
        t - lastTunnelReadAt > 999) {
        tunnelReadWanted = false;
        return true;
    }
    // Between status objects only a handshake changes what the tick decides: the first one, or
    // the renewal that is due once the last one is old.
    const qint64 age = QDateTime::currentSecsSinceEpoch() - wgStatus.lastHandshake;
    return wgStatus.lastHandshake == 0 || age < 0 || age >= kRekeySeconds;
}

void Engine::onEndpointLookup(const QString& host, const QHostInfo& info) {
    resolving = false;
    if (host != config.endpointHost)
        return;
    quint32 addr = 0;
    const QList<QHostAddress> addresses = info.addresses();
    for (const QHostAddress& a : addresses) {
        if (a.protocol() == QAbstractSocket::IPv4Protocol) {
            addr = a.toIPv4Address();
            break;
        }
    }
    if (addr == 0) {
        // A known address stays in use: a failed re-lookup must not cut a working tunnel. After
        // "stop" the answer is not told.
        if (started)
            logOnce(QStringLiteral("resolve"), QStringLiteral("warn"),
                    QStringLiteral("Cannot resolve %1: %2").arg(host, info.errorString()));
        return;
    }
    logOnce(QStringLiteral("resolve"), {}, {});
    if (addr != endpointAddr) {
        endpointAddr = addr;
        applied = false;
    }
}

void Engine::relookupEndpoint() {
    quint32 dotted = 0;
    if (configured() && !parseIpv4(config.endpointHost, &dotted))
        relookupWanted = true;
}

void Engine::updateVpnLiveness(qint64 t) {
    if (!wgStatus.up || !configured()) {
        vpnAlive = false;
        vpnSilent = false;
        silentSince = -1;
        return;
    }

    if (prober && t - lastProbeAt > 1999) {
        lastProbeAt = t;
        // The oldest probe leaves the window now: unanswered, it is lost.
        if (probesInWindow == kProbeWindow && !(probeAnswered & (1u << (kProbeWindow - 1))))
            ++probesLost;
        probeAnswered = quint8((probeAnswered << 1) & ((1u << kProbeWindow) - 1));
        probesInWindow = std::min(probesInWindow + 1, kProbeWindow);
        ++probeSeq;
        prober->send(kHubAddress, config.address, probeSeq);
    }

    // The kernel reports the handshake in wall-clock time; a time ahead of ours is not trusted.
    const qint64 handshake = wgStatus.lastHandshake;
    const qint64 age = QDateTime::currentSecsSinceEpoch() - handshake;
    const bool fresh = handshake != 0 && age >= 0 && age < kSilenceSeconds;
    const bool recent = lastReplyAt >= 0 && t - lastReplyAt <= 10000;

    const bool alive = recent && fresh;
    if (alive && !vpnAlive)
        log(QStringLiteral("info"), QStringLiteral("VPN path is alive"));
    else if (!alive && vpnAlive)
        log(QStringLiteral("warn"), QStringLiteral("VPN path is down"));

    if (silentSince < lastReplyAt)
        silentSince = lastReplyAt;
    bool silent = false;
    if (silentSince < 0)
        silentSince = t;
    else
        silent = !alive && t - silentSince > 180000;

    vpnAlive = alive;
    vpnSilent = silent;
    logOnce(QStringLiteral("vpnsilent"), QStringLiteral("error"),
            silent ? QStringLiteral("VPN: %1").arg(vpnSilentText()) : QString());
}

void Engine::onProbeReply(quint16 seq, int rttMs) {
    // Only answers to one of the last six probes count.
    const quint16 behind = quint16(probeSeq - seq);
    if (behind >= kProbeWindow)
        return;
    probeAnswered |= quint8(1u << behind);
    lastReplyAt = now();
    ++probeReplies;
    probeRttMs = rttMs;
}

void Engine::onMalformedPacket(int ifindex, const QHostAddress& from, const QString& error) {
    ++table.packets;
    ++table.malformed;
    ++malformedPackets;
    // Counted always, told only a few times: a broken sender repeats itself.
    if (malformedPackets <= 5)
        log(QStringLiteral("warn"),
            QStringLiteral("Malformed radio routing packet from %1 (if %2): %3")
                .arg(from.toString())
                .arg(ifindex)
                .arg(error));
}

void Engine::resetTunnelState() {
    applied = false;
    wgError.clear();
    wgStatus = WgStatus();
    tunnelReadWanted = true;
    vpnAlive = false;
    vpnSilent = false;
    silentSince = -1;
    lastReplyAt = -1;
    probeRttMs = -1;
    probeReplies = 0;
    probesLost = 0;
    probeAnswered = 0;
    probesInWindow = 0;
}

void Engine::resetPathState() {
    selector.states.clear();
    selector.smoothing.clear();
    ++selector.changes;
    pathInput.valid = false;
}

void Engine::halt() {
    teardown();
    tickTimer->stop();
    pollTimer->stop();
    started = false;
}

void Engine::teardown() {
    if (!platform)
        return;
    QString listError;
    const QList<Route> owned = platform->ownedRoutes(&listError);
    if (!listError.isEmpty())
        logOnce(QStringLiteral("routelist"), QStringLiteral("error"),
                QStringLiteral("Cannot list the routes to remove: %1").arg(listError));
    for (const Route& r : owned)
        platform->removeRoute(r);
    desiredRoutes.clear();
    routeError.clear();
    routesDirty = true;
    shadowPrefix = Ipv4Prefix();
    shadowVia.clear();

    if (radioIfindex != 0 && radioAddr != 0)
        platform->removeAddress(radioIfindex, radioAddr, 24);
    if (radioClaimed != 0)
        platform->releaseRadioNic(radioClaimed);
    radioIfindex = 0;
    radioAddr = 0;
    radioClaimed = 0;
    radioClaimStaleSince = -1;
    radioIfname.clear();
    radioError.clear();

    if (listener)
        listener->close();

    for (const int ifindex : std::as_const(preparedNics))
        platform->releaseNic(ifindex);
    preparedNics.clear();

    // Read afresh: the cache follows the tunnel only while it is wanted, and a crashed run's
    // device may still stand.
    const bool up = platform->wgStatus().up;
    if (up || applied)
        platform->wgRemove();
    resetTunnelState();
    table.clear();
    resetPathState();

    standbyRouter = 0;
    standbyIfindex = 0;
    standbyIface.clear();
    standbyHostname.clear();
    standbyGateway = 0;
    lanProbeFailures = 0;

    for (const char* key : {"wg", "routes", "radioaddr", "vpnsilent"})
        logOnceLast.remove(QLatin1String(key));

    // Before the first start the journal is still the previous run's, to be undone then.
    if (journalRestored)
        removeOwnFile(runtimePath(kRuntimeJson), nullptr);
}

void Engine::setConnected(bool on, int id) {
    const QString cmd = on ? QStringLiteral("connect") : QStringLiteral("disconnect");
    const bool was = wantConnected;
    if (on) {
        if (!configured()) {
            result(id, cmd, false,
                   QStringLiteral("No configuration yet: bind this computer first"));
            return;
        }
        wantConnected = true;
        log(QStringLiteral("info"), QStringLiteral("Connecting…"));
        applied = false;
        lastResolveAt = kLongAgo;
        lastNicRefresh = kLongAgo;
        lastLanProbeAt = kLongAgo;
        logOnceLast.remove(QStringLiteral("wg"));
        logOnceLast.remove(QStringLiteral("routes"));
        if (!was)
            saveState();
    } else {
        wantConnected = false;
        teardown();
        if (was) {
            log(QStringLiteral("info"), QStringLiteral("Disconnected by user"));
            if (configured())
                saveState();
        }
    }
    result(id, cmd, true, {});
    emitStatus();
}

// ---- Radio side ----

void Engine::setRadio(const QString& mode, const QString& nic) {
    int m = 0;
    if (mode == QLatin1String("manual"))
        m = 1;
    else if (mode == QLatin1String("off"))
        m = 2;
    if (m == radioMode && nic == radioNicSetting)
        return;
    radioMode = m;
    radioNicSetting = nic;
    if (started) {
        static const char* const words[] = {"auto", "manual", "off"};
        log(QStringLiteral("info"),
            QStringLiteral("Radio interface: %1%2")
                .arg(QLatin1String(words[m]),
                     m == 1 ? QStringLiteral(" (%1)").arg(nic) : QString()));
    }
    lastNicRefresh = kLongAgo;
}

void Engine::updateRadio(qint64 t, bool refreshed) {
    const bool eligible = configured() && wantConnected && standbyRouter == 0;
    if (refreshed && eligible)
        openListener();

    radioError.clear();
    QList<int> candidates; // in interface list order
    if (!eligible || radioMode == 2) {
        setRadioNic(0, {});
    } else if (radioMode == 1) {
        const NicInfo* named = nullptr;
        for (const NicInfo& n : std::as_const(nics)) {
            if (n.name == radioNicSetting)
                named = &n;
        }
        if (named && named->up) {
            setRadioNic(named->index, named->name);
            candidates.append(named->index);
        } else {
            radioError = named ? QStringLiteral("interface %1 has no link").arg(radioNicSetting)
                               : QStringLiteral("interface %1 not found").arg(radioNicSetting);
            setRadioNic(0, {});
        }
    } else {
        const NicInfo* current = nullptr;
        const NicInfo* firstHeard = nullptr;
        for (const NicInfo& n : std::as_const(nics)) {
            if (!n.up || !n.wired || n.gateway || n.index == wgStatus.ifindex)
                continue;
            candidates.append(n.index);
            if (n.index == radioIfindex)
                current = &n;
            if (!firstHeard && table.heardOn(n.index, t, 5000))
                firstHeard = &n;
        }
        // A quiet radio interface is kept until another network is heard, and even then for
        // 30 s after its own last Hello: one lost Hello must not move the routes.
        if (current && (!firstHeard || table.heardOn(current->index, t, 30000)))
            setRadioNic(current->index, current->name);
        else if (firstHeard)
            setRadioNic(firstHeard->index, firstHeard->name);
        else
            setRadioNic(0, {});
        if (radioIfindex == 0)
            radioError = candidates.isEmpty()
                             ? QStringLiteral("no wired interface without internet")
                             : QStringLiteral("no radio network heard yet");
    }

    // The claim outlives the interface's use by 10 s, so that a quick switch back keeps it.
    if (radioClaimed != 0 && radioClaimed != radioIfindex) {
        if (radioClaimStaleSince < 0)
            radioClaimStaleSince = t;
        const bool listed = std::any_of(nics.cbegin(), nics.cend(), [this](const NicInfo& n) {
            return n.index == radioClaimed;
        });
        if (!listed || t - radioClaimStaleSince > 9999) {
            platform->releaseRadioNic(radioClaimed);
            radioClaimed = 0;
            radioClaimStaleSince = -1;
            saveRuntimeJournal();
        }
    } else {
        radioClaimStaleSince = -1;
    }

    const QSet<int> wanted(candidates.cbegin(), candidates.cend());
    if (wanted != preparedNics) {
        QList<int> released = preparedNics.values();
        std::sort(released.begin(), released.end());
        for (const int ifindex : std::as_const(released)) {
            if (!wanted.contains(ifindex))
                platform->releaseNic(ifindex);
        }
        for (const int ifindex : std::as_const(candidates)) {
            if (!preparedNics.contains(ifindex))
                platform->prepareNic(ifindex);
        }
        preparedNics = wanted;
        saveRuntimeJournal();
    }

    if (listener)
        listener->setInterfaces(wanted);

    // Put back whenever something took it away.
    if (radioIfindex != 0 && radioAddr != 0 &&
        !platform->addressPresent(radioIfindex, radioAddr, 24)) {
        QString error;
        // The kernel took the routes through the address with it, without a word.
        routesDirty = true;
        if (platform->addAddress(radioIfindex, radioAddr, 24, &error))
            logOnce(QStringLiteral("radioaddr"), QStringLiteral("info"), {});
        else
            logOnce(QStringLiteral("radioaddr"), QStringLiteral("error"),
                    QStringLiteral("Cannot set %1 on %2: %3")
                        .arg(ipv4ToString(radioAddr), radioIfname, error));
    }
}

void Engine::setRadioNic(int ifindex, const QString& name) {
    const quint32 address = ifindex != 0 ? radioAddressFor(config.clientNumber) : 0;
    if (ifindex == radioIfindex && address == radioAddr)
        return;
    if (radioIfindex != 0 && radioAddr != 0)
        platform->removeAddress(radioIfindex, radioAddr, 24);
    if (radioIfindex == ifindex) {
        radioIfname = name;
        radioAddr = address;
        saveRuntimeJournal();
        return;
    }
    if (radioIfindex != 0) {
        // What was heard there says nothing about the new interface.
        table.clearInterface(radioIfindex);
        log(QStringLiteral("info"), QStringLiteral("Radio interface %1 released").arg(radioIfname));
    }
    if (ifindex == 0) {
        radioIfindex = 0;
        radioIfname = name;
        radioAddr = 0;
        saveRuntimeJournal();
        return;
    }
    if (ifindex != radioClaimed) {
        if (radioClaimed != 0)
            platform->releaseRadioNic(radioClaimed);
        radioClaimed = platform->claimRadioNic(ifindex) ? ifindex : 0;
        radioClaimStaleSince = -1;
    }
    radioIfindex = ifindex;
    radioIfname = name;
    radioAddr = address;
    log(QStringLiteral("info"),
        QStringLiteral("Radio interface: %1, address %2/24").arg(name, ipv4ToString(address)));
    saveRuntimeJournal();
}

void Engine::openListener() {
    if (!listener)
        return;
    QString error;
    if (listener->open(&error))
        logOnce(QStringLiteral("listener"), QStringLiteral("info"), {});
    else
        logOnce(QStringLiteral("listener"), QStringLiteral("error"),
                QStringLiteral("Radio listener: %1").arg(error));
}

bool Engine::selectPaths(qint64 t) {
    // The same routes, radio interface and liveness give the same decisions until the selector
    // or a neighbour's ageing cost says otherwise.
    if (pathInput.valid && pathInput.tableChanges == table.changes &&
        pathInput.radioIfindex == radioIfindex && pathInput.vpnAlive == vpnAlive &&
        t < selector.nextUpdateAt) {
        // Hellos that changed nothing still put the ageing off: the first cost change after
        // the last selection, with the Hellos heard since, may lie ahead yet.
        if (t >= pathInput.costChangeAt && radioIfindex != 0)
            pathInput.costChangeAt = table.nextCostChangeAt(pathInput.at);
        if (t < pathInput.costChangeAt) {
            selector.sameInput(t);
            return false;
        }
    }
    pathInput = PathInput{true,
                          table.changes,
                          radioIfindex,
                          vpnAlive,
                          radioIfindex != 0 ? table.nextCostChangeAt(t)
                                            : std::numeric_limits<qint64>::max(),
                          t};
    QList<babel::RouteView> radioRoutes;
    if (radioIfindex != 0) {
        radioRoutes = table.routes(t);
        const int radio = radioIfindex;
        radioRoutes.removeIf([radio](const babel::RouteView& r) { return r.ifindex != radio; });
    }
    const QList<PathEvent> events = selector.update(radioRoutes, radioSubnet(), vpnAlive, t);
    for (const PathEvent& ev : events) {
        const QString metric = QString::number(ev.radioMetric);
        if (ev.to == kPathRadio)
            log(QStringLiteral("info"),
                QStringLiteral("%1: %2 → radio via %3 (metric %4)")
                    .arg(ev.prefix.toString(),
                         ev.from == kPathRadio ? QStringLiteral("radio") : QStringLiteral("VPN"),
                         ipv4ToString(ev.via), metric));
        else
            log(QStringLiteral("info"),
                QStringLiteral("%1: radio → VPN (radio metric %2)")
                    .arg(ev.prefix.toString(),
                         ev.radioMetric < babel::kInfiniteMetric ? metric : QStringLiteral("∞")));
    }
    return !events.isEmpty();
}

// ---- Routes ----

bool Engine::routesDue(qint64 t) {
    // Asked first and always: the answer also covers everything told until now.
    const bool kernelChanged = platform->ownedRoutesChanged();
    const int tunnelIf = configured() && wgStatus.up ? wgStatus.ifindex : 0;
    const bool same = routeInput.valid && routeInput.tunnelIfindex == tunnelIf &&
                      routeInput.allowedIps == config.allowedIps &&
                      routeInput.radioIfindex == radioIfindex &&
                      routeInput.decisions == selector.changes;
    if (same && !kernelChanged && !routesDirty && routeError.isEmpty() &&
        t - lastRouteSync < kRouteResyncMs)
        return false;
    routeInput = RouteInput{true, tunnelIf, config.allowedIps, radioIfindex, selector.changes};
    routesDirty = false;
    lastRouteSync = t;
    return true;
}

void Engine::reconcileRoutes() {
    QList<Route> desired;
    if (configured() && wgStatus.up && wgStatus.ifindex != 0) {
        const QList<Ipv4Prefix> prefixes = config.tunnelRoutes();
        for (const Ipv4Prefix& p : prefixes)
            desired.append(Route{p, 0, wgStatus.ifindex, kTunnelMetric});
    }
    if (radioIfindex != 0)
        desired += selector.desiredRadioRoutes(radioIfindex, kRadioMetric);

    QString listError;
    const QList<Route> current = platform->ownedRoutes(&listError);
    logOnce(QStringLiteral("routelist"), QStringLiteral("warn"),
            listError.isEmpty() ? QString()
                                : QStringLiteral("Cannot list the routes: %1").arg(listError));
    // A failed dump is no empty table: nothing is known of what is installed, so this pass
    // changes nothing and the last result stands until the next tick.
    if (!listError.isEmpty()) {
        desiredRoutes = desired;
        routesDirty = true;
        lastPassClean = false;
        return;
    }
    // The same wish against the same table as in the last pass, which needed nothing: so
    // again, without comparing them route by route.
    if (lastPassClean && desired == lastPassWanted && current == lastPassFound) {
        routeError.clear();
        logOnce(QStringLiteral("routes"), QStringLiteral("error"), QString());
        // The kept list, not the equal new one: who compares with it finds the same at once.
        desiredRoutes = lastPassWanted;
        return;
    }
    const RouteDiff diff = diffRoutes(desired, current);
    lastPassClean = diff.toAdd.isEmpty() && diff.toRemove.isEmpty();
    lastPassWanted = desired;
    lastPassFound = current;

    // Adding first: a moved radio next hop is in place before the old route goes.
    // All at once: the platform looks at the kernel's table once per pass, not once per route.
    QString error;
    const QStringList addErrors =
        diff.toAdd.isEmpty() ? QStringList() : platform->addRoutes(diff.toAdd);
    // Texts that do not pair up with the routes say nothing about any one of them.
    if (addErrors.size() != diff.toAdd.size())
        error = QStringLiteral("the platform answered %1 of %2 routes")
                    .arg(addErrors.size())
                    .arg(diff.toAdd.size());
    for (qsizetype i = 0; i < diff.toAdd.size() && error.isEmpty(); ++i) {
        if (!addErrors[i].isEmpty())
            error = QStringLiteral("%1: %2").arg(diff.toAdd[i].toString(), addErrors[i]);
    }
    for (const Route& r : diff.toRemove)
        platform->removeRoute(r);

    routeError = error;
    logOnce(QStringLiteral("routes"), QStringLiteral("error"),
            error.isEmpty() ? QString() : QStringLiteral("Route: %1").arg(error));
    desiredRoutes = desired;
}

void Engine::checkShadow(qint64 t) {
    if (t - lastShadowCheck < 2000)
        return;
    lastShadowCheck = t;

    Ipv4Prefix found;
    QString via;
    const int tunnelIf = wgStatus.ifindex;
    if (tunnelIf != 0) {
        // One probe per tunnel route that can have one, in route order.
        struct Probe {
            Ipv4Prefix dst;
            quint32 address;
            bool onRadio;
        };
        QVarLengthArray<Probe, 8> probes;
        for (const Route& r : std::as_const(desiredRoutes)) {
            if (r.ifindex == tunnelIf && r.dst.len <= 30)
                probes.append({r.dst, (r.dst.addr | ~r.dst.mask()) - 1, false});
        }
        // Our own radio route takes a probe on purpose: that is no shadow. The decisions are
        // keyed by prefix (host bits masked), so the few prefixes that can hold a probe are
        // looked up instead of walking all of them.
        if (radioIfindex != 0) {
            for (Probe& p : probes) {
                for (int len = 0; len <= 32 && !p.onRadio; ++len) {
                    const auto it = selector.states.constFind(Ipv4Prefix(p.address, len));
                    p.onRadio = it != selector.states.cend() && it->decision.path == kPathRadio;
                }
            }
        }
        for (const Probe& p : std::as_const(probes)) {
            if (p.onRadio)
                continue;
            const quint32 probe = p.address;
            const QString answer = platform->foreignRouteTo(probe);
            if (!answer.isEmpty()) {
                found = p.dst;
                via = answer;
                break;
            }
        }
    }

    if (found.isValid()) {
        if (found == shadowPrefix && via == shadowVia)
            return;
        log(QStringLiteral("warn"),
            QStringLiteral("%1 goes through %2, not the tunnel: another route overrides ours")
                .arg(found.toString(), via));
        shadowPrefix = found;
        shadowVia = via;
    } else if (shadowPrefix.isValid()) {
        log(QStringLiteral("info"),
            QStringLiteral("%1 goes through the tunnel again").arg(shadowPrefix.toString()));
        shadowPrefix = Ipv4Prefix();
        shadowVia.clear();
    }
}

// ---- LAN standby ----

namespace {

struct LanCandidate {
    int ifindex = 0;
    QString name;
    int router = 0;
    quint32 local = 0;
    quint32 gateway = 0;
};

// An address in router N's LAN 192.168.N.0/24 (N from 2 to 199) whose subnet holds the router
// at .1 without being it. Yields the router number and its gateway.
bool routerLanAddress(const Ipv4Prefix& a, int* router, quint32* gateway) {
    if (a.len < 24 || a.len > 32 || (a.addr >> 16) != 0xC0A8u)
        return false;
    const int n = int((a.addr >> 8) & 0xFFu);
    if (n < 2 || n > 199)
        return false;
    const quint32 g = 0xC0A80001u | (quint32(n) << 8);
    if (a.addr == g || !Ipv4Prefix(a.addr, a.len).contains(g))
        return false;
    *router = n;
    *gateway = g;
    return true;
}

} // namespace

void Engine::checkLan(qint64 t) {
    const bool inStandby = standbyRouter != 0;
    LanCandidate c;
    bool found = false;
    for (const NicInfo& n : std::as_const(nics)) {
        if (!n.up || n.index == wgStatus.ifindex)
            continue;
        for (const Ipv4Prefix& a : n.addresses) {
            int router = 0;
            quint32 gateway = 0;
            if (!routerLanAddress(a, &router, &gateway))
                continue;
            // While in standby its interface stays the candidate as long as it qualifies.
            if (!found || (inStandby && n.index == standbyIfindex)) {
                c = LanCandidate{n.index, n.name, router, a.addr, gateway};
                found = true;
            }
        }
    }

    if (inStandby && (!found || c.ifindex != standbyIfindex || c.router != standbyRouter)) {
        leaveStandby();
        return;
    }
    if (t - lastLanProbeAt <= 9999)
        return;
    lastLanProbeAt = t;
    if (!found) {
        lanProbeFailures = 0;
    } else if (lanProbe && !lanProbeBusy) {
        lanProbeBusy = true;
        lanProbeIfindex = c.ifindex;
        lanProbeRouter = c.router;
        lanProbe->probe(c.ifindex, c.local, c.gateway, c.router);
    }
}

void Engine::onLanProbeResult(int ifindex, int router, bool ok, const QString& hostname) {
    if (ifindex != lanProbeIfindex || router != lanProbeRouter)
        return;
    lanProbeBusy = false;
    // After "stop" nothing may follow "stopped"; the next start probes again.
    if (!started || !configured() || !wantConnected)
        return;
    if (ok) {
        lanProbeFailures = 0;
        if (router == standbyRouter && ifindex == standbyIfindex) {
            standbyHostname = hostname;
            return;
        }
        QString name;
        for (const NicInfo& n : std::as_const(nics)) {
            if (n.index == ifindex)
                name = n.name;
        }
        enterStandby(ifindex, name, router, 0xC0A80001u | (quint32(router) << 8), hostname);
    } else if (standbyRouter != 0) {
        // One lost answer is no proof that the router has gone.
        if (++lanProbeFailures >= 2)
            leaveStandby();
    }
}

void Engine::enterStandby(int ifindex, const QString& iface, int routerNum, quint32 gateway,
                          const QString& hostname) {
    teardown();
    standbyRouter = routerNum;
    standbyIfindex = ifindex;
    standbyIface = iface;
    standbyGateway = gateway;
    standbyHostname = hostname;
    log(QStringLiteral("info"), QStringLiteral("In the LAN of router %1 (gateway %2): tunnel on "
                                               "standby")
                                    .arg(routerNum)
                                    .arg(ipv4ToString(gateway)));
    emitStatus();
}

void Engine::leaveStandby() {
    log(QStringLiteral("info"),
        QStringLiteral("Left the LAN of router %1: reconnecting").arg(standbyRouter));
    standbyRouter = 0;
    standbyIfindex = 0;
    standbyIface.clear();
    standbyHostname.clear();
    standbyGateway = 0;
    lanProbeFailures = 0;
    applied = false;
    lastResolveAt = kLongAgo;
    lastNicRefresh = kLongAgo;
    relookupEndpoint();
    emitStatus();
}

// ---- Status and diagnostics ----

int Engine::state() const {
    if (!configured())
        return phase == Waiting ? 1 : 0;
    if (!wantConnected)
        return 2;
    if (standbyRouter != 0)
        return 3;
    if (!wgError.isEmpty() || !routeError.isEmpty() || vpnSilent)
        return 6;
    if (vpnAlive)
        return 5;
    return 4;
}

namespace {

// Whether a board's JSON, all but its switch age, stays as it was.
bool sameBoard(const PathDecision& a, const PathDecision& b) {
    return a.prefix == b.prefix && a.path == b.path && a.via == b.via &&
           a.radioMetric == b.radioMetric && a.vpnMetric == b.vpnMetric &&
           a.neighbour == b.neighbour && a.neighbour.scopeId() == b.neighbour.scopeId();
}

// A board's object without its switch age.
QJsonObject boardObject(const PathDecision& d) {
    return QJsonObject{{QLatin1String("prefix"), d.prefix.toString()},
                       {QLatin1String("path"),
                        d.path == kPathRadio ? QStringLiteral("radio") : QStringLiteral("vpn")},
                       {QLatin1String("via"), d.via != 0 ? ipv4ToString(d.via) : QString()},
                       {QLatin1String("neighbour"), d.neighbour.toString()},
                       {QLatin1String("radioMetric"), d.radioMetric},
                       {QLatin1String("vpnMetric"), d.vpnMetric}};
}

double switchAge(qint64 lastSwitchAt, qint64 t) {
    return lastSwitchAt != 0 ? double(t - lastSwitchAt) : -1.0;
}

// A status line longer than the client's reader takes is cut: the status with its longest
// lists shortened, "omitted" counting what went from each.
constexpr qsizetype kStatusLineLimit = protocol::LineReader::kMaxPending - 1024;
void fitStatus(QJsonObject* status);

// How each board's bytes begin: its age is its first key.
constexpr char kBoardHead[] = "{\"lastSwitchAgoMs\":";
constexpr qsizetype kBoardHeadSize = qsizetype(sizeof kBoardHead) - 1;

} // namespace

QJsonObject Engine::statusJson() const {
    return statusObject(now());
}

QByteArray Engine::statusLineBytes() const {
    const qint64 t = now();
    if (!boardLineValid || boardLineOf != selector.changes) {
        const QList<PathDecision> decisions = selector.decisions();
        QHash<Ipv4Prefix, BoardBytes> kept;
        kept.reserve(decisions.size());
        boardLine.clear();
        boardLine.reserve(decisions.size());
        for (const PathDecision& d : decisions) {
            BoardBytes b = boardBytes.take(d.prefix);
            if (b.tail.isEmpty() || !sameBoard(b.decision, d)) {
                QJsonObject o = boardObject(d);
                // The age sorts first: what follows it is the same whatever its value.
                o.insert(QLatin1String("lastSwitchAgoMs"), 0);
                const QByteArray line = protocol::encode(o);
                const qsizetype head = kBoardHeadSize + 1; // and the 0
                b.tail = line.mid(head, line.size() - head - 1);
            }
            b.decision = d;
            boardLine.append({d.lastSwitchAt, b.tail});
            kept.insert(d.prefix, std::move(b));
        }
        boardBytes = std::move(kept);
        boardLineValid = true;
        boardLineOf = selector.changes;
        keptBoardsValid = false;
    }
    if (routesLineOf != desiredRoutes) {
        QJsonArray routes;
        for (const Route& r : desiredRoutes)
            routes.append(r.toString());
        routesLine = protocol::encodeValue(routes);
        routesLineOf = desiredRoutes;
    }
    protocol::ObjectBytes o;
    statusParts<protocol::ObjectBytes, protocol::ArrayBytes>(&o, t);
    o.insertRaw(QLatin1String("routes"), routesLine);
    o.insert(QLatin1String("evt"), QLatin1String("status"));

    // An age as the encoder writes it, in ageText; its size. Boards that switched together,
    // as a router's prefixes do, share the last one's text.
    qint64 ageOf = 0;
    char ageText[24];
    int ageSize = -1;
    const auto age = [&](qint64 lastSwitchAt) {
        if (ageSize < 0 || lastSwitchAt != ageOf) {
            ageOf = lastSwitchAt;
            const double ms = switchAge(lastSwitchAt, t);
            if (std::abs(ms) < 9007199254740992.0) {
                ageSize = int(std::to_chars(ageText, ageText + 24, qint64(ms)).ptr - ageText);
            } else {
                const QByteArray text = protocol::encodeValue(ms);
                ageSize = int(qMin<qsizetype>(text.size(), 24));
                std::memcpy(ageText, text.constData(), size_t(ageSize));
            }
        }
        return ageSize;
    };
    // The line begins with the boards, which it keeps from second to second: every other key
    // sorts after theirs.
    Q_ASSERT(o.keysAfter(QLatin1String("boards")));

    // keptLine is shared only until its last reader is done with it; after that it is written
    // in place again.
    if (keptBoardsValid) {
        char* const line = keptLine.data();
        for (const BoardAge& b : std::as_const(boardAges)) {
            const int size = age(b.lastSwitchAt);
            if (size != b.size) {
                keptBoardsValid = false; // wider or narrower: everything behind it moves
                break;
            }
            // A few digits: a call to memcpy would cost more.
            for (int k = 0; k < size; ++k)
                line[b.at + k] = ageText[k];
        }
    }
    if (!keptBoardsValid) {
        constexpr char kLineHead[] = "{\"boards\":[";
        qsizetype size = qsizetype(sizeof kLineHead) + 1;
        for (const auto& b : std::as_const(boardLine))
            size += 1 + kBoardHeadSize + 24 + b.second.size();
        // Room for the rest too, so that the line is not moved when it follows; far more room
        // than that, left by boards that have gone, is given back.
        const qsizetype room = size + o.sizeHint() + 2;
        if (keptLine.capacity() > 2 * room + 65536)
            keptLine = QByteArray();
        keptLine.reserve(room);
        keptLine.resize(size);
        boardAges.resize(boardLine.size());
        char* const begin = keptLine.data();
        char* out = begin;
        std::memcpy(out, kLineHead, sizeof kLineHead - 1);
        out += sizeof kLineHead - 1;
        for (qsizetype i = 0; i < boardLine.size(); ++i) {
            if (i > 0)
                *out++ = ',';
            std::memcpy(out, kBoardHead, size_t(kBoardHeadSize));
            out += kBoardHeadSize;
            const qint64 lastSwitchAt = boardLine[i].first;
            const int size = age(lastSwitchAt);
            std::memcpy(out, ageText, size_t(size));
            boardAges[i] = {lastSwitchAt, out - begin, size};
            out += size;
            const QByteArray& tail = boardLine[i].second;
            std::memcpy(out, tail.constData(), size_t(tail.size()));
            out += tail.size();
        }
        *out++ = ']';
        keptBoardsEnd = out - begin;
        keptBoardsValid = true;
    }
    // The rest's own opening brace becomes the comma after the boards.
    keptLine.truncate(keptBoardsEnd);
    o.appendTo(&keptLine);
    keptLine[keptBoardsEnd] = ',';
    keptLine.append('\n');
    if (keptLine.size() > kStatusLineLimit) {
        QJsonObject whole = statusObject(t);
        whole.insert(QLatin1String("evt"), QLatin1String("status"));
        fitStatus(&whole);
        return protocol::encode(whole);
    }
    return keptLine;
}

template <class Object, class Array>
void Engine::statusParts(Object* o, qint64 t) const {
    Object enrollObj;
    enrollObj.insert(QLatin1String("state"), phaseWord(phase));
    enrollObj.insert(QLatin1String("serial"), serial);
    // Never the user name or password a server URL may carry.
    enrollObj.insert(QLatin1String("server"), redactUrl(enroll->baseUrl));
    enrollObj.insert(QLatin1String("source"), source);
    enrollObj.insert(QLatin1String("enrolledAt"), enrolledAt);
    enrollObj.insert(QLatin1String("reported"), reported);
    if (!enrollError.isEmpty())
        enrollObj.insert(QLatin1String("error"), enrollError);
    if (configured())
        enrollObj.insert(QLatin1String("number"), config.clientNumber);
    else if (phase == Waiting && claimedNumber != 0)
        enrollObj.insert(QLatin1String("number"), claimedNumber);
    if (configured())
        enrollObj.insert(QLatin1String("endpoint"), config.endpoint());

    const bool replyRecent = lastReplyAt >= 0 && t - lastReplyAt <= 10000;
    Object wg;
    wg.insert(QLatin1String("up"), wgStatus.up);
    wg.insert(QLatin1String("ifname"), wgStatus.up ? wgStatus.ifname : QString());
    wg.insert(QLatin1String("address"),
              configured() ? ipv4ToString(config.address) + QLatin1String("/32") : QString());
    wg.insert(QLatin1String("endpoint"), wgStatus.endpoint);
    wg.insert(QLatin1String("handshakeAgeSec"),
              wgStatus.lastHandshake != 0
                  ? QDateTime::currentSecsSinceEpoch() - wgStatus.lastHandshake
                  : qint64(-1));
    wg.insert(QLatin1String("rx"), double(wgStatus.rx));
    wg.insert(QLatin1String("tx"), double(wgStatus.tx));
    wg.insert(QLatin1String("vpnAlive"), vpnAlive);
    wg.insert(QLatin1String("probeRttMs"), replyRecent ? probeRttMs : -1);
    wg.insert(QLatin1String("probeReplies"), probeReplies);
    wg.insert(QLatin1String("probesLost"), probesLost);
    if (!wgError.isEmpty())
        wg.insert(QLatin1String("error"), wgError);
    else if (vpnSilent)
        wg.insert(QLatin1String("error"), vpnSilentText());

    Array candidates;
    for (const NicInfo& n : nics) {
        if (!n.wired && !(radioIfindex != 0 && n.index == radioIfindex))
            continue;
        Object c;
        c.insert(QLatin1String("index"), n.index);
        c.insert(QLatin1String("name"), n.name);
        c.insert(QLatin1String("description"), n.description);
        c.insert(QLatin1String("up"), n.up);
        c.insert(QLatin1String("internet"), n.gateway);
        c.insert(QLatin1String("heard"), table.heardOn(n.index, t, 5000));
        candidates.append(c);
    }
    Array neighbours;
    const QList<babel::NeighbourView> heard = table.neighbours(t);
    for (const babel::NeighbourView& n : heard) {
        if (radioIfindex != 0 && n.ifindex != radioIfindex)
            continue;
        Object v;
        v.insert(QLatin1String("address"), n.address.toString());
        v.insert(QLatin1String("ifindex"), n.ifindex);
        v.insert(QLatin1String("reach"),
                 QStringLiteral("%1").arg(n.reach, 4, 16, QLatin1Char('0')));
        v.insert(QLatin1String("rxcost"), n.rxcost);
        v.insert(QLatin1String("helloIntervalMs"), n.helloIntervalMs);
        v.insert(QLatin1String("lastHelloAgoMs"), double(n.lastHelloAgoMs));
        v.insert(QLatin1String("routes"), n.routes);
        v.insert(QLatin1String("nextHop"), n.nextHop != 0 ? ipv4ToString(n.nextHop) : QString());
        neighbours.append(v);
    }
    static const char* const modeWords[] = {"auto", "manual", "off"};
    Object radio;
    radio.insert(QLatin1String("mode"),
                 QLatin1String(modeWords[radioMode >= 0 && radioMode <= 2 ? radioMode : 0]));
    radio.insert(QLatin1String("nicSetting"), radioNicSetting);
    radio.insert(QLatin1String("nic"), radioIfname);
    radio.insert(QLatin1String("nicIndex"), radioIfindex);
    radio.insert(QLatin1String("address"),
                 radioAddr != 0 ? ipv4ToString(radioAddr) + QLatin1String("/24") : QString());
    radio.insert(QLatin1String("candidates"), candidates);
    radio.insert(QLatin1String("neighbours"), neighbours);
    if (!radioError.isEmpty())
        radio.insert(QLatin1String("error"), radioError);

    o->insert(QLatin1String("version"), QLatin1String(kVersion));
    o->insert(QLatin1String("os"), platform->osName());
    o->insert(QLatin1String("connected"), wantConnected);
    o->insert(QLatin1String("state"), QLatin1String(kStateWords[state()]));
    o->insert(QLatin1String("enroll"), enrollObj);
    o->insert(QLatin1String("wg"), wg);
    o->insert(QLatin1String("radio"), radio);
    if (!routeError.isEmpty())
        o->insert(QLatin1String("routeError"), routeError);
    if (shadowPrefix.isValid()) {
        Object shadow;
        shadow.insert(QLatin1String("prefix"), shadowPrefix.toString());
        shadow.insert(QLatin1String("via"), shadowVia);
        o->insert(QLatin1String("shadow"), shadow);
    }
    if (standbyRouter != 0) {
        Object standby;
        standby.insert(QLatin1String("router"), standbyRouter);
        standby.insert(QLatin1String("gateway"), ipv4ToString(standbyGateway));
        standby.insert(QLatin1String("iface"), standbyIface);
        standby.insert(QLatin1String("hostname"), standbyHostname);
        o->insert(QLatin1String("standby"), standby);
    }
}

QJsonObject Engine::statusObject(qint64 t) const {
    QJsonObject o;
    statusParts<QJsonObject, QJsonArray>(&o, t);
    QJsonArray boards;
    const QList<PathDecision> decisions = selector.decisions();
    const quint64 pass = ++boardPass;
    for (const PathDecision& d : decisions) {
        BoardJson& b = boardJson[d.prefix];
        if (b.pass == 0 || !sameBoard(b.decision, d)) {
            b.decision = d;
            b.object = boardObject(d);
        }
        b.pass = pass;
        // Once the last status object has gone the cached one is unshared again, and the age
        // is written into it in place.
        b.object.insert(QLatin1String("lastSwitchAgoMs"), switchAge(d.lastSwitchAt, t));
        boards.append(b.object);
    }
    if (boardJson.size() != decisions.size())
        boardJson.removeIf(
            [pass](const QHash<Ipv4Prefix, BoardJson>::iterator& it) { return it->pass != pass; });

    if (routesJsonOf != desiredRoutes) {
        QJsonArray routes;
        for (const Route& r : desiredRoutes)
            routes.append(r.toString());
        routesJson = routes;
        routesJsonOf = desiredRoutes;
    }
    o.insert(QLatin1String("boards"), boards);
    o.insert(QLatin1String("routes"), routesJson);
    return o;
}

namespace {

// Bytes of one array entry as the compact writer puts it, with its comma.
qsizetype entryBytes(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).size() - 1;
}

// Drops entries of list from its end (or, with fromFront, from its start) until at least
// excess bytes are gone or the list is empty; the number dropped.
int dropEntries(QJsonArray* list, qsizetype excess, bool fromFront) {
    int dropped = 0;
    qsizetype freed = 0;
    while (freed < excess && !list->isEmpty()) {
        const qsizetype at = fromFront ? 0 : list->size() - 1;
        freed += entryBytes(list->at(at));
        list->removeAt(at);
        ++dropped;
    }
    return dropped;
}

// Keeps the diagnostic event within what one line of the client's reader holds: the babel
// route list goes first, then whatever else is long, and "omitted" says how much of each.
void fitDiag(QJsonObject* d) {
    // Room for "evt", added when the event goes out, and for the "omitted" object itself.
    constexpr qsizetype kLimit = protocol::LineReader::kMaxPending - 512;
    const auto size = [&] { return protocol::encode(*d).size() - 1; };
    if (size() <= kLimit)
        return;

    QJsonObject omitted;
    // Cuts one list until the object fits or the list is empty; the sizes of single entries
    // are close to what they free, so this takes one or two rounds.
    const auto cut = [&](QJsonArray list, bool fromFront, const QString& name,
                         const std::function<void(const QJsonArray&)>& put) {
        int n = 0;
        for (qsizetype excess = size() - kLimit; excess > 0 && !list.isEmpty();
             excess = size() - kLimit) {
            n += dropEntries(&list, excess, fromFront);
            put(list);
        }
        if (n > 0)
            omitted.insert(name, n);
    };
    const auto top = [&](const char* key, bool fromFront) {
        cut(d->value(QLatin1String(key)).toArray(), fromFront, QLatin1String(key),
            [&](const QJsonArray& list) { d->insert(QLatin1String(key), list); });
    };
    // A list inside the status copy, at status.<key> or status.<object>.<key>.
    const auto inStatus = [&](const char* object, const char* key) {
        QString name = QStringLiteral("status.");
        if (object)
            name += QLatin1String(object) + QLatin1Char('.');
        name += QLatin1String(key);
        const auto inner = [&](const QJsonObject& status) {
            return object ? status.value(QLatin1String(object)).toObject() : status;
        };
        const QJsonObject status = d->value(QLatin1String("status")).toObject();
        cut(inner(status).value(QLatin1String(key)).toArray(), false, name,
            [&](const QJsonArray& list) {
                QJsonObject s = d->value(QLatin1String("status")).toObject();
                QJsonObject o = inner(s);
                o.insert(QLatin1String(key), list);
                if (object)
                    s.insert(QLatin1String(object), o);
                else
                    s = o;
                d->insert(QLatin1String("status"), s);
            });
    };
    top("babelRoutes", false);
    top("ownedRoutes", false);
    inStatus(nullptr, "routes");
    inStatus(nullptr, "boards");
    inStatus("radio", "neighbours");
    top("engineLog", true); // the newest lines stay
    top("nics", false);
    // The configuration last, whole lines from its end; no configuration has no lines.
    const QString config = d->value(QLatin1String("config")).toString();
    QStringList configLines = config.split(QLatin1Char('\n'));
    const bool endsWithNewline = config.isEmpty() || config.endsWith(QLatin1Char('\n'));
    if (endsWithNewline)
        configLines.removeLast();
    cut(QJsonArray::fromStringList(configLines), false, QStringLiteral("configLines"),
        [&](const QJsonArray& kept) {
            QString text;
            for (const QJsonValue& v : kept)
                text += v.toString() + QLatin1Char('\n');
            if (!endsWithNewline)
                text.chop(1);
            d->insert(QLatin1String("config"), text);
        });
    // Still too long with every list cut: what is left are texts of unbounded length. The status
    // shrinks to its fixed-size keys, the default route text goes, the longer of the two first.
    const auto briefStatus = [&] {
        const QJsonObject status = d->value(QLatin1String("status")).toObject();
        QJsonObject brief;
        for (const char* key : {"version", "connected", "state"})
            brief.insert(QLatin1String(key), status.value(QLatin1String(key)));
        omitted.insert(QStringLiteral("statusKeys"), int(status.size() - brief.size()));
        d->insert(QLatin1String("status"), brief);
    };
    const auto noDefaultRoute = [&] {
        d->insert(QLatin1String("defaultRoute"), QString());
        omitted.insert(QStringLiteral("defaultRoute"), 1);
    };
    if (size() > kLimit) {
        const bool routeFirst =
            d->value(QLatin1String("defaultRoute")).toString().toUtf8().size() >
            protocol::encode(d->value(QLatin1String("status")).toObject()).size();
        if (routeFirst)
            noDefaultRoute();
        else
            briefStatus();
        if (size() > kLimit) {
            if (routeFirst)
                briefStatus();
            else
                noDefaultRoute();
        }
    }
    d->insert(QLatin1String("omitted"), omitted);
}

} // namespace

namespace {

void fitStatus(QJsonObject* status) {
    const auto size = [&] { return protocol::encode(*status).size(); };
    // Lists by their place: a key of the status, or a key of its "radio" object.
    struct Place {
        const char* object;
        const char* key;
    };
    static const Place places[] = {
        {nullptr, "boards"}, {nullptr, "routes"}, {"radio", "neighbours"}, {"radio", "candidates"}};
    const auto get = [&](const Place& p) {
        const QJsonObject o =
            p.object ? status->value(QLatin1String(p.object)).toObject() : *status;
        return o.value(QLatin1String(p.key)).toArray();
    };
    const auto put = [&](const Place& p, const QJsonArray& list) {
        if (!p.object) {
            status->insert(QLatin1String(p.key), list);
            return;
        }
        QJsonObject o = status->value(QLatin1String(p.object)).toObject();
        o.insert(QLatin1String(p.key), list);
        status->insert(QLatin1String(p.object), o);
    };
    QHash<QString, int> dropped;
    // Room for the "omitted" object itself.
    constexpr qsizetype kLimit = kStatusLineLimit - 256;
    for (qsizetype excess = size() - kLimit; excess > 0; excess = size() - kLimit) {
        // The longest list in bytes gives up what is too much, or all it has.
        const Place* longest = nullptr;
        qsizetype longestBytes = 0;
        for (const Place& p : places) {
            const qsizetype bytes = QJsonDocument(get(p)).toJson(QJsonDocument::Compact).size();
            if (!get(p).isEmpty() && bytes > longestBytes) {
                longest = &p;
                longestBytes = bytes;
            }
        }
        if (!longest)
            break; // nothing left to cut: only texts of bounded size remain
        QJsonArray list = get(*longest);
        const int n = dropEntries(&list, std::min(excess, longestBytes), false);
        put(*longest, list);
        QString name = QLatin1String(longest->key);
        if (longest->object)
            name = QLatin1String(longest->object) + QLatin1Char('.') + name;
        dropped[name] += n;
    }
    QJsonObject omitted;
    for (auto it = dropped.cbegin(); it != dropped.cend(); ++it)
        omitted.insert(it.key(), it.value());
    if (!omitted.isEmpty())
        status->insert(QLatin1String("omitted"), omitted);
}

} // namespace

QJsonObject Engine::diagJson() const {
    const qint64 t = now();

    // Asked afresh: the support archive shows the host as it is, not the last tick's copy.
    QJsonArray nicList;
    const QList<NicInfo> current = platform->nics();
    for (const NicInfo& n : current) {
        QJsonArray addresses;
        for (const Ipv4Prefix& a : n.addresses)
            addresses.append(QStringLiteral("%1/%2").arg(ipv4ToString(a.addr)).arg(a.len));
        nicList.append(QJsonObject{{QLatin1String("index"), n.index},
                                   {QLatin1String("name"), n.name},
                                   {QLatin1String("description"), n.description},
                                   {QLatin1String("mac"), n.mac},
                                   {QLatin1String("up"), n.up},
                                   {QLatin1String("wired"), n.wired},
                                   {QLatin1String("gateway"), n.gateway},
                                   {QLatin1String("addresses"), addresses}});
    }

    QJsonArray owned;
    const QList<Route> ownedRoutes = platform->ownedRoutes(nullptr);
    for (const Route& r : ownedRoutes)
        owned.append(r.toString());

    QJsonArray babelRoutes;
    const QList<babel::RouteView> heard = table.routes(t);
    for (const babel::RouteView& r : heard) {
        babelRoutes.append(QStringLiteral("%1 from %2 (if %3) nh %4 ref %5 cost %6 seqno %7 id %8")
                               .arg(r.prefix.toString(), r.neighbour.toString())
                               .arg(r.ifindex)
                               .arg(r.nextHop != 0 ? ipv4ToString(r.nextHop) : QStringLiteral("-"))
                               .arg(r.refMetric)
                               .arg(r.metric)
                               .arg(r.seqno)
                               .arg(QString::fromLatin1(r.routerId.toHex(':'))));
    }
    const QJsonObject babelStats{
        {QLatin1String("packets"), double(table.packets)},
        {QLatin1String("malformed"), double(table.malformed)},
        {QLatin1String("rejectedPrefixes"), double(table.rejectedPrefixes)},
        {QLatin1String("updatesWithoutHello"), double(table.updatesWithoutHello)}};

    QJsonObject d{
        {QLatin1String("status"), statusJson()},
        {QLatin1String("config"),
         configText.isEmpty() ? QString() : hideEnrollCode(maskWgConfig(configText), enroll->code)},
        {QLatin1String("nics"), nicList},
        {QLatin1String("ownedRoutes"), owned},
        {QLatin1String("defaultRoute"), uplinkSignature},
        {QLatin1String("babelRoutes"), babelRoutes},
        {QLatin1String("babelStats"), babelStats},
        {QLatin1String("engineLog"), QJsonArray::fromStringList(engineLog)}};
    fitDiag(&d);
    return d;
}

void Engine::emitStatus() {
    static const QMetaMethod lineSignal = QMetaMethod::fromSignal(&Engine::statusLine);
    if (isSignalConnected(lineSignal)) {
        emit statusLine(statusLineBytes());
        return;
    }
    QJsonObject e = statusJson();
    e.insert(QLatin1String("evt"), QStringLiteral("status"));
    emit event(e);
}

} // namespace qelmor
