/*
 * Links the client to the engine over one of two transports: a child process exchanging JSON
 * lines, or an engine object in this process. Either way start() does nothing while one is
 * running, event() carries what the engine says, and commands sent with none running are dropped.
 * The process variant answers later, through QProcess signals: started() waits for the first
 * parsed output, and failed() follows a failed launch or an end nobody asked for. The in-process
 * variant emits started() inside start(), so listeners must be connected before that call.
 */
#include "EngineController.h"

#include "core/engine.h"
#include "core/platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>

namespace {

const QString kLibexecHelper = QStringLiteral("/usr/libexec/qelmor-client-helper");

} // namespace

EngineController* EngineController::create(QObject* parent) {
    // The effective user id decides, so a client started through sudo gets the in-process engine.
    if (geteuid() != 0)
        return new HelperController(parent);
    return new InProcessController(parent);
}

HelperController::HelperController(QObject* parent)
    : EngineController(parent) {}

// Can block for about 9 s (5 + 3 + 1) when the helper does not react.
HelperController::~HelperController() {
    stopBlocking();
}

// The environment variable wins, then the installed helper for a client in /usr/bin, then one
// beside the client. The last fallback is returned without checking that it exists, so a missing
// helper shows only at launch.
QString HelperController::helperPath() {
    const QString fromEnv = qEnvironmentVariable("QELMOR_CLIENT_HELPER");
    if (!fromEnv.isEmpty())
        return fromEnv;
    const QString ownDir = QCoreApplication::applicationDirPath();
    if (ownDir == QLatin1String("/usr/bin") && QFileInfo::exists(kLibexecHelper))
        return kLibexecHelper;
    const QString beside = ownDir + QStringLiteral("/qelmor-client-helper");
    if (QFileInfo::exists(beside))
        return beside;
    return kLibexecHelper;
}

void HelperController::start() {
    if (isRunning())
        return;
    if (process) {
        // Retry may come from a handler of the old process's own signals: let it finish first.
        process->disconnect(this);
        process->deleteLater();
    }
    process = new QProcess(this);
    reader = qelmor::protocol::LineReader();
    stopping = false;
    // Left true from an earlier run, it would suppress started() and make onFinished() take
    // pkexec's 126 or 127 for the helper's own code.
    outputSeen = false;

    // Standard output must hold nothing but protocol lines; error text is read apart and becomes
    // log events.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setReadChannel(QProcess::StandardOutput);
    connect(process, &QProcess::readyReadStandardOutput, this, &HelperController::onOutput);
    connect(process, &QProcess::readyReadStandardError, this, &HelperController::onErrorOutput);
    connect(process, &QProcess::finished, this, &HelperController::onFinished);
    connect(process, &QProcess::errorOccurred, this, &HelperController::onError);

    const QString path = helperPath();
    // Unset, 0 or not a number means pkexec; any other integer runs the helper with the client's
    // own rights.
    if (qEnvironmentVariableIntValue("QELMOR_CLIENT_HELPER_DIRECT") != 0)
        process->start(path, {}, QIODevice::ReadWrite);
    else
        process->start(QStringLiteral("pkexec"), {path}, QIODevice::ReadWrite);
}

// A process still starting counts as running, so a second start() during the pkexec prompt does
// nothing.
bool HelperController::isRunning() const {
    return process && process->state() != QProcess::NotRunning;
}

void HelperController::send(const QJsonObject& command) {
    if (!isRunning())
        return;
    process->write(qelmor::protocol::encode(command));
}

void HelperController::stopBlocking() {
    if (!isRunning())
        return;
    // Set before waiting, because waitForFinished() emits finished from within and onFinished()
    // would report the requested stop as a failure. It stays set until the next start().
    stopping = true;
    send({{QStringLiteral("cmd"), QStringLiteral("stop")}});
    if (process->waitForFinished(5000))
        return;
    process->closeWriteChannel();
    if (!process->waitForFinished(3000)) {
        process->kill();
        // Reaped, so that a Retry right after finds no helper running and starts one.
        process->waitForFinished(1000);
    }
}

