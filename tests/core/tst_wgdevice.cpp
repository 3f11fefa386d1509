#include "core/platform.h"
#include "core/prober.h"
#include "core/wgconfig.h"
#include "core/wgdevice.h"
#include "support/testsupport.h"
#include "support/wghub.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopeGuard>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <vector>

using namespace qelmor;
using namespace qelmor::wg;
using testsupport::WgDump;
using testsupport::WgDumpPeer;
using testsupport::WgHub;

namespace {

const QString kProgram = QStringLiteral("/usr/bin/wireguard-go");
const QString kIf = QString::fromLatin1(kInterfaceName);
constexpr quint32 kHubUnderlay = WgHub::kUnderlay;
constexpr quint32 kHubUnderlay2 = WgHub::kUnderlay2;
constexpr quint32 kHubTunnel = WgHub::kTunnel;
constexpr quint32 kClient201 = 0x0A0000C9; // 10.0.0.201
constexpr quint32 kClient202 = 0x0A0000CA; // 10.0.0.202
constexpr quint16 kPort = WgHub::kPort;

// glibc's own wrappers lack C linkage for C++ here.
int pidfdOpen(pid_t pid, unsigned flags) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

QString socketPath(const QString& name) {
    return QStringLiteral("/run/wireguard/%1.sock").arg(name);
}

// Programs the tunnel's one peer the way the platform does: full replaces key, peers, allowed
// IPs and keep-alive; otherwise only the endpoint changes.
int setPeer(const WgConfig& c, quint32 endpointAddr, bool full) {
    wg_device dev;
    wg_peer peer;
    qstrncpy(dev.name, kInterfaceName, sizeof dev.name);
    dev.first_peer = dev.last_peer = &peer;
    memcpy(peer.public_key, c.peerPublicKey.constData(), 32);
    peer.flags = WGPEER_HAS_PUBLIC_KEY;
    if (endpointAddr) {
        peer.endpoint.addr4.sin_family = AF_INET;
        peer.endpoint.addr4.sin_addr.s_addr = htonl(endpointAddr);
        peer.endpoint.addr4.sin_port = htons(c.endpointPort);
    }
    QList<wg_allowedip> ips;
    if (full) {
        dev.flags = WGDEVICE_REPLACE_PEERS | WGDEVICE_HAS_PRIVATE_KEY;
        memcpy(dev.private_key, c.privateKey.constData(), 32);
        peer.flags |= WGPEER_REPLACE_ALLOWEDIPS | WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
        if (!c.presharedKey.isEmpty()) {
            peer.flags |= WGPEER_HAS_PRESHARED_KEY;
            memcpy(peer.preshared_key, c.presharedKey.constData(), 32);
        }
        peer.persistent_keepalive_interval = static_cast<uint16_t>(c.persistentKeepalive);
        const QList<Ipv4Prefix> routes = c.tunnelRoutes();
        ips.resize(routes.size());
        for (int i = 0; i < routes.size(); ++i) {
            ips[i].family = AF_INET;
            ips[i].ip4.s_addr = htonl(routes[i].addr);
            ips[i].cidr = static_cast<uint8_t>(routes[i].len);
            if (i > 0)
                ips[i - 1].next_allowedip = &ips[i];
        }
        if (!ips.isEmpty()) {
            peer.first_allowedip = &ips.first();
            peer.last_allowedip = &ips.last();
        }
    }
    const int r = wg_set_device(&dev);
    memset(dev.private_key, 0, 32);
    memset(peer.preshared_key, 0, 32);
    return r;
}

struct DevicePtr {
    wg_device* d = nullptr;
    ~DevicePtr() { wg_free_device(d); }
};

WgDump wgDump() {
    return testsupport::wgDump(kIf);
}

WgDump wgDumpIn(const QString& ns) {
    return testsupport::wgDump(kIf, ns);
}

int peerCount(const wg_device* d) {
    int n = 0;
    for (const wg_peer* p = d ? d->first_peer : nullptr; p; p = p->next_peer)
        ++n;
    return n;
}

QString endpointText(const wg_peer* p) {
    char addr[INET6_ADDRSTRLEN] = {};
    if (p->endpoint.addr.sa_family == AF_INET) {
        inet_ntop(AF_INET, &p->endpoint.addr4.sin_addr, addr, sizeof addr);
        return QStringLiteral("%1:%2").arg(addr).arg(ntohs(p->endpoint.addr4.sin_port));
    }
    if (p->endpoint.addr.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &p->endpoint.addr6.sin6_addr, addr, sizeof addr);
        return QStringLiteral("[%1]:%2").arg(addr).arg(ntohs(p->endpoint.addr6.sin6_port));
    }
    return QStringLiteral("(none)");
}

QSet<QString> allowedIps(const wg_peer* p) {
    QSet<QString> out;
    for (const wg_allowedip* ip = p->first_allowedip; ip; ip = ip->next_allowedip) {
        char addr[INET6_ADDRSTRLEN] = {};
        inet_ntop(ip->family,
                  ip->family == AF_INET ? static_cast<const void*>(&ip->ip4)
                                        : static_cast<const void*>(&ip->ip6),
                  addr, sizeof addr);
        out.insert(QStringLiteral("%1/%2").arg(addr).arg(ip->cidr));
    }
    return out;
}

// A pidfd of the process serving the control socket of name, -1 when none.
int controlPidfd(const QString& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    qstrncpy(sa.sun_path, QFile::encodeName(socketPath(name)).constData(), sizeof sa.sun_path);
    int pidfd = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            pidfd = pidfdOpen(cred.pid, 0);
    }
    close(fd);
    return pidfd;
}

bool processEnded(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Waits a bounded time for the process to end by itself, then kills it.
void endProcess(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    if (poll(&p, 1, 3000) == 1)
        return;
    pidfdSignal(pidfd, SIGKILL);
    poll(&p, 1, 3000);
}

// The pid serving the control socket of name, 0 when nobody does.
pid_t controlPid(const QString& name) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    qstrncpy(sa.sun_path, QFile::encodeName(socketPath(name)).constData(), sizeof sa.sun_path);
    ucred cred{};
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        socklen_t len = sizeof cred;
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
    }
    close(fd);
    return cred.pid;
}

// The descriptor numbers of pid that lead to what (the text of their /proc link).
QList<int> descriptorsOf(pid_t pid, const QByteArray& what) {
    QList<int> out;
    const QString dir = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString& entry : QDir(dir).entryList(QDir::Files | QDir::System)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(dir + QLatin1Char('/') + entry);
        if (readlink(link.constData(), target, sizeof target - 1) > 0 && what == target)
            out << entry.toInt();
    }
    return out;
}

