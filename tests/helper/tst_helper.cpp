// The helper program as its client meets it: the real binary as a child process, as root in the
// test's private network namespace, with runtime and data directories of its own, a stand-in
// enrollment server on 127.0.0.1 and, unless a test brings a private bus, no system bus at all.

#include "core/protocol.h"
#include "support/babelbuilder.h"
#include "support/enrollserver.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// The whole standard output of a helper refused at the lock, newline included: secondInstance
// compares it byte for byte, so another log line before or after it fails the test too.
const QByteArray kLockFailure = "{\"evt\":\"log\",\"level\":\"error\",\"msg\":\"Another "
                                "qelmor-client-helper is running on this computer\"}\n";
// Without a newline, since answers() yields bare JSON; checks on the raw output append '\n'
// themselves.
const QByteArray kStopped = "{\"evt\":\"stopped\"}";

// A route of the engine's routing protocol that only a teardown removes while the engine has
// not been started (nothing ticks then).
const QStringList kOwnedRoute{QStringLiteral("192.168.77.0/24"), QStringLiteral("dev"),
                              QStringLiteral("lo"), QStringLiteral("proto"), QStringLiteral("99")};

// QJsonObject keeps its keys sorted, so the text comes out in alphabetical key order whatever
// order the initializer has. The newline matters: the helper runs a command only once its line is
// complete.
QByteArray line(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n';
}

// The helper's answer to {"cmd":"bogus","id":id}.
QByteArray unknownCommand(int id) {
    // The keys stand in alphabetical order, as answers() writes them, so the two can be compared
    // as bytes. For id 3 the result is {"cmd":"bogus","evt":"result","id":3,"message":"unknown
    // command","ok":false}.
    return R"({"cmd":"bogus","evt":"result","id":)" + QByteArray::number(id) +
           R"(,"message":"unknown command","ok":false})";
}

// The lines of a stream that are answers: results and "stopped" verbatim, "diag" by its name;
// logs and status objects are left out.
QList<QByteArray> answers(const QList<QJsonObject>& events) {
    // Writing each parsed object out again normalises spacing and key order, so expected strings
    // must be compact and sorted. An object without "evt" reads as an empty name, which is neither
    // log nor status; it is kept and makes an exact comparison fail.
    QList<QByteArray> out;
    for (const QJsonObject& e : events) {
        const QString evt = e.value(QLatin1String("evt")).toString();
        if (evt == QLatin1String("diag"))
            out << "diag";
        else if (evt != QLatin1String("log") && evt != QLatin1String("status"))
            out << QJsonDocument(e).toJson(QJsonDocument::Compact);
    }
    return out;
}

// Parses every line; false with the first bad line in *bad.
bool parseLines(const QByteArray& text, QList<QJsonObject>* events, QByteArray* bad) {
    // Text that ends in a newline gives an empty last piece, which is skipped like any blank line.
    // Trimming also removes the '\r' a terminal puts before each newline. Objects parsed before a
    // bad line stay in *events even though the result is false; Child::events() counts on that.
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray l = raw.trimmed();
        if (l.isEmpty())
            continue;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(l, &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            *bad = l.left(200);
            return false;
        }
        events->append(doc.object());
    }
    return true;
}

// Waits until the process is stopped by a signal (state T in /proc); false after 10 s.
bool isStopped(pid_t pid) {
    return QTest::qWaitFor(
        [pid] {
            QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!f.open(QIODevice::ReadOnly))
                return false;
            // The search runs from the end because the command name may itself hold a ')'. In "12
            // (a) b) T 1" the last ')' is followed by a space, and the letter two places on is the
            // state.
            const QByteArray stat = f.readAll();
            // The state follows the command name in parentheses.
            return stat.mid(stat.lastIndexOf(')') + 2, 1) == "T";
        },
        10000);
}

// Whether the process has a handler of its own for SIGTERM (its caught set in /proc).
bool catchesSigterm(pid_t pid) {
    // A process that is already gone has no such file and counts as not catching, so a caller that
    // polls runs into its timeout.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& l : f.readAll().split('\n')) {
        // The rest of the line after the 7 characters of "SigCgt:" is a hexadecimal mask in which
        // signal n is bit n - 1. SIGTERM is 15, so bit 14 is tested: a mask of 4000 means caught.
        if (l.startsWith("SigCgt:"))
            return (l.mid(7).trimmed().toULongLong(nullptr, 16) >> (SIGTERM - 1)) & 1;
    }
    return false;
}

// A child of the test, ended by its own pid when the object goes.
class Child {
public:
    // Both pipes are drained into out and err whenever the event loop runs, so a talkative helper
    // does not stall on a full pipe while a test waits. The lambdas hold this object's address, so
    // a Child has to stay where it was made.
    Child() {
        QObject::connect(&process, &QProcess::readyReadStandardOutput,
                         [this] { out += process.readAllStandardOutput(); });
        QObject::connect(&process, &QProcess::readyReadStandardError,
                         [this] { err += process.readAllStandardError(); });
    }
    // Also reached when a failed check returns early from a test. The process is declared before
    // out and err and so is destroyed after them; ending it here, while both buffers still exist,
    // keeps late output from being appended to destroyed members.
    ~Child() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    // True means only that the program was launched. Whether the helper is in its loop yet has to
    // be seen from an answer or from /proc.
    bool start(const QString& program, const QStringList& args = {}) {
        process.start(program, args);
        return process.waitForStarted(5000);
    }
    // Waits for the pipe to take bytes, not for the helper to read them. What a large chunk leaves
    // over goes out in later turns of the event loop, for example during waitFor().
    void send(const QByteArray& bytes) {
        process.write(bytes);
        process.waitForBytesWritten(3000);
    }
    // The test's own event loop runs meanwhile: the enrollment server lives on it.
    bool waitFor(const std::function<bool()>& done, int timeoutMs) {
        return QTest::qWaitFor(
            [&] {
                // Collecting first lets done() judge the newest output. The condition is checked
                // again and again, so it must be free of side effects.
                collect();
                return done();
            },
            timeoutMs);
    }
    bool waitForExit(int timeoutMs) {
        const bool ended =
            waitFor([this] { return process.state() == QProcess::NotRunning; }, timeoutMs);
        // Output can arrive between the last collect() in the wait and the moment the exit is
        // noticed; this call picks it up, so that checks on the end of out see the real last line.
        collect();
        return ended;
    }
    // A helper killed by a signal is a crash exit to QProcess and fails here whatever number
    // exitCode() holds.
    bool exitedWith(int code) const {
        return process.state() == QProcess::NotRunning &&
               process.exitStatus() == QProcess::NormalExit && process.exitCode() == code;
    }
    // The result of parseLines() is dropped on purpose of polling: while the helper runs, the last
    // line may be half received, and the whole lines before it still count. A bad line in the
    // middle hides everything behind it.
    QList<QJsonObject> events() const {
        QList<QJsonObject> list;
        QByteArray bad;
        parseLines(out, &list, &bad);
        return list;
    }
    // Counts exact matches of a whole answer and parses all of out again on each call. For very
    // long output a search in the raw bytes is cheaper, as manyAllowedIps() does it.
    int count(const QByteArray& answer) const { return int(answers(events()).count(answer)); }
    QByteArray report() const {
        return "exit " + QByteArray::number(process.exitCode()) + "\n--- stdout:\n" +
               out.right(3000) + "\n--- stderr:\n" + err.right(3000);
    }

