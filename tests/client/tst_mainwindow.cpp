/*
 * Drives MainWindow through its actions, tabs and public calls, and watches what leaves it:
 * commands to the engine controller, dialogs, journal entries, settings and saved archives. In
 * most tests a Rig joins the window to a FakeController, which records the commands sent and lets
 * the test emit events or failures, and to ScriptedDialogs, which records the boxes and gives
 * prepared answers. Settings have to be in place before the Rig is built or the engine started,
 * and init resets them before each row. Answers the window handles later from the event loop are
 * awaited with the QTRY macros. The last test runs the real helper process against a loopback
 * server.
 */
#include "fakecontroller.h"
#include "fulldisk.h"
#include "https_standin.h"
#include "loopbackfeed.h"
#include "releasesigner.h"

#include "Autostart.h"
#include "ConnectTab.h"
#include "DownloadDialog.h"
#include "EngineController.h"
#include "LogStore.h"
#include "MainWindow.h"
#include "NetworkFeed.h"
#include "NetworkMapScene.h"
#include "NetworkMapView.h"
#include "NetworkTab.h"
#include "ReserveTab.h"
#include "Updater.h"
#include "map/mapfixture.h"

#include "support/enrollserver.h"
#include "support/testsupport.h"

#include <QAction>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <signal.h>
#include <sys/stat.h>
#include <utility>

namespace {

// The window with its fake engine link and scripted dialogs.
struct Rig {
    // The window gets plain pointers to the controller and the store but takes over the dialogs,
    // so the raw dialogs pointer is kept for the test to script and read them.
    Rig()
        : controller(new FakeController)
        , dialogs(new ScriptedDialogs) {
        window.reset(new MainWindow(controller.get(), &store, nullptr));
        window->setDialogs(std::unique_ptr<Dialogs>(dialogs));
    }
    // The window goes first, because it still holds plain pointers to the controller and the
    // store.
    ~Rig() { window.reset(); }

    // Finds an action by object name. An unknown name gives null, which the tests use without a
    // check, so renaming an action means changing its name here too.
    QAction* action(const char* name) const {
        return window->findChild<QAction*>(QString::fromLatin1(name));
    }
    // With nothing sent the index is -1 and value() returns an empty object, so a comparison fails
    // cleanly instead of reading out of bounds.
    QJsonObject last() const { return controller->sent.value(controller->sent.size() - 1); }

    LogStore store;
    std::unique_ptr<FakeController> controller;
    ScriptedDialogs* dialogs; // owned by the window
    std::unique_ptr<MainWindow> window;
};

// Builds an answer as the engine sends it, but without an id; the window has to accept it by its
// command name.
QJsonObject result(const QString& cmd, bool ok, const QString& message) {
    return QJsonObject{{QStringLiteral("evt"), QStringLiteral("result")},
                       {QStringLiteral("cmd"), cmd},
                       {QStringLiteral("ok"), ok},
                       {QStringLiteral("message"), message}};
}

// One JSON member of an archive.
QJsonObject member(const QString& path, const QString& name) {
    // A missing member, a missing archive or a missing unzip program all end as an empty object,
    // so the caller's comparison is what reports them.
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), {QStringLiteral("-p"), path, name});
    unzip.waitForFinished(10000);
    return QJsonDocument::fromJson(unzip.readAllStandardOutput()).object();
}

// The engine part of an archive, whether it is a ZIP or the plain JSON bundle.
QJsonObject enginePart(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // ZIP data starts with "PK". In that case the whole engine.json is returned, otherwise the
    // "engine" member of the bundle, so tests can compare both kinds with the same expected
    // object.
    if (bytes.startsWith("PK")) {
        QProcess unzip;
        unzip.start(QStringLiteral("unzip"),
                    {QStringLiteral("-p"), path, QStringLiteral("engine.json")});
        unzip.waitForFinished(10000);
        return QJsonDocument::fromJson(unzip.readAllStandardOutput()).object();
    }
    return QJsonDocument::fromJson(bytes).object().value(QStringLiteral("engine")).toObject();
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void startCommandCarriesSettingsAndIds();
    void retryAfterAStatusSendsNoConnect();
    void noRetryWhenTheHelperCannotStart();
    void pendingClaimFollowsStart();
    void claimWhileRunningGoesOutAtOnce();
    void import_data();
    void import();
    void menusByState_data();
    void menusByState();
    void unbindAsksFirst();
    void results();
    void logEventsGoToTheJournal();
    void archiveWithoutEngine();
    void noKeyIsShownOrWritten_data();
    void noKeyIsShownOrWritten();
    void archiveIsOwnerOnly();
    void archiveOnAFullDiskKeepsTheOldFile();
    void dialogsStartInAFolderThatExists();
    void diagEventOpensItsDialogFromTheEventLoop();
    void commandLineArchiveDoesNotWaitForever();
    void commandLineArchiveAfterRefusal();
    void lateDiagAnswerAfterTheTimeoutOpensNoDialog();
    void onlyARequestedDiagIsSaved_data();
    void onlyARequestedDiagIsSaved();
    void silentEngine_data();
    void silentEngine();
    void outsideTextsShowTheirControls();
    void pathsAreNeverMarkup();
    void archiveNeverGoesThroughALink_data();
    void archiveNeverGoesThroughALink();
    void autostartToggleFailureRestoresTheMark();
    void stoppedWhileNotQuittingChangesNothing();
    void aboutBox();
    void viewSignalsBecomeCommands();
    void feedFollowsTheState_data();
    void feedFollowsTheState();
    void networkReachesMapAndTab();
    void manualCheckDuringARunningOne();
    void downloadDialogAndACheckDuringIt_data();
    void downloadDialogAndACheckDuringIt();
    void realHelper();

private:
    QTemporaryDir home;
};

// The folders and the two names decide where QSettings and LogStore keep their files. Set once
// before the first Rig, they keep the tests out of the user's own configuration and let settings
// written here reach the window.
void TestMainWindow::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toLocal8Bit());
    qputenv("XDG_DATA_HOME", home.filePath(QStringLiteral("data")).toLocal8Bit());
    qputenv("XDG_DOCUMENTS_DIR", home.filePath(QStringLiteral("docs")).toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
    QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
}

// Clears the settings but not the journal, so client.log goes on growing from one test to the
// next. The feed address is put back after the clear, since clear() removes it as well.
void TestMainWindow::init() {
    QSettings settings;
    settings.clear();
    pointFeedAtLoopback(settings);
    settings.sync();
}

void TestMainWindow::startCommandCarriesSettingsAndIds() {
    {
        // The inner block ends the QSettings object, and so stores the values, before the window
        // is built.
        QSettings settings;
        settings.setValue(QStringLiteral("enroll/server"), QStringLiteral("http://127.0.0.1:1/"));
        settings.setValue(QStringLiteral("radio/mode"), QStringLiteral("manual"));
        settings.setValue(QStringLiteral("radio/nic"), QStringLiteral("wlan7"));
    }
    Rig rig;
    rig.window->startEngine();
    QCOMPARE(rig.controller->starts, 1);
    QCOMPARE(rig.controller->sent.size(), 1);
    // The window numbers its commands from 101, and the first start passes on the stored server
    // and radio choice along with the wish to connect.
    const QJsonObject start{
        {"cmd", "start"},        {"id", 101},           {"server", "http://127.0.0.1:1/"},
        {"radioMode", "manual"}, {"radioNic", "wlan7"}, {"connect", true}};
    QCOMPARE(rig.controller->sent.at(0), start);
    // The caller's id 7 is replaced: the window puts its own next number, 102, on whatever it
    // sends.
    rig.window->send(QJsonObject{{"cmd", "connect"}, {"id", 7}});
    rig.window->send(QJsonObject{{"cmd", "disconnect"}});
    QCOMPARE(rig.controller->sent.at(1), (QJsonObject{{"cmd", "connect"}, {"id", 102}}));
    QCOMPARE(rig.controller->sent.at(2), (QJsonObject{{"cmd", "disconnect"}, {"id", 103}}));

    // Autoconnect off: the first start says so.
    rig.action("autoconnectAction")->setChecked(false);
    Rig second;
    // A second window reads the stored choice back. Here "connect" is present and false, unlike in
    // a restart after a status, where it is missing.
    second.window->startEngine();
    QCOMPARE(second.controller->sent.at(0).value("connect"), QJsonValue(false));
    QCOMPARE(second.controller->sent.at(0).value("server").toString(),
             QStringLiteral("http://127.0.0.1:1/"));
}

