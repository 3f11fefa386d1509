/*
 * Runs the main window, its tray icon and its dialogs on an X server that main starts for the run,
 * and checks what a user would see. Most tests build a Rig, call startEngine and feed JSON events
 * to the fake controller, then read the effects back from widgets, the tray state, the sent
 * commands or the scripted dialogs. main has to set the environment, start the X server and the
 * tray and create the application, in that order, before the tests run. init resets the stored
 * settings before each test, so no test sees settings saved by another.
 */
#include "fakecontroller.h"
#include "looks.h"
#include "loopbackfeed.h"

#include "ConnectTab.h"
#include "Dialogs.h"
#include "Format.h"
#include "LatencyChip.h"
#include "LogStore.h"
#include "MainWindow.h"
#include "NetworkMapView.h"
#include "ReserveTab.h"
#include "Theme.h"
#include "TrayIcon.h"
#include "Updater.h"

#include "support/testsupport.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Two routers; path words per router 3 and 12.
QJsonObject withPaths(const QString& three, const QString& twelve) {
    QJsonObject status = statusFor(QStringLiteral("connected"));
    // insert replaces the whole "boards" value that statusFor may have set, so the status carries
    // exactly these two routers whatever the base status holds.
    status.insert(QStringLiteral("boards"),
                  QJsonArray{QJsonObject{{"prefix", "192.168.3.0/24"}, {"path", three}},
                             QJsonObject{{"prefix", "192.168.12.0/24"}, {"path", twelve}}});
    return status;
}

// A status captured from the engine where there is one for the state, else a small one.
QJsonObject capturedStatus(const QString& state) {
    QFile file(QStringLiteral(QELMOR_STATUS_FIXTURES "/%1.json").arg(state));
    // A state without a captured file is not an error: the test goes on with the small hand-made
    // status.
    if (!file.open(QIODevice::ReadOnly))
        return statusFor(state);
    // A file that is not a JSON object gives an empty object here, and the status then holds
    // nothing but the "evt" key added below.
    QJsonObject status = QJsonDocument::fromJson(file.readAll()).object();
    // The window receives this as an event, so the kind of event is set here whether or not the
    // capture has it.
    status.insert(QStringLiteral("evt"), QStringLiteral("status"));
    return status;
}