    // Public so that tests can set descriptors, environment and child modifiers before start() and
    // close the write channel later.
    QProcess process;
    QByteArray out;
    QByteArray err;

private:
    void collect() {
        // Reading takes the bytes out of QProcess, so this and the slots of the constructor can
        // both append to the same buffers without doubling anything.
        out += process.readAllStandardOutput();
        err += process.readAllStandardError();
    }
};

// A pipe for the helper's standard output, read only when the test wants to.
class StdoutPipe {
public:
    StdoutPipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            fds[0] = fds[1] = -1;
    }
    ~StdoutPipe() {
        for (const int fd : fds) {
            if (fd >= 0)
                ::close(fd);
        }
    }
    StdoutPipe(const StdoutPipe&) = delete;
    StdoutPipe& operator=(const StdoutPipe&) = delete;

    bool isValid() const { return fds[0] >= 0; }
    // The write end becomes the child's standard output; before the child starts.
    void attach(Child& h) const {
        const int writeEnd = fds[1];
        h.process.setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDOUT_FILENO); });
    }
    // Once it has started, the write end is the child's alone: its exit ends the pipe.
    void started() {
        ::close(fds[1]);
        fds[1] = -1;
    }
    int readEnd() const { return fds[0]; }
    // Bytes written and not yet read.
    int pending() const {
        int n = 0;
        return ::ioctl(fds[0], FIONREAD, &n) == 0 ? n : 0;
    }

private:
    int fds[2] = {-1, -1};
};

} // namespace

class TestHelper : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void version_data();
    void version();
    void endOfInput();
    void secondInstance_data();
    void secondInstance();
    void lockNotAFile_data();
    void lockNotAFile();
    void session_data();
    void session();
    void stopSignals_data();
    void stopSignals();
    void signalAtExec_data();
    void signalAtExec();
    void terminal();
    void readError_data();
    void readError();
    void resume();
    void endlessInput_data();
    void endlessInput();
    void closedStandardFds_data();
    void closedStandardFds();
    void unreadOutput();
    void manyAllowedIps();
    void stalledReader();
    void radioFlood();

private:
    QProcessEnvironment env(const QByteArray& busAddress = {}) const;
    QByteArray startCommand() const;
    bool startHelper(Child* h, const QProcessEnvironment& e);
    bool ownedRouteThere();

    // One server for the whole run, listening from initTestCase() on. It answers only while the
    // test's event loop turns, so waits have to go through Child::waitFor() or QTest::qWait().
    testsupport::EnrollServer server;
    std::unique_ptr<QTemporaryDir> tmp;
};

void TestHelper::initTestCase() {
    QVERIFY(server.listen());
}

// Qt Test calls this before every data row as well, so no row sees the lock file or data directory
// of the one before.
void TestHelper::init() {
    tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(tmp->isValid());
}

// Runs after failed tests too, when the test's local Child has already been destroyed and its
// process killed. A route left behind would make the next "ip route add" of kOwnedRoute fail. The
// two conditions keep the flush away from the routing table of the machine itself.
void TestHelper::cleanup() {
    if (testsupport::isRoot() && testsupport::inPrivateNetns())
        testsupport::run({QStringLiteral("ip"), QStringLiteral("route"), QStringLiteral("flush"),
                          QStringLiteral("proto"), QStringLiteral("99")});
    tmp.reset();
}

QProcessEnvironment TestHelper::env(const QByteArray& busAddress) const {
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    // Neither "run" nor "run/h" exists at this point, so the helper has to create both levels;
    // endOfInput() checks the result and version() checks that nothing appears.
    e.insert(QStringLiteral("QELMOR_CLIENT_RUNTIME_DIR"), tmp->filePath(QStringLiteral("run/h")));
    e.insert(QStringLiteral("QELMOR_CLIENT_DATA_DIR"), tmp->filePath(QStringLiteral("data")));
    // Never the machine's own bus: a socket nobody listens on stands for "no bus".
    e.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
             busAddress.isEmpty() ? QStringLiteral("unix:path=") + tmp->filePath("nobus")
                                  : QString::fromUtf8(busAddress));
    return e;
}

QByteArray TestHelper::startCommand() const {
    return line({{"cmd", "start"}, {"server", server.baseUrl().toString()}});
}

// The environment has to be in place before the launch, as a running process keeps the one it was
// given. Any redirection of the child's descriptors must likewise be set before this call.
bool TestHelper::startHelper(Child* h, const QProcessEnvironment& e) {
    h->process.setProcessEnvironment(e);
    return h->start(QStringLiteral(QELMOR_HELPER));
}

bool TestHelper::ownedRouteThere() {
    // ip prints a JSON array with one entry for each route of protocol 99, so an empty array means
    // none is left.
    return !testsupport::ipJson({QStringLiteral("route"), QStringLiteral("show"),
                                 QStringLiteral("proto"), QStringLiteral("99")})
                .array()
                .isEmpty();
}

void TestHelper::version_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("alone") << QStringList{"--version"};
    // The option counts at any position, and the unknown arguments around it do not get in the
    // way.
    QTest::newRow("among others") << QStringList{"-x", "--version", "more"};
}

