/*
 * Helpers for tests that need real system state: they run commands, build and enter network
 * namespaces, cover files and start a message bus. Most command work goes through run, which turns
 * a failure to start, a timeout or a crash into a CommandResult. Netns, EnterNetns, HiddenFile and
 * PrivateBus undo their work in their destructors, so the order in which a test declares them is
 * also the reverse order of the undoing.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testsupport {

bool isRoot() {
    return geteuid() == 0;
}

quint32 ip4(const char* text) {
    quint32 a = 0;
    qelmor::parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

// A null gateway makes an on-link route, stored as gateway 0.
qelmor::Route route(const char* dst, const char* gateway, int ifindex, int metric) {
    qelmor::Route r;
    r.dst = qelmor::Ipv4Prefix::parse(QString::fromLatin1(dst));
    r.gateway = gateway ? ip4(gateway) : 0;
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
}

bool inPrivateNetns() {
    // in-netns.sh mounts a tmpfs on /run/netns; the machine's own namespace has none there.
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    if (!mounts.open(QIODevice::ReadOnly))
        return false;
    const QList<QByteArray> lines = mounts.readAll().split('\n');
    for (const QByteArray& line : lines) {
        // The fields are source, mount point and type, so the line wanted looks like "tmpfs
        // /run/netns tmpfs rw 0 0".
        const QList<QByteArray> f = line.split(' ');
        if (f.size() > 2 && f[1] == "/run/netns" && f[2] == "tmpfs")
            return true;
    }
    return false;
}

// The timeout counts separately for starting and for finishing, so a call can take longer than
// timeoutMs in total. An empty argv runs nothing and returns the default result.
CommandResult run(const QStringList& argv, int timeoutMs, const QByteArray& input) {
    CommandResult r;
    if (argv.isEmpty())
        return r;
    QProcess p;
    p.setProgram(argv.first());
    p.setArguments(argv.mid(1));
    p.start();
    if (!p.waitForStarted(timeoutMs)) {
        r.err = p.errorString().toUtf8();
        return r;
    }
    if (!input.isEmpty())
        p.write(input);
    // Closing the input gives the program an end of file; one that reads to the end, such as cat,
    // would otherwise run into the timeout.
    p.closeWriteChannel();
    if (!p.waitForFinished(timeoutMs)) {
        // The killed process is waited for so that it is reaped and the output it wrote so far can
        // still be reported.
        p.kill();
        p.waitForFinished(2000);
        r.out = p.readAllStandardOutput();
        r.err = "timed out: " + p.readAllStandardError();
        return r;
    }
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    // After a crash the exit code means nothing, so -1 stands in for it.
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

bool runOk(const QStringList& argv, QString* why, int timeoutMs) {
    const CommandResult r = run(argv, timeoutMs);
    if (r.ok())
        return true;
    if (why)
        *why = QStringLiteral("%1 -> %2: %3")
                   .arg(argv.join(QLatin1Char(' ')))
                   .arg(r.exitCode)
                   .arg(QString::fromLocal8Bit(r.err).trimmed());
    return false;
}

// The namespace option has to precede the object: args {"addr"} with ns "x" runs "ip -n x -j
// addr". Output that is not JSON, as after a failed command, gives a null document.
QJsonDocument ipJson(const QStringList& args, const QString& ns) {
    QStringList argv{QStringLiteral("ip")};
    if (!ns.isEmpty())
        argv << QStringLiteral("-n") << ns;
    argv << QStringLiteral("-j") << args;
    return QJsonDocument::fromJson(run(argv).out);
}

// Looks in fixed directories instead of PATH, which often lacks the sbin ones for ordinary users.
// Returns an empty string if none has the program.
QString findSystemProgram(const QString& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        const QString path = QString::fromLatin1(dir) + QLatin1Char('/') + name;
        if (QFileInfo(path).isExecutable())
            return path;
    }
    return {};
}

Netns::Netns(const QString& tag) {
    static std::atomic<int> counter{0};
    // The process id and a counter keep names apart between parallel test programs and within one:
    // tag "lan" in process 812 first gives "qlan-812-0".
    m_name = QStringLiteral("q%1-%2-%3").arg(tag).arg(getpid()).arg(counter++);
    m_valid =
        run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("add"), m_name}).ok();
    if (m_valid)
        exec({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
              QStringLiteral("lo"), QStringLiteral("up")});
}

// Deletes only a namespace this object created, since after a failed add the name may belong to
// someone else.
Netns::~Netns() {
    if (m_valid)
        run({QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("delete"), m_name});
}

QStringList Netns::prefix() const {
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_name};
}

CommandResult Netns::exec(const QStringList& argv, int timeoutMs) const {
    return run(prefix() + argv, timeoutMs);
}

bool Netns::execOk(const QStringList& argv, QString* why, int timeoutMs) const {
    return runOk(prefix() + argv, why, timeoutMs);
}

// An empty namespace name means the caller's own. Both ends are created where they belong, so they
// may even share a name in different namespaces, and both are brought up because a veth has no
// carrier while its peer is down.
bool makeVeth(const QString& a, const QString& nsA, const QString& b, const QString& nsB,
              QString* why) {
    QStringList add{QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("add"), a};
    if (!nsA.isEmpty())
        add << QStringLiteral("netns") << nsA;
    add << QStringLiteral("type") << QStringLiteral("veth") << QStringLiteral("peer")
        << QStringLiteral("name") << b;
    if (!nsB.isEmpty())
        add << QStringLiteral("netns") << nsB;
    if (!runOk(add, why))
        return false;
    QStringList upA{QStringLiteral("ip")};
    if (!nsA.isEmpty())
        upA << QStringLiteral("-n") << nsA;
    upA << QStringLiteral("link") << QStringLiteral("set") << a << QStringLiteral("up");
    QStringList upB{QStringLiteral("ip")};
    if (!nsB.isEmpty())
        upB << QStringLiteral("-n") << nsB;
    upB << QStringLiteral("link") << QStringLiteral("set") << b << QStringLiteral("up");
    return runOk(upA, why) && runOk(upB, why);
}

// Moves the calling thread alone, so the object must be destroyed on the thread that made it. The
// old namespace is opened first, and no switch is made without that way back.
EnterNetns::EnterNetns(const QString& name) {
    m_oldFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const QByteArray path = QByteArrayLiteral("/run/netns/") + QFile::encodeName(name);
    const int fd = open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (m_oldFd >= 0 && fd >= 0)
        m_ok = setns(fd, CLONE_NEWNET) == 0;
    // The thread's membership keeps the namespace alive, so the descriptor is no longer needed.
    if (fd >= 0)
        close(fd);
}

EnterNetns::~EnterNetns() {
    if (m_ok)
        setns(m_oldFd, CLONE_NEWNET);
    if (m_oldFd >= 0)
        close(m_oldFd);
}

namespace {

// Two namespace links name the same namespace when device and inode both agree; stat follows the
// link to compare them.
bool sameInode(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_ino == sb.st_ino &&
           sa.st_dev == sb.st_dev;
}

// Whether the mount holding path propagates nothing to other namespaces.
bool mountIsPrivate(const QByteArray& path) {
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    if (!f.open(QIODevice::ReadOnly))
        return false;
    QByteArray best;
    bool bestPrivate = false;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7)
            continue;
        const QByteArray& point = fields[4];
        // The added slash stops a mount on /etc from matching /etcetera.
        const bool under = point == "/" || path == point || path.startsWith(point + '/');
        // The longest mount point wins: for /etc/hosts a mount on /etc beats the one on /. At
        // equal length the later line replaces the earlier, as a later mount lies on top.
        if (!under || point.size() < best.size())
            continue;
        best = point;
        bestPrivate = true;
        // Optional fields run from index 6 up to a lone "-". One starting with "shared:" means
        // mounts made there spread to other namespaces.
        for (int i = 6; i < fields.size() && fields[i] != "-"; ++i)
            if (fields[i].startsWith("shared:"))
                bestPrivate = false;
    }
    return !best.isEmpty() && bestPrivate;
}

} // namespace

// Bind-mounts cover over path for the object's lifetime. The tests come before the mount because
// in a shared namespace it would hide the file from the whole machine. A path that does not exist
// needs no cover and leaves no reason text.
HiddenFile::HiddenFile(const QString& path, const QString& cover)
    : m_path(QFile::encodeName(path)) {
    if (!QFileInfo::exists(path))
        return;
    if (sameInode("/proc/self/ns/mnt", "/proc/1/ns/mnt"))
        m_why = path + QStringLiteral(" exists and there is no private mount namespace");
    else if (!mountIsPrivate(m_path))
        m_why = path + QStringLiteral(" exists and its mount propagates");
    else if (mount(QFile::encodeName(cover).constData(), m_path.constData(), nullptr, MS_BIND,
                   nullptr) != 0)
        m_why = QStringLiteral("cannot cover %1: %2")
                    .arg(path, QString::fromLocal8Bit(strerror(errno)));
    else
        m_mounted = true;
}

HiddenFile::~HiddenFile() {
    // A lazy unmount succeeds even if some process still has the covering file open.
    if (m_mounted)
        umount2(m_path.constData(), MNT_DETACH);
}

PrivateBus::PrivateBus() = default;

PrivateBus::~PrivateBus() {
    stop();
}

// An empty *why on failure means that dbus-daemon is not installed, which lets a test skip; the
// other failures fill it in.
bool PrivateBus::start(const QString& dir, QString* why) {
    const QString program = findSystemProgram(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        why->clear();
        return false;
    }
    const QString config = QDir(dir).filePath(QStringLiteral("system-bus.conf"));
    QFile f(config);
    if (!f.open(QIODevice::WriteOnly)) {
        *why = QStringLiteral("cannot write ") + config;
        return false;
    }
    // Anyone may own any name and talk to anyone: the services on it are the test's stand-ins.
    f.write(
        QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>system</type>\n"
            "  <listen>unix:path=%1</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/>\n"
            "    <allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\"/>\n"
            "    <allow receive_sender=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n")
            .arg(QDir(dir).filePath(QStringLiteral("system_bus_socket")))
            .toUtf8());
    // Closing writes out the buffered text before the daemon reads the file.
    f.close();
    stop();
    m_daemon = std::make_unique<QProcess>();
    // Without --nofork the daemon could detach and QProcess would lose track of it. The printed
    // address is also the sign that the bus is ready.
    m_daemon->start(program, {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                              QStringLiteral("--print-address")});
    if (!m_daemon->waitForStarted(5000)) {
        *why = QStringLiteral("dbus-daemon: ") + m_daemon->errorString();
        return false;
    }
    QByteArray out;
    QElapsedTimer t;
    t.start();
    // The address may arrive in pieces, so output is gathered until a newline, five seconds or the
    // daemon's exit.
    while (!out.contains('\n') && t.elapsed() < 5000 && m_daemon->state() == QProcess::Running) {
        m_daemon->waitForReadyRead(100);
        out += m_daemon->readAllStandardOutput();
    }
    m_address = out.split('\n').first().trimmed();
    if (!m_address.startsWith("unix:")) {
        *why = QStringLiteral("dbus-daemon gave no address: ") +
               QString::fromLocal8Bit(out + m_daemon->readAllStandardError());
        stop();
        return false;
    }
    return true;
}

// May be called repeatedly or before any start. The address is cleared first, so it never outlasts
// the daemon; one that ignores the polite request for three seconds is killed.
void PrivateBus::stop() {
    m_address.clear();
    if (!m_daemon || m_daemon->state() == QProcess::NotRunning)
        return;
    m_daemon->terminate();
    if (!m_daemon->waitForFinished(3000)) {
        m_daemon->kill();
        m_daemon->waitForFinished(2000);
    }
}

} // namespace testsupport