// A window wired to fakes. The member order matters: members are destroyed in reverse, so the
// window goes first, while the controller and the log store it was given by plain pointer still
// exist.
struct Rig {
    Rig()
        : controller(new FakeController)
        , dialogs(new ScriptedDialogs) {
        window.reset(new MainWindow(controller.get(), &store, nullptr));
        // Ownership of the scripted dialogs passes to the window here. The raw pointer stays for
        // reading what was shown and is valid as long as the window keeps these dialogs.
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
    void screenshots_data();
    void screenshots();
    void reserveColumnsVisible_data();
    void reserveColumnsVisible();
    void trayStateAndTooltip_data();
    void trayStateAndTooltip();
    void trayClickToggles();
    void closeHidesWithTray();
    void trayHiddenViewsCatchUp();
    void pathNotifications();
    void changesWhileAMessageIsShown();
    void errorNotifications();
    void balloonIsReadable();
    void dialogButtonsHaveNoIcons();
    void installCommandOnItsOwnLine();
    void silenceTurnsTheTrayRed();
};

// Qt Test calls this before every test function and again before every data row. The feed setting
// is written after the clear, which would otherwise wipe it. The default QSettings constructor
// relies on the organization and application names set in main.
void TestMainWindowXcb::init() {
    QSettings settings;
    settings.clear();
    pointFeedAtLoopback(settings);
}

void TestMainWindowXcb::screenshots_data() {
    looks::addRows();
}

// Every state in every size and language, for review.
void TestMainWindowXcb::screenshots() {
    QFETCH(QSize, size);
    QFETCH(qreal, ratio);
    QFETCH(QString, language);
    // Declared before any window, so it is still alive while the windows below are built, painted
    // and destroyed.
    const looks::Language catalogues(language);
    const QString folder = QStringLiteral(QELMOR_BINARY_DIR "/screenshots");
    // Later tests save their pictures into this same folder. Qt Test runs slots in the order of
    // their declaration, so in a full run it exists by then.
    QVERIFY(QDir().mkpath(folder));
    const QString suffix = looks::suffix(language, size, ratio);
    // One place builds the file names: state "connected" gives mainwindow-connected-, then the
    // suffix for language, size and ratio, then .png. The three-string arg fills all places in one
    // pass, so a percent sign inside a value is not taken for a place marker.
    const auto save = [&](QWidget* window, const QString& name) {
        return looks::grab(window, ratio)
            .save(QStringLiteral("%1/mainwindow-%2-%3.png").arg(folder, name, suffix));
    };
    for (const QString& state : allStates()) {
        // A fresh window for each state, so nothing left by the previous state can show up in the
        // picture.
        Rig rig;
        rig.window->resize(size);
        rig.window->show();
        rig.window->startEngine();
        rig.controller->emitEvent(capturedStatus(state));
        QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 5000));
        QVERIFY(save(rig.window.get(), state));
        if (state != QLatin1String("connected"))
            continue;
        // The other tabs once, with a journal line.
        rig.controller->emitEvent(QJsonObject{{"evt", "log"},
                                              {"level", "info"},
                                              {"msg", "Tunnel up"},
                                              {"ts", "2026-12-19T07:00:01"}});
        auto* tabs = rig.window->findChild<QTabWidget*>();
        const QStringList names{"network", "journal", "reserve"};
        // Tab 0 is the page already saved above, so the loop starts at 1 and the name is one
        // behind: tab 1 is "network", tab 3 is "reserve".
        for (int i = 1; i <= 3; ++i) {
            tabs->setCurrentIndex(i);
            QVERIFY(save(rig.window.get(), QStringLiteral("connected-") + names.at(i - 1)));
        }
    }
    // The banner of a helper that ended, with its Retry button.
    Rig rig;
    rig.window->resize(size);
    rig.window->show();
    rig.window->startEngine();
    // No status is sent before this failure, so the picture shows the banner on a window that has
    // had no data yet.
    rig.controller->fail(QStringLiteral("The network helper stopped (exit code 1)."), true);
    QVERIFY(QTest::qWaitForWindowExposed(rig.window.get(), 5000));
    QVERIFY(save(rig.window.get(), QStringLiteral("helper-ended")));
}

void TestMainWindowXcb::reserveColumnsVisible_data() {
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("language");
    // Width 0 is a marker for the window's own minimum width, which is known only once a window
    // exists. Its row is named "minimum"; the others carry the number, such as 360.
    for (const QString& language : looks::languages())
        for (int width : {0, 360, 380, 640, 1920})
            QTest::addRow("%s %s", qPrintable(language),
                          width ? qPrintable(QString::number(width)) : "minimum")
                << width << language;
}