void TestHelper::version() {
    QFETCH(QStringList, args);
    Child h;
    h.process.setProcessEnvironment(env());
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER), args));
    // If the option were overlooked, the helper would meet the end of its input and finish with
    // "stopped", so the test would fail on the output instead of waiting out its time.
    h.process.closeWriteChannel();
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    // The number is written out here, so it has to be changed together with the helper's own
    // version.
    QCOMPARE(h.out, QByteArray("qelmor-client-helper 0.2.3\n"));
    // No runtime directory, no lock file, no data directory.
    QVERIFY(QDir(tmp->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

void TestHelper::endOfInput() {
    QELMOR_REQUIRE_ROOT();
    QString why;
    // Added before the helper starts. The engine is not started in this test, so at the end only
    // the teardown can have removed the route.
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    Child h;
    QVERIFY(startHelper(&h, env()));
    h.process.closeWriteChannel();
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QCOMPARE(answers(h.events()), QList<QByteArray>{kStopped});
    QVERIFY(h.out.endsWith(kStopped + '\n'));
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");

    // Created with its parents, private to the owner.
    const QByteArray dir = QFile::encodeName(tmp->filePath(QStringLiteral("run/h")));
    struct stat st = {};
    QCOMPARE(::stat(dir.constData(), &st), 0);
    QVERIFY(S_ISDIR(st.st_mode));
    // The mask strips the file type from st_mode: 040700 & 0777 is 0700. The comparison is exact,
    // so one permission too many fails as well as one too few.
    QCOMPARE(st.st_mode & 0777, 0700u);
    QCOMPARE(::stat((dir + "/helper.lock").constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, 0600u);
}

void TestHelper::secondInstance_data() {
    QTest::addColumn<QString>("change"); // done to the lock file while the first one runs
    QTest::newRow("lock file kept") << "";
    QTest::newRow("lock file deleted") << "delete";
    QTest::newRow("lock file replaced") << "replace";
}

void TestHelper::secondInstance() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(QString, change);
    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    const QByteArray refused1 = R"({"cmd":"diag","evt":"result","id":1,)"
                                R"("message":"engine not started","ok":false})";
    const QByteArray refused2 = R"({"cmd":"connect","evt":"result","id":2,)"
                                R"("message":"engine not started","ok":false})";
    Child first;
    QVERIFY(startHelper(&first, env()));
    first.send(R"({"cmd":"diag","id":1})"
               "\n");
    QVERIFY2(first.waitFor([&] { return first.count(refused1) == 1; }, 20000),
             first.report().constData());
    const QString lock = tmp->filePath(QStringLiteral("run/h/helper.lock"));
    if (!change.isEmpty())
        QVERIFY(QFile::remove(lock));
    if (change == QLatin1String("replace")) {
        QFile f(lock);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    Child second;
    QVERIFY(startHelper(&second, env()));
    second.send(startCommand());
    second.process.closeWriteChannel();
    QVERIFY2(second.waitForExit(20000), second.report().constData());
    QVERIFY2(second.exitedWith(3), second.report().constData());
    QCOMPARE(second.out, kLockFailure);
    QVERIFY2(ownedRouteThere(), "the refused helper tore down");

    first.send(R"({"cmd":"connect","id":2})"
               "\n");
    QVERIFY2(first.waitFor([&] { return first.count(refused2) == 1; }, 20000),
             first.report().constData());
    QCOMPARE(first.process.state(), QProcess::Running);
    first.process.closeWriteChannel();
    QVERIFY2(first.waitForExit(20000), first.report().constData());
    QVERIFY2(first.exitedWith(0), first.report().constData());
    QCOMPARE(answers(first.events()), (QList<QByteArray>{refused1, refused2, kStopped}));
}

// The lock is taken only on a regular file: a link is not followed (nothing is created where
// it points) and a FIFO does not hold up the start.
void TestHelper::lockNotAFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << "link to a file";
    QTest::newRow("dangling link") << "dangling link";
    QTest::newRow("FIFO") << "FIFO";
}

void TestHelper::lockNotAFile() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(QString, kind);
    const QString dir = tmp->filePath(QStringLiteral("run/h"));
    const QString lock = dir + QStringLiteral("/helper.lock");
    const QString target = tmp->filePath(QStringLiteral("elsewhere"));
    QVERIFY(QDir().mkpath(dir));
    // Only this kind gets a target. For the dangling link it stays absent, so finding it later
    // would mean that the helper created a file through the link.
    if (kind == QLatin1String("link to a file")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write("keep\n") == 5);
    }
    if (kind == QLatin1String("FIFO"))
        QCOMPARE(::mkfifo(QFile::encodeName(lock).constData(), 0600), 0);
    else
        QCOMPARE(
            ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(lock).constData()),
            0);

    Child h;
    QVERIFY(startHelper(&h, env()));
    h.send(startCommand());
    h.process.closeWriteChannel();
    // Opening a FIFO for one direction can block until the other end is opened. Nobody opens it
    // here, so a helper that waited for that would show up as a timeout.
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(3), h.report().constData());
    QCOMPARE(h.out, line({{"evt", "log"},
                          {"level", "error"},
                          {"msg", lock + " is not a regular file (a link or a FIFO?): refused"}}));
    if (kind == QLatin1String("link to a file")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("keep\n"));
    } else {
        QVERIFY(!QFileInfo::exists(target));
    }
    struct stat st = {};
    // lstat looks at the entry itself instead of what it points to. The helper must have left the
    // link or FIFO in place, not replaced it with a regular file.
    QCOMPARE(::lstat(QFile::encodeName(lock).constData(), &st), 0);
    QVERIFY(kind == QLatin1String("FIFO") ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
    // Nothing else was started: no data folder.
    QVERIFY(!QFileInfo::exists(tmp->filePath(QStringLiteral("data"))));
}

// Commands that must not run carry ids of their own, so that an answer would give them away: 5 and
// 6 behind a stop, 8 in the overlong line, 9 in the line without a newline. The overlong line is
// padded with 1536 * 1024 = 1572864 characters, half as much again as 1 MiB. The one with id 8 is
// a stop: had it run, the "bogus" behind it would go unanswered.
void TestHelper::session_data() {
    QTest::addColumn<QList<QByteArray>>("chunks"); // "START" stands for the start command
    QTest::addColumn<bool>("closeInput");          // end of input after the last chunk
    QTest::addColumn<QList<QByteArray>>("expected");

    const QByteArray started = R"({"cmd":"start","evt":"result","ok":true})";
    // Broken JSON, an array and blank lines get no answer at all. Input stays open here, so the
    // exit can come only from the stop command.
    QTest::newRow("start, garbage, stop: the helper ends by itself")
        << QList<QByteArray>{"START\r\n", "not json\n[1,2]\n\n   \n{\"cmd\":\n",
                             "{\"cmd\":\"stop\",\"id\":2}\r\n"}
        << false
        << QList<QByteArray>{started, R"({"cmd":"stop","evt":"result","id":2,"ok":true})",
                             kStopped};
    // Shows the order of answers within one read: "connect" is refused because "start" has not run
    // yet, and "diag" behind the start is answered.
    QTest::newRow("one chunk in order, nothing after stop, then end of input")
        << QList<QByteArray>{"{\"cmd\":\"connect\",\"id\":7}\nSTART\n{\"cmd\":\"diag\"}\n"
                             "{\"cmd\":\"bogus\",\"id\":3}\n{\"cmd\":\"stop\",\"id\":4}\n"
                             "{\"cmd\":\"connect\",\"id\":5}\n{\"cmd\":\"stop\",\"id\":6}\n"}
        << true
        << QList<QByteArray>{
               R"({"cmd":"connect","evt":"result","id":7,"message":"engine not started","ok":false})",
               started,
               "diag",
               unknownCommand(3),
               R"({"cmd":"stop","evt":"result","id":4,"ok":true})",
               kStopped};
    QTest::newRow("a start behind stop in the same chunk does not run")
        << QList<QByteArray>{"START\n{\"cmd\":\"stop\",\"id\":4}\nSTART\n"
                             "{\"cmd\":\"connect\",\"id\":5}\n"}
        << false
        << QList<QByteArray>{started, R"({"cmd":"stop","evt":"result","id":4,"ok":true})",
                             kStopped};
    QTest::newRow("a command split across chunks runs once, whole")
        << QList<QByteArray>{"START\n{\"cmd\":\"bo",
                             "gus\",\"id\":3}\n{\"cmd\":\"stop\",\"id\":4}\n"}
        << false
        << QList<QByteArray>{started, unknownCommand(3),
                             R"({"cmd":"stop","evt":"result","id":4,"ok":true})", kStopped};
    // Far over the limit, read in many pieces: dropped whole, the next line runs.
    QTest::newRow("a line over 1 MiB is dropped, the command behind it runs")
        << QList<QByteArray>{"START\n{\"cmd\":\"stop\",\"pad\":\"" + QByteArray(1536 * 1024, 'x') +
                                 "\",\"id\":8}\n{\"cmd\":\"bogus\",\"id\":3}\n",
                             "{\"cmd\":\"stop\",\"id\":4}\n"}
        << false
        << QList<QByteArray>{started, unknownCommand(3),
                             R"({"cmd":"stop","evt":"result","id":4,"ok":true})", kStopped};
    // A command without an id gets a result without an id, and stop is accepted though the engine
    // was not started.
    QTest::newRow("stop, then end of input")
        << QList<QByteArray>{"{\"cmd\":\"stop\"}\n"} << true
        << QList<QByteArray>{R"({"cmd":"stop","evt":"result","ok":true})", kStopped};
    QTest::newRow("start, then end of input: no result for the helper's own stop")
        << QList<QByteArray>{"START\n"} << true << QList<QByteArray>{started, kStopped};
    QTest::newRow("a last line without its newline is never read")
        << QList<QByteArray>{"START\n{\"cmd\":\"stop\",\"id\":9}"} << true
        << QList<QByteArray>{started, kStopped};
}

