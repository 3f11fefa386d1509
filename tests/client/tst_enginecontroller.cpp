// The engine controllers against real parts: the built qelmor-client-helper started directly,
// small stand-in scripts where the helper cannot be made to behave (pkexec's exit codes, a child
// that ignores stop), and the engine inside this process. Runs as root in the namespace of
// in-netns.sh, with runtime and data directories of its own and no system bus.

#include "EngineController.h"

#include "support/enrollserver.h"
#include "support/testsupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <unistd.h>

namespace {

const QString kHelper = QStringLiteral(QELMOR_HELPER);

// What a controller told its listeners, in order: "started", every event's "evt" and
// "failed".
struct Recorder {
    explicit Recorder(EngineController* c) {
        QObject::connect(c, &EngineController::started, c, [this] { order << "started"; });
        QObject::connect(c, &EngineController::event, c, [this](const QJsonObject& e) {
            events << e;
            order << e.value("evt").toString();
        });
        QObject::connect(c, &EngineController::failed, c, [this](const QString& r, bool retry) {
            reasons << r;
            retries << retry;
            order << "failed";
        });
    }
    int count(const QString& what) const { return int(order.count(what)); }
    QJsonObject result(const QString& cmd, int id) const {
        for (const QJsonObject& e : events)
            if (e.value("evt") == "result" && e.value("cmd") == cmd && e.value("id").toInt() == id)
                return e;
        return {};
    }
    QStringList order;
    QList<QJsonObject> events;
    QStringList reasons;
    QList<bool> retries;
};

// The pids of this process's children running program (by /proc/PID/exe).
QList<pid_t> childrenRunning(const QString& program) {
    QList<pid_t> out;
    const QString wanted = QFileInfo(program).canonicalFilePath();
    for (const QString& e : QDir("/proc").entryList(QDir::Dirs)) {
        bool num = false;
        const pid_t pid = pid_t(e.toInt(&num));
        if (!num)
            continue;
        QFile stat("/proc/" + e + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // pid (comm) state ppid ...: the name may hold blanks, so read after the last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toInt() == getpid() &&
            QFileInfo("/proc/" + e + "/exe").canonicalFilePath() == wanted)
            out << pid;
    }
    return out;
}

} // namespace

class TstEngineController : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void helperPath_data();
    void helperPath();
    void directOrPkexec_data();
    void directOrPkexec();
    void realHelper();
    void linesToEvents();
    void errorOutput_data();
    void errorOutput();
    void exitTexts_data();
    void exitTexts();
    void realHelperCrash();
    void secondHelperHoldsNoLock();
    void cannotStart_data();
    void cannotStart();
    void restartResets();
    void notRunning();
    void stopSteps_data();
    void stopSteps();
    void inProcess();
    void createdForRoot();

private:
    QString standIn(const QString& name, const QString& body);
    void useHelper(const QString& path, const QByteArray& direct = "1");
    QJsonObject startCommand(int id) const {
        return {{"cmd", "start"},     {"server", server->baseUrl().toString()},
                {"radioMode", "off"}, {"radioNic", ""},
                {"connect", false},   {"id", id}};
    }

    std::unique_ptr<QTemporaryDir> tmp;
    std::unique_ptr<testsupport::EnrollServer> server;
    QByteArray savedPath;
};

void TstEngineController::initTestCase() {
    QELMOR_REQUIRE_ROOT();
    QVERIFY2(QFileInfo(kHelper).isExecutable(), qPrintable(kHelper));
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
    QVERIFY(QDir().mkpath(tmp->filePath("bin")));
    // The helper and the in-process engine alike: private directories, no system bus.
    qputenv("QELMOR_CLIENT_RUNTIME_DIR", tmp->filePath("run").toLocal8Bit());
    qputenv("QELMOR_CLIENT_DATA_DIR", tmp->filePath("data").toLocal8Bit());
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + tmp->filePath("nobus")).toLocal8Bit());
    server = std::make_unique<testsupport::EnrollServer>();
    QVERIFY(server->listen());
    savedPath = qgetenv("PATH");
}

void TstEngineController::init() {
    qputenv("PATH", savedPath);
    qunsetenv("QELMOR_CLIENT_HELPER");
    qunsetenv("QELMOR_CLIENT_HELPER_DIRECT");
}