// Every column of the neighbour table lies inside what the Reserve tab shows, from the window's
// minimum width up; in a narrow window the router column gives way.
void TestMainWindowXcb::reserveColumnsVisible() {
    QFETCH(int, width);
    QFETCH(QString, language);
    const looks::Language catalogues(language);
    Rig rig;
    MainWindow* window = rig.window.get();
    // Qt does not let a widget become narrower than its minimum, so the real width can exceed the
    // one asked for. Later checks therefore read window->width() and not the row's value.
    window->resize(width ? width : window->minimumWidth(), 640);
    window->show();
    window->startEngine();
    rig.controller->emitEvent(capturedStatus(QStringLiteral("connected")));
    auto* tabs = window->findChild<QTabWidget*>();
    tabs->setCurrentIndex(3);
    QVERIFY(QTest::qWaitForWindowExposed(window, 5000));
    QTableWidget* table = window->findChild<ReserveTab*>()->neighbourTable;
    // The geometry below means nothing until the table is laid out and has rows, so both are
    // waited for.
    QTRY_VERIFY_WITH_TIMEOUT(table->isVisible() && table->rowCount() > 0, 5000);
    // Delivers layout and resize events still in the queue; without it the column positions could
    // be those of an earlier layout.
    QCoreApplication::processEvents();
    auto* area = qobject_cast<QScrollArea*>(tabs->currentWidget());
    QVERIFY(area);
    // The part of the tab that can be seen, in window coordinates. The columns are mapped to the
    // same coordinates below so that the two rectangles can be compared.
    const QRect shown(area->viewport()->mapTo(window, QPoint(0, 0)), area->viewport()->size());
    // Nothing of the tab lies beyond the right edge either.
    QVERIFY2(window->findChild<ReserveTab*>()->width() <= area->viewport()->width(),
             qPrintable(QStringLiteral("%1 > %2")
                            .arg(window->findChild<ReserveTab*>()->width())
                            .arg(area->viewport()->width())));
    QHeaderView* header = table->horizontalHeader();
    for (int column = 0; column < table->columnCount(); ++column) {
        // Position and size are relative to the header's viewport and include any horizontal
        // scrolling, so a column that is scrolled or pushed out gets a rectangle outside that
        // viewport.
        const QRect section(header->sectionViewportPosition(column), 0, header->sectionSize(column),
                            header->height());
        const QRect inWindow(header->viewport()->mapTo(window, section.topLeft()), section.size());
        // Two different cuts are ruled out: the table cutting off a column itself, seen in the
        // header's viewport, and the scroll area cutting off part of the table, seen in the
        // window.
        QVERIFY2(header->viewport()->rect().contains(section) && shown.contains(inWindow),
                 qPrintable(QStringLiteral("%1 at %2..%3 of %4..%5 (window %6)")
                                .arg(table->horizontalHeaderItem(column)->text())
                                .arg(inWindow.left())
                                .arg(inWindow.right())
                                .arg(shown.left())
                                .arg(shown.right())
                                .arg(window->width())));
    }
    // The router column takes what the others leave: less than its texts in a narrow window.
    int wanted = 0;
    // The widest size hint in column 0 is the width at which no text is shortened.
    // itemDelegateForColumn returns null unless a delegate was set for that very column, so this
    // relies on the tab having installed one.
    for (int row = 0; row < table->rowCount(); ++row)
        wanted =
            std::max(wanted, table->itemDelegateForColumn(0)
                                 ->sizeHint(QStyleOptionViewItem(), table->model()->index(row, 0))
                                 .width());
    // Uses the real width, so the "minimum" row is checked here too if the minimum is 380 or less.
    // The strict comparison shows that the router column did shrink, which the loop above cannot
    // tell.
    if (window->width() <= 380)
        QVERIFY2(header->sectionSize(0) < wanted,
                 qPrintable(QStringLiteral("%1 of %2").arg(header->sectionSize(0)).arg(wanted)));
}

void TestMainWindowXcb::trayStateAndTooltip_data() {
    // The expected tray state is given as the number behind TrayIcon::State, so changing the order
    // of that enum breaks these rows. For example, 1 for "connected" is the value other tests name
    // State::Vpn.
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
    // Compared at once, with no waiting: emitEvent has to reach the tray before it returns.
    QCOMPARE(int(icon->state), tray);
    QVERIFY(icon->toolTip().startsWith(QStringLiteral("QELMOR Client\n")));
    auto* action = rig.window->findChild<QAction*>(QStringLiteral("trayConnectAction"));
    QCOMPARE(action->text(), connectText);
    QCOMPARE(action->isEnabled(), connectEnabled);
    action->trigger();
    // Index 1, because one command is expected to have been sent before the click. value() gives
    // an empty string when there is no second command, which is what a disabled action must lead
    // to. For "standby" the text "Disconnect" becomes the command "disconnect".
    const QString sent = rig.controller->commandNames().value(1);
    QCOMPARE(sent, connectEnabled ? connectText.toLower() : QString());
    // With radio paths a connected computer shows the radio colour.
    if (state == QLatin1String("connected")) {
        // One router on radio and one on VPN: a single radio path is enough to change the colour.
        rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
        QCOMPARE(icon->state, TrayIcon::State::Radio);
    }
}

