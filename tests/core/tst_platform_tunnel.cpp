#include "core/platform.h"
#include "core/prober.h"
#include "core/route.h"
#include "core/wgconfig.h"
#include "support/testsupport.h"
#include "support/wghub.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

using namespace qelmor;
using testsupport::WgDump;
using testsupport::WgHub;

namespace {

const QString kIf = QString::fromLatin1(kInterfaceName);
const QString kProgram = QStringLiteral("/usr/bin/wireguard-go");
const QString kSocket = QStringLiteral("/run/wireguard/qelmor.sock");
const QString kEndpoint = QStringLiteral("198.51.100.2:51820");
const QString kEndpoint2 = QStringLiteral("198.51.100.3:51820");

// A client configuration as the enrollment server writes it; 0.0.0.0/0, ::/0 and the duplicate
// must not reach the device.
QString configText(const WgHub& hub, const char* address, const QString& psk = {},
                   const QString& keepalive = QStringLiteral("25")) {
    QString t = QStringLiteral("[Interface]\n"
                               "PrivateKey = %1\n"
                               "Address = %2/24\n"
                               "\n"
                               "[Peer]\n"
                               "PublicKey = %3\n")
                    .arg(hub.clientPrivateKey(), QString::fromLatin1(address), hub.publicKey());
    if (!psk.isEmpty())
        t += QStringLiteral("PresharedKey = %1\n").arg(psk);
    t += QStringLiteral("Endpoint = hub.example.net:51820\n"
                        "AllowedIPs = 10.0.0.0/24, 192.168.7.0/24, 0.0.0.0/0, ::/0, 10.0.0.0/24\n");
    if (!keepalive.isNull())
        t += QStringLiteral("PersistentKeepalive = %1\n").arg(keepalive);
    return t;
}

const QSet<QString> kTunnelAllowed{QStringLiteral("10.0.0.0/24"), QStringLiteral("192.168.7.0/24")};

// The IPv4 addresses of a link, "a.b.c.d/len", from `ip -j`.
QSet<QString> addressesOf(const QString& ifname) {
    QSet<QString> out;
    const QJsonArray links = testsupport::ipJson({"-4", "addr", "show", "dev", ifname}).array();
    for (const QJsonValue& l : links) {
        for (const QJsonValue& a : l.toObject().value(QLatin1String("addr_info")).toArray()) {
            const QJsonObject o = a.toObject();
            out.insert(QStringLiteral("%1/%2")
                           .arg(o.value(QLatin1String("local")).toString())
                           .arg(o.value(QLatin1String("prefixlen")).toInt()));
        }
    }
    return out;
}

int indexOf(const QString& ifname) {
    return static_cast<int>(if_nametoindex(ifname.toLocal8Bit().constData()));
}

int pidfdOpen(pid_t pid) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0u));
}

// A pidfd of whoever serves the tunnel's control socket, -1 when nobody does.
int controlServerPidfd() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    qstrncpy(sa.sun_path, QFile::encodeName(kSocket).constData(), sizeof sa.sun_path);
    int pidfd = -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            pidfd = pidfdOpen(cred.pid);
    }
    close(fd);
    return pidfd;
}

// Every live wireguard-go in this test's network namespace (the hub's runs in another).
QList<int> userspaceProcessesHere() {
    QList<int> pids;
    struct stat ours {};
    if (stat("/proc/self/ns/net", &ours) != 0)
        return pids;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool num = false;
        const int pid = e.toInt(&num);
        if (!num || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget() != kProgram)
            continue;
        QFile st(QStringLiteral("/proc/%1/stat").arg(pid));
        if (st.open(QIODevice::ReadOnly)) {
            const QByteArray s = st.readAll();
            const int close = s.lastIndexOf(')');
            if (close > 0 && s.mid(close + 2, 1) == "Z")
                continue;
        }
        struct stat theirs {};
        const QByteArray ns = QFile::encodeName(QStringLiteral("/proc/%1/ns/net").arg(pid));
        if (stat(ns.constData(), &theirs) == 0 && theirs.st_ino == ours.st_ino &&
            theirs.st_dev == ours.st_dev)
            pids << pid;
    }
    return pids;
}

