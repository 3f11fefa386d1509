// The platform's hold on an interface through NetworkManager, against a stand-in service on a
// private dbus-daemon that DBUS_SYSTEM_BUS_ADDRESS points at.

#include "core/platform.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <memory>

using namespace qelmor;

namespace {

// Generous, yet far below the 25 s that an unbounded D-Bus call would take.
constexpr int kCallBoundMs = 4500;

// A process of ours that is ended by its own pid when the object goes.
struct Child {
    QProcess process;
    // Standard output gathered so far. Both waitForLine() and stop() append to it, so text read
    // while waiting is still there for the final comparison.
    QByteArray out;
    ~Child() { stop(); }
    // May be called more than once: after an explicit stop the destructor's call finds the process
    // not running and returns.
    void stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(2000);
        }
        // Read only after the process has ended, so lines it wrote after the last waitForLine()
        // are picked up too.
        out += process.readAllStandardOutput();
    }
    // Waits for one line starting with `prefix`; false after timeoutMs.
    bool waitForLine(const QByteArray& prefix, int timeoutMs) {
        QElapsedTimer t;
        t.start();
        // The prefix counts only at the start of a line, either the very first or one after a
        // newline. The rest of that line may not have arrived yet.
        while (!out.startsWith(prefix) && !out.contains("\n" + prefix)) {
            // Recomputed on each pass, so output that trickles in cannot stretch the total wait
            // beyond timeoutMs.
            const int left = timeoutMs - static_cast<int>(t.elapsed());
            if (left <= 0 || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(left);
            out += process.readAllStandardOutput();
        }
        return true;
    }
};

} // namespace

class TestPlatformNm : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void claimAndRelease_data();
    void claimAndRelease();
    void noBus();

private:
    // Declared before the bus, hence destroyed after it: the directory outlives the daemon started
    // in it.
    QTemporaryDir tmp;
    testsupport::PrivateBus bus;
};

void TestPlatformNm::initTestCase() {
    QVERIFY(tmp.isValid());
    QString why;
    if (!bus.start(tmp.path(), &why)) {
        // An empty reason means there is no daemon to run, which skips the tests; a reason with
        // text is a real failure.
        if (why.isEmpty())
            QSKIP("dbus-daemon is not installed");
        QFAIL(qPrintable(why));
    }
    // Before the first use of the system bus in this process, which Qt then keeps.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
}

void TestPlatformNm::cleanupTestCase() {
    bus.stop();
}

void TestPlatformNm::claimAndRelease_data() {
    QTest::addColumn<QStringList>("standin"); // its arguments; empty: no service at all
    QTest::addColumn<bool>("claim");          // else release
    QTest::addColumn<int>("ifindex");
    QTest::addColumn<bool>("result");      // of a claim
    QTest::addColumn<QStringList>("seen"); // what the service saw

    // The argument is name=flag, 1 for managed and 0 for unmanaged. Rows with ifindex 1 expect it
    // to resolve to lo.
    const QStringList managed{"lo=1"};
    const QStringList unmanaged{"lo=0"};
    QTest::newRow("managed: claimed")
        << managed << true << 1 << true << QStringList{"Get lo", "Set lo false"};
    // A claim returns true only if it changed the state itself. Here the Get already reports
    // unmanaged, so no Set may follow.
    QTest::newRow("already unmanaged: not claimed")
        << unmanaged << true << 1 << false << QStringList{"Get lo"};
    // Release reads the state first and sets it back only if the device is unmanaged. It returns
    // nothing, so the result column is ignored in release rows.
    QTest::newRow("release of a claim")
        << unmanaged << false << 1 << false << QStringList{"Get lo", "Set lo true"};
    QTest::newRow("release of a managed device")
        << managed << false << 1 << false << QStringList{"Get lo"};
    QTest::newRow("unknown device") << QStringList{"eth7=1"} << true << 1 << false << QStringList();
    // The service is running and knows lo, yet must see no call, since no name is expected for
    // index 99999.
    QTest::newRow("interface without a name") << managed << true << 99999 << false << QStringList();
    // The refused Set is still logged by the service, but the claim must report false.
    QTest::newRow("set refused") << QStringList{"--refuse-set", "lo=1"} << true << 1 << false
                                 << QStringList{"Get lo", "Set lo false"};
    QTest::newRow("no service") << QStringList() << true << 1 << false << QStringList();
    QTest::newRow("service never answers")
        << QStringList{"--silent", "lo=1"} << true << 1 << false << QStringList();
    QTest::newRow("release, service never answers")
        << QStringList{"--silent", "lo=0"} << false << 1 << false << QStringList();
    // The Get arrives and is logged, then stays unanswered, so this row exercises the time limit
    // on the property read itself.
    QTest::newRow("property never answers")
        << QStringList{"--silent-get", "lo=1"} << true << 1 << false << QStringList{"Get lo"};
}

void TestPlatformNm::claimAndRelease() {
    QFETCH(QStringList, standin);
    QFETCH(bool, claim);
    QFETCH(int, ifindex);
    QFETCH(bool, result);
    QFETCH(QStringList, seen);

    Child service;
    if (!standin.isEmpty()) {
        service.process.start(QStringLiteral(QELMOR_NM_STANDIN), standin);
        // Without this wait the call could come before the service is ready, and the row would
        // test the "no service" case instead.
        QVERIFY2(service.waitForLine("ready", 5000), service.out.constData());
    }
    // A new object for each row, so a release has no earlier claim of its own to rely on and must
    // go by what the service reports.
    const std::unique_ptr<NetPlatform> p(createNetPlatform());
    QElapsedTimer t;
    t.start();
    if (claim)
        QCOMPARE(p->claimRadioNic(ifindex), result);
    else
        p->releaseRadioNic(ifindex);
    QVERIFY2(t.elapsed() < kCallBoundMs, qPrintable(QString::number(t.elapsed())));

    // Must come before out is parsed, as stopping collects the remaining log lines. If no service
    // was started, out stays empty and matches an empty list.
    service.stop();
    QStringList lines = QString::fromUtf8(service.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    lines.removeAll(QStringLiteral("ready"));
    QCOMPARE(lines, seen);
}

void TestPlatformNm::noBus() {
    // Qt keeps the process's first system bus connection, so this runs in a child of its own.
    QProcess child;
    // A copy of this process's environment, in which initTestCase() already put the private bus
    // address; the insert replaces it with a socket path where nothing listens.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + tmp.filePath(QStringLiteral("nobody-listens")));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--claim-child")});
    QVERIFY(child.waitForStarted(5000));
    // Covers both the claim and the release made by the child: at kCallBoundMs each they would
    // take 9 s.
    if (!child.waitForFinished(10000)) {
        child.kill();
        child.waitForFinished(2000);
        QFAIL("the child did not finish");
    }
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("claimed: false"));
    QCOMPARE(child.exitCode(), 0);
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Handled before qExec(), which would reject the unknown option.
    if (argc > 1 && qstrcmp(argv[1], "--claim-child") == 0) {
        const std::unique_ptr<NetPlatform> p(createNetPlatform());
        const bool claimed = p->claimRadioNic(1);
        // Called even though the claim is expected to fail: release must also return without a
        // bus. The line is printed afterwards, so a hang or crash here fails noBus().
        p->releaseRadioNic(1);
        std::printf("claimed: %s\n", claimed ? "true" : "false");
        return 0;
    }
    TestPlatformNm test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_platform_nm.moc"