void TestMainWindowXcb::trayClickToggles() {
    Rig rig;
    TrayIcon* icon = rig.window->trayIcon();
    QVERIFY(icon);
    // The signal is emitted by hand in place of a real click, so the test does not depend on where
    // the tray puts the icon. The window was never shown, so the first click must show it.
    emit icon->activated(QSystemTrayIcon::Trigger);
    QVERIFY(rig.window->isVisible());
    emit icon->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(!rig.window->isVisible());
    // A context click belongs to the menu and must leave the window as it is, here hidden.
    emit icon->activated(QSystemTrayIcon::Context);
    QVERIFY(!rig.window->isVisible());
    // A minimized window counts as visible for Qt, so a plain toggle on isVisible() would hide it;
    // the click has to bring it back instead. The state change may arrive later from the X server,
    // hence the waiting check.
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
    // The window is gone but the controller was not told to stop: the engine goes on behind the
    // tray icon.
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
    // Reference views that get every status directly. The window's own tabs must end up with the
    // same texts after being updated late.
    ConnectTab connectionSeen(connection->hostName, nullptr);
    ReserveTab reserveSeen;
    rig.window->startEngine();
    QJsonObject status = capturedStatus(QStringLiteral("connected"));
    for (int i = 0; i < 60; ++i) {
        QJsonObject wg = status.value("wg").toObject();
        wg.insert("handshakeAgeSec", i);
        // Values that differ in each status, so a view that missed some shows it. In the last one,
        // i is 59, rx is 295252 and probeReplies is 61.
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
    // Proves that the hidden tabs really skipped the work. Without these lines the test would also
    // pass if they were updated all the time, and the catching up would not be tested.
    QVERIFY(connection->subtitleLabel->text() != connectionSeen.subtitleLabel->text());
    QVERIFY(reserve->stateLabel->text() != reserveSeen.stateLabel->text());
    QVERIFY(map->isBehind());

    // From here on no further status is sent, so whatever the tabs show comes from the last one
    // the window kept.
    rig.window->showAndRaise();
    QCOMPARE(tabs->currentIndex(), 0);
    QCOMPARE(connection->titleLabel->text(), connectionSeen.titleLabel->text());
    QCOMPARE(connection->subtitleLabel->text(), connectionSeen.subtitleLabel->text());
    QCOMPARE(connection->addressValue->text(), connectionSeen.addressValue->text());
    QCOMPARE(connection->trafficValue->text(), connectionSeen.trafficValue->text());
    // The latency history must be complete, not just its latest value: the probes collected while
    // hidden have to match those of the view that saw all 60 statuses.
    QCOMPARE(connection->latencyChip->probes.values, connectionSeen.latencyChip->probes.values);
    QVERIFY(map->isBehind()); // on a page not shown yet
    tabs->setCurrentIndex(1);
    QVERIFY(!map->isBehind());
    // The map got the last status itself, including the changed boards, and not an earlier one.
    QCOMPARE(map->internals().status, status);
    tabs->setCurrentIndex(3);
    QCOMPARE(reserve->stateLabel->text(), reserveSeen.stateLabel->text());
    QCOMPARE(reserve->neighbourTable->rowCount(), reserveSeen.neighbourTable->rowCount());
    // In its place before anything paints it: below the state, not over the mode at the top.
    const int stateBottom =
        reserve->stateLabel->mapTo(reserve, QPoint(0, 0)).y() + reserve->stateLabel->height();
    QVERIFY(reserve->neighbourTable->isVisible());
    QVERIFY2(
        reserve->neighbourTable->mapTo(reserve, QPoint(0, 0)).y() >= stateBottom,
        qPrintable(QString::number(reserve->neighbourTable->mapTo(reserve, QPoint(0, 0)).y())));
}

void TestMainWindowXcb::pathNotifications() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("vpn")));
    // The first status has nothing to be compared with, so it sets the starting paths and
    // announces nothing.
    QVERIFY(rig.dialogs->shown.isEmpty());
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 1);
    // Used only as the failure text below. It also shows the form of a recorded message: kind,
    // title, text, icon number and time in milliseconds, separated by bars. Icon 1 is
    // QSystemTrayIcon::Information.
    const QString expected =
        QStringLiteral("notify|Path changed|%1\n%2|1|4000")
            .arg(QStringLiteral("Router 12: VPN → radio"), QStringLiteral("Router 3: VPN → radio"));
    QCOMPARE(rig.dialogs->shown.at(0).section(u'|', 0, 1), QStringLiteral("notify|Path changed"));
    const QStringList lines = rig.dialogs->shown.at(0).section(u'|', 2, 2).split(u'\n');
    QCOMPARE(lines.size(), 2);
    // The lines are ordered as text, not by number: "12" comes before "3" because the character 1
    // sorts before 3.
    QVERIFY2(lines.at(0) < lines.at(1), qPrintable(expected));
    QVERIFY(lines.at(0).endsWith(QStringLiteral(": VPN → radio")));
    QVERIFY(lines.at(0).contains(QStringLiteral("12")));
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("radio")));
    // The same paths again are no change, so the count stays at 1.
    QCOMPARE(rig.dialogs->shown.size(), 1);
    // The message has gone from the screen: the next one carries only its own change.
    auto* shownFor = rig.window->findChild<QTimer*>(QStringLiteral("pathNoticeTimer"));
    QVERIFY(shownFor && shownFor->isActive());
    QCOMPARE(shownFor->interval(), 4000);
    // stop() emits no timeout, so the window gets no signal that the message ended; it can only
    // find the timer inactive when the next change comes.
    shownFor->stop();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 2);
    QVERIFY(rig.dialogs->shown.at(1).contains(QStringLiteral(": radio → VPN|1|4000")));
    // After a failure the first status announces nothing.
    rig.controller->fail(QStringLiteral("gone"), true);
    // Forgets the messages so far, including one the failure itself may have produced, so that the
    // check below sees what the restart adds.
    rig.dialogs->shown.clear();
    rig.window->startEngine();
    // Both paths differ from the last status before the failure (VPN and radio), so a window that
    // still remembered it would announce two changes here.
    rig.controller->emitEvent(withPaths(QStringLiteral("radio"), QStringLiteral("vpn")));
    QVERIFY(rig.dialogs->shown.isEmpty());
}

