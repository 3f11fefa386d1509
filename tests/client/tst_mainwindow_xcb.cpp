#include "fakecontroller.h"
#include "loopbackfeed.h"

#include "ConnectTab.h"
#include "Format.h"
#include "LatencyChip.h"
#include "LogStore.h"
#include "MainWindow.h"
#include "NetworkMapView.h"
#include "ReserveTab.h"
#include "Theme.h"
#include "TrayIcon.h"
#include <QJsonArray>
#include <QLabel>
#include <QTableWidget>

#include "support/testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Two routers; path words per router 3 and 12.
QJsonObject withPaths(const QString& three, const QString& twelve) {
    QJsonObject status = statusFor(QStringLiteral("connected"));
    status.insert(QStringLiteral("boards"),
                  QJsonArray{QJsonObject{{"prefix", "192.168.3.0/24"}, {"path", three}},
                             QJsonObject{{"prefix", "192.168.12.0/24"}, {"path", twelve}}});
    return status;
}

// A status captured from the engine where there is one for the state, else a small one.
QJsonObject capturedStatus(const QString& state) {
    QFile file(QStringLiteral(QELMOR_STATUS_FIXTURES "/%1.json").arg(state));
    if (!file.open(QIODevice::ReadOnly))
        return statusFor(state);
    QJsonObject status = QJsonDocument::fromJson(file.readAll()).object();
    status.insert(QStringLiteral("evt"), QStringLiteral("status"));
    return status;
}

struct Rig {
    Rig()
        : controller(new FakeController)
        , dialogs(new ScriptedDialogs) {
        window.reset(new MainWindow(controller.get(), &store, nullptr));
        window->setDialogs(std::unique_ptr<Dialogs>(dialogs));
    }
    LogStore store;
    std::unique_ptr<FakeController> controller;
    ScriptedDialogs* dialogs;
    std::unique_ptr<MainWindow> window;
};

} // namespace

// The window on a real X server with a real system tray (trayer).
class TestMainWindowXcb : public QObject {
    Q_OBJECT
private slots:
    void init();
    void screenshots();
    void trayStateAndTooltip_data();
    void trayStateAndTooltip();
    void trayClickToggles();
    void closeHidesWithTray();
    void trayHiddenViewsCatchUp();
    void pathNotifications();
    void changesWhileAMessageIsShown();
    void errorNotifications();
};

void TestMainWindowXcb::init() {
    QSettings settings;
    settings.clear();
    pointFeedAtLoopback(settings);
}

void TestMainWindowXcb::screenshots() {
    const QString folder = QStringLiteral(QELMOR_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(folder));
    for (const QString& state : allStates()) {
        Rig rig;
        rig.window->show();
        rig.window->startEngine();
        rig.controller->emitEvent(capturedStatus(state));
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 5000));
        const QString file = QStringLiteral("%1/mainwindow-%2.png").arg(folder, state);
        QVERIFY(rig.window->grab().save(file));
        if (state != QLatin1String("connected"))
            continue;
        // The other tabs once, with a journal line.
        rig.controller->emitEvent(QJsonObject{{"evt", "log"},
                                              {"level", "info"},
                                              {"msg", "Tunnel up"},
                                              {"ts", "2026-12-19T07:00:01"}});
        auto* tabs = rig.window->findChild<QTabWidget*>();
        const QStringList names{"network", "journal", "reserve"};
        for (int i = 1; i <= 3; ++i) {
            tabs->setCurrentIndex(i);
            QVERIFY(rig.window->grab().save(
                QStringLiteral("%1/mainwindow-connected-%2.png").arg(folder, names.at(i - 1))));
        }
    }
    // The banner of a helper that ended, with its Retry button.
    Rig rig;
    rig.window->show();
    rig.window->startEngine();
    rig.controller->fail(QStringLiteral("The network helper stopped (exit code 1)."), true);
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 5000));
    QVERIFY(rig.window->grab().save(folder + QStringLiteral("/mainwindow-helper-ended.png")));
}