void TestMainWindow::retryAfterAStatusSendsNoConnect() {
    Rig rig;
    // isVisible() is false for a child of a window that is not shown, so the banner and button
    // checks need the window on screen.
    rig.window->show();
    rig.window->startEngine();
    QCOMPARE(rig.last().value("connect"), QJsonValue(true));
    // This status is what makes the difference: once one has come, a later start leaves "connect"
    // out, so a Retry does not reconnect a tunnel that was disconnected.
    rig.controller->emitEvent(statusFor(QStringLiteral("disconnected")));
    rig.controller->fail(QStringLiteral("The network helper crashed."), true);
    auto* banner = rig.window->findChild<QWidget*>(QStringLiteral("banner"));
    auto* retry = rig.window->findChild<QPushButton*>(QStringLiteral("retryButton"));
    QVERIFY(banner->isVisible());
    QVERIFY(retry->isVisible());
    QCOMPARE(rig.store.entries.last().level, QStringLiteral("error"));
    QCOMPARE(rig.store.entries.last().message, QStringLiteral("The network helper crashed."));
    // The failure also discards the last known state, and with it the menu entry that depended on
    // it.
    QVERIFY(!rig.action("unbindAction")->isVisible());

    QTest::mouseClick(retry, Qt::LeftButton);
    QVERIFY(!banner->isVisible());
    QCOMPARE(rig.controller->starts, 2);
    const QJsonObject restart = rig.last();
    QCOMPARE(restart.value("cmd").toString(), QStringLiteral("start"));
    QCOMPARE(restart.value("id").toInt(), 102);
    // Checks for absence, not for false, since a false value would still be an instruction to the
    // engine.
    QVERIFY(!restart.contains("connect"));
}

void TestMainWindow::noRetryWhenTheHelperCannotStart() {
    Rig rig;
    rig.window->show();
    rig.window->startEngine();
    // The second argument says whether another try makes sense. With false the banner still gives
    // the reason but offers no Retry.
    rig.controller->fail(QStringLiteral("Cannot start pkexec: No such file"), false);
    QVERIFY(rig.window->findChild<QWidget*>(QStringLiteral("banner"))->isVisible());
    QVERIFY(!rig.window->findChild<QPushButton*>(QStringLiteral("retryButton"))->isVisible());
    // A status hides the banner again.
    rig.controller->emitEvent(statusFor(QStringLiteral("unbound")));
    QVERIFY(!rig.window->findChild<QWidget*>(QStringLiteral("banner"))->isVisible());
}

void TestMainWindow::pendingClaimFollowsStart() {
    Rig rig;
    // Before the engine runs the code is just remembered; startEngine sends it straight after
    // "start", which is why it gets id 102.
    rig.window->claimOnStart(QStringLiteral("ABCD2345"));
    QVERIFY(rig.controller->sent.isEmpty());
    rig.window->startEngine();
    QCOMPARE(rig.controller->commandNames(), (QStringList{"start", "claim"}));
    const QJsonObject claim = rig.controller->sent.at(1);
    QCOMPARE(claim.value("id").toInt(), 102);
    QCOMPARE(claim.value("code").toString(), QStringLiteral("ABCD2345"));
    // Once claimed the code is gone: a Retry does not claim again.
    rig.window->startEngine();
    QCOMPARE(rig.controller->commandNames(), (QStringList{"start", "claim", "start"}));
}

void TestMainWindow::claimWhileRunningGoesOutAtOnce() {
    Rig rig;
    rig.window->startEngine();
    rig.window->claimOnStart(QStringLiteral("ZZZZ9999"));
    QCOMPARE(rig.last().value("cmd").toString(), QStringLiteral("claim"));
    QCOMPARE(rig.last().value("id").toInt(), 102);
    // The Rig never shows its window, so it is claimOnStart on a running engine that brought it
    // up.
    QVERIFY(rig.window->isVisible());
    rig.window->sendClaim(QStringLiteral("YYYY8888"), QStringLiteral("desk"));
    QCOMPARE(rig.last(),
             (QJsonObject{{"cmd", "claim"}, {"id", 103}, {"code", "YYYY8888"}, {"label", "desk"}}));
}

// A row is sent when its refusal is empty and it is not the cancelled one. The limit of 64 KiB
// includes 65536 itself, and %1 stands for the path, which the test fills in.
void TestMainWindow::import_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("refusal"); // empty: sent
    QTest::newRow("65536 bytes") << "65536"
                                 << "";
    QTest::newRow("65537 bytes") << "65537"
                                 << "%1 is larger than 64 KiB";
    // An empty file is no reading error: it goes to the engine as an empty text.
    QTest::newRow("empty file") << "0"
                                << "";
    QTest::newRow("directory") << "dir"
                               << "Cannot read %1";
    // A plain blocking open of a FIFO waits for a writer that never comes, so this row also shows
    // that the import returns at all.
    QTest::newRow("fifo") << "fifo"
                          << "Cannot read %1";
    QTest::newRow("missing") << "missing"
                             << "Cannot read %1";
    QTest::newRow("cancelled") << "cancel"
                               << "";
}

void TestMainWindow::import() {
    QFETCH(QString, kind);
    QFETCH(QString, refusal);
    const bool sent = refusal.isEmpty() && kind != QLatin1String("cancel");
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("wg0.conf"));
    // The flag is needed beside the number, because toInt gives 0 both for the row "0" and for
    // words such as "dir".
    bool isNumber = false;
    const int size = kind.toInt(&isNumber);
    if (isNumber) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'a'));
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("cancel")) {
        // An empty path is what a file dialog returns when the user cancels.
        path.clear();
    }
    Rig rig;
    rig.window->startEngine();
    rig.dialogs->openAnswer = path;
    rig.window->importConfig();
    // The scripted dialogs record each box as one string, with its kind, title and text separated
    // by bars.
    QCOMPARE(rig.dialogs->shown.value(0),
             QStringLiteral("open|WireGuard configuration of this computer"));
    if (sent) {
        QCOMPARE(rig.last().value("cmd").toString(), QStringLiteral("import"));
        QCOMPARE(rig.last().value("id").toInt(), 102);
        QCOMPARE(rig.last().value("conf").toString(), QString(size, u'a'));
        // The journal gets the bare file name, while the refusal boxes below show the full path.
        QCOMPARE(rig.store.entries.last().message,
                 QStringLiteral("Importing configuration wg0.conf"));
        QCOMPARE(rig.dialogs->shown.size(), 1);
    } else {
        // A refused or cancelled import sends nothing, so "start" remains the one command;
        // cancelling also opens no second box.
        QCOMPARE(rig.controller->commandNames(), QStringList{"start"});
        if (kind == QLatin1String("cancel"))
            QCOMPARE(rig.dialogs->shown.size(), 1);
        else
            QCOMPARE(rig.dialogs->shown.value(1),
                     QStringLiteral("warning|Import|") + refusal.arg(path));
    }
}

void TestMainWindow::menusByState_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("bind");
    QTest::addColumn<bool>("unbind");
    // Before the first status the window cannot know whether the computer is bound, so neither
    // entry is offered.
    QTest::newRow("no status") << QString() << false << false;
    // Walks the shared list of states, so a state added there is tested at once and is expected to
    // count as bound.
    for (const QString& state : allStates())
        QTest::newRow(qPrintable(state))
            << state << (state == QLatin1String("unbound")) << (state != QLatin1String("unbound"));
}

