/*
 * Runs the packet socket source and babel::UdpDatagramSource against the real kernel, which needs
 * root. initTestCase() joins this namespace to a peer namespace by two veth pairs, bab0 to peer0
 * and bab1 to peer1, and opens the sending sockets on the peer's side. The tests share those
 * interface indexes and descriptors: they send from the peer, let the event loop run and compare
 * what a QSignalSpy on datagram() collected. Others look at what the kernel holds, through
 * /proc/net/packet and the link's multicast groups. To show that something does not arrive, a test
 * usually sends it first and then waits for a later datagram that must.
 */
#include "core/packet_source.h"
#include "support/stubplatform.h"
#include "support/testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using namespace qelmor;
using testsupport::EnterNetns;
using testsupport::Netns;

namespace {

// These are in host byte order, as QHostAddress takes them; sendUdp4() and be32() turn them into
// network order.
constexpr quint32 kClient4 = 0xAC1000C8;  // 172.16.0.200 on bab0
constexpr quint32 kPeer4 = 0xAC10000C;    // 172.16.0.12 on peer0
constexpr quint32 kClient4b = 0xAC1001C8; // 172.16.1.200 on bab1
const QHostAddress kGroup4(QStringLiteral("224.0.0.111"));
const QHostAddress kGroup6(QStringLiteral("ff02::1:6"));
const QHostAddress kCrafted6(QStringLiteral("fe80::12")); // source of hand-made IPv6 frames
// The Ethernet address of kGroup6: 33:33 followed by the last four bytes of the IPv6 address, here
// 00 01 00 06. The size is given because the bytes contain zeros.
const QByteArray kGroupMac6("\x33\x33\x00\x01\x00\x06", 6);

// The arguments of one datagram() signal, unpacked.
struct Received {
    int ifindex = 0;
    QHostAddress from;
    QByteArray payload;
};

QList<Received> received(const QSignalSpy& spy) {
    QList<Received> out;
    for (const QList<QVariant>& args : spy)
        out.append(
            {args.at(0).toInt(), args.at(1).value<QHostAddress>(), args.at(2).toByteArray()});
    return out;
}

// Meant for polling: tests wait until a known payload is in the spy and only then judge what else
// came.
bool heard(const QSignalSpy& spy, const QByteArray& payload) {
    for (const QList<QVariant>& args : spy)
        if (args.at(2).toByteArray() == payload)
            return true;
    return false;
}

// Text for a failure message. Each payload is cut to 16 bytes because some rows carry thousands.
QByteArray payloads(const QSignalSpy& spy) {
    QByteArrayList all;
    for (const QList<QVariant>& args : spy)
        all << args.at(2).toByteArray().left(16);
    return all.join(", ");
}

// Sockets made while inside a namespace stay in it.
int socketIn(const QString& ns, int domain, int type, int protocol = 0) {
    EnterNetns in(ns);
    // A namespace that cannot be entered gives -1, as a failed socket() does, so callers only test
    // for fd >= 0.
    return in.isValid() ? ::socket(domain, type | SOCK_CLOEXEC, protocol) : -1;
}

// Indexes belong to a namespace, so peer0 has to be looked up inside the peer's. 0 stands for
// failure, as if_nametoindex() itself returns.
int ifindexIn(const QString& ns, const QString& ifname) {
    EnterNetns in(ns);
    return in.isValid() ? static_cast<int>(if_nametoindex(ifname.toLatin1().constData())) : 0;
}

int ifindexOf(const QString& ifname) {
    return static_cast<int>(if_nametoindex(ifname.toLatin1().constData()));
}

// Sends one datagram and returns true only if all of it was taken. viaIfindex picks the link for
// multicast destinations; unicast still follows the routing table, so kClient4b leaves by peer1
// because of its subnet.
bool sendUdp4(int fd, quint32 dst, quint16 port, const QByteArray& payload, int viaIfindex) {
    ip_mreqn via{};
    via.imr_ifindex = viaIfindex;
    if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(dst);
    return ::sendto(fd, payload.constData(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == payload.size();
}

// The scope picks the link here, with no socket option: a group such as ff02::1:6 exists on every
// link, and the address alone does not say which one is meant.
bool sendUdp6(int fd, const QHostAddress& dst, int scope, quint16 port, const QByteArray& payload) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    const Q_IPV6ADDR a = dst.toIPv6Address();
    std::memcpy(&to.sin6_addr, &a, 16);
    to.sin6_scope_id = static_cast<uint32_t>(scope);
    return ::sendto(fd, payload.constData(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == payload.size();
}

// One IP packet as it leaves the peer's veth; the kernel adds the Ethernet header.
bool sendFrame(int fd, int ifindex, bool ipv6, const QByteArray& dstMac, const QByteArray& packet) {
    // fd has to be a packet socket of type SOCK_DGRAM, as `raw` is. The kernel then writes the
    // Ethernet header from the fields below, and `packet` starts at the IP header.
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ipv6 ? ETH_P_IPV6 : ETH_P_IP);
    to.sll_ifindex = ifindex;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, dstMac.constData(), 6);
    return ::sendto(fd, packet.constData(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == packet.size();
}

// High byte first: 6696 is 0x1a28 and gives 1a 28.
QByteArray be16(quint16 v) {
    QByteArray b(2, '\0');
    b[0] = char(v >> 8);
    b[1] = char(v);
    return b;
}

QByteArray be32(quint32 v) {
    return be16(quint16(v >> 16)) + be16(quint16(v));
}

// Builds a UDP header and payload, with 6696 as source port. A negative lenField writes the true
// length, 19 for an 11-byte payload; any other value goes in as it is, so that the header can lie.
// A checksum of 0 means none was computed in IPv4.
QByteArray udp(quint16 dport, const QByteArray& payload, int lenField = -1, quint16 sum = 0) {
    return be16(6696) + be16(dport) + be16(quint16(lenField < 0 ? 8 + payload.size() : lenField)) +
           be16(sum) + payload;
}

// Builds an IPv4 packet from kPeer4. `frag` is the raw flags and offset field: 0x2000 means more
// fragments follow, and the low 13 bits count units of 8 bytes. Options must fill whole 4-byte
// words, because the header length is counted in words: 4 bytes of options make 24 bytes, six
// words, and a first byte of 0x46.
QByteArray ip4(const QByteArray& l4, quint8 proto = 17, quint16 frag = 0,
               const QByteArray& options = {}, quint32 dst = kClient4) {
    const int hl = 20 + options.size();
    QByteArray h;
    h += char(0x40 | (hl / 4));
    h += '\0';
    h += be16(quint16(hl + l4.size())) + be16(0x1234) + be16(frag);
    h += char(64);
    h += char(proto);
    h += be16(0) + be32(kPeer4) + be32(dst) + options;
    // Header checksum: the sum of the 16-bit words, with the checksum field still zero, carries
    // folded back in, then inverted. It has to come after every other field is in place.
    quint32 sum = 0;
    for (int i = 0; i < h.size(); i += 2)
        sum += (quint8(h[i]) << 8) | quint8(h[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    h[10] = char(~sum >> 8);
    h[11] = char(~sum);
    return h + l4;
}

QByteArray addr16(const QHostAddress& a) {
    const Q_IPV6ADDR v = a.toIPv6Address();
    return QByteArray(reinterpret_cast<const char*>(v.c), 16);
}

// Builds an IPv6 packet from kCrafted6 to kGroup6. The length field leaves out the fixed 40-byte
// header, and `next` names what follows it: 17 for UDP, 0 for a hop-by-hop extension header.
QByteArray ip6(const QByteArray& l4, quint8 next = 17) {
    QByteArray h;
    h += char(0x60);
    h += QByteArray(3, '\0');
    h += be16(quint16(l4.size()));
    h += char(next);
    h += char(1);
    h += addr16(kCrafted6) + addr16(kGroup6);
    return h + l4;
}

// One line of /proc/net/packet. The inode identifies the socket itself, which a descriptor number
// does not, since that is reused as soon as it is closed.
struct PacketSock {
    int proto = 0;
    int ifindex = 0;
    QByteArray inode;
};

// The packet sockets of this namespace, as the kernel lists them.
QList<PacketSock> packetSockets() {
    QList<PacketSock> out;
    QFile f(QStringLiteral("/proc/net/packet"));
    if (!f.open(QIODevice::ReadOnly))
        return out;
    const QList<QByteArray> lines = f.readAll().split('\n');
    // Starts at 1 to skip the column headings.
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> c = lines[i].simplified().split(' ');
        // The text ends in a newline, so the last split line is empty and is passed over here.
        // Protocol is column 3 in hex, interface index column 4 and inode column 8.
        if (c.size() >= 9)
            out.append({c[3].toInt(nullptr, 16), c[4].toInt(), c[8]});
    }
    return out;
}

// The sockets bound to one interface for one protocol. Tests compare the lists from before and
// after a call to see whether sockets were kept or reopened.
QByteArrayList inodesOn(int ifindex, int proto) {
    QByteArrayList out;
    for (const PacketSock& s : packetSockets())
        if (s.ifindex == ifindex && s.proto == proto)
            out << s.inode;
    return out;
}

// The Ethernet multicast addresses the interface accepts. The same output also lists IP groups,
// which have no "link" key and are left out.
QStringList linkGroups(const QString& ifname) {
    QStringList out;
    const QJsonArray links = testsupport::ipJson({QStringLiteral("maddr"), QStringLiteral("show"),
                                                  QStringLiteral("dev"), ifname})
                                 .array();
    for (const QJsonValue& link : links)
        for (const QJsonValue& m : link.toObject().value(QStringLiteral("maddr")).toArray())
            if (m.toObject().contains(QStringLiteral("link")))
                out << m.toObject().value(QStringLiteral("link")).toString();
    return out;
}

// The Ethernet address of kGroup4: 01:00:5e and the low 23 bits of the address, where 111 is 0x6f.
const QString kMac4 = QStringLiteral("01:00:5e:00:00:6f");
// The same address as kGroupMac6, spelled the way `ip` prints it.
const QString kMac6 = QStringLiteral("33:33:00:01:00:06");

// Takes one capability out of the thread's effective set until destroyed.
class WithoutCapability {
public:
    explicit WithoutCapability(int cap) {
        m_ok = ::syscall(SYS_capget, &m_hdr, m_saved) == 0;
        __user_cap_data_struct reduced[2];
        std::memcpy(reduced, m_saved, sizeof reduced);
        // Each of the two words holds 32 capabilities: CAP_NET_RAW is 13, so bit 13 of word 0.
        // Only the effective set is changed; the permitted set keeps the capability, which is what
        // lets the destructor put it back.
        reduced[cap / 32].effective &= ~(1u << (cap % 32));
        m_ok = m_ok && ::syscall(SYS_capset, &m_hdr, reduced) == 0;
    }
    ~WithoutCapability() {
        if (m_ok)
            ::syscall(SYS_capset, &m_hdr, m_saved);
    }
    bool isValid() const { return m_ok; }

private:
    // Version 3 of the interface uses two data words, hence the arrays of two. Process id 0 means
    // the calling thread.
    __user_cap_header_struct m_hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
};

// Lets the process open exactly one more descriptor until destroyed.
class OneMoreDescriptor {
public:
    OneMoreDescriptor() {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        // dup() returns the lowest free number, which is the one the next open will get.
        const int lowest = ::dup(0);
        if (lowest < 0)
            return;
        ::close(lowest);
        rlimit tight = m_saved;
        // Descriptors must be below the limit. With 9 as the lowest free number the limit becomes
        // 10: the next open gets 9 and the one after it fails. Descriptors already open above the
        // limit keep working, but closing a lower one meanwhile would free another place.
        tight.rlim_cur = static_cast<rlim_t>(lowest) + 1;
        m_ok = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
    }
    // Only the soft limit was lowered, so it can be raised again to the saved value.
    ~OneMoreDescriptor() {
        if (m_ok)
            ::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    bool isValid() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
};

// One call to joinMulticast(), comparable so that tests can look for it in the record or compare
// whole lists.
struct JoinCall {
    qintptr socket;
    bool ipv6;
    int ifindex;
    bool join;
    bool operator==(const JoinCall& o) const {
        return socket == o.socket && ipv6 == o.ipv6 && ifindex == o.ifindex && join == o.join;
    }
};

// Records every membership request and really joins, as the Linux platform would.
class RecordingPlatform : public testsupport::StubPlatform {
public:
    bool joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) override {
        // Recorded before anything can fail, so refused requests show up in `calls` too.
        calls.append({socket, ipv6, ifindex, join});
        if (!ipv6 && failIpv4On.contains(ifindex))
            return false;
        int rc;
        if (ipv6) {
            ipv6_mreq m{};
            const Q_IPV6ADDR g = kGroup6.toIPv6Address();
            std::memcpy(&m.ipv6mr_multiaddr, &g, 16);
            m.ipv6mr_interface = static_cast<unsigned>(ifindex);
            rc = ::setsockopt(int(socket), IPPROTO_IPV6, join ? IPV6_JOIN_GROUP : IPV6_LEAVE_GROUP,
                              &m, sizeof m);
        } else {
            ip_mreqn m{};
            m.imr_multiaddr.s_addr = htonl(kGroup4.toIPv4Address());
            m.imr_ifindex = ifindex;
            rc = ::setsockopt(int(socket), IPPROTO_IP,
                              join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m);
        }
        return rc == 0;
    }
    QList<JoinCall> calls;
    // On these interfaces IPv4 requests, joins and leaves alike, report failure without reaching
    // the kernel. IPv6 is not affected.
    QSet<int> failIpv4On;
};

} // namespace

// The members below are the fixture: initTestCase() fills them once and the tests only use them.
// Each test makes its own source, so no listening socket passes from one test to the next.
class TestBabelSources : public QObject {
    Q_OBJECT

    std::unique_ptr<Netns> peer;
    // bab0 and bab1 are indexes in this namespace, peer0 and peer1 in the peer's. The numbers must
    // not be mixed: what a source reports is compared with the first two, and senders get the last
    // two.
    int bab0 = 0;
    int bab1 = 0;
    int peer0 = 0;
    int peer1 = 0;
    QHostAddress peerLinkLocal;
    QByteArray bab0Mac;
    int udp4 = -1; // senders in the peer's namespace
    int udp6 = -1;
    // Packet socket for the hand-made frames of sendFrame().
    int raw = -1;

    // Null until the interface has a link-local address it can send from; a tentative one does not
    // count yet. initTestCase() polls this, as the kernel adds the address some time after the
    // link comes up.
    QHostAddress linkLocalOfPeer(const QString& ifname) {
        const QJsonArray links =
            testsupport::ipJson(
                {QStringLiteral("addr"), QStringLiteral("show"), QStringLiteral("dev"), ifname},
                peer->name())
                .array();
        for (const QJsonValue& l : links)
            for (const QJsonValue& a : l.toObject().value(QStringLiteral("addr_info")).toArray()) {
                const QJsonObject o = a.toObject();
                if (o.value(QStringLiteral("family")) == QLatin1String("inet6") &&
                    o.value(QStringLiteral("scope")) == QLatin1String("link") &&
                    !o.value(QStringLiteral("tentative")).toBool())
                    return QHostAddress(o.value(QStringLiteral("local")).toString());
            }
        return {};
    }

    // A good datagram to send after a doubtful one. In the same family and on the same link it
    // arrives in the same socket, behind the other, so once it is heard the other has been dealt
    // with.
    bool sendMarker(bool ipv6) {
        return ipv6 ? sendUdp6(udp6, kGroup6, peer0, 6696, "marker")
                    : sendUdp4(udp4, kClient4, 6696, "marker", peer0);
    }

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        QString why;
        // Link-local addresses usable at once, on both sides.
        QFile dad(QStringLiteral("/proc/sys/net/ipv6/conf/default/accept_dad"));
        QVERIFY(dad.open(QIODevice::WriteOnly) && dad.write("0\n") == 2);
        // QFile buffers the write, so closing hands it to the kernel. That has to happen before
        // the veth pairs are made, because new interfaces start from the default setting.
        dad.close();
        peer = std::make_unique<Netns>(QStringLiteral("pk"));
        QVERIFY(peer->isValid());
        QVERIFY2(peer->execOk({QStringLiteral("sysctl"), QStringLiteral("-qw"),
                               QStringLiteral("net.ipv6.conf.default.accept_dad=0")},
                              &why),
                 qPrintable(why));
        QVERIFY2(testsupport::makeVeth(QStringLiteral("bab0"), {}, QStringLiteral("peer0"),
                                       peer->name(), &why),
                 qPrintable(why));
        QVERIFY2(testsupport::makeVeth(QStringLiteral("bab1"), {}, QStringLiteral("peer1"),
                                       peer->name(), &why),
                 qPrintable(why));
        // Both ends of the first pair get an MTU of 9000 so that the 5000-byte payloads in
        // packetOddFrames() cross in one piece.
        const QStringList setup[] = {
            {"ip", "link", "set", "bab0", "mtu", "9000"},
            {"ip", "-n", peer->name(), "link", "set", "peer0", "mtu", "9000"},
            {"ip", "addr", "add", "172.16.0.200/24", "dev", "bab0"},
            {"ip", "addr", "add", "172.16.1.200/24", "dev", "bab1"},
            {"ip", "-n", peer->name(), "addr", "add", "172.16.0.12/24", "dev", "peer0"},
            {"ip", "-n", peer->name(), "addr", "add", "172.16.1.12/24", "dev", "peer1"},
        };
        for (const QStringList& argv : setup)
            QVERIFY2(testsupport::runOk(argv, &why), qPrintable(why));
        bab0 = ifindexOf(QStringLiteral("bab0"));
        bab1 = ifindexOf(QStringLiteral("bab1"));
        peer0 = ifindexIn(peer->name(), QStringLiteral("peer0"));
        peer1 = ifindexIn(peer->name(), QStringLiteral("peer1"));
        QVERIFY(bab0 > 0 && bab1 > 0 && peer0 > 0 && peer1 > 0);
        QTRY_VERIFY_WITH_TIMEOUT(
            !(peerLinkLocal = linkLocalOfPeer(QStringLiteral("peer0"))).isNull(), 5000);
        // The address itself is not needed, but the IPv6 group datagrams sent from peer1 must have
        // a source address.
        QTRY_VERIFY_WITH_TIMEOUT(!linkLocalOfPeer(QStringLiteral("peer1")).isNull(), 5000);

        const QJsonArray link = testsupport::ipJson({QStringLiteral("link"), QStringLiteral("show"),
                                                     QStringLiteral("bab0")})
                                    .array();
        QVERIFY(!link.isEmpty());
        // fromHex() skips the colons, which leaves the six raw bytes that sendFrame() needs.
        bab0Mac = QByteArray::fromHex(
            link.first().toObject().value(QStringLiteral("address")).toString().toLatin1());
        QCOMPARE(bab0Mac.size(), 6);

        // These are used from outside the namespace later on; only their creation has to happen
        // inside it.
        udp4 = socketIn(peer->name(), AF_INET, SOCK_DGRAM);
        udp6 = socketIn(peer->name(), AF_INET6, SOCK_DGRAM);
        raw = socketIn(peer->name(), AF_PACKET, SOCK_DGRAM);
        QVERIFY(udp4 >= 0 && udp6 >= 0 && raw >= 0);
    }

    void cleanupTestCase() {
        // A descriptor is still -1 if initTestCase() stopped before opening it. They are closed
        // before the namespace is given up because an open socket keeps its namespace alive.
        for (int fd : {udp4, udp6, raw})
            if (fd >= 0)
                ::close(fd);
        peer.reset();
    }

    void packetOpenKeepsNothing() {
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QString error;
        QVERIFY(src->open(&error));
        // open() only finds out whether packet sockets are permitted. The sockets that listen are
        // made by setInterfaces(), one pair for each interface.
        QVERIFY(packetSockets().isEmpty());
        {
            // The block gives the capability back before the comparison that follows.
            WithoutCapability noRaw(CAP_NET_RAW);
            QVERIFY(noRaw.isValid());
            QVERIFY(!src->open(&error));
        }
        QCOMPARE(error, QStringLiteral("packet socket: Operation not permitted"));
    }

    void packetRealDatagrams() {
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        QVERIFY(src->open(nullptr));
        QCOMPARE(src->setInterfaces({bab0, bab1}), QSet<int>({bab0, bab1}));

        // What this computer sends itself, and other ports, must never come out.
        const int own4 = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int own6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        QVERIFY(sendUdp4(own4, kGroup4.toIPv4Address(), 6696, "own group", bab0));
        QVERIFY(sendUdp4(own4, kPeer4, 6696, "own unicast", bab0));
        QVERIFY(sendUdp6(own6, kGroup6, bab0, 6696, "own group6"));
        ::close(own4);
        ::close(own6);
        QVERIFY(sendUdp4(udp4, kGroup4.toIPv4Address(), 6697, "other port", peer0));
        QVERIFY(sendUdp6(udp6, kGroup6, peer0, 6697, "other port6"));

        QVERIFY(sendUdp4(udp4, kGroup4.toIPv4Address(), 6696, "group", peer0));
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "unicast", peer0));
        QVERIFY(sendUdp6(udp6, kGroup6, peer0, 6696, "group6"));
        QVERIFY(sendUdp4(udp4, kClient4b, 6696, "second link", peer1));
        QVERIFY(sendUdp6(udp6, kGroup6, peer1, 6696, "second link6"));
        // Group and unicast over IPv4 and group over IPv6 on bab0, plus one of each family on
        // bab1. The extra wait below leaves time for anything that should not have come out.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 5, 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 5);

        // The datagrams come through different sockets, so their order is not fixed. The map sorts
        // them by payload, which makes the key list comparable.
        QMap<QByteArray, Received> got;
        for (const Received& r : received(spy))
            got.insert(r.payload, r);
        QCOMPARE(got.keys(),
                 QByteArrayList({"group", "group6", "second link", "second link6", "unicast"}));
        for (const char* k : {"group", "unicast"}) {
            QCOMPARE(got[k].ifindex, bab0);
            QCOMPARE(got[k].from, QHostAddress(kPeer4));
        }
        QCOMPARE(got["group6"].ifindex, bab0);
        QCOMPARE(got["group6"].from, peerLinkLocal);
        // The sender carries no scope; the interface is told by the index alone.
        QVERIFY(got["group6"].from.scopeId().isEmpty());
        QCOMPARE(got["second link"].ifindex, bab1);
        QCOMPARE(got["second link"].from, QHostAddress(0xAC10010C));
        QCOMPARE(got["second link6"].ifindex, bab1);
        QCOMPARE(got["second link6"].from.protocol(), QAbstractSocket::IPv6Protocol);

        // Once bab0 is given up, its traffic no longer arrives.
        spy.clear();
        QCOMPARE(src->setInterfaces({bab1}), QSet<int>({bab1}));
        // Sent before "kept". A count of 1 at the end means this one was not heard.
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "dropped", peer0));
        QVERIFY(sendUdp4(udp4, kClient4b, 6696, "kept", peer1));
        QTRY_VERIFY_WITH_TIMEOUT(heard(spy, "kept"), 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1);
    }

    // A burst that waits in the socket comes out whole and in order, however it is read.
    void packetBurstArrivesWhole() {
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        QVERIFY(src->open(nullptr));
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        constexpr int kBurst = 40;
        // The event loop does not run during this loop, so the datagrams pile up in the one IPv4
        // socket and are read only once the wait below starts.
        for (int i = 0; i < kBurst; ++i)
            QVERIFY(sendUdp4(udp4, kClient4, 6696, "burst " + QByteArray::number(i), peer0));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), kBurst, 5000);
        const QList<Received> got = received(spy);
        for (int i = 0; i < kBurst; ++i)
            QCOMPARE(got[i].payload, "burst " + QByteArray::number(i));
    }

    // Another interface is busy, with babel and with other UDP, while sources open on bab0. A
    // socket must see nothing before its filter and its interface hold: none of that traffic
    // may come out, under any interface.
    void packetNothingBeforeReady() {
        // The thread gets its own sockets because sendUdp4() changes an option on the socket it
        // uses.
        const int flood4 = socketIn(peer->name(), AF_INET, SOCK_DGRAM);
        const int flood6 = socketIn(peer->name(), AF_INET6, SOCK_DGRAM);
        QVERIFY(flood4 >= 0 && flood6 >= 0);
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            while (!stop) {
                sendUdp4(flood4, kClient4b, 6696, "busy", peer1);
                sendUdp4(flood4, kClient4b, 6697, "busy other port", peer1);
                sendUdp6(flood6, kGroup6, peer1, 6696, "busy6");
            }
        });
        QList<Received> wrong;
        int opened = 0;
        for (int round = 0; round < 30; ++round) {
            std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
            QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
            // Counted and not compared on the spot: a failed QCOMPARE returns from the test, and
            // destroying a thread that was not joined ends the whole program. The same goes for
            // `wrong`, which is judged after join().
            if (src->setInterfaces({bab0}) == QSet<int>({bab0}))
                ++opened;
            // Runs the event loop so that whatever the fresh sockets already caught is emitted
            // while the spy exists.
            QTest::qWait(1);
            wrong += received(spy);
        }
        // The thread must have ended before its sockets are closed.
        stop = true;
        flood.join();
        ::close(flood4);
        ::close(flood6);
        QCOMPARE(opened, 30);
        // value(0) gives a default entry for an empty list, so building the message is valid when
        // nothing went wrong.
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 datagrams, the first \"%2\" on %3")
                                                 .arg(wrong.size())
                                                 .arg(QString::fromLatin1(wrong.value(0).payload))
                                                 .arg(wrong.value(0).ifindex)));

        // The same sources do hear bab0, under its own index.
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        QVERIFY(sendMarker(false));
        QVERIFY(sendMarker(true));
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 5000);
        for (const Received& r : received(spy)) {
            QCOMPARE(r.ifindex, bab0);
            QCOMPARE(r.payload, QByteArray("marker"));
        }
    }

    void packetOddFrames_data() {
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QByteArray>("payload"); // null: nothing comes out

        const QByteArray hello("hello babel");
        QTest::newRow("v4 plain") << false << ip4(udp(6696, hello)) << hello;
        QTest::newRow("v4 any destination")
            << false << ip4(udp(6696, hello), 17, 0, {}, 0xAC100063) << hello;
        // The payload comes out although the checksum is wrong: the source does not verify it.
        QTest::newRow("v4 wrong udp checksum")
            << false << ip4(udp(6696, hello, -1, 0xdead)) << hello;
        // Three no-operation options and an end marker move the UDP header to byte 24, so its
        // place must be taken from the header length and not assumed to be 20.
        QTest::newRow("v4 24-byte header")
            << false << ip4(udp(6696, hello), 17, 0, QByteArray("\x01\x01\x01\x00", 4)) << hello;
        // The header claims 108 bytes but only 28 are there; the payload ends with the captured
        // data.
        QTest::newRow("v4 udp length beyond capture")
            << false << ip4(udp(6696, QByteArray(20, 'a'), 8 + 100)) << QByteArray(20, 'a');
        // The header says 11 bytes, 3 of them payload, so "def" is left out.
        QTest::newRow("v4 udp length short of data")
            << false << ip4(udp(6696, "abcdef", 8 + 3)) << QByteArray("abc");
        QTest::newRow("v4 one byte") << false << ip4(udp(6696, "x")) << QByteArray("x");
        // Length 8 is a header without payload, and nothing is emitted for it even though three
        // bytes follow. The next row claims less than a header.
        QTest::newRow("v4 udp length 8") << false << ip4(udp(6696, "abc", 8)) << QByteArray();
        QTest::newRow("v4 udp length 5") << false << ip4(udp(6696, "abc", 5)) << QByteArray();
        // 20 bytes of IP and 7 of UDP: the UDP header is incomplete. The row after it has the
        // whole header and no payload.
        QTest::newRow("v4 27 bytes") << false << ip4(udp(6696, "").left(7)) << QByteArray();
        QTest::newRow("v4 28 bytes") << false << ip4(udp(6696, "")) << QByteArray();
        QByteArray shortHeader = ip4(udp(6696, hello));
        // Four words, below the IPv4 minimum of five. The port would then be read at 16 + 2,
        // inside the destination address, so bytes 18 and 19 are set to 6696. The filter lets the
        // frame through and the header length has to be checked after it.
        shortHeader[0] = 0x44; // 16 bytes; the filter then reads the port from the address
        shortHeader[18] = 0x1a;
        shortHeader[19] = 0x28;
        QTest::newRow("v4 header length 16") << false << shortHeader << QByteArray();
        QTest::newRow("v4 other port") << false << ip4(udp(6697, hello)) << QByteArray();
        QTest::newRow("v4 tcp to the port") << false << ip4(udp(6696, hello), 6) << QByteArray();
        // Offset 0 with more to follow: the UDP header is present, so the 50 bytes at hand come
        // out although 1000 were announced.
        QTest::newRow("v4 first fragment")
            << false << ip4(udp(6696, QByteArray(50, 'f'), 8 + 1000), 17, 0x2000)
            << QByteArray(50, 'f');
        // Offset 1 means 8 bytes into the datagram. The bytes look like a UDP header for port
        // 6696, but in a later fragment they are data and must not be read as one.
        QTest::newRow("v4 later fragment")
            << false << ip4(udp(6696, hello), 17, 0x2000 | 1) << QByteArray();
        // 185 units of 8 bytes, offset 1480, with no more to follow.
        QTest::newRow("v4 last fragment")
            << false << ip4(udp(6696, hello), 17, 185) << QByteArray();
        // The packet has 5028 bytes and the buffer takes 4096. Less 20 for IP and 8 for UDP, 4068
        // bytes of payload remain.
        QTest::newRow("v4 longer than the buffer")
            << false << ip4(udp(6696, QByteArray(5000, 'z'))) << QByteArray(4096 - 28, 'z');

        QTest::newRow("v6 plain") << true << ip6(udp(6696, hello)) << hello;
        QTest::newRow("v6 wrong udp checksum")
            << true << ip6(udp(6696, hello, -1, 0xdead)) << hello;
        QTest::newRow("v6 udp length beyond capture")
            << true << ip6(udp(6696, QByteArray(20, 'a'), 8 + 100)) << QByteArray(20, 'a');
        QTest::newRow("v6 udp length short of data")
            << true << ip6(udp(6696, "abcdef", 8 + 3)) << QByteArray("abc");
        QTest::newRow("v6 udp length 8") << true << ip6(udp(6696, "abc", 8)) << QByteArray();
        QTest::newRow("v6 udp length 4") << true << ip6(udp(6696, "abc", 4)) << QByteArray();
        // 40 bytes of IPv6 and 7 of UDP, again one short of a header.
        QTest::newRow("v6 47 bytes") << true << ip6(udp(6696, "").left(7)) << QByteArray();
        QTest::newRow("v6 other port") << true << ip6(udp(6697, hello)) << QByteArray();
        QByteArray hopByHop("\x11\x00\x01\x04\x00\x00\x00\x00", 8); // next header UDP, PadN
        // UDP is no longer the next header straight after the fixed 40 bytes, and such a packet
        // gives nothing.
        QTest::newRow("v6 extension header first")
            << true << ip6(hopByHop + udp(6696, hello), 0) << QByteArray();
        // The IPv6 header is 20 bytes longer than the IPv4 one, so 4096 - 48 = 4048 bytes remain.
        QTest::newRow("v6 longer than the buffer")
            << true << ip6(udp(6696, QByteArray(5000, 'z'))) << QByteArray(4096 - 48, 'z');
    }
    void packetOddFrames() {
        QFETCH(bool, ipv6);
        QFETCH(QByteArray, packet);
        QFETCH(QByteArray, payload);
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));

        // The hand-made IPv6 packets are addressed to the group, so they take its Ethernet
        // address; the IPv4 ones go straight to bab0.
        QVERIFY(sendFrame(raw, peer0, ipv6, ipv6 ? kGroupMac6 : bab0Mac, packet));
        QVERIFY(sendMarker(ipv6));
        QTRY_VERIFY_WITH_TIMEOUT(heard(spy, "marker"), 5000);
        const QList<Received> got = received(spy);
        if (payload.isNull()) {
            // Only the marker may have come out. On failure the payloads are shown.
            QVERIFY2(got.size() == 1, payloads(spy).constData());
            return;
        }
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].payload, payload);
        QCOMPARE(got[0].ifindex, bab0);
        QCOMPARE(got[0].from, ipv6 ? kCrafted6 : QHostAddress(kPeer4));
    }

    void packetInterfacesAndGroups() {
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        // To the kernel index 0 means every interface: such indexes open nothing.
        QCOMPARE(src->setInterfaces({0, -1}), QSet<int>());
        QVERIFY(packetSockets().isEmpty());
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        // Remembered to show below that later calls keep these very sockets.
        const QByteArrayList v4 = inodesOn(bab0, ETH_P_IP);
        const QByteArrayList v6 = inodesOn(bab0, ETH_P_IPV6);
        QCOMPARE(v4.size(), 1);
        QCOMPARE(v6.size(), 1);
        QVERIFY(linkGroups(QStringLiteral("bab0")).contains(kMac4));
        QVERIFY(linkGroups(QStringLiteral("bab0")).contains(kMac6));
        QVERIFY(!linkGroups(QStringLiteral("bab1")).contains(kMac4));

        // The same set again reopens nothing.
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        QCOMPARE(inodesOn(bab0, ETH_P_IP), v4);
        QCOMPARE(inodesOn(bab0, ETH_P_IPV6), v6);
        // One socket for IPv4 and one for IPv6 on the single interface; two interfaces make four.
        QCOMPARE(packetSockets().size(), 2);

        // A second interface leaves the first untouched; an unknown index is skipped.
        QCOMPARE(src->setInterfaces({bab0, bab1, 999999}), QSet<int>({bab0, bab1}));
        QCOMPARE(inodesOn(bab0, ETH_P_IP), v4);
        QCOMPARE(inodesOn(bab1, ETH_P_IP).size(), 1);
        QCOMPARE(inodesOn(bab1, ETH_P_IPV6).size(), 1);
        QCOMPARE(packetSockets().size(), 4);

        QCOMPARE(src->setInterfaces({bab1}), QSet<int>({bab1}));
        QVERIFY(inodesOn(bab0, ETH_P_IP).isEmpty());
        // Giving up an interface has to drop its groups as well, or the link would go on accepting
        // their frames.
        QVERIFY(!linkGroups(QStringLiteral("bab0")).contains(kMac4));
        QVERIFY(!linkGroups(QStringLiteral("bab0")).contains(kMac6));
        QVERIFY(linkGroups(QStringLiteral("bab1")).contains(kMac6));

        QCOMPARE(src->setInterfaces({}), QSet<int>());
        QVERIFY(packetSockets().isEmpty());
        QVERIFY(!linkGroups(QStringLiteral("bab1")).contains(kMac4));

        QCOMPARE(src->setInterfaces({bab0, bab1}), QSet<int>({bab0, bab1}));
        // close() must release everything without an empty setInterfaces() before it.
        src->close();
        QVERIFY(packetSockets().isEmpty());
        QVERIFY(!linkGroups(QStringLiteral("bab0")).contains(kMac4));

        // The source can be used again after close(), and deleting it while it listens must
        // release the sockets too.
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        src.reset();
        QVERIFY(packetSockets().isEmpty());
    }

    void packetIpv6FailureKeepsIpv4() {
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        // Declared outside the block because the limit has to be lifted before the checks: reading
        // /proc/net/packet takes a descriptor as well.
        QSet<int> listening;
        {
            OneMoreDescriptor limit; // the IPv4 socket gets it, the IPv6 one does not
            QVERIFY(limit.isValid());
            listening = src->setInterfaces({bab0});
        }
        // One working family is enough for the interface to count as listened on.
        QCOMPARE(listening, QSet<int>({bab0}));
        QCOMPARE(inodesOn(bab0, ETH_P_IP).size(), 1);
        QVERIFY(inodesOn(bab0, ETH_P_IPV6).isEmpty());
        QVERIFY(linkGroups(QStringLiteral("bab0")).contains(kMac4));
        QVERIFY(!linkGroups(QStringLiteral("bab0")).contains(kMac6));

        // Nothing is there to receive this, so the IPv4 marker stays the only datagram.
        QVERIFY(sendUdp6(udp6, kGroup6, peer0, 6696, "group6"));
        QVERIFY(sendMarker(false));
        QTRY_VERIFY_WITH_TIMEOUT(heard(spy, "marker"), 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1);
    }

    void packetReceiverMovesTheSource() {
        // A receiver moves the source from bab0 to bab1 while bab0 has more queued. The new
        // sockets get the old descriptor numbers, so the old read loop must not go on.
        std::unique_ptr<babel::DatagramSource> src(createPacketBabelSource(nullptr));
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        bool moved = false;
        // Connected after the spy, so each datagram is recorded before the source is moved.
        // `moved` is set first because the datagram from bab1 comes through here again and must
        // not move the source a second time.
        connect(src.get(), &babel::DatagramSource::datagram, src.get(), [&] {
            if (moved)
                return;
            moved = true;
            src->setInterfaces({});
            src->setInterfaces({bab1});
            sendUdp4(udp4, kClient4b, 6696, "on bab1", peer1);
        });
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>({bab0}));
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "first", peer0));
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "second", peer0));
        QTRY_VERIFY_WITH_TIMEOUT(heard(spy, "on bab1"), 5000);
        QTest::qWait(100);
        const QList<Received> got = received(spy);
        // "second" was still queued in the bab0 socket and went away with it. Had the old loop
        // gone on, it would have read the new socket and reported its data under bab0.
        QCOMPARE(got.size(), 2);
        QCOMPARE(got[0].payload, QByteArray("first"));
        QCOMPARE(got[0].ifindex, bab0);
        QCOMPARE(got[1].ifindex, bab1);

        src->close();
        QVERIFY(packetSockets().isEmpty());
    }

    void udpBeforeOpen() {
        RecordingPlatform platform;
        babel::UdpDatagramSource src(&platform, nullptr);
        // Unlike the packet source, this one joins nothing until open() has made its sockets.
        QCOMPARE(src.setInterfaces({bab0}), QSet<int>());
        QVERIFY(platform.calls.isEmpty());
        src.close();
        QVERIFY(platform.calls.isEmpty());
    }

    void udpOpenFailsOnATakenPort() {
        QUdpSocket squatter;
        // DontShareAddress makes the bind exclusive, so the source cannot bind the same port
        // beside it.
        QVERIFY(
            squatter.bind(QHostAddress::AnyIPv4, babel::kBabelPort, QUdpSocket::DontShareAddress));
        RecordingPlatform platform;
        babel::UdpDatagramSource src(&platform, nullptr);
        QString error;
        QVERIFY(!src.open(&error));
        // The prefix is 17 characters long, so a longer text means the system's reason follows it.
        QVERIFY2(error.startsWith(QStringLiteral("UDP 6696 (IPv4): ")) && error.size() > 17,
                 qPrintable(error));
        QCOMPARE(src.setInterfaces({bab0}), QSet<int>());
        QVERIFY(platform.calls.isEmpty());
        squatter.close();
        // A failed open() leaves nothing behind that would block a second try.
        QVERIFY(src.open(&error));
    }

    void udpReceivesAndJoins() {
        RecordingPlatform platform;
        platform.failIpv4On = {bab1};
        auto src = std::make_unique<babel::UdpDatagramSource>(&platform, nullptr);
        QSignalSpy spy(src.get(), &babel::DatagramSource::datagram);
        QString error;
        QVERIFY2(src->open(&error), qPrintable(error));
        QVERIFY(src->open(&error));

        // bab1 is missing although its IPv6 join went through: here an interface counts only if
        // the IPv4 join succeeds too.
        QCOMPARE(src->setInterfaces({bab0, bab1}), QSet<int>({bab0}));
        // Two interfaces times two families.
        QCOMPARE(platform.calls.size(), 4);
        qintptr fd4 = -1;
        qintptr fd6 = -1;
        // The recorded calls are how the test learns the source's descriptors. Every call must be
        // a join and they must name exactly one socket for each family, which the checks below
        // settle.
        for (const JoinCall& c : std::as_const(platform.calls)) {
            QVERIFY(c.join);
            (c.ipv6 ? fd6 : fd4) = c.socket;
        }
        QVERIFY(fd4 >= 0 && fd6 >= 0 && fd4 != fd6);
        for (int i : {bab0, bab1}) {
            QVERIFY(platform.calls.contains(JoinCall{fd4, false, i, true}));
            QVERIFY(platform.calls.contains(JoinCall{fd6, true, i, true}));
        }

        // The IPv4 join on bab1 failed, so the next call asks again.
        platform.calls.clear();
        // bab0 is complete and is not asked for again. On bab1 both families are repeated, not
        // only the one that failed.
        QCOMPARE(src->setInterfaces({bab0, bab1}), QSet<int>({bab0}));
        QCOMPARE(platform.calls,
                 QList<JoinCall>({{fd4, false, bab1, true}, {fd6, true, bab1, true}}));

        QVERIFY(sendUdp4(udp4, kGroup4.toIPv4Address(), 6696, "group", peer0));
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "unicast", peer0));
        QVERIFY(sendUdp6(udp6, kGroup6, peer0, 6696, "group6"));
        QUdpSocket local;
        // Unlike the packet source, this one also hears the computer itself. The datagram comes in
        // over the loopback interface, index 1.
        QVERIFY(local.writeDatagram("loopback", QHostAddress::LocalHost, 6696) == 8);
        QVERIFY(local.writeDatagram("loopback6", QHostAddress::LocalHostIPv6, 6696) == 9);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 5, 5000);
        QMap<QByteArray, Received> got;
        for (const Received& r : received(spy))
            got.insert(r.payload, r);
        QCOMPARE(got["group"].ifindex, bab0);
        QCOMPARE(got["group"].from, QHostAddress(kPeer4));
        QCOMPARE(got["group"].from.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(got["unicast"].ifindex, bab0);
        QCOMPARE(got["unicast"].from, QHostAddress(kPeer4));
        QCOMPARE(got["group6"].ifindex, bab0);
        // The conversion strips any scope from the address, so that it compares equal to the plain
        // one read from `ip`.
        QCOMPARE(QHostAddress(got["group6"].from.toIPv6Address()), peerLinkLocal);
        QCOMPARE(got["loopback"].ifindex, 1);
        QCOMPARE(got["loopback"].from, QHostAddress(QHostAddress::LocalHost));
        QCOMPARE(got["loopback6"].ifindex, 1);
        QCOMPARE(got["loopback6"].from, QHostAddress(QHostAddress::LocalHostIPv6));

        // Leaving bab0 leaves both groups there; its group traffic stops.
        platform.calls.clear();
        // Empty, because IPv4 on bab1 is still set to fail.
        QCOMPARE(src->setInterfaces({bab1}), QSet<int>());
        QVERIFY(platform.calls.contains(JoinCall{fd4, false, bab0, false}));
        QVERIFY(platform.calls.contains(JoinCall{fd6, true, bab0, false}));
        spy.clear();
        // Sent before the marker. Unicast needs no membership, so the marker still arrives, and a
        // count of 1 shows that the group datagram did not.
        QVERIFY(sendUdp4(udp4, kGroup4.toIPv4Address(), 6696, "left group", peer0));
        QVERIFY(sendUdp4(udp4, kClient4, 6696, "marker", peer0));
        QTRY_VERIFY_WITH_TIMEOUT(heard(spy, "marker"), 5000);
        QCOMPARE(spy.count(), 1);

        // close() leaves what is joined and gives the port back at once.
        platform.failIpv4On.clear();
        QCOMPARE(src->setInterfaces({bab1}), QSet<int>({bab1}));
        platform.calls.clear();
        src->close();
        // IPv4 first, then IPv6, on the descriptors that were used to join.
        QCOMPARE(platform.calls,
                 QList<JoinCall>({{fd4, false, bab1, false}, {fd6, true, bab1, false}}));
        QUdpSocket after;
        // An exclusive bind succeeds only if the source has really let go of the port, without
        // waiting for the event loop.
        QVERIFY(after.bind(QHostAddress::AnyIPv4, babel::kBabelPort, QUdpSocket::DontShareAddress));
        QCOMPARE(src->setInterfaces({bab0}), QSet<int>());
        src.reset();
    }

    void udpCloseFromAReceiver() {
        RecordingPlatform platform;
        babel::UdpDatagramSource src(&platform, nullptr);
        QSignalSpy spy(&src, &babel::DatagramSource::datagram);
        // The spy was connected earlier, so it records the datagram before close() runs. Both
        // datagrams are queued before the event loop starts, and the second must not come out of a
        // closed source.
        connect(&src, &babel::DatagramSource::datagram, &src, [&src] { src.close(); });
        QVERIFY(src.open(nullptr));
        QUdpSocket local;
        QCOMPARE(local.writeDatagram("first", QHostAddress::LocalHost, 6696), 5);
        QCOMPARE(local.writeDatagram("second", QHostAddress::LocalHost, 6696), 6);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QTest::qWait(100);
        QCOMPARE(spy.count(), 1);
        QUdpSocket after;
        QVERIFY(after.bind(QHostAddress::AnyIPv4, babel::kBabelPort, QUdpSocket::DontShareAddress));
    }

    void udpMappedSenderIsPlainIpv4() {
        // The source binds its IPv6 socket to IPv6 only, so an IPv4 sender in IPv6 form cannot
        // reach it on Linux. Put a dual-stack socket in its place to see what it emits then.
        RecordingPlatform platform;
        babel::UdpDatagramSource src(&platform, nullptr);
        QSignalSpy spy(&src, &babel::DatagramSource::datagram);
        QVERIFY(src.open(nullptr));
        // Index 1 is the loopback interface. The call is made only so that the platform records
        // the IPv6 descriptor.
        src.setInterfaces({1});
        qintptr fd6 = -1;
        for (const JoinCall& c : std::as_const(platform.calls))
            if (c.ipv6)
                fd6 = c.socket;
        QVERIFY(fd6 >= 0);

        // Non-blocking, so that a read with nothing waiting returns instead of hanging the test.
        const int dual = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int off = 0;
        // Must be set before bind(); it lets the socket take IPv4 senders in mapped form.
        QVERIFY(::setsockopt(dual, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0);
        sockaddr_in6 any{};
        any.sin6_family = AF_INET6;
        // Not 6696, which the source itself still holds.
        any.sin6_port = htons(6697);
        QVERIFY(::bind(dual, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0);
        // The new socket takes over the old number, so the source goes on using its descriptor and
        // now reads from the dual-stack socket.
        QVERIFY(::dup2(dual, int(fd6)) == int(fd6));
        ::close(dual);

        QUdpSocket sender;
        QVERIFY(sender.bind(QHostAddress(QStringLiteral("127.0.0.12")), 0));
        QVERIFY(sender.writeDatagram("mapped", QHostAddress::LocalHost, 6697) == 6);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        const QHostAddress from = spy.first().at(1).value<QHostAddress>();
        QCOMPARE(from.protocol(), QAbstractSocket::IPv4Protocol);
        QCOMPARE(from, QHostAddress(QStringLiteral("127.0.0.12")));
    }
};

QTEST_GUILESS_MAIN(TestBabelSources)
#include "tst_babel_sources.moc"