void TestHelper::session() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(bool, closeInput);
    QFETCH(QList<QByteArray>, expected);

    Child h;
    QVERIFY(startHelper(&h, env()));
    for (QByteArray chunk : chunks) {
        // The two replacements do not overlap, since "START\r\n" does not contain "START\n". The
        // start command ends in '\n' already; the second one chops it off so that the line ends in
        // exactly one "\r\n".
        chunk.replace("START\n", startCommand());
        chunk.replace("START\r\n", startCommand().chopped(1) + "\r\n");
        h.send(chunk);
        // The pause gives the helper time to read each chunk on its own. Without it the two halves
        // of the split command could arrive in one read and the row would test nothing.
        QTest::qWait(100);
    }
    if (closeInput)
        h.process.closeWriteChannel();
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    // The whole list is compared, so a missing, extra or reordered answer fails, not only a wrong
    // one.
    QCOMPARE(answers(h.events()), expected);
    // No log or status either: "stopped" is the last line of every run.
    QVERIFY2(h.out.endsWith(kStopped + '\n'), h.report().constData());
}

void TestHelper::stopSignals_data() {
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("start");      // send "start" first
    QTest::addColumn<bool>("closeInput"); // end of input right after the signal
    QTest::newRow("SIGTERM") << int(SIGTERM) << false << false;
    QTest::newRow("SIGINT") << int(SIGINT) << false << false;
    QTest::newRow("SIGHUP") << int(SIGHUP) << false << false;
    QTest::newRow("SIGTERM after start") << int(SIGTERM) << true << false;
    QTest::newRow("SIGTERM and end of input") << int(SIGTERM) << false << true;
    QTest::newRow("SIGHUP and end of input after start") << int(SIGHUP) << true << true;
}

void TestHelper::stopSignals() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(int, signal);
    QFETCH(bool, start);
    QFETCH(bool, closeInput);

    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    Child h;
    QVERIFY(startHelper(&h, env()));
    QList<QByteArray> expected;
    if (start) {
        h.send(startCommand());
        expected << R"({"cmd":"start","evt":"result","ok":true})";
    } else {
        // Without a start, the refused "diag" serves as the sign of life to wait for.
        h.send(R"({"cmd":"diag","id":1})"
               "\n");
        expected
            << R"({"cmd":"diag","evt":"result","id":1,"message":"engine not started","ok":false})";
    }
    // The answer shows the helper in its loop, with its handlers in place.
    QVERIFY2(h.waitFor([&] { return h.count(expected.first()) == 1; }, 20000),
             h.report().constData());
    // Taken while the process runs; QProcess gives 0 once it has ended, and a kill() with pid 0
    // would signal the test's own process group.
    const pid_t pid = pid_t(h.process.processId());
    if (closeInput) {
        // Both wait for the helper when it goes on, to be seen in one turn of its loop.
        QCOMPARE(::kill(pid, SIGSTOP), 0);
        // kill() can return before the stop has taken effect, so the state is read back from
        // /proc. The signal sent below then stays pending until SIGCONT, next to the end of input.
        QVERIFY(isStopped(pid));
        h.process.closeWriteChannel();
        QCOMPARE(::kill(pid, signal), 0);
        QCOMPARE(::kill(pid, SIGCONT), 0);
    } else {
        QCOMPARE(::kill(pid, signal), 0);
    }
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    // One "stopped" whatever ended the run: the signal and the end of input together must not
    // produce two.
    expected << kStopped;
    QCOMPARE(answers(h.events()), expected);
    QVERIFY(h.out.endsWith(kStopped + '\n'));
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");
}

void TestHelper::signalAtExec_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

// A signal that comes before the handlers stand waits for them. Blocked and pending across exec,
// it stands for one sent in the helper's first milliseconds, at a moment a test can rely on.
void TestHelper::signalAtExec() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(int, signal);
    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    Child h;
    h.process.setProcessEnvironment(env());
    h.process.setChildProcessModifier([signal] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::raise(signal);
    });
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QCOMPARE(h.out, kStopped + '\n');
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");
}