void verifyNoTunnel(NetPlatform& p) {
    const WgStatus s = p.wgStatus();
    QVERIFY(!s.up);
    QCOMPARE(s.ifindex, 0);
    QVERIFY(s.ifname.isEmpty());
    QCOMPARE(s.lastHandshake, 0);
    QCOMPARE(s.rx, 0u);
    QCOMPARE(s.tx, 0u);
    QVERIFY(s.endpoint.isEmpty());
}

} // namespace

// The tunnel operations of the Linux platform against a real hub (wireguard-go set up by `wg`
// in a namespace of its own); `wg show` and `ip -j` are the oracles. The cases build on each
// other in order, like the engine's own use of one tunnel.
class TestPlatformTunnel : public QObject {
    Q_OBJECT

    WgHub hub;
    std::unique_ptr<NetPlatform> platform;
    WgConfig config; // 10.0.0.201, keep-alive 25, no preshared key
    std::unique_ptr<Prober> prober;
    quint16 seq = 0;
    int removedIndex = 0;
    QSet<quint16> everSent;
    QSet<quint16> everAnswered;

    static WgConfig parsed(const QString& text) {
        QString error;
        const WgConfig c = parseWgConfig(text, &error);
        if (!error.isEmpty())
            qWarning("configuration refused: %s", qPrintable(error));
        return c;
    }

    // What the engine adds after wgApply: the tunnel routes through the interface.
    bool routeTunnel(QString* why) {
        Route r;
        r.dst = Ipv4Prefix(0x0A000000, 24);
        r.ifindex = indexOf(kIf);
        r.metric = 300;
        return platform->addRoute(r, why);
    }

    // Every wgApply makes a new peer that starts a new handshake. The hub refuses an initiation
    // that comes within 20 ms of the one before (its flood guard; the coarse time stamps also
    // count it as a replay), and the refused one is retried only 5 s later: keep that distance.
    static void paceHandshake() { QTest::qWait(50); }

    bool apply(const WgConfig& c, quint32 endpoint, QString* why) {
        paceHandshake();
        return platform->wgApply(c, endpoint, why) && routeTunnel(why);
    }