QString TstEngineController::standIn(const QString& name, const QString& body) {
    const QString path = tmp->filePath("bin/" + name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

void TstEngineController::useHelper(const QString& path, const QByteArray& direct) {
    qputenv("QELMOR_CLIENT_HELPER", path.toLocal8Bit());
    qputenv("QELMOR_CLIENT_HELPER_DIRECT", direct);
}

void TstEngineController::helperPath_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");
    // The test binary's directory holds no helper: the libexec path.
    const QString beside = QCoreApplication::applicationDirPath() + "/qelmor-client-helper";
    const QString fallback =
        QFileInfo::exists(beside) ? beside : QStringLiteral("/usr/libexec/qelmor-client-helper");
    QTest::newRow("unset") << false << QString() << fallback;
    QTest::newRow("empty is ignored") << true << QString() << fallback;
    QTest::newRow("a path, even a missing one") << true << "/nowhere/qelmor-client-helper"
                                                << "/nowhere/qelmor-client-helper";
}

void TstEngineController::helperPath() {
    QFETCH(bool, set);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    if (set)
        qputenv("QELMOR_CLIENT_HELPER", value.toLocal8Bit());
    QCOMPARE(HelperController::helperPath(), expected);
}

void TstEngineController::directOrPkexec_data() {
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("direct");
    QTest::addColumn<QString>("via");
    QTest::newRow("unset") << false << QByteArray() << "pkexec";
    QTest::newRow("0") << true << QByteArray("0") << "pkexec";
    QTest::newRow("not a number") << true << QByteArray("yes") << "pkexec";
    QTest::newRow("1") << true << QByteArray("1") << "direct";
    QTest::newRow("2") << true << QByteArray("2") << "direct";
    QTest::newRow("-1") << true << QByteArray("-1") << "direct";
}

void TstEngineController::directOrPkexec() {
    QFETCH(bool, set);
    QFETCH(QByteArray, direct);
    QFETCH(QString, via);
    // Both stand-ins say how they were started, then end on the first line they read (the stop).
    const QString log = tmp->filePath("stdin.log");
    QFile::remove(log);
    const QString tail = QStringLiteral("read -r line; printf '%s\\n' \"$line\" > '%1'").arg(log);
    const QString helper =
        standIn("helper", R"(printf '{"evt":"args","via":"direct","n":%d}\n' $#; )" + tail);
    standIn("pkexec",
            R"(printf '{"evt":"args","via":"pkexec","n":%d,"first":"%s"}\n' $# "$1"; )" + tail);
    qputenv("PATH", tmp->filePath("bin").toLocal8Bit() + ':' + savedPath);
    qputenv("QELMOR_CLIENT_HELPER", helper.toLocal8Bit());
    if (set)
        qputenv("QELMOR_CLIENT_HELPER_DIRECT", direct);

    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("args"), 1);
    const QJsonObject args = r.events.first();
    QCOMPARE(args.value("via").toString(), via);
    if (via == "pkexec") {
        QCOMPARE(args.value("n").toInt(), 1);
        QCOMPARE(args.value("first").toString(), helper);
    } else {
        QCOMPARE(args.value("n").toInt(), 0);
    }
    QElapsedTimer t;
    t.start();
    c.stopBlocking();
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!c.isRunning());
    QFile f(log);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("{\"cmd\":\"stop\"}\n"));
    QCOMPARE(r.count("failed"), 0);
}