void TestMainWindow::menusByState() {
    QFETCH(QString, state);
    QFETCH(bool, bind);
    QFETCH(bool, unbind);
    Rig rig;
    rig.window->startEngine();
    if (!state.isEmpty())
        rig.controller->emitEvent(statusFor(state));
    QCOMPARE(rig.action("bindAction")->isVisible(), bind);
    QCOMPARE(rig.action("unbindAction")->isVisible(), unbind);
    // Bind by code acts only where the entry is offered.
    rig.window->hide();
    rig.window->bindByCode();
    // bindByCode shows the hidden window in the unbound state; in the other states, and before a
    // status, it must leave it hidden.
    QCOMPARE(rig.window->isVisible(), bind);
}

void TestMainWindow::unbindAsksFirst() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    // The first round answers no, which must leave "start" as the one command sent. The second
    // answers yes and sends "unenroll".
    rig.dialogs->yes = false;
    rig.action("unbindAction")->trigger();
    QCOMPARE(rig.dialogs->shown,
             QStringList{QStringLiteral("confirm|Unbind this computer|Remove the tunnel, the "
                                        "routes and the configuration of this computer?")});
    QCOMPARE(rig.controller->commandNames(), QStringList{"start"});
    rig.dialogs->yes = true;
    rig.action("unbindAction")->trigger();
    QCOMPARE(rig.last(), (QJsonObject{{"cmd", "unenroll"}, {"id", 102}}));

    // Unbound: no box, nothing sent.
    rig.controller->emitEvent(statusFor(QStringLiteral("unbound")));
    rig.dialogs->shown.clear();
    rig.action("unbindAction")->trigger();
    QVERIFY(rig.dialogs->shown.isEmpty());
    // Still the two commands from before, "start" and "unenroll".
    QCOMPARE(rig.controller->sent.size(), 2);
}

void TestMainWindow::results() {
    Rig rig;
    auto* tabs = rig.window->findChild<QTabWidget*>();
    // Moves away from the first tab, so that the switch to it after the failed import can be seen.
    tabs->setCurrentIndex(2);
    const qsizetype before = rig.store.entries.size();
    // Failed commands are treated differently: a failed connect goes to the journal as a warning,
    // while a failed claim or import adds no entry there. The failed import instead brings up the
    // window with its first tab.
    rig.controller->emitEvent(result("connect", false, "engine not started"));
    QCOMPARE(rig.store.entries.size(), before + 1);
    QCOMPARE(rig.store.entries.last().level, QStringLiteral("warn"));
    QCOMPARE(rig.store.entries.last().source, QStringLiteral("app"));
    QCOMPARE(rig.store.entries.last().message, QStringLiteral("connect: engine not started"));
    rig.controller->emitEvent(result("claim", false, "invalid code"));
    // A successful result with no message leaves the journal, the current tab and the entry count
    // as they are.
    rig.controller->emitEvent(result("radio", true, ""));
    QCOMPARE(rig.store.entries.size(), before + 1);
    QCOMPARE(tabs->currentIndex(), 2);
    rig.controller->emitEvent(result("import", false, "bad config"));
    QCOMPARE(rig.store.entries.size(), before + 1);
    QCOMPARE(tabs->currentIndex(), 0);
    QVERIFY(rig.window->isVisible());
}

void TestMainWindow::logEventsGoToTheJournal() {
    Rig rig;
    rig.controller->emitEvent(QJsonObject{
        {"evt", "log"}, {"level", "info"}, {"msg", "hello"}, {"ts", "2026-12-19T07:00:01"}});
    // A second of slack on both sides keeps an arrival time that was cut to whole seconds inside
    // the range.
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    rig.controller->emitEvent(
        QJsonObject{{"evt", "log"}, {"level", "warn"}, {"msg", "helper: no ts"}});
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    // The event with a time came first, so it is the last entry but one.
    const LogEntry first = rig.store.entries.at(rig.store.entries.size() - 2);
    QCOMPARE(first.source, QStringLiteral("engine"));
    QCOMPARE(first.message, QStringLiteral("hello"));
    QCOMPARE(first.time, QDateTime(QDate(2026, 12, 19), QTime(7, 0, 1)));
    // A line of the helper's standard error carries no time: it gets the time it arrived.
    const QDateTime arrived = rig.store.entries.last().time;
    QVERIFY2(arrived >= before && arrived <= after, qPrintable(arrived.toString(Qt::ISODate)));
}

// A fresh account has no Documents folder: the dialogs then start at home, never in "/".
void TestMainWindow::dialogsStartInAFolderThatExists() {
    QTemporaryDir fresh;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", fresh.path().toLocal8Bit());
    // Put back by a guard, because a failing check returns early and the tests that follow would
    // keep the temporary home.
    const auto restore = qScopeGuard([&] { qputenv("HOME", savedHome); });
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // Makes sure the Documents folder is looked for under the new home; without that, the test
    // would depend on the real account.
    QVERIFY2(documents.startsWith(fresh.path()), qPrintable(documents));
    Rig rig;
    // A save entry reads "save|title|path". section() from field 2 on gives the path, even one
    // with a bar in it, and absolutePath() its folder.
    const auto proposedFolder = [&rig] {
        const QString shown = rig.dialogs->shown.last();
        return QFileInfo(shown.section(u'|', 2)).absolutePath();
    };
    // The engine was not started, so there is no answer to wait for and the save dialog has opened
    // by the time this returns.
    rig.window->requestDiag(QString());
    QCOMPARE(proposedFolder(), fresh.path());
    rig.window->importConfig();
    QCOMPARE(rig.dialogs->openFolder, fresh.path());
    QVERIFY(QDir().mkpath(documents));
    // The same request now proposes Documents, because the folder has come into being.
    rig.window->requestDiag(QString());
    QCOMPARE(proposedFolder(), documents);
}

void TestMainWindow::archiveWithoutEngine() {
    QTemporaryDir dir;
    Rig rig;
    rig.dialogs->saveAnswer = dir.filePath(QStringLiteral("a.zip"));
    // With no engine running the archive is written at once, and its engine part gives the reason
    // in place of the data.
    rig.action("diagAction")->trigger();
    QVERIFY(rig.dialogs->shown.value(0).startsWith(QStringLiteral("save|Save support archive|")));
    QVERIFY(rig.dialogs->shown.value(0).contains(QStringLiteral("qelmor-client-diag-")));
    QCOMPARE(enginePart(rig.dialogs->saveAnswer), (QJsonObject{{"error", "engine not running"}}));
    QCOMPARE(rig.store.entries.last().message,
             QStringLiteral("Support archive saved: %1").arg(rig.dialogs->saveAnswer));
    const QJsonObject app = member(rig.dialogs->saveAnswer, QStringLiteral("app.json"));
    // QJsonObject::keys() is sorted, so a new field of app.json has to be entered at its
    // alphabetical place in this list.
    QCOMPARE(app.keys(),
             (QStringList{"autoconnect", "autostart", "desktop", "engine", "kernel", "lastStatus",
                          "os", "qt", "session", "settings", "trayAvailable", "version"}));
    QCOMPARE(app.value("engine").toString(), QStringLiteral("fake"));
    // The client's version is written out here and again in aboutBox, so both have to change with
    // it.
    QCOMPARE(app.value("version").toString(), QStringLiteral("0.2.3"));
    // The three settings are empty because init cleared them; the members themselves must still be
    // there.
    QCOMPARE(app.value("settings").toObject(),
             (QJsonObject{{"server", ""}, {"radioMode", ""}, {"radioNic", ""}}));

    // A path that cannot be written: the box, and no file.
    rig.dialogs->saveAnswer = dir.filePath(QStringLiteral("missing/a.zip"));
    rig.action("diagAction")->trigger();
    // The failure is shown to the user with the path, and no partial file may be left there.
    QCOMPARE(
        rig.dialogs->shown.last(),
        QStringLiteral("warning|Support archive|Cannot write %1").arg(rig.dialogs->saveAnswer));
    QVERIFY(!QFile::exists(rig.dialogs->saveAnswer));
}

