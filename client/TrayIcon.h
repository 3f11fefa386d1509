#pragma once

#include <QIcon>
#include <QSystemTrayIcon>

// The system-tray icon: the logo coloured by the connection state.
class TrayIcon : public QSystemTrayIcon {
    Q_OBJECT
public:
    enum class State : int { Idle = 0, Vpn = 1, Radio = 2, Error = 3 };

    explicit TrayIcon(QObject* parent = nullptr);

    void setState(State state, const QString& toolTip);
    static QIcon iconFor(State state);
    static QColor colourFor(State state);

    State state = State::Idle;
};
