/*
 * Tests the ICMP prober over a veth pair: a prober made by createIcmpProber() sends echo requests
 * from this namespace, and a raw socket in a second namespace reads them and answers with
 * hand-built ICMP messages. The tests read what was sent from the responder and what was accepted
 * from the prober's replied signal, carrying the sequence number and round-trip time. The
 * namespace, responder socket and veth are made once in initTestCase() and shared by the cases,
 * while the probers are local to each case. Reading the responder does not run the event loop;
 * waiting on the signal spy does, and that is when the prober's signals arrive.
 */
#include "core/platform.h"
#include "core/prober.h"
#include "support/testsupport.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

using namespace qelmor;
using testsupport::Netns;

namespace {

// Addresses are held in host byte order, as next() assembles them, so the two can be compared
// directly; send() converts with htonl().
constexpr quint32 kLocal = 0xC0000201;  // 192.0.2.1, ours on "qelmor"
constexpr quint32 kLocal2 = 0xC0000203; // 192.0.2.3, ours too
constexpr quint32 kRemote = 0xC0000202; // 192.0.2.2, the responder

// The Internet checksum: the one's complement of the one's complement sum of big-endian 16-bit
// words. An echo reply with identifier 0x1234 and sequence 1 sums to 0x1235 and gives 0xEDCA. The
// length must be even, since a last odd byte would not be counted; the one caller passes 16.
quint16 checksum(const unsigned char* p, int len) {
    quint32 sum = 0;
    for (int i = 0; i + 1 < len; i += 2)
        sum += static_cast<quint32>(p[i] << 8 | p[i + 1]);
    // Carries above 16 bits are added back in, so 0x1FFFE becomes 0xFFFF. One pass can produce a
    // new carry, hence the loop.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<quint16>(~sum);
}

// The fields of a received echo request, in host byte order. Tests send ident and seq back to
// build a matching reply, or alter them to build a wrong one.
struct Request {
    quint32 src = 0;
    quint16 ident = 0;
    quint16 seq = 0;
};

// A raw ICMP socket in the responder's namespace that reads the prober's requests and answers
// them with whatever the test crafts (the kernel's own echo replies are switched off there).
class Responder {
public:
    // A socket stays in the network namespace it was created in, so entering is needed just for
    // the socket() call and the object can be used from the test's own namespace afterwards. If
    // entering or opening fails, m_fd stays -1 and isValid() tells.
    explicit Responder(const QString& ns) {
        testsupport::EnterNetns in(ns);
        if (in.isValid())
            m_fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    }
    ~Responder() {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool isValid() const { return m_fd >= 0; }

    // The next echo request, waiting at most timeoutMs.
    bool next(Request* r, int timeoutMs = 3000) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeoutMs) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(timeoutMs - t.elapsed())) <= 0)
                return false;
            unsigned char buf[1500];
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            // A raw IPv4 socket delivers the IP header too, and its length varies with options:
            // the low four bits of byte 0 count 32-bit words. 0x45 gives 5 * 4 = 20, so the ICMP
            // type is at buf[20], the identifier at 24 and the sequence at 26.
            const int hl = (buf[0] & 0x0F) * 4;
            // The socket sees other ICMP traffic of the namespace as well. Anything too short for
            // the 8-byte ICMP header, or not of type 8 (echo request), is passed over and the wait
            // goes on.
            if (n < hl + 8 || buf[hl] != 8)
                continue;
            // The source address is bytes 12 to 15 of the IP header: C0 00 02 01 becomes
            // 0xC0000201. The first byte is widened to unsigned before the shift, because 0xC0 <<
            // 24 does not fit a signed int.
            r->src = static_cast<quint32>(buf[12]) << 24 | buf[13] << 16 | buf[14] << 8 | buf[15];
            r->ident = static_cast<quint16>(buf[hl + 4] << 8 | buf[hl + 5]);
            r->seq = static_cast<quint16>(buf[hl + 6] << 8 | buf[hl + 7]);
            return true;
        }
        return false;
    }
    // Drops requests already queued.
    void flush() {
        Request r;
        while (next(&r, 0)) {
        }
    }

    // Builds an 8-byte ICMP header followed by 8 zero bytes of payload; the kernel adds the IP
    // header. The type is free, so that a test can put a valid identifier and sequence into a
    // message that is not an echo reply.
    void send(quint8 type, quint16 ident, quint16 seq, quint32 to = kLocal) {
        unsigned char msg[16] = {};
        msg[0] = type;
        msg[4] = static_cast<unsigned char>(ident >> 8);
        msg[5] = static_cast<unsigned char>(ident);
        msg[6] = static_cast<unsigned char>(seq >> 8);
        msg[7] = static_cast<unsigned char>(seq);
        // The sum is taken while its own field, bytes 2 and 3, is still zero, as the protocol
        // requires; filling the field first would give a wrong checksum and the message would be
        // dropped before it tests anything.
        const quint16 sum = checksum(msg, sizeof msg);
        msg[2] = static_cast<unsigned char>(sum >> 8);
        msg[3] = static_cast<unsigned char>(sum);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(to);
        sendto(m_fd, msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    void reply(quint16 ident, quint16 seq, quint32 to = kLocal) { send(0, ident, seq, to); }

private:
    int m_fd = -1;
};

// Takes CAP_NET_RAW out of this thread's effective set for its lifetime (capabilities are per
// thread, and the permitted set keeps it, so it comes back).
class WithoutRawCapability {
public:
    WithoutRawCapability() {
        // Version 3 describes capabilities as two 32-bit halves, which is why m_saved has two
        // elements. A pid of 0 means the calling thread.
        m_hdr.version = _LINUX_CAPABILITY_VERSION_3;
        m_hdr.pid = 0;
        if (syscall(SYS_capget, &m_hdr, m_saved) != 0)
            return;
        __user_cap_data_struct less[2] = {m_saved[0], m_saved[1]};
        // CAP_TO_INDEX picks the half and CAP_TO_MASK the bit in it. Clearing the permitted bit as
        // well would make the restore in the destructor fail.
        less[CAP_TO_INDEX(CAP_NET_RAW)].effective &= ~CAP_TO_MASK(CAP_NET_RAW);
        m_ok = syscall(SYS_capset, &m_hdr, less) == 0;
    }
    ~WithoutRawCapability() {
        // Restores just what was changed: when capget or capset failed, m_saved may hold nothing
        // usable and must not be written back.
        if (m_ok)
            syscall(SYS_capset, &m_hdr, m_saved);
    }
    bool isValid() const { return m_ok; }

private:
    __user_cap_header_struct m_hdr{};
    __user_cap_data_struct m_saved[2] = {};
    bool m_ok = false;
};

bool writeSysctl(const QString& path, const QByteArray& value) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(value) == value.size();
}

