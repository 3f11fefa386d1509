/*
 * Runs babeld routers in a test mesh, records the babel packets that reach the client's interface,
 * and checks that they carry the expected announcements, retractions and relayed routes. A
 * BabelNet sets up the mesh and starts or stops its routers, while a packet source feeds one
 * shared list of received datagrams. The tests poll that list until a wanted packet turns up, and
 * use its length at a given moment to tell new packets from old ones. Listening has to begin
 * before the first router starts, or its opening packets would be missed. Packets found this way
 * can be written out as fixtures, and a last test checks the stored ones.
 */
#include "core/packet_source.h"
#include "support/babelnet.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qelmor;
using testsupport::BabelNet;

namespace {

struct Captured {
    int ifindex = 0;
    QHostAddress from;
    QByteArray payload;
};

// What the capture checks need from an Update, read with just enough of babel to choose the
// packets worth keeping (the product's parser is tested against these files, not with this).
struct Seen {
    // Set for address encoding 0. Such an entry carries a metric and router id but no prefix,
    // length or next hop, so comparing its prefix with a real one fails.
    bool wildcard = false;
    QByteArray prefix; // 4 bytes
    int plen = 0;
    quint16 metric = 0;
    QByteArray routerId;
    QByteArray nextHop;
};

// Network byte order. The quint8 casts stop bytes from 0x80 up being sign-extended where char is
// signed. The caller must know that at + 1 is inside the array. Example: 0x01 0x90 gives 400.
quint16 be16(const QByteArray& b, int at) {
    return quint16((quint8(b[at]) << 8) | quint8(b[at + 1]));
}

// Magic 42, version 2, then a body length that leaves out the 4-byte header. Bytes after the body
// are accepted, hence <= and not ==. The size test comes first so that the reads stay in range.
bool isBabel(const QByteArray& p) {
    return p.size() >= 4 && quint8(p[0]) == 42 && quint8(p[1]) == 2 && 4 + be16(p, 2) <= p.size();
}

// Each TLV as (type, payload); empty when the packet is not babel.
QList<QPair<int, QByteArray>> tlvs(const QByteArray& p) {
    QList<QPair<int, QByteArray>> out;
    if (!isBabel(p))
        return out;
    const int end = 4 + be16(p, 2);
    // The step depends on the TLV, so the loop body advances i itself.
    for (int i = 4; i < end;) {
        const int type = quint8(p[i]);
        // Type 0 is a single padding byte without a length byte. It must be skipped before the
        // next byte is read as a length.
        if (type == 0) {
            ++i;
            continue;
        }
        // A TLV that runs past the body drops the whole packet, including the TLVs already
        // collected. The first test protects the read of the length byte in the second.
        if (i + 2 > end || i + 2 + quint8(p[i + 1]) > end)
            return {};
        out.append({type, p.mid(i + 2, quint8(p[i + 1]))});
        i += 2 + quint8(p[i + 1]);
    }
    return out;
}

// Order matters: a router id, next hop or default prefix set by one TLV applies to the Updates
// after it. This state starts empty for each packet and is not carried to the next one.
QList<Seen> updates(const QByteArray& p) {
    QList<Seen> out;
    QByteArray routerId, nextHop, defaultPrefix(4, '\0');
    for (const auto& [type, b] : tlvs(p)) {
        if (type == 6 && b.size() >= 10)
            routerId = b.mid(2, 8);
        if (type == 7 && b.size() >= 6 && b[0] == 1)
            nextHop = b.mid(2, 4);
        // Offsets count from after the type and length bytes: encoding 0, flags 1, prefix length
        // 2, omitted bytes 3, metric 8, prefix from 10. Encodings above 1 (IPv6) are left out.
        if (type != 8 || b.size() < 10 || quint8(b[0]) > 1)
            continue;
        Seen s;
        s.metric = be16(b, 8);
        s.routerId = routerId;
        if (b[0] == 0) {
            s.wildcard = true;
            out.append(s);
            continue;
        }
        const int flags = quint8(b[1]);
        s.plen = quint8(b[2]);
        const int omitted = quint8(b[3]);
        // Bytes of prefix present in the TLV: the length rounded up to bytes, less those omitted.
        // For /24 with 2 omitted that is 3 - 2 = 1. The lower bound matters because mid() with -1
        // would take the whole rest.
        const int carried = qMax(0, (s.plen + 7) / 8 - omitted);
        s.prefix = (defaultPrefix.left(omitted) + b.mid(10, carried) + QByteArray(4, '\0')).left(4);
        if (flags & 0x80)
            defaultPrefix = s.prefix;
        // Flag 0x40 derives the router id from the prefix: four zero bytes and the IPv4 address
        // make 8. It is done before the id is stored below, so it covers this Update as well as
        // later ones.
        if (flags & 0x40)
            routerId = QByteArray(4, '\0') + s.prefix;
        s.routerId = routerId;
        s.nextHop = nextHop;
        out.append(s);
    }
    return out;
}

bool hasType(const QByteArray& p, int type) {
    for (const auto& t : tlvs(p))
        if (t.first == type)
            return true;
    return false;
}

QByteArray v4(int a, int b, int c, int d) {
    const char bytes[] = {char(a), char(b), char(c), char(d)};
    return QByteArray(bytes, 4);
}

QString fixtureDir() {
    return QStringLiteral(QELMOR_TEST_SOURCE_DIR "/core/fixtures/babel");
}

// With QELMOR_BABEL_FIXTURES_DIR set, the captures are written there (see README.txt).
void keep(const QString& name, const QByteArray& payload) {
    const QString dir = qEnvironmentVariable("QELMOR_BABEL_FIXTURES_DIR");
    if (dir.isEmpty())
        return;
    QFile f(QDir(dir).filePath(name));
    // The directory must already exist, since opening a file does not create it. A failed check
    // here is recorded but returns only from this helper, so the calling test goes on.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(payload), payload.size());
}

} // namespace

