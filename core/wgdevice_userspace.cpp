// The userspace backend: /usr/bin/wireguard-go, started and checked by us, driven over its control
// socket and text protocol.

#include "wgbackend.h"

#include <linux/wireguard.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

namespace qelmor::wg::detail {

namespace {

// The userspace implementation is only ever started from this fixed path: the caller runs as
// root, so neither PATH nor the environment may choose the program.
constexpr char kUserspaceProgram[] = "/usr/bin/wireguard-go";
constexpr char kSocketDir[] = "/run/wireguard/";
constexpr int kStartTimeoutMs = 5000;
constexpr int kStopTimeoutMs = 3000;
constexpr size_t kMaxReply = 1 << 20;

// ---------------------------------------------------------------------------------------------
// Userspace implementation: its control socket and text protocol

void socketPath(const char* name, sockaddr_un* sa) {
    memset(sa, 0, sizeof *sa);
    sa->sun_family = AF_UNIX;
    snprintf(sa->sun_path, sizeof sa->sun_path, "%s%s.sock", kSocketDir, name);
}

// Connects to the control socket of name; -ENOENT or -ECONNREFUSED when nobody serves it.
int connectControl(const char* name, Fd* fd) {
    fd->reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd->valid())
        return -errno;
    sockaddr_un sa;
    socketPath(name, &sa);
    // A server that never accepts would hold connect() for good: it waits at most the send
    // time-out, which a signal's interruption does not renew.
    const int64_t deadline = monotonicMs() + kIoTimeoutMs;
    for (;;) {
        const int left = remainingMs(deadline);
        int err = -ETIMEDOUT;
        if (left > 0) {
            const timeval tv{left / 1000, (left % 1000) * 1000};
            setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            if (connect(fd->get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
                return 0;
            err = errno == EAGAIN ? -ETIMEDOUT : -errno;
        }
        if (err != -EINTR) {
            fd->reset();
            return err;
        }
    }
}

// One request and its answer up to the empty line that ends it. *open tells whether it did, so
// that the connection may carry the next request; an answer may also end with the connection.
int controlExchange(int fd, const SecretBuffer& request, SecretBuffer* reply, bool* open) {
    *open = false;
    const int64_t deadline = monotonicMs() + kIoTimeoutMs;
    size_t sent = 0;
    while (sent < request.size()) {
        // An idle connection takes a request at once: wait only when it does not.
        const ssize_t n =
            send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN)
            return -errno;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r == 0)
            return -ETIMEDOUT;
        if (r < 0 && errno != EINTR)
            return -errno;
    }
    // Read straight into the reply, which wipes what it held; no copy of a key stays behind.
    constexpr size_t kChunk = 4096;
    for (;;) {
        const size_t have = reply->size();
        if (have >= 2 && reply->data()[have - 1] == '\n' && reply->data()[have - 2] == '\n') {
            *open = true;
            return 0;
        }
        if (have > kMaxReply)
            return -EMSGSIZE;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r == 0)
            return -ETIMEDOUT;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        reply->resize(have + kChunk);
        const ssize_t n = recv(fd, reply->data() + have, kChunk, MSG_DONTWAIT);
        const int err = errno;
        reply->resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n < 0) {
            if (err == EINTR || err == EAGAIN)
                continue;
            return -err;
        }
        if (n == 0)
            return 0; // the answer ends with the connection
    }
}

void appendHex(SecretBuffer* out, const uint8_t* key) {
    char hex[2 * WG_KEY_LEN + 1];
    sodium_bin2hex(hex, sizeof hex, key, WG_KEY_LEN);
    out->append(hex, 2 * WG_KEY_LEN);
    sodium_memzero(hex, sizeof hex);
}

bool parseHexKey(const char* v, size_t n, uint8_t* key) {
    if (n != 2 * WG_KEY_LEN)
        return false;
    size_t got = 0;
    return sodium_hex2bin(key, WG_KEY_LEN, v, n, nullptr, &got, nullptr) == 0 && got == WG_KEY_LEN;
}

void appendLine(SecretBuffer* out, const char* key, const char* value) {
    out->append(key);
    out->append("=", 1);
    out->append(value);
    out->append("\n", 1);
}