void TestMainWindowXcb::trayStateAndTooltip_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("tray");
    QTest::addColumn<QString>("connectText");
    QTest::addColumn<bool>("connectEnabled");
    QTest::newRow("unbound") << "unbound" << 0 << "Connect" << false;
    QTest::newRow("waiting") << "waiting" << 0 << "Connect" << false;
    QTest::newRow("disconnected") << "disconnected" << 0 << "Connect" << true;
    QTest::newRow("standby") << "standby" << 2 << "Disconnect" << true;
    QTest::newRow("connecting") << "connecting" << 0 << "Disconnect" << true;
    QTest::newRow("connected") << "connected" << 1 << "Disconnect" << true;
    QTest::newRow("error") << "error" << 3 << "Connect" << true;
}

void TestMainWindowXcb::trayStateAndTooltip() {
    QFETCH(QString, state);
    QFETCH(int, tray);
    QFETCH(QString, connectText);
    QFETCH(bool, connectEnabled);
    Rig rig;
    TrayIcon* icon = rig.window->trayIcon();
    QVERIFY(icon);
    QVERIFY(icon->isVisible());
    // Before the engine runs there is nothing to show but the error colour.
    QCOMPARE(icon->state, TrayIcon::State::Error);
    rig.window->startEngine();
    rig.controller->emitEvent(statusFor(state));
    QCOMPARE(int(icon->state), tray);
    QVERIFY(icon->toolTip().startsWith(QStringLiteral("QELMOR Client\n")));
    auto* action = rig.window->findChild<QAction*>(QStringLiteral("trayConnectAction"));
    QCOMPARE(action->text(), connectText);
    QCOMPARE(action->isEnabled(), connectEnabled);
    action->trigger();
    const QString sent = rig.controller->commandNames().value(1);
    QCOMPARE(sent, connectEnabled ? connectText.toLower() : QString());
    // With radio paths a connected computer shows the radio colour.
    if (state == QLatin1String("connected")) {
        rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
        QCOMPARE(icon->state, TrayIcon::State::Radio);
    }
}

void TestMainWindowXcb::trayClickToggles() {
    Rig rig;
    TrayIcon* icon = rig.window->trayIcon();
    QVERIFY(icon);
    emit icon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(rig.window->isVisible());
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!rig.window->isVisible());
    emit icon->activated(QSystemTrayIcon::Context);
    QVERIFY(!rig.window->isVisible());
    rig.window->showMinimized();
    emit icon->activated(QSystemTrayIcon::Trigger);
    QTRY_VERIFY_WITH_TIMEOUT(!rig.window->isMinimized(), 5000);
    QVERIFY(rig.window->isVisible());
}

void TestMainWindowXcb::closeHidesWithTray() {
    Rig rig;
    rig.window->startEngine();
    rig.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 5000));
    rig.window->close();
    QVERIFY(!rig.window->isVisible());
    QCOMPARE(rig.controller->stops, 0);
    // Without a visible tray icon the same close quits.
    rig.window->trayIcon()->hide();
    rig.window->show();
    rig.window->close();
    QCOMPARE(rig.controller->stops, 1);
}