void TestHelper::terminal() {
    QELMOR_REQUIRE_ROOT();
    int master = -1;
    int slave = -1;
    // The test plays the terminal program on the master side, while the slave becomes the helper's
    // standard input and output.
    QCOMPARE(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const auto closeBoth = qScopeGuard([&] {
        ::close(master);
        ::close(slave);
    });
    // Only the child's standard input and output keep the terminal.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // A terminal without echo, so that the output read here holds only what the helper wrote;
    // the test's side reads without blocking on a file of its own (the master).
    termios tio = {};
    QCOMPARE(::tcgetattr(slave, &tio), 0);
    // With echo on, the commands written to the master would come back mixed into the helper's
    // output.
    tio.c_lflag &= ~tcflag_t(ECHO);
    QCOMPARE(::tcsetattr(slave, TCSANOW, &tio), 0);
    // tcsetattr reports success even if it applied only some of the changes, so the settings are
    // read back. They are the reference for the comparison at the end.
    QCOMPARE(::tcgetattr(slave, &tio), 0);
    QVERIFY(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) == 0);
    // Status flags belong to the open file, which the helper's descriptors 0 and 1 share with this
    // one through dup2. If the helper made its input or output non-blocking, the change would be
    // visible here.
    const int flags = ::fcntl(slave, F_GETFL);
    QVERIFY(!(flags & O_NONBLOCK));

    // Long answers, far more of them than the terminal holds.
    const int count = 100;
    // Each command line is a little over 2000 characters, which fits the 4096 a Linux terminal
    // takes per line in its line mode. The answers repeat the name, so 100 of them come to more
    // than 200000 bytes.
    const QString longName = QString(2000, QLatin1Char('x'));
    QByteArray input = startCommand();
    for (int i = 1; i <= count; ++i)
        input += line({{"cmd", longName + QString::number(i)}, {"id", i}});
    input += line({{"cmd", "stop"}, {"id", count + 1}});

    Child h;
    h.process.setProcessEnvironment(env());
    h.process.setStandardInputFile(QProcess::nullDevice());
    h.process.setStandardOutputFile(QProcess::nullDevice());
    // Runs in the child after QProcess has set up its null devices and before the program is
    // loaded. The copies made by dup2 do not inherit the close-on-exec flag, so 0 and 1 stay open
    // while the slave's own number is closed. The output therefore reaches the test through the
    // master, not through h.out.
    h.process.setChildProcessModifier([slave] {
        ::dup2(slave, STDIN_FILENO);
        ::dup2(slave, STDOUT_FILENO);
    });
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));

    QByteArray tty;
    qsizetype written = 0;
    const auto pump = [&](bool read) {
        // The master does not block: when the terminal is full the write fails, the loop ends, and
        // the next call goes on from "written".
        while (written < input.size()) {
            const ssize_t n = ::write(master, input.constData() + written,
                                      size_t(std::min<qsizetype>(input.size() - written, 4096)));
            if (n <= 0)
                break;
            written += n;
        }
        char buf[65536];
        ssize_t n;
        while (read && (n = ::read(master, buf, sizeof buf)) > 0)
            tty.append(buf, int(n));
    };

    // Feed what the terminal takes, wait for the first output without reading it, then leave the
    // output unread for a while: the helper's writes meet a full terminal.
    pump(false);
    pollfd p{master, POLLIN, 0};
    QVERIFY2(::poll(&p, 1, 20000) == 1, h.report().constData());
    QTest::qWait(500);
    // Most answers cannot have left yet, so a helper that has ended by now lost them or gave up on
    // the full terminal.
    QCOMPARE(h.process.state(), QProcess::Running);
    QCOMPARE(::fcntl(slave, F_GETFL), flags);

    QElapsedTimer t;
    t.start();
    while (h.process.state() != QProcess::NotRunning && t.elapsed() < 60000) {
        pump(true);
        QTest::qWait(5);
    }
    // Fetches what was written between the last pump and the exit. The test still holds the slave
    // open, so the terminal has kept it.
    pump(true);
    QVERIFY2(h.waitForExit(1000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QCOMPARE(written, input.size());

    QList<QJsonObject> events;
    QByteArray bad;
    // The terminal may turn each '\n' into "\r\n"; parseLines() trims that away. A line cut or
    // mixed up by the full terminal would fail to parse here.
    QVERIFY2(parseLines(tty, &events, &bad), bad.constData());
    QList<QByteArray> expected{R"({"cmd":"start","evt":"result","ok":true})"};
    for (int i = 1; i <= count; ++i)
        expected << QJsonDocument(QJsonObject{{"cmd", longName + QString::number(i)},
                                              {"evt", "result"},
                                              {"id", i},
                                              {"message", "unknown command"},
                                              {"ok", false}})
                        .toJson(QJsonDocument::Compact);
    expected << QByteArray(R"({"cmd":"stop","evt":"result","id":)") +
                    QByteArray::number(count + 1) + R"(,"ok":true})"
             << kStopped;
    // All 100 answers in order, each with its full name: nothing was dropped while the output was
    // blocked.
    QCOMPARE(answers(events), expected);

    // The terminal as it was.
    QCOMPARE(::fcntl(slave, F_GETFL), flags);
    termios after = {};
    QCOMPARE(::tcgetattr(slave, &after), 0);
    QCOMPARE(after.c_iflag, tio.c_iflag);
    QCOMPARE(after.c_oflag, tio.c_oflag);
    QCOMPARE(after.c_cflag, tio.c_cflag);
    QCOMPARE(after.c_lflag, tio.c_lflag);
}

void TestHelper::readError_data() {
    QTest::addColumn<QString>("input");
    QTest::newRow("terminal master without its terminal (EIO)") << "pty";
    QTest::newRow("file open for writing only (EBADF)") << "wronly";
    QTest::newRow("directory (EISDIR)") << "dir";
}

void TestHelper::readError() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(QString, input);
    int fd = -1;
    if (input == QLatin1String("pty")) {
        int slave = -1;
        QCOMPARE(::openpty(&fd, &slave, nullptr, nullptr, nullptr), 0);
        ::close(slave);
        char c;
        // Confirms that the descriptor really yields EIO before it is handed to the helper, so the
        // row tests the error it is named after.
        QCOMPARE(::read(fd, &c, 1), ssize_t(-1));
        QCOMPARE(errno, EIO);
    } else if (input == QLatin1String("wronly")) {
        fd = ::open(QFile::encodeName(tmp->filePath("wronly")).constData(),
                    O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    } else {
        fd = ::open(QFile::encodeName(tmp->path()).constData(), O_RDONLY | O_DIRECTORY);
    }
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);

    Child h;
    h.process.setProcessEnvironment(env());
    h.process.setStandardInputFile(QProcess::nullDevice());
    h.process.setChildProcessModifier([fd] { ::dup2(fd, STDIN_FILENO); });
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));
    // A helper that kept reading would spin here until killed.
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    // A failed read counts as the end of the input: the normal stop with its last line and exit
    // code 0, not a crash.
    QCOMPARE(answers(h.events()), QList<QByteArray>{kStopped});
}

void TestHelper::resume() {
    QELMOR_REQUIRE_ROOT();
    testsupport::PrivateBus bus;
    QString why;
    // A false result with an empty reason means that the daemon is missing, which skips the test;
    // with a reason it is a failure.
    if (!bus.start(tmp->path(), &why)) {
        if (why.isEmpty())
            QSKIP("dbus-daemon is not installed");
        QFAIL(qPrintable(why));
    }
    Child logind;
    QProcessEnvironment e = env(bus.address());
    logind.process.setProcessEnvironment(e);
    QVERIFY(logind.start(QStringLiteral(QELMOR_LOGIND_STANDIN)));
    // The name has to be owned before the helper starts, so that the helper finds the service
    // there from the beginning.
    QVERIFY2(logind.waitFor([&] { return logind.out.contains("ready\n"); }, 10000),
             logind.report().constData());

    Child h;
    QVERIFY(startHelper(&h, e));
    const QByteArray started = R"({"cmd":"start","evt":"result","ok":true})";
    const QByteArray resumed = R"({"cmd":"resume","evt":"result","ok":true})";
    h.send(startCommand());
    QVERIFY2(h.waitFor([&] { return h.count(started) == 1; }, 20000), h.report().constData());

    // Going to sleep does nothing; each wake-up feeds one "resume" without an id.
    logind.send("sleep\nwake\nsleep\nwake\n");
    // Two wake-ups among four signals must give two results. If going to sleep also triggered one,
    // the exact list below would fail on the surplus.
    QVERIFY2(h.waitFor([&] { return h.count(resumed) == 2; }, 10000),
             (h.report() + "\n--- logind:\n" + logind.report()).constData());
    h.send(R"({"cmd":"stop","id":2})"
           "\n");
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QCOMPARE(answers(h.events()),
             (QList<QByteArray>{started, resumed, resumed,
                                R"({"cmd":"stop","evt":"result","id":2,"ok":true})", kStopped}));
    int resumeLogs = 0;
    for (const QJsonObject& ev : h.events())
        if (ev.value("msg").toString() ==
            QLatin1String("Resumed from sleep: re-checking tunnel and radio"))
            ++resumeLogs;
    QCOMPARE(resumeLogs, 2);
    QVERIFY(logind.out.contains("sent sleep\nsent wake\nsent sleep\nsent wake\n"));
}