// wireguard-go ends once its socket file is gone: it looks for the file when it starts
// watching it, then waits on the watch for a change. A file moved away before that first look
// ends it as if deleted; once a thread of it waits on the watch, moving the file ends nothing.
// That wait is a poll whose first descriptor is the watch (an inotify descriptor).
bool watchesItsSocket(pid_t pid) {
    const QList<int> watches = descriptorsOf(pid, "anon_inode:inotify");
    if (pid <= 0 || watches.isEmpty())
        return false;
    QFile mem(QStringLiteral("/proc/%1/mem").arg(pid));
    if (!mem.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString& task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile f(tasks + QLatin1Char('/') + task + QStringLiteral("/syscall"));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> call = f.readAll().simplified().split(' ');
        // poll (where the machine has it) and ppoll: the pollfd array first, then how many.
        bool isNumber = false;
        const long nr = call.value(0).toLong(&isNumber);
#ifdef SYS_poll
        const bool polls = isNumber && (nr == SYS_poll || nr == SYS_ppoll);
#else
        const bool polls = isNumber && nr == SYS_ppoll;
#endif
        if (call.size() < 3 || !polls)
            continue;
        bool ok = false;
        const qint64 fds = qint64(call[1].toULongLong(&ok, 16));
        if (!ok || call[2].toULongLong(nullptr, 16) < 1 || !mem.seek(fds))
            continue;
        qint32 first = -1;
        if (mem.read(reinterpret_cast<char*>(&first), sizeof first) == sizeof first &&
            watches.contains(first))
            return true;
    }
    return false;
}

// What /proc shows as the program of pid (where QFileInfo shows nothing for a process of
// another mount namespace).
QString exeOf(pid_t pid) {
    char target[PATH_MAX] = {};
    const QByteArray link = QFile::encodeName(QStringLiteral("/proc/%1/exe").arg(pid));
    if (readlink(link.constData(), target, sizeof target - 1) <= 0)
        return {};
    return QFile::decodeName(target);
}

// The pidfds this process holds open.
int openPidfds() {
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        if (readlink(link.constData(), target, sizeof target - 1) > 0 && strstr(target, "pidfd"))
            ++n;
    }
    return n;
}

// The sockets this process holds open.
int openSockets() {
    int n = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Files)) {
        char target[64] = {};
        const QByteArray link = QFile::encodeName(fds.filePath(fd));
        if (readlink(link.constData(), target, sizeof target - 1) > 0 &&
            !strncmp(target, "socket:", 7))
            ++n;
    }
    return n;
}

// The inodes of the server's ends of the connections open on the control socket of name,
// accepted or still waiting to be: they carry the address of the socket they came through
// (which wireguard-go names by way of /var/run), as the listener does. Plain C library calls,
// for a forked child too.
std::vector<unsigned long> serverConnections(const char* name) {
    std::vector<unsigned long> out;
    char path[108];
    char viaVar[sizeof "/var" + sizeof path];
    snprintf(path, sizeof path, "/run/wireguard/%s.sock", name);
    snprintf(viaVar, sizeof viaVar, "/var%s", path);
    FILE* f = fopen("/proc/net/unix", "re");
    if (!f)
        return out;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // Num RefCount Protocol Flags Type St Inode Path; a listener's flags say it accepts.
        unsigned flags = 0;
        unsigned long inode = 0;
        char at[sizeof line] = {};
        constexpr unsigned kAccepting = 0x10000;
        if (sscanf(line, "%*s %*s %*s %x %*s %*s %lu %511s", &flags, &inode, at) == 3 &&
            !(flags & kAccepting) && (!strcmp(at, path) || !strcmp(at, viaVar)))
            out.push_back(inode);
    }
    fclose(f);
    std::sort(out.begin(), out.end());
    return out;
}

// Programs name with one peer, the hub's key at 127.0.0.1:port.
int setLoopbackPeer(const char* name, const QByteArray& key, quint16 port) {
    wg_device dev;
    wg_peer peer;
    qstrncpy(dev.name, name, sizeof dev.name);
    dev.flags = WGDEVICE_REPLACE_PEERS;
    dev.first_peer = dev.last_peer = &peer;
    memcpy(peer.public_key, key.constData(), 32);
    peer.flags = WGPEER_HAS_PUBLIC_KEY;
    peer.endpoint.addr4.sin_family = AF_INET;
    peer.endpoint.addr4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    peer.endpoint.addr4.sin_port = htons(port);
    return wg_set_device(&dev);
}

// clone3's arguments up to the chosen pid (the kernel's struct clone_args, version 1).
struct CloneArgs {
    quint64 flags = 0;
    quint64 pidfd = 0;
    quint64 childTid = 0;
    quint64 parentTid = 0;
    quint64 exitSignal = 0;
    quint64 stack = 0;
    quint64 stackSize = 0;
    quint64 tls = 0;
    quint64 setTid = 0;
    quint64 setTidSize = 0;
};

// Runs program as a child with exactly that pid, its standard output on *out; the negative
// errno when the kernel lets nobody choose the pid, or the pid is taken.
pid_t spawnWithPid(pid_t pid, const QByteArray& program, const QList<QByteArray>& args, int* out) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -errno;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.constData()));
    for (const QByteArray& a : args)
        argv.push_back(const_cast<char*>(a.constData()));
    argv.push_back(nullptr);
    pid_t tid = pid;
    CloneArgs ca;
    ca.exitSignal = SIGCHLD;
    ca.setTid = reinterpret_cast<quint64>(&tid);
    ca.setTidSize = 1;
    const long child = syscall(SYS_clone3, &ca, sizeof ca);
    if (child == 0) {
        // Only async-signal-safe calls here.
        dup2(pipeFds[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const int err = errno;
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        return -err;
    }
    *out = pipeFds[0];
    return static_cast<pid_t>(child);
}

// The stand-in's "ready" on fd within timeoutMs.
bool readyOn(int fd, int timeoutMs) {
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (!got.contains('\n') && t.elapsed() < timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeoutMs - t.elapsed())) != 1)
            break;
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, n);
    }
    return got.startsWith("ready\n");
}

// Every wireguard-go process in this test's network namespace.
QList<int> userspaceProcessesHere() {
    QList<int> pids;
    struct stat ours {};
    if (stat("/proc/self/ns/net", &ours) != 0)
        return pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& e : entries) {
        bool num = false;
        const int pid = e.toInt(&num);
        if (!num)
            continue;
        if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() != kProgram)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray s = stat.readAll();
            const int close = s.lastIndexOf(')');
            if (close > 0 && s.mid(close + 2, 1) == "Z")
                continue;
        }
        struct stat theirs {};
        const QByteArray ns = QFile::encodeName(QStringLiteral("/proc/%1/ns/net").arg(pid));
        if (::stat(ns.constData(), &theirs) == 0 && theirs.st_ino == ours.st_ino &&
            theirs.st_dev == ours.st_dev)
            pids << pid;
    }
    return pids;
}

