/*
 * Runs the built client as separate processes and checks what a start does when another client, a
 * dead one or a foreign file is already in its way. A test makes a UserDirs, a temporary tree with
 * its own settings, data and runtime folders, starts clients with that environment and then reads
 * exit codes, output streams and the files left behind. The socket in the runtime folder is the
 * meeting point: a test waits until it exists or accepts before it starts the next client, because
 * otherwise the two would race. Tests for the account nobody go through runuser with a copy of the
 * program.
 */
#include "loopbackfeed.h"
#include "support/enrollserver.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// All that a start which handed over prints. Tests compare the whole output with it, so one more
// line from the second client fails them too.
const QByteArray kForwardedLine = "The client is already running; the request was passed to it.\n";

// One user's private world: temporary folders and the client's settings pointing at loopback.
struct UserDirs {
    // Without an owner the world belongs to the account that runs the test. With one, that account
    // must be known to getpwnam: if it is not, uid stays the caller's and socketPath() names the
    // caller's socket.
    explicit UserDirs(const QString& owner = QString())
        : uid(getuid()) {
        for (const char* name : {"tmp", "config", "data", "engine", "runtime", "bin"})
            QDir().mkpath(root.filePath(QString::fromLatin1(name)));
        // A runtime folder as a session manager makes it: the user's own, mode 0700.
        ::chmod(QFile::encodeName(path("runtime")).constData(), 0700);
        if (!owner.isEmpty()) {
            const passwd* account = ::getpwnam(owner.toLocal8Bit().constData());
            if (account)
                uid = account->pw_uid;
            testsupport::run({QStringLiteral("chown"), QStringLiteral("-R"), owner, root.path()});
        }
        ::chmod(QFile::encodeName(root.path()).constData(), 0755);
        // Must be the same file as settingsFile(), below the folder that environment() sets as
        // XDG_CONFIG_HOME.
        QSettings settings(root.filePath(QStringLiteral("config/QELMOR/qelmor-client.conf")),
                           QSettings::IniFormat);
        pointFeedAtLoopback(settings);
        // Writes the file now. Left to the destructor, it would be written after the chown below
        // and belong to the caller.
        settings.sync();
        // The settings file and its folder were made after the first chown, by the caller, so the
        // tree is handed to the owner once more.
        if (!owner.isEmpty())
            testsupport::run({QStringLiteral("chown"), QStringLiteral("-R"), owner, root.path()});
    }
    QString path(const char* name) const { return root.filePath(QString::fromLatin1(name)); }
    // Starts from the test's own environment, so PATH and the like stay, and redirects the folders
    // into this world. Tests that need other values change the returned copy before they start a
    // process.
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), path("tmp"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path("config"));
        env.insert(QStringLiteral("XDG_DATA_HOME"), path("data"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), path("runtime"));
        env.insert(QStringLiteral("QELMOR_CLIENT_DATA_DIR"), path("engine"));
        env.insert(QStringLiteral("QELMOR_CLIENT_RUNTIME_DIR"), path("runtime"));
        // No display is needed: Qt draws into memory.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // In an AddressSanitizer build a leak report at exit would change the exit code and the
        // standard error that the tests read.
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        return env;
    }
    QString settingsFile() const { return path("config/QELMOR/qelmor-client.conf"); }
    // Has to follow the client's own naming. For uid 0 it gives runtime/qelmor-client-0, and
    // lockPath() gives runtime/qelmor-client-0.lock.
    QString socketPath() const {
        return path("runtime") + QStringLiteral("/qelmor-client-%1").arg(uid);
    }
    QString lockPath() const { return socketPath() + QStringLiteral(".lock"); }
    // The client as another account runs it: the checkout may lie in a folder that only root
    // can enter, so the program is copied into this world, which every account can reach.
    QString program() const {
        // Copied at the first call; later calls find the file and return the same path. The copy
        // is made after the constructor's chown, so it belongs to the account running the test,
        // and the owner runs it through its permission bits.
        const QString copy = path("bin/qelmor-client");
        if (!QFile::exists(copy)) {
            QFile::copy(QStringLiteral(QELMOR_CLIENT), copy);
            QFile::setPermissions(copy, QFile::permissions(QStringLiteral(QELMOR_CLIENT)));
            ::chmod(QFile::encodeName(path("bin")).constData(), 0755);
        }
        return copy;
    }
    // Deletes the whole tree when the UserDirs goes. Tests declare it before their processes, so
    // those are destroyed first, and a QProcess kills a child that still runs.
    QTemporaryDir root;
    // The account the client runs as, not always the one running the test; socketPath() puts it
    // into the socket's name.
    uid_t uid;
};

