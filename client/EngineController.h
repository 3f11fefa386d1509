#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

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