void TestMainWindow::noKeyIsShownOrWritten_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("configuration line") << QStringLiteral("PrivateKey = %1");
    QTest::newRow("another form") << QStringLiteral("privkey: %1");
    QTest::newRow("bare") << QStringLiteral("rejected %1 here");
    QTest::newRow("json field") << QStringLiteral("{\"privateKey\":\"%1\"}");
}

// Texts from the engine pass the key masking before they reach the window or the journal.
void TestMainWindow::noKeyIsShownOrWritten() {
    QFETCH(QString, form);
    const QString key = QStringLiteral("aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");
    const QString text = form.arg(key);
    Rig rig;
    // Earlier tests write to the same client.log, so it is removed to judge just the lines of this
    // row.
    QFile::remove(rig.store.path);
    // The key comes in by three ways that end in different places: a log message, a failed import
    // and a failed connect.
    rig.controller->emitEvent(QJsonObject{{"evt", "log"}, {"level", "warn"}, {"msg", text}});
    rig.controller->emitEvent(result("import", false, text));
    rig.controller->emitEvent(result("connect", false, text));
    // Gathers the labels, the text fields, the entries in memory and the file into one text, so a
    // leak in one of them is enough to fail.
    QStringList shown;
    for (const QLabel* label : rig.window->findChildren<QLabel*>())
        shown << label->text();
    for (const QPlainTextEdit* edit : rig.window->findChildren<QPlainTextEdit*>())
        shown << edit->toPlainText();
    for (const LogEntry& e : rig.store.entries)
        shown << e.message;
    QFile journal(rig.store.path);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    shown << QString::fromUtf8(journal.readAll());
    const QString all = shown.join(u'\n');
    // The mark must be there too. Without this check a window that simply dropped the texts would
    // pass.
    QVERIFY2(all.contains(QStringLiteral("(hidden)")), qPrintable(all));
    // Twenty characters are searched for, not the whole key, so that a partly shown key fails as
    // well.
    QVERIFY2(!all.contains(key.left(20)), qPrintable(all));
}

// The archive holds the journal, which is its owner's only: so is the archive.
void TestMainWindow::archiveIsOwnerOnly() {
    QTemporaryDir dir;
    // Under umask 022 a file created in the ordinary way gets 0644, so 0600 has to come from the
    // window's own code. The mask belongs to the whole process, hence the guard that restores it.
    const mode_t old = ::umask(022);
    const auto restore = qScopeGuard([old] { ::umask(old); });
    Rig rig;
    rig.dialogs->saveAnswer = dir.filePath(QStringLiteral("a.zip"));
    rig.action("diagAction")->trigger();
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(rig.dialogs->saveAnswer).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
    // Also in place of an older, more open file.
    QVERIFY(QFile::setPermissions(rig.dialogs->saveAnswer,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
    rig.action("diagAction")->trigger();
    QCOMPARE(::stat(QFile::encodeName(rig.dialogs->saveAnswer).constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), 0600);
}

// On a full disk the archive is reported as not written, and an older file at its path stays.
void TestMainWindow::archiveOnAFullDiskKeepsTheOldFile() {
    const QString unavailable = FullDisk::unavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    QTemporaryDir dir;
    // Declared after dir and so destroyed before it, while the folder that holds the mount point
    // still exists.
    FullDisk disk;
    QString why;
    QVERIFY2(disk.mount(dir.filePath(QStringLiteral("full")), &why), qPrintable(why));
    const QString path = dir.filePath(QStringLiteral("full/a.zip"));
    // Has to be on the disk before it is filled, since there would be no room for it afterwards.
    const QByteArray older(100 * 1024, 'o');
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(older), older.size());
    }
    QVERIFY2(disk.fill(&why), qPrintable(why));
    Rig rig;
    rig.dialogs->saveAnswer = path;
    rig.action("diagAction")->trigger();
    QCOMPARE(rig.dialogs->shown.last(),
             QStringLiteral("warning|Support archive|Cannot write %1").arg(path));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The older archive must be intact byte for byte, so the new one cannot have been written
    // straight over it.
    QCOMPARE(f.readAll(), older);
    // No half-written temporary file may stay behind beside the old archive either.
    QCOMPARE(QDir(dir.filePath(QStringLiteral("full"))).entryList(QDir::Files),
             QStringList{"a.zip"});
}

void TestMainWindow::diagEventOpensItsDialogFromTheEventLoop() {
    QTemporaryDir dir;
    Rig rig;
    rig.window->startEngine();
    rig.dialogs->saveAnswer = dir.filePath(QStringLiteral("b.zip"));
    rig.window->requestDiag(QString());
    // With a running engine the request just sends "diag"; the dialog waits for the answer.
    QCOMPARE(rig.last().value("cmd").toString(), QStringLiteral("diag"));
    rig.controller->emitEvent(QJsonObject{{"evt", "diag"}, {"engine", QJsonObject{{"x", 1}}}});
    // Not on the emitting stack, which in-process is the engine's handleCommand.
    QVERIFY(rig.dialogs->shown.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(rig.dialogs->shown.size(), 1, 5000);
    // The archive keeps the event as it came, less its "evt" member, which is why "engine" appears
    // once more inside the engine part.
    QCOMPARE(enginePart(rig.dialogs->saveAnswer), (QJsonObject{{"engine", QJsonObject{{"x", 1}}}}));
}

void TestMainWindow::commandLineArchiveDoesNotWaitForever() {
    QTemporaryDir dir;
    Rig rig;
    // A set diagPath is the command-line mode: startEngine then sends "diag" right after "start",
    // and the archive goes to this path without a dialog.
    rig.window->diagPath = dir.filePath(QStringLiteral("c.zip"));
    // Nobody answers the fake's "diag", so the time-out ends the wait. It is short to keep the
    // test quick and has to be set before startEngine.
    rig.window->diagTimeoutMs = 100;
    rig.window->startEngine();
    QCOMPARE(rig.controller->commandNames(), (QStringList{"start", "diag"}));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("c.zip"))), 5000);
    // Running out of time ends the job for good: the path is cleared, the engine is stopped once
    // and the archive carries an error in place of engine data.
    QVERIFY(rig.window->diagPath.isEmpty());
    QCOMPARE(rig.controller->stops, 1);
    QVERIFY(enginePart(dir.filePath(QStringLiteral("c.zip"))).contains("error"));
    QVERIFY(rig.dialogs->shown.isEmpty());
}

void TestMainWindow::lateDiagAnswerAfterTheTimeoutOpensNoDialog() {
    QTemporaryDir dir;
    Rig rig;
    rig.window->diagPath = dir.filePath(QStringLiteral("late.zip"));
    // A time-out of 0 fires on the next turn of the event loop, which puts it next to the answer
    // emitted below.
    rig.window->diagTimeoutMs = 0;
    rig.window->startEngine();
    // The answer comes in before the time-out is handled, and is handled after it.
    rig.controller->emitEvent(QJsonObject{{"evt", "diag"}, {"engine", QJsonObject{{"x", 1}}}});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dir.filePath(QStringLiteral("late.zip"))), 5000);
    // Two turns of the loop give the queued answer the chance to be handled, so the empty list
    // below is not just the result of looking too early.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QCOMPARE(rig.dialogs->shown, QStringList());
    // One stop, although the time-out and the answer could both have ended the run.
    QCOMPARE(rig.controller->stops, 1);
}

void TestMainWindow::onlyARequestedDiagIsSaved_data() {
    QTest::addColumn<bool>("requested");
    QTest::newRow("nobody asked") << false;
    QTest::newRow("asked once") << true;
}

