// qelmor-client as a user starts it: on a real X server (Xvfb on a free display, ended by its
// pid), with nothing on its standard error. Leaves a screenshot in screenshots/.

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

class TstClientStart : public QObject {
    Q_OBJECT
private slots:
    void startsWithoutWarnings();
};

void TstClientStart::startsWithoutWarnings() {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString xwininfo = QStandardPaths::findExecutable("xwininfo");
    if (xvfb.isEmpty() || xwininfo.isEmpty())
        QSKIP("Xvfb or xwininfo is not installed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(QDir().mkpath(tmp.filePath("run")));
    QVERIFY(QFile::setPermissions(tmp.filePath("run"), QFileDevice::ReadOwner |
                                                           QFileDevice::WriteOwner |
                                                           QFileDevice::ExeOwner));

    // -displayfd 1: Xvfb picks a free display and prints its number once it accepts clients.
    QProcess server;
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "1024x700x24", "-nolisten", "tcp"});
    QVERIFY2(server.waitForStarted(5000), qPrintable(server.errorString()));
    QByteArray number;
    QTRY_VERIFY_WITH_TIMEOUT((number += server.readAllStandardOutput()).contains('\n'), 15000);
    const QString display = ":" + QString::fromLatin1(number.trimmed());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("XDG_RUNTIME_DIR", tmp.filePath("run"));
    env.insert("XDG_DATA_HOME", tmp.filePath("share"));
    env.insert("XDG_CONFIG_HOME", tmp.filePath("config"));
    // The client owns its instance socket in TMPDIR; run as root it hosts the engine, whose files
    // go here too.
    env.insert("TMPDIR", tmp.filePath("run"));
    env.insert("QELMOR_CLIENT_DATA_DIR", tmp.filePath("engine"));
    env.insert("QELMOR_CLIENT_RUNTIME_DIR", tmp.filePath("engine-run"));
    // Every Qt warning on standard error, also where Qt would send it to the journal.
    env.insert("QT_FORCE_STDERR_LOGGING", "1");
    QProcess client;
    client.setProcessEnvironment(env);
    client.start(QELMOR_CLIENT, {});
    QVERIFY2(client.waitForStarted(5000), qPrintable(client.errorString()));

    const auto windowShown = [&] {
        QProcess info;
        info.setProcessEnvironment(env);
        info.start(xwininfo, {"-root", "-tree"});
        info.waitForFinished(5000);
        return info.readAllStandardOutput().contains("(\"qelmor-client\" \"qelmor-client\")");
    };
    QTRY_VERIFY_WITH_TIMEOUT(windowShown() || client.state() == QProcess::NotRunning, 20000);
    QVERIFY2(client.state() == QProcess::Running, client.readAllStandardError().constData());
    // The first entry reached the journal file.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(tmp.filePath("share/QELMOR/qelmor-client/client.log")),
                             5000);

    const QString shots = QStringLiteral(QELMOR_BINARY_DIR) + "/screenshots";
    QDir().mkpath(shots);
    const QString import = QStandardPaths::findExecutable("import");
    if (!import.isEmpty()) {
        QProcess shot;
        shot.setProcessEnvironment(env);
        shot.start(import, {"-window", "root", shots + "/client-start.png"});
        QVERIFY(shot.waitForFinished(10000));
    }

    client.terminate();
    QVERIFY(client.waitForFinished(10000));
    const QByteArray errors = client.readAllStandardError();
    QVERIFY2(errors.isEmpty(), errors.constData());

    server.terminate();
    QVERIFY(server.waitForFinished(5000));
}

QTEST_GUILESS_MAIN(TstClientStart)
#include "tst_clientstart.moc"
