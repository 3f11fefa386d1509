// The engine over the Linux platform in the test's own namespace: it lists its routes only when
// something changed, so a route of ours that another program takes away must be noticed from
// the kernel's notifications and be back within one tick.
#include "core/engine.h"
#include "core/netlink.h"
#include "core/packet.h"
#include "core/wgconfig.h"
#include "support/enginetest.h"
#include "support/testsupport.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <net/if.h>

using namespace qelmor;
using testsupport::ip4;

namespace {

const QString kRadio = QStringLiteral("radio0");
const QHostAddress kRouter(QStringLiteral("fe80::211:aaff:fe00:5"));

// Client 201 with a hub nobody answers for; the tunnel is not what this test is about.
const char* const kConf = "[Interface]\nPrivateKey = GJqaJYIrJTi3bTxd7afXsKPVl1TALaJWwBfBhmYyhX7=\n"
                          "Address = 10.0.0.201/24\n[Peer]\n"
                          "PublicKey = i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A=\n"
                          "Endpoint = 198.51.100.2:51820\nAllowedIPs = 10.0.0.0/24\n";

// Router 5's Hello and its LANs through its radio address.
babel::Packet announcement(quint16 seqno) {
    babel::Packet p;
    babel::Hello h;
    // Only the Hello takes the changing number; the updates below keep seqno 1, so a second
    // announcement repeats the same routes.
    h.seqno = seqno;
    p.hellos.append(h);
    for (const char* lan : {"192.168.5.0/24", "192.168.6.0/24"}) {
        babel::Update u;
        u.ae = 1;
        u.ipv4 = true;
        u.prefix = Ipv4Prefix::parse(QString::fromLatin1(lan));
        u.interval = 60000;
        u.seqno = 1;
        u.metric = 128;
        // The length must be given: the sixth byte is zero, and without the 8 the array would end
        // after five bytes.
        u.routerId = QByteArray("\x02\x11\xaa\xff\xfe\x00\x00\x05", 8);
        u.nextHop = ip4("172.16.0.5");
        p.updates.append(u);
    }
    return p;
}

// Opens its own netlink connection on each call, so it reports what the kernel holds now and not
// what the engine believes. Routes on other interfaces are dropped, and the sort gives a fixed
// order to compare with.
QStringList radioRoutesInKernel() {
    linuxnet::Rtnl rtnl;
    QStringList out;
    const int radio = int(if_nametoindex("radio0"));
    for (const Route& r : rtnl.routes(kRouteProtocol, nullptr)) {
        if (r.ifindex == radio)
            out << r.dst.toString() + QStringLiteral(" via ") + ipv4ToString(r.gateway) +
                       QStringLiteral(" metric ") + QString::number(r.metric);
    }
    out.sort();
    return out;
}

} // namespace

class TestEngineKernel : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void takenRouteComesBack_data();
    void takenRouteComesBack();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<Engine> engine;
    // Not reset by init(), so time runs on across the rows: six ticks of 250 ms take the first row
    // from 0 to 1500, where the second begins.
    qint64 clockMs = 0;
};

void TestEngineKernel::init() {
    QELMOR_REQUIRE_ROOT();
    QString why;
    QVERIFY2(testsupport::runOk({QStringLiteral("ip"), QStringLiteral("link"),
                                 QStringLiteral("add"), kRadio, QStringLiteral("type"),
                                 QStringLiteral("veth"), QStringLiteral("peer"),
                                 QStringLiteral("name"), QStringLiteral("radio0p")},
                                &why),
             qPrintable(why));
    // A veth end has carrier only while its peer is up too, so both are raised.
    for (const char* dev : {"radio0", "radio0p"})
        QVERIFY2(
            testsupport::runOk({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("set"),
                                QString::fromLatin1(dev), QStringLiteral("up")},
                               &why),
            qPrintable(why));
    dir = std::make_unique<QTemporaryDir>();
    qputenv("QELMOR_CLIENT_DATA_DIR", (dir->path() + "/data").toLocal8Bit());
    qputenv("QELMOR_CLIENT_RUNTIME_DIR", (dir->path() + "/run").toLocal8Bit());
    qputenv("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS", "1");
}

// The engine goes first, while its interface still exists, and the directory last, since the
// engine's data and runtime paths lie in it. Deleting radio0 removes its peer as well.
void TestEngineKernel::cleanup() {
    engine.reset(); // its teardown takes its routes and address away
    testsupport::run({QStringLiteral("ip"), QStringLiteral("link"), QStringLiteral("del"), kRadio});
    dir.reset();
}

void TestEngineKernel::takenRouteComesBack_data() {
    QTest::addColumn<QStringList>("command");
    QTest::newRow("one deleted") << QStringList{"route",  "del", "192.168.5.0/24", "dev", "radio0",
                                                "metric", "100"};
    // Selects by protocol number, not by destination, so both routes vanish at once; 99 has to
    // equal kRouteProtocol for that.
    QTest::newRow("all of ours flushed") << QStringList{"route", "flush", "proto", "99"};
    // Same destination and metric, so the kernel swaps the gateway in place. With another metric a
    // second route would appear and ours would stay.
    QTest::newRow("replaced by another gateway")
        << QStringList{"route",  "replace", "192.168.6.0/24", "via", "172.16.0.9", "dev", "radio0",
                       "metric", "100",     "proto",          "99"};
}

void TestEngineKernel::takenRouteComesBack() {
    QFETCH(QStringList, command);
    engine = std::make_unique<Engine>(createNetPlatform());
    EngineTest t{*engine};
    t.setClock([this] { return clockMs; });
    engine->handleCommand(QJsonObject{{"cmd", "start"},
                                      {"server", "http://127.0.0.1:9/"},
                                      {"radioMode", "manual"},
                                      {"radioNic", kRadio}});
    // With the timer stopped, ticks come from the test's own calls, at times it chooses.
    t.tickTimer()->stop();
    QString error;
    t.config() = parseWgConfig(QString::fromLatin1(kConf), &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    t.wantConnected() = true;

    const int radio = int(if_nametoindex("radio0"));
    t.table().onPacket(radio, kRouter, announcement(1), clockMs);
    t.table().onPacket(radio, kRouter, announcement(2), clockMs);
    // Written in sorted order to match radioRoutesInKernel(). The kernel metric is 100, not the
    // announced 128.
    const QStringList wanted{"192.168.5.0/24 via 172.16.0.5 metric 100",
                             "192.168.6.0/24 via 172.16.0.5 metric 100"};
    for (int i = 0; i < 4; ++i)
        t.tick(clockMs += 250);
    QCOMPARE(t.radioIfindex(), radio);
    QCOMPARE(radioRoutesInKernel(), wanted);

    // Quiet ticks change nothing; then another program takes a route of ours.
    t.tick(clockMs += 250);
    QCOMPARE(radioRoutesInKernel(), wanted);
    QVERIFY2(testsupport::runOk(QStringList{"ip"} + command, &error), qPrintable(error));
    // Proves that the command took effect; otherwise the last comparison would pass with nothing
    // to repair.
    QVERIFY(radioRoutesInKernel() != wanted);
    // No new announcement arrives in between: the route has to come back from what the table
    // already holds.
    t.tick(clockMs += 250);
    QCOMPARE(radioRoutesInKernel(), wanted);
}

QTEST_GUILESS_MAIN(TestEngineKernel)
#include "tst_engine_kernel.moc"
