// Screenshots of the network map on a real X server (Xvfb), kept for review as CI artefacts.

#include "NetworkMapView.h"
#include "Theme.h"
#include "mapfixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Takes one PNG of the network map per data row, drawn by Qt's xcb platform on a private Xvfb
// server. main() starts the server and sets the environment before QApplication exists, because Qt
// picks its platform and display while that object is built. The result reaches the test through
// haveX, and without a server the whole run is skipped rather than failed. Each row then feeds a
// fresh view, grabs it and saves the picture under the row's tag.
extern char** environ;

namespace {

// An Xvfb of our own on the first free display from :90, ended by its pid.
class Xvfb {
public:
    bool start() {
        // A display counts as taken if either its lock file or its socket exists. With :90 in use,
        // the next try is :91, and the last is :189.
        for (int n = 90; n < 190; ++n) {
            const QByteArray lock = "/tmp/.X" + QByteArray::number(n) + "-lock";
            const QByteArray socket = "/tmp/.X11-unix/X" + QByteArray::number(n);
            struct stat st;
            if (::stat(lock.constData(), &st) == 0 || ::stat(socket.constData(), &st) == 0)
                continue;
            const QByteArray display = ":" + QByteArray::number(n);
            char* argv[] = {
                const_cast<char*>("Xvfb"),         const_cast<char*>(display.constData()),
                const_cast<char*>("-screen"),      const_cast<char*>("0"),
                const_cast<char*>("1280x1024x24"), const_cast<char*>("-nolisten"),
                const_cast<char*>("tcp"),          nullptr};
            // A failed spawn ends the search, since another display number would not help.
            if (posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv, environ) != 0)
                return false;
            // Up to 10 s for the server's socket; a lost race for the display ends it early.
            for (int i = 0; i < 200; ++i) {
                if (::stat(socket.constData(), &st) == 0) {
                    name = display;
                    return true;
                }
                int status = 0;
                // The child has exited and is reaped here. Clearing pid turns the stop() after the
                // loop into a no-op, so no signal goes to a pid the system may have reused.
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = 0;
                    break;
                }
                const timespec pause{0, 50 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            // Reached after the full wait of 200 × 50 ms too: the silent server is ended before
            // the next display is tried.
            stop();
        }
        return false;
    }
    void stop() {
        // kill() with pid 0 would signal the test's own process group. The check also makes a
        // second stop() harmless.
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
    }
    QByteArray name;

private:
    pid_t pid = 0;
};

bool haveX = false;

} // namespace

class TestMapShots : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void shots_data();
    void shots();

private:
    QString dir;
};

void TestMapShots::initTestCase() {
    // A skip in initTestCase() skips every row of shots() as well.
    if (!haveX)
        QSKIP("Xvfb cannot be started here");
    // A -platform argument overrides QT_QPA_PLATFORM, and the pictures would then not come from
    // the X server.
    QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    dir = QStringLiteral(QELMOR_BINARY_DIR "/screenshots");
    QVERIFY(QDir().mkpath(dir));
}

void TestMapShots::shots_data() {
    QTest::addColumn<QJsonObject>("network");
    QTest::addColumn<QJsonObject>("status");
    QTest::addColumn<QString>("select");
    QTest::addColumn<QSize>("size");
    const QJsonObject typical = mapfixture::network(20, 10, 30);
    // The tag becomes the file name, so it must be unique and valid in a path: this row writes
    // map-connected.png.
    QTest::newRow("map-connected")
        << typical << mapfixture::connectedStatus(3, 6) << "r3" << QSize(900, 640);
    QTest::newRow("map-standby") << typical << mapfixture::standbyStatus(7) << "self"
                                 << QSize(900, 640);
    QJsonObject degraded = mapfixture::network(20, 10, 0, 1, true);
    QTest::newRow("map-degraded") << degraded << mapfixture::connectedStatus(0, 6) << ""
                                  << QSize(900, 640);
    QTest::newRow("map-disconnected")
        << typical << mapfixture::disconnectedStatus() << "vps" << QSize(900, 640);
    QTest::newRow("map-200-routers")
        << mapfixture::network(198, 55, 400) << mapfixture::connectedStatus(8, 20) << ""
        << QSize(1200, 900);
    QTest::newRow("map-narrow") << typical << mapfixture::connectedStatus(3, 6) << ""
                                << QSize(420, 520);
}

void TestMapShots::shots() {
    QFETCH(QJsonObject, network);
    QFETCH(QJsonObject, status);
    QFETCH(QString, select);
    QFETCH(QSize, size);
    NetworkMapView view;
    view.resize(size);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    view.setSelf(200, "workstation");
    view.setNetwork(network);
    view.setStatus(status);
    // Selection comes after the network and status, because an id the scene lacks clears the
    // selection.
    view.selectNode(select);
    const QPixmap shot = view.grab();
    QVERIFY(!shot.isNull());
    const QString file = dir + '/' + QTest::currentDataTag() + ".png";
    QVERIFY(shot.save(file));
    QVERIFY(QFile(file).size() > 1000);
}

int main(int argc, char** argv) {
    Xvfb x;
    haveX = x.start();
    if (haveX) {
        qputenv("DISPLAY", x.name);
        qputenv("QT_QPA_PLATFORM", "xcb");
    }
    int rc = 0;
    {
        QApplication app(argc, argv);
        theme::apply(app);
        TestMapShots test;
        rc = QTest::qExec(&test, argc, argv);
    }
    x.stop();
    return rc;
}

#include "tst_mapshots.moc"