// Returns once the process has started or 5 s have passed, without telling which. The caller sees
// a failed start from its own waits and state checks. A started process is not yet a serving one,
// so tests wait for the socket as well.
std::unique_ptr<QProcess> startClient(const UserDirs& dirs, const QStringList& args,
                                      const QStringList& prefix = {}) {
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(dirs.environment());
    if (prefix.isEmpty()) {
        process->start(QStringLiteral(QELMOR_CLIENT), args);
    } else {
        // The prefix's first word becomes the program and the rest goes before the client's path:
        // {"a", "b"} runs a with the arguments b, the client and then args.
        QStringList all = prefix;
        all << QStringLiteral(QELMOR_CLIENT) << args;
        process->start(all.takeFirst(), all);
    }
    process->waitForStarted(5000);
    return process;
}

// Asks with SIGTERM first, so the client can end in its own way, and kills it only after 10 s. The
// last wait collects the process in either case. A client that has already ended is left alone.
void stopClient(QProcess* process) {
    if (process->state() == QProcess::NotRunning)
        return;
    process->terminate();
    if (!process->waitForFinished(10000))
        process->kill();
    process->waitForFinished(5000);
}

} // namespace

// Every test function builds its own UserDirs, so none depends on what an earlier one left behind.
class TestClientProgram : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void secondStartHandsOverAndExits();
    void forwardedEnrollReachesTheServer();
    void staleSocketDoesNotStopAFreshStart();
    void otherUserCannotConnect();
    void twoAtTheSameMoment();
    void autostartOnlyAtTheFirstStart();
    void filesOfAnotherAccountBlockNothing();
    void diagOnTheCommandLine();
    void diagWithMissingHelper();
    void serverOfAnotherUserGetsNothing();
    void unusableSocketOrLockIsNamed_data();
    void unusableSocketOrLockIsNamed();
};

void TestClientProgram::unusableSocketOrLockIsNamed_data() {
    QTest::addColumn<bool>("lock");
    QTest::newRow("folder at the socket's path") << false;
    QTest::newRow("folder at the lock's path") << true;
}

// A start that finds no usable socket or lock says why, at once or after its wait.
void TestClientProgram::unusableSocketOrLockIsNamed() {
    QFETCH(bool, lock);
    UserDirs dirs;
    // A folder takes the place of the file the client wants to make, so the path exists but is
    // neither a socket nor a regular file.
    QVERIFY(QDir().mkpath(lock ? dirs.lockPath() : dirs.socketPath()));
    auto first = startClient(dirs, {QStringLiteral("--minimized")});
    // Without the lock the client cannot tell whether it is the only one, so it ends with code 1.
    // Nothing is left running, and the test returns without stopClient().
    if (lock) {
        QVERIFY(first->waitForFinished(20000));
        QCOMPARE(first->exitCode(), 1);
        QVERIFY2(first->readAllStandardError().contains(
                     QStringLiteral("Cannot take the client's lock %1: not a regular file.")
                         .arg(dirs.lockPath())
                         .toLocal8Bit()),
                 "no reason given");
        return;
    }
    // The first one runs, and says that later starts cannot reach it.
    const QByteArray said =
        QStringLiteral("Cannot listen at %1: not a socket.").arg(dirs.socketPath()).toLocal8Bit();
    // Each read empties the stream, and the message may arrive in pieces, so the pieces are
    // collected until the whole sentence is there.
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT((err += first->readAllStandardError()).contains(said), 20000);
    // The first client holds the lock but has no socket, so this one can neither take over nor
    // hand over. It gives up after its own wait, hence the longer limit below.
    auto second = startClient(dirs, {QStringLiteral("--minimized")});
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 1);
    QVERIFY2(
        second->readAllStandardError().contains(
            QStringLiteral("Another client runs, but it cannot be reached at %1: not a socket.")
                .arg(dirs.socketPath())
                .toLocal8Bit()),
        "no reason given");
    // The second start's failure must not disturb the client that runs.
    QCOMPARE(first->state(), QProcess::Running);
    stopClient(first.get());
}

