/*
 * Builds the client's main window and links the engine controller, the tabs, the tray icon, the
 * journal and the updater. User actions become JSON commands that send() numbers and hands to the
 * controller. Its answers come back through onEvent(), which passes a status on to onStatus(),
 * where views, tray, menus and notices are brought up to date. startEngine() sends the start
 * command first, then a waiting claim and a waiting archive request. lastStatus and summary hold
 * the state that later calls read, and a timer restarted by each status tells when that state has
 * gone stale.
 */
#include "MainWindow.h"

#include "Autostart.h"
#include "Dialogs.h"
#include "EngineController.h"
#include "Format.h"
#include "LogStore.h"
#include "Theme.h"
#include "TrayIcon.h"

#include "core/enroll.h"
#include "core/version.h"

#include "ConnectTab.h"
#include "Diag.h"
#include "DownloadDialog.h"
#include "LogTab.h"
#include "NetworkFeed.h"
#include "NetworkMapView.h"
#include "NetworkTab.h"
#include "ReserveTab.h"
#include "Updater.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QScrollArea>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Shared by the menu's toggle and autoconnect(), so that both work on the same setting.
const QString kAutoconnectKey = QStringLiteral("connect/auto");
// 64 KiB, the limit that the message in importConfig() names; the two must change together.
constexpr qint64 kMaxImportBytes = 65536;

QJsonObject command(const QString& name) {
    return QJsonObject{{QStringLiteral("cmd"), name}};
}

// Draws in a 20 by 20 logical square whatever the ratio: at ratio 2 the pixmap has 40 by 40
// pixels, yet the dots still sit at x = 4, 10 and 16. The ratio must be set before the painter is
// opened, as the painter takes its scale from it.
QPixmap dotsPixmap(const QColor& colour, qreal ratio) {
    const int side = qRound(20 * ratio);
    QPixmap pixmap(side, side);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    for (qreal x : {4.0, 10.0, 16.0})
        painter.drawEllipse(QPointF(x, 10), 2, 2);
    return pixmap;
}

// TooLarge is kept apart from Unreadable so that importConfig() can tell the user about the size
// limit.
enum class ImportRead { Ok, Unreadable, TooLarge };

// Reads a configuration file without ever blocking on it: only regular files, at most
// kMaxImportBytes.
ImportRead readImportFile(const QString& path, QByteArray* content) {
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang the window. The checks
    // below use the open descriptor, so they apply to the very file that is read, even if the path
    // is replaced meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return ImportRead::Unreadable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ImportRead::Unreadable;
    }
    if (st.st_size > kMaxImportBytes) {
        ::close(fd);
        return ImportRead::TooLarge;
    }
    QFile file;
    // After a successful open the QFile closes the descriptor when it goes out of scope; after a
    // failed one it is still this function's to close.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return ImportRead::Unreadable;
    }
    // A file that grew since the check is refused like a big one.
    *content = file.read(kMaxImportBytes + 1);
    // One byte more than the limit was asked for: 65536 bytes pass, while 65537 show that the file
    // is too large.
    return content->size() <= kMaxImportBytes ? ImportRead::Ok : ImportRead::TooLarge;
}

// QSaveFile writes through a link at its path; an archive never does, wherever the link points.
bool isLink(const QString& path) {
    // lstat() describes the link itself, where stat() would follow it and never report one. A path
    // that does not exist gives false, so a new archive can be created there.
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A fresh account has no documents folder; a dialog told to start in one opens in "/".
QString documentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !documents.isEmpty() && QFileInfo(documents).isDir() ? documents : QDir::homePath();
}

} // namespace

