/*
 * Declares an engine controller that keeps the engine in a child process and takes commands as
 * JSON objects through the common controller interface, so that callers need not know where the
 * engine runs.
 */
#pragma once

#include "EngineController.h"

#include "core/protocol.h"

class QProcess;

// Runs the privileged helper through pkexec (or directly) and speaks JSON lines with it.
class HelperController : public EngineController {
    Q_OBJECT
public:
    using EngineController::EngineController;
    ~HelperController() override;

    static QString helperPath();

    void start() override;
    bool isRunning() const override;
    void send(const QJsonObject& command) override;
    void stopBlocking() override;
    QString kind() const override;

private:
    void onOutput();
    void onError();
    void onFinished(int code, int status);
    void onStartError(int error);

    QProcess* process = nullptr;
    qelmor::protocol::LineReader reader;
    bool stopping = false;
    bool outputSeen = false;
};