// A skip in initTestCase skips all the tests of the class, so none of them has to check for the
// namespace itself.
void TestClientProgram::initTestCase() {
    if (!testsupport::inPrivateNetns())
        QSKIP("needs root inside the private test namespace: the client hosts the engine");
}

void TestClientProgram::secondStartHandsOverAndExits() {
    UserDirs dirs;
    auto first = startClient(dirs, {});
    // Only when the socket is there is the first client sure to hold the role. A second start
    // before that would be the race that twoAtTheSameMoment() tests.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dirs.socketPath()), 20000);
    auto second = startClient(dirs, {QStringLiteral("--minimized")});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAllStandardOutput(), kForwardedLine);
    QCOMPARE(first->state(), QProcess::Running);
    stopClient(first.get());
}

void TestClientProgram::forwardedEnrollReachesTheServer() {
    testsupport::EnrollServer server(QStringLiteral("/api/"));
    QVERIFY(server.listen());
    // The test needs only the request to arrive, not a binding, so every claim is refused.
    server.setDefault(QStringLiteral("claim"),
                      testsupport::EnrollServer::Answer::json(403, {{"error", "invalid code"}}));
    server.setDefault(QStringLiteral("poll"), testsupport::EnrollServer::Answer::empty(204));
    UserDirs dirs;
    auto first = startClient(dirs, {QStringLiteral("--server"),
                                    QStringLiteral("http://127.0.0.1:%1/api/").arg(server.port())});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dirs.socketPath()), 20000);
    // This start gets the code but no server address on its command line. It prints the hand-over
    // line, and the claim is then sent by the first client, which was given the address.
    auto second = startClient(dirs, {QStringLiteral("--enroll"), QStringLiteral("QRST6789")});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->readAllStandardOutput(), kForwardedLine);
    QTRY_VERIFY_WITH_TIMEOUT(!server.requests(QStringLiteral("claim")).isEmpty(), 20000);
    // The wait above ends the test when no claim came, so at(0) has an element to read.
    const QJsonObject body =
        QJsonDocument::fromJson(server.requests(QStringLiteral("claim")).at(0).body).object();
    QCOMPARE(body.value("code").toString(), QStringLiteral("QRST6789"));
    stopClient(first.get());
}

void TestClientProgram::staleSocketDoesNotStopAFreshStart() {
    UserDirs dirs;
    auto crashed = startClient(dirs, {});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dirs.socketPath()), 20000);
    // SIGKILL leaves the client no chance to clean up, so its socket file stays. The check below
    // makes sure of that, since without the file the test would prove nothing.
    crashed->kill();
    crashed->waitForFinished(5000);
    QVERIFY(QFile::exists(dirs.socketPath()));
    // A socket file says nothing about a listener: connecting to a dead one is refused at once.
    // Only a connection that succeeds shows that a client serves it.
    const auto serving = [&dirs] {
        QLocalSocket probe;
        probe.connectToServer(dirs.socketPath());
        return probe.waitForConnected(200);
    };
    QVERIFY(!serving());
    auto fresh = startClient(dirs, {});
    // The fresh client replaces the dead one's socket with its own and serves it.
    QTRY_VERIFY_WITH_TIMEOUT(serving(), 20000);
    // The lock's first line holds the owner's process id. It has to be the fresh client's, not the
    // one the killed client wrote.
    QFile lock(dirs.lockPath());
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readLine().trimmed().toLongLong(), fresh->processId());
    // The replaced socket must also do its work: a further start hands over through it and ends.
    auto third = startClient(dirs, {QStringLiteral("--minimized")});
    QVERIFY(third->waitForFinished(20000));
    QCOMPARE(third->readAllStandardOutput(), kForwardedLine);
    QCOMPARE(fresh->state(), QProcess::Running);
    stopClient(fresh.get());
}