// The order of the steps matters: the tray icon comes before buildMenus(), which makes the tray
// menu only if there is an icon, and the first onStatus() comes last because it uses the menu
// actions and the notice timer. No engine is started here; that is left to startEngine().
MainWindow::MainWindow(EngineController* controller, LogStore* logStore, QWidget* parent)
    : QMainWindow(parent)
    , controller(controller)
    , logStore(logStore)
    , dialogs(std::make_unique<Dialogs>()) {
    updater = new Updater(this);
    setWindowTitle(tr("QELMOR Client"));
    setWindowIcon(theme::appIcon());
    setMinimumSize(340, 560);
    resize(380, 640);

    auto* central = new QWidget(this);
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* topbar = new QWidget(central);
    topbar->setObjectName(QStringLiteral("topbar"));
    topbar->setAttribute(Qt::WA_StyledBackground);
    topbar->setFixedHeight(44);
    auto* topRow = new QHBoxLayout(topbar);
    topRow->setContentsMargins(16, 0, 8, 0);
    topRow->setSpacing(8);
    const qreal ratio = devicePixelRatioF();
    auto* logo = new QLabel(topbar);
    {
        // The pixmap is sized in device pixels, while the painter works in 22 logical units, so
        // the logo stays sharp on a scaled screen: at ratio 1.5 it has 33 pixels a side.
        const int side = qRound(22 * ratio);
        QPixmap pixmap(side, side);
        pixmap.setDevicePixelRatio(ratio);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        theme::paintRingBus(painter, QRectF(0, 0, 22, 22), theme::accent);
        // Painting ends before the label takes its copy of the pixmap.
        painter.end();
        logo->setPixmap(pixmap);
    }
    auto* brand = new QLabel(topbar);
    brand->setObjectName(QStringLiteral("brand"));
    brand->setTextFormat(Qt::RichText);
    brand->setText(
        QStringLiteral("<span style=\"color:%1\">qel</span>mor").arg(theme::accent.name()));
    topRow->addWidget(logo);
    topRow->addWidget(brand);
    topRow->addStretch();
    menuButton = new QToolButton(topbar);
    menuButton->setObjectName(QStringLiteral("menuButton"));
    QIcon dots;
    dots.addPixmap(dotsPixmap(theme::textMid, ratio), QIcon::Normal);
    dots.addPixmap(dotsPixmap(theme::textHi, ratio), QIcon::Active);
    menuButton->setIcon(dots);
    menuButton->setIconSize(QSize(20, 20));
    menuButton->setAutoRaise(true);
    menuButton->setFixedSize(32, 32);
    menuButton->setCursor(Qt::PointingHandCursor);
    menuButton->setToolTip(tr("Menu"));
    // A click opens the menu at once; the button has no action of its own.
    menuButton->setPopupMode(QToolButton::InstantPopup);
    topRow->addWidget(menuButton);

    // Sits between the top bar and the tabs and stays hidden until onEngineFailed() or onSilence()
    // fills it. The next status or a click on Retry hides it again.
    banner = new QWidget(central);
    banner->setObjectName(QStringLiteral("banner"));
    auto* bannerColumn = new QVBoxLayout(banner);
    bannerColumn->setContentsMargins(16, 12, 16, 0);
    auto* bannerBox = new QFrame(banner);
    bannerBox->setObjectName(QStringLiteral("bannerBox"));
    auto* bannerRow = new QHBoxLayout(bannerBox);
    bannerRow->setContentsMargins(12, 6, 6, 6);
    bannerRow->setSpacing(8);
    bannerLabel = new QLabel(bannerBox);
    bannerLabel->setWordWrap(true);
    // Reasons name programs and paths from outside: never read as markup.
    bannerLabel->setTextFormat(Qt::PlainText);
    bannerLabel->setFont(theme::ui(13, 400));
    retryButton = new QPushButton(tr("Retry"), bannerBox);
    retryButton->setObjectName(QStringLiteral("retryButton"));
    retryButton->setProperty("danger", true);
    retryButton->setProperty("small", true);
    retryButton->setCursor(Qt::PointingHandCursor);
    bannerRow->addWidget(bannerLabel, 1);
    bannerRow->addWidget(retryButton, 0, Qt::AlignTop);
    bannerColumn->addWidget(bannerBox);
    banner->hide();
    // engineSilent has to be read before startEngine(), which clears it.
    connect(retryButton, &QPushButton::clicked, this, [this] {
        banner->hide();
        // A helper that stopped answering is ended before a new one starts.
        if (engineSilent && this->controller->isRunning())
            this->controller->stopBlocking();
        startEngine();
    });
    // Each start() begins the count anew, so the timer fires only after a full silenceMs without a
    // status.
    silenceTimer = new QTimer(this);
    silenceTimer->setSingleShot(true);
    connect(silenceTimer, &QTimer::timeout, this, &MainWindow::onSilence);

    tabs = new QTabWidget(central);
    tabs->setDocumentMode(true);
    tabs->tabBar()->setExpanding(true);
    tabs->tabBar()->setDrawBase(false);
    tabs->tabBar()->setFocusPolicy(Qt::NoFocus);
    connectTab = new ConnectTab(tabs);
    networkTab = new NetworkTab(tabs);
    logTab = new LogTab(logStore, tabs);
    reserveTab = new ReserveTab(tabs);
    // The page of the last tab is this scroll area, not reserveTab itself, so a call that takes a
    // page of the tab widget needs the scroll area.
    auto* reserveScroll = new QScrollArea(tabs);
    reserveScroll->setWidgetResizable(true);
    reserveScroll->setFrameShape(QFrame::NoFrame);
    reserveScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    reserveScroll->setWidget(reserveTab);
    // The connection tab must stay at index 0: claimOnStart(), bindByCode() and a failed import
    // switch to it by that number.
    tabs->addTab(connectTab, tr("Connection"));
    tabs->addTab(networkTab, tr("Network"));
    tabs->addTab(logTab, tr("Journal"));
    tabs->addTab(reserveScroll, tr("Reserve"));

    column->addWidget(topbar);
    column->addWidget(banner);
    column->addWidget(tabs, 1);
    setCentralWidget(central);

    // The stored choice is put in before radioSettingChanged is connected below, so restoring it
    // cannot send a radio command.
    reserveTab->setRadioSetting(
        settings.value(QStringLiteral("radio/mode"), QStringLiteral("auto")).toString(),
        settings.value(QStringLiteral("radio/nic")).toString());

    feed = new NetworkFeed(this);
    connect(feed, &NetworkFeed::updated, this, [this](const QJsonObject& network, bool degraded) {
        // A network without "omitted" gives an empty object and both counts become 0, so an
        // earlier note does not linger.
        const QJsonObject omitted = network.value(QStringLiteral("omitted")).toObject();
        feedOmittedClients = omitted.value(QStringLiteral("clients")).toInt();
        feedOmittedLinks = omitted.value(QStringLiteral("links")).toInt();
        // mapWidget is a plain QWidget that attachNetworkMap() can replace or set to null; the
        // cast covers both cases.
        if (auto* map = qobject_cast<NetworkMapView*>(mapWidget))
            map->setNetwork(fmt::visible(network));
        networkTab->setDegraded(degraded);
        // Comes after setNetwork(), because the note also counts what the map dropped from its
        // scene.
        showOmitted();
    });
    connect(feed, &NetworkFeed::failed, this, [this](const QString& message) {
        this->logStore->add(QStringLiteral("warn"), QStringLiteral("network"), message,
                            QDateTime::currentDateTime());
    });
    // The tray icon does not exist yet, so the map is told here that the window is not in a tray;
    // the block after buildMenus() corrects that once there is an icon.
    attachNetworkMap(new NetworkMapView(networkTab));

    connect(connectTab, &ConnectTab::connectRequested, this,
            [this] { send(command(QStringLiteral("connect"))); });
    connect(connectTab, &ConnectTab::disconnectRequested, this,
            [this] { send(command(QStringLiteral("disconnect"))); });
    connect(connectTab, &ConnectTab::claimRequested, this, &MainWindow::sendClaim);
    connect(connectTab, &ConnectTab::importRequested, this, &MainWindow::importConfig);
    connect(reserveTab, &ReserveTab::radioSettingChanged, this,
            [this](const QString& mode, const QString& nic) {
                // Stored as well as sent: sendStart() reads the same two keys, so an engine
                // started later gets the same choice.
                settings.setValue(QStringLiteral("radio/mode"), mode);
                settings.setValue(QStringLiteral("radio/nic"), nic);
                QJsonObject radio = command(QStringLiteral("radio"));
                radio.insert(QStringLiteral("mode"), mode);
                radio.insert(QStringLiteral("nic"), nic);
                send(radio);
            });
    connect(controller, &EngineController::event, this, &MainWindow::onEvent);
    connect(controller, &EngineController::failed, this, &MainWindow::onEngineFailed);

    connect(updater, &Updater::available, this, [this](const Updater::Info& info) {
        this->logStore->add(QStringLiteral("info"), QStringLiteral("app"),
                            QStringLiteral("Update %1 available").arg(info.version.toString()),
                            QDateTime::currentDateTime());
        // A periodic check leaves only the journal line; the question is put only to a user who
        // asked for the check.
        if (manualUpdateCheck)
            offerUpdate(info);
    });
    connect(updater, &Updater::upToDate, this, [this](const QString& version) {
        if (manualUpdateCheck)
            dialogs->message(this, Dialogs::Kind::Information, tr("Updates"),
                             tr("You have the latest version (%1).").arg(version));
    });
    connect(updater, &Updater::failed, this, [this](const QString& reason) {
        this->logStore->add(QStringLiteral("warn"), QStringLiteral("app"), reason,
                            QDateTime::currentDateTime());
        if (manualUpdateCheck)
            dialogs->message(this, Dialogs::Kind::Warning, tr("Updates"), reason);
        // A failed check arrives here as well as a failed download; downloadEnded() returns at
        // once when no download was under way.
        downloadEnded();
    });
    connect(updater, &Updater::downloaded, this, [this](const QString& path) {
        // The download is marked as over before the dialog opens, so downloading is no longer true
        // while that dialog waits for the user.
        downloadEnded();
        updateDownloaded(path);
    });

    // Without a system tray the pointer stays null, and closing the window then quits the client
    // instead of hiding it.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray = new TrayIcon(this);
        connect(tray, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Other kinds of activation, such as the click that opens the context menu,
                    // must not show or hide the window.
                    if (reason != QSystemTrayIcon::Trigger &&
                        reason != QSystemTrayIcon::DoubleClick)
                        return;
                    // A minimised window still counts as visible to Qt, so it is tested apart; a
                    // click then brings it back instead of hiding it.
                    if (isVisible() && !isMinimized())
                        hide();
                    else
                        showAndRaise();
                });
    }
    buildMenus();
    if (tray) {
        tray->setVisible(true);
        // Hidden, the window lives on in the tray: its views leave their work for when they
        // are shown.
        connectTab->setWindowInTray(true);
        reserveTab->setWindowInTray(true);
        if (auto* view = qobject_cast<NetworkMapView*>(mapWidget))
            view->setWindowInTray(true);
    }

    // Has no handler: notifyPathChanges() only asks whether it is still running, that is, whether
    // the last notice may still be on screen.
    pathNoticeTimer = new QTimer(this);
    pathNoticeTimer->setObjectName(QStringLiteral("pathNoticeTimer"));
    pathNoticeTimer->setSingleShot(true);

    // The interval is 24 hours and first fires after a full day, so the single shot below makes an
    // earlier check one minute after the window is built.
    auto* daily = new QTimer(this);
    daily->setInterval(86400000);
    connect(daily, &QTimer::timeout, this, [this] { checkUpdates(false); });
    daily->start();
    QTimer::singleShot(60000, Qt::CoarseTimer, this, [this] { checkUpdates(false); });

    restoreGeometry(settings.value(QStringLiteral("window/geometry2")).toByteArray());
    // Puts views, tray and menus into their state without a status.
    onStatus(QJsonObject());
}