// Returns an empty array when the file cannot be read; cleanupTestCase() takes that as nothing to
// restore. Trimming removes the newline the kernel appends.
QByteArray readSysctl(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// The range of group ids whose processes may open ICMP datagram sockets. The last three cases
// change it to allow or forbid that socket type.
const QString kPingRange = QStringLiteral("/proc/sys/net/ipv4/ping_group_range");

} // namespace

// Cases run in the order they are declared and share one veth, so a case that drops the tunnel
// must build it again before it ends. Changes to the ping group range last until
// cleanupTestCase().
class TestProber : public QObject {
    Q_OBJECT

    std::unique_ptr<Netns> resp;
    std::unique_ptr<Responder> responder;
    QByteArray savedPingRange;

    // The tunnel stand-in: a veth named like the tunnel, its peer in the responder's namespace.
    bool makeTunnel(QString* why) {
        // Deleting one end of a veth deletes the other too, so dropTunnel() followed by this call
        // rebuilds both ends and their addresses. The responder's socket is tied to its namespace,
        // not to pr0, and goes on working.
        if (!testsupport::makeVeth(QString::fromLatin1(kInterfaceName), QString(),
                                   QStringLiteral("pr0"), resp->name(), why))
            return false;
        return testsupport::runOk({"ip", "addr", "add", "192.0.2.1/24", "dev", kInterfaceName},
                                  why) &&
               testsupport::runOk({"ip", "addr", "add", "192.0.2.3/24", "dev", kInterfaceName},
                                  why) &&
               resp->execOk({"ip", "addr", "add", "192.0.2.2/24", "dev", "pr0"}, why);
    }
    bool dropTunnel(QString* why) {
        return testsupport::runOk({"ip", "link", "del", kInterfaceName}, why);
    }