class TestBabeldCapture : public QObject {
    Q_OBJECT

    std::unique_ptr<BabelNet> net;
    std::unique_ptr<babel::DatagramSource> src;
    // Packets in order of arrival. Nothing is removed during a test, so a size taken earlier stays
    // valid as the index of the first later packet.
    QList<Captured> seen;

    // A mesh with the packet source listening on the client's interface.
    bool listen(QString* why) {
        net = std::make_unique<BabelNet>();
        if (!net->setUp(why))
            return false;
        src.reset(createPacketBabelSource(nullptr));
        // Connected before the source is opened, so that no early datagram goes unrecorded.
        connect(src.get(), &babel::DatagramSource::datagram, this,
                [this](int ifindex, const QHostAddress& from, const QByteArray& payload) {
                    seen.append({ifindex, from, payload});
                });
        const int ifindex = net->clientIfindex();
        if (!src->open(why) || src->setInterfaces({ifindex}) != QSet<int>({ifindex})) {
            *why = QStringLiteral("cannot listen on %1").arg(net->clientInterface());
            return false;
        }
        return true;
    }

    // The first packet from `from` after `since` with an IPv4 Update for prefix/24 of this
    // metric, or an empty array.
    QByteArray findUpdate(const QString& from, const QByteArray& prefix, int metric,
                          int since = 0) const {
        // since is an index into the list, not a time. The result is the whole packet, which may
        // hold other Updates beside the one that matched.
        for (int i = since; i < seen.size(); ++i) {
            if (seen[i].from != QHostAddress(from))
                continue;
            for (const Seen& u : updates(seen[i].payload))
                if (!u.wildcard && u.prefix == prefix && u.plen == 24 && u.metric == metric)
                    return seen[i].payload;
        }
        return {};
    }

    void checkAllFrom(const QStringList& senders) {
        // Without this an empty list would pass the loop below unchecked.
        QVERIFY(!seen.isEmpty());
        for (const Captured& c : std::as_const(seen)) {
            QCOMPARE(c.ifindex, net->clientIfindex());
            QVERIFY2(senders.contains(c.from.toString()), qPrintable(c.from.toString()));
            // The interface is given by the index, so the address must come without a scope; the
            // comparison with the plain link-local strings relies on that too.
            QVERIFY(c.from.scopeId().isEmpty());
            QVERIFY2(isBabel(c.payload), c.payload.toHex().constData());
        }
    }

private slots:
    void init() { seen.clear(); }

