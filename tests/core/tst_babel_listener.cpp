/*
 * Checks babel::Listener against a source the test drives by hand, so no socket is opened. Each
 * test builds a FakePlatform, whose createBabelSource() hands the listener a FakeSource and keeps
 * a pointer to it in `last`. The test then opens the listener, sets interfaces, calls deliver()
 * and counts the packetReceived and malformedPacket signals. Order matters: a set given while
 * closed, or before a close(), does not count, so a test that expects signals calls open() first
 * and setInterfaces() after it.
 */
#include "core/listener.h"
#include "core/packet_source.h"
#include "support/stubplatform.h"

#include <QSignalSpy>
#include <QTest>

using namespace qelmor;

namespace {

// A source the test drives by hand; it listens on the wanted interfaces minus `refused`.
class FakeSource : public babel::DatagramSource {
    Q_OBJECT
public:
    using DatagramSource::DatagramSource;
    // `deaths` must be set before the source dies; createBabelSource() does so straight after
    // construction. The counter lives in the platform, which therefore has to outlive the
    // listener.
    ~FakeSource() override { ++*deaths; }

    // Counts failed attempts too, so `opens` tells how often the listener really asked.
    bool open(QString* error) override {
        ++opens;
        if (failOpen && error)
            *error = QStringLiteral("packet socket: Operation not permitted");
        return !failOpen;
    }
    void close() override { ++closes; }
    QSet<int> setInterfaces(const QSet<int>& wanted) override {
        asked.append(wanted);
        return wanted - refused;
    }
    // Emits whatever it is given, even when closed or on a refused interface, so dropping such
    // datagrams is left to the listener.
    void deliver(int ifindex, const QByteArray& payload) {
        emit datagram(ifindex, QHostAddress(QStringLiteral("172.16.0.12")), payload);
    }

    bool failOpen = false;
    QSet<int> refused;
    int opens = 0;
    int closes = 0;
    QList<QSet<int>> asked;
    int* deaths = nullptr;
};

class FakePlatform : public testsupport::StubPlatform {
public:
    babel::DatagramSource* createBabelSource(QObject* parent) override {
        last = new FakeSource(parent);
        last->deaths = &deaths;
        return last;
    }
    FakeSource* last = nullptr;
    int deaths = 0;
};

// A Babel header alone: magic 42, version 2 and a body length of 0. The explicit size is needed
// because of the zero bytes: read as a C string it would end after two.
const QByteArray kEmptyPacket("\x2a\x02\x00\x00", 4);

} // namespace

class TestBabelListener : public QObject {
    Q_OBJECT
private slots:
    void sourceIsAChildClosedBeforeDeletion() {
        FakePlatform platform;
        auto* listener = new babel::Listener(&platform, nullptr);
        FakeSource* src = platform.last;
        QVERIFY(src);
        QCOMPARE(src->parent(), listener);
        QVERIFY(listener->open(nullptr));
        int closesAtDestruction = -1;
        // QObject emits destroyed() before it deletes its children, so src can still be read here.
        // A count of 1 means the listener had closed its source by then; -1 would mean that the
        // signal did not come.
        QObject::connect(listener, &QObject::destroyed, [&] { closesAtDestruction = src->closes; });
        delete listener;
        QCOMPARE(closesAtDestruction, 1);
        QCOMPARE(platform.deaths, 1);
    }

    void openFailsAndCanBeRetried() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        src->failOpen = true;
        QString error;
        QVERIFY(!listener.open(&error));
        QCOMPARE(error, QStringLiteral("packet socket: Operation not permitted"));
        // Still closed after the failure, so the set must not reach the source.
        listener.setInterfaces({3});
        QVERIFY(src->asked.isEmpty());