    // Sends seq and has the responder answer it correctly; true when the prober reports it.
    bool roundTrip(Prober* p, QSignalSpy* spy, quint16 seq, quint32 src = kLocal) {
        // The spy may already hold signals from earlier round trips, so the check is for exactly
        // one more. The first request read must be this one; an unexpected request queued ahead of
        // it makes the round trip fail.
        const int before = spy->count();
        p->send(kRemote, src, seq);
        Request r;
        if (!responder->next(&r) || r.seq != seq || r.src != src)
            return false;
        responder->reply(r.ident, r.seq, src);
        return spy->wait(3000) && spy->count() == before + 1 &&
               spy->last().at(0).value<quint16>() == seq;
    }

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        resp = std::make_unique<Netns>(QStringLiteral("resp"));
        QVERIFY(resp->isValid());
        QString why;
        // The responder's kernel would otherwise answer the requests itself, correctly, and the
        // tests could not control which replies the prober sees.
        QVERIFY2(resp->execOk({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}, &why),
                 qPrintable(why));
        responder = std::make_unique<Responder>(resp->name());
        QVERIFY(responder->isValid());
        QVERIFY2(makeTunnel(&why), qPrintable(why));
        // Read before a case writes the setting, so that the original value is what gets restored.
        savedPingRange = readSysctl(kPingRange);
    }

    void cleanupTestCase() {
        if (!savedPingRange.isEmpty())
            writeSysctl(kPingRange, savedPingRange);
        // Closed before the namespace object goes, since an open socket keeps its network
        // namespace alive.
        responder.reset();
        resp.reset();
    }

    void init() {
        if (responder)
            responder->flush();
    }

    void replyMatching() {
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        p->send(kRemote, kLocal, 7);
        Request r;
        QVERIFY(responder->next(&r));
        QCOMPARE(r.seq, quint16(7));
        // With the raw socket the identifier is the low 16 bits of the process id, which
        // noSocketAtAll() relies on to forge replies.
        QCOMPARE(r.ident, static_cast<quint16>(getpid()));
        QCOMPARE(r.src, kLocal);
        responder->reply(r.ident, r.seq);
        QVERIFY(spy.wait(3000));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).value<quint16>(), quint16(7));
        const int rtt = spy.at(0).at(1).toInt();
        QVERIFY2(rtt >= 0 && rtt < 3000, qPrintable(QString::number(rtt)));
    }

    // Each row answers probe 1 wrongly; probe 2's correct reply then proves that the wrong one
    // has been read and skipped.
    void repliesSkipped_data() {
        // The columns describe the wrong message: its ICMP type, an offset added to the real
        // identifier, its sequence number, and whether probe 1 gets a correct reply beforehand.
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("identDelta");
        QTest::addColumn<int>("seq");
        QTest::addColumn<bool>("answerFirst");
        QTest::newRow("foreign identifier") << 0 << 1 << 1 << false;
        QTest::newRow("echo request") << 8 << 0 << 1 << false;
        QTest::newRow("destination unreachable") << 3 << 0 << 1 << false;
        QTest::newRow("never sent") << 0 << 0 << 999 << false;
        QTest::newRow("duplicate") << 0 << 0 << 1 << true;
    }
    void repliesSkipped() {
        QFETCH(int, type);
        QFETCH(int, identDelta);
        QFETCH(int, seq);
        QFETCH(bool, answerFirst);
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        p->send(kRemote, kLocal, 1);
        // Both probes are pending before a reply is sent, so sequence 1 is refused for the row's
        // reason and not because it was unknown.
        p->send(kRemote, kLocal, 2);
        Request r1, r2;
        QVERIFY(responder->next(&r1));
        QVERIFY(responder->next(&r2));
        if (answerFirst) {
            responder->reply(r1.ident, 1);
            QVERIFY(spy.wait(3000));
            QCOMPARE(spy.count(), 1);
        }
        // In the "duplicate" row the first correct answer has been counted, so before is 1 and the
        // final count must be 2; in the other rows it goes from 0 to 1.
        const int before = spy.count();
        responder->send(static_cast<quint8>(type), static_cast<quint16>(r1.ident + identDelta),
                        static_cast<quint16>(seq));
        responder->reply(r2.ident, 2);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), before + 1, 3000);
        QCOMPARE(spy.last().at(0).value<quint16>(), quint16(2));
        // Gives a wrongly accepted message time to raise a late signal before the count is checked
        // again.
        QTest::qWait(50);
        QCOMPARE(spy.count(), before + 1);
    }

    // With more than 16 waiting, the oldest request goes, also across the 16-bit wrap.
    void evictsOldestBySendTime() {
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        QList<quint16> sent;
        // The last value is 65530 + 16 = 65546, which wraps to 10. The oldest request is 65530
        // while the smallest number is 0, so evicting by number would drop the wrong one and fail
        // the final comparison.
        for (int i = 0; i < 17; ++i)
            sent << static_cast<quint16>(65530 + i); // 65530 .. 65535, 0 .. 10
        for (quint16 s : sent)
            p->send(kRemote, kLocal, s);
        QList<quint16> seen;
        Request r;
        while (seen.size() < sent.size() && responder->next(&r))
            seen << r.seq;
        // Confirms that the 17 requests really left, in order; otherwise a missing answer could
        // come from a lost request and not from eviction.
        QCOMPARE(seen, sent);
        // Answered in send order: the evicted one is skipped, the last one ends the batch.
        for (quint16 s : sent)
            responder->reply(r.ident, s);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 16, 3000);
        QTest::qWait(50);
        QCOMPARE(spy.count(), 16);
        QList<quint16> answered;
        for (const auto& args : spy)
            answered << args.at(0).value<quint16>();
        QCOMPARE(answered, sent.mid(1));
    }

    void rebindsSource() {
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        Request r;
        p->send(kRemote, kLocal, 1);
        QVERIFY(responder->next(&r));
        QCOMPARE(r.src, kLocal);
        // The prober lives on while the source changes; the address is checked in the IP header
        // the responder received, not in what was passed to send().
        p->send(kRemote, kLocal2, 2);
        QVERIFY(responder->next(&r));
        QCOMPARE(r.src, kLocal2);
        QCOMPARE(r.seq, quint16(2));
    }

    // The binding follows the tunnel when it is re-created with a new interface index.
    void followsRecreatedTunnel() {
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        QVERIFY(roundTrip(p.get(), &spy, 1));
        const unsigned oldIndex = if_nametoindex(kInterfaceName);
        QString why;
        QVERIFY2(dropTunnel(&why), qPrintable(why));
        QVERIFY2(makeTunnel(&why), qPrintable(why));
        // Without a new index the case would prove nothing, as a binding to the old index would
        // still fit.
        QVERIFY(if_nametoindex(kInterfaceName) != oldIndex);
        QVERIFY(roundTrip(p.get(), &spy, 2));
        QVERIFY(roundTrip(p.get(), &spy, 3));
    }

    // A prober made while there is no tunnel sends nothing, and binds once the tunnel exists.
    // The decoy route sends anything unbound to the responder's address into lo.
    void bindsOnceTunnelExists() {
        QString why;
        QVERIFY2(dropTunnel(&why), qPrintable(why));
        std::unique_ptr<Prober> p(createIcmpProber(nullptr));
        QSignalSpy spy(p.get(), &Prober::replied);
        p->send(kRemote, kLocal, 1);
        QVERIFY2(makeTunnel(&why), qPrintable(why));
        // A /32 route wins over the veth's /24 for an unbound socket, so the request would go into
        // lo and never reach the responder. A socket bound to the tunnel interface does not use
        // it.
        QVERIFY2(testsupport::runOk({"ip", "route", "add", "192.0.2.2/32", "dev", "lo"}, &why),
                 qPrintable(why));
        const bool through = roundTrip(p.get(), &spy, 2);
        // Removed before the result is checked, because a failing QVERIFY returns at once and
        // would leave the decoy route for later cases.
        testsupport::run({"ip", "route", "del", "192.0.2.2/32", "dev", "lo"});
        QVERIFY(through);
        QCOMPARE(spy.count(), 1);
    }

    // Without the raw-network capability the ICMP datagram socket serves, where the ping group
    // range allows it; the kernel picks the identifier and delivers only matching replies.
    void datagramSocket() {
        // This range covers the test's group, whatever it is, so a datagram socket is permitted
        // without the capability.
        QVERIFY(writeSysctl(kPingRange, "0 2147483647"));
        std::unique_ptr<Prober> p;
        {
            WithoutRawCapability noRaw;
            QVERIFY(noRaw.isValid());
            // Proves that the raw socket is really refused here; if it were not, the prober could
            // take it and the case would test the wrong path.
            QCOMPARE(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), -1);
            p.reset(createIcmpProber(nullptr));
        }
        QSignalSpy spy(p.get(), &Prober::replied);
        p->send(kRemote, kLocal, 5);
        p->send(kRemote, kLocal, 6);
        Request r5, r6;
        QVERIFY(responder->next(&r5));
        QVERIFY(responder->next(&r6));
        QCOMPARE(r5.seq, quint16(5));
        QCOMPARE(r5.src, kLocal);
        responder->reply(r5.ident, 999);                         // never sent
        responder->reply(static_cast<quint16>(r5.ident + 1), 5); // not this socket's
        responder->send(3, r5.ident, 5);                         // not an echo reply
        // Sent after the three wrong messages, so one signal, for sequence 6, shows that they were
        // read past or never delivered.
        responder->reply(r5.ident, 6);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 3000);
        QCOMPARE(spy.at(0).at(0).value<quint16>(), quint16(6));
        // Probe 5 must still be pending: neither the wrong messages carrying its number nor the
        // earlier answer to 6 may have used it up.
        responder->reply(r5.ident, 5);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 3000);
        QCOMPARE(spy.at(1).at(0).value<quint16>(), quint16(5));
    }

    // Re-enrolment gives the tunnel a new address. The kernel binds a datagram socket only once,
    // so the prober must go on from a fresh one to get replies again.
    void datagramSocketFollowsNewSource() {
        QVERIFY(writeSysctl(kPingRange, "0 2147483647"));
        std::unique_ptr<Prober> p;
        {
            WithoutRawCapability noRaw;
            QVERIFY(noRaw.isValid());
            p.reset(createIcmpProber(nullptr));
        }
        QSignalSpy spy(p.get(), &Prober::replied);
        QVERIFY(roundTrip(p.get(), &spy, 1, kLocal));
        QVERIFY(roundTrip(p.get(), &spy, 2, kLocal2));
        // The same source twice in a row checks that the prober stays usable after the switch; the
        // next step goes back to the first address, so a change must work more than once.
        QVERIFY(roundTrip(p.get(), &spy, 3, kLocal2));
        QVERIFY(roundTrip(p.get(), &spy, 4, kLocal));
        QCOMPARE(spy.count(), 4);
    }

    // Neither socket: the prober is inert.
    void noSocketAtAll() {
        // A range whose lower end is above its upper end contains no group, so datagram sockets
        // are refused as well.
        QVERIFY(writeSysctl(kPingRange, "1 0"));
        std::unique_ptr<Prober> inert;
        {
            WithoutRawCapability noRaw;
            QVERIFY(noRaw.isValid());
            inert.reset(createIcmpProber(nullptr));
        }
        QSignalSpy inertSpy(inert.get(), &Prober::replied);
        inert->send(kRemote, kLocal, 41);
        std::unique_ptr<Prober> marker(createIcmpProber(nullptr));
        QSignalSpy spy(marker.get(), &Prober::replied);
        // The marker is made after the capability has come back. Its request must be the first one
        // the responder reads, so a request 41 from the inert prober would fail this round trip.
        QVERIFY(roundTrip(marker.get(), &spy, 42));
        // Forged replies with the identifier a raw prober would use: one for the sequence given to
        // the inert prober, one that was not sent at all. Neither may make it signal.
        responder->reply(static_cast<quint16>(getpid()), 41);
        responder->reply(static_cast<quint16>(getpid()), 43);
        QTest::qWait(100);
        QCOMPARE(inertSpy.count(), 0);
    }
};

// Supplies a main() with a QCoreApplication, whose event loop the signal waits need, and without a
// display.
QTEST_GUILESS_MAIN(TestProber)
#include "tst_prober.moc"