void TstEngineController::realHelper() {
    useHelper(kHelper);
    HelperController c;
    QCOMPARE(c.kind(), QString("helper"));
    Recorder r(&c);
    c.start();
    QVERIFY(c.isRunning());
    c.send(startCommand(101));
    QTRY_VERIFY_WITH_TIMEOUT(!r.result("start", 101).isEmpty(), 20000);
    QVERIFY(r.result("start", 101).value("ok").toBool());
    QCOMPARE(r.order.first(), QString("started"));
    QCOMPARE(r.count("started"), 1);
    // Status objects follow every second.
    QTRY_VERIFY_WITH_TIMEOUT(r.count("status") >= 2, 10000);
    for (const QJsonObject& e : r.events)
        QVERIFY(e.contains("evt"));
    const int before = int(r.events.size());
    c.send({{"cmd", "diag"}, {"id", 102}});
    QTRY_VERIFY(r.count("diag") == 1);
    QCOMPARE(r.count("started"), 1);

    QElapsedTimer t;
    t.start();
    c.stopBlocking();
    QVERIFY2(t.elapsed() < 5000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(!c.isRunning());
    QVERIFY(r.events.size() > before);
    QCOMPARE(r.events.last().value("evt").toString(), QString("stopped"));
    QVERIFY(!r.result("stop", 0).isEmpty());
    QCOMPARE(r.count("failed"), 0);
}

void TstEngineController::linesToEvents() {
    // Two lines in one write, garbage between them, and a line cut across two writes.
    useHelper(standIn("lines", R"(printf '{"evt":"a"}\n{"evt":"b"}\nnot json\n{"evt":"'; )"
                               R"(sleep 0.2; printf 'c"}\n'; exit 0)"));
    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("failed"), 1);
    QCOMPARE(r.order.join(' '), QString("started a b c failed"));
    QCOMPARE(r.reasons.first(), QString("The network helper stopped (exit code 0)."));
}

void TstEngineController::errorOutput_data() {
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QStringList>("messages");
    QTest::newRow("one line") << "cannot open display\\n"
                              << QStringList{"helper: cannot open display"};
    QTest::newRow("two lines, one chunk") << "  first\\nsecond  \\n"
                                          << QStringList{"helper: first\nsecond"};
    QTest::newRow("blanks and newlines only") << "  \\n\\n\\t\\n" << QStringList{};
}

void TstEngineController::errorOutput() {
    QFETCH(QString, chunk);
    QFETCH(QStringList, messages);
    useHelper(standIn("stderr", "printf '" + chunk + "' >&2; exit 0"));
    HelperController c;
    Recorder r(&c);
    c.start();
    // The process's death is announced after what it wrote has been read.
    QTRY_COMPARE(r.count("failed"), 1);
    QStringList got;
    for (const QJsonObject& e : r.events) {
        QCOMPARE(e.value("evt").toString(), QString("log"));
        QCOMPARE(e.value("level").toString(), QString("warn"));
        QVERIFY(!e.contains("ts"));
        QCOMPARE(e.keys(), QStringList({"evt", "level", "msg"}));
        got << e.value("msg").toString();
    }
    QCOMPARE(got, messages);
    // Error output is no output of the helper: it never counts as started.
    QCOMPARE(r.count("started"), 0);
}

void TstEngineController::exitTexts_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("reason");
    const QString speak = R"(printf '{"evt":"log","level":"info","msg":"up"}\n'; )";
    const QString cancelled = "Administrator rights are needed to manage the tunnel and routes; "
                              "the request was cancelled.";
    const QString notAuthorised = "Not authorised to start the network helper. Ask an "
                                  "administrator to add you to the \"qelmor\" group.";
    const QString another = "The network part is already running for another user of this "
                            "computer. Quit the client there first.";
    QTest::newRow("126 before output") << "exit 126" << cancelled;
    QTest::newRow("127 before output") << "exit 127" << notAuthorised;
    QTest::newRow("126 after output") << speak + "exit 126"
                                      << "The network helper stopped (exit code 126).";
    QTest::newRow("127 after output") << speak + "exit 127"
                                      << "The network helper stopped (exit code 127).";
    QTest::newRow("3 without output") << "exit 3" << another;
    QTest::newRow("killed by a signal") << speak + "kill -KILL $$"
                                        << "The network helper crashed.";
    QTest::newRow("another code") << "exit 42"
                                  << "The network helper stopped (exit code 42).";
    QTest::newRow("0") << "exit 0"
                       << "The network helper stopped (exit code 0).";
}

void TstEngineController::exitTexts() {
    QFETCH(QString, body);
    QFETCH(QString, reason);
    useHelper(standIn("exits", body));
    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("failed"), 1);
    QCOMPARE(r.reasons, QStringList{reason});
    QCOMPARE(r.retries, QList<bool>{true});
    QVERIFY(!c.isRunning());
}