void TestClientProgram::otherUserCannotConnect() {
    UserDirs dirs;
    auto first = startClient(dirs, {});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(dirs.socketPath()), 20000);
    // Exits with 0 when the connection succeeds, or prints the error and exits with 3. The code 3
    // separates a refused connection from a failure of Python or runuser.
    const QString script = QStringLiteral(
        "import socket,sys\n"
        "s=socket.socket(socket.AF_UNIX)\n"
        "try:\n s.connect(sys.argv[1])\nexcept OSError as e:\n print(e); sys.exit(3)\n");
    const testsupport::CommandResult other =
        testsupport::run({QStringLiteral("runuser"), QStringLiteral("-u"), QStringLiteral("nobody"),
                          QStringLiteral("--"), QStringLiteral("/usr/bin/python3"),
                          QStringLiteral("-c"), script, dirs.socketPath()});
    QVERIFY2(other.exitCode == 3, other.out + other.err);
    // The text matters as well: a missing file or a socket without a listener would also give code
    // 3, but with another error. Here the runtime folder's mode 0700 already keeps nobody out.
    QVERIFY2(other.out.contains("Permission denied"), other.out);
    // The owner itself still gets through.
    const testsupport::CommandResult self = testsupport::run(
        {QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), script, dirs.socketPath()});
    // The same script and path work for the owner, so the refusal above came from the account and
    // not from the test's own setup.
    QVERIFY2(self.ok(), self.out + self.err);
    stopClient(first.get());
}

// Neither start waits for the other's socket, so either may win, and the test must not assume
// which one does.
void TestClientProgram::twoAtTheSameMoment() {
    UserDirs dirs;
    auto a = startClient(dirs, {QStringLiteral("--minimized")});
    auto b = startClient(dirs, {QStringLiteral("--minimized")});
    // One of them hands over and ends; the other keeps the socket and runs.
    QTRY_VERIFY_WITH_TIMEOUT(
        a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning, 30000);
    // Had both ended, a would be taken as the one that ended and b as the one running, and the
    // state check below would fail.
    QProcess* ended = a->state() == QProcess::NotRunning ? a.get() : b.get();
    QProcess* running = ended == a.get() ? b.get() : a.get();
    QCOMPARE(ended->exitCode(), 0);
    QCOMPARE(ended->readAllStandardOutput(), kForwardedLine);
    // Gives the survivor time to end by mistake: a check made at once could pass just before it
    // does.
    QTest::qWait(500);
    QCOMPARE(running->state(), QProcess::Running);
    QVERIFY(QFile::exists(dirs.socketPath()));
    auto third = startClient(dirs, {QStringLiteral("--minimized")});
    QVERIFY(third->waitForFinished(20000));
    QCOMPARE(third->readAllStandardOutput(), kForwardedLine);
    stopClient(running);
}

void TestClientProgram::autostartOnlyAtTheFirstStart() {
    UserDirs dirs;
    const QString entry = dirs.path("config/autostart/qelmor-client.desktop");
    // This object keeps its own copy of the values. Each check of a key comes after a sync(),
    // which reads in what the client processes have written to the file.
    QSettings settings(dirs.settingsFile(), QSettings::IniFormat);
    // An archive run is no start of the client: it leaves autostart alone.
    const QString file = dirs.path("out.zip");
    auto archive = startClient(dirs, {QStringLiteral("--diag"), file});
    QVERIFY(archive->waitForFinished(60000));
    QVERIFY(!QFile::exists(entry));
    settings.sync();
    QVERIFY(!settings.contains(QStringLiteral("autostart/initialized")));

    // The first shown start writes the entry; a later one leaves a removed entry removed.
    auto first = startClient(dirs, {QStringLiteral("--minimized")});
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(entry), 20000);
    stopClient(first.get());
    // Plays the user who switches autostart off by deleting the entry.
    QVERIFY(QFile::remove(entry));
    auto second = startClient(dirs, {QStringLiteral("--minimized")});
    // It serves its socket only after the autostart step; a socket file alone may be the
    // first one's.
    const auto serving = [&dirs] {
        QLocalSocket probe;
        probe.connectToServer(dirs.socketPath());
        return probe.waitForConnected(200);
    };
    // The entry's absence means something only now that the autostart step is over; checked
    // earlier, it would pass even if the client were about to write it.
    QTRY_VERIFY_WITH_TIMEOUT(serving(), 20000);
    QVERIFY(!QFile::exists(entry));
    stopClient(second.get());
    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("autostart/initialized")).toBool(), true);

    // An entry naming another program (a build tree's) is made to name this one.
    {
        // The inner block closes the file before the third client starts, so the client reads the
        // complete entry.
        QFile stale(entry);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write("[Desktop Entry]\nType=Application\nExec=\"/old/build/qelmor-client\" "
                    "--minimized\n");
    }
    auto third = startClient(dirs, {QStringLiteral("--minimized")});
    // The entry must name the program by its real path, with links resolved, and in quotes.
    const QByteArray exec = "Exec=\"" +
                            QFileInfo(QStringLiteral(QELMOR_CLIENT)).canonicalFilePath().toUtf8() +
                            "\" --minimized\n";
    // A missing or unreadable entry gives empty text, so the polling below goes on until the
    // client has rewritten it.
    const auto entryText = [&entry] {
        QFile f(entry);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QTRY_VERIFY_WITH_TIMEOUT(entryText().contains(exec), 20000);
    stopClient(third.get());
}