QString HelperController::kind() const {
    return QStringLiteral("helper");
}

void HelperController::onOutput() {
    const QList<QJsonObject> objects = reader.feed(process->readAllStandardOutput());
    for (const QJsonObject& object : objects) {
        // One read may complete several objects or none. If the first yields three, started() goes
        // out once, ahead of the three events.
        if (!outputSeen) {
            outputSeen = true;
            emit started();
        }
        emit event(object);
    }
}

// Sends one log event per chunk read, which may span several lines. What pkexec itself prints
// arrives here too.
void HelperController::onErrorOutput() {
    const QString text = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
    if (text.isEmpty())
        return;
    // Made here, not by the engine: no "ts".
    emit event({{QStringLiteral("evt"), QStringLiteral("log")},
                {QStringLiteral("level"), QStringLiteral("warn")},
                {QStringLiteral("msg"), QStringLiteral("helper: ") + text}});
}

// An unrequested end is a failure even with exit code 0. The crash test precedes the one for 3
// because an exit code means nothing after a crash. A 126 after output falls through to the last
// text, "exit code 126".
void HelperController::onFinished(int exitCode, QProcess::ExitStatus status) {
    if (stopping)
        return;
    QString reason;
    // pkexec answers 126 when the dialog was dismissed and 127 when not authorised; once the
    // helper itself has spoken, those are its own exit codes.
    if (!outputSeen && exitCode == 126)
        reason = tr("Administrator rights are needed to manage the tunnel and routes; the request "
                    "was cancelled.");
    else if (!outputSeen && exitCode == 127)
        reason = tr("Not authorised to start the network helper. Ask an administrator to add you "
                    "to the \"qelmor\" group.");
    else if (status == QProcess::CrashExit)
        reason = tr("The network helper crashed.");
    else if (exitCode == 3)
        reason = tr("The network part is already running for another user of this computer. "
                    "Quit the client there first.");
    else
        reason = tr("The network helper stopped (exit code %1).").arg(exitCode);
    emit failed(reason, true);
}

void HelperController::onError(QProcess::ProcessError error) {
    // Everything but a failed start ends in finished, which reports it.
    if (error != QProcess::FailedToStart)
        return;
    // execvp's "No such file or directory" names neither the program nor what to do.
    if (process->program() == QLatin1String("pkexec") &&
        QStandardPaths::findExecutable(QStringLiteral("pkexec")).isEmpty()) {
        emit failed(tr("pkexec is needed to start the network helper: install the package "
                       "\"pkexec\"."),
                    false);
        return;
    }
    // Reached when the helper is launched directly, or when pkexec is found but cannot be run.
    emit failed(tr("Cannot start %1: %2").arg(process->program(), process->errorString()), false);
}

InProcessController::InProcessController(QObject* parent)
    : EngineController(parent) {}

InProcessController::~InProcessController() {
    stopBlocking();
}

void InProcessController::start() {
    if (engine)
        return;
    engine = new qelmor::Engine(qelmor::createNetPlatform(), nullptr);
    // Connected before started() is emitted, so a command sent from a started() handler already
    // has its events passed on.
    connect(engine, &qelmor::Engine::event, this, &EngineController::event);
    emit started();
}

bool InProcessController::isRunning() const {
    return engine != nullptr;
}

void InProcessController::send(const QJsonObject& command) {
    if (engine)
        engine->handleCommand(command);
}

// The stop command is handled before the delete, so its events still reach listeners. Clearing the
// pointer lets start() build a new engine and makes a repeated call, such as the destructor's,
// harmless.
void InProcessController::stopBlocking() {
    if (!engine)
        return;
    engine->handleCommand({{QStringLiteral("cmd"), QStringLiteral("stop")}});
    delete engine;
    engine = nullptr;
}

QString InProcessController::kind() const {
    return QStringLiteral("in-process");
}