void appendEndpoint(SecretBuffer* out, const wg_peer* peer) {
    char addr[INET6_ADDRSTRLEN] = {};
    char text[INET6_ADDRSTRLEN + 16];
    if (peer->endpoint.addr.sa_family == AF_INET) {
        inet_ntop(AF_INET, &peer->endpoint.addr4.sin_addr, addr, sizeof addr);
        snprintf(text, sizeof text, "%s:%u", addr, ntohs(peer->endpoint.addr4.sin_port));
    } else if (peer->endpoint.addr.sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &peer->endpoint.addr6.sin6_addr, addr, sizeof addr);
        snprintf(text, sizeof text, "[%s]:%u", addr, ntohs(peer->endpoint.addr6.sin6_port));
    } else {
        return;
    }
    appendLine(out, "endpoint", text);
}

// The decimal errno in [v, end): 0 to 4095, the kernel's range; -1 for anything else.
int parseErrnoValue(const char* v, const char* end) {
    constexpr int kMaxErrno = 4095;
    if (v == end)
        return -1;
    int value = 0;
    for (; v < end; ++v) {
        if (*v < '0' || *v > '9')
            return -1;
        value = value * 10 + (*v - '0');
        if (value > kMaxErrno)
            return -1;
    }
    return value;
}

// "errno=N" of an answer: 0 or a negative errno; -EPROTO when the answer carries none, or one
// that is no errno.
int answerErrno(const SecretBuffer& reply) {
    const char* p = reply.data();
    const char* end = p + reply.size();
    int result = -EPROTO;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        if (lineEnd - p >= 6 && !memcmp(p, "errno=", 6)) {
            const int v = parseErrnoValue(p + 6, lineEnd);
            result = v < 0 ? -EPROTO : -v;
        }
        p = nl ? nl + 1 : end;
    }
    return result;
}

int userspaceSetDevice(int fd, const wg_device* dev) {
    SecretBuffer req;
    req.append("set=1\n");
    if (dev->flags & WGDEVICE_HAS_PRIVATE_KEY) {
        req.append("private_key=");
        appendHex(&req, dev->private_key);
        req.append("\n");
    }
    if (dev->flags & WGDEVICE_REPLACE_PEERS)
        req.append("replace_peers=true\n");
    for (const wg_peer* peer = dev->first_peer; peer; peer = peer->next_peer) {
        req.append("public_key=");
        appendHex(&req, peer->public_key);
        req.append("\n");
        if (peer->flags & WGPEER_HAS_PRESHARED_KEY) {
            req.append("preshared_key=");
            appendHex(&req, peer->preshared_key);
            req.append("\n");
        }
        appendEndpoint(&req, peer);
        if (peer->flags & WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL) {
            char v[8];
            snprintf(v, sizeof v, "%u", peer->persistent_keepalive_interval);
            appendLine(&req, "persistent_keepalive_interval", v);
        }
        if (peer->flags & WGPEER_REPLACE_ALLOWEDIPS)
            req.append("replace_allowed_ips=true\n");
        for (const wg_allowedip* ip = peer->first_allowedip; ip; ip = ip->next_allowedip) {
            char addr[INET6_ADDRSTRLEN] = {};
            if (ip->family == AF_INET)
                inet_ntop(AF_INET, &ip->ip4, addr, sizeof addr);
            else if (ip->family == AF_INET6)
                inet_ntop(AF_INET6, &ip->ip6, addr, sizeof addr);
            else
                continue;
            char v[INET6_ADDRSTRLEN + 8];
            snprintf(v, sizeof v, "%s/%u", addr, ip->cidr);
            appendLine(&req, "allowed_ip", v);
        }
    }
    req.append("\n");
    SecretBuffer reply;
    bool open = false;
    const int r = controlExchange(fd, req, &reply, &open);
    return r < 0 ? r : answerErrno(reply);
}

bool parseEndpoint(const char* v, size_t n, wg_peer* peer) {
    char text[INET6_ADDRSTRLEN + 16] = {};
    if (n == 0 || n >= sizeof text)
        return false;
    memcpy(text, v, n);
    char* colon = strrchr(text, ':');
    if (!colon)
        return false;
    *colon = '\0';
    char* stop = nullptr;
    const unsigned long port = strtoul(colon + 1, &stop, 10);
    if (stop == colon + 1 || *stop != '\0' || port > 65535)
        return false;
    const size_t len = strlen(text);
    if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
        text[len - 1] = '\0';
        char* zone = strchr(text + 1, '%');
        if (zone)
            *zone = '\0';
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET6, text + 1, &a.sin6_addr) != 1)
            return false;
        peer->endpoint.addr6 = a;
        return true;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, text, &a.sin_addr) != 1)
        return false;
    peer->endpoint.addr4 = a;
    return true;
}

