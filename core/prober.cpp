#include "prober.h"

#include "platform.h"

#include <QElapsedTimer>
#include <QList>
#include <QMap>
#include <QSocketNotifier>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelmor {

namespace {

constexpr int kMaxWaiting = 16;
constexpr int kRequestSize = 16;

// RFC 1071 over 16-bit words in network order.
quint16 internetChecksum(const unsigned char* data, int len) {
    quint32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += static_cast<quint32>(data[i] << 8 | data[i + 1]);
    if (len & 1)
        sum += static_cast<quint32>(data[len - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

class LinuxProber : public Prober {
public:
    explicit LinuxProber(QObject* parent);
    ~LinuxProber() override;
    void send(quint32 dst, quint32 src, quint16 seq) override;

private:
    void drain();
    // Keeps the raw socket bound to the tunnel as it is now: the kernel binds to an interface
    // index, and a re-created tunnel has a new one. False while there is no tunnel to bind to.
    bool followTunnel();
    // The kernel binds an ICMP datagram socket once, at its first bind or send; a new source
    // address needs a new socket. When none can be opened the old one stays.
    void reopenDatagram();
    void watch();
    void forget(quint16 seq);

    int fd = -1;
    bool datagram = false;
    quint16 ident = 0;
    quint32 boundSrc = 0;
    int boundIfindex = 0; // tunnel index of the raw socket's binding, 0 = none
    QSocketNotifier* notifier = nullptr;
    QElapsedTimer clock;
    QMap<quint16, qint64> sentAt;
    QList<quint16> sendOrder; // the waiting sequence numbers, oldest request first
};

LinuxProber::LinuxProber(QObject* parent)
    : Prober(parent) {
    clock.start();
    fd = socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        followTunnel();
    } else {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
        datagram = fd >= 0;
    }
    if (fd < 0)
        return;
    ident = static_cast<quint16>(getpid());
    watch();
}

void LinuxProber::watch() {
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { drain(); });
}

void LinuxProber::reopenDatagram() {
    const int fresh = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fresh < 0)
        return;
    // Later, since a receiver of `replied` may be sending from inside the notifier's signal.
    notifier->setEnabled(false);
    notifier->deleteLater();
    close(fd);
    fd = fresh;
    boundSrc = 0;
    // Replies to what the old socket sent can no longer arrive.
    sentAt.clear();
    sendOrder.clear();
    watch();
}

LinuxProber::~LinuxProber() {
    if (fd >= 0)
        close(fd);
}

bool LinuxProber::followTunnel() {
    const int index = static_cast<int>(if_nametoindex(kInterfaceName));
    if (index == 0)
        return false;
    if (index == boundIfindex)
        return true;
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kInterfaceName, sizeof kInterfaceName - 1) != 0)
        return false;
    boundIfindex = index;
    return true;
}

void LinuxProber::forget(quint16 seq) {
    sentAt.remove(seq);
    sendOrder.removeOne(seq);
}

void LinuxProber::send(quint32 dst, quint32 src, quint16 seq) {
    if (fd < 0)
        return;
    // An unbound raw socket would send by the routing table, past the tunnel. Once bound,
    // the send itself tells when the tunnel's index has gone (ENODEV below). The tunnel is
    // ours: nothing renames it while another link takes its name.
    if (!datagram && boundIfindex == 0 && !followTunnel())
        return;
    if (src != boundSrc) {
        if (datagram)
            reopenDatagram();
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(src);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
            boundSrc = src;
    }

    unsigned char request[kRequestSize] = {};
    request[0] = 8;
    request[4] = static_cast<unsigned char>(ident >> 8);
    request[5] = static_cast<unsigned char>(ident);
    request[6] = static_cast<unsigned char>(seq >> 8);
    request[7] = static_cast<unsigned char>(seq);
    const quint16 sum = internetChecksum(request, kRequestSize);
    request[2] = static_cast<unsigned char>(sum >> 8);
    request[3] = static_cast<unsigned char>(sum);

    forget(seq);
    sentAt.insert(seq, clock.elapsed());
    sendOrder.append(seq);
    // Oldest by send time, not lowest number: the numbers wrap.
    while (sentAt.size() > kMaxWaiting)
        sentAt.remove(sendOrder.takeFirst());

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(dst);
    auto sendOnce = [&] {
        return sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    };
    if (sendOnce() < 0 && errno == ENODEV && !datagram) {
        // The binding names an index that no longer exists: bind again and retry once.
        boundIfindex = 0;
        if (followTunnel())
            sendOnce();
    }
}

void LinuxProber::drain() {
    unsigned char buf[1500];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        const unsigned char* icmp = buf;
        if (!datagram) {
            const int header = (buf[0] & 0x0F) * 4;
            if (n < header + 8)
                continue;
            icmp = buf + header;
        } else if (n < 8) {
            continue;
        }
        if (icmp[0] != 0)
            continue;
        if (!datagram && static_cast<quint16>(icmp[4] << 8 | icmp[5]) != ident)
            continue;
        const quint16 seq = static_cast<quint16>(icmp[6] << 8 | icmp[7]);
        const auto it = sentAt.constFind(seq);
        if (it == sentAt.constEnd())
            continue;
        const int rtt = static_cast<int>(clock.elapsed() - it.value());
        forget(seq);
        emit replied(seq, rtt);
    }
}

} // namespace

Prober* createIcmpProber(QObject* parent) {
    return new LinuxProber(parent);
}

} // namespace qelmor
