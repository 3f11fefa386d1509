#pragma once

#include "core/protocol.h"

#include <QJsonObject>
#include <QObject>
#include <QProcess>
#include <QString>

namespace qelmor {
class Engine;
}

// The client's one link to the network engine: a helper process or an engine in this process.
class EngineController : public QObject {
    Q_OBJECT
public:
    // A HelperController unless the client runs as root.
    static EngineController* create(QObject* parent);

    using QObject::QObject;

    virtual void start() = 0;
    virtual bool isRunning() const = 0;
    virtual void send(const QJsonObject& command) = 0;
    virtual void stopBlocking() = 0;
    // "helper" or "in-process".
    virtual QString kind() const = 0;

signals:
    void event(const QJsonObject& e);
    void started();
    void failed(const QString& reason, bool retry);
};

// The engine in qelmor-client-helper, started through pkexec (or directly) and spoken to in JSON
// lines over its standard input and output.
class HelperController : public EngineController {
    Q_OBJECT
public:
    explicit HelperController(QObject* parent = nullptr);
    ~HelperController() override;

    static QString helperPath();

    void start() override;
    bool isRunning() const override;
    void send(const QJsonObject& command) override;
    // Stop, then end of input after 5 s, then kill after 3 s more; blocks the caller meanwhile.
    void stopBlocking() override;
    QString kind() const override;

private:
    void onOutput();
    void onErrorOutput();
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onError(QProcess::ProcessError error);

    QProcess* process = nullptr;
    qelmor::protocol::LineReader reader;
    bool stopping = false;
    bool outputSeen = false;
};

// The engine inside the client, for a client that runs as root.
class InProcessController : public EngineController {
    Q_OBJECT
public:
    explicit InProcessController(QObject* parent = nullptr);
    ~InProcessController() override;

    void start() override;
    bool isRunning() const override;
    // Every event of the command has reached the listeners when this returns.
    void send(const QJsonObject& command) override;
    void stopBlocking() override;
    QString kind() const override;

private:
    qelmor::Engine* engine = nullptr;
};