bool parseAllowedIp(const char* v, size_t n, wg_peer* peer) {
    char text[INET6_ADDRSTRLEN + 8] = {};
    if (n == 0 || n >= sizeof text)
        return false;
    memcpy(text, v, n);
    char* slash = strchr(text, '/');
    if (!slash)
        return false;
    *slash = '\0';
    char* stop = nullptr;
    const unsigned long cidr = strtoul(slash + 1, &stop, 10);
    if (stop == slash + 1 || *stop != '\0')
        return false;
    auto* ip = new wg_allowedip();
    if (inet_pton(AF_INET, text, &ip->ip4) == 1 && cidr <= 32) {
        ip->family = AF_INET;
    } else if (inet_pton(AF_INET6, text, &ip->ip6) == 1 && cidr <= 128) {
        ip->family = AF_INET6;
    } else {
        delete ip;
        return false;
    }
    ip->cidr = static_cast<uint8_t>(cidr);
    if (peer->last_allowedip)
        peer->last_allowedip->next_allowedip = ip;
    else
        peer->first_allowedip = ip;
    peer->last_allowedip = ip;
    return true;
}

uint64_t parseU64(const char* v, size_t n) {
    uint64_t r = 0;
    for (size_t i = 0; i < n && v[i] >= '0' && v[i] <= '9'; ++i)
        r = r * 10 + static_cast<uint64_t>(v[i] - '0');
    return r;
}

// *open as for controlExchange.
int userspaceGetDevice(int fd, wg_device* dev, bool* open) {
    SecretBuffer req;
    req.append("get=1\n\n");
    SecretBuffer reply;
    const int r = controlExchange(fd, req, &reply, open);
    if (r < 0)
        return r;
    const int err = answerErrno(reply);
    if (err < 0)
        return err;

    wg_peer* peer = nullptr;
    const char* p = reply.data();
    const char* end = p + reply.size();
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* lineEnd = nl ? nl : end;
        const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(lineEnd - p)));
        if (eq) {
            const size_t keyLen = static_cast<size_t>(eq - p);
            const char* v = eq + 1;
            const size_t n = static_cast<size_t>(lineEnd - v);
            auto is = [&](const char* key) {
                return keyLen == strlen(key) && !memcmp(p, key, keyLen);
            };
            if (is("private_key")) {
                if (parseHexKey(v, n, dev->private_key) && !isZero(dev->private_key, WG_KEY_LEN))
                    dev->flags |= WGDEVICE_HAS_PRIVATE_KEY;
            } else if (is("public_key")) {
                peer = new wg_peer();
                appendPeer(dev, peer);
                if (parseHexKey(v, n, peer->public_key))
                    peer->flags |= WGPEER_HAS_PUBLIC_KEY;
            } else if (peer && is("preshared_key")) {
                if (parseHexKey(v, n, peer->preshared_key) &&
                    !isZero(peer->preshared_key, WG_KEY_LEN))
                    peer->flags |= WGPEER_HAS_PRESHARED_KEY;
            } else if (peer && is("endpoint")) {
                parseEndpoint(v, n, peer);
            } else if (peer && is("last_handshake_time_sec")) {
                peer->last_handshake_time.tv_sec = static_cast<time_t>(parseU64(v, n));
            } else if (peer && is("last_handshake_time_nsec")) {
                peer->last_handshake_time.tv_nsec = static_cast<long>(parseU64(v, n));
            } else if (peer && is("rx_bytes")) {
                peer->rx_bytes = parseU64(v, n);
            } else if (peer && is("tx_bytes")) {
                peer->tx_bytes = parseU64(v, n);
            } else if (peer && is("persistent_keepalive_interval")) {
                peer->persistent_keepalive_interval = static_cast<uint16_t>(parseU64(v, n));
                peer->flags |= WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
            } else if (peer && is("allowed_ip")) {
                parseAllowedIp(v, n, peer);
            }
        }
        p = nl ? nl + 1 : end;
    }
    return 0;
}

