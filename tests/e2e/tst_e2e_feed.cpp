// End to end, the network feed through the real tunnel: the real helper connects the test's own
// namespace (the client computer) to the bench's hub; a stand-in of the hub's status API listens
// on 10.0.0.1:8080 inside the hub's namespace; the feed, switched on and off from the helper's
// status as the main window does, polls it with its default addresses. The cases run in order.

#include "e2e.h"

#include "NetworkFeed.h"
#include "support/hubstatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

using namespace e2e;
using testsupport::HubStatusServer;
using Answer = testsupport::HubStatusServer::Answer;

namespace {

QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

const char kNetwork[] = R"({"routers":[{"num":3,"hostname":"relay_3","online":true},
    {"num":2,"hostname":"gate_2","online":true}],"links":[{"from":2,"to":3,"metric":96}],
    "clients":[{"name":"desk","wg_ip":"10.0.0.201","online":true}],"vps":{"babel_up":true}})";
const char kBoards[] = R"({"boards":[{"num":2,"role":"gate","online":true,"vpn_route":true},
    {"num":3,"role":"relay","online":false}]})";

} // namespace

class TestE2eFeed : public Suite {
    Q_OBJECT

private:
    std::unique_ptr<HubStatusServer> hub;
    std::unique_ptr<NetworkFeed> feed;
    std::unique_ptr<QSignalSpy> updated;
    std::unique_ptr<QSignalSpy> failed;

    // What the main window does with every status: the feed runs only while connected or on
    // standby, and knows which of the two.
    void follow(const QJsonObject& status) {
        const QString state = stateOf(status);
        feed->standby = state == QLatin1String("standby");
        feed->setActive(state == QLatin1String("standby") || state == QLatin1String("connected"));
    }
    bool waitWhileFollowing(const std::function<bool()>& done, int timeoutMs) {
        return s.helper->waitFor(
            [&] {
                follow(s.helper->lastStatus());
                return done();
            },
            timeoutMs);
    }

private slots:
    void initTestCase() {
        QELMOR_E2E_SET_UP(s);
        QString why;
        QVERIFY2(s.connectHelper(&why), qPrintable(why));

        hub = std::make_unique<HubStatusServer>();
        {
            // The listening socket belongs to the hub's namespace once made there.
            testsupport::EnterNetns inHub(s.net.hubNs());
            QVERIFY(inHub.isValid());
            QVERIFY2(hub->listen(QHostAddress(QStringLiteral("10.0.0.1")), 8080),
                     qPrintable(hub->errorString()));
        }
        hub->setNetwork(Answer::json(obj(kNetwork)));
        hub->setBoards(Answer::json(obj(kBoards)));

        // The feed's own defaults, 10.0.0.1:8080: here they lie inside the bench.
        QStandardPaths::setTestModeEnabled(true);
        QSettings().clear();
        feed = std::make_unique<NetworkFeed>();
        // The cases poll by hand, so that the hub sees exactly the requests they expect.
        feed->findChild<QTimer*>(QStringLiteral("pollTimer"))->setInterval(3600000);
        updated = std::make_unique<QSignalSpy>(feed.get(), &NetworkFeed::updated);
        failed = std::make_unique<QSignalSpy>(feed.get(), &NetworkFeed::failed);
    }

    void cleanupTestCase() {
        feed.reset();
        hub.reset();
        s.tearDown();
    }

    void networkThroughTheTunnel() {
        QVERIFY2(waitWhileFollowing([&] { return updated->count() > 0; }, 15000),
                 qPrintable(
                     QStringLiteral("failed: %1")
                         .arg(failed->isEmpty() ? QString() : failed->first().first().toString())));
        QVERIFY(feed->isActive());
        QCOMPARE(hub->requests(), QStringList{HubStatusServer::kNetworkPath});
        // It came through the tunnel, from this computer's tunnel address.
        QCOMPARE(hub->peers(), QStringList{QStringLiteral("10.0.0.%1").arg(kClient)});
        QCOMPARE(updated->first().at(1).toBool(), false);
        const QJsonObject network = updated->first().at(0).toJsonObject();
        const QJsonArray routers = network.value("routers").toArray();
        QCOMPARE(routers.size(), 2);
        QCOMPARE(routers.at(0).toObject().value("num").toInt(), 2);
        QCOMPARE(routers.at(0).toObject().value("wg_ip").toString(), QStringLiteral("10.0.0.2"));
        QCOMPARE(network.value("links").toArray().size(), 1);
        QCOMPARE(network.value("vps").toObject().value("babel_up").toBool(), true);
        QCOMPARE(failed->count(), 0);
    }

    void boardsWhenTheNetworkEndpointIsMissing() {
        hub->setNetwork(Answer::text(404, "{}"));
        const int before = updated->count();
        feed->poll();
        QVERIFY2(waitWhileFollowing([&] { return updated->count() > before; }, 10000),
                 qPrintable(hub->requests().join(' ')));
        QCOMPARE(hub->requests().mid(1),
                 QStringList({HubStatusServer::kNetworkPath, HubStatusServer::kBoardsPath}));
        QCOMPARE(updated->last().at(1).toBool(), true);
        const QJsonObject network = updated->last().at(0).toJsonObject();
        QCOMPARE(network.value("degraded").toBool(), true);
        QCOMPARE(network.value("routers").toArray().at(0).toObject().value("hostname").toString(),
                 QStringLiteral("gate_2"));
        QCOMPARE(failed->count(), 0);
    }

    // A hub that stops answering mid-request: the user disconnects, the feed is switched off
    // with the request in flight, and nothing is reported.
    void disconnectSwitchesOffSilently() {
        hub->setBoards(Answer::silent());
        const int asked = hub->requests().size();
        feed->poll();
        QVERIFY(waitWhileFollowing([&] { return hub->requests().size() > asked; }, 5000));
        QVERIFY(feed->isFetching());
        s.helper->send({{"cmd", "disconnect"}, {"id", 150}});
        QVERIFY2(waitWhileFollowing([&] { return !feed->isActive(); }, 10000),
                 s.helper->report().constData());
        QCOMPARE(stateOf(s.helper->lastStatus()), QStringLiteral("disconnected"));
        QVERIFY(!feed->isFetching());
        // Nothing comes later either, not even when the request's 5 s would have run out (the
        // hub still holds its end: the tunnel that would carry the close is gone).
        QVERIFY(!waitWhileFollowing([&] { return failed->count() > 0; }, 6000));
        QVERIFY(!feed->isActive());
        QCOMPARE(hub->count(HubStatusServer::kBoardsPath), 2);
    }
};

QTEST_GUILESS_MAIN(TestE2eFeed)
#include "tst_e2e_feed.moc"
