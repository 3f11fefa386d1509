#include "packet_source.h"

#include "platform.h"

#include <QHash>
#include <QNetworkDatagram>
#include <QSocketNotifier>
#include <QUdpSocket>
#include <QtEndian>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace qelmor {

namespace babel {

namespace {

constexpr int kReceiveSize = 4096;
constexpr int kMaxPacketsPerActivation = 256;
constexpr int kBatch = 16;

// Link-layer forms of 224.0.0.111 and ff02::1:6.
constexpr unsigned char kGroupMac4[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x6f};
constexpr unsigned char kGroupMac6[6] = {0x33, 0x33, 0x00, 0x01, 0x00, 0x06};

// UDP to the babel port, not a later fragment; offsets start at the IPv4 header.
const sock_filter kFilterV4[] = {
    {0x30, 0, 0, 9},      // protocol
    {0x15, 0, 6, 17},     // UDP, else drop
    {0x28, 0, 0, 6},      // flags and fragment offset
    {0x45, 4, 0, 0x1fff}, // a later fragment: drop
    {0xb1, 0, 0, 0},      // X = header length
    {0x48, 0, 0, 2},      // UDP destination port
    {0x15, 0, 1, 6696},   // babel, else drop
    {0x06, 0, 0, 65535},  // accept
    {0x06, 0, 0, 0},      // drop
};

// UDP right behind the fixed IPv6 header, to the babel port; extension headers are not followed.
const sock_filter kFilterV6[] = {
    {0x30, 0, 0, 6},     // next header
    {0x15, 0, 3, 17},    // UDP, else drop
    {0x28, 0, 0, 42},    // UDP destination port
    {0x15, 0, 1, 6696},  // babel, else drop
    {0x06, 0, 0, 65535}, // accept
    {0x06, 0, 0, 0},     // drop
};

static_assert(sizeof(kFilterV4) / sizeof(kFilterV4[0]) == 9);
static_assert(sizeof(kFilterV6) / sizeof(kFilterV6[0]) == 6);

// A filtered, bound datagram packet socket for one protocol on one interface, or -1.
int openPacketSocket(int ifindex, quint16 ethertype, const sock_filter* filter, int filterLen,
                     const unsigned char* groupMac) {
    // A socket made with its protocol takes every interface's traffic at once, unfiltered.
    // Protocol 0 takes nothing; the bind below, after the filter, starts the reception.
    const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;

    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(filterLen);
    prog.filter = const_cast<sock_filter*>(filter);
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = ifindex;
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) < 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&sll), sizeof sll) < 0) {
        ::close(fd);
        return -1;
    }

    const int one = 1;
    ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);

    packet_mreq mreq{};
    mreq.mr_ifindex = ifindex;
    mreq.mr_type = PACKET_MR_MULTICAST;
    mreq.mr_alen = 6;
    std::memcpy(mreq.mr_address, groupMac, 6);
    ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &mreq, sizeof mreq);
    return fd;
}

class PacketBabelSource : public DatagramSource {
public:
    struct Socks {
        int fd4 = -1;
        int fd6 = -1;
        QSocketNotifier* notifier4 = nullptr;
        QSocketNotifier* notifier6 = nullptr;
    };

    explicit PacketBabelSource(QObject* parent)
        : DatagramSource(parent) {}
    ~PacketBabelSource() override { close(); }