// A helper that sends diagnostic answers on its own stacks no dialogs: one request, one save.
void TestMainWindow::onlyARequestedDiagIsSaved() {
    QFETCH(bool, requested);
    QTemporaryDir dir;
    Rig rig;
    rig.window->startEngine();
    rig.dialogs->saveAnswer = dir.filePath(QStringLiteral("e.zip"));
    if (requested)
        rig.window->requestDiag(QString());
    // Taken after the request, so the count below starts with the unrequested answers.
    const qsizetype before = rig.store.entries.size();
    // Each answer carries its number, which shows which one was used: the first, with n 0, takes
    // up the request and the rest find none open.
    for (int i = 0; i < 20; ++i)
        rig.controller->emitEvent(QJsonObject{{"evt", "diag"}, {"engine", QJsonObject{{"n", i}}}});
    const int saves = requested ? 1 : 0;
    QTRY_COMPARE_WITH_TIMEOUT(QFile::exists(rig.dialogs->saveAnswer), requested, 5000);
    // For the row without a request the wait above is over at once, so pending events are run here
    // to let an unwanted dialog show itself.
    QCoreApplication::processEvents();
    QCOMPARE(rig.dialogs->shown.size(), saves);
    if (requested)
        QCOMPARE(enginePart(rig.dialogs->saveAnswer),
                 (QJsonObject{{"engine", QJsonObject{{"n", 0}}}}));
    QStringList notes;
    for (qsizetype i = before; i < rig.store.entries.size(); ++i)
        if (rig.store.entries.at(i).message.startsWith(
                QStringLiteral("Unrequested diagnostic answer: ")))
            notes << rig.store.entries.at(i).message;
    // With a request 19 of the 20 answers are noted, without one all 20.
    QCOMPARE(notes.size(), 20 - saves);
    QVERIFY(!notes.last().contains(u'\n'));
    // QJsonObject writes its keys in sorted order, so "engine" comes before "evt" whatever order
    // the event was built in.
    QVERIFY2(notes.last().endsWith(QStringLiteral("{\"engine\":{\"n\":19},\"evt\":\"diag\"}")),
             qPrintable(notes.last()));
}

void TestMainWindow::silentEngine_data() {
    QTest::addColumn<bool>("statusFirst");
    QTest::newRow("never a status") << false;
    QTest::newRow("statuses that stop") << true;
}

// A running engine that stops sending statuses is said not to answer; the next status clears it.
void TestMainWindow::silentEngine() {
    QFETCH(bool, statusFirst);
    Rig rig;
    // Shortens the allowed silence before the engine starts, so that the banner comes within a
    // fraction of a second.
    rig.window->silenceMs = 100;
    rig.window->show();
    rig.window->startEngine();
    auto* banner = rig.window->findChild<QWidget*>(QStringLiteral("banner"));
    auto* retry = rig.window->findChild<QPushButton*>(QStringLiteral("retryButton"));
    auto* label = banner->findChild<QLabel*>();
    if (statusFirst) {
        rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
        // Checked directly after the event: a status that has just arrived must not leave a banner
        // on show.
        QVERIFY(!banner->isVisible());
    }
    QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), 5000);
    QCOMPARE(label->text(), QStringLiteral("The network helper does not answer."));
    // Retry is offered here, unlike after a helper that cannot be started.
    QVERIFY(retry->isVisible());
    QCOMPARE(rig.store.entries.last().message,
             QStringLiteral("The network helper does not answer."));
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    QVERIFY(!banner->isVisible());
    // Retry ends the silent helper and starts a new one.
    QTRY_VERIFY_WITH_TIMEOUT(banner->isVisible(), 5000);
    QTest::mouseClick(retry, Qt::LeftButton);
    // The silent helper may still be running, so Retry stops it before the second start; the
    // clicks also clear the banner.
    QCOMPARE(rig.controller->stops, 1);
    QCOMPARE(rig.controller->starts, 2);
    QVERIFY(!banner->isVisible());
    QCOMPARE(rig.last().value("cmd").toString(), QStringLiteral("start"));
}

// A bidirectional override in an interface name must not reorder the client's own text after
// it, and a NUL in a log message must not reach client.log.
void TestMainWindow::outsideTextsShowTheirControls() {
    Rig rig;
    rig.window->startEngine();
    QJsonObject status = statusFor(QStringLiteral("connected"));
    status.insert("radio", QJsonObject{{"nic", QString::fromUtf8("wlan\u202e0")},
                                       {"address", "172.16.0.201/24"}});
    rig.controller->emitEvent(status);
    auto* tab = rig.window->findChild<ConnectTab*>();
    QCOMPARE(tab->radioValue->text(), QStringLiteral("wlan\\u202E0 · 172.16.0.201"));
    // The text is 7 bytes long: a, NUL and b make 3, U+2066 takes 3 more and c the last. The
    // length must be given because of the NUL.
    rig.controller->emitEvent(QJsonObject{{"evt", "log"},
                                          {"level", "warn"},
                                          {"msg", QString::fromUtf8("a\0b\u2066c", 7)},
                                          {"ts", "2026-12-19T07:00:01"}});
    QCOMPARE(rig.store.entries.last().message, QStringLiteral("a\\u0000b\\u2066c"));
    QFile journal(rig.store.path);
    QVERIFY(journal.open(QIODevice::ReadOnly));
    const QByteArray bytes = journal.readAll();
    QVERIFY(!bytes.contains('\0'));
    // These three bytes are U+2066 in UTF-8.
    QVERIFY(!bytes.contains("\xe2\x81\xa6"));
    // In the file the backslash of each escape is doubled, as it is for a backslash that was part
    // of the message.
    QVERIFY(bytes.contains("a\\\\u0000b\\\\u2066c"));
}

// Paths and program names are shown as text in the banner and in every box.
void TestMainWindow::pathsAreNeverMarkup() {
    Rig rig;
    rig.window->show();
    rig.window->startEngine();
    rig.controller->fail(QStringLiteral("Cannot start <b>/tmp/x</b>: gone"), false);
    auto* label = rig.window->findChild<QWidget*>(QStringLiteral("banner"))->findChild<QLabel*>();
    // A QLabel left at its default guesses the format from the text and would show this one in
    // bold, so the format has to be set outright.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QCOMPARE(label->text(), QStringLiteral("Cannot start <b>/tmp/x</b>: gone"));

    // The real boxes: each is read as it shows and then closed.
    QList<Qt::TextFormat> formats;
    // The boxes block in their own event loop, where a timer still fires. It reads the format of
    // the box on top and rejects it, which lets the blocked call return.
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            formats << box->textFormat();
            box->reject();
        }
    });
    closer.start();
    // The real class, not the scripted one, since here it is the message boxes themselves that are
    // tested.
    Dialogs real;
    const QString text = QStringLiteral("Cannot read <img src=\"/tmp/x\"><b>x</b>");
    real.message(rig.window.get(), Dialogs::Kind::Warning, QStringLiteral("Import"), text);
    real.message(rig.window.get(), Dialogs::Kind::Information, QStringLiteral("Updates"), text);
    real.ask(rig.window.get(), QStringLiteral("Update available"), text);
    real.confirm(rig.window.get(), QStringLiteral("Unbind"), text);
    real.messageWithButton(rig.window.get(), QStringLiteral("Update downloaded"), text,
                           QStringLiteral("Open folder"));
    // One entry for each of the five calls above; a box that never opened or was not plain text
    // makes the lists differ.
    QCOMPARE(formats, QList<Qt::TextFormat>(5, Qt::PlainText));
}

void TestMainWindow::archiveNeverGoesThroughALink_data() {
    QTest::addColumn<bool>("commandLine");
    QTest::addColumn<bool>("dangling");
    QTest::newRow("command line, dangling link") << true << true;
    QTest::newRow("command line, link to a file") << true << false;
    QTest::newRow("dialog, link to a file") << false << false;
}

