#pragma once

#include "EngineController.h"

namespace qelmor {
class Engine;
}

// The engine inside this process, for a client that runs as root.
class InProcessController : public EngineController {
    Q_OBJECT
public:
    using EngineController::EngineController;
    ~InProcessController() override;

    void start() override;
    bool isRunning() const override;
    void send(const QJsonObject& command) override;
    void stopBlocking() override;
    QString kind() const override;

private:
    qelmor::Engine* engine = nullptr;
};