void TestHelper::endlessInput_data() {
    QTest::addColumn<QString>("feeder"); // empty: /dev/zero itself, else a shell line after start
    QTest::newRow("zero bytes from /dev/zero") << "";
    // With exec the shell is replaced by yes, so killing the feed process ends the endless writer
    // itself and not just a shell in front of it.
    QTest::newRow("commands without pause") << R"(exec yes '{"cmd":"bogus","id":5}')";
}

// Input that never pauses still leaves the loop its ticks and its signals.
void TestHelper::endlessInput() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(QString, feeder);
    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    QProcess feed;
    const auto endFeed = qScopeGuard([&feed] {
        feed.kill();
        feed.waitForFinished(5000);
    });
    Child h;
    if (feeder.isEmpty()) {
        h.process.setStandardInputFile(QStringLiteral("/dev/zero"));
    } else {
        feed.setStandardErrorFile(QProcess::nullDevice());
        // The pipe between the two processes has to be arranged before either is started.
        feed.setStandardOutputProcess(&h.process);
        // The shell takes "sh" as $0 and the start command as $1. printf with '%s' passes it on
        // unchanged, newline included, so the feeder's first line begins on its own.
        feed.start(QStringLiteral("/bin/sh"),
                   {QStringLiteral("-c"), QStringLiteral("printf '%s' \"$1\"; ") + feeder,
                    QStringLiteral("sh"), QString::fromUtf8(startCommand())});
        QVERIFY(feed.waitForStarted(5000));
    }
    QVERIFY(startHelper(&h, env()));
    const pid_t pid = pid_t(h.process.processId());

    // Zero bytes hold no newline and so never form a command: no start, no answers. /proc is the
    // one place to see that the helper is ready for the signal.
    if (feeder.isEmpty()) {
        // Not started, so nothing to see but the handler in place.
        QVERIFY2(QTest::qWaitFor([pid] { return catchesSigterm(pid); }, 10000),
                 h.report().constData());
    } else {
        // Statuses come from the tick: at least three of them while the input runs on.
        const QByteArray status = "\"evt\":\"status\"";
        // Searches the raw bytes, because the feeder makes out grow quickly and parsing it on
        // every poll would be slow.
        QVERIFY2(h.waitFor([&] { return h.out.count(status) >= 3; }, 20000),
                 h.report().constData());
        // Proves that the statuses came during the flood and not after its end.
        QCOMPARE(feed.state(), QProcess::Running);
    }
    QCOMPARE(::kill(pid, SIGTERM), 0);
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QVERIFY2(h.out.endsWith(kStopped + '\n'), h.report().right(500).constData());
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");
}

void TestHelper::closedStandardFds_data() {
    QTest::addColumn<int>("fd");
    QTest::newRow("standard input") << 0;
    QTest::newRow("standard output") << 1;
    QTest::newRow("standard error") << 2;
}

// A descriptor closed at start is /dev/null to the helper, never a file of its own: without
// input it ends at once, without output it runs on with its events going nowhere.
void TestHelper::closedStandardFds() {
    QELMOR_REQUIRE_ROOT();
    QFETCH(int, fd);
    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    Child h;
    h.process.setProcessEnvironment(env());
    // Closes the descriptor after QProcess has set it up, so the helper starts with that number
    // free. The system gives out the lowest free number, so without a guard the next file opened,
    // such as the lock file, would become standard input, output or error.
    h.process.setChildProcessModifier([fd] { ::close(fd); });
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));
    const QString lock = tmp->filePath(QStringLiteral("run/h/helper.lock"));
    if (fd == 0) {
        QVERIFY2(h.waitForExit(20000), h.report().constData());
        QVERIFY2(h.exitedWith(0), h.report().constData());
        QCOMPARE(h.out, kStopped + '\n');
    } else {
        h.send(startCommand());
        const QString link = QStringLiteral("/proc/%1/fd/%2").arg(h.process.processId()).arg(fd);
        // Polled, because the link changes only when the helper has come far enough in its start.
        QTRY_COMPARE_WITH_TIMEOUT(QFile::symLinkTarget(link), QStringLiteral("/dev/null"), 10000);
        if (fd == 1)
            QVERIFY2(h.out.isEmpty(), h.report().constData());
        else
            QVERIFY2(h.waitFor([&] { return h.out.contains("\"evt\":\"status\""); }, 20000),
                     h.report().constData());
        // Input is still a pipe in these two cases, so closing it is what ends the run.
        h.process.closeWriteChannel();
        QVERIFY2(h.waitForExit(20000), h.report().constData());
        QVERIFY2(h.exitedWith(0), h.report().constData());
    }
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");
    // Had the lock file landed on descriptor 1 or 2, the helper's events or messages would have
    // been written into it.
    QCOMPARE(QFileInfo(lock).size(), 0);
}