// Defined here, where Dialogs is a complete type, as deleting it through the unique_ptr requires.
MainWindow::~MainWindow() = default;

// The former object is destroyed at once, so this must not be called while one of its dialogs is
// open. The replacement must not be null: the callers use it unchecked.
void MainWindow::setDialogs(std::unique_ptr<Dialogs> replacement) {
    dialogs = std::move(replacement);
}

// Both menus belong to the window and share one quit action. The actions whose text, mark or
// visibility changes later are kept as members; the others are reachable by object name.
void MainWindow::buildMenus() {
    auto* menu = new QMenu(this);
    bindAction = menu->addAction(tr("Bind by code…"), this, &MainWindow::bindByCode);
    bindAction->setObjectName(QStringLiteral("bindAction"));
    unbindAction = menu->addAction(tr("Unbind…"), this, &MainWindow::unbind);
    unbindAction->setObjectName(QStringLiteral("unbindAction"));
    menu->addAction(tr("Import configuration…"), this, &MainWindow::importConfig)
        ->setObjectName(QStringLiteral("importAction"));
    menu->addSeparator();
    menu->addAction(tr("Save support archive…"), this, [this] { requestDiag(QString()); })
        ->setObjectName(QStringLiteral("diagAction"));
    menu->addAction(tr("Check for updates"), this, [this] { checkUpdates(true); })
        ->setObjectName(QStringLiteral("updateAction"));
    menu->addSeparator();
    autostartAction = menu->addAction(tr("Autostart"));
    autostartAction->setObjectName(QStringLiteral("autostartAction"));
    autostartAction->setCheckable(true);
    autostartAction->setChecked(autostart::isEnabled());
    // Connected only after the mark is set, so that showing the present state does not itself
    // write the autostart entry.
    connect(autostartAction, &QAction::toggled, this, &MainWindow::toggleAutostart);
    autoconnectAction = menu->addAction(tr("Autoconnect"));
    autoconnectAction->setObjectName(QStringLiteral("autoconnectAction"));
    autoconnectAction->setCheckable(true);
    autoconnectAction->setChecked(autoconnect());
    // Only the setting is stored; it takes effect with the next start command that carries it, not
    // on the running engine.
    connect(autoconnectAction, &QAction::toggled, this,
            [this](bool checked) { settings.setValue(kAutoconnectKey, checked); });
    menu->addSeparator();
    menu->addAction(tr("About"), this, &MainWindow::showAbout)
        ->setObjectName(QStringLiteral("aboutAction"));
    quitAction = menu->addAction(tr("Quit"), this, &MainWindow::quitApp);
    quitAction->setObjectName(QStringLiteral("quitAction"));
    quitAction->setShortcut(QKeySequence::Quit);
    // The window gets the action too, so that the shortcut works while the menu is closed.
    addAction(quitAction);
    menuButton->setMenu(menu);
    // Hidden until a status tells whether this computer is bound; onStatus() then shows one of the
    // two.
    bindAction->setVisible(false);
    unbindAction->setVisible(false);

    // trayConnectAction stays null in this case, which is why onStatus() tests it.
    if (!tray)
        return;
    auto* trayMenu = new QMenu(this);
    trayMenu->addAction(tr("Open"), this, &MainWindow::showAndRaise)
        ->setObjectName(QStringLiteral("openAction"));
    trayConnectAction = trayMenu->addAction(tr("Connect"), this, &MainWindow::trayConnect);
    trayConnectAction->setObjectName(QStringLiteral("trayConnectAction"));
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);
    tray->setContextMenu(trayMenu);
}