void TstEngineController::realHelperCrash() {
    useHelper(kHelper);
    HelperController c;
    Recorder r(&c);
    c.start();
    c.send(startCommand(101));
    QTRY_VERIFY_WITH_TIMEOUT(!r.result("start", 101).isEmpty(), 20000);
    const QList<pid_t> pids = childrenRunning(kHelper);
    QCOMPARE(pids.size(), 1);
    QCOMPARE(::kill(pids.first(), SIGKILL), 0);
    QTRY_COMPARE_WITH_TIMEOUT(r.count("failed"), 1, 10000);
    QCOMPARE(r.reasons, QStringList{"The network helper crashed."});
    QCOMPARE(r.retries, QList<bool>{true});
}

void TstEngineController::secondHelperHoldsNoLock() {
    useHelper(kHelper);
    HelperController first;
    Recorder r1(&first);
    first.start();
    first.send(startCommand(101));
    QTRY_VERIFY_WITH_TIMEOUT(!r1.result("start", 101).isEmpty(), 20000);

    HelperController second;
    Recorder r2(&second);
    second.start();
    QTRY_COMPARE_WITH_TIMEOUT(r2.count("failed"), 1, 10000);
    // The helper's lock line is its output: it counts as started, and exit 3 still reads as
    // another user's helper.
    QCOMPARE(r2.order, QStringList({"started", "log", "failed"}));
    QCOMPARE(r2.events.first().value("msg").toString(),
             QString("Another qelmor-client-helper is running on this computer"));
    QCOMPARE(r2.reasons, QStringList{"The network part is already running for another user of "
                                     "this computer. Quit the client there first."});
    QCOMPARE(r2.retries, QList<bool>{true});

    QVERIFY(first.isRunning());
    first.stopBlocking();
    QCOMPARE(r1.count("failed"), 0);
}

void TstEngineController::cannotStart_data() {
    QTest::addColumn<QByteArray>("direct");
    QTest::addColumn<QString>("reason"); // ending in ": " when the system's error follows
    QTest::newRow("missing helper")
        << QByteArray("1") << "Cannot start /nowhere/qelmor-client-helper: ";
    QTest::newRow("no pkexec")
        << QByteArray("0")
        << "pkexec is needed to start the network helper: install the package \"pkexec\".";
}

void TstEngineController::cannotStart() {
    QFETCH(QByteArray, direct);
    QFETCH(QString, reason);
    useHelper("/nowhere/qelmor-client-helper", direct);
    // An empty search path: no pkexec is found.
    qputenv("PATH", tmp->filePath("empty").toLocal8Bit());
    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("failed"), 1);
    QCOMPARE(r.retries, QList<bool>{false});
    if (reason.endsWith(": ")) {
        QVERIFY2(r.reasons.first().startsWith(reason), qPrintable(r.reasons.first()));
        QVERIFY(r.reasons.first().size() > reason.size());
    } else {
        QCOMPARE(r.reasons.first(), reason);
    }
    QVERIFY(!c.isRunning());
    // Nothing tries again by itself.
    QCoreApplication::processEvents();
    QCOMPARE(r.order, QStringList{"failed"});
}

void TstEngineController::restartResets() {
    // The first run leaves half a line behind; the second must not glue onto it.
    const QString flag = tmp->filePath("second-run");
    QFile::remove(flag);
    const QString body = R"(if [ -e '%1' ]; then printf '{"evt":"b"}\n'; exit 7; fi; )"
                         R"(touch '%1'; printf '{"evt":"a"}\n{"evt":"cut'; exit 7)";
    useHelper(standIn("twice", body.arg(flag)));
    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("failed"), 1);
    // Retry from the failure handler itself, as the main window's button may.
    connect(&c, &EngineController::failed, &c, [&c, &r] {
        if (r.count("failed") == 1)
            c.start();
    });
    c.start();
    QTRY_COMPARE(r.count("failed"), 2);
    QCOMPARE(r.order, QStringList({"started", "a", "failed", "started", "b", "failed"}));
}

