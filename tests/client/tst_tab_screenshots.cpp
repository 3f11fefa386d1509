// Both tabs in the states their texts and colours depend on, on a real X server (Xvfb), saved
// as PNG files under the build's screenshots/ folder for review.

#include "ConnectButton.h"
#include "ConnectTab.h"
#include "ReserveTab.h"
#include "Sparkline.h"
#include "Theme.h"
#include "looks.h"
#include "viewtest.h"

#include <QApplication>
#include <QDir>
#include <QJsonArray>
#include <QLineEdit>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantAnimation>

#include <memory>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Set by main only after Xvfb has reported its display. While it is false, initTestCase skips, and
// Qt Test then runs none of the test functions.
bool gOnX = false;

QString shotDir() {
    return QStringLiteral(QELMOR_BINARY_DIR "/screenshots");
}

// The grab of a shown widget; false when it cannot be saved.
bool save(QWidget* widget, const QString& name, qreal ratio = 1.0) {
    // A later picture with the same name replaces the earlier one, so callers put the state and
    // the looks suffix into the name.
    const QString path = shotDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    return looks::grab(widget, ratio).save(path);
}

// The status comes in by value, so the caller's object stays as it was. value() hands out a copy
// of the inner object, which is why the changed radio has to be inserted again. A status without a
// radio ends up with one that holds just the changes.
QJsonObject withRadio(QJsonObject status, const QJsonObject& changes) {
    QJsonObject radio = status.value("radio").toObject();
    for (auto it = changes.begin(); it != changes.end(); ++it)
        radio.insert(it.key(), it.value());
    status.insert("radio", radio);
    return status;
}

} // namespace

// The _data functions multiply languages, sizes and states into rows, and each row builds a fresh
// tab, so no state carries over from one picture to the next.
class TestTabScreenshots : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> settingsDir;

private slots:
    void initTestCase() {
        if (!gOnX)
            QSKIP("no Xvfb here: the screenshots need a real X server");
        // Paths and settings are redirected before the first tab is built. Whatever is stored
        // through a QSettings of the default format then lands in the temporary folder, which is
        // deleted with the test object.
        QStandardPaths::setTestModeEnabled(true);
        settingsDir = std::make_unique<QTemporaryDir>();
        QSettings::setDefaultFormat(QSettings::IniFormat);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, settingsDir->path());
        QVERIFY(QDir().mkpath(shotDir()));
        theme::apply(*qApp);
    }

    // Every state in every size and language the window is looked at in.
    void connectTab_data() {
        // The order of the columns is the order of the values streamed into each row below, and
        // QFETCH finds them by these names and types.
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QString>("language");
        QStringList fixtures{"tabs-unbound",         "tabs-waiting",    "tabs-disconnected",
                             "tabs-standby",         "tabs-connecting", "tabs-connected",
                             "tabs-connected-radio", "tabs-error",      QString()};
        for (const QString& language : looks::languages())
            for (const looks::Size& s : looks::sizes())
                for (const QString& fixture : fixtures)
                    QTest::addRow("%s %s %s", qPrintable(language), s.name,
                                  fixture.isEmpty() ? "starting" : qPrintable(fixture))
                        << fixture << s.size << s.ratio << language;
    }
    void connectTab() {
        // An empty fixture name stands for the time before the first status: the tab gets an empty
        // object and the row is called "starting".
        QFETCH(QString, fixture);
        QFETCH(QSize, size);
        QFETCH(qreal, ratio);
        QFETCH(QString, language);
        // Declared before the tab, so it is constructed first and destroyed after it.
        const looks::Language catalogues(language);
        ConnectTab tab(QStringLiteral("desk-7"), nullptr);
        tab.resize(size);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        const QJsonObject status = fixture.isEmpty() ? QJsonObject() : viewtest::fixture(fixture);
        tab.updateStatus(status);
        // Two readings a second apart and a second answer, so chart and chip have something.
        if (fixture.startsWith("tabs-connected")) {
            // The prefix matches "tabs-connected" and "tabs-connected-radio" but not
            // "tabs-connecting". The fixture's own status was the first reading, and two more
            // follow.
            QJsonObject later = status;
            QJsonObject wg = later.value("wg").toObject();
            // The chart takes readings at least 200 ms apart.
            Sparkline* chart = tab.trafficChart;
            // Waiting for 400 ms leaves a margin of twice the chart's minimum spacing, so the next
            // reading is not dropped as too early.
            QTRY_VERIFY_WITH_TIMEOUT(chart->elapsed.elapsed() - chart->rates.lastMs >= 400, 5000);
            wg.insert("rx", wg.value("rx").toDouble() + 3.5e6);
            wg.insert("tx", wg.value("tx").toDouble() + 0.4e6);
            wg.insert("probeReplies", 8);
            wg.insert("probeRttMs", 61);
            // wg is a copy, so it must go back into the status before each update. It also keeps
            // its raised counters: after the second step rx stands 3.5e6 + 1.2e6 = 4.7e6 above the
            // fixture.
            later.insert("wg", wg);
            tab.updateStatus(later);
            QTRY_VERIFY_WITH_TIMEOUT(chart->elapsed.elapsed() - chart->rates.lastMs >= 400, 5000);
            wg.insert("rx", wg.value("rx").toDouble() + 1.2e6);
            wg.insert("tx", wg.value("tx").toDouble() + 0.9e6);
            wg.insert("probeReplies", 9);
            wg.insert("probeRttMs", 38);
            later.insert("wg", wg);
            tab.updateStatus(later);
        }
        if (fixture == "tabs-unbound") {
            // Key clicks pass through the field's own key handling, as typing does, which setting
            // the text directly would bypass.
            QTest::keyClicks(tab.codeEdit, "abcd12");
            tab.setMessage(QStringLiteral("No such code. Check the code in the cabinet."));
        }
        // A running pulse would leave the button's look to the moment of the grab, so the picture
        // waits for it to stop and the test fails after 2 s.
        QTRY_COMPARE_WITH_TIMEOUT(tab.connectButton->pulseAnim->state(),
                                  QAbstractAnimation::Stopped, 2000);
        QVERIFY(save(&tab,
                     QStringLiteral("connect-%1-%2")
                         .arg(fixture.isEmpty() ? QStringLiteral("starting") : fixture,
                              looks::suffix(language, size, ratio)),
                     ratio));
    }

    void reserveTab_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("nic");
        QTest::addColumn<QJsonObject>("status");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<qreal>("ratio");
        QTest::addColumn<QString>("language");
        const QJsonObject radio = viewtest::fixture("tabs-connected-radio");
        const QJsonObject connected = viewtest::fixture("tabs-connected");
        // The "off" state borrows the candidates of the radio fixture, so it differs from
        // "no-radio" in its list as well as in its mode.
        const QJsonArray candidates = radio.value("radio").toObject().value("candidates").toArray();
        const struct {
            QString name, mode, nic;
            QJsonObject status;
        } states[] = {
            {"no-radio", "auto", QString(), withRadio(connected, {{"candidates", QJsonArray()}})},
            {"neighbours", "auto", QString(), radio},
            {"manual", "manual", "wlx-stick", radio},
            {"off", "off", QString(), withRadio(connected, {{"candidates", candidates}})},
        };
        for (const QString& language : looks::languages())
            for (const looks::Size& s : looks::sizes())
                for (const auto& state : states)
                    QTest::addRow("%s %s %s", qPrintable(language), s.name, qPrintable(state.name))
                        << state.name << state.mode << state.nic << state.status << s.size
                        << s.ratio << language;
    }
    void reserveTab() {
        QFETCH(QString, name);
        QFETCH(QString, mode);
        QFETCH(QString, nic);
        QFETCH(QJsonObject, status);
        QFETCH(QSize, size);
        QFETCH(qreal, ratio);
        QFETCH(QString, language);
        const looks::Language catalogues(language);
        ReserveTab tab;
        tab.resize(size);
        // The setting is in place before the tab is shown, and the status arrives only once the
        // window is exposed.
        tab.setRadioSetting(mode, nic);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        tab.updateStatus(status);
        QVERIFY(viewtest::settle(&tab));
        QVERIFY(save(
            &tab, QStringLiteral("reserve-%1-%2").arg(name, looks::suffix(language, size, ratio)),
            ratio));
    }
};

