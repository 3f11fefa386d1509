#pragma once

#include "ClientState.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

class ConnectButton;
class LatencyChip;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class Sparkline;

// The first tab: the connection state around the round button, latency, details and traffic,
// and while the computer is not bound the box to bind it by code or import a configuration.
class ConnectTab : public QWidget {
    Q_OBJECT
public:
    explicit ConnectTab(QWidget* parent = nullptr);
    // hostName: the computer's name as the tab offers it (empty: it has none).
    ConnectTab(const QString& hostName, QWidget* parent);

    // QSysInfo's host name, trimmed and cut to 40 characters.
    static QString machineHostName();

    void updateStatus(const QJsonObject& status);
    void showResult(const QString& cmd, bool ok, const QString& message);
    QString stateText() const;
    void focusCode();
    QString claimLabel() const;
    void setMessage(const QString& text);
    // False once the engine has ended or could not start: nothing is starting then.
    void setEngineRunning(bool running);
    // The window lives on in the tray while hidden: the texts wait for the tab to be shown.
    void setWindowInTray(bool inTray) { windowInTray = inTray; }

    client::Summary summary;
    int lastState = 0;
    QString lastEnrollError;
    QString customName;
    int lastRtt = -1;
    int lastReplies = -1;
    int lastLost = -1;
    // A claim is out and its result has not come: a second one would only be refused.
    bool claimPending = false;
    // The engine has shown the claim under way, so a state without it means it ended.
    bool claimSeen = false;
    // The enrollment server's own time-out: no claim is out longer.
    int claimDeadlineMs = 15000;
    bool engineRunning = true;
    bool windowInTray = false;
    QString hostName;

    ConnectButton* connectButton = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* subtitleLabel = nullptr;
    LatencyChip* latencyChip = nullptr;
    QWidget* detailsBox = nullptr;
    QLabel* addressValue = nullptr;
    QLabel* serverValue = nullptr;
    QLabel* radioValue = nullptr;
    QLabel* trafficValue = nullptr;
    Sparkline* trafficChart = nullptr;
    QWidget* enrollBox = nullptr;
    QLineEdit* codeEdit = nullptr;
    QComboBox* nameMode = nullptr;
    QLineEdit* nameEdit = nullptr;
    QPushButton* bindButton = nullptr;
    QPushButton* importButton = nullptr;
    QLabel* messageLabel = nullptr;
    QTimer* claimTimer = nullptr;

protected:
    void showEvent(QShowEvent* event) override;

signals:
    void connectRequested();
    void disconnectRequested();
    void claimRequested(const QString& code, const QString& label);
    void importRequested();

private:
    // The status texts of the last status, put on the labels only while the tab is in sight.
    struct Texts {
        QString title;
        QString subtitle;
        QString address;
        QString server;
        QString radio;
        QString traffic;
    };
    void showTexts();

    Texts texts;
    bool textsPending = false;

    void applyNameMode();
    void updateClaimEnabled();
    void saveNameChoice();
    void submit();
    void endClaim();
    bool customMode() const;
};