// The mark follows the real entry, not the click. If switching on fails, the mark goes back to
// off, the handler runs again with false, and the chain ends there once the mark already matches,
// because toggled is emitted only on a change.
void MainWindow::toggleAutostart(bool checked) {
    if (!autostart::setEnabled(checked))
        dialogs->message(this, Dialogs::Kind::Warning, tr("Autostart"),
                         tr("Cannot change the autostart entry."));
    // Setting the mark back runs this handler once more with the real state.
    autostartAction->setChecked(autostart::isEnabled());
}

// The text is rich text, filled by one arg() call with four values, so a place marker inside one
// value is not replaced by the next.
void MainWindow::showAbout() {
    dialogs->about(this, tr("About"),
                   QStringLiteral("<b>%1</b><br>Qt %2<br>%3<br>%4")
                       .arg(tr("QELMOR Client %1").arg(QString::fromLatin1(qelmor::kVersion)),
                            QString::fromLatin1(qVersion()), QSysInfo::prettyProductName(),
                            tr("Engine: %1").arg(controller->kind())));
}

void MainWindow::showAndRaise() {
    // Brings back a hidden as well as a minimised window; a maximised one returns to its normal
    // size.
    showNormal();
    raise();
    activateWindow();
}

// engineStarted is set first because onStatus() then asks the controller whether the engine runs,
// instead of taking it for granted. The silence timer starts with the engine, so one that never
// sends any status is noticed too.
void MainWindow::startEngine() {
    engineStarted = true;
    engineSilent = false;
    controller->start();
    silenceTimer->start(silenceMs);
    // Until its first status the views say whether an engine is in fact starting.
    if (lastStatus.isEmpty())
        onStatus(QJsonObject());
    sendStart();
}

// A code for a running engine is sent at once and the window shown. Otherwise it waits for
// sendStart(), and a second code given before that replaces the first.
void MainWindow::claimOnStart(const QString& code) {
    if (engineStarted && controller->isRunning()) {
        showAndRaise();
        tabs->setCurrentIndex(0);
        sendClaim(code, QString());
    } else {
        pendingClaim = code;
    }
}

// Gives each command an id one higher than the last, in a copy because the argument is constant.
// Answers are not matched by id here: onEvent() goes by the command name, and diagWanted marks an
// open archive request.
void MainWindow::send(const QJsonObject& command) {
    QJsonObject copy = command;
    copy.insert(QStringLiteral("id"), ++nextId);
    controller->send(copy);
}

void MainWindow::sendStart() {
    QJsonObject start = command(QStringLiteral("start"));
    // The built-in address is used only while no server is stored.
    start.insert(
        QStringLiteral("server"),
        settings
            .value(QStringLiteral("enroll/server"), QString::fromLatin1(qelmor::kDefaultEnrollUrl))
            .toString());
    start.insert(QStringLiteral("radioMode"),
                 settings.value(QStringLiteral("radio/mode"), QStringLiteral("auto")).toString());
    start.insert(QStringLiteral("radioNic"),
                 settings.value(QStringLiteral("radio/nic")).toString());
    // The autoconnect choice goes out only until a first status has been seen. An engine restarted
    // later, for example by Retry, gets a start command without it.
    if (!statusSeen)
        start.insert(QStringLiteral("connect"), autoconnect());
    send(start);
    // The claim has to follow the start command. It is cleared once sent, so that a restart does
    // not send the same code again.
    if (!pendingClaim.isEmpty()) {
        sendClaim(pendingClaim, QString());
        pendingClaim.clear();
    }
    // diagPath is set for a command-line run, which wants its archive as soon as the engine has
    // been started.
    if (!diagPath.isEmpty())
        requestDiag(diagPath);
}

// An empty label is replaced by the one in the connection tab; if that is empty too, the command
// carries no label at all.
void MainWindow::sendClaim(const QString& code, const QString& label) {
    QString name = label;
    if (name.isEmpty())
        name = connectTab->claimLabel();
    QJsonObject claim = command(QStringLiteral("claim"));
    claim.insert(QStringLiteral("code"), code);
    if (!name.isEmpty())
        claim.insert(QStringLiteral("label"), name);
    send(claim);
}