        src->failOpen = false;
        QVERIFY(listener.open(&error));
        // Already open: this succeeds without asking the source, which leaves `opens` at 2, one
        // failure and one success.
        QVERIFY(listener.open(&error));
        QCOMPARE(src->opens, 2);
    }

    void closeWhenClosedDoesNothing() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        listener.close();
        QCOMPARE(platform.last->closes, 0);
        QVERIFY(listener.open(nullptr));
        listener.close();
        listener.close();
        QCOMPARE(platform.last->closes, 1);
    }

    void onlyInterfacesTheSourceListensOn_data() {
        QTest::addColumn<int>("ifindex");
        QTest::addColumn<bool>("passed");
        QTest::newRow("asked and listened") << 3 << true;
        QTest::newRow("asked, source refused") << 4 << false;
        QTest::newRow("never asked") << 5 << false;
    }
    void onlyInterfacesTheSourceListensOn() {
        QFETCH(int, ifindex);
        QFETCH(bool, passed);
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        // Asked for {3, 4}, the source answers {3}. Index 4 must be dropped although it was
        // wanted, because the answer decides and not the request.
        src->refused = {4};
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QSignalSpy malformed(&listener, &babel::Listener::malformedPacket);
        QVERIFY(listener.open(nullptr));
        listener.setInterfaces({3, 4});
        QCOMPARE(src->asked, QList<QSet<int>>{QSet<int>({3, 4})});

        src->deliver(ifindex, kEmptyPacket);
        // One byte short of a header, so the row that passes gives one signal of each kind and the
        // others give neither.
        src->deliver(ifindex, QByteArray("\x2a\x02\x00", 3));
        QCOMPARE(packets.count(), passed ? 1 : 0);
        QCOMPARE(malformed.count(), passed ? 1 : 0);
        if (!passed)
            return;
        const QList<QVariant> p = packets.takeFirst();
        QCOMPARE(p.at(0).toInt(), ifindex);
        QCOMPARE(p.at(1).value<QHostAddress>(), QHostAddress(QStringLiteral("172.16.0.12")));
        const auto packet = p.at(2).value<babel::Packet>();
        QVERIFY(packet.hellos.isEmpty() && packet.ihus.isEmpty() && packet.updates.isEmpty());
        const QList<QVariant> m = malformed.takeFirst();
        QCOMPARE(m.at(0).toInt(), ifindex);
        QCOMPARE(m.at(1).value<QHostAddress>(), QHostAddress(QStringLiteral("172.16.0.12")));
        QCOMPARE(m.at(2).toString(), QStringLiteral("short packet"));
    }

    // Asked for the same set on every tick: the source is asked again only while it refuses
    // part of it, or once the set changes.
    void sameInterfacesAgain() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        src->refused = {4};
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QVERIFY(listener.open(nullptr));
        listener.setInterfaces({3, 4});
        listener.setInterfaces({3, 4});
        // 4 was missing from the first answer, so the identical second call was passed on.
        QCOMPARE(src->asked.size(), 2);
        src->refused.clear();
        listener.setInterfaces({3, 4});
        listener.setInterfaces({3, 4});
        listener.setInterfaces({3, 4});
        // The first of these three calls got the full set back, so the other two stayed inside the
        // listener.
        QCOMPARE(src->asked.size(), 3);
        src->deliver(4, kEmptyPacket);
        QCOMPARE(packets.count(), 1);
        listener.setInterfaces({3});
        QCOMPARE(src->asked.size(), 4);
        src->deliver(4, kEmptyPacket);
        QCOMPARE(packets.count(), 1);
        listener.setInterfaces({});
        // The empty set is a change from {3} but its repeat is not, which makes five requests in
        // all.
        listener.setInterfaces({});
        QCOMPARE(src->asked, QList<QSet<int>>({{3, 4}, {3, 4}, {3, 4}, {3}, {}}));
    }

    void nothingPassesBeforeInterfacesAreSet() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QSignalSpy malformed(&listener, &babel::Listener::malformedPacket);
        listener.setInterfaces({3}); // closed: forgotten
        QVERIFY(listener.open(nullptr));
        QVERIFY(src->asked.isEmpty());
        src->deliver(3, kEmptyPacket);
        // Even a malformed datagram must stay unreported while its interface is not set.
        src->deliver(3, QByteArray(1, 'x'));
        QCOMPARE(packets.count() + malformed.count(), 0);
    }

    void reopenNeedsInterfacesAgain() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QVERIFY(listener.open(nullptr));
        listener.setInterfaces({3});
        src->deliver(3, kEmptyPacket);
        QCOMPARE(packets.count(), 1);

        listener.close();
        QCOMPARE(src->closes, 1);
        QVERIFY(listener.open(nullptr));
        // The set from before close() is gone, so index 3 does not pass until it is given again.
        src->deliver(3, kEmptyPacket);
        QCOMPARE(packets.count(), 1);
        listener.setInterfaces({3});
        src->deliver(3, kEmptyPacket);
        QCOMPARE(packets.count(), 2);
    }

    void queuedDatagramAfterCloseIsDropped() {
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        FakeSource* src = platform.last;
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QSignalSpy malformed(&listener, &babel::Listener::malformedPacket);
        QVERIFY(listener.open(nullptr));
        listener.setInterfaces({3});
        // Stands for a datagram already waiting in the event loop when close() is called. Its
        // three bytes would give malformedPacket if the listener still took it, so silence shows
        // it was dropped.
        QMetaObject::invokeMethod(
            src, [src] { src->deliver(3, QByteArray(3, '\0')); }, Qt::QueuedConnection);
        listener.close();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QCOMPARE(packets.count() + malformed.count(), 0);
    }

    void everyDatagramGivesExactlyOneSignal_data() {
        QTest::addColumn<QByteArray>("payload");
        // Null marks a packet that must be accepted; otherwise this is the text malformedPacket
        // must carry.
        QTest::addColumn<QString>("error");
        QTest::newRow("empty packet") << kEmptyPacket << QString();
        // The body length of 0 ends the packet at byte 4; the bytes after it do not make it
        // malformed.
        QTest::newRow("empty packet with trailer") << kEmptyPacket + "trailer" << QString();
        QTest::newRow("nothing at all") << QByteArray() << QStringLiteral("short packet");
        QTest::newRow("three bytes")
            << QByteArray("\x2a\x02\x00", 3) << QStringLiteral("short packet");
        QTest::newRow("bad magic")
            << QByteArray("\x07\x02\x00\x00", 4) << QStringLiteral("bad magic 7");
    }
    void everyDatagramGivesExactlyOneSignal() {
        QFETCH(QByteArray, payload);
        QFETCH(QString, error);
        FakePlatform platform;
        babel::Listener listener(&platform, nullptr);
        QSignalSpy packets(&listener, &babel::Listener::packetReceived);
        QSignalSpy malformed(&listener, &babel::Listener::malformedPacket);
        QVERIFY(listener.open(nullptr));
        listener.setInterfaces({7});
        platform.last->deliver(7, payload);
        QCOMPARE(packets.count(), error.isNull() ? 1 : 0);
        QCOMPARE(malformed.count(), error.isNull() ? 0 : 1);
        if (!error.isNull())
            QCOMPARE(malformed.first().at(2).toString(), error);
    }
};

QTEST_GUILESS_MAIN(TestBabelListener)
#include "tst_babel_listener.moc"