// A client that stops reading: standard output fills up, and a signal still ends the run with
// its teardown done instead of leaving the helper waiting on the pipe for good.
void TestHelper::unreadOutput() {
    QELMOR_REQUIRE_ROOT();
    QString why;
    QVERIFY2(testsupport::runOk(QStringList{"ip", "route", "add"} + kOwnedRoute, &why),
             qPrintable(why));
    StdoutPipe out;
    QVERIFY(out.isValid());
    Child h;
    h.process.setProcessEnvironment(env());
    out.attach(h);
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));
    out.started();

    // Far more output than the pipe holds, asked for in one read of the helper.
    QByteArray input = startCommand();
    for (int i = 0; i < 500; ++i)
        input += "{\"cmd\":\"diag\"}\n";
    h.send(input);
    const int capacity = ::fcntl(out.readEnd(), F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    const auto pending = [&out] { return out.pending(); };
    QVERIFY2(QTest::qWaitFor([&] { return pending() >= capacity / 2; }, 20000),
             h.report().constData());

    QCOMPARE(::kill(pid_t(h.process.processId()), SIGTERM), 0);
    QVERIFY2(h.waitForExit(20000), "the helper waits on its full output and ignores SIGTERM");
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QVERIFY2(!ownedRouteThere(), "the teardown left the engine's route");

    // What did go out is whole lines: a cut line is never followed by another.
    QByteArray got;
    ::fcntl(out.readEnd(), F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (ssize_t n; (n = ::read(out.readEnd(), buf, sizeof buf)) > 0;)
        got.append(buf, int(n));
    QList<QJsonObject> events;
    QByteArray bad;
    QVERIFY2(parseLines(got.left(got.lastIndexOf('\n') + 1), &events, &bad), bad.constData());
    QVERIFY(!events.isEmpty());
}

namespace {

// Client 201 with a dotted endpoint on the loopback, nobody answering, and allowed IPs as given.
QString configWith(const QStringList& allowed) {
    return QStringLiteral("[Interface]\nPrivateKey = GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0=\n"
                          "Address = 10.0.0.201/24\n[Peer]\n"
                          "PublicKey = i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A=\n"
                          "Endpoint = 127.0.0.1:51820\nAllowedIPs = %1\n")
        .arg(allowed.join(QStringLiteral(", ")));
}

// The exact number, where ownedRouteThere() only tells whether there are any.
int ownedRouteCount() {
    return int(testsupport::ipJson({QStringLiteral("route"), QStringLiteral("show"),
                                    QStringLiteral("proto"), QStringLiteral("99")})
                   .array()
                   .size());
}

} // namespace

// Fifteen thousand allowed IPs: their routes go in while commands, ticks and signals are
// answered as ever.
void TestHelper::manyAllowedIps() {
    QELMOR_REQUIRE_ROOT();
    const int count = 15000;
    QStringList allowed{QStringLiteral("10.0.0.0/24")};
    for (int i = 0; i < count; ++i)
        allowed << QStringLiteral("192.168.%1.%2/32").arg(i / 256).arg(i % 256);

    Child h;
    QVERIFY(startHelper(&h, env()));
    h.send(startCommand());
    QVERIFY2(
        h.waitFor([&] { return h.out.contains(R"({"cmd":"start","evt":"result","ok":true})"); },
                  20000),
        h.report().constData());
    h.send(line({{"cmd", "import"}, {"conf", configWith(allowed)}, {"id", 2}}));
    // Waits for the result whether good or bad; the next check then tells them apart, so a refused
    // import fails at once instead of after 20 s.
    QVERIFY2(h.waitFor([&] { return h.out.contains(R"({"cmd":"import","evt":"result","id":2,)"); },
                       20000),
             h.report().constData());
    QVERIFY2(h.out.contains(R"({"cmd":"import","evt":"result","id":2,"ok":true})"),
             h.report().constData());
    if (h.out.contains("cannot create interface"))
        QSKIP("no WireGuard here, neither in the kernel nor as wireguard-go");

    // Asked while the routes go in.
    const auto answered = [&](int id, int withinMs) {
        // Each call needs an id not used before: the search covers all output so far, and an older
        // answer with the same id would satisfy it at once.
        h.send(line({{"cmd", "bogus"}, {"id", id}}));
        return h.waitFor([&] { return h.out.contains(unknownCommand(id)); }, withinMs);
    };
    QVERIFY2(answered(3, 15000), h.report().right(2000).constData());
    QTRY_COMPARE_WITH_TIMEOUT(ownedRouteCount(), count + 1, 60000);

    // Ticks go on with every route in place, and a command is answered between them.
    const qsizetype statuses = h.out.count("\"evt\":\"status\"");
    // Counted from a mark taken after the last route went in, so statuses from the time before do
    // not help.
    QVERIFY2(h.waitFor([&] { return h.out.count("\"evt\":\"status\"") >= statuses + 2; }, 10000),
             h.report().right(2000).constData());
    QVERIFY2(answered(4, 5000), h.report().right(2000).constData());

    QCOMPARE(::kill(pid_t(h.process.processId()), SIGTERM), 0);
    // The limit includes the teardown, which has to take all 15001 routes out again.
    QVERIFY2(h.waitForExit(20000), h.report().right(2000).constData());
    QVERIFY2(h.exitedWith(0), h.report().right(2000).constData());
    QVERIFY(h.out.endsWith(kStopped + '\n'));
    QCOMPARE(ownedRouteCount(), 0);
}

namespace {

bool radioAddressThere() {
    const QJsonArray links = testsupport::ipJson({QStringLiteral("addr"), QStringLiteral("show"),
                                                  QStringLiteral("dev"), QStringLiteral("radio0")})
                                 .array();
    for (const QJsonValue& link : links) {
        for (const QJsonValue& a : link.toObject().value(QLatin1String("addr_info")).toArray()) {
            if (a.toObject().value(QLatin1String("local")).toString() ==
                QLatin1String("172.16.0.201"))
                return true;
        }
    }
    return false;
}

// The radio interface: a veth "radio0" whose other end lies in a namespace of the test's own.
// The pair is deleted at the end rather than left to go with the namespace, which the kernel
// gets round to only later: the next test wants the name at once.
struct RadioLink {
    bool up(QString* why) {
        return mesh.isValid() && testsupport::makeVeth("radio0", {}, "radio0p", mesh.name(), why) &&
               mesh.execOk({"ip", "link", "set", "radio0p", "up"}, why) &&
               testsupport::runOk({"ip", "link", "set", "radio0", "up"}, why);
    }
    ~RadioLink() {
        testsupport::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("del"),
                          QStringLiteral("radio0")});
    }
    testsupport::Netns mesh{QStringLiteral("mesh")};
};

} // namespace

// A client that stops reading holds up nothing: while its pipe stays full the helper restores
// its radio address, and a SIGTERM still tears down; once the client reads again every answer
// is there, in whole lines, and "stopped" comes last.
void TestHelper::stalledReader() {
    QELMOR_REQUIRE_ROOT();
    QString why;
    RadioLink link;
    QVERIFY2(link.up(&why), qPrintable(why));
    StdoutPipe out;
    QVERIFY(out.isValid());
    Child h;
    h.process.setProcessEnvironment(env());
    out.attach(h);
    QVERIFY(h.start(QStringLiteral(QELMOR_HELPER)));
    out.started();

    h.send(line({{"cmd", "start"},
                 {"server", server.baseUrl().toString()},
                 {"radioMode", "manual"},
                 {"radioNic", "radio0"}}));
    h.send(line({{"cmd", "import"}, {"conf", configWith({QStringLiteral("10.0.0.0/24")})}}));
    QVERIFY2(QTest::qWaitFor(radioAddressThere, 20000), h.report().constData());

    // Far more answers than the pipe holds (each is kilobytes).
    constexpr int kDiags = 300;
    QByteArray input;
    for (int i = 0; i < kDiags; ++i)
        input += "{\"cmd\":\"diag\"}\n";
    h.send(input);
    const int capacity = ::fcntl(out.readEnd(), F_GETPIPE_SZ);
    QVERIFY(capacity > 0);
    const auto pending = [&out] { return out.pending(); };
    // Pages the helper's writes fill in part count in full: a full pipe holds less.
    QVERIFY2(QTest::qWaitFor([&] { return pending() >= capacity / 2; }, 20000),
             h.report().constData());
    const int full = pending();

    // Upkeep goes on: the address someone removed is put back.
    QVERIFY2(testsupport::runOk({"ip", "addr", "del", "172.16.0.201/24", "dev", "radio0"}, &why),
             qPrintable(why));
    QVERIFY2(QTest::qWaitFor(radioAddressThere, 10000), "no upkeep while output is blocked");
    QVERIFY(pending() >= full);

    // The teardown happens while nobody reads.
    QCOMPARE(::kill(pid_t(h.process.processId()), SIGTERM), 0);
    QVERIFY2(QTest::qWaitFor([] { return !radioAddressThere(); }, 10000),
             "no teardown while output is blocked");

    // The client reads again.
    ::fcntl(out.readEnd(), F_SETFL, O_NONBLOCK);
    QByteArray got;
    QElapsedTimer reading;
    reading.start();
    char buf[65536];
    for (bool end = false; !end && reading.elapsed() < 30000;) {
        pollfd p{out.readEnd(), POLLIN, 0};
        ::poll(&p, 1, 100);
        for (ssize_t n; !end && (n = ::read(out.readEnd(), buf, sizeof buf)) != 0;) {
            if (n < 0)
                break;
            got.append(buf, int(n));
        }
        end = p.revents & POLLHUP && pending() == 0;
    }
    QVERIFY2(h.waitForExit(20000), h.report().constData());
    QVERIFY2(h.exitedWith(0), h.report().constData());
    QList<QJsonObject> events;
    QByteArray bad;
    QVERIFY2(parseLines(got, &events, &bad), bad.constData());
    QVERIFY(got.endsWith(kStopped + '\n'));
    QCOMPARE(answers(events).count("diag"), kDiags);
    QCOMPARE(answers(events).count(kStopped), 1);
}