// A link planted at the archive's path is neither written through nor replaced.
void TestMainWindow::archiveNeverGoesThroughALink() {
    QFETCH(bool, commandLine);
    QFETCH(bool, dangling);
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("victim"));
    // In the dangling rows the target is not created, so its later appearance would mean that the
    // archive was written through the link.
    if (!dangling) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    const QString path = dir.filePath(QStringLiteral("a.zip"));
    QVERIFY(QFile::link(target, path));
    Rig rig;
    // The path comes from the command line or from the save dialog, and the same rule must hold
    // for both.
    if (commandLine)
        rig.window->diagPath = path;
    else
        rig.dialogs->saveAnswer = path;
    rig.window->startEngine();
    if (!commandLine)
        rig.window->requestDiag(QString());
    rig.controller->emitEvent(QJsonObject{{"evt", "diag"}, {"engine", QJsonObject{{"x", 1}}}});
    if (commandLine) {
        // The command-line run has nobody to show a box to. It ends by stopping the engine and
        // reports the failure through the exit code.
        QTRY_COMPARE_WITH_TIMEOUT(rig.controller->stops, 1, 5000);
        QCOMPARE(rig.window->exitCode(), 1);
    } else {
        // Two boxes: the save dialog that gave the path and the warning about it.
        QTRY_COMPARE_WITH_TIMEOUT(rig.dialogs->shown.size(), 2, 5000);
        QCOMPARE(rig.dialogs->shown.last(),
                 QStringLiteral("warning|Support archive|Cannot write %1").arg(path));
    }
    // The link must survive as a link, since replacing it with a regular file would also count as
    // a failure.
    QVERIFY(QFileInfo(path).isSymLink());
    if (dangling) {
        QVERIFY(!QFile::exists(target));
    } else {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
    }
}

void TestMainWindow::commandLineArchiveAfterRefusal() {
    QTemporaryDir dir;
    Rig rig;
    rig.window->diagPath = dir.filePath(QStringLiteral("d.zip"));
    rig.window->startEngine();
    rig.controller->fail(QStringLiteral("Not authorised"), true);
    // Compared at once, without waiting: the refusal writes the archive during fail(), with the
    // reason as its error.
    QCOMPARE(enginePart(dir.filePath(QStringLiteral("d.zip"))),
             (QJsonObject{{"error", "Not authorised"}}));
}

void TestMainWindow::autostartToggleFailureRestoresTheMark() {
    // Starts from a known state, because the entry lies in the shared temporary configuration
    // folder and not in the settings that init clears.
    QVERIFY(autostart::setEnabled(false));
    const QString autostartDir =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
        QStringLiteral("/autostart");
    QDir(autostartDir).removeRecursively();
    // A plain file where the folder should be: the entry cannot be written.
    QDir().mkpath(QFileInfo(autostartDir).absolutePath());
    {
        QFile blocker(autostartDir);
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    }
    Rig rig;
    QAction* action = rig.action("autostartAction");
    QVERIFY(!action->isChecked());
    action->setChecked(true);
    // Exactly one box: putting the mark back changes the action again, and that must not start a
    // second attempt.
    QCOMPARE(rig.dialogs->shown,
             QStringList{QStringLiteral("warning|Autostart|Cannot change the autostart entry.")});
    QVERIFY(!action->isChecked());
    QVERIFY(!autostart::isEnabled());
    // With the obstacle gone the same action works, so the first failure has left nothing behind
    // that blocks it.
    QFile::remove(autostartDir);
    action->setChecked(true);
    QVERIFY(autostart::isEnabled());
    QVERIFY(action->isChecked());
    action->setChecked(false);
    QVERIFY(!autostart::isEnabled());
}

void TestMainWindow::stoppedWhileNotQuittingChangesNothing() {
    Rig rig;
    rig.window->startEngine();
    rig.controller->emitEvent(statusFor(QStringLiteral("connected")));
    rig.controller->emitEvent(QJsonObject{{"evt", "stopped"}});
    // "stopped" matters while the application is quitting. At other times the window must neither
    // stop the controller nor forget the connected state.
    QCOMPARE(rig.controller->stops, 0);
    QVERIFY(rig.action("unbindAction")->isVisible());
    // Quitting twice stops the engine once, so a second click on Quit does no harm.
    rig.window->quitApp();
    rig.window->quitApp();
    QCOMPARE(rig.controller->stops, 1);
}

void TestMainWindow::feedFollowsTheState_data() {
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("active");
    QTest::addColumn<bool>("standby");
    QTest::newRow("no status") << QString() << false << false;
    // The feed runs in "standby" and "connected" and rests in the others; its standby flag is set
    // in the first of the two alone.
    for (const QString& state : allStates())
        QTest::newRow(qPrintable(state))
            << state << (state == QLatin1String("standby") || state == QLatin1String("connected"))
            << (state == QLatin1String("standby"));
}

void TestMainWindow::feedFollowsTheState() {
    QFETCH(QString, state);
    QFETCH(bool, active);
    QFETCH(bool, standby);
    Rig rig;
    auto* feed = rig.window->findChild<NetworkFeed*>();
    QVERIFY(feed);
    QVERIFY(!feed->isActive());
    rig.window->startEngine();
    // From the opposite state first, so that each flag has to change.
    rig.controller->emitEvent(
        statusFor(active ? QStringLiteral("disconnected") : QStringLiteral("standby")));
    // An empty state stands for a failed helper. That row begins in "standby", where the feed is
    // active, so the failure has both flags to clear.
    if (!state.isEmpty())
        rig.controller->emitEvent(statusFor(state));
    else
        rig.controller->fail(QStringLiteral("gone"), true);
    QCOMPARE(feed->isActive(), active);
    QCOMPARE(feed->standby, standby);
}

void TestMainWindow::networkReachesMapAndTab() {
    Rig rig;
    auto* feed = rig.window->findChild<NetworkFeed*>();
    auto* tab = rig.window->findChild<NetworkTab*>();
    auto* map = rig.window->findChild<NetworkMapView*>();
    QVERIFY(feed && tab && map);
    QCOMPARE(tab->mapWidget(), map);
    auto* details = tab->findChild<QLabel*>(QStringLiteral("details"));
    QVERIFY(details);

    // The feed cut 3 computers and 2 links; the map leaves out 6 more of its 70 computers.
    QJsonObject network = mapfixture::network(4, netmap::kMaxClients + 6, 10);
    // Two places leave things out, the feed and the map, and the note under the map has to add
    // them up.
    network.insert(QStringLiteral("omitted"), QJsonObject{{"clients", 3}, {"links", 2}});
    // Emitted on the feed itself, so the test needs no server.
    emit feed->updated(network, true);
    QCOMPARE(map->droppedClients(), 6);
    // Computers: 3 left out by the feed and 6 by the map make 9. Radio links: the feed's 2, as the
    // map left out none.
    QCOMPARE(details->text(),
             QStringLiteral("The hub lists more than the map shows; left out (computers: 9, "
                            "radio links: 2)."));

    // A smaller listing: the map keeps all, the feed cut nothing; the note goes.
    emit feed->updated(mapfixture::network(4, 3, 2), false);
    QCOMPARE(details->text(), QString());

    // A selection on the map is shown by name.
    emit map->nodeSelected(QStringLiteral("AIR_3 <b>x</b>"));
    QCOMPARE(details->text(), QStringLiteral("AIR_3 <b>x</b>"));

    // Feed failures go to the journal as the network's.
    emit feed->failed(QStringLiteral("http://127.0.0.1:9/api/client/network: refused"));
    QCOMPARE(rig.store.entries.last().source, QStringLiteral("network"));
    QCOMPARE(rig.store.entries.last().level, QStringLiteral("warn"));
    QCOMPARE(rig.store.entries.last().message,
             QStringLiteral("http://127.0.0.1:9/api/client/network: refused"));
}