    // Echo requests to the hub until one of them is answered. A lost handshake initiation is
    // retried by WireGuard only after 5 s, so this may take a while; replies to requests of an
    // earlier call may still come in meanwhile.
    bool reachHub(Prober* p, quint32 src, int timeoutMs = 12000) {
        QSignalSpy spy(p, &Prober::replied);
        QSet<quint16> sent;
        QSet<quint16> answered;
        qsizetype seen = 0;
        // Every reply is to a request of ours, and none comes twice.
        auto check = [&] {
            for (; seen < spy.size(); ++seen) {
                const quint16 s = spy.at(seen).at(0).value<quint16>();
                if (!everSent.contains(s) || spy.at(seen).at(1).toInt() < 0 ||
                    everAnswered.contains(s))
                    return false;
                everAnswered.insert(s);
                if (sent.contains(s))
                    answered.insert(s);
            }
            return true;
        };
        QElapsedTimer t;
        t.start();
        while (answered.isEmpty() && t.elapsed() < timeoutMs) {
            sent.insert(++seq);
            everSent.insert(seq);
            p->send(WgHub::kTunnel, src, seq);
            spy.wait(500);
            if (!check())
                return false;
        }
        return !answered.isEmpty();
    }

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        QString why;
        if (!hub.start(&why)) {
            if (why.contains(QLatin1String("not installed")))
                QSKIP(qPrintable(why));
            QFAIL(qPrintable(why));
        }
        config = parsed(configText(hub, "10.0.0.201"));
        QCOMPARE(config.clientNumber, 201);
        platform.reset(createNetPlatform());
    }

    void cleanupTestCase() {
        prober.reset();
        if (platform)
            platform->wgRemove();
        platform.reset();
        hub.stop();
    }

    void withoutInterface() {
        verifyNoTunnel(*platform);
        QVERIFY(platform->wgRemove() < 0);
        platform->wgRebind(config, WgHub::kUnderlay); // nothing to rebind
        QCOMPARE(indexOf(kIf), 0);
        verifyNoTunnel(*platform);
    }

    // Created from nothing: key, one peer, allowed IPs = tunnel routes, link up, the one address.
    void applyCreates() {
        QString error = QStringLiteral("untouched");
        QVERIFY2(platform->wgApply(config, WgHub::kUnderlay, &error), qPrintable(error));
        QCOMPARE(error, QStringLiteral("untouched"));
        const QJsonArray links = testsupport::ipJson({"link", "show", "dev", kIf}).array();
        QCOMPARE(links.size(), 1);
        const QJsonObject link = links.at(0).toObject();
        QCOMPARE(link.value(QLatin1String("mtu")).toInt(), 1420);
        QVERIFY(link.value(QLatin1String("flags")).toArray().contains(QStringLiteral("UP")));
        QCOMPARE(addressesOf(kIf), QSet<QString>{QStringLiteral("10.0.0.201/32")});

        const WgDump d = testsupport::wgDump(kIf);
        QVERIFY(d.ok);
        QCOMPARE(d.privateKey, hub.clientPrivateKey());
        QCOMPARE(d.publicKey, hub.clientPublicKey());
        QCOMPARE(d.peers.size(), 1);
        QCOMPARE(d.peers[0].publicKey, hub.publicKey());
        QCOMPARE(d.peers[0].presharedKey, QStringLiteral("(none)"));
        QCOMPARE(d.peers[0].endpoint, kEndpoint);
        QCOMPARE(d.peers[0].keepalive, QStringLiteral("25"));
        QCOMPARE(d.peers[0].allowedIps, kTunnelAllowed);

        QVERIFY2(routeTunnel(&error), qPrintable(error));
        // The keep-alive starts the handshake by itself.
        QTRY_VERIFY_WITH_TIMEOUT(platform->wgStatus().lastHandshake > 0, 10000);
    }

    void statusMatchesWgShow() {
        const WgStatus a = platform->wgStatus();
        const WgDump d = testsupport::wgDump(kIf);
        const WgStatus b = platform->wgStatus();
        QVERIFY(d.ok && d.peers.size() == 1);
        QVERIFY(a.up);
        QCOMPARE(a.ifname, kIf);
        QCOMPARE(a.ifindex, indexOf(kIf));
        QCOMPARE(a.lastHandshake, d.peers[0].handshake);
        QCOMPARE(b.lastHandshake, a.lastHandshake);
        QVERIFY(a.lastHandshake <= time(nullptr) && a.lastHandshake > time(nullptr) - 60);
        QVERIFY(a.rx > 0 && a.tx > 0);
        QVERIFY2(a.rx <= d.peers[0].rx && d.peers[0].rx <= b.rx, qPrintable(QString::number(a.rx)));
        QVERIFY2(a.tx <= d.peers[0].tx && d.peers[0].tx <= b.tx, qPrintable(QString::number(a.tx)));
        QCOMPARE(a.endpoint, kEndpoint);
        QCOMPARE(d.peers[0].endpoint, a.endpoint);
    }

    void echoThroughTunnel() {
        prober.reset(platform->createProber(nullptr));
        QVERIFY(prober);
        const WgStatus before = platform->wgStatus();
        for (int i = 0; i < 3; ++i)
            QVERIFY(reachHub(prober.get(), config.address));
        const WgStatus after = platform->wgStatus();
        QVERIFY(after.tx > before.tx);
        QVERIFY(after.rx > before.rx);
    }

    // Only the endpoint moves; the hub's second address answers.
    void rebindKeepsState() {
        const WgDump before = testsupport::wgDump(kIf);
        const WgStatus a = platform->wgStatus();
        platform->wgRebind(config, WgHub::kUnderlay2);
        const WgStatus b = platform->wgStatus();
        QCOMPARE(b.endpoint, kEndpoint2);
        QCOMPARE(b.lastHandshake, a.lastHandshake);
        QVERIFY(b.rx >= a.rx && b.tx >= a.tx && b.rx > 0);
        QCOMPARE(b.ifindex, a.ifindex);
        const WgDump after = testsupport::wgDump(kIf);
        QVERIFY(before.ok && after.ok && after.peers.size() == 1);
        QCOMPARE(after.privateKey, before.privateKey);
        QCOMPARE(after.peers[0].publicKey, before.peers[0].publicKey);
        QCOMPARE(after.peers[0].presharedKey, before.peers[0].presharedKey);
        QCOMPARE(after.peers[0].keepalive, before.peers[0].keepalive);
        QCOMPARE(after.peers[0].allowedIps, before.peers[0].allowedIps);
        QCOMPARE(addressesOf(kIf), QSet<QString>{QStringLiteral("10.0.0.201/32")});
        QVERIFY(reachHub(prober.get(), config.address));
        QCOMPARE(platform->wgStatus().endpoint, kEndpoint2);
        QCOMPARE(platform->wgStatus().lastHandshake, a.lastHandshake);
    }

    // wgApply on the interface as an earlier run (a new platform object) left it.
    void reapplyAddresses_data() {
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QSet<QString>>("expected");
        QTest::newRow("own /32 kept with the others")
            << QStringList{"10.0.0.201/32", "192.0.2.9/24"} << "10.0.0.201"
            << QSet<QString>{"10.0.0.201/32", "192.0.2.9/24"};
        QTest::newRow("swap 201 -> 202")
            << QStringList{"10.0.0.201/32"} << "10.0.0.202" << QSet<QString>{"10.0.0.202/32"};
        QTest::newRow("own address with another length")
            << QStringList{"10.0.0.201/24"} << "10.0.0.201" << QSet<QString>{"10.0.0.201/32"};
        QTest::newRow("several others") << QStringList{"10.0.0.203/32", "192.0.2.9/24"}
                                        << "10.0.0.202" << QSet<QString>{"10.0.0.202/32"};
        QTest::newRow("none") << QStringList{} << "10.0.0.201" << QSet<QString>{"10.0.0.201/32"};
    }
    void reapplyAddresses() {
        QFETCH(QStringList, present);
        QFETCH(QString, address);
        QFETCH(QSet<QString>, expected);
        QString why;
        QVERIFY2(testsupport::runOk({"ip", "-4", "addr", "flush", "dev", kIf}, &why),
                 qPrintable(why));
        for (const QString& a : present)
            QVERIFY2(testsupport::runOk({"ip", "addr", "add", a, "dev", kIf}, &why),
                     qPrintable(why));
        const int index = indexOf(kIf);
        const WgConfig c = parsed(configText(hub, address.toLatin1().constData()));
        QVERIFY(c.clientNumber != 0);

        const std::unique_ptr<NetPlatform> next(createNetPlatform());
        paceHandshake();
        QVERIFY2(next->wgApply(c, WgHub::kUnderlay, &why), qPrintable(why));
        QCOMPARE(indexOf(kIf), index);
        QCOMPARE(addressesOf(kIf), expected);
        QCOMPARE(testsupport::wgDump(kIf).peers.value(0).endpoint, kEndpoint);
        QVERIFY2(routeTunnel(&why), qPrintable(why));
        QVERIFY(reachHub(prober.get(), c.address));
    }

    // The hub expects the same preshared key; each row is a fresh wgApply over the last one.
    void presharedKeyAndKeepalive_data() {
        QTest::addColumn<bool>("psk");
        QTest::addColumn<QString>("keepalive"); // null: no such line
        QTest::addColumn<QString>("shown");
        QTest::newRow("preshared key, keep-alive 25") << true << "25"
                                                      << "25";
        QTest::newRow("no preshared key, keep-alive 0") << false << "0"
                                                        << "off";
        QTest::newRow("preshared key, keep-alive off") << true << "off"
                                                       << "off";
        QTest::newRow("preshared key, keep-alive 7") << true << "7"
                                                     << "7";
        QTest::newRow("no preshared key, no keep-alive line") << false << QString() << "off";
    }
    void presharedKeyAndKeepalive() {
        QFETCH(bool, psk);
        QFETCH(QString, keepalive);
        QFETCH(QString, shown);
        const QString key = psk ? testsupport::wgGenkey() : QString();
        QString why;
        QVERIFY2(hub.setPresharedKey(key, &why), qPrintable(why));
        const WgConfig c = parsed(configText(hub, "10.0.0.201", key, keepalive));
        QVERIFY(c.clientNumber != 0);
        QVERIFY2(apply(c, WgHub::kUnderlay, &why), qPrintable(why));
        const WgDump d = testsupport::wgDump(kIf);
        QVERIFY(d.ok && d.peers.size() == 1);
        QCOMPARE(d.peers[0].presharedKey, psk ? key : QStringLiteral("(none)"));
        QCOMPARE(d.peers[0].keepalive, shown);
        QCOMPARE(d.peers[0].allowedIps, kTunnelAllowed);
        QVERIFY(reachHub(prober.get(), c.address)); // a handshake with that key
        QVERIFY(platform->wgStatus().lastHandshake > 0);
    }

    void withoutEndpoint() {
        QString why;
        QVERIFY2(hub.setPresharedKey({}, &why), qPrintable(why));
        QVERIFY2(apply(config, 0, &why), qPrintable(why));
        const WgStatus s = platform->wgStatus();
        QVERIFY(s.up);
        QVERIFY(s.endpoint.isEmpty());
        const WgDump d = testsupport::wgDump(kIf);
        QVERIFY(d.ok && d.peers.size() == 1);
        QCOMPARE(d.peers[0].endpoint, QStringLiteral("(none)"));
        QCOMPARE(d.peers[0].allowedIps, kTunnelAllowed);
        // Once the name resolves the engine applies again, with the address.
        QVERIFY2(apply(config, WgHub::kUnderlay, &why), qPrintable(why));
        QVERIFY(reachHub(prober.get(), config.address));
        // A rebind without an address leaves the endpoint as it is.
        platform->wgRebind(config, 0);
        QCOMPARE(platform->wgStatus().endpoint, kEndpoint);
        QVERIFY(reachHub(prober.get(), config.address));
    }

    // Another tool gives the peer an IPv6 endpoint; traffic still flows, no text is made of it.
    void ipv6Endpoint() {
        QString why;
        QVERIFY2(testsupport::runOk({"wg", "set", kIf, "peer", hub.publicKey(), "endpoint",
                                     QStringLiteral("[%1]:%2")
                                         .arg(QString::fromLatin1(WgHub::kUnderlay6))
                                         .arg(WgHub::kPort)},
                                    &why),
                 qPrintable(why));
        QVERIFY(reachHub(prober.get(), config.address));
        const WgStatus s = platform->wgStatus();
        const WgDump d = testsupport::wgDump(kIf);
        QVERIFY(d.ok && d.peers.size() == 1);
        QCOMPARE(d.peers[0].endpoint, QStringLiteral("[2001:db8::2]:51820"));
        QVERIFY(s.up);
        QVERIFY(s.endpoint.isEmpty());
        QCOMPARE(s.lastHandshake, d.peers[0].handshake);
        QVERIFY(s.rx > 0 && s.rx <= d.peers[0].rx);

        platform->wgRebind(config, WgHub::kUnderlay);
        QCOMPARE(platform->wgStatus().endpoint, kEndpoint);
        QVERIFY(reachHub(prober.get(), config.address));
    }

    // The interface without a peer: its own fields are set, the peer's stay empty.
    void peerRemovedElsewhere() {
        QString why;
        QVERIFY2(testsupport::runOk({"wg", "set", kIf, "peer", hub.publicKey(), "remove"}, &why),
                 qPrintable(why));
        const WgStatus s = platform->wgStatus();
        QVERIFY(s.up);
        QCOMPARE(s.ifindex, indexOf(kIf));
        QCOMPARE(s.ifname, kIf);
        QCOMPARE(s.lastHandshake, 0);
        QCOMPARE(s.rx, 0u);
        QCOMPARE(s.tx, 0u);
        QVERIFY(s.endpoint.isEmpty());
    }

    // Deleting ends everything of ours: link, control socket, userspace process.
    void removeLeavesNothing() {
        removedIndex = indexOf(kIf);
        const int pidfd = controlServerPidfd();
        QCOMPARE(platform->wgRemove(), 0);
        QCOMPARE(indexOf(kIf), 0);
        QVERIFY(!QFileInfo::exists(kSocket));
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            QCOMPARE(poll(&p, 1, 0), 1);
            close(pidfd);
        }
        QCOMPARE(userspaceProcessesHere(), QList<int>());
        QVERIFY(testsupport::ipJson({"link", "show", "dev", kIf}).array().isEmpty());
        verifyNoTunnel(*platform);
        QVERIFY(platform->wgRemove() < 0);
    }

    // A re-created tunnel has a new interface index: the prober made for the old one and one
    // made while there was no tunnel at all both follow it.
    void proberFollowsTunnel() {
        QVERIFY(prober);
        const std::unique_ptr<Prober> early(platform->createProber(nullptr));
        early->send(WgHub::kTunnel, config.address, ++seq); // no tunnel: silently nothing
        prober->send(WgHub::kTunnel, config.address, ++seq);
        QString why;
        int last = removedIndex;
        for (int round = 0; round < 2; ++round) {
            QVERIFY2(apply(config, WgHub::kUnderlay, &why), qPrintable(why));
            const int index = platform->wgStatus().ifindex;
            QVERIFY(index > 0 && index != last);
            last = index;
            QVERIFY(reachHub(prober.get(), config.address));
            QVERIFY(reachHub(early.get(), config.address));
            QCOMPARE(platform->wgRemove(), 0);
            prober->send(WgHub::kTunnel, config.address, ++seq);
        }
        QCOMPARE(userspaceProcessesHere(), QList<int>());
    }

    // The userspace process dies (its link goes with it): the tunnel reads as gone, and the next
    // wgApply starts afresh over the stale control socket.
    void userspaceProcessDied() {
        QString why;
        QVERIFY2(apply(config, WgHub::kUnderlay, &why), qPrintable(why));
        const int pidfd = controlServerPidfd();
        if (pidfd < 0) {
            platform->wgRemove();
            QSKIP("the kernel serves the tunnel");
        }
        QCOMPARE(int(syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)), 0);
        pollfd p{pidfd, POLLIN, 0};
        QCOMPARE(poll(&p, 1, 5000), 1);
        close(pidfd);
        QTRY_COMPARE_WITH_TIMEOUT(indexOf(kIf), 0, 5000);
        QVERIFY(QFileInfo::exists(kSocket)); // nobody removed it
        verifyNoTunnel(*platform);
        QVERIFY2(apply(config, WgHub::kUnderlay, &why), qPrintable(why));
        QVERIFY(reachHub(prober.get(), config.address));
        QCOMPARE(platform->wgRemove(), 0);
        QVERIFY(!QFileInfo::exists(kSocket));
        QCOMPARE(userspaceProcessesHere(), QList<int>());
    }

    // A link of that name that is not WireGuard: used as it is, and programming it fails.
    void foreignLinkOfThatName() {
        platform->wgRemove(); // in case a failed case before left the tunnel
        QString why;
        QVERIFY2(testsupport::makeVeth(kIf, {}, QStringLiteral("qelpeer"), {}, &why),
                 qPrintable(why));
        QVERIFY(!platform->wgApply(config, WgHub::kUnderlay, &why));
        QVERIFY2(why.startsWith(QLatin1String("configure qelmor: ")), qPrintable(why));
        QVERIFY(indexOf(kIf) > 0);
        QVERIFY(addressesOf(kIf).isEmpty());
        QVERIFY(!platform->wgStatus().up);
        QVERIFY2(testsupport::runOk({"ip", "link", "del", kIf}, &why), qPrintable(why));
    }

    // Neither the kernel's WireGuard nor wireguard-go (hidden in this test's mount namespace).
    void noWireGuard() {
        if (testsupport::run({"ip", "link", "add", "qwgprobe", "type", "wireguard"}).ok()) {
            testsupport::run({"ip", "link", "del", "qwgprobe"});
            QSKIP("this kernel has WireGuard");
        }
        platform->wgRemove(); // in case a failed case before left the tunnel
        const testsupport::HiddenFile hidden(kProgram);
        if (!hidden.isHidden())
            QSKIP(qPrintable(hidden.why()));
        QString error;
        QVERIFY(!platform->wgApply(config, WgHub::kUnderlay, &error));
        QCOMPARE(error, QStringLiteral("cannot create interface qelmor: Operation not supported "
                                       "(no WireGuard in the kernel?)"));
        QCOMPARE(indexOf(kIf), 0);
        QVERIFY(!QFileInfo::exists(kSocket));
        verifyNoTunnel(*platform);
        QVERIFY(platform->wgRemove() < 0);
        platform->wgRebind(config, WgHub::kUnderlay);
        QCOMPARE(indexOf(kIf), 0);
    }
};

QTEST_GUILESS_MAIN(TestPlatformTunnel)
#include "tst_platform_tunnel.moc"