void TestMainWindowXcb::changesWhileAMessageIsShown() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("vpn")));
    // The third field of a recorded message is its text, with one line per router.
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
    // The expected lines are sorted the same way as the window sorts them, so the test does not
    // depend on how boardName words a router.
    std::sort(both.begin(), both.end());
    QCOMPARE(text(1), both.join(u'\n'));
    // A board that changes back shows its latest path once.
    rig.controller->emitEvent(withPaths(QStringLiteral("vpn"), QStringLiteral("radio")));
    QCOMPARE(rig.dialogs->shown.size(), 3);
    // The line gives the router's latest step, radio to VPN. Measured from before the first
    // message it would be VPN to VPN, and the router would drop out of the message.
    QStringList latest{three + QStringLiteral(": radio → VPN"),
                       twelve + QStringLiteral(": VPN → radio")};
    std::sort(latest.begin(), latest.end());
    QCOMPARE(text(2), latest.join(u'\n'));
    // Once it has gone, the next message starts afresh.
    auto* shownFor = rig.window->findChild<QTimer*>(QStringLiteral("pathNoticeTimer"));
    QVERIFY(shownFor);
    // Set up before the message is shown, so that the short timeout cannot pass unseen.
    QSignalSpy gone(shownFor, &QTimer::timeout);
    // Must be set before the status that shows the message, as that is when the timer takes its
    // interval.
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
    // The place %1 takes the number of the Critical icon, which is 3, so the record ends in
    // |3|6000.
    const QString once = QStringLiteral("notify|QELMOR Client|No handshake with the hub|%1|6000")
                             .arg(int(QSystemTrayIcon::Critical));
    for (int i = 0; i < 3; ++i)
        rig.controller->emitEvent(statusFor(QStringLiteral("error")));
    // Three error statuses in a row give one message: it is entering the error state that is
    // announced, not each status that reports it.
    QCOMPARE(rig.dialogs->shown, QStringList{once});
    // Leaving the error state makes the next error news again, hence the second equal message.
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    rig.controller->emitEvent(statusFor(QStringLiteral("error")));
    QCOMPARE(rig.dialogs->shown, (QStringList{once, once}));
    // A failure while hidden goes to the tray too.
    rig.controller->fail(QStringLiteral("The network helper crashed."), true);
    QCOMPARE(rig.dialogs->shown.last(),
             QStringLiteral("notify|QELMOR Client|The network helper crashed.|%1|6000")
                 .arg(int(QSystemTrayIcon::Critical)));
}