// A control socket whose backlog is full, since nobody accepts on it: the next connect waits.
class FullControlSocket {
public:
    explicit FullControlSocket(const QString& name)
        : m_path(QFile::encodeName(socketPath(name))) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        qstrncpy(sa.sun_path, m_path.constData(), sizeof sa.sun_path);
        const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        m_filler = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        m_ok = bind(m_listener, addr, sizeof sa) == 0 && listen(m_listener, 0) == 0 &&
               connect(m_filler, addr, sizeof sa) == 0 && connect(probe, addr, sizeof sa) != 0 &&
               errno == EAGAIN;
        close(probe);
    }
    ~FullControlSocket() {
        close(m_filler);
        close(m_listener);
        unlink(m_path.constData());
    }
    bool isValid() const { return m_ok; }
    // Accepts one waiting connection (the filler first) within timeoutMs.
    bool acceptOne(int timeoutMs) {
        pollfd p{m_listener, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1)
            return false;
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
        return true;
    }

private:
    QByteArray m_path;
    int m_listener = -1;
    int m_filler = -1;
    bool m_ok = false;
};

// wg_get_device on another thread, so that the test can watch it wait and interrupt it.
class GetOnThread {
public:
    explicit GetOnThread(const char* name)
        : m_thread([this, name] {
            m_tid = static_cast<int>(gettid());
            wg_device* dev = nullptr;
            m_result = wg_get_device(&dev, name);
            wg_free_device(dev);
            m_done = true;
        }) {}
    ~GetOnThread() { m_thread.join(); }
    bool done() const { return m_done; }
    int result() const { return m_result; }
    pthread_t handle() { return m_thread.native_handle(); }
    // The thread waits in connect().
    bool inConnect() const {
        QFile f(QStringLiteral("/proc/self/task/%1/syscall").arg(m_tid.load()));
        return m_tid && f.open(QIODevice::ReadOnly) &&
               f.readAll().startsWith(QByteArray::number(SYS_connect) + ' ');
    }

private:
    std::atomic<int> m_tid{0};
    std::atomic<int> m_result{0};
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

void noop(int) {}

// Fork handlers that ran in a process other than the test's, while armed; shared with children.
struct ForkLog {
    pid_t owner = 0;
    std::atomic<bool> armed{false};
    std::atomic<int> foreign{0};
};
ForkLog* forkLog = nullptr;

void onFork() {
    if (forkLog && forkLog->armed && getpid() != forkLog->owner)
        ++forkLog->foreign;
}

// The stand-in control server of link `name`, answering with what it is given, on a veth of that
// name; the link and the server end with it.
class StandinServer {
public:
    ~StandinServer() {
        if (!name.isEmpty())
            testsupport::run({"ip", "link", "del", name});
        process.terminate();
        process.waitForFinished(5000);
    }
    // False, with *why, when it did not come up.
    bool start(const QString& ifname, const QStringList& args, QString* why) {
        name = ifname;
        process.start(kProgram, QStringList{ifname} + args);
        if (!process.waitForReadyRead(5000) ||
            process.readLine().trimmed() != QByteArray("ready")) {
            *why = QStringLiteral("the stand-in server did not come up");
            return false;
        }
        return testsupport::makeVeth(ifname, {}, ifname + QLatin1Char('p'), {}, why);
    }

    QProcess process;

private:
    QString name;
};

} // namespace

class TestWgDevice : public QObject {
    Q_OBJECT

    WgHub hub;
    WgConfig config;
    QString hubPublic;
    std::unique_ptr<Prober> prober;
    quint16 seq = 0;

    bool hubUp(QString* why) {
        if (!hub.start(why))
            return false;
        hubPublic = hub.publicKey();
        config.privateKey = decodeWgKey(hub.clientPrivateKey());
        config.address = kClient201;
        config.clientNumber = 201;
        config.peerPublicKey = decodeWgKey(hubPublic);
        config.endpointHost = QStringLiteral("198.51.100.2");
        config.endpointPort = kPort;
        config.allowedIps = {Ipv4Prefix(0x0A000000, 24), Ipv4Prefix(0xC0A80700, 24)};
        config.persistentKeepalive = 25;
        return true;
    }

    // What wgApply does around setPeer: create, program, raise, address; plus the tunnel route.
    bool clientUp(QString* why) {
        const int r = wg_add_device(kInterfaceName);
        if (r != 0 && r != -EEXIST) {
            *why = QStringLiteral("wg_add_device: %1").arg(strerror(-r));
            return false;
        }
        const int s = setPeer(config, kHubUnderlay, true);
        if (s != 0) {
            *why = QStringLiteral("setPeer: %1").arg(strerror(-s));
            return false;
        }
        return testsupport::runOk({"ip", "link", "set", kIf, "mtu", "1420", "up"}, why) &&
               testsupport::runOk({"ip", "addr", "add", "10.0.0.201/32", "dev", kIf}, why) &&
               testsupport::runOk({"ip", "route", "add", "10.0.0.0/24", "dev", kIf}, why);
    }

    wg_peer* readPeer(DevicePtr* dev) {
        if (wg_get_device(&dev->d, kInterfaceName) < 0 || !dev->d)
            return nullptr;
        return dev->d->first_peer;
    }

    qint64 handshakeNow() {
        DevicePtr dev;
        const wg_peer* p = readPeer(&dev);
        return p ? p->last_handshake_time.tv_sec : 0;
    }

    // One echo through the tunnel; false when no reply is matched in time.
    bool probe(quint32 src) {
        QSignalSpy spy(prober.get(), &Prober::replied);
        const quint16 s = ++seq;
        prober->send(kHubTunnel, src, s);
        return spy.wait(5000) && spy.count() == 1 && spy.at(0).at(0).value<quint16>() == s &&
               spy.at(0).at(1).toInt() >= 0;
    }