    void cleanup() {
        // The source goes first, while the interface it listens on still exists. Qt Test also
        // calls this after a failed test, so the mesh does not outlive it.
        src.reset();
        net.reset();
    }

    void oneRouterStopAndRestart() {
        QELMOR_REQUIRE_ROOT();
        if (BabelNet::babeldPath().isEmpty())
            QSKIP("babeld is not installed");
        QString why;
        QVERIFY2(listen(&why), qPrintable(why));
        QVERIFY2(net->addRouter(2, &why), qPrintable(why));
        QVERIFY2(net->start(2, &why), qPrintable(why));
        const qint64 firstPid = net->pid(2);
        QVERIFY(firstPid > 0);
        const QString r2 = net->meshLinkLocal(2);
        QVERIFY(!r2.isEmpty());

        // At its start babeld retracts everything it may have announced before, then announces;
        // later full updates come without the wildcard retraction.
        const QByteArray lan = v4(192, 168, 2, 0);
        QByteArray startup, announce;
        const auto announced = [&] {
            for (const Captured& c : std::as_const(seen)) {
                bool wildcard = false;
                bool ours = false;
                for (const Seen& u : updates(c.payload)) {
                    // Metric 0xFFFF is babel's infinity, so a wildcard Update with it withdraws
                    // all routes of the sender.
                    wildcard = wildcard || (u.wildcard && u.metric == 0xFFFF);
                    ours = ours ||
                           (!u.wildcard && u.prefix == lan && u.plen == 24 && u.metric == 128 &&
                            u.nextHop == v4(172, 16, 0, 2) && u.routerId.size() == 8);
                }
                // Both kinds are taken from whole packets: the startup one must hold the
                // retraction and the LAN together, the later one the LAN alone. The first match of
                // each is kept over repeated polls.
                if (ours && wildcard && startup.isEmpty())
                    startup = c.payload;
                if (ours && !wildcard && announce.isEmpty())
                    announce = c.payload;
            }
            return !startup.isEmpty() && !announce.isEmpty();
        };
        QTRY_VERIFY_WITH_TIMEOUT(announced(), 20000);
        checkAllFrom({r2});

        // A Hello alone comes only when nothing else is due with it: waited for, not assumed to
        // be there by the time of the announcement.
        const auto helloAlone = [&] {
            for (const Captured& c : std::as_const(seen)) {
                const auto t = tlvs(c.payload);
                if (t.size() == 1 && t[0].first == 4)
                    return c.payload;
            }
            return QByteArray();
        };
        QByteArray hello;
        // The assignment inside the condition leaves the packet of the successful poll in hello.
        QTRY_VERIFY_WITH_TIMEOUT(!(hello = helloAlone()).isEmpty(), 20000);
        // The interval follows two bytes of flags and two of sequence number, and is in hundredths
        // of a second.
        QCOMPARE(be16(tlvs(hello)[0].second, 4), quint16(100)); // hello-interval 1 s
        keep(QStringLiteral("hello.bin"), hello);
        keep(QStringLiteral("router-start.bin"), startup);
        keep(QStringLiteral("router-lan.bin"), announce);

        // SIGTERM: babeld retracts what it announced before it ends.
        const int before = seen.size();
        // The list size was taken before this call because the retraction may already arrive while
        // the router is stopping.
        QVERIFY(net->stop(2));
        QVERIFY(!net->isRunning(2));
        QByteArray retraction;
        const auto retracted = [&] {
            for (int i = before; i < seen.size(); ++i)
                for (const Seen& r : updates(seen[i].payload))
                    if (r.metric == 0xFFFF && (r.wildcard || r.prefix == lan)) {
                        retraction = seen[i].payload;
                        return true;
                    }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(retracted(), 5000);
        keep(QStringLiteral("retraction.bin"), retraction);

        // A restarted babeld (a new pid) announces the LAN again.
        const int stopped = seen.size();
        // Only packets after the stop count below; otherwise the announcement from the first run
        // would satisfy the wait at once.
        QVERIFY2(net->start(2, &why), qPrintable(why));
        QVERIFY(net->pid(2) > 0 && net->pid(2) != firstPid);
        QTRY_VERIFY_WITH_TIMEOUT(!findUpdate(r2, lan, 128, stopped).isEmpty(), 20000);
        QVERIFY(net->restart(2, &why));
        QVERIFY(net->isRunning(2));
    }

    void relayTwoHops() {
        QELMOR_REQUIRE_ROOT();
        if (BabelNet::babeldPath().isEmpty())
            QSKIP("babeld is not installed");
        QString why;
        QVERIFY2(listen(&why), qPrintable(why));
        QVERIFY2(net->addRouter(2, &why), qPrintable(why));
        QVERIFY2(net->addRouter(3, &why, 2), qPrintable(why));
        QVERIFY2(net->addRouter(4, &why), qPrintable(why));
        for (int n : {3, 2, 4})
            QVERIFY2(net->start(n, &why), qPrintable(why));
        const QString r2 = net->meshLinkLocal(2);
        const QString r4 = net->meshLinkLocal(4);

        // Router 3 is heard only through router 2: its LAN at 128 plus one wired hop.
        const QByteArray far = v4(192, 168, 3, 0);
        // 128 + 96 = 224 is the metric router 2 must announce for the far LAN.
        QTRY_VERIFY_WITH_TIMEOUT(!findUpdate(r2, far, 128 + 96).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!findUpdate(r4, v4(192, 168, 4, 0), 128).isEmpty(), 20000);
        checkAllFrom({r2, r4});
        for (const Captured& c : std::as_const(seen))
            for (const Seen& u : updates(c.payload))
                QVERIFY(u.wildcard || u.metric == 0xFFFF || u.prefix != far ||
                        c.from == QHostAddress(r2));

        const QByteArray relayed = findUpdate(r2, far, 128 + 96);
        const QByteArray own = findUpdate(r2, v4(192, 168, 2, 0), 128);
        QVERIFY(!own.isEmpty());
        QByteArray farId, ownId;
        // A relayed route keeps the id of the router that originated it. Two LANs in packets from
        // the same sender must therefore show different ids.
        for (const Seen& u : updates(relayed))
            if (u.prefix == far)
                farId = u.routerId;
        for (const Seen& u : updates(own))
            if (u.prefix == v4(192, 168, 2, 0))
                ownId = u.routerId;
        QCOMPARE(farId.size(), 8);
        QVERIFY(farId != ownId);
        keep(QStringLiteral("relay.bin"), relayed);

        // Routers 2 and 4 hear each other, so their packets carry IHUs (wired cost 96 once
        // both ways work).
        QByteArray ihu;
        const auto heardIhu = [&] {
            for (const Captured& c : std::as_const(seen)) {
                if (c.from != QHostAddress(r4) || !hasType(c.payload, 4))
                    continue;
                // In an IHU the receive cost stands at offset 2, after the encoding and a reserved
                // byte. The packet must also hold a Hello, so the fixture shows both types
                // together.
                for (const auto& [type, b] : tlvs(c.payload))
                    if (type == 5 && b.size() >= 6 && be16(b, 2) == 96) {
                        ihu = c.payload;
                        return true;
                    }
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(heardIhu(), 10000);
        keep(QStringLiteral("hello-ihu.bin"), ihu);
    }

    // The stored captures are babel packets, each with its line in README.txt.
    void fixturesAreDocumented() {
        QFile readme(QDir(fixtureDir()).filePath(QStringLiteral("README.txt")));
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QByteArray text = readme.readAll();
        const QStringList files =
            QDir(fixtureDir()).entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
        // A wrong or empty directory would otherwise make the loop pass without checking a single
        // file.
        QVERIFY(files.size() >= 5);
        for (const QString& name : files) {
            QVERIFY2(text.contains(name.toUtf8() + ':'), qPrintable(name));
            QFile f(QDir(fixtureDir()).filePath(name));
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray p = f.readAll();
            // The TLV walk returns nothing for a damaged body, so a capture with a broken TLV
            // fails here even when its header is good.
            QVERIFY2(isBabel(p) && !tlvs(p).isEmpty(), qPrintable(name));
        }
    }
};

QTEST_GUILESS_MAIN(TestBabeldCapture)
#include "tst_babeld_capture.moc"