void TestClientProgram::filesOfAnotherAccountBlockNothing() {
    // Root plants what would block nobody's client in the shared temporary folder: the old lock
    // and socket names, and a folder under the per-user name. nobody has no runtime folder.
    UserDirs dirs(QStringLiteral("nobody"));
    const QString tmp = dirs.path("tmp");
    const QString base = tmp + QStringLiteral("/qelmor-client-%1").arg(dirs.uid);
    // Both names are taken by empty files of root's. With uid 65534 they are
    // qelmor-client-65534.lock and qelmor-client-65534-1.
    for (const QString& name : {base + QStringLiteral(".lock"), base + QStringLiteral("-1")}) {
        QFile planted(name);
        QVERIFY(planted.open(QIODevice::WriteOnly));
    }
    // The plain per-user name exists too, as a folder everyone may write to but which root owns.
    // The client has to look at the owner, not only at whether it can write there.
    QVERIFY(QDir().mkdir(base));
    ::chmod(QFile::encodeName(base).constData(), 0777);
    QProcessEnvironment env = dirs.environment();
    // Without a session's runtime folder the client has to make its own one in TMPDIR, which is
    // where the files were planted.
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER"), QStringLiteral("/nonexistent"));
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER_DIRECT"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), tmp);
    // Like startClient(), but with the changed environment, as nobody and with the copied program.
    // It does not wait for the process to start; the checks after it do.
    const auto start = [&](const QStringList& args) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->start(QStringLiteral("runuser"),
                       QStringList{QStringLiteral("-u"), QStringLiteral("nobody"),
                                   QStringLiteral("--"), dirs.program()} +
                           args);
        return process;
    };
    auto first = start({QStringLiteral("--minimized")});
    // The first free name of nobody's own takes the socket, made 0700 by nobody.
    const QString own = base + QStringLiteral("-2");
    const QString socket = own + QStringLiteral("/qelmor-client-%1").arg(dirs.uid);
    // Also ends when the client has given up, so that the next check reports its standard error at
    // once instead of after the full 20 s.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(socket) || first->state() == QProcess::NotRunning,
                             20000);
    QVERIFY2(first->state() == QProcess::Running, first->readAllStandardError());
    // lstat does not follow links, so a link to a folder would show its own mode and fail. The
    // mask 07777 takes in the setuid, setgid and sticky bits, so the mode must be exactly 0700.
    struct stat st {};
    QCOMPARE(::lstat(QFile::encodeName(own).constData(), &st), 0);
    QCOMPARE(st.st_uid, dirs.uid);
    QCOMPARE(st.st_mode & 07777, mode_t(0700));
    // Nothing was written into what root planted.
    QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(QFileInfo(base + QStringLiteral(".lock")).size(), 0);

    // A second start has to pass over the same planted names and arrive at the same folder, or the
    // two would never meet.
    auto second = start({QStringLiteral("--minimized")});
    QVERIFY(second->waitForFinished(20000));
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(second->readAllStandardOutput(), kForwardedLine);
    QCOMPARE(first->state(), QProcess::Running);
    stopClient(first.get());
}

