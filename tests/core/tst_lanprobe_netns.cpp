#include "core/ipv4.h"
#include "core/lanprobe.h"
#include "report_responder.h"
#include "support/testsupport.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qelmor;
using testsupport::ip4;
using testsupport::Netns;

namespace {} // namespace

// The probe against a router's report service on its own LAN: 192.168.7.1:5959 on the far side of
// a veth pair, this side holding 192.168.7.20/24 and a second address 192.168.7.30/24.
class TestLanProbeNetns : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        lan = std::make_unique<Netns>(QStringLiteral("lan"));
        QVERIFY(lan->isValid());
        QString why;
        QVERIFY2(testsupport::makeVeth(QStringLiteral("lanc0"), {}, QStringLiteral("lanr0"),
                                       lan->name(), &why),
                 qPrintable(why));
        for (const char* a : {"192.168.7.20/24", "192.168.7.30/24"})
            QVERIFY2(testsupport::runOk({"ip", "addr", "add", a, "dev", "lanc0"}, &why),
                     qPrintable(why));
        QVERIFY2(lan->execOk({"ip", "addr", "add", "192.168.7.1/24", "dev", "lanr0"}, &why),
                 qPrintable(why));
    }

    void cleanupTestCase() {
        if (lan)
            testsupport::run({"ip", "link", "del", "lanc0"});
        lan.reset();
    }

    void routerOnItsLan_data() {
        QTest::addColumn<QString>("local");  // localAddr handed to the probe, empty for none
        QTest::addColumn<QString>("source"); // the address the router must see
        QTest::newRow("bound to the second address") << "192.168.7.30"
                                                     << "192.168.7.30";
        QTest::newRow("bound to the first address") << "192.168.7.20"
                                                    << "192.168.7.20";
        QTest::newRow("unbound takes the primary") << ""
                                                   << "192.168.7.20";
    }

    void routerOnItsLan() {
        QFETCH(QString, local);
        QFETCH(QString, source);
        ReportResponder router;
        QVERIFY(listenInLan(&router));
        router.onRequest =
            ReportResponder::reply(R"({"type":"report","router":7,"hostname":"board-7"})"
                                   "\n",
                                   false);
        quint32 localAddr = 0;
        if (!local.isEmpty())
            QVERIFY(parseIpv4(local, &localAddr));

        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(42, localAddr, ip4("192.168.7.1"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        const QList<QVariant> a = spy.at(0);
        QCOMPARE(a.at(0).toInt(), 42);
        QCOMPARE(a.at(1).toInt(), 7);
        QVERIFY(a.at(2).toBool());
        QCOMPARE(a.at(3).toString(), QStringLiteral("board-7"));
        QCOMPARE(router.peer, QHostAddress(source));
        QCOMPARE(router.request, QByteArray("report\n"));
    }

    // The gateway of the LAN answers as another board: not a match.
    void routerOfAnotherNumber() {
        ReportResponder router;
        QVERIFY(listenInLan(&router));
        router.onRequest = ReportResponder::reply(R"({"type":"report","router":10})", true);
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(5, ip4("192.168.7.20"), ip4("192.168.7.1"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QCOMPARE(spy.at(0).at(2).toBool(), false);
        QCOMPARE(spy.at(0).at(3).toString(), QString());
    }

    // No report service on the gateway: the router's kernel refuses at once.
    void noServiceOnTheGateway() {
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(5, ip4("192.168.7.20"), ip4("192.168.7.1"), 7);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QCOMPARE(spy.at(0).at(2).toBool(), false);
    }

    // No route at all to the gateway: the connect fails in the kernel, and the answer still
    // comes from the event loop, not from inside probe().
    void noRouteToTheGateway() {
        TcpLanProbe probe;
        QSignalSpy spy(&probe, &LanProbe::result);
        probe.probe(6, 0, ip4("192.168.88.1"), 88);
        QCOMPARE(spy.count(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
        QCOMPARE(spy.at(0).at(0).toInt(), 6);
        QCOMPARE(spy.at(0).at(2).toBool(), false);
    }

private:
    bool listenInLan(ReportResponder* router) {
        testsupport::EnterNetns inside(lan->name());
        return inside.isValid() && router->listen(QHostAddress(QStringLiteral("192.168.7.1")));
    }

    std::unique_ptr<Netns> lan;
};

QTEST_GUILESS_MAIN(TestLanProbeNetns)
#include "tst_lanprobe_netns.moc"
