// qelmor-client-helper: hosts the network engine as a privileged child of the client. Commands
// arrive as JSON lines on standard input, every engine event leaves as a JSON line on standard
// output.

#include "core/engine.h"
#include "core/platform.h"
#include "core/protocol.h"
#include "core/version.h"
#include "outputqueue.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kAppName[] = "qelmor-client-helper";
constexpr int kReadSize = 16384;

// Once a stop signal is in, how long output may still wait for a reader that takes nothing.
constexpr int kSignalGraceMs = 2000;

// The self-pipe: [0] is watched by the event loop, [1] is written by the signal handler.
int g_signalFd[2] = {-1, -1};
// Set when output was full with a signal in: the monotonic time at which waiting ends.
qint64 g_outputDeadline = -1;
// Set once a line was cut: nothing more is written, so no half line runs into the next one.
bool g_outputCut = false;

// A descriptor of its own on the pipe fd is, non-blocking: one write then hands over as much
// as the pipe has room for and never waits, while fd's flags, which others may share, stay
// as they are. -1 when fd is no pipe or no such descriptor can be had.
int nonBlockingTwin(int fd) {
    struct stat st = {};
    if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))
        return -1;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    const int twin = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat same = {};
    if (twin >= 0 &&
        (::fstat(twin, &same) != 0 || same.st_dev != st.st_dev || same.st_ino != st.st_ino)) {
        ::close(twin);
        return -1;
    }
    return twin;
}

int stdoutTwin() {
    // Found on first use, and shared by the early writes and the output queue.
    static const int twin = nonBlockingTwin(STDOUT_FILENO);
    return twin;
}