void TestClientProgram::diagOnTheCommandLine() {
    UserDirs dirs;
    const QString file = dirs.path("diag.zip");
    auto client = startClient(dirs, {QStringLiteral("--diag"), file});
    QVERIFY(client->waitForFinished(60000));
    QCOMPARE(client->exitCode(), 0);
    QCOMPARE(client->readAllStandardOutput(), QByteArray("saved " + file.toLocal8Bit() + "\n"));
    QVERIFY(QFileInfo(file).size() > 0);

    // The client must not make the missing folders: neither the file nor even the topmost of them
    // may exist afterwards.
    const QString missing = dirs.path("no/such/folder/diag.zip");
    auto refused = startClient(dirs, {QStringLiteral("--diag"), missing});
    QVERIFY(refused->waitForFinished(60000));
    // An exit code means something only after a normal exit; a crash must not pass for a refusal.
    QCOMPARE(refused->exitStatus(), QProcess::NormalExit);
    QCOMPARE(refused->exitCode(), 1);
    QVERIFY(refused->readAllStandardError().contains("cannot write " + missing.toLocal8Bit()));
    QVERIFY(!QFile::exists(missing));
    QVERIFY(!QFile::exists(dirs.path("no")));
}

void TestClientProgram::diagWithMissingHelper() {
    // Only a client that is not root starts a helper.
    UserDirs dirs(QStringLiteral("nobody"));
    const QString file = dirs.path("tmp/diag.zip");
    // The helper's path leads nowhere, so starting it has to fail. The archive must be saved all
    // the same and carry the reason.
    QProcessEnvironment env = dirs.environment();
    auto client = std::make_unique<QProcess>();
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER"), QStringLiteral("/nonexistent"));
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER_DIRECT"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), dirs.path("tmp"));
    client->setProcessEnvironment(env);
    client->start(QStringLiteral("runuser"),
                  {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                   dirs.program(), QStringLiteral("--diag"), file});
    QVERIFY(client->waitForFinished(60000));
    QVERIFY2(client->readAllStandardOutput().contains("saved " + file.toLocal8Bit()),
             client->readAllStandardError());
    QFile archive(file);
    QVERIFY(archive.open(QIODevice::ReadOnly));
    // Searches the raw archive without unpacking it. This works only while the entry with that
    // text is stored uncompressed.
    const QByteArray bytes = archive.readAll();
    QVERIFY2(bytes.contains("Cannot start /nonexistent"), bytes.left(400));
}

void TestClientProgram::serverOfAnotherUserGetsNothing() {
    // Another account listens under nobody's socket name.
    const passwd* nobody = ::getpwnam("nobody");
    QVERIFY(nobody);
    UserDirs dirs(QStringLiteral("nobody"));
    QLocalServer squatter;
    // Everyone may connect, so the client is not kept away by the socket's permissions. It has to
    // notice by itself that the listener belongs to another account.
    squatter.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY(squatter.listen(dirs.socketPath()));
    const QString file = dirs.path("tmp/diag.zip");
    QProcessEnvironment env = dirs.environment();
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER"), QStringLiteral("/nonexistent"));
    env.insert(QStringLiteral("QELMOR_CLIENT_HELPER_DIRECT"), QStringLiteral("1"));
    env.insert(QStringLiteral("HOME"), dirs.path("tmp"));
    QProcess client;
    client.setProcessEnvironment(env);
    // With --diag in the same call the client ends by itself once the archive is saved, so the
    // test can wait for its exit and then look at what the listener received.
    client.start(QStringLiteral("runuser"),
                 {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                  dirs.program(), QStringLiteral("--enroll"), QStringLiteral("SECRET-CODE"),
                  QStringLiteral("--diag"), file});
    QVERIFY(client.waitForFinished(60000));
    const QByteArray out = client.readAllStandardOutput();
    // It runs as the client itself instead of handing the code to a stranger.
    QVERIFY2(!out.contains(kForwardedLine.trimmed()), out);
    QVERIFY2(out.contains("saved " + file.toLocal8Bit()), out + client.readAllStandardError());
    QByteArray received;
    // The client has ended, but connections it made still wait in the queue with their data. The
    // loop takes them one by one until 200 ms pass without another.
    while (squatter.waitForNewConnection(200) || squatter.hasPendingConnections()) {
        QLocalSocket* connection = squatter.nextPendingConnection();
        if (!connection)
            break;
        connection->waitForReadyRead(200);
        received += connection->readAll();
    }
    // A bare connection is allowed, for the client may connect to learn who listens; a single byte
    // sent is not.
    QCOMPARE(received, QByteArray());
}

QTEST_MAIN(TestClientProgram)
#include "tst_clientprogram.moc"