pid_t peerPid(int controlFd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(controlFd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return 0;
    return cred.pid;
}

// A pidfd of pid, the server behind a control socket; -1 unless it is our program.
int verifiedPidfd(pid_t pid) {
    if (pid <= 0)
        return -1;
    const int pidfd = pidfdOpen(pid, 0);
    if (pidfd < 0)
        return -1;
    // Checked after the pidfd is held, so the pid cannot be reused in between.
    char link[64];
    char exe[sizeof kUserspaceProgram + 16] = {};
    snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    const ssize_t n = readlink(link, exe, sizeof exe - 1);
    if (n != static_cast<ssize_t>(strlen(kUserspaceProgram)) || strcmp(exe, kUserspaceProgram)) {
        close(pidfd);
        return -1;
    }
    // The socket directory is shared by all network namespaces; only ours counts.
    struct stat theirs {};
    struct stat ours {};
    snprintf(link, sizeof link, "/proc/%d/ns/net", static_cast<int>(pid));
    if (stat(link, &theirs) != 0 || stat("/proc/self/ns/net", &ours) != 0 ||
        theirs.st_ino != ours.st_ino || theirs.st_dev != ours.st_dev) {
        close(pidfd);
        return -1;
    }
    return pidfd;
}

// The pid behind a connected control socket, as a pidfd; -1 unless it is our program.
int userspacePidfd(int controlFd) {
    return verifiedPidfd(peerPid(controlFd));
}

// The namespace of a socket of ours, that of the thread that made it; 0 when the kernel cannot
// tell (cookies start at 1).
uint64_t netnsCookie(int fd) {
    uint64_t cookie = 0;
    socklen_t len = sizeof cookie;
    if (getsockopt(fd, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &len) != 0 || len != sizeof cookie)
        return 0;
    return cookie;
}

bool socketFileId(const char* name, dev_t* dev, ino_t* ino) {
    sockaddr_un sa;
    socketPath(name, &sa);
    struct stat st {};
    if (stat(sa.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    *dev = st.st_dev;
    *ino = st.st_ino;
    return true;
}

// The full check compares with /proc/self, the main thread's namespace: only there does the
// namespace of a socket just made stand for it. Asked once per thread; a thread forked into a
// child is its main thread there, which at worst costs the child full checks.
bool callerIsMainThread() {
    static thread_local const bool isMain = gettid() == getpid();
    return isMain;
}

bool processAlive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    return poll(&p, 1, 0) == 0; // readable once it has ended
}

// The main thread's network namespace, by its number: unlike a socket's cookie, it needs no
// socket. The link's text names it without opening it, for less than a stat costs, and the
// link is looked up in the process's own namespace directory, held open. dev is 0: one
// file system holds all namespaces. Asked by the main thread only.
bool mainThreadNetns(dev_t* dev, ino_t* ino) {
    static int nsDir = -1;
    static pid_t nsDirOf = 0;
    const pid_t self = getpid();
    if (nsDirOf != self) {
        // A forked child holds its parent's.
        if (nsDir >= 0)
            close(nsDir);
        nsDir = open("/proc/self/ns", O_PATH | O_DIRECTORY | O_CLOEXEC);
        nsDirOf = nsDir >= 0 ? self : 0;
    }
    char link[64];
    const ssize_t n = nsDir >= 0 ? readlinkat(nsDir, "net", link, sizeof link - 1) : -1;
    if (n <= 0)
        return false;
    link[n] = '\0';
    char* end = nullptr;
    if (strncmp(link, "net:[", 5) != 0)
        return false;
    errno = 0;
    const unsigned long long number = strtoull(link + 5, &end, 10);
    if (errno != 0 || end == link + 5 || strcmp(end, "]") != 0)
        return false;
    *dev = 0;
    *ino = static_cast<ino_t>(number);
    return true;
}

// The last server that passed the full check. For a later connection to the same socket file
// whose peer is that pid, while that very process lives (its pidfd tells; a pid is not reused
// before its process is gone), made by the main thread in the same namespace, the /proc reads
// would only find again what they found: wireguard-go neither runs another program nor changes
// its namespace. The connection of the last read that was answered in full stays open for the
// next one under the same conditions: it serves one operation after another.
struct VerifiedServer {
    char name[IFNAMSIZ] = {};
    pid_t pid = 0;
    int pidfd = -1;
    uint64_t netns = 0;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    dev_t netnsDev = 0; // the namespace of the cookie
    ino_t netnsIno = 0;
    uint64_t serial = 0; // tells it from every server remembered before or after
    int kept = -1;       // idle connection made by the main thread of keeper
    pid_t keeper = 0;
};

std::mutex verifiedLock;
VerifiedServer verified;
uint64_t lastSerial = 0;

void forgetLocked() {
    if (verified.pidfd >= 0)
        close(verified.pidfd);
    if (verified.kept >= 0)
        close(verified.kept);
    verified = VerifiedServer();
}

void forgetServer(const char* name) {
    const std::lock_guard<std::mutex> lock(verifiedLock);
    if (!strcmp(verified.name, name))
        forgetLocked();
}

// True with *serial set when the connection is to the remembered server.
bool isRememberedServer(const char* name, int controlFd, pid_t pid, uint64_t* serial) {
    const std::lock_guard<std::mutex> lock(verifiedLock);
    if (verified.pidfd < 0 || pid != verified.pid || strcmp(verified.name, name) != 0 ||
        !callerIsMainThread() || netnsCookie(controlFd) != verified.netns)
        return false;
    dev_t dev = 0;
    ino_t ino = 0;
    if (!socketFileId(name, &dev, &ino) || dev != verified.socketDev || ino != verified.socketIno)
        return false;
    // Last, so that it still lived after our connection was made.
    if (!processAlive(verified.pidfd))
        return false;
    *serial = verified.serial;
    return true;
}

// Takes over pidfd, the server that has just passed the full check; *serial names it, 0 when
// it cannot be remembered.
void rememberServer(const char* name, int controlFd, pid_t pid, Fd* pidfd, uint64_t* serial) {
    VerifiedServer next;
    snprintf(next.name, sizeof next.name, "%s", name);
    next.pid = pid;
    next.netns = netnsCookie(controlFd);
    const bool usable = callerIsMainThread() && next.netns != 0 &&
                        socketFileId(name, &next.socketDev, &next.socketIno) &&
                        mainThreadNetns(&next.netnsDev, &next.netnsIno);
    const std::lock_guard<std::mutex> lock(verifiedLock);
    forgetLocked();
    if (!usable)
        return;
    next.pidfd = pidfd->get();
    pidfd->release();
    next.serial = ++lastSerial;
    *serial = next.serial;
    verified = next;
}

// The kept connection to the server of name, handed over to the caller while all that the
// checks of the server rely on still holds: the caller is the main thread of the process that
// made it, in the namespace it was made in; the socket file is the same; the process lives;
// and nothing waits on the connection unasked (a hang-up, or more than the last answer). -1
// otherwise; one that can serve no more is closed. self is getpid().
int takeKeptControl(const char* name, pid_t self, uint64_t* serial) {
    const std::lock_guard<std::mutex> lock(verifiedLock);
    if (verified.kept < 0 || strcmp(verified.name, name) != 0 || !callerIsMainThread())
        return -1;
    bool usable = verified.keeper == self; // else a forked child's copy of it
    if (usable) {
        dev_t dev = 0;
        ino_t ino = 0;
        if (!mainThreadNetns(&dev, &ino))
            return -1;
        if (dev != verified.netnsDev || ino != verified.netnsIno)
            return -1; // it may serve again once the caller is back
        usable = socketFileId(name, &dev, &ino) && dev == verified.socketDev &&
                 ino == verified.socketIno;
    }
    if (usable) {
        pollfd p[2] = {{verified.pidfd, POLLIN, 0}, {verified.kept, POLLIN, 0}};
        usable = poll(p, 2, 0) == 0;
    }
    const int fd = verified.kept;
    verified.kept = -1;
    if (!usable) {
        close(fd);
        return -1;
    }
    *serial = verified.serial;
    return fd;
}

// Keeps control, a connection to the remembered server serial whose last answer ended with its
// empty line, for the next read. self is getpid().
void keepControl(Fd* control, pid_t self, uint64_t serial) {
    if (serial == 0 || !callerIsMainThread())
        return;
    const std::lock_guard<std::mutex> lock(verifiedLock);
    if (verified.serial != serial || verified.kept >= 0)
        return;
    verified.kept = control->get();
    verified.keeper = self;
    control->release();
}

// Connects to the control socket of name only when our program in this network namespace
// serves it; anyone else's socket of that name is not our device. *serial names the remembered
// server when it is that one, else 0.
bool connectOwnControl(const char* name, Fd* control, uint64_t* serial) {
    *serial = 0;
    if (connectControl(name, control) != 0)
        return false;
    const pid_t pid = peerPid(control->get());
    if (isRememberedServer(name, control->get(), pid, serial))
        return true;
    Fd pidfd(verifiedPidfd(pid));
    if (!pidfd.valid()) {
        forgetServer(name);
        control->reset();
        return false;
    }
    rememberServer(name, control->get(), pid, &pidfd, serial);
    return true;
}

// The index of link name in the namespace of fd, a socket of ours; 0 when there is none. Like
// if_nametoindex, without a socket of its own.
unsigned linkIndex(int fd, const char* name) {
    ifreq ifr{};
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0 || ifr.ifr_ifindex <= 0)
        return 0;
    return static_cast<unsigned>(ifr.ifr_ifindex);
}

void removeStaleSocket(const char* name) {
    Fd probe;
    if (connectControl(name, &probe) == -ECONNREFUSED) {
        sockaddr_un sa;
        socketPath(name, &sa);
        unlink(sa.sun_path);
    }
}

bool programAvailable() {
    struct stat st {};
    return stat(kUserspaceProgram, &st) == 0 && S_ISREG(st.st_mode) &&
           access(kUserspaceProgram, X_OK) == 0;
}

// Reads exactly n bytes within timeoutMs.
bool readFull(int fd, void* buf, size_t n, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r == 0)
            return false;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        const ssize_t k = read(fd, static_cast<char*>(buf) + got, n - got);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// A fork in the child of a multithreaded process, where only async-signal-safe calls are sound:
// fork() is none (it runs the fork handlers), _Fork() is.
pid_t forkInChild() {
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    return _Fork();
#else
    return fork();
#endif
}

[[noreturn]] void execUserspace(int goFd, int goWriteFd, const char* const* argv) {
    // Runs between fork and exec: async-signal-safe calls only.
    close(goWriteFd); // else the read below never sees the end when our caller gives up
    char go = 0;
    ssize_t k;
    do {
        k = read(goFd, &go, 1);
    } while (k < 0 && errno == EINTR);
    if (k != 1)
        _exit(126);
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
        sigaction(s, &dfl, nullptr);
    const int null = open("/dev/null", O_RDWR);
    if (null < 0)
        _exit(126);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (close_range(3, ~0u, 0) != 0) {
        for (int fd = 3; fd < 4096; ++fd)
            close(fd);
    }
    if (chdir("/") != 0)
        _exit(126);
    static const char* const env[] = {nullptr};
    execve(kUserspaceProgram, const_cast<char* const*>(argv), const_cast<char* const*>(env));
    _exit(127);
}

// Starts the userspace implementation for name as a daemon of its own (its own session, not our
// child), and gives a pidfd of it, or a negative errno.
int spawnUserspace(const char* name, pid_t* pid) {
    const char* const argv[] = {"wireguard-go", "-f", name, nullptr};
    int pidPipe[2];
    int goPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0)
        return -errno;
    if (pipe2(goPipe, O_CLOEXEC) != 0) {
        const int err = -errno;
        close(pidPipe[0]);
        close(pidPipe[1]);
        return err;
    }
    Fd pidRead(pidPipe[0]);
    Fd pidWrite(pidPipe[1]);
    Fd goRead(goPipe[0]);
    Fd goWrite(goPipe[1]);

    const pid_t middle = fork();
    if (middle < 0)
        return -errno;
    if (middle == 0) {
        // The middle process only detaches the daemon and reports its pid.
        setsid();
        const pid_t daemon = forkInChild();
        if (daemon == 0)
            execUserspace(goRead.get(), goWrite.get(), argv);
        if (daemon > 0) {
            ssize_t w;
            do {
                w = write(pidWrite.get(), &daemon, sizeof daemon);
            } while (w < 0 && errno == EINTR);
        }
        _exit(daemon > 0 ? 0 : 1);
    }
    pidWrite.reset();
    goRead.reset();
    pid_t daemon = -1;
    const bool gotPid = readFull(pidRead.get(), &daemon, sizeof daemon, kIoTimeoutMs);
    int status = 0;
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    if (!gotPid || daemon <= 0)
        return -EAGAIN;
    // The daemon waits for the go byte, so it is still there for pidfd_open.
    const int pidfd = pidfdOpen(daemon, 0);
    if (pidfd < 0) {
        const int err = -errno;
        kill(daemon, SIGKILL); // never ran our program: it still waits for its go byte
        return err;
    }
    *pid = daemon;
    const char go = 1;
    ssize_t w;
    do {
        w = write(goWrite.get(), &go, 1);
    } while (w < 0 && errno == EINTR);
    if (w != 1) {
        pidfdSignal(pidfd, SIGKILL);
        close(pidfd);
        return -EAGAIN;
    }
    return pidfd;
}