void TestMainWindowXcb::balloonIsReadable() {
    // Qt's own balloon, as a tray without a notification service shows it: every text on it
    // stands out from the balloon's own background by at least 4.5:1.
    TrayIcon icon;
    icon.setState(TrayIcon::State::Vpn, QStringLiteral("QELMOR Client"));
    icon.show();
    QTRY_VERIFY_WITH_TIMEOUT(icon.isVisible(), 5000);
    if (!icon.supportsMessages())
        QSKIP("this tray shows no messages");
    icon.showMessage(QStringLiteral("Path changed"), QStringLiteral("Router 12: VPN → radio"),
                     QSystemTrayIcon::Information, 10000);
    QWidget* balloon = nullptr;
    const auto findBalloon = [&balloon] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            // QBalloonTip is a private class of Qt with no public header, so it is found by its
            // class name among the top-level widgets.
            if (w->inherits("QBalloonTip") && w->isVisible())
                balloon = w;
        }
        return balloon != nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findBalloon(), 5000);
    const QImage image = balloon->grab().toImage();
    QVERIFY(image.save(QStringLiteral(QELMOR_BINARY_DIR "/screenshots/tray-balloon.png")));
    int texts = 0;
    for (const QLabel* label : balloon->findChildren<QLabel*>()) {
        if (label->text().isEmpty() || !label->isVisible())
            continue;
        ++texts;
        // The grabbed image is in device pixels while the label's geometry is in logical ones.
        // With a ratio of 2, a label at (10, 5) starts at pixel (20, 10).
        const QRect r(label->mapTo(balloon, QPoint(0, 0)) * image.devicePixelRatio(),
                      label->size() * image.devicePixelRatio());
        // The background is the label's most common colour, the text its farthest from it.
        QHash<QRgb, int> counts;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                ++counts[image.pixel(x, y)];
        QRgb background = counts.constBegin().key();
        // Replaces the candidate only on a strictly higher count. The first key is just a starting
        // point, and it exists because a visible label with text covers some pixels.
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > counts.value(background))
                background = it.key();
        // 1 is the lowest contrast there is, that of two equal colours. Smoothed glyph edges lie
        // between text and background, so the maximum picks the full text colour.
        double best = 1;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            best = std::max(best, theme::contrast(QColor(it.key()), QColor(background)));
        QVERIFY2(best >= 4.5, qPrintable(QStringLiteral("%1: %2 on %3")
                                             .arg(label->text())
                                             .arg(best)
                                             .arg(QColor(background).name())));
    }
    // The title and the message. Without this count the loop would pass with no label checked at
    // all.
    QCOMPARE(texts, 2);
    // Tool tips carry the same pair of colours.
    const QPalette tips = QToolTip::palette();
    QVERIFY(theme::contrast(tips.color(QPalette::ToolTipText), tips.color(QPalette::ToolTipBase)) >=
            4.5);
    icon.hide();
}

void TestMainWindowXcb::dialogButtonsHaveNoIcons() {
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                    QMessageBox::Ok | QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    // show() does not block as exec() would, so the test can go on and look at the buttons.
    box.show();
    QVERIFY(QTest::qWaitForWindowExposed(&box));
    const QList<QAbstractButton*> buttons = box.buttons();
    // Makes sure the loop below has all four buttons to check.
    QCOMPARE(buttons.size(), 4);
    for (const QAbstractButton* button : buttons)
        QVERIFY2(button->icon().isNull(), qPrintable(button->text()));
}

void TestMainWindowXcb::installCommandOnItsOwnLine() {
    // The downloaded-update box: the install command whole on one line of its own, selectable.
    const QString path = QStringLiteral("/home/ann/Downloads/qelmor-client_0.3.0_amd64.deb");
    const QString command = Updater::installCommand(path);
    QString seen;
    int width = 0;
    int needed = 0;
    bool belowText = false;
    // Queued before the call below, which holds the test until the box is closed. The lambda then
    // runs in the box's own event loop; the locals it writes through references are still alive at
    // that point.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            if (auto* line = box->findChild<QLineEdit*>(QStringLiteral("command"))) {
                QVERIFY(QTest::qWaitForWindowExposed(box));
                // A line that can be edited counts as not found: the text stays empty and the
                // comparison with the command fails.
                seen = line->isReadOnly() ? line->text() : QString();
                // The inner width of the line against the width of the command in its own font: if
                // it fits, the whole command is seen without scrolling.
                width = line->contentsRect().width();
                needed = line->fontMetrics().horizontalAdvance(command);
                const QLabel* text = nullptr;
                for (const QLabel* l : box->findChildren<QLabel*>())
                    if (l->text().startsWith(Updater::installHint(path)))
                        text = l;
                // geometry() is relative to the parent, so this comparison holds as long as the
                // line and the label share one.
                belowText = text && line->geometry().top() >= text->geometry().bottom();
                box->grab().save(
                    QStringLiteral(QELMOR_BINARY_DIR "/screenshots/update-downloaded.png"));
            }
            // Closes the box so that messageWithButton returns. A box without a command line is
            // closed as well; seen then stays empty and the comparison below reports it.
            box->done(QMessageBox::Ok);
        }
    });
    Dialogs dialogs;
    dialogs.messageWithButton(nullptr, QStringLiteral("Update downloaded"),
                              Updater::installHint(path), QStringLiteral("Open folder"), command);
    QCOMPARE(seen, command);
    QVERIFY(belowText);
    QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
}