void TestMainWindow::manualCheckDuringARunningOne() {
    testsupport::EnrollServer server(QStringLiteral("/client/"));
    QVERIFY(server.listen());
    // Both files are answered with 404, so a check ends in a failure, and that is what the
    // warnings counted below record.
    for (const char* file : {"latest.json", "latest.json.sig"})
        server.setDefault(QString::fromLatin1(file),
                          testsupport::EnrollServer::Answer::empty(404, 300));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("update/url"),
                          QStringLiteral("http://127.0.0.1:%1/client/").arg(server.port()));
    }
    Rig rig;
    // Counts the warnings that come from the window itself. As a failed check writes one, the
    // number tells how many checks have ended.
    const auto warnings = [&rig] {
        int n = 0;
        for (const LogEntry& e : std::as_const(rig.store.entries))
            n += e.level == QLatin1String("warn") && e.source == QLatin1String("app");
        return n;
    };
    // An automatic check is running when the user asks for one: the running check answers the
    // user with its box.
    rig.window->checkUpdates(false);
    // True marks a check the user asked for. It does not start a second check beside the running
    // one, hence one warning and one box for the two calls.
    rig.window->checkUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 1, 10000);
    QCOMPARE(rig.dialogs->shown.size(), 1);
    QVERIFY(rig.dialogs->shown.at(0).startsWith(QStringLiteral("warning|Updates|")));
    // A manual check of its own answers with a box too; an automatic one stays quiet.
    rig.window->checkUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 2, 10000);
    QCOMPARE(rig.dialogs->shown.size(), 2);
    rig.window->checkUpdates(false);
    QTRY_COMPARE_WITH_TIMEOUT(warnings(), 3, 10000);
    // The third failure is in the journal, but the number of boxes stays at 2.
    QCOMPARE(rig.dialogs->shown.size(), 2);
}

void TestMainWindow::downloadDialogAndACheckDuringIt_data() {
    QTest::addColumn<bool>("checkDuringQuestion");
    QTest::newRow("download") << false;
    QTest::newRow("a check begun while the question is open") << true;
}

void TestMainWindow::downloadDialogAndACheckDuringIt() {
    QFETCH(bool, checkDuringQuestion);
    ReleaseSigner signer;
    if (!signer.available())
        QSKIP("signify-openbsd is not installed");
    QVERIFY(signer.makeKeys(QStringLiteral("release")));
    if (!QSslSocket::supportsSsl())
        QSKIP("Qt has no TLS backend here");
    HttpsStandIn server;
    QString why;
    if (!server.start(&why))
        QSKIP(qPrintable(why));
    server.trust();
    QTemporaryDir fresh;
    const QByteArray savedHome = qgetenv("HOME");
    qputenv("HOME", fresh.path().toLocal8Bit());
    const auto restore = qScopeGuard([&] { qputenv("HOME", savedHome); });

    // A newer release whose package the server keeps back until release().
    const QByteArray package(4096, 'p');
    // Offers version 99.0.0, above the client's own, with the package's address and the SHA-256 of
    // the very bytes served below.
    const QByteArray manifest = ReleaseSigner::manifest(
        Updater::platformKey(), QStringLiteral("99.0.0"),
        server.url(QStringLiteral("/pool/qelmor-client_99.0.0_amd64.deb")).toString(),
        QCryptographicHash::hash(package, QCryptographicHash::Sha256).toHex());
    server.set(QStringLiteral("/client/latest.json"), {200, manifest, false});
    // The signature covers these exact manifest bytes, so the manifest must be served unchanged.
    server.set(QStringLiteral("/client/latest.json.sig"),
               {200, signer.sign(QStringLiteral("release"), manifest), false});
    // The last member is true here: this answer is held until release(), which keeps the download
    // unfinished while the dialog is tested.
    server.set(QStringLiteral("/pool/qelmor-client_99.0.0_amd64.deb"), {200, package, true});
    {
        QSettings settings;
        settings.setValue(QString::fromLatin1(kUpdateUrlKey),
                          server.url(QStringLiteral("/client/")).toString());
        // The address and the matching public key are stored before the Rig is built, so the
        // window's updater works with the test's own release.
        settings.setValue(QString::fromLatin1(kUpdatePublicKeyKey),
                          QString::fromLatin1(signer.publicKey(QStringLiteral("release"))));
    }
    Rig rig;
    auto* updater = rig.window->findChild<Updater*>();
    QVERIFY(updater);
    const auto asked = [&rig] {
        return rig.dialogs->shown.filter(QStringLiteral("ask|Update available|")).size();
    };
    // std::exchange gives true the first time and false after that, so just the first question
    // starts a check, however often one is asked.
    bool once = true;
    if (checkDuringQuestion) {
        // The updater is taken when the user says yes: the answer is a box, not silence.
        rig.dialogs->onAsk = [&once, updater] {
            if (std::exchange(once, false))
                updater->check();
        };
    }
    rig.window->checkUpdates(true);
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 1, 10000);
    if (checkDuringQuestion) {
        QCOMPARE(rig.dialogs->shown
                     .filter(QStringLiteral("warning|Updates|An update check is "
                                            "running"))
                     .size(),
                 1);
        // The user said yes while the updater was busy with the other check, so nothing may be
        // downloaded: there is no dialog and no request for the package.
        QVERIFY(!rig.window->findChild<DownloadDialog*>());
        QVERIFY(!server.requests.contains(QStringLiteral("/pool/qelmor-client_99.0.0_amd64.deb")));
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(server.requests.contains(QStringLiteral("/pool/"
                                                                     "qelmor-client_99.0.0_"
                                                                     "amd64.deb")),
                             10000);
    auto* dialog = rig.window->findChild<DownloadDialog*>();
    QVERIFY(dialog);
    // The server is holding the package back, so progress is reported by hand to bring up the
    // dialog.
    emit updater->progress(10, 100);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->isVisible(), 5000);

    // Hide keeps it hidden through every later report; the download goes on.
    QPushButton* hide = dialog->findChild<QPushButton*>();
    QVERIFY(hide);
    // findChild returns the first button it meets; the text proves that it is the right one.
    QCOMPARE(hide->text(), QStringLiteral("Hide"));
    QTest::mouseClick(hide, Qt::LeftButton);
    QVERIFY(!dialog->isVisible());
    for (qint64 done : {20, 50, 90}) {
        emit updater->progress(done, 100);
        QCoreApplication::processEvents();
        QVERIFY(!dialog->isVisible());
    }
    // Hiding the dialog has not cancelled the download, which still waits for the server.
    QVERIFY(updater->busy);

    // A manual check asked for now runs once the download has ended.
    rig.window->checkUpdates(true);
    // The manifest has been fetched once so far: the check asked for during the download is
    // remembered, not run beside it.
    QCOMPARE(server.requests.count(QStringLiteral("/client/latest.json")), 1);
    // Turns null when the dialog is deleted, so the wait below can tell a finished dialog from one
    // that is merely hidden.
    QPointer<DownloadDialog> ended(dialog);
    server.release();
    QTRY_VERIFY_WITH_TIMEOUT(
        !rig.dialogs->shown.filter(QStringLiteral("information|Update downloaded|")).isEmpty(),
        10000);
    QTRY_VERIFY_WITH_TIMEOUT(ended.isNull(), 5000);
    // The remembered check finds the same release again and asks a second time, after a second
    // fetch of the manifest.
    QTRY_COMPARE_WITH_TIMEOUT(asked(), 2, 10000);
    QCOMPARE(server.requests.count(QStringLiteral("/client/latest.json")), 2);
}

void TestMainWindow::aboutBox() {
    Rig rig;
    rig.window->findChild<QAction*>(QStringLiteral("aboutAction"))->trigger();
    QCOMPARE(rig.dialogs->shown,
             QStringList{QStringLiteral("about|About|<b>QELMOR Client 0.2.3</b><br>Qt %1<br>%2<br>"
                                        "Engine: fake")
                             .arg(QString::fromLatin1(qVersion()), QSysInfo::prettyProductName())});
}