void TestMainWindowXcb::trayHiddenViewsCatchUp() {
    // A minute of statuses while the window lives in the tray: the tray follows each one, the
    // tabs and the map do nothing until shown, and then show the latest at once, as views fed
    // every status do.
    Rig rig;
    TrayIcon* icon = rig.window->trayIcon();
    QVERIFY(icon);
    auto* tabs = rig.window->findChild<QTabWidget*>();
    auto* connection = rig.window->findChild<ConnectTab*>();
    auto* reserve = rig.window->findChild<ReserveTab*>();
    auto* map = rig.window->findChild<NetworkMapView*>();
    QVERIFY(tabs && connection && reserve && map);
    ConnectTab connectionSeen(connection->hostName, nullptr);
    ReserveTab reserveSeen;
    rig.window->startEngine();
    QJsonObject status = capturedStatus(QStringLiteral("connected"));
    for (int i = 0; i < 60; ++i) {
        QJsonObject wg = status.value("wg").toObject();
        wg.insert("handshakeAgeSec", i);
        wg.insert("rx", 252 + 5000 * i);
        wg.insert("probeReplies", 2 + i);
        status.insert("wg", wg);
        if (i == 59) // the last one moves the board to the VPN
            status.insert("boards",
                          QJsonArray{QJsonObject{{"prefix", "192.168.3.0/24"}, {"path", "vpn"}}});
        rig.controller->emitEvent(status);
        connectionSeen.updateStatus(status);
        reserveSeen.updateStatus(status);
    }
    QCOMPARE(icon->state, TrayIcon::State::Vpn);
    QCOMPARE(icon->toolTip(), QStringLiteral("QELMOR Client\n%1").arg(connectionSeen.stateText()));
    QVERIFY(connection->subtitleLabel->text() != connectionSeen.subtitleLabel->text());
    QVERIFY(reserve->stateLabel->text() != reserveSeen.stateLabel->text());
    QVERIFY(map->isBehind());

    rig.window->showAndRaise();
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(connection->titleLabel->text(), connectionSeen.titleLabel->text());
    QCOMPARE(connection->subtitleLabel->text(), connectionSeen.subtitleLabel->text());
    QCOMPARE(connection->addressValue->text(), connectionSeen.addressValue->text());
    QCOMPARE(connection->trafficValue->text(), connectionSeen.trafficValue->text());
    QCOMPARE(connection->latencyChip->probes.values, connectionSeen.latencyChip->probes.values);
    QVERIFY(map->isBehind()); // on a page not shown yet
    tabs->setCurrentIndex(1);
    QVERIFY(!map->isBehind());
    QCOMPARE(map->internals().status, status);
    tabs->setCurrentIndex(3);
    QCOMPARE(reserve->stateLabel->text(), reserveSeen.stateLabel->text());
    QCOMPARE(reserve->neighbourTable->rowCount(), reserveSeen.neighbourTable->rowCount());
}

void TestMainWindowXcb::pathNotifications() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("vpn")));
    QVERIFY(rig.dialogs->shown.isEmpty());
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 1);
    const QString expected =
        QStringLiteral("notify|Path changed|%1\n%2|1|4000")
            .arg(QStringLiteral("Router 12: VPN → radio"), QStringLiteral("Router 3: VPN → radio"));
    QCOMPARE(rig.dialogs->shown.at(0).section(u'|', 0, 1), QStringLiteral("notify|Path changed"));
    const QStringList lines = rig.dialogs->shown.at(0).section(u'|', 2, 2).split(u'\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(lines.at(0) < lines.at(1), qPrintable(expected));
    QVERIFY(lines.at(0).endsWith(QStringLiteral(": VPN → radio")));
    QVERIFY(lines.at(0).contains(QStringLiteral("12")));
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 1);
    // The message has gone from the screen: the next one carries only its own change.
    auto* shownFor = rig.window->findChild<QTimer*>(QStringLiteral("pathNoticeTimer"));
    QVERIFY(shownFor && shownFor->isActive());
    QCOMPARE(shownFor->interval(), 4000);
    shownFor->stop();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 2);
    QVERIFY(rig.dialogs->shown.at(1).contains(QStringLiteral(": radio → VPN|1|4000")));
    // After a failure the first status announces nothing.
    rig.controller->fail(QStringLiteral("gone"), true);
    rig.dialogs->shown.clear();
    rig.window->startEngine();
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
    QVERIFY(rig.dialogs->shown.isEmpty());
}

