#include "EngineController.h"
#include "HelperController.h"
#include "InProcessController.h"

#include "core/engine.h"
#include "core/platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <unistd.h>

EngineController* EngineController::create(QObject* parent) {
    if (geteuid() != 0)
        return new HelperController(parent);
    return new InProcessController(parent);
}

HelperController::~HelperController() {
    stopBlocking();
}

QString HelperController::helperPath() {
    const QString env = QString::fromLocal8Bit(qgetenv("QELMOR_CLIENT_HELPER"));
    if (!env.isEmpty())
        return env;
    const QString installed = QStringLiteral("/usr/libexec/qelmor-client-helper");
    const QString dir = QCoreApplication::applicationDirPath();
    if (QFileInfo::exists(installed) && dir == QLatin1String("/usr/bin"))
        return installed;
    const QString beside = dir + QStringLiteral("/qelmor-client-helper");
    if (QFileInfo::exists(beside))
        return beside;
    return installed;
}

void HelperController::start() {
    if (isRunning())
        return;
    delete process;
    process = new QProcess(this);
    reader = qelmor::protocol::LineReader();
    stopping = false;
    outputSeen = false;
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setReadChannel(QProcess::StandardOutput);
    connect(process, &QProcess::readyReadStandardOutput, this, &HelperController::onOutput);
    connect(process, &QProcess::readyReadStandardError, this, &HelperController::onError);
    connect(process, &QProcess::finished, this,
            [this](int code, QProcess::ExitStatus status) { onFinished(code, int(status)); });
    connect(process, &QProcess::errorOccurred, this,
            [this](QProcess::ProcessError error) { onStartError(int(error)); });
    const QString path = helperPath();
    if (qEnvironmentVariableIntValue("QELMOR_CLIENT_HELPER_DIRECT") != 0)
        process->start(path, {}, QIODevice::ReadWrite);
    else
        process->start(QStringLiteral("pkexec"), {path}, QIODevice::ReadWrite);
}

bool HelperController::isRunning() const {
    return process && process->state() != QProcess::NotRunning;
}

void HelperController::send(const QJsonObject& command) {
    if (isRunning())
        process->write(qelmor::protocol::encode(command));
}

void HelperController::stopBlocking() {
    if (!isRunning())
        return;
    stopping = true;
    send(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("stop")}});
    if (process->waitForFinished(5000))
        return;
    process->closeWriteChannel();
    if (!process->waitForFinished(3000))
        process->kill();
}

QString HelperController::kind() const {
    return QStringLiteral("helper");
}

void HelperController::onOutput() {
    const QList<QJsonObject> objects = reader.feed(process->readAllStandardOutput());
    for (const QJsonObject& object : objects) {
        if (!outputSeen) {
            outputSeen = true;
            emit started();
        }
        emit event(object);
    }
}

void HelperController::onError() {
    const QString text = QString::fromLocal8Bit(process->readAllStandardError()).trimmed();
    if (text.isEmpty())
        return;
    emit event(QJsonObject{{QStringLiteral("evt"), QStringLiteral("log")},
                           {QStringLiteral("level"), QStringLiteral("warn")},
                           {QStringLiteral("msg"), QStringLiteral("helper: %1").arg(text)}});
}

void HelperController::onFinished(int code, int status) {
    if (stopping)
        return;
    QString reason;
    if (!outputSeen && code == 126)
        reason = tr("Administrator rights are needed to manage the tunnel and routes; the request "
                    "was cancelled.");
    else if (!outputSeen && code == 127)
        reason = tr("Not authorised to start the network helper. Ask an administrator to add you "
                    "to the \"qelmor\" group.");
    else if (status == QProcess::CrashExit)
        reason = tr("The network helper crashed.");
    else if (code == 3)
        reason = tr("The network part is already running for another user of this computer. Quit "
                    "the client there first.");
    else
        reason = tr("The network helper stopped (exit code %1).").arg(code);
    emit failed(reason, true);
}

void HelperController::onStartError(int error) {
    if (error != QProcess::FailedToStart)
        return;
    emit failed(tr("Cannot start %1: %2").arg(process->program(), process->errorString()), false);
}

InProcessController::~InProcessController() {
    stopBlocking();
}

void InProcessController::start() {
    if (engine)
        return;
    engine = new qelmor::Engine(qelmor::createNetPlatform(), nullptr);
    connect(engine, &qelmor::Engine::event, this, &EngineController::event, Qt::DirectConnection);
    emit started();
}

bool InProcessController::isRunning() const {
    return engine != nullptr;
}

void InProcessController::send(const QJsonObject& command) {
    if (engine)
        engine->handleCommand(command);
}

void InProcessController::stopBlocking() {
    if (!engine)
        return;
    engine->handleCommand(QJsonObject{{QStringLiteral("cmd"), QStringLiteral("stop")}});
    delete engine;
    engine = nullptr;
}

QString InProcessController::kind() const {
    return QStringLiteral("in-process");
}