int userspaceAddDevice(const char* name) {
    if (!programAvailable())
        return -EOPNOTSUPP;
    Fd pidfd;
    pid_t pid = 0;
    const int spawned = spawnUserspace(name, &pid);
    if (spawned < 0)
        return spawned;
    pidfd.reset(spawned);
    const int64_t deadline = monotonicMs() + kStartTimeoutMs;
    for (;;) {
        // Ready once its link exists and it is the one serving the control socket.
        Fd control;
        if (if_nametoindex(name) && connectControl(name, &control) == 0 &&
            peerPid(control.get()) == pid)
            return 0;
        if (waitExit(pidfd.get(), 0)) {
            // It gave up: the name was taken meanwhile, or it could not make its TUN device.
            return if_nametoindex(name) ? -EEXIST : -ENODEV;
        }
        if (remainingMs(deadline) == 0)
            break;
        sleepMs(10);
    }
    pidfdSignal(pidfd.get(), SIGKILL);
    waitExit(pidfd.get(), kStopTimeoutMs);
    removeStaleSocket(name);
    return -ETIMEDOUT;
}

// Ends the userspace process behind pidfd: deleting its link normally ends it by itself.
void endUserspace(int pidfd) {
    if (waitExit(pidfd, kStopTimeoutMs))
        return;
    pidfdSignal(pidfd, SIGTERM);
    if (waitExit(pidfd, kStopTimeoutMs))
        return;
    pidfdSignal(pidfd, SIGKILL);
    waitExit(pidfd, kStopTimeoutMs);
}