void TestMainWindowXcb::changesWhileAMessageIsShown() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("vpn")));
    const auto text = [&rig](int i) { return rig.dialogs->shown.at(i).section(u'|', 2, 2); };
    const QString three = fmt::boardName(QStringLiteral("192.168.3.0/24"));
    const QString twelve = fmt::boardName(QStringLiteral("192.168.12.0/24"));
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
    QCOMPARE(rig.dialogs->shown.size(), 1);
    QCOMPARE(text(0), three + QStringLiteral(": VPN → radio"));
    // A second later, while the first message is on screen: one message with both changes.
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 2);
    QStringList both{three + QStringLiteral(": VPN → radio"),
                     twelve + QStringLiteral(": VPN → radio")};
    std::sort(both.begin(), both.end());
    QCOMPARE(text(1), both.join(u'\n'));
    // A board that changes back shows its latest path once.
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 3);
    QStringList latest{three + QStringLiteral(": radio → VPN"),
                       twelve + QStringLiteral(": VPN → radio")};
    std::sort(latest.begin(), latest.end());
    QCOMPARE(text(2), latest.join(u'\n'));
    // Once it has gone, the next message starts afresh.
    auto* shownFor = rig.window->findChild<QTimer*>(QStringLiteral("pathNoticeTimer"));
    QVERIFY(shownFor);
    QSignalSpy gone(shownFor, &QTimer::timeout);
    rig.window->pathNoticeMs = 50;
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("vpn")));
    QCOMPARE(rig.dialogs->shown.size(), 4);
    QVERIFY(gone.wait(5000));
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
    QCOMPARE(rig.dialogs->shown.size(), 5);
    QCOMPARE(text(4), three + QStringLiteral(": VPN → radio"));
}

void TestMainWindowXcb::errorNotifications() {
    Rig rig;
    rig.window->startEngine();
    const QString once = QStringLiteral("notify|QELMOR Client|No handshake with the hub|%1|6000")
                             .arg(int(QSystemTrayIcon::Critical));
    for (int i = 0; i < 3; ++i)
        rig.controller->emitEvent(statusFor(QStringLiteral("error")));
    QCOMPARE(rig.dialogs->shown, QStringList{once});
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    rig.controller->emitEvent(statusFor(QStringLiteral("error")));
    QCOMPARE(rig.dialogs->shown, (QStringList{once, once}));
    // A failure while hidden goes to the tray too.
    rig.controller->fail(QStringLiteral("The network helper crashed."), true);
    QCOMPARE(rig.dialogs->shown.last(),
             QStringLiteral("notify|QELMOR Client|The network helper crashed.|%1|6000")
                 .arg(int(QSystemTrayIcon::Critical)));
}

// Stands in when the X server or the tray cannot run here.
class MissingTools : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QSKIP("Xvfb or trayer is not installed (xvfb, trayer)"); }
};

// Starts Xvfb on a free display and trayer on it, runs the tests on xcb, ends both by pid.
int main(int argc, char** argv) {
    const QString xvfb = testsupport::findSystemProgram(QStringLiteral("Xvfb"));
    const QString trayer = testsupport::findSystemProgram(QStringLiteral("trayer"));
    if (xvfb.isEmpty() || trayer.isEmpty()) {
        QApplication app(argc, argv);
        MissingTools skipped;
        return QTest::qExec(&skipped, argc, argv);
    }
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    // -displayfd 1: Xvfb picks a free display itself and prints its number once it accepts
    // clients, so two tests started together never share or fight over one.
    QProcess server;
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    if (!server.waitForStarted(5000))
        return 1;
    QByteArray number;
    QDeadlineTimer ready(15000);
    while (!number.contains('\n') && !ready.hasExpired() && server.state() == QProcess::Running) {
        server.waitForReadyRead(int(qMax<qint64>(1, ready.remainingTime())));
        number += server.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        std::fprintf(stderr, "Xvfb did not report a display\n");
        server.kill();
        server.waitForFinished(5000);
        return 1;
    }
    qputenv("DISPLAY", ":" + number.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QProcess tray;
    tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--width"),
                        QStringLiteral("10")});
    tray.waitForStarted(5000);
    int rc = 1;
    {
        QApplication app(argc, argv);
        QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
        QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
        theme::apply(app);
        QDeadlineTimer trayReady(10000);
        while (!QSystemTrayIcon::isSystemTrayAvailable() && !trayReady.hasExpired())
            QTest::qWait(50);
        TestMainWindowXcb test;
        rc = QTest::qExec(&test, argc, argv);
    }
    tray.terminate();
    tray.waitForFinished(5000);
    server.terminate();
    server.waitForFinished(5000);
    return rc;
}

#include "tst_mainwindow_xcb.moc"