// Stands in when the X server or the tray cannot run here.
class MissingTools : public QObject {
    Q_OBJECT
private slots:
    // A skip in initTestCase ends the whole run without a failure, so the exit code stays 0 on a
    // machine that lacks the programs.
    void initTestCase() { QSKIP("Xvfb or trayer is not installed (xvfb, trayer)"); }
};

// An engine that stops sending statuses turns the tray red; the next status restores it.
void TestMainWindowXcb::silenceTurnsTheTrayRed() {
    Rig rig;
    TrayIcon* icon = rig.window->trayIcon();
    QVERIFY(icon);
    // Set before startEngine, so the short limit is in force from the first watch for silence.
    rig.window->silenceMs = 100;
    rig.window->startEngine();
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    QCOMPARE(icon->state, TrayIcon::State::Vpn);
    QTRY_COMPARE_WITH_TIMEOUT(icon->state, TrayIcon::State::Error, 5000);
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    // Checked with no event loop turn after the status, so the 100 ms limit cannot run out in
    // between.
    QCOMPARE(icon->state, TrayIcon::State::Vpn);
}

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
    // Set before anything reads the settings: init clears them before every test and would
    // otherwise do so in the user's own configuration folder. The temporary folder is removed when
    // main returns.
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    // -displayfd 1: Xvfb picks a free display itself and prints its number once it accepts
    // clients, so two tests started together never share or fight over one.
    QProcess server;
    server.start(xvfb,
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1920x1200x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
    if (!server.waitForStarted(5000))
        return 1;
    QByteArray number;
    QDeadlineTimer ready(15000);
    // Output can arrive in pieces, so only the line break shows that the number is complete: a
    // lone 9 could be the start of 99. The loop also ends if the server exits, rather than waiting
    // out the 15 seconds.
    while (!number.contains('\n') && !ready.hasExpired() && server.state() == QProcess::Running) {
        // At least 1 ms, and never a negative value, which would mean waiting without a limit.
        server.waitForReadyRead(int(qMax<qint64>(1, ready.remainingTime())));
        number += server.readAllStandardOutput();
    }
    if (!number.contains('\n')) {
        std::fprintf(stderr, "Xvfb did not report a display\n");
        server.kill();
        server.waitForFinished(5000);
        return 1;
    }
    // "99" and a line break become ":99". This has to be set before trayer starts, because a child
    // process inherits the environment of that moment, and before QApplication, which connects to
    // this display.
    qputenv("DISPLAY", ":" + number.trimmed());
    qputenv("QT_QPA_PLATFORM", "xcb");
    QProcess tray;
    tray.start(trayer, {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--width"),
                        QStringLiteral("10")});
    tray.waitForStarted(5000);
    int rc = 1;
    {
        // The inner block destroys the application, and with it the connection to the display,
        // before the server is stopped. A Qt program whose X connection breaks exits at once, and
        // the test result would be lost.
        QApplication app(argc, argv);
        // The default QSettings objects use these two names to find their file, so they are set
        // before the first init.
        QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
        QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
        theme::apply(app);
        QDeadlineTimer trayReady(10000);
        // trayer announces itself as the system tray some time after its process has started.
        // After 10 seconds the tests run anyway, and those that need a visible icon then fail.
        while (!QSystemTrayIcon::isSystemTrayAvailable() && !trayReady.hasExpired())
            QTest::qWait(50);
        TestMainWindowXcb test;
        rc = QTest::qExec(&test, argc, argv);
    }
    // The tray is a client of the server, so it is ended first and the server last. Waiting for
    // each lets it finish before its QProcess is destroyed, which would kill a process still
    // running.
    tray.terminate();
    tray.waitForFinished(5000);
    server.terminate();
    server.waitForFinished(5000);
    return rc;
}

#include "tst_mainwindow_xcb.moc"
