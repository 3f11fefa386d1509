// The engine's enrollment and configuration: the claim, the polls for a configuration, its
// import and acceptance, unenrollment and the one-time report.
#include "engine.h"

#include "engine_util.h"
#include "version.h"

#include <QDateTime>
#include <QSysInfo>
#include <QTimer>

namespace qelmor {

using namespace engine_detail;

namespace {

// An accepted claim polls at once and sets this count, which NoConfig and Error answers use up.
// Leaving aside the time the answers take, polls fall at 0, 5, 10 and 15 s, then at 45, 75 and so
// on.
constexpr int kFastPolls = 3;
constexpr int kFastPollSeconds = 5;
constexpr int kSlowPollSeconds = 30;
constexpr int kLabelMax = 40;

// Measured from the moment the last report was sent, not from its answer.
constexpr qint64 kReportRetryMs = 60000;

} // namespace

// Without a machine id there is no polling. A new call replaces the pending delay, so the last
// caller decides when the next poll comes.
void Engine::schedulePoll(int seconds) {
    if (serial.isEmpty())
        return;
    pollTimer->start(seconds * 1000);
}

// Polling is a chain: this sends one poll and onPollFinished arms the timer for the next. In phase
// Enrolled the chain ends here, with neither a poll nor a new timer.
void Engine::onPollTimer() {
    if (phase == Claiming) {
        // The claim may fail, and then nothing else would ever poll again.
        schedulePoll(kSlowPollSeconds);
        return;
    }
    if (phase == Unenrolled || phase == Waiting)
        enroll->poll();
}

// A refusal is answered at once under the caller's id and leaves the phase and the last error
// untouched. Once the request is out, nothing is answered under that id: onClaimFinished reports
// the outcome with id 0.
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
    // Set before the request goes out: onClaimFinished drops an answer that finds another phase.
    phase = Claiming;
    enrollError.clear();
    log(QStringLiteral("info"), QStringLiteral("Claiming code %1 at %2")
                                    .arg(maskEnrollCode(normalised), redactUrl(enroll->baseUrl)));
    // Whitespace is collapsed before the cut, so padding does not use up the 40 characters.
    const QString shortLabel = label.simplified().left(kLabelMax);
    // The key of the configuration held now, else the one unenroll or the stored file left behind.
    // It is empty on a computer that never had either.
    const QString pubkey = configured() ? wgPublicKey(config.privateKey) : previousPublicKey;
    enroll->claim(normalised, pubkey, shortLabel);
}

// An accepted code leads to Waiting only if its role is CLIENT or empty. A router's code and a
// refusal both fall back to the phase held before, with the reason in enrollError. In each case
// the fields are set before started is looked at.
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
        // The first poll is due at once and replaces a slow one that onPollTimer may have armed
        // during the claim.
        schedulePoll(0);
        return;
    }
    // A failed claim does not touch a configuration already held. No poll is scheduled here: for
    // that onPollTimer keeps its timer going while a claim runs.
    phase = configured() ? Enrolled : Unenrolled;
    if (ok) {
        // Both values go in with one arg() call, so a "%2" inside the role text sent by the server
        // is not taken for a placeholder.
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
    // An answer that was under way when a configuration was accepted must not start the polling
    // again. A configuration is still taken in.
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
        // The delay is chosen before the count drops, as in the NoConfig case: with one fast poll
        // left, this wait is still 5 s and the following one 30 s.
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

// Only an accepted configuration leaves early. The other outcomes put their reason in enrollError
// and share the log line, the phase and the slow retry at the end.
void Engine::onPollConfig(const QString& body) {
    switch (detectConfigKind(body)) {
    case ConfigKind::Client: {
        QString error;
        // acceptConfig has stopped the timer and set the phase; going on to the end would arm the
        // timer again.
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
    // The refused text has replaced nothing, so a configuration already held stays in force and
    // the phase with it. Without one the engine goes to Unenrolled, where onPollTimer still polls.
    if (!configured())
        phase = Unenrolled;
    schedulePoll(kSlowPollSeconds);
}

// The common way in for polled and imported configurations. Parsing and writing come first, so a
// failure of either returns false with the engine's fields unchanged. A client number of 0 marks a
// text that did not parse; error may be null.
bool Engine::acceptConfig(const QString& text, const QString& src, QString* error) {
    QString parseError;
    const WgConfig parsed = parseWgConfig(text, &parseError);
    if (parsed.clientNumber == 0) {
        if (error)
            *error = parseError;
        return false;
    }
    QString writeError;
    // The file is what loadStoredConfig reads at the next start. Memory follows only once it is
    // written, so the two do not part when the write fails.
    if (!platform->writeSecretFile(dataPath(kClientConf), text.toUtf8(), &writeError)) {
        if (error)
            *error = writeError;
        return false;
    }
    // Must be worked out before config is overwritten. Going from client 7 to client 9 is a
    // change; a new text for client 7, or a first configuration, is not, and then the path state
    // is kept.
    const bool changed = configured() && config.clientNumber != parsed.clientNumber;
    config = parsed;
    configText = text;
    source = src;
    enrolledAt = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
    // Only an enrolled configuration owes the server a report; an imported one counts as reported
    // from the start.
    reported = src != QLatin1String("enroll");
    applied = false;
    endpointAddr = 0;
    phase = Enrolled;
    claimedNumber = 0;
    enrollError.clear();
    // A new configuration cancels an earlier wish to stay disconnected, and saveState below stores
    // that.
    wantConnected = true;
    pollTimer->stop();
    pollsLeft = 0;
    if (changed)
        resetPathState();
    // Comes after the assignments above, since it writes reported, source, enrolledAt and
    // wantConnected as they stand now.
    saveState();
    log(QStringLiteral("info"),
        QStringLiteral("Configuration %1: client %2 (10.0.0.%2), server %3")
            .arg(src == QLatin1String("enroll") ? QStringLiteral("received")
                                                : QStringLiteral("imported"))
            .arg(config.clientNumber)
            .arg(config.endpoint()));
    return true;
}

// The kind is checked first only to give a router file a clear message; other unsuitable texts get
// the parser's error from acceptConfig. An import during a claim is allowed: it sets Enrolled, and
// the claim's answer is then ignored.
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

// The tunnel goes first, then the files, and the fields last. If the configuration file cannot be
// deleted, the engine keeps its configuration and phase, although teardown has already run.
void Engine::unenroll(int id) {
    teardown();
    if (configured()) {
        // Derived while the private key is still in config. The next claim sends this public key;
        // failing to save it costs a warning, not the unenrollment.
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
    // A leftover here is only a warning: loadStoredConfig does not get as far as the state file
    // without a configuration.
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
    // Leaving Claiming this way also makes onClaimFinished drop the answer to a claim still under
    // way.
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

// Sends one report for an enrolled configuration once it is applied, and tries again after
// failures. With the last attempt at t = 100000, the next can go out from 160000 on.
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
    // Cleared before the check of started: an answer arriving after "stop" would otherwise leave
    // the flag set and block later reports.
    reportBusy = false;
    // After "stop" the report is simply made again after the next start.
    if (!started)
        return;
    if (ok) {
        reported = true;
        // Stored at once, so that a restart does not report the same enrollment again.
        saveState();
        log(QStringLiteral("info"), QStringLiteral("Reported to the cabinet"));
    } else {
        logOnce(QStringLiteral("report"), QStringLiteral("warn"),
                QStringLiteral("Report to the cabinet failed: %1").arg(message));
    }
}

} // namespace qelmor