namespace {

int radioRouteCount() {
    return int(testsupport::ipJson({QStringLiteral("route"), QStringLiteral("show"),
                                    QStringLiteral("proto"), QStringLiteral("99"),
                                    QStringLiteral("dev"), QStringLiteral("radio0")})
                   .array()
                   .size());
}

} // namespace

// Babel from ever new senders and one sender with more prefixes than the table takes, sent
// without pause on the radio link: the table stops at its bounds, what it knows still goes into
// the kernel, the status still reaches the client whole, and commands are answered meanwhile.
void TestHelper::radioFlood() {
    QELMOR_REQUIRE_ROOT();
    QString why;
    RadioLink link;
    QVERIFY2(link.up(&why), qPrintable(why));
    testsupport::Netns& mesh = link.mesh;

    Child h;
    QVERIFY(startHelper(&h, env()));
    h.send(line({{"cmd", "start"},
                 {"server", server.baseUrl().toString()},
                 {"radioMode", "manual"},
                 {"radioNic", "radio0"}}));
    h.send(line(
        {{"cmd", "import"}, {"conf", configWith({QStringLiteral("10.0.0.0/24")})}, {"id", 2}}));
    QVERIFY2(h.waitFor([&] { return h.out.contains(R"({"cmd":"import","evt":"result","id":2,)"); },
                       20000),
             h.report().constData());

    // The frames of one round: the router first, then the ever new senders.
    static constexpr int kSenders = 1500;
    static constexpr int kPrefixes = 5000;
    const auto round = [](quint16 seq) {
        QList<QByteArray> frames;
        const QHostAddress router(QStringLiteral("fe80::5"));
        for (int first = 0; first < kPrefixes; first += 60) {
            testsupport::BabelBuilder b;
            b.hello(seq, 400).routerId(quint64(5)).nextHop4(testsupport::ip4("172.16.0.5"));
            for (int i = first; i < std::min(first + 60, kPrefixes); ++i)
                b.update4(testsupport::ip4("192.168.0.0") + quint32(i), 32, 10, 1, 60000);
            frames << testsupport::BabelBuilder::ipv6Datagram(router, b.packet());
        }
        // The senders announce a minute between Hellos: one Hello that got through keeps its
        // sender for 90 s, so a loaded machine that drops most of a round still fills the table.
        for (int i = 1; i <= kSenders; ++i) {
            const QHostAddress from(QStringLiteral("fe80::1:%1").arg(i, 0, 16));
            frames << testsupport::BabelBuilder::ipv6Datagram(
                from, testsupport::BabelBuilder().hello(seq, 6000).packet());
        }
        return frames;
    };
    int fd = -1;
    int ifindex = 0;
    {
        testsupport::EnterNetns in(mesh.name());
        QVERIFY(in.isValid());
        fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifindex = int(if_nametoindex("radio0p"));
    }
    QVERIFY(fd >= 0 && ifindex > 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread flood([&] {
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ETH_P_IPV6);
        to.sll_ifindex = ifindex;
        to.sll_halen = 6;
        std::memcpy(to.sll_addr, "\x33\x33\x00\x01\x00\x06", 6);
        for (quint16 seq = 1; !stop; ++seq) {
            for (const QByteArray& f : round(seq)) {
                ::sendto(fd, f.constData(), size_t(f.size()), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            ++rounds;
        }
    });
    const auto joinFlood = qScopeGuard([&] {
        stop = true;
        flood.join();
    });

    const auto answered = [&](int id) {
        h.send(line({{"cmd", "bogus"}, {"id", id}}));
        return h.waitFor([&] { return h.out.contains(unknownCommand(id)); }, 20000);
    };
    QVERIFY2(answered(3), h.report().right(2000).constData());
    // What the table knows goes into the kernel, nothing past its bound.
    QTRY_COMPARE_WITH_TIMEOUT(radioRouteCount(), 4096, 60000);
    QVERIFY2(answered(4), h.report().right(2000).constData());
    QVERIFY(rounds > 2);
    QVERIFY2(h.out.contains("new neighbours and"), h.report().right(2000).constData());

    // The statuses, as the client's reader takes them: never past the bounds, and at them once
    // enough senders got through. A loaded machine drops many of a round's frames, so the table
    // may take a while to fill; every status meanwhile stays within the bounds.
    qelmor::protocol::LineReader reader;
    qsizetype fed = 0;
    int read = 0;
    int mostNeighbours = 0;
    int mostBoards = 0;
    const auto take = [&] {
        const QByteArray more = h.out.mid(fed);
        fed = h.out.size();
        for (const QJsonObject& e : reader.feed(more)) {
            if (e.value(QLatin1String("evt")).toString() != QLatin1String("status"))
                continue;
            ++read;
            const QJsonObject radio = e.value(QLatin1String("radio")).toObject();
            const QJsonObject omitted = e.value(QLatin1String("omitted")).toObject();
            const int neighbours = int(radio.value(QLatin1String("neighbours")).toArray().size()) +
                                   omitted.value(QLatin1String("radio.neighbours")).toInt();
            const int boards = int(e.value(QLatin1String("boards")).toArray().size()) +
                               omitted.value(QLatin1String("boards")).toInt();
            if (neighbours > 1024 || boards > 4096)
                return false;
            mostNeighbours = std::max(mostNeighbours, neighbours);
            mostBoards = std::max(mostBoards, boards);
        }
        return true;
    };
    bool withinBounds = true;
    QVERIFY2(h.waitFor(
                 [&] {
                     withinBounds = withinBounds && take();
                     return !withinBounds || (mostNeighbours == 1024 && mostBoards == 4096);
                 },
                 60000),
             qPrintable(
                 QString("%1 neighbours, %2 boards at most").arg(mostNeighbours).arg(mostBoards)));
    QVERIFY(withinBounds);
    QCOMPARE(mostNeighbours, 1024);
    QCOMPARE(mostBoards, 4096);
    // Every whole status line got through the reader's limit.
    QVERIFY(take());
    QCOMPARE(read, int(h.out.left(h.out.lastIndexOf('\n') + 1).count("\"evt\":\"status\"")));

    stop = true;
    QCOMPARE(::kill(pid_t(h.process.processId()), SIGTERM), 0);
    QVERIFY2(h.waitForExit(20000), h.report().right(2000).constData());
    QVERIFY2(h.exitedWith(0), h.report().right(2000).constData());
    QVERIFY(h.out.endsWith(kStopped + '\n'));
    QCOMPARE(radioRouteCount(), 0);
}

// Runs the tests under a QCoreApplication: no display is needed, and the event loop that QProcess
// and the enrollment server depend on is there.
QTEST_GUILESS_MAIN(TestHelper)
#include "tst_helper.moc"