void TstEngineController::notRunning() {
    useHelper(standIn("quick", "exit 0"));
    HelperController c;
    Recorder r(&c);
    // Before start: dropped, and stopping does nothing.
    c.send({{"cmd", "status"}});
    c.stopBlocking();
    QVERIFY(!c.isRunning());
    QVERIFY(r.order.isEmpty());
    c.start();
    QTRY_COMPARE(r.count("failed"), 1);
    c.send({{"cmd", "status"}});
    QElapsedTimer t;
    t.start();
    c.stopBlocking();
    QVERIFY(t.elapsed() < 1000);
    QCOMPARE(r.order, QStringList{"failed"});
}

void TstEngineController::stopSteps_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("atLeastMs");
    QTest::addColumn<int>("belowMs");
    QTest::addColumn<QString>("log");
    // Each stand-in says it is up, records what it reads and how its input ended.
    const QString up =
        R"(printf '{"evt":"up"}\n'; while read -r l; do printf '%s\n' "$l" >> "$LOG"; done; echo eof >> "$LOG"; )";
    QTest::newRow("ends at end of input")
        << up + "exit 0" << 5000 << 8000 << "{\"cmd\":\"stop\"}\neof\n";
    QTest::newRow("ignores stop and end of input")
        << "trap '' TERM HUP INT; " + up + "exec sleep 60" << 8000 << 20000
        << "{\"cmd\":\"stop\"}\neof\n";
}

void TstEngineController::stopSteps() {
    QFETCH(QString, body);
    QFETCH(int, atLeastMs);
    QFETCH(int, belowMs);
    QFETCH(QString, log);
    const QString logPath = tmp->filePath("stop.log");
    QFile::remove(logPath);
    const QString pidPath = tmp->filePath("stop.pid");
    useHelper(
        standIn("stop", QStringLiteral("LOG='%1'; echo $$ > '%2'; ").arg(logPath, pidPath) + body));
    HelperController c;
    Recorder r(&c);
    c.start();
    QTRY_COMPARE(r.count("up"), 1);
    QFile pidFile(pidPath);
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const QString proc = "/proc/" + QString::fromLatin1(pidFile.readAll().trimmed());

    QElapsedTimer t;
    t.start();
    c.stopBlocking();
    const qint64 took = t.elapsed();
    // waitForFinished counts in whole milliseconds from a deadline taken just before.
    QVERIFY2(took >= atLeastMs - 5 && took < belowMs, qPrintable(QString::number(took)));
    // The kill is not waited for; the child is gone once it has been reaped.
    QTRY_VERIFY(!QFileInfo::exists(proc));
    QVERIFY(!c.isRunning());
    QFile logFile(logPath);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(logFile.readAll()), log);
    // A stop is no failure.
    QCOMPARE(r.count("failed"), 0);
}

void TstEngineController::inProcess() {
    InProcessController c;
    QCOMPARE(c.kind(), QString("in-process"));
    Recorder r(&c);
    c.send(startCommand(1));
    QVERIFY(r.order.isEmpty());
    QVERIFY(!c.isRunning());

    c.start();
    QCOMPARE(r.order, QStringList{"started"});
    QVERIFY(c.isRunning());
    c.start();
    QCOMPARE(r.count("started"), 1);

    c.send(startCommand(7));
    // Before send returned.
    QVERIFY(!r.result("start", 7).isEmpty());
    QVERIFY(r.result("start", 7).value("ok").toBool());
    c.send({{"cmd", "diag"}, {"id", 8}});
    QCOMPARE(r.count("diag"), 1);

    c.stopBlocking();
    QVERIFY(!c.isRunning());
    QVERIFY(!r.result("stop", 0).isEmpty());
    QCOMPARE(r.events.last().value("evt").toString(), QString("stopped"));
    const int after = int(r.order.size());
    c.send({{"cmd", "diag"}});
    c.stopBlocking();
    QCOMPARE(int(r.order.size()), after);
    QCOMPARE(r.count("failed"), 0);
}

void TstEngineController::createdForRoot() {
    QObject parent;
    EngineController* c = EngineController::create(&parent);
    QVERIFY(qobject_cast<InProcessController*>(c));
    QCOMPARE(c->parent(), &parent);
    QVERIFY(!c->isRunning());
}

QTEST_GUILESS_MAIN(TstEngineController)
#include "tst_enginecontroller.moc"