void TestMainWindow::viewSignalsBecomeCommands() {
    Rig rig;
    rig.window->startEngine();
    auto* connection = rig.window->findChild<ConnectTab*>();
    auto* reserve = rig.window->findChild<ReserveTab*>();
    QVERIFY(connection && reserve);
    // The tabs' signals are emitted directly, so this tests how the window connects them and not
    // the buttons behind them.
    emit connection->connectRequested();
    emit connection->disconnectRequested();
    emit connection->claimRequested(QStringLiteral("ABCD2345"), QStringLiteral("desk 7"));
    emit reserve->radioSettingChanged(QStringLiteral("manual"), QStringLiteral("wlan0"));
    // mid(1) leaves out the "start" with id 101; the four signals then take 102 to 105 in the
    // order they were emitted.
    QCOMPARE(rig.controller->sent.mid(1),
             (QList<QJsonObject>{
                 {{"cmd", "connect"}, {"id", 102}},
                 {{"cmd", "disconnect"}, {"id", 103}},
                 {{"cmd", "claim"}, {"id", 104}, {"code", "ABCD2345"}, {"label", "desk 7"}},
                 {{"cmd", "radio"}, {"id", 105}, {"mode", "manual"}, {"nic", "wlan0"}}}));
    // A radio choice is stored as well as sent, so it outlives the running engine and goes into
    // the next start.
    QSettings settings;
    QCOMPARE(settings.value(QStringLiteral("radio/mode")).toString(), QStringLiteral("manual"));
    QCOMPARE(settings.value(QStringLiteral("radio/nic")).toString(), QStringLiteral("wlan0"));
    // The next start carries the stored choice.
    rig.window->startEngine();
    QCOMPARE(rig.last().value("radioMode").toString(), QStringLiteral("manual"));
    QCOMPARE(rig.last().value("radioNic").toString(), QStringLiteral("wlan0"));
    emit connection->importRequested();
    QCOMPARE(rig.dialogs->shown.last(),
             QStringLiteral("open|WireGuard configuration of this computer"));
    // A claim without a label takes the Connection tab's name.
    rig.window->sendClaim(QStringLiteral("WXYZ2345"), QString());
    // An empty label is filled in by the window, so the claim still carries a name.
    QCOMPARE(rig.last().value("label").toString(), connection->claimLabel());
}

void TestMainWindow::realHelper() {
    if (!testsupport::inPrivateNetns())
        QSKIP("needs root inside the private test namespace to run the helper");
    // Declared first and so removed last, after the controller and the window that use them.
    QTemporaryDir data, runtime;
    testsupport::EnrollServer server(QStringLiteral("/api/"));
    QVERIFY(server.listen());
    // The claim is refused, so the computer stays unbound and the bind entry is offered further
    // down.
    server.setDefault(QStringLiteral("claim"), testsupport::EnrollServer::Answer::json(
                                                   403, QJsonObject{{"error", "invalid code"}}));
    server.setDefault(QStringLiteral("poll"), testsupport::EnrollServer::Answer::empty(204));
    {
        QSettings settings;
        settings.setValue(QStringLiteral("enroll/server"),
                          QStringLiteral("http://127.0.0.1:%1/api/").arg(server.port()));
    }
    // These variables have to be set before startEngine, because that call launches the helper.
    qputenv("QELMOR_CLIENT_HELPER", QELMOR_HELPER);
    qputenv("QELMOR_CLIENT_HELPER_DIRECT", "1");
    qputenv("QELMOR_CLIENT_DATA_DIR", data.path().toLocal8Bit());
    qputenv("QELMOR_CLIENT_RUNTIME_DIR", runtime.path().toLocal8Bit());
    LogStore store;
    HelperController controller;
    // Attached before the start, so that the first events of the helper are not missed.
    QSignalSpy events(&controller, &EngineController::event);
    MainWindow window(&controller, &store, nullptr);
    auto* dialogs = new ScriptedDialogs;
    window.setDialogs(std::unique_ptr<Dialogs>(dialogs));
    window.claimOnStart(QStringLiteral("ABCD2345"));
    window.startEngine();

    // Looks through the recorded events for the first result of a command that carries an id. An
    // empty object means that none has come yet, which the waits below poll for.
    const auto resultFor = [&events](const QString& cmd) {
        for (const QList<QVariant>& args : std::as_const(events)) {
            const QJsonObject e = args.at(0).toJsonObject();
            if (e.value("evt") == "result" && e.value("cmd") == cmd && e.contains("id"))
                return e;
        }
        return QJsonObject();
    };
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor("start").isEmpty(), 20000);
    QCOMPARE(resultFor("start").value("id").toInt(), 101);
    QCOMPARE(resultFor("start").value("ok").toBool(), true);
    // The pending claim went out right after "start" and reached the stand-in on loopback.
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests(QStringLiteral("claim")).isEmpty(), 20000);
    QCOMPARE(QJsonDocument::fromJson(server.requests(QStringLiteral("claim")).at(0).body)
                 .object()
                 .value("code")
                 .toString(),
             QStringLiteral("ABCD2345"));
    // The bind entry appears with an unbound status, so by now the real helper has sent one.
    QVERIFY(window.findChild<QAction*>(QStringLiteral("bindAction"))->isVisible());

    // 65536 bytes reach the engine, which judges the text; 65537 never leave the window.
    QTemporaryDir dir;
    const QString fits = dir.filePath(QStringLiteral("fits.conf"));
    const QString big = dir.filePath(QStringLiteral("big.conf"));
    {
        QFile f(fits);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // At 65536 bytes the file passes the window's size limit. It holds nothing but #
        // characters, so the engine refuses it as a configuration.
        f.write(QByteArray(65536, '#'));
        QFile g(big);
        QVERIFY(g.open(QIODevice::WriteOnly));
        g.write(QByteArray(65537, '#'));
    }
    dialogs->openAnswer = fits;
    window.importConfig();
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor("import").isEmpty(), 20000);
    // Third in line after "start" with 101 and "claim" with 102.
    QCOMPARE(resultFor("import").value("id").toInt(), 103);
    QCOMPARE(resultFor("import").value("ok").toBool(), false);
    dialogs->openAnswer = big;
    window.importConfig();
    // A folder in place of a file must be refused as unreadable, just like in the scripted test.
    dialogs->openAnswer = dir.path();
    window.importConfig();
    QCOMPARE(dialogs->shown.filter(QStringLiteral("is larger than 64 KiB")).size(), 1);
    QCOMPARE(dialogs->shown.filter(QStringLiteral("warning|Import|Cannot read")).size(), 1);

    // A killed helper: banner with Retry; Retry starts a new one that reports again.
    QProcess* process = controller.findChild<QProcess*>();
    QVERIFY(process);
    // The spy is in place before the kill, so the failure cannot slip by unrecorded.
    QSignalSpy failures(&controller, &EngineController::failed);
    ::kill(pid_t(process->processId()), SIGKILL);
    QVERIFY(failures.wait(10000));
    // The second argument says that a new try makes sense, and the window turns it into the Retry
    // button.
    QCOMPARE(failures.at(0).at(1).toBool(), true);
    auto* banner = window.findChild<QWidget*>(QStringLiteral("banner"));
    auto* retry = window.findChild<QPushButton*>(QStringLiteral("retryButton"));
    // isHidden() asks for the widget's own flag, so the answer does not depend on whether the
    // window is on screen.
    QVERIFY(!banner->isHidden());
    QVERIFY(!retry->isHidden());
    QVERIFY(!window.findChild<QAction*>(QStringLiteral("bindAction"))->isVisible());
    // Removes the first run's events; otherwise resultFor("start") would at once find the old
    // answer with id 101.
    events.clear();
    QTest::mouseClick(retry, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!resultFor("start").isEmpty(), 20000);
    // The number goes on from 103, which also shows that the two refused imports sent nothing.
    QCOMPARE(resultFor("start").value("id").toInt(), 104);
    QTRY_VERIFY_WITH_TIMEOUT(banner->isHidden(), 20000);
    // Ends the second helper and waits for it before the locals go, so that it does not outlive
    // its data and runtime folders.
    controller.stopBlocking();
}

// Widgets need a QApplication, which this macro creates; the journal test gets by with the guiless
// one.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