// Writes all of data to fd, for what is written before the output queue stands and for a
// standard output that is no pipe: into a pipe as much as it takes at once, else, once poll
// says there is room, in pieces a pipe would take whole. A reader that stops reading holds
// the loop here; the self-pipe is watched meanwhile, and once a signal is in the wait is
// bounded, so that the teardown it asks for still happens.
bool writeAll(int fd, const char* data, size_t size) {
    const int twin = fd == STDOUT_FILENO ? stdoutTwin() : -1;
    // The twin never blocks: it is written to first, and poll asked only once the pipe is full.
    bool room = twin >= 0;
    while (size > 0 && !g_outputCut) {
        if (room) {
            const ssize_t n = ::write(twin, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            room = false;
        }
        const bool watchSignal = g_outputDeadline < 0 && g_signalFd[0] >= 0;
        pollfd p[2] = {{fd, POLLOUT, 0}, {g_signalFd[0], POLLIN, 0}};
        const int timeout =
            g_outputDeadline < 0
                ? -1
                : int(std::clamp<qint64>(g_outputDeadline - QDeadlineTimer::current().deadline(), 0,
                                         kSignalGraceMs));
        const int ready = ::poll(p, watchSignal ? 2 : 1, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return false;
        if (p[0].revents == 0) {
            // Full. After a signal the wait is bounded; at its end the rest is dropped.
            if (watchSignal && (p[1].revents & POLLIN))
                g_outputDeadline = QDeadlineTimer::current().deadline() + kSignalGraceMs;
            else if (ready == 0)
                g_outputCut = true;
            continue;
        }
        // Room for at least one page: the twin takes what fits and leaves the rest.
        room = twin >= 0;
        if (room)
            continue;
        const ssize_t n = ::write(fd, data, std::min(size, size_t(PIPE_BUF)));
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        // EAGAIN: whoever shares the open file made it non-blocking; poll again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        return false;
    }
    return size == 0;
}

// Standard output once the helper runs: into a pipe through its twin, which never waits, with
// what the pipe does not take queued until it has room again.
struct Output {
    int twin = -1; // -1: no twin (not yet, or no pipe): written as it comes
    OutputQueue queue;
    QSocketNotifier* room = nullptr; // on twin, enabled while lines wait
    bool broken = false;
    bool quitWhenWritten = false;
    // Commands are not read while this much waits: their answers are never dropped, so input
    // that outruns the reader would grow the queue without end and keep statuses behind it.
    static constexpr qsizetype kHoldInputBytes = 4 * 1024 * 1024;
    static constexpr qsizetype kResumeInputBytes = 1024 * 1024;
    QSocketNotifier* input = nullptr;
    bool inputHeld = false;
};
Output g_output;

void holdOrResumeInput() {
    Output& o = g_output;
    if (!o.input)
        return;
    if (!o.inputHeld && o.queue.bytes() > Output::kHoldInputBytes) {
        o.inputHeld = true;
        o.input->setEnabled(false);
    } else if (o.inputHeld && o.queue.bytes() <= Output::kResumeInputBytes) {
        o.inputHeld = false;
        o.input->setEnabled(true);
    }
}

void flushOutput() {
    Output& o = g_output;
    while (!o.queue.isEmpty()) {
        const ssize_t n = ::write(o.twin, o.queue.data(), static_cast<size_t>(o.queue.size()));
        if (n > 0) {
            o.queue.advance(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            o.room->setEnabled(true);
            holdOrResumeInput();
            return;
        }
        // A broken standard output loses the events; the helper runs on until its input ends.
        o.broken = true;
        o.queue = OutputQueue();
    }
    holdOrResumeInput();
    if (o.room)
        o.room->setEnabled(false);
    if (o.quitWhenWritten)
        QCoreApplication::quit();
}

void writeLine(const QByteArray& bytes, OutputQueue::Kind kind) {
    Output& o = g_output;
    if (o.twin < 0) {
        // A broken standard output loses the event; the helper runs on until its input ends.
        writeAll(STDOUT_FILENO, bytes.constData(), static_cast<size_t>(bytes.size()));
        return;
    }
    if (o.broken)
        return;
    o.queue.push(bytes, kind);
    if (!o.room->isEnabled())
        flushOutput();
    else
        holdOrResumeInput(); // a reader that never reads must hold input too
}

void writeEvent(const QJsonObject& event) {
    const QString evt = event.value(QLatin1String("evt")).toString();
    writeLine(qelmor::protocol::encode(event), evt == QLatin1String("log") ? OutputQueue::Kind::Log
                                               : evt == QLatin1String("status")
                                                   ? OutputQueue::Kind::Status
                                                   : OutputQueue::Kind::Other);
}

// Once the run is over the helper ends as soon as its last lines are out, or after a grace
// given to a reader that has stopped.
constexpr int kLastLinesGraceMs = 10000;
void quitWhenWritten() {
    Output& o = g_output;
    if (o.queue.isEmpty()) {
        QCoreApplication::quit();
        return;
    }
    o.quitWhenWritten = true;
    QTimer::singleShot(kLastLinesGraceMs, QCoreApplication::instance(),
                       [] { QCoreApplication::quit(); });
}

void onSignal(int) {
    const int saved = errno;
    const char one = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalFd[1], &one, 1);
    errno = saved;
}

enum class Input { Data, NotNow, End };

// One read of what standard input holds right now. Its file status flags are left alone: on a
// terminal they belong to standard output as well, so instead of O_NONBLOCK the descriptor is
// polled first and at most what it holds is asked for.
Input readInput(QByteArray* chunk) {
    for (;;) {
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0)
            return Input::NotNow;
        if (ready < 0 || (p.revents & POLLNVAL))
            return Input::End;
        int pending = 0;
        int want = kReadSize;
        if (::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0 && pending > 0 && pending < want)
            want = pending;
        chunk->resize(want);
        const ssize_t n = ::read(STDIN_FILENO, chunk->data(), static_cast<size_t>(want));
        if (n > 0) {
            chunk->resize(static_cast<int>(n));
            return Input::Data;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Input::NotNow;
        // End of input, or an error that will not go away (EIO, EBADF, EISDIR):
        // reading on would only spin.
        return Input::End;
    }
}

// Puts /dev/null on each of descriptors 0 to 2 that is not open: input then ends at once,
// output goes nowhere.
void openMissingStandardFds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number, so this very one.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Receives logind's PrepareForSleep and tells the engine when the computer is back.
class SleepWatcher : public QObject {
    Q_OBJECT
public:
    explicit SleepWatcher(qelmor::Engine* engine)
        : engine(engine) {}

public slots:
    void prepareForSleep(bool start) {
        if (!start)
            engine->handleCommand(QJsonObject{{QLatin1String("cmd"), QStringLiteral("resume")}});
    }

private:
    qelmor::Engine* engine;
};

} // namespace

int main(int argc, char** argv) {
    // Held back until their handlers stand: one arriving while the application and the engine
    // are made would end the process without teardown and without "stopped".
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stopSignals, sig);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Before anything opens a descriptor: a missing standard descriptor would go to the first
    // file opened, and commands would be read from, or events written to, the wrong one.
    openMissingStandardFds();
    // The plain event dispatcher: nothing here needs glib's main loop (D-Bus runs on any), and
    // each of the loop's wake-ups costs less without it. An environment that chose stays.
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QLatin1String(kAppName));
    QCoreApplication::setApplicationVersion(QLatin1String(qelmor::kVersion));

    if (app.arguments().mid(1).contains(QLatin1String("--version"))) {
        const QByteArray line = QByteArray(kAppName) + ' ' + qelmor::kVersion + '\n';
        writeAll(STDOUT_FILENO, line.constData(), static_cast<size_t>(line.size()));
        return 0;
    }

    ::umask(077);
    ::signal(SIGPIPE, SIG_IGN);

    // Taken as it is when set, also when empty (the lock then lies in "/").
    const QString runtimeDir = qEnvironmentVariableIsSet("QELMOR_CLIENT_RUNTIME_DIR")
                                   ? qEnvironmentVariable("QELMOR_CLIENT_RUNTIME_DIR")
                                   : QStringLiteral("/run/qelmor-client");
    if (!runtimeDir.isEmpty())
        QDir().mkpath(runtimeDir);
    const QByteArray lockPath = QFile::encodeName(runtimeDir + QLatin1String("/helper.lock"));
    // Held until the process ends; the kernel drops the lock with the descriptor. Never through
    // a link (root would create or lock whatever it points at) and never a FIFO.
    const int lockFd =
        ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat lockStat = {};
    if ((lockFd < 0 && errno == ELOOP) ||
        (lockFd >= 0 && (::fstat(lockFd, &lockStat) != 0 || !S_ISREG(lockStat.st_mode)))) {
        writeEvent(QJsonObject{
            {QLatin1String("evt"), QStringLiteral("log")},
            {QLatin1String("level"), QStringLiteral("error")},
            {QLatin1String("msg"), QStringLiteral("%1 is not a regular file (a link or a FIFO?): "
                                                  "refused")
                                       .arg(QFile::decodeName(lockPath))}});
        return 3;
    }
    // The folder is locked as well: a deleted lock file frees nothing, the next one would be a
    // new file with a lock of its own. The file's lock stays for helpers that lock only it.
    const QByteArray folderPath =
        QFile::encodeName(runtimeDir.isEmpty() ? QStringLiteral("/") : runtimeDir);
    const int folderFd = ::open(folderPath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX | LOCK_NB) != 0 || folderFd < 0 ||
        ::flock(folderFd, LOCK_EX | LOCK_NB) != 0) {
        writeEvent(QJsonObject{
            {QLatin1String("evt"), QStringLiteral("log")},
            {QLatin1String("level"), QStringLiteral("error")},
            {QLatin1String("msg"),
             QStringLiteral("Another qelmor-client-helper is running on this computer")}});
        return 3;
    }

    // From here on output never waits for its reader (a pipe's twin), or is written as before.
    g_output.twin = stdoutTwin();
    if (g_output.twin >= 0) {
        g_output.room = new QSocketNotifier(g_output.twin, QSocketNotifier::Write, &app);
        g_output.room->setEnabled(false);
        QObject::connect(g_output.room, &QSocketNotifier::activated, &app, flushOutput);
    }

    // Set once "stopped" is out, whoever wrote it: every run ends with exactly one. Once the
    // helper ends the run itself (or the loop has returned), nothing more is written at all.
    // Both outlive the engine, whose destructor may still emit.
    bool ended = false;
    bool quiet = false;
    qelmor::Engine engine(qelmor::createNetPlatform());
    QSocketNotifier* inputNotifier = nullptr;
    QSocketNotifier* signalNotifier = nullptr;

    QObject::connect(&engine, &qelmor::Engine::event, &app, [&ended, &quiet](const QJsonObject& e) {
        const bool stopped = e.value(QLatin1String("evt")).toString() == QLatin1String("stopped");
        if (quiet || ended)
            return;
        writeEvent(e);
        if (stopped) {
            // The last line of the run: whatever the engine says later goes nowhere.
            ended = true;
            g_output.input = nullptr; // never read again, not even once the queue drains
            quiet = true;
            quitWhenWritten();
        }
    });

    // The status object comes as its line, written from the parts the engine keeps.
    QObject::connect(&engine, &qelmor::Engine::statusLine, &app,
                     [&ended, &quiet](const QByteArray& line) {
                         if (!quiet && !ended)
                             writeLine(line, OutputQueue::Kind::Status);
                     });

    // End of input or a signal: the helper tears down and says "stopped" itself, unless the
    // engine has already stopped.
    const auto finish = [&] {
        if (inputNotifier)
            inputNotifier->setEnabled(false);
        if (signalNotifier)
            signalNotifier->setEnabled(false);
        if (!ended) {
            // Not only teardown: a tick still due in this pass of the loop must not build up
            // again what teardown removed.
            engine.halt();
            ended = true;
            g_output.input = nullptr; // never read again, not even once the queue drains
            writeEvent(QJsonObject{{QLatin1String("evt"), QStringLiteral("stopped")}});
        }
        quiet = true;
        quitWhenWritten();
    };

    SleepWatcher sleepWatcher(&engine);
    // Without a system bus or logind this silently does nothing.
    QDBusConnection::systemBus().connect(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
        &sleepWatcher, SLOT(prepareForSleep(bool)));

    // Non-blocking so that a flood of signals can never stall the handler; the byte is never
    // read, the first one ends the run.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, g_signalFd) == 0) {
        signalNotifier = new QSocketNotifier(g_signalFd[0], QSocketNotifier::Read, &app);
        QObject::connect(signalNotifier, &QSocketNotifier::activated, &app, finish);
        struct sigaction sa = {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        for (const int sig : {SIGTERM, SIGINT, SIGHUP})
            ::sigaction(sig, &sa, nullptr);
    }
    // One that came meanwhile is taken now: through the self-pipe, or without one as before.
    ::pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);

    qelmor::protocol::LineReader reader;
    inputNotifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, &app);
    if (g_output.twin >= 0)
        g_output.input = inputNotifier;
    QObject::connect(inputNotifier, &QSocketNotifier::activated, &app, [&] {
        QByteArray chunk;
        const Input got = readInput(&chunk);
        if (got == Input::NotNow)
            return;
        if (got == Input::End) {
            finish();
            return;
        }
        for (const QJsonObject& command : reader.feed(chunk)) {
            // Nothing runs after "stop": a "start" behind it would bring the tunnel back.
            if (ended)
                break;
            engine.handleCommand(command);
        }
        // Once stopped nothing more is read: end of input must not end the run again.
        if (ended) {
            g_output.input = nullptr;
            inputNotifier->setEnabled(false);
        }
        // One read per turn of the loop: input that never pauses must leave room for ticks,
        // signals and output. The notifier comes back while more is waiting.
    });

    const int code = QCoreApplication::exec();
    quiet = true;
    return code;
}

#include "main.moc"
