#pragma once

#include "ClientState.h"
#include "Updater.h"

#include <QHash>
#include <QJsonObject>
#include <QMainWindow>
#include <QSettings>
#include <QString>

#include <memory>

class ConnectTab;
class Dialogs;
class EngineController;
class LogStore;
class LogTab;
class NetworkFeed;
class NetworkTab;
class QAction;
class QLabel;
class QPushButton;
class QTimer;
class QTabWidget;
class QToolButton;
class ReserveTab;
class TrayIcon;

// The client's window: top bar, error banner, four tabs, menus, tray icon; turns user actions
// into engine commands and engine events into view updates.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow(EngineController* controller, LogStore* logStore, QWidget* parent = nullptr);
    // Needs its body where Dialogs is a complete type: std::unique_ptr<Dialogs> cannot delete a
    // class that is only forward-declared here.
    ~MainWindow() override;

    void showAndRaise();
    void startEngine();
    void claimOnStart(const QString& code);
    void send(const QJsonObject& command);
    void sendStart();
    void sendClaim(const QString& code, const QString& label);
    void importConfig();
    void requestDiag(const QString& path);
    void bindByCode();
    void checkUpdates(bool manual);
    bool autoconnect() const;
    void attachNetworkMap(QWidget* map);
    void quitApp();

    // Replaces the dialogs (tests answer them in advance); the window owns them.
    void setDialogs(std::unique_ptr<Dialogs> replacement);
    // Null until the member is assigned, so a caller that may run early has to test it.
    TrayIcon* trayIcon() const { return tray; }

    // The support-archive path of the command line; set by main before the event loop.
    QString diagPath;
    // How long a command-line archive waits for the engine's diagnostic answer.
    int diagTimeoutMs = 30000;
    // How long a path message stays on screen.
    int pathNoticeMs = 4000;
    // How long a running engine may go without a status before the window says it does not
    // answer; the engine sends one every second.
    int silenceMs = 10000;
    // What the program ends with: a command-line archive that could not be written fails it.
    int exitCode() const { return exitStatus; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void buildMenus();
    void onEvent(const QJsonObject& event);
    void onStatus(const QJsonObject& status);
    void notifyPathChanges(const QJsonObject& status);
    void notifyError(const client::Summary& summary);
    void onEngineFailed(const QString& reason, bool retry);
    void saveDiag(const QJsonObject& diag);
    void onSilence();
    void updateTray();
    void unbind();
    void trayConnect();
    void toggleAutostart(bool checked);
    void showAbout();
    bool trayMessagesShown() const;
    QString stateText() const;
    void offerUpdate(const Updater::Info& info);
    void updateDownloaded(const QString& path);
    void downloadEnded();
    void showOmitted();

    EngineController* controller;
    LogStore* logStore;
    QSettings settings;
    std::unique_ptr<Dialogs> dialogs;
    TrayIcon* tray = nullptr;
    QTabWidget* tabs = nullptr;
    ConnectTab* connectTab = nullptr;
    NetworkTab* networkTab = nullptr;
    LogTab* logTab = nullptr;
    ReserveTab* reserveTab = nullptr;
    QWidget* mapWidget = nullptr;
    NetworkFeed* feed = nullptr;
    QToolButton* menuButton = nullptr;
    QWidget* banner = nullptr;
    QLabel* bannerLabel = nullptr;
    QPushButton* retryButton = nullptr;
    QAction* bindAction = nullptr;
    QAction* unbindAction = nullptr;
    QAction* autostartAction = nullptr;
    QAction* autoconnectAction = nullptr;
    QAction* trayConnectAction = nullptr;
    QAction* quitAction = nullptr;
    Updater* updater = nullptr;
    bool manualUpdateCheck = false;
    QJsonObject lastStatus;
    client::Summary summary;
    QHash<QString, QString> lastPaths;
    // The lines of the path message on screen, by board; it stays while the timer runs.
    QHash<QString, QString> pathNotice;
    QTimer* pathNoticeTimer = nullptr;
    QString lastNotifiedError;
    QString pendingClaim;
    QString diagTarget;
    // A diagnostic answer is saved only when one was asked for, and only one per request.
    bool diagWanted = false;
    bool savingDiag = false;
    QTimer* silenceTimer = nullptr;
    bool engineSilent = false;
    bool quitting = false;
    bool engineStarted = false;
    bool statusSeen = false;
    int feedOmittedClients = 0;
    int feedOmittedLinks = 0;
    int nextId = 100;
    int exitStatus = 0;
    bool downloading = false;
    bool manualCheckWaiting = false;
};