void MainWindow::importConfig() {
    showAndRaise();
    const QString path = dialogs->openFileName(
        this, tr("WireGuard configuration of this computer"), QDir::homePath(),
        tr("WireGuard configuration (*.conf);;All files (*)"));
    // An empty path means that the user cancelled the dialog.
    if (path.isEmpty())
        return;
    QByteArray content;
    const ImportRead read = readImportFile(path, &content);
    if (read != ImportRead::Ok) {
        dialogs->message(this, Dialogs::Kind::Warning, tr("Import"),
                         read == ImportRead::TooLarge ? tr("%1 is larger than 64 KiB").arg(path)
                                                      : tr("Cannot read %1").arg(path));
        return;
    }
    // The journal gets the file name alone, not its folder and not the content, which in a
    // WireGuard configuration includes a private key.
    logStore->add(QStringLiteral("info"), QStringLiteral("app"),
                  QStringLiteral("Importing configuration %1").arg(QFileInfo(path).fileName()),
                  QDateTime::currentDateTime());
    QJsonObject import = command(QStringLiteral("import"));
    import.insert(QStringLiteral("conf"), QString::fromUtf8(content));
    // The outcome comes back as a result event; on failure onEvent() raises the window at the
    // connection tab.
    send(import);
}

// An empty path means that saveDiag() asks the user for one. With no engine running the archive is
// written at once with an error in place of the engine's part; otherwise it is written when the
// answer arrives. A request made while an archive is being saved is dropped.
void MainWindow::requestDiag(const QString& path) {
    if (savingDiag)
        return;
    // Remembered because the answer comes later; saveDiag() takes the path and clears it.
    diagTarget = path;
    if (!controller->isRunning()) {
        saveDiag(QJsonObject{{QStringLiteral("error"), QStringLiteral("engine not running")}});
        return;
    }
    // Must be set before sending: an engine in this process can answer during send(), and
    // onEvent() turns away an answer while the flag is false.
    diagWanted = true;
    send(command(QStringLiteral("diag")));
    if (!diagPath.isEmpty()) {
        // A helper that never answers must not keep a command-line run waiting.
        QTimer::singleShot(diagTimeoutMs, this, [this] {
            // saveDiag() empties diagPath once the archive is done, so here the answer came in
            // time.
            if (diagPath.isEmpty())
                return;
            std::fprintf(stderr,
                         "no answer from the engine within %d s; the archive holds what "
                         "the client has\n",
                         diagTimeoutMs / 1000);
            saveDiag(QJsonObject{
                {QStringLiteral("error"), QStringLiteral("no diagnostic answer from the engine")}});
        });
    }
}

// A status can arrive while the menu is open, so the state is checked again here although
// onStatus() hides the action for a bound computer.
void MainWindow::bindByCode() {
    if (!summary.hasStatus || summary.state != client::Unbound)
        return;
    showAndRaise();
    tabs->setCurrentIndex(0);
    connectTab->focusCode();
}

// Nothing changes in the window when the command is sent; the views follow with the next status.
void MainWindow::unbind() {
    if (!summary.hasStatus || summary.state == client::Unbound)
        return;
    showAndRaise();
    if (dialogs->confirm(this, tr("Unbind this computer"),
                         tr("Remove the tunnel, the routes and the configuration of this "
                            "computer?")))
        send(command(QStringLiteral("unenroll")));
}

// Must group the states as onStatus() does for the action's text: the first three show Disconnect,
// the next two Connect. In the remaining states the action is disabled and nothing is sent.
void MainWindow::trayConnect() {
    switch (summary.state) {
    case client::Standby:
    case client::Connecting:
    case client::Connected:
        send(command(QStringLiteral("disconnect")));
        break;
    case client::Disconnected:
    case client::Error:
        send(command(QStringLiteral("connect")));
        break;
    default:
        break;
    }
}

void MainWindow::checkUpdates(bool manual) {
    if (updater->busy) {
        // A user's request is never dropped: a running check answers it with a box, a running
        // download is followed by a check of its own.
        if (manual && downloading)
            manualCheckWaiting = true;
        else if (manual)
            manualUpdateCheck = true;
        return;
    }
    // Set on each new check, so a periodic one after a manual one goes back to reporting only in
    // the journal.
    manualUpdateCheck = manual;
    updater->check();
}

// Runs for the end of a download, good or bad, and also for failed checks, which the first test
// lets pass without effect.
void MainWindow::downloadEnded() {
    if (!downloading)
        return;
    downloading = false;
    if (manualCheckWaiting) {
        manualCheckWaiting = false;
        // This runs inside one of the updater's signals; the zero timer starts the new check only
        // after that signal's handlers have returned.
        QTimer::singleShot(0, this, [this] { checkUpdates(true); });
    }
}

// On until the user switches it off: a missing setting counts as true.
bool MainWindow::autoconnect() const {
    return settings.value(kAutoconnectKey, true).toBool();
}

// Takes any widget as the map, or null for none. What it has in common with NetworkMapView is
// reached by name or by cast, so another class can stand in for it.
void MainWindow::attachNetworkMap(QWidget* map) {
    mapWidget = map;
    networkTab->setMapWidget(map);
    showOmitted();
    if (!map)
        return;
    // Connected by name, because map is only known as a QWidget and has no nodeSelected signal to
    // the compiler.
    connect(map, SIGNAL(nodeSelected(QString)), networkTab, SLOT(showDetails(QString)));
    if (auto* view = qobject_cast<NetworkMapView*>(map)) {
        connect(view, &NetworkMapView::sceneLimited, this, &MainWindow::showOmitted);
        view->setWindowInTray(tray != nullptr);
    }
    // Replays the last status, so that a map attached late need not wait for the next one.
    if (!lastStatus.isEmpty())
        onStatus(lastStatus);
}