// Reads the device name over control, a connection to our program; *open as for
// controlExchange.
int readUserspace(int control, const char* name, wg_device** device, bool* open) {
    *open = false;
    const unsigned index = linkIndex(control, name);
    if (!index)
        return -ENODEV;
    auto* dev = new wg_device();
    snprintf(dev->name, sizeof dev->name, "%s", name);
    dev->ifindex = index;
    const int r = userspaceGetDevice(control, dev, open);
    if (r < 0) {
        wg_free_device(dev);
        return r;
    }
    *device = dev;
    return 0;
}
} // namespace

namespace userspace {

int addDevice(const char* name) {
    return userspaceAddDevice(name);
}

int setDevice(const wg_device* device, bool* handled) {
    Fd control;
    uint64_t serial = 0;
    *handled = connectOwnControl(device->name, &control, &serial);
    if (!*handled)
        return 0;
    if (!linkIndex(control.get(), device->name))
        return -ENODEV;
    return userspaceSetDevice(control.get(), device);
}

int getDevice(wg_device** device, const char* name, bool* handled) {
    *handled = true;
    const pid_t self = getpid();
    uint64_t serial = 0;
    bool open = false;
    {
        // Whatever goes wrong on the connection kept from the last read, a new one follows,
        // unless the living server just does not answer: a new one would wait as long again.
        Fd kept(takeKeptControl(name, self, &serial));
        if (kept.valid()) {
            const int r = readUserspace(kept.get(), name, device, &open);
            if (r == 0 && open) {
                keepControl(&kept, self, serial);
                return 0;
            }
            if (r == 0) {
                wg_free_device(*device); // a kept connection's answer cannot end with it
                *device = nullptr;
            } else if (r == -ETIMEDOUT) {
                return r;
            }
        }
    }
    Fd control;
    if (connectOwnControl(name, &control, &serial)) {
        const int r = readUserspace(control.get(), name, device, &open);
        if (r == 0 && open)
            keepControl(&control, self, serial);
        return r;
    }
    *handled = false;
    return 0;
}

int detach(const char* name) {
    forgetServer(name);
    Fd control;
    if (connectControl(name, &control) != 0)
        return -1;
    return userspacePidfd(control.get());
}

void finish(int pidfd, const char* name) {
    endUserspace(pidfd);
    removeStaleSocket(name);
}

} // namespace userspace

} // namespace qelmor::wg::detail