    bool open(QString* error) override {
        const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd < 0) {
            const int err = errno;
            if (error)
                *error = QStringLiteral("packet socket: %1")
                             .arg(QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        ::close(fd);
        return true;
    }

    void close() override {
        for (const Socks& s : std::as_const(socks))
            release(s);
        socks.clear();
    }

    QSet<int> setInterfaces(const QSet<int>& wanted) override {
        for (auto it = socks.begin(); it != socks.end();) {
            if (wanted.contains(it.key())) {
                ++it;
                continue;
            }
            release(it.value());
            it = socks.erase(it);
        }

        for (int ifindex : wanted) {
            // Binding to index 0 would listen on every interface.
            if (ifindex <= 0 || socks.contains(ifindex))
                continue;
            Socks s;
            s.fd4 =
                openPacketSocket(ifindex, ETH_P_IP, kFilterV4, std::size(kFilterV4), kGroupMac4);
            if (s.fd4 < 0)
                continue;
            s.fd6 =
                openPacketSocket(ifindex, ETH_P_IPV6, kFilterV6, std::size(kFilterV6), kGroupMac6);
            s.notifier4 = makeNotifier(ifindex, s.fd4, false);
            if (s.fd6 >= 0)
                s.notifier6 = makeNotifier(ifindex, s.fd6, true);
            socks.insert(ifindex, s);
        }

        QSet<int> listening;
        for (auto it = socks.cbegin(); it != socks.cend(); ++it)
            listening.insert(it.key());
        return listening;
    }

private:
    QSocketNotifier* makeNotifier(int ifindex, int fd, bool ipv6) {
        auto* n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        QObject::connect(n, &QSocketNotifier::activated, this,
                         [this, ifindex, fd, ipv6] { drain(ifindex, fd, ipv6); });
        return n;
    }

    static void release(const Socks& s) {
        delete s.notifier4;
        delete s.notifier6;
        if (s.fd4 >= 0)
            ::close(s.fd4);
        if (s.fd6 >= 0)
            ::close(s.fd6);
    }

    // A receiver of `datagram` may change the interfaces; stop once this socket is gone.
    bool stillOpen(int ifindex, int fd, bool ipv6) const {
        const auto it = socks.constFind(ifindex);
        return it != socks.cend() && (ipv6 ? it->fd6 : it->fd4) == fd;
    }

    void drain(int ifindex, int fd, bool ipv6) {
        // All that waits in one call: a last call that finds nothing would cost as much again.
        // On the stack: a receiver may run a nested event loop that drains again.
        unsigned char bufs[kBatch][kReceiveSize];
        mmsghdr msgs[kBatch];
        iovec iov[kBatch];
        for (int taken = 0; taken < kMaxPacketsPerActivation;) {
            memset(msgs, 0, sizeof msgs);
            for (int i = 0; i < kBatch; ++i) {
                iov[i].iov_base = bufs[i];
                iov[i].iov_len = kReceiveSize;
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                return;
            for (int i = 0; i < got; ++i) {
                deliver(ifindex, ipv6, bufs[i], static_cast<int>(msgs[i].msg_len));
                if (!stillOpen(ifindex, fd, ipv6))
                    return;
            }
            taken += got;
            if (got < kBatch)
                return;
        }
    }

    // One captured packet, its headers taken off.
    void deliver(int ifindex, bool ipv6, const unsigned char* buf, int n) {
        int start = 0;
        int len = 0;
        QHostAddress from;
        if (!ipv6) {
            if (n < 28)
                return;
            const int h = 4 * (buf[0] & 0x0f);
            if (h < 20 || h + 8 > n)
                return;
            len = std::min<int>(qFromBigEndian<quint16>(buf + h + 4), n - h) - 8;
            start = h + 8;
            from = QHostAddress(qFromBigEndian<quint32>(buf + 12));
        } else {
            if (n < 48)
                return;
            len = std::min<int>(qFromBigEndian<quint16>(buf + 44) - 8, n - 48);
            start = 48;
            from = QHostAddress(buf + 8);
        }
        if (len < 1)
            return;
        emit datagram(ifindex, from, QByteArray(reinterpret_cast<const char*>(buf + start), len));
    }

    QHash<int, Socks> socks;
};

} // namespace

DatagramSource::~DatagramSource() = default;

UdpDatagramSource::UdpDatagramSource(NetPlatform* p, QObject* parent)
    : DatagramSource(parent)
    , platform(p) {}

UdpDatagramSource::~UdpDatagramSource() {
    close();
}

bool UdpDatagramSource::open(QString* error) {
    if (socket4)
        return true;
    const auto flags = QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint;

    socket4 = new QUdpSocket(this);
    if (!socket4->bind(QHostAddress::AnyIPv4, kBabelPort, flags)) {
        if (error)
            *error =
                QStringLiteral("UDP %1 (IPv4): %2").arg(kBabelPort).arg(socket4->errorString());
        delete socket4;
        socket4 = nullptr;
        return false;
    }
    QUdpSocket* s4 = socket4;
    connect(s4, &QUdpSocket::readyRead, this, [this, s4] { drain(s4); });

    socket6 = new QUdpSocket(this);
    if (socket6->bind(QHostAddress::AnyIPv6, kBabelPort, flags)) {
        QUdpSocket* s6 = socket6;
        connect(s6, &QUdpSocket::readyRead, this, [this, s6] { drain(s6); });
    } else {
        delete socket6;
        socket6 = nullptr;
    }
    return true;
}

void UdpDatagramSource::close() {
    setInterfaces({});
    // The port is released at once; the objects go later, since close() may run from a
    // receiver of `datagram`, that is inside the socket's own readyRead.
    for (QUdpSocket* s : {socket4, socket6}) {
        if (!s)
            continue;
        s->disconnect(this);
        s->close();
        s->deleteLater();
    }
    socket4 = nullptr;
    socket6 = nullptr;
}

QSet<int> UdpDatagramSource::setInterfaces(const QSet<int>& wanted) {
    if (!socket4) {
        joined.clear();
        return {};
    }
    for (auto it = joined.begin(); it != joined.end();) {
        if (wanted.contains(*it)) {
            ++it;
            continue;
        }
        platform->joinMulticast(socket4->socketDescriptor(), false, *it, false);
        if (socket6)
            platform->joinMulticast(socket6->socketDescriptor(), true, *it, false);
        it = joined.erase(it);
    }
    for (int ifindex : wanted) {
        if (joined.contains(ifindex))
            continue;
        if (platform->joinMulticast(socket4->socketDescriptor(), false, ifindex, true))
            joined.insert(ifindex);
        if (socket6)
            platform->joinMulticast(socket6->socketDescriptor(), true, ifindex, true);
    }
    return joined;
}

void UdpDatagramSource::drain(QUdpSocket* socket) {
    // A dual-stack socket would report IPv4 senders in IPv6 form; receivers get the plain one.
    // The loop also stops when a receiver of `datagram` closed the source.
    while (socket == socket4 || socket == socket6) {
        if (!socket->hasPendingDatagrams())
            return;
        const QNetworkDatagram d = socket->receiveDatagram(kReceiveSize);
        if (!d.isValid())
            return;
        QHostAddress from = d.senderAddress();
        bool mapped = false;
        const quint32 v4 = from.toIPv4Address(&mapped);
        if (mapped && from.protocol() == QAbstractSocket::IPv6Protocol)
            from = QHostAddress(v4);
        emit datagram(static_cast<int>(d.interfaceIndex()), from, d.data());
    }
}

} // namespace babel

babel::DatagramSource* createPacketBabelSource(QObject* parent) {
    return new babel::PacketBabelSource(parent);
}

} // namespace qelmor
