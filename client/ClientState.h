#pragma once

#include <QColor>
#include <QHash>
#include <QJsonObject>
#include <QString>

// The client's condensed reading of one engine status object.
namespace client {

enum State : int { Unbound, Waiting, Disconnected, Standby, Connecting, Connected, Error };

struct Summary {
    State state = Unbound;
    bool hasStatus = false;
    bool enrolled = false;
    bool wantConnected = true;
    bool radioPath = false;
    int number = 0;
    QString error;
    int standbyRouter = 0;
    QString gateway;
    QString hostname;
};

Summary summarize(const QJsonObject& status);
// Router LAN prefix -> "radio" or "vpn".
QHash<QString, QString> paths(const QJsonObject& status);
QColor ringColor(State state);

} // namespace client