// What the feed cut and what the map left out of its scene, together in one note.
void MainWindow::showOmitted() {
    // If the feed left out 3 clients and the map dropped 2 more, the note says 5. With a map of
    // another class only the feed's counts are used.
    int clients = feedOmittedClients;
    int links = feedOmittedLinks;
    if (auto* view = qobject_cast<NetworkMapView*>(mapWidget)) {
        clients += view->droppedClients();
        links += view->droppedLinks();
    }
    networkTab->setOmitted(clients, links);
}

// quitting is set before the engine is stopped, so that events arriving meanwhile neither restart
// the silence timer nor open a save dialog, and a second call returns at once. It also lets
// closeEvent() accept the close.
void MainWindow::quitApp() {
    if (quitting)
        return;
    quitting = true;
    silenceTimer->stop();
    settings.setValue(QStringLiteral("window/geometry2"), saveGeometry());
    controller->stopBlocking();
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (quitting) {
        event->accept();
        return;
    }
    settings.setValue(QStringLiteral("window/geometry2"), saveGeometry());
    // The close is refused either way: the window is only hidden, or quitApp() ends the whole
    // program.
    event->ignore();
    // Without a visible icon there would be no way to bring a hidden window back.
    if (tray && tray->isVisible())
        hide();
    else
        quitApp();
}

// ---- engine events, status and notifications

void MainWindow::onEvent(const QJsonObject& engineEvent) {
    // Read from the unmasked event, since the kind decides whether masking happens here at all.
    const QString kind = engineEvent.value(QStringLiteral("evt")).toString();
    // No key the engine names is ever shown, and its texts reach the views with their control
    // and bidirectional characters made visible. The journal does both for a log line after its
    // cut (a line may be a megabyte), the archive masks its diagnostics itself.
    const bool ownMasking = kind == QLatin1String("diag") || kind == QLatin1String("log");
    const QJsonObject event = ownMasking ? engineEvent : fmt::visible(diag::maskJson(engineEvent));
    if (kind == QLatin1String("status")) {
        // A status proves that the engine answers, so it takes back the notice of a silence or an
        // earlier failure.
        banner->hide();
        engineSilent = false;
        // quitApp() has stopped the timer, and a late status must not start it again.
        if (!quitting)
            silenceTimer->start(silenceMs);
        onStatus(event);
    } else if (kind == QLatin1String("log")) {
        // Lines the controller makes of the helper's standard error carry no time of their own.
        QDateTime time =
            QDateTime::fromString(event.value(QStringLiteral("ts")).toString(), Qt::ISODate);
        // A missing or malformed time parses to an invalid one and is replaced by the time of
        // arrival.
        if (!time.isValid())
            time = QDateTime::currentDateTime();
        logStore->add(event.value(QStringLiteral("level")).toString(), QStringLiteral("engine"),
                      event.value(QStringLiteral("msg")).toString(), time);
    } else if (kind == QLatin1String("result")) {
        const QString cmd = event.value(QStringLiteral("cmd")).toString();
        // An answer without "ok" counts as a failure.
        const bool ok = event.value(QStringLiteral("ok")).toBool(false);
        const QString message = event.value(QStringLiteral("message")).toString();
        // The connection tab gets the result of each command. A failed import also raises the
        // window, since its file dialog can be opened from the menu on any tab. Other failures go
        // to the journal, except a failed claim.
        connectTab->showResult(cmd, ok, message);
        if (cmd == QLatin1String("import") && !ok) {
            showAndRaise();
            tabs->setCurrentIndex(0);
        } else if (!ok && cmd != QLatin1String("claim")) {
            logStore->add(QStringLiteral("warn"), QStringLiteral("app"),
                          QStringLiteral("%1: %2").arg(cmd, message), QDateTime::currentDateTime());
        }
    } else if (kind == QLatin1String("diag") && !quitting) {
        if (!diagWanted) {
            // Nobody asked: no dialog, only a note, so a helper cannot stack save dialogs.
            logStore->add(
                QStringLiteral("warn"), QStringLiteral("engine"),
                QStringLiteral("Unrequested diagnostic answer: %1")
                    .arg(QString::fromUtf8(QJsonDocument(event).toJson(QJsonDocument::Compact))),
                QDateTime::currentDateTime());
            return;
        }
        // One request admits one answer; a second one is treated as unrequested.
        diagWanted = false;
        // The in-process engine emits this inside handleCommand; the save dialog must not run
        // on that stack, or a Quit from the tray would delete the engine mid-call.
        // A command-line run that timed out has written its archive and quit meanwhile.
        QTimer::singleShot(0, this, [this, event] {
            if (!quitting)
                saveDiag(event);
        });
    } else if (kind == QLatin1String("stopped")) {
        // Counts only during a quit; an engine that reports its stop at another time does not end
        // the client.
        if (quitting)
            QCoreApplication::quit();
    }
}

// The tray's tooltip uses the tab's own wording, so the two cannot disagree.
QString MainWindow::stateText() const {
    return connectTab->stateText();
}