    void endLeftovers() {
        wg_del_device(kInterfaceName);
        for (int pid : userspaceProcessesHere()) {
            const int fd = pidfdOpen(pid, 0);
            if (fd < 0)
                continue;
            pidfdSignal(fd, SIGKILL);
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 3000);
            close(fd);
        }
    }

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        if (!QFileInfo(kProgram).isExecutable())
            QSKIP("wireguard-go is not installed");
        if (testsupport::findSystemProgram("wg").isEmpty())
            QSKIP("wg (wireguard-tools) is not installed");
        QString why;
        QVERIFY2(hubUp(&why), qPrintable(why));
    }

    void cleanupTestCase() {
        prober.reset();
        endLeftovers();
        hub.stop();
    }

    void results_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("expected");
        QTest::newRow("empty name") << QString() << -EINVAL;
        QTest::newRow("name too long") << QStringLiteral("sixteen-chars-xx") << -EINVAL;
        QTest::newRow("slash") << QStringLiteral("a/b") << -EINVAL;
        QTest::newRow("missing") << QStringLiteral("qnone") << -ENODEV;
    }
    // The calls on names that are not (or cannot be) a device.
    void results() {
        QFETCH(QString, name);
        QFETCH(int, expected);
        const QByteArray n = name.toLatin1();
        wg_device* dev = reinterpret_cast<wg_device*>(1);
        QCOMPARE(wg_get_device(&dev, n.constData()), expected);
        QVERIFY(!dev);
        wg_device set;
        qstrncpy(set.name, n.constData(), sizeof set.name);
        if (name.size() < 16)
            QCOMPARE(wg_set_device(&set), expected);
        QCOMPARE(wg_del_device(n.constData()), expected);
    }

    // A link of that name that is not WireGuard: it exists, but cannot be programmed or read.
    void foreignLink() {
        QString why;
        QVERIFY2(testsupport::makeVeth("qfor0", {}, "qfor1", {}, &why), qPrintable(why));
        QCOMPARE(wg_add_device("qfor0"), -EEXIST);
        wg_device set;
        qstrncpy(set.name, "qfor0", sizeof set.name);
        QVERIFY(wg_set_device(&set) < 0);
        wg_device* dev = nullptr;
        QVERIFY(wg_get_device(&dev, "qfor0") < 0);
        QVERIFY(!dev);
        QVERIFY2(testsupport::runOk({"ip", "link", "del", "qfor0"}, &why), qPrintable(why));
    }

    // The control sockets' directory is shared by all namespaces: a userspace "qelmor" of another
    // namespace must never be taken for ours, which here is a link of another kind.
    void otherNamespaceDevice() {
        testsupport::Netns other(QStringLiteral("wgo"));
        QVERIFY(other.isValid());
        QProcess daemon;
        daemon.setProgram(QStringLiteral("ip"));
        daemon.setArguments({"netns", "exec", other.name(), kProgram, "-f", kIf});
        daemon.setStandardOutputFile(QProcess::nullDevice());
        daemon.setStandardErrorFile(QProcess::nullDevice());
        daemon.start();
        QVERIFY(daemon.waitForStarted(5000));
        const auto cleanup = qScopeGuard([&] {
            testsupport::run({"ip", "link", "del", kIf});
            daemon.terminate();
            daemon.waitForFinished(5000);
        });
        QTRY_VERIFY_WITH_TIMEOUT(wgDumpIn(other.name()).ok, 5000);
        QString why;
        QVERIFY2(testsupport::makeVeth(kIf, {}, "qelmorp", {}, &why), qPrintable(why));

        QVERIFY(setPeer(config, kHubUnderlay, true) < 0);
        wg_device* dev = nullptr;
        QVERIFY(wg_get_device(&dev, kInterfaceName) < 0);
        QVERIFY(!dev);
        const WgDump theirs = wgDumpIn(other.name());
        QVERIFY(theirs.ok);
        QCOMPARE(theirs.privateKey, QStringLiteral("(none)"));
        QVERIFY(theirs.peers.isEmpty());

        // Deleting ours leaves theirs running.
        QCOMPARE(wg_del_device(kInterfaceName), 0);
        QCOMPARE(daemon.state(), QProcess::Running);
        QVERIFY(wgDumpIn(other.name()).ok);
    }

    // A control socket that never accepts holds no call for longer than its time-out.
    void controlConnectIsBounded() {
        FullControlSocket full(QStringLiteral("qfull"));
        QVERIFY(full.isValid());
        GetOnThread caller("qfull");
        const bool returned = QTest::qWaitFor([&] { return caller.done(); }, 10000);
        if (!returned) {
            full.acceptOne(0); // let it go on, so that it can end
            full.acceptOne(1000);
        }
        QVERIFY(returned);
        QCOMPARE(caller.result(), -ENODEV); // then it asks the kernel, which has no such link
    }

    // A signal during connect() is no answer: the call connects once the server accepts.
    void controlConnectSurvivesSignals() {
        struct sigaction act {};
        struct sigaction old {};
        act.sa_handler = noop; // no SA_RESTART: the signal interrupts connect()
        QCOMPARE(sigaction(SIGUSR1, &act, &old), 0);
        const auto restore = qScopeGuard([&] { sigaction(SIGUSR1, &old, nullptr); });
        FullControlSocket full(QStringLiteral("qsig"));
        QVERIFY(full.isValid());
        GetOnThread caller("qsig");
        QVERIFY(QTest::qWaitFor([&] { return caller.inConnect(); }, 1000));
        QCOMPARE(pthread_kill(caller.handle(), SIGUSR1), 0);
        QTest::qWait(100);
        QVERIFY(full.acceptOne(1000)); // the filler
        const bool reached = full.acceptOne(1500);
        QVERIFY(QTest::qWaitFor([&] { return caller.done(); }, 10000));
        QVERIFY(reached);
        QCOMPARE(caller.result(), -ENODEV); // not our program: the kernel is asked
    }

    // The userspace program's answers as the calls take them, given by a stand-in that is
    // mounted over the program inside this test's own mount namespace.
    void userspaceAnswers_data() {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("peers");
        const QByteArray peer = "public_key=" + QByteArray(64, 'a') + '\n';
        QTest::newRow("success") << QByteArray("errno=0\n\n") << 0 << 0;
        QTest::newRow("an errno") << QByteArray("errno=13\n\n") << -EACCES << 0;
        QTest::newRow("largest errno") << QByteArray("errno=4095\n\n") << -4095 << 0;
        QTest::newRow("beyond errnos") << QByteArray("errno=4096\n\n") << -EPROTO << 0;
        QTest::newRow("2^32") << QByteArray("errno=4294967296\n\n") << -EPROTO << 0;
        QTest::newRow("negative") << QByteArray("errno=-1\n\n") << -EPROTO << 0;
        QTest::newRow("lowest long")
            << QByteArray("errno=-9223372036854775808\n\n") << -EPROTO << 0;
        QTest::newRow("beyond long")
            << QByteArray("errno=99999999999999999999\n\n") << -EPROTO << 0;
        QTest::newRow("leading zeros")
            << QByteArray("errno=000000000000000000000000013\n\n") << -EACCES << 0;
        QTest::newRow("not a number") << QByteArray("errno=5x\n\n") << -EPROTO << 0;
        QTest::newRow("empty number") << QByteArray("errno=\n\n") << -EPROTO << 0;
        QTest::newRow("no errno") << peer + '\n' << -EPROTO << 0;
        QTest::newRow("no final newline") << peer + "errno=0" << 0 << 1;
    }
    void userspaceAnswers() {
        QFETCH(QByteArray, reply);
        QFETCH(int, expected);
        QFETCH(int, peers);
        const testsupport::HiddenFile standin(kProgram, QStringLiteral(QELMOR_WG_STANDIN));
        if (!standin.isHidden())
            QSKIP(qPrintable(standin.why()));
        StandinServer daemon;
        QString why;
        QVERIFY2(daemon.start("qstand", {QString::fromLatin1(reply)}, &why), qPrintable(why));

        wg_device set;
        qstrncpy(set.name, "qstand", sizeof set.name);
        QCOMPARE(wg_set_device(&set), expected);
        DevicePtr got;
        QCOMPARE(wg_get_device(&got.d, "qstand"), expected);
        QCOMPARE(got.d != nullptr, expected == 0);
        QCOMPARE(peerCount(got.d), peers);
    }

    // A server once checked is taken again only while that very process serves the same
    // socket: one that replaced it under the socket's name is checked anew, and refused unless
    // it is our program in our namespace.
    void replacedServerIsCheckedAgain_data() {
        QTest::addColumn<QString>("replacement");
        QTest::addColumn<int>("expected");
        QTest::addColumn<int>("peers");
        QTest::newRow("another program") << QStringLiteral("stand-in") << -EOPNOTSUPP << 0;
        QTest::newRow("our program in another namespace")
            << QStringLiteral("other namespace") << -EOPNOTSUPP << 0;
        QTest::newRow("our program here") << QStringLiteral("our program") << 0 << 1;
    }
    void replacedServerIsCheckedAgain() {
        QFETCH(QString, replacement);
        QFETCH(int, expected);
        QFETCH(int, peers);
        const QString name = QStringLiteral("qcache");
        QCOMPARE(wg_add_device("qcache"), 0);
        const int first = controlPidfd(name);
        const auto removeFirst = qScopeGuard([&] {
            wg_del_device("qcache");
            if (first >= 0) {
                endProcess(first);
                close(first);
            }
        });
        if (first < 0)
            QSKIP("the kernel's WireGuard made the device; nothing serves a socket");
        {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qcache"), 0);
        }
        // Its socket file is moved below: only once it watches the file does it live on.
        const pid_t firstPid = controlPid(name);
        QVERIFY2(QTest::qWaitFor([firstPid] { return watchesItsSocket(firstPid); }, 10000),
                 "the first server never waited on the watch of its socket file");

        // The first server keeps running, out of reach by the name (it ends when its socket
        // file is deleted, not when it is moved).
        const QByteArray path = QFile::encodeName(socketPath(name));
        const QByteArray moved = path + ".moved";
        QCOMPARE(rename(path.constData(), moved.constData()), 0);
        const auto removeMoved = qScopeGuard([&] { unlink(moved.constData()); });
        const QByteArray reply = "public_key=" + QByteArray(64, 'a') + "\nerrno=0\n\n";
        std::unique_ptr<testsupport::HiddenFile> standin;
        std::unique_ptr<testsupport::Netns> other;
        QProcess server;
        const auto stopServer = qScopeGuard([&] {
            server.terminate();
            if (!server.waitForFinished(5000))
                server.kill();
            server.waitForFinished(5000);
        });
        if (replacement == QLatin1String("other namespace")) {
            other = std::make_unique<testsupport::Netns>(QStringLiteral("wgr"));
            QVERIFY(other->isValid());
            server.setStandardOutputFile(QProcess::nullDevice());
            server.setStandardErrorFile(QProcess::nullDevice());
            server.start(QStringLiteral("ip"),
                         {"netns", "exec", other->name(), kProgram, "-f", name});
            QVERIFY(server.waitForStarted(5000));
        } else {
            QString program = QStringLiteral(QELMOR_WG_STANDIN);
            if (replacement == QLatin1String("our program")) {
                standin = std::make_unique<testsupport::HiddenFile>(kProgram, program);
                if (!standin->isHidden())
                    QSKIP(qPrintable(standin->why()));
                program = kProgram;
            }
            server.start(program, {name, QString::fromLatin1(reply)});
            QVERIFY(server.waitForReadyRead(5000));
            QCOMPARE(server.readLine().trimmed(), QByteArray("ready"));
        }
        QTRY_COMPARE_WITH_TIMEOUT(controlPid(name), pid_t(server.processId()), 5000);
        QCOMPARE(exeOf(static_cast<pid_t>(server.processId())),
                 replacement == QLatin1String("stand-in") ? QStringLiteral(QELMOR_WG_STANDIN)
                                                          : kProgram);

        DevicePtr got;
        QCOMPARE(wg_get_device(&got.d, "qcache"), expected);
        QCOMPARE(got.d != nullptr, expected == 0);
        QCOMPARE(peerCount(got.d), peers);
        wg_device set;
        qstrncpy(set.name, "qcache", sizeof set.name);
        QCOMPARE(wg_set_device(&set), expected);
        QVERIFY(!processEnded(first));
    }

    // A caller that moved to another namespace finds there a server it checked before, but it
    // is not that namespace's, whose link of that name is of another kind.
    void checkedServerFromAnotherNamespace() {
        QCOMPARE(wg_add_device("qcache"), 0);
        const auto remove = qScopeGuard([] { wg_del_device("qcache"); });
        if (controlPid(QStringLiteral("qcache")) == 0)
            QSKIP("the kernel's WireGuard made the device; nothing serves a socket");
        for (int i = 0; i < 2; ++i) {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qcache"), 0);
        }
        testsupport::Netns other(QStringLiteral("wgm"));
        QVERIFY(other.isValid());
        QString why;
        QVERIFY2(testsupport::makeVeth(QStringLiteral("qcache"), other.name(),
                                       QStringLiteral("qcachep"), other.name(), &why),
                 qPrintable(why));
        {
            testsupport::EnterNetns inside(other.name());
            QVERIFY(inside.isValid());
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qcache"), -EOPNOTSUPP); // the kernel's answer there
            QVERIFY(!dev.d);
            wg_device set;
            qstrncpy(set.name, "qcache", sizeof set.name);
            QCOMPARE(wg_set_device(&set), -EOPNOTSUPP);
        }
        DevicePtr back;
        QCOMPARE(wg_get_device(&back.d, "qcache"), 0);
        QCOMPARE(back.d->ifindex, if_nametoindex("qcache"));
    }

    // A checked server's pid, once its process has ended, may be anyone's: here a program that
    // is not ours gets it, and the socket of that name is one it made anew, or the checked
    // server's own, served on by a child of it in the name of the pid.
    void reusedPidIsCheckedAgain_data() {
        QTest::addColumn<bool>("inherited");
        QTest::newRow("socket made anew") << false;
        QTest::newRow("socket inherited") << true;
    }
    void reusedPidIsCheckedAgain() {
        QFETCH(bool, inherited);
        QString why;
        QVERIFY2(testsupport::makeVeth("qreuse", {}, "qreusep", {}, &why), qPrintable(why));
        const auto removeLink = qScopeGuard([] {
            testsupport::run({"ip", "link", "del", "qreuse"});
        });
        const QByteArray reply = "public_key=" + QByteArray(64, 'a') + "\nerrno=0\n\n";
        pid_t pid = 0;
        pid_t heir = 0;
        const auto endHeir = qScopeGuard([&] {
            if (heir > 0)
                kill(heir, SIGKILL);
        });
        {
            const testsupport::HiddenFile standin(kProgram, QStringLiteral(QELMOR_WG_STANDIN));
            if (!standin.isHidden())
                QSKIP(qPrintable(standin.why()));
            QProcess server;
            QStringList args{"qreuse", QString::fromLatin1(reply)};
            if (inherited)
                args << "--handoff";
            server.start(kProgram, args);
            QVERIFY(server.waitForReadyRead(5000));
            const QList<QByteArray> ready = server.readLine().trimmed().split(' ');
            QCOMPARE(ready.value(0), QByteArray("ready"));
            if (inherited)
                heir = ready.value(1).toInt();
            pid = static_cast<pid_t>(server.processId());
            QCOMPARE(controlPid(QStringLiteral("qreuse")), pid);
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qreuse"), 0);
            QCOMPARE(dev.d->first_peer != nullptr, true);
            server.kill();
            QVERIFY(server.waitForFinished(5000));
        }
        int out = -1;
        const QByteArray name = inherited ? "qidle" : "qreuse";
        const pid_t again = spawnWithPid(pid, QELMOR_WG_STANDIN, {name, reply}, &out);
        if (again == -EPERM || again == -ENOSYS || again == -EEXIST)
            QSKIP(qPrintable(QStringLiteral("cannot start a process as pid %1: %2")
                                 .arg(pid)
                                 .arg(strerror(-again))));
        QVERIFY2(again > 0, strerror(-again));
        const auto stop = qScopeGuard([&] {
            kill(again, SIGKILL);
            waitpid(again, nullptr, 0);
            close(out);
        });
        QCOMPARE(again, pid);
        QVERIFY(readyOn(out, 5000));
        QCOMPARE(controlPid(QStringLiteral("qreuse")), pid);

        DevicePtr got;
        QCOMPARE(wg_get_device(&got.d, "qreuse"), -EOPNOTSUPP);
        QVERIFY(!got.d);
    }

    // What is kept of a checked server goes with its device.
    void deleteForgetsTheServer() {
        const int before = openPidfds();
        QCOMPARE(wg_add_device("qcache"), 0);
        const auto remove = qScopeGuard([] { wg_del_device("qcache"); });
        for (int i = 0; i < 3; ++i) {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qcache"), 0);
        }
        QVERIFY(openPidfds() <= before + 1);
        QCOMPARE(wg_del_device("qcache"), 0);
        QCOMPARE(openPidfds(), before);
    }

    // Reads of a device reuse one connection to its server, which answers one after another on
    // it with what the device holds at the time; deleting the device closes it.
    void readsReuseOneConnection() {
        const int socketsBefore = openSockets();
        QCOMPARE(wg_add_device("qkeep"), 0);
        const auto remove = qScopeGuard([] { wg_del_device("qkeep"); });
        if (controlPid(QStringLiteral("qkeep")) == 0)
            QSKIP("the kernel's WireGuard made the device; nothing serves a socket");
        {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
            QVERIFY(!dev.d->first_peer);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections("qkeep").size(), size_t(1), 5000);
        const std::vector<unsigned long> kept = serverConnections("qkeep");
        for (int i = 0; i < 10; ++i) {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
            QCOMPARE(dev.d->ifindex, if_nametoindex("qkeep"));
            QVERIFY(serverConnections("qkeep") == kept);
        }
        // Changes made meanwhile (over connections of their own) show in the next answer.
        for (quint16 port : {51001, 51002}) {
            QCOMPARE(setLoopbackPeer("qkeep", config.peerPublicKey, port), 0);
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
            QCOMPARE(peerCount(dev.d), 1);
            QCOMPARE(endpointText(dev.d->first_peer), QStringLiteral("127.0.0.1:%1").arg(port));
            const std::vector<unsigned long> now = serverConnections("qkeep");
            QVERIFY(std::find(now.begin(), now.end(), kept.front()) != now.end());
        }
        QCOMPARE(wg_del_device("qkeep"), 0);
        QCOMPARE(openSockets(), socketsBefore);
    }

    // Once its server was killed and a new one serves the name, the next read goes over a new
    // connection to the new one, and gives the new device.
    void readAfterServerReplaced() {
        QCOMPARE(wg_add_device("qkeep"), 0);
        const auto remove = qScopeGuard([] { wg_del_device("qkeep"); });
        const int first = controlPidfd(QStringLiteral("qkeep"));
        if (first < 0)
            QSKIP("the kernel's WireGuard made the device; nothing serves a socket");
        const auto closeFirst = qScopeGuard([first] { close(first); });
        QCOMPARE(setLoopbackPeer("qkeep", config.peerPublicKey, 51001), 0);
        {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
            QCOMPARE(peerCount(dev.d), 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections("qkeep").size(), size_t(1), 5000);
        const std::vector<unsigned long> old = serverConnections("qkeep");
        QCOMPARE(pidfdSignal(first, SIGKILL), 0);
        QTRY_VERIFY_WITH_TIMEOUT(processEnded(first), 5000);
        QTRY_COMPARE_WITH_TIMEOUT(if_nametoindex("qkeep"), 0u, 5000);

        QCOMPARE(wg_add_device("qkeep"), 0);
        const pid_t second = controlPid(QStringLiteral("qkeep"));
        QVERIFY(second > 0);
        DevicePtr dev;
        QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
        QCOMPARE(dev.d->ifindex, if_nametoindex("qkeep"));
        QCOMPARE(peerCount(dev.d), 0);
        QCOMPARE(controlPid(QStringLiteral("qkeep")), second);
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections("qkeep").size(), size_t(1), 5000);
        QVERIFY(serverConnections("qkeep") != old);
    }

    // A kept connection that fails in any way is dropped, and the same call reads over a new
    // one; the stand-in tells which requests reached it on which connection.
    void keptConnectionFallsBack_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QByteArrayList>("seen");
        const QByteArrayList tried{"request 1 1", "request 1 2", "closed 1", "request 2 1"};
        const QByteArrayList untried{"request 1 1", "closed 1", "request 2 1"};
        QTest::newRow("hung up") << QStringLiteral("hangup")
                                 << untried + QByteArrayList{"closed 2"};
        QTest::newRow("closed unanswered") << QStringLiteral("close") << tried;
        QTest::newRow("silent, then asked again") << QStringLiteral("silent") << tried;
        QTest::newRow("answer without errno") << QStringLiteral("garbage") << tried;
        QTest::newRow("oversized answer") << QStringLiteral("oversized") << tried;
        QTest::newRow("stale answer waiting") << QStringLiteral("stale") << untried;
    }
    void keptConnectionFallsBack() {
        QFETCH(QString, mode);
        QFETCH(QByteArrayList, seen);
        const testsupport::HiddenFile standin(kProgram, QStringLiteral(QELMOR_WG_STANDIN));
        if (!standin.isHidden())
            QSKIP(qPrintable(standin.why()));
        const QByteArray reply = "public_key=" + QByteArray(64, 'a') + "\nerrno=0\n\n";
        StandinServer standinServer;
        QString why;
        QVERIFY2(standinServer.start("qkept", {QString::fromLatin1(reply), "--then", mode}, &why),
                 qPrintable(why));
        QProcess& server = standinServer.process;
        QByteArrayList got;
        const auto lines = [&] {
            while (server.canReadLine())
                got << server.readLine().trimmed();
            return got;
        };
        {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkept"), 0);
            QCOMPARE(peerCount(dev.d), 1);
        }
        if (mode == QLatin1String("hangup"))
            QTRY_VERIFY_WITH_TIMEOUT(lines().contains("closed 1"), 5000);
        if (mode == QLatin1String("stale")) {
            QCOMPARE(kill(static_cast<pid_t>(server.processId()), SIGUSR1), 0);
            QTRY_VERIFY_WITH_TIMEOUT(lines().contains("stale"), 5000);
            got.removeAll("stale");
        }
        if (mode == QLatin1String("silent")) {
            // A server that lives but does not answer is not asked twice in one call: the
            // time-out is the answer, and the next call connects afresh.
            DevicePtr none;
            QCOMPARE(wg_get_device(&none.d, "qkept"), -ETIMEDOUT);
            QVERIFY(!none.d);
        }
        DevicePtr dev;
        QCOMPARE(wg_get_device(&dev.d, "qkept"), 0);
        QCOMPARE(peerCount(dev.d), 1);
        QCOMPARE(dev.d->first_peer->public_key[0], uint8_t(0xaa));
        QTRY_COMPARE_WITH_TIMEOUT(lines(), seen, 5000);
    }

    // A forked child never talks over its parent's kept connection: it makes its own.
    void forkedChildConnectsAnew() {
        QCOMPARE(wg_add_device("qkeep"), 0);
        const auto remove = qScopeGuard([] { wg_del_device("qkeep"); });
        if (controlPid(QStringLiteral("qkeep")) == 0)
            QSKIP("the kernel's WireGuard made the device; nothing serves a socket");
        {
            DevicePtr dev;
            QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
        }
        QTRY_COMPARE_WITH_TIMEOUT(serverConnections("qkeep").size(), size_t(1), 5000);
        const std::vector<unsigned long> kept = serverConnections("qkeep");
        const pid_t child = fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            wg_device* dev = nullptr;
            const int r = wg_get_device(&dev, "qkeep");
            wg_free_device(dev);
            const std::vector<unsigned long> now = serverConnections("qkeep");
            const bool own =
                now.size() == 2 && std::includes(now.begin(), now.end(), kept.begin(), kept.end());
            _exit(r == 0 && own ? 0 : 1);
        }
        const int pidfd = pidfdOpen(child, 0);
        QVERIFY(pidfd >= 0);
        endProcess(pidfd); // it ends by itself within the wait
        close(pidfd);
        int status = 0;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        DevicePtr dev;
        QCOMPARE(wg_get_device(&dev.d, "qkeep"), 0);
        QTRY_VERIFY_WITH_TIMEOUT(serverConnections("qkeep") == kept, 5000);
    }

    // The process that detaches the userspace program is the child of a multithreaded one:
    // only async-signal-safe calls are sound there, so its fork runs no fork handlers.
    void detachRunsNoForkHandlers() {
        if (!forkLog) {
            void* page = mmap(nullptr, sizeof(ForkLog), PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_ANONYMOUS, -1, 0);
            QVERIFY(page != MAP_FAILED);
            forkLog = new (page) ForkLog;
            QCOMPARE(pthread_atfork(onFork, nullptr, nullptr), 0);
        }
        forkLog->owner = getpid();
        forkLog->foreign = 0;
        forkLog->armed = true;
        const int added = wg_add_device("qfork");
        forkLog->armed = false;
        const auto cleanup = qScopeGuard([] { wg_del_device("qfork"); });
        QCOMPARE(added, 0);
        if (!QFileInfo::exists(socketPath(QStringLiteral("qfork"))))
            QSKIP("the kernel's WireGuard made the device; nothing was started");
        QCOMPARE(forkLog->foreign.load(), 0);
    }

    void addExistingAndDelete() {
        QCOMPARE(wg_add_device(kInterfaceName), 0);
        const unsigned index = if_nametoindex(kInterfaceName);
        QVERIFY(index != 0);
        QCOMPARE(wg_add_device(kInterfaceName), -EEXIST);
        DevicePtr dev;
        QVERIFY(wg_get_device(&dev.d, kInterfaceName) >= 0);
        QVERIFY(dev.d);
        QCOMPARE(QString::fromLatin1(dev.d->name), kIf);
        QCOMPARE(dev.d->ifindex, index);
        QVERIFY(!dev.d->first_peer);
        QCOMPARE(wg_del_device(kInterfaceName), 0);
        QCOMPARE(if_nametoindex(kInterfaceName), 0u);
        QCOMPARE(wg_del_device(kInterfaceName), -ENODEV);
    }

    // A full setPeer replaces what an earlier one left; readback and `wg show` agree with it.
    void programming_data() {
        QTest::addColumn<bool>("psk");
        QTest::addColumn<int>("keepalive");
        QTest::addColumn<bool>("endpoint");
        QTest::addColumn<QList<Ipv4Prefix>>("allowed");
        const QList<Ipv4Prefix> two{Ipv4Prefix(0x0A000000, 24), Ipv4Prefix(0xC0A80700, 24)};
        QTest::newRow("preshared key, keep-alive, endpoint") << true << 25 << true << two;
        QTest::newRow("no preshared key, keep-alive off") << false << 0 << true << two;
        QTest::newRow("no endpoint") << true << 5 << false << two;
        QTest::newRow("allowed IPs cleared") << false << 25 << true << QList<Ipv4Prefix>{};
        QTest::newRow("one /32") << false << 25 << true
                                 << QList<Ipv4Prefix>{Ipv4Prefix(0xAC100007, 32)};
    }
    void programming() {
        QFETCH(bool, psk);
        QFETCH(int, keepalive);
        QFETCH(bool, endpoint);
        QFETCH(QList<Ipv4Prefix>, allowed);
        const int added = wg_add_device(kInterfaceName);
        QVERIFY2(added == 0 || added == -EEXIST, strerror(-added));
        WgConfig c = config;
        c.presharedKey = psk ? decodeWgKey(testsupport::wgGenkey()) : QByteArray();
        c.persistentKeepalive = keepalive;
        c.allowedIps = allowed;
        QCOMPARE(setPeer(c, endpoint ? kHubUnderlay : 0, true), 0);

        DevicePtr dev;
        const wg_peer* p = readPeer(&dev);
        QVERIFY(p);
        QVERIFY(!p->next_peer);
        QVERIFY(dev.d->flags & WGDEVICE_HAS_PRIVATE_KEY);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(dev.d->private_key), 32), c.privateKey);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(p->public_key), 32), c.peerPublicKey);
        QCOMPARE(bool(p->flags & WGPEER_HAS_PRESHARED_KEY), psk);
        if (psk)
            QCOMPARE(QByteArray(reinterpret_cast<const char*>(p->preshared_key), 32),
                     c.presharedKey);
        QCOMPARE(int(p->persistent_keepalive_interval), keepalive);
        QCOMPARE(p->endpoint.addr.sa_family, sa_family_t(endpoint ? AF_INET : AF_UNSPEC));
        QSet<QString> want;
        for (const Ipv4Prefix& a : c.tunnelRoutes())
            want.insert(a.toString());
        QCOMPARE(allowedIps(p), want);

        const WgDump d = wgDump();
        QVERIFY(d.ok);
        QCOMPARE(d.peers.size(), 1);
        QCOMPARE(d.privateKey, QString::fromLatin1(c.privateKey.toBase64()));
        QCOMPARE(d.peers[0].publicKey, hubPublic);
        QCOMPARE(d.peers[0].presharedKey,
                 psk ? QString::fromLatin1(c.presharedKey.toBase64()) : QStringLiteral("(none)"));
        QCOMPARE(d.peers[0].keepalive,
                 keepalive ? QString::number(keepalive) : QStringLiteral("off"));
        QCOMPARE(d.peers[0].endpoint, endpointText(p));
        QCOMPARE(d.peers[0].allowedIps, want);
    }

    // The tunnel to the hub: a real handshake, and the readback against `wg show`.
    void handshakeAndReadback() {
        wg_del_device(kInterfaceName);
        QString why;
        QVERIFY2(clientUp(&why), qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(handshakeNow() > 0, 10000);

        DevicePtr before;
        const wg_peer* a = readPeer(&before);
        const WgDump d = wgDump();
        DevicePtr after;
        const wg_peer* b = readPeer(&after);
        QVERIFY(a && b && d.ok && d.peers.size() == 1);
        const WgDumpPeer& w = d.peers[0];
        QCOMPARE(a->last_handshake_time.tv_sec, w.handshake);
        QVERIFY(a->last_handshake_time.tv_sec <= time(nullptr));
        QVERIFY2(a->rx_bytes <= w.rx && w.rx <= b->rx_bytes, qPrintable(QString::number(w.rx)));
        QVERIFY2(a->tx_bytes <= w.tx && w.tx <= b->tx_bytes, qPrintable(QString::number(w.tx)));
        QVERIFY(a->rx_bytes > 0 && a->tx_bytes > 0);
        QCOMPARE(endpointText(a), QStringLiteral("198.51.100.2:51820"));
        QCOMPARE(w.endpoint, endpointText(a));
        QCOMPARE(w.allowedIps, allowedIps(a));
        QCOMPARE(allowedIps(a), (QSet<QString>{"10.0.0.0/24", "192.168.7.0/24"}));
    }

    void echoThroughTunnel() {
        prober.reset(createIcmpProber(nullptr));
        DevicePtr before;
        const wg_peer* a = readPeer(&before);
        QVERIFY(a);
        for (int i = 0; i < 3; ++i)
            QVERIFY(probe(kClient201));
        DevicePtr after;
        const wg_peer* b = readPeer(&after);
        QVERIFY(b);
        QVERIFY(b->tx_bytes > a->tx_bytes);
        QVERIFY(b->rx_bytes > a->rx_bytes);
    }

    // Only the endpoint moves: keys, allowed IPs, keep-alive, counters and handshake stay.
    void rebindKeepsState() {
        DevicePtr before;
        const wg_peer* a = readPeer(&before);
        QVERIFY(a);
        QCOMPARE(setPeer(config, kHubUnderlay2, false), 0);
        DevicePtr after;
        const wg_peer* b = readPeer(&after);
        QVERIFY(b);
        QCOMPARE(endpointText(b), QStringLiteral("198.51.100.3:51820"));
        QCOMPARE(b->last_handshake_time.tv_sec, a->last_handshake_time.tv_sec);
        QVERIFY(b->rx_bytes >= a->rx_bytes && b->tx_bytes >= a->tx_bytes);
        QCOMPARE(allowedIps(b), allowedIps(a));
        QCOMPARE(b->persistent_keepalive_interval, a->persistent_keepalive_interval);
        QCOMPARE(QByteArray(reinterpret_cast<const char*>(after.d->private_key), 32),
                 config.privateKey);
        QVERIFY(probe(kClient201));
        const WgDump d = wgDump();
        QVERIFY(d.ok && d.peers.size() == 1);
        QCOMPARE(d.peers[0].endpoint, QStringLiteral("198.51.100.3:51820"));
        QCOMPARE(d.peers[0].handshake, qint64(a->last_handshake_time.tv_sec));
    }

    void addressSwap() {
        QString why;
        QVERIFY2(testsupport::runOk({"ip", "addr", "del", "10.0.0.201/32", "dev", kIf}, &why),
                 qPrintable(why));
        QVERIFY2(testsupport::runOk({"ip", "addr", "add", "10.0.0.202/32", "dev", kIf}, &why),
                 qPrintable(why));
        const QJsonArray links = testsupport::ipJson({"-4", "addr", "show", "dev", kIf}).array();
        QCOMPARE(links.size(), 1);
        const QJsonArray addrs = links.at(0).toObject().value("addr_info").toArray();
        QCOMPARE(addrs.size(), 1);
        QCOMPARE(addrs.at(0).toObject().value("local").toString(), QStringLiteral("10.0.0.202"));
        QVERIFY(probe(kClient202));
    }

    // Another tool gives the peer an IPv6 endpoint; the readback carries it as such.
    void ipv6Endpoint() {
        QString why;
        QVERIFY2(testsupport::runOk({"wg", "set", kIf, "peer", hubPublic, "endpoint",
                                     QStringLiteral("[2001:db8::2]:%1").arg(kPort)},
                                    &why),
                 qPrintable(why));
        DevicePtr dev;
        const wg_peer* p = readPeer(&dev);
        QVERIFY(p);
        QCOMPARE(p->endpoint.addr.sa_family, sa_family_t(AF_INET6));
        QCOMPARE(ntohs(p->endpoint.addr6.sin6_port), kPort);
        in6_addr want{};
        inet_pton(AF_INET6, "2001:db8::2", &want);
        QVERIFY(!memcmp(&p->endpoint.addr6.sin6_addr, &want, sizeof want));
        QCOMPARE(wgDump().peers.value(0).endpoint, QStringLiteral("[2001:db8::2]:51820"));
        QVERIFY(probe(kClient202));
    }

    // Deleting ends everything: the link, the control socket and the userspace process.
    void removeLeavesNothing() {
        const int pidfd = controlPidfd(kIf);
        QCOMPARE(wg_del_device(kInterfaceName), 0);
        QCOMPARE(if_nametoindex(kInterfaceName), 0u);
        QVERIFY(!QFileInfo::exists(socketPath(kIf)));
        if (pidfd >= 0) {
            QVERIFY(processEnded(pidfd));
            close(pidfd);
        }
        QCOMPARE(userspaceProcessesHere(), QList<int>());
        wg_device* dev = nullptr;
        QVERIFY(wg_get_device(&dev, kInterfaceName) < 0);
        QVERIFY(!dev);
        QVERIFY(wg_set_device(nullptr) < 0);
    }

    // A re-created tunnel has a new interface index; the same prober follows it.
    void proberFollowsRecreatedTunnel() {
        QVERIFY(prober);
        QSignalSpy spy(prober.get(), &Prober::replied);
        prober->send(kHubTunnel, kClient201, ++seq); // no tunnel: goes nowhere
        QString why;
        QVERIFY2(clientUp(&why), qPrintable(why));
        QTRY_VERIFY_WITH_TIMEOUT(handshakeNow() > 0, 10000);
        QVERIFY(probe(kClient201));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(wg_del_device(kInterfaceName), 0);
        QCOMPARE(userspaceProcessesHere(), QList<int>());
    }
};

QTEST_GUILESS_MAIN(TestWgDevice)
#include "tst_wgdevice.moc"