// Starts Xvfb on a display it picks itself and runs the tests on it; without Xvfb the tests
// skip. The server is ended by its pid.
int main(int argc, char** argv) {
    // Stays at -1 when no server was started or fork failed. Every kill below is guarded by xvfb >
    // 0, because kill with -1 would signal every process the user may signal.
    pid_t xvfb = -1;
    int fds[2];
    if (access("/usr/bin/Xvfb", X_OK) == 0 && pipe(fds) == 0) {
        // The fork comes before QApplication exists, so the child does not inherit a half-copied
        // Qt.
        xvfb = fork();
        if (xvfb == 0) {
            // The server goes with the test, also when the test crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            // Xvfb takes the descriptor as text, for example "4". The write end survives exec
            // because pipe() does not set close-on-exec.
            const QByteArray fd = QByteArray::number(fds[1]);
            execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.constData(), "-screen", "0",
                  "1920x1200x24", "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the parent's exit handlers, and the
            // closing pipe tells the parent that no number will come.
            _exit(127);
        }
        // Without this the parent itself would keep the pipe open, and a server that died early
        // would cost the full timeout instead of giving end of file at once.
        close(fds[1]);
        // The display number, or nothing when the server has not written it within 10 s.
        QByteArray display;
        char c;
        pollfd ready{fds[0], POLLIN, 0};
        // Reads byte by byte up to the newline, so "99\n" gives "99". The timeout applies to each
        // byte, and end of file makes read return 0 and ends the loop.
        while (xvfb > 0 && poll(&ready, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            display.append(c);
        // A server that reported nothing is ended and reaped here, and the -1 keeps the code at
        // the end from signalling its pid again.
        if (display.isEmpty() && xvfb > 0) {
            kill(xvfb, SIGTERM);
            waitpid(xvfb, nullptr, 0);
            xvfb = -1;
        }
        close(fds[0]);
        if (!display.isEmpty()) {
            // Both variables must be set before QApplication is constructed, since it picks its
            // platform plugin and connects to the display there.
            qputenv("DISPLAY", ":" + display);
            qputenv("QT_QPA_PLATFORM", "xcb");
            gOnX = true;
        }
    }
    int rc;
    {
        // The inner block destroys the application, and with it the X connection, before the
        // server is stopped.
        QApplication app(argc, argv);
        QCoreApplication::setOrganizationName("QELMOR");
        QCoreApplication::setApplicationName("qelmor-client");
        TestTabScreenshots test;
        rc = QTest::qExec(&test, argc, argv);
    }
    // waitpid collects the ended child, so it does not remain as a zombie.
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return rc;
}

#include "tst_tab_screenshots.moc"