// Also called with an empty object to take the views back to having no status, and with lastStatus
// to replay it. It must therefore bear repetition: the two notify functions at the end compare
// with what they saw last, so a replay raises no second notice.
void MainWindow::onStatus(const QJsonObject& status) {
    lastStatus = status;
    summary = client::summarize(status);
    const client::State state = summary.state;
    // Before the first startEngine() the tab is told that the engine runs, so it does not report
    // as missing an engine that has not been started yet.
    connectTab->setEngineRunning(!engineStarted || controller->isRunning());
    connectTab->updateStatus(status);
    reserveTab->updateStatus(status);
    // Set before setActive(), so that the mode is known when the feed is switched on. The feed is
    // active only in Standby and Connected.
    feed->standby = state == client::Standby;
    feed->setActive(state == client::Standby || state == client::Connected);
    if (mapWidget) {
        // Called by name, so it reaches a map of any class that has such a slot. Within one thread
        // the call runs at once.
        QMetaObject::invokeMethod(mapWidget, "setStatus", Qt::AutoConnection,
                                  Q_ARG(QJsonObject, status));
        if (summary.enrolled)
            QMetaObject::invokeMethod(mapWidget, "setSelf", Qt::AutoConnection,
                                      Q_ARG(int, summary.number),
                                      Q_ARG(QString, QSysInfo::machineHostName()));
    }

    // Must follow connectTab->updateStatus(), because the tooltip takes its text from that tab.
    updateTray();

    if (trayConnectAction) {
        const bool connected =
            state == client::Standby || state == client::Connecting || state == client::Connected;
        trayConnectAction->setText(connected ? tr("Disconnect") : tr("Connect"));
        trayConnectAction->setEnabled(connected || state == client::Disconnected ||
                                      state == client::Error);
    }
    // With a status exactly one of the two actions is visible, without one neither is.
    bindAction->setVisible(summary.hasStatus && state == client::Unbound);
    unbindAction->setVisible(summary.hasStatus && state != client::Unbound);
    // Never goes back to false, not even after a failure: it is what keeps the autoconnect choice
    // out of later start commands.
    if (summary.hasStatus)
        statusSeen = true;
    notifyPathChanges(status);
    notifyError(summary);
}

// An error or a silent engine outranks the state last reported. After that a connected client
// shows Radio or Vpn by its path, and Standby shows Radio as well. Without any status the icon is
// Idle while the engine runs and Error when it does not.
void MainWindow::updateTray() {
    const client::State state = summary.state;
    TrayIcon::State trayState = TrayIcon::State::Idle;
    if (state == client::Error || engineSilent)
        trayState = TrayIcon::State::Error;
    else if (summary.hasStatus)
        trayState =
            state == client::Connected
                ? (summary.radioPath ? TrayIcon::State::Radio : TrayIcon::State::Vpn)
                : (state == client::Standby ? TrayIcon::State::Radio : TrayIcon::State::Idle);
    else if (!controller->isRunning())
        trayState = TrayIcon::State::Error;
    if (tray)
        tray->setState(trayState, QStringLiteral("%1\n%2").arg(tr("QELMOR Client"), stateText()));
}

// A running engine that sent no status for a while: what the window shows is no longer true.
void MainWindow::onSilence() {
    // The timer can run out after the engine has ended; that is not silence, and a quit needs no
    // warning.
    if (quitting || !controller->isRunning())
        return;
    // Has to be set before updateTray(), which turns the icon to Error because of it. The views
    // keep their last content, and the next status clears the flag and the banner.
    engineSilent = true;
    const QString reason = tr("The network helper does not answer.");
    logStore->add(QStringLiteral("error"), QStringLiteral("app"), reason,
                  QDateTime::currentDateTime());
    bannerLabel->setText(reason);
    // A failure that offers no retry may have hidden the button earlier.
    retryButton->setVisible(true);
    banner->show();
    updateTray();
}

// An active window already shows the user what the message would say.
bool MainWindow::trayMessagesShown() const {
    return tray && QSystemTrayIcon::supportsMessages() && !isActiveWindow();
}

// Compares the path of each board with the one in the previous status. A board seen for the first
// time has no earlier path and causes no notice; one that went from another path to "radio" gives
// a line ending in "VPN → radio".
void MainWindow::notifyPathChanges(const QJsonObject& status) {
    const QHash<QString, QString> current = client::paths(status);
    QHash<QString, QString> changed;
    for (auto it = current.cbegin(); it != current.cend(); ++it) {
        const QString before = lastPaths.value(it.key());
        if (before.isEmpty() || before == it.value())
            continue;
        changed.insert(it.key(), it.value() == QLatin1String("radio")
                                     ? tr("%1: VPN → radio").arg(fmt::boardName(it.key()))
                                     : tr("%1: radio → VPN").arg(fmt::boardName(it.key())));
    }
    // Stored even when nothing is shown, so a change that happened while the window was active is
    // not announced later. A board absent from this status is forgotten and counts as new when it
    // returns.
    lastPaths = current;
    if (changed.isEmpty() || !trayMessagesShown())
        return;
    // A new message replaces the one on screen, so it carries every change since that one
    // appeared (the latest of each board).
    if (!pathNoticeTimer->isActive())
        pathNotice.clear();
    // A newer line overwrites the older one of the same board: if it goes to radio and back while
    // the notice is up, only "radio → VPN" remains.
    pathNotice.insert(changed);
    QStringList lines = pathNotice.values();
    // The order within a hash is arbitrary; sorting keeps the lines steady from one notice to the
    // next.
    std::sort(lines.begin(), lines.end());
    dialogs->notify(tray, tr("Path changed"), lines.join(u'\n'), QSystemTrayIcon::Information,
                    pathNoticeMs);
    // Starts the full time again, as the replaced message is on screen anew.
    pathNoticeTimer->start(pathNoticeMs);
}

// Announces an error once, however many statuses repeat it. Leaving the error state forgets the
// text, so the same error is announced again if it comes back.
void MainWindow::notifyError(const client::Summary& current) {
    if (current.state != client::Error) {
        lastNotifiedError.clear();
        return;
    }
    if (current.error == lastNotifiedError)
        return;
    // Remembered even if no message is shown: an error that arrived while the window was active is
    // not announced once it moves to the background.
    lastNotifiedError = current.error;
    if (trayMessagesShown())
        dialogs->notify(tray, tr("QELMOR Client"), current.error, QSystemTrayIcon::Critical, 6000);
}

// Unlike onSilence(), this drops the last status, because the engine that sent it is gone. The
// banner stays until a status arrives or the user retries.
void MainWindow::onEngineFailed(const QString& reason, bool retry) {
    silenceTimer->stop();
    engineSilent = false;
    // The engine that was asked is gone; a later one's answer is not this request's.
    diagWanted = false;
    logStore->add(QStringLiteral("error"), QStringLiteral("app"), reason,
                  QDateTime::currentDateTime());
    bannerLabel->setText(reason);
    retryButton->setVisible(retry);
    banner->show();
    lastStatus = QJsonObject();
    onStatus(QJsonObject());
    // Tests for a hidden window rather than an inactive one, since a visible window shows the
    // reason in its banner.
    if (tray && QSystemTrayIcon::supportsMessages() && !isVisible())
        dialogs->notify(tray, tr("QELMOR Client"), reason, QSystemTrayIcon::Critical, 6000);
    // A command-line run still gets its archive, with the reason in place of the engine's part,
    // and does not wait for the timeout.
    if (!diagPath.isEmpty())
        saveDiag(QJsonObject{{QStringLiteral("error"), reason}});
}

// Serves both kinds of request. From the window it asks for a path if none was given and reports
// in the journal or in a dialog; for a command-line run it uses diagPath, prints the result and
// quits.
void MainWindow::saveDiag(const QJsonObject& diag) {
    // One archive at a time: a dialog's own event loop must not start another.
    if (savingDiag)
        return;
    savingDiag = true;
    // Resets the flag on each way out, including a cancelled dialog and the early returns below.
    const auto done = qScopeGuard([this] { savingDiag = false; });
    diagWanted = false;
    // The target is taken and cleared before any dialog opens, so a cancelled save leaves no path
    // behind for the next request.
    QString path = diagTarget;
    diagTarget.clear();
    const bool commandLine = !diagPath.isEmpty();
    if (commandLine)
        path = diagPath;
    if (path.isEmpty()) {
        const QString proposed = diag::defaultFileName();
        path = dialogs->saveFileName(this, tr("Save support archive"),
                                     QDir(documentsFolder()).filePath(proposed),
                                     tr("Zip archive (*.zip)"));
        if (path.isEmpty())
            return;
    }
    // The settings are given as stored: "server" is empty while the built-in address is in use,
    // although the start command then carries that address.
    const QJsonObject clientPart{
        {QStringLiteral("version"), QString::fromLatin1(qelmor::kVersion)},
        {QStringLiteral("qt"), QString::fromLatin1(qVersion())},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("kernel"), QSysInfo::kernelVersion()},
        {QStringLiteral("desktop"), qEnvironmentVariable("XDG_CURRENT_DESKTOP")},
        {QStringLiteral("session"), qEnvironmentVariable("XDG_SESSION_TYPE")},
        {QStringLiteral("engine"), controller->kind()},
        {QStringLiteral("trayAvailable"), tray != nullptr},
        {QStringLiteral("autostart"), autostart::isEnabled()},
        {QStringLiteral("autoconnect"), autoconnect()},
        {QStringLiteral("settings"),
         QJsonObject{
             {QStringLiteral("server"), settings.value(QStringLiteral("enroll/server")).toString()},
             {QStringLiteral("radioMode"), settings.value(QStringLiteral("radio/mode")).toString()},
             {QStringLiteral("radioNic"), settings.value(QStringLiteral("radio/nic")).toString()}}},
        {QStringLiteral("lastStatus"), lastStatus}};
    // The event name belongs to the transport, not to the diagnostics, so it is left out of the
    // archive.
    QJsonObject enginePart = diag;
    enginePart.remove(QStringLiteral("evt"));
    // Never written through a link planted at the path.
    const bool saved = !isLink(path) && diag::saveArchive(path, enginePart, *logStore, clientPart);
    if (!commandLine) {
        if (saved)
            logStore->add(QStringLiteral("info"), QStringLiteral("app"),
                          QStringLiteral("Support archive saved: %1").arg(path),
                          QDateTime::currentDateTime());
        else
            dialogs->message(this, Dialogs::Kind::Warning, tr("Support archive"),
                             tr("Cannot write %1").arg(path));
        return;
    }
    std::fprintf(saved ? stdout : stderr, "%s %s\n", saved ? "saved" : "cannot write",
                 path.toLocal8Bit().constData());
    std::fflush(saved ? stdout : stderr);
    // A successful write leaves exitStatus as it was.
    if (!saved)
        exitStatus = 1;
    // Cleared before quitting, so that a timeout still pending finds the request done and writes
    // no second archive.
    diagPath.clear();
    quitApp();
}

// Reached only for a check the user asked for. The notes come from outside, so their control and
// bidirectional characters are made visible.
void MainWindow::offerUpdate(const Updater::Info& info) {
    if (!dialogs->ask(this, tr("Update available"),
                      tr("Version %1 is available.\n\n%2\n\nDownload it now?")
                          .arg(info.version.toString(), fmt::visible(info.notes))))
        return;
    // A check begun while the question was open holds the updater, which would drop the
    // download without a word.
    if (updater->busy) {
        dialogs->message(this, Dialogs::Kind::Warning, tr("Updates"),
                         tr("An update check is running: download the update again once it "
                            "has ended."));
        return;
    }
    // The dialog is connected before download() is called, so that even an immediate failure
    // closes it.
    auto* progress = new DownloadDialog(this);
    connect(updater, &Updater::progress, progress, &DownloadDialog::setProgress);
    connect(updater, &Updater::downloaded, progress, &QProgressDialog::close);
    connect(updater, &Updater::failed, progress, &QProgressDialog::close);
    // Set before the call, because downloadEnded() ignores the end of a download that was not
    // marked as running.
    downloading = true;
    updater->download(info);
}

// Installing is left to the user: the dialog gives a hint and a command, and its button opens the
// folder that holds the package, not the package itself.
void MainWindow::updateDownloaded(const QString& path) {
    // Only the Debian package branch: no installer is ever downloaded on Linux.
    if (dialogs->messageWithButton(this, tr("Update downloaded"), Updater::installHint(path),
                                   tr("Open folder"), Updater::installCommand(path)))
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}
