// The hub's network feed: normalising the hub's answers, and polling a stand-in of the hub's
// status API on 127.0.0.1 (fallback to the boards endpoint, failures, time limits, reports).

#include "NetworkFeed.h"

#include "support/hubstatus.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

#include <memory>

using testsupport::HubStatusServer;
using Answer = testsupport::HubStatusServer::Answer;

namespace {

// A fixture that does not parse, or that holds something other than an object at the top, stops
// the whole run here. Without this a typo would turn into an empty object, and a comparison of two
// such objects would pass.
QJsonObject obj(const char* json) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    if (!doc.isObject())
        qFatal("bad fixture: %s: %s", json, qPrintable(error.errorString()));
    return doc.object();
}

// Router 5 stands before router 3 and neither has addresses, so what the feed reports must differ
// from this text: sorted by number, with the addresses written in. networkEndpoint() relies on
// that order when it expects 3 first.
const char kNetwork[] = R"({"routers":[{"num":5,"hostname":"relay_5"},{"num":3}],
    "links":[{"from":3,"to":5,"metric":96}],"clients":[{"name":"pc-a","wg_ip":"10.0.0.201"}],
    "vps":{"babel_up":true}})";
const char kBoards[] = R"({"boards":[{"num":4,"role":"relay","online":true,"vpn_route":true}],
    "time":17})";

// The prefix of a failure report. It is joined with + and not filled in with arg(), so a URL
// holding "%2F" comes through untouched.
QString where(const QUrl& url) {
    return url.toString() + QStringLiteral(": ");
}

} // namespace

// QtTest runs the private slots, and a slot ending in _data supplies the rows for the slot of the
// same name. The helpers stand outside that section because they would otherwise be run as tests.
// The normalising tests call static functions; the polling tests work on the pair of server and
// feed that init() builds afresh.
class TestNetworkFeed : public QObject {
    Q_OBJECT

private:
    // Declared before the feed, so that the feed is destroyed first even where cleanup() has not
    // run.
    std::unique_ptr<HubStatusServer> server;
    std::unique_ptr<NetworkFeed> feed;
    // Milliseconds, read by the feed through the clock set in makeFeed(). Only the test moves it,
    // so windows of a minute pass without waiting. The poll and deadline timers do not follow it;
    // they run in real time.
    qint64 now = 0;

    // A feed that polls the stand-in, on the test's clock; its timer only when asked for.
    void makeFeed() {
        // init() calls this after listen(), so the URLs are asked of a server that is already
        // listening, and they are stored before the feed is built.
        QSettings settings;
        settings.setValue(QStringLiteral("network/url"), server->networkUrl().toString());
        settings.setValue(QStringLiteral("boards/url"), server->boardsUrl().toString());
        settings.sync();
        feed = std::make_unique<NetworkFeed>();
        // The lambda reads the member at each call, so a later "now += 1" is seen by the feed
        // without setting the clock again.
        feed->setClock([this] { return now; });
        // One hour, so that no poll of the timer falls into a test. Requests then come only from
        // setActive(true) and from calls of poll(), which lets the tests count them exactly.
        pollTimer()->setInterval(3600000);
    }
    // Found by object name among the feed's children, at each call, so it follows a feed that was
    // replaced. A renamed timer gives null here, and the callers use the result unchecked.
    QTimer* pollTimer() const { return feed->findChild<QTimer*>(QStringLiteral("pollTimer")); }
    QTimer* deadline() const { return feed->findChild<QTimer*>(QStringLiteral("deadline")); }
    // Waits until the stand-in has seen n requests in all.
    bool waitRequests(int n, int timeoutMs = 5000) {
        // Requests seen earlier count as well, since the size is checked before each wait. The
        // time limit holds for each single wait and not for the total: three missing requests may
        // take up to three times 5 s. True means that the requests have arrived, not that they
        // have been answered; tests that need the end of a request wait for isFetching() to turn
        // false.
        QSignalSpy spy(server.get(), &HubStatusServer::requested);
        while (server->requests().size() < n)
            if (!spy.wait(timeoutMs))
                return false;
        return true;
    }

private slots:
    void initTestCase() {
        // The names decide which store a default QSettings opens. They have to be set before the
        // first one is made, so that clear() empties the test's own store and the URLs written by
        // makeFeed() land there too.
        QStandardPaths::setTestModeEnabled(true);
        QCoreApplication::setOrganizationName(QStringLiteral("QELMOR-test"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_network_feed"));
        QSettings().clear();
    }

    // Called before each test and before each data row, so no row sees the requests or the
    // fallback window of the row before it. The clock starts at 1000, a value that
    // oneReportAMinute() counts from.
    void init() {
        now = 1000;
        server = std::make_unique<HubStatusServer>();
        QVERIFY2(server->listen(), qPrintable(server->errorString()));
        server->setNetwork(Answer::json(obj(kNetwork)));
        server->setBoards(Answer::json(obj(kBoards)));
        makeFeed();
    }

    // The feed goes first, so that a request still open ends while its server exists. QtTest calls
    // this after a failed check too.
    void cleanup() {
        feed.reset();
        server.reset();
    }

    void normalizeNetwork_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QJsonObject>("expected");

        // The five keys are present even when the answer has none of them, so a reader of the
        // result need not test for them. The same "{}" received by polling is refused, because the
        // feed asks for a routers array there; see "routers missing" in failures().
        QTest::newRow("empty") << obj("{}")
                               << obj(R"({"routers":[],"links":[],"clients":[],"vps":{},
                                   "degraded":false})");
        // Left out are 1 and 200, which lie just outside 2 to 199, the entry without a number, the
        // number given as text and the bare 5, which is no object. Of the two entries with number
        // 7 the first in the hub's order wins, although the result is sorted afterwards.
        QTest::newRow("routers filtered, sorted, first of a number kept")
            << obj(R"({"routers":[{"num":1},{"num":200},{"hostname":"x"},{"num":"7"},
                {"num":7,"hostname":"first"},{"num":3},{"num":7,"hostname":"second"},5]})")
            << obj(R"({"routers":[
                {"num":3,"lan_subnet":"192.168.3.0/24","wg_ip":"10.0.0.3"},
                {"num":7,"hostname":"first","lan_subnet":"192.168.7.0/24","wg_ip":"10.0.0.7"}],
                "links":[],"clients":[],"vps":{},"degraded":false})");
        QTest::newRow("addresses written in only where missing, empty or mistyped")
            << obj(R"({"routers":[{"num":12},{"num":13,"lan_subnet":"","wg_ip":13},
                {"num":14,"lan_subnet":"10.14.0.0/16","wg_ip":"10.0.0.99","extra":[1]}]})")
            << obj(R"({"routers":[
                {"num":12,"lan_subnet":"192.168.12.0/24","wg_ip":"10.0.0.12"},
                {"num":13,"lan_subnet":"192.168.13.0/24","wg_ip":"10.0.0.13"},
                {"num":14,"lan_subnet":"10.14.0.0/16","wg_ip":"10.0.0.99","extra":[1]}],
                "links":[],"clients":[],"vps":{},"degraded":false})");
        // A pair counts without direction, so 5 to 3 repeats 3 to 5 and its metric of 1 is lost
        // with it. Router 9 is not in the list, 5 to 5 is a loop, {"to":5} has one end only and
        // "x" is no object. The last entry is again the same pair, so it goes whatever its rtt
        // holds.
        QTest::newRow("links: one per pair, known routers, no loops")
            << obj(R"({"routers":[{"num":3},{"num":5}],"links":[
                {"from":3,"to":5,"metric":96},{"from":5,"to":3,"metric":1},{"from":3,"to":9},
                {"from":5,"to":5},{"to":5},"x",{"from":5,"to":3,"rtt":"4.5"}]})")
            << obj(R"({"routers":[
                {"num":3,"lan_subnet":"192.168.3.0/24","wg_ip":"10.0.0.3"},
                {"num":5,"lan_subnet":"192.168.5.0/24","wg_ip":"10.0.0.5"}],
                "links":[{"from":3,"to":5,"metric":96}],"clients":[],"vps":{},
                "degraded":false})");
        // A name of 7 is not text and so does not count as a name, and two empty texts count as
        // nothing. Markup in a name is passed on unchanged, which leaves the escaping to whoever
        // shows it.
        QTest::newRow("clients need a name or an address")
            << obj(R"({"routers":[],"clients":[{"name":"a"},{"wg_ip":"10.0.0.210"},{},
                {"name":"","wg_ip":""},{"name":7},{"name":"<b>b</b>","online":true}]})")
            << obj(R"({"routers":[],"links":[],"clients":[{"name":"a"},{"wg_ip":"10.0.0.210"},
                {"name":"<b>b</b>","online":true}],"vps":{},"degraded":false})");
        // A value of the wrong type is replaced by the default and not converted: the text "down"
        // becomes an empty object, and the number 1 becomes false, not true.
        QTest::newRow("vps and degraded normalised, other keys passed")
            << obj(R"({"routers":[],"vps":"down","degraded":1,"time":"t","hub":{"v":2}})")
            << obj(R"({"routers":[],"links":[],"clients":[],"vps":{},"degraded":false,
                "time":"t","hub":{"v":2}})");
        QTest::newRow("degraded true and vps kept")
            << obj(R"({"routers":[],"vps":{"babel_up":false,"x":1},"degraded":true})")
            << obj(R"({"routers":[],"links":[],"clients":[],"vps":{"babel_up":false,"x":1},
                "degraded":true})");
        // The feed uses the key "omitted" for what it cut itself, as largeListingsAreCut() shows.
        // Passing on the hub's key of that name would announce a cut that did not happen here.
        QTest::newRow("the hub's own omitted is not ours")
            << obj(R"({"routers":[],"omitted":{"links":5}})")
            << obj(R"({"routers":[],"links":[],"clients":[],"vps":{},"degraded":false})");
    }

    void normalizeNetwork() {
        QFETCH(QJsonObject, answer);
        QFETCH(QJsonObject, expected);
        // Both sides are compared as compact text, which makes a mismatch readable in the log.
        // QJsonObject keeps its keys sorted, so the order of keys in a fixture does not matter;
        // the order of array elements does.
        const QJsonObject got = NetworkFeed::normalizeNetwork(answer);
        QCOMPARE(QJsonDocument(got).toJson(QJsonDocument::Compact),
                 QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }

    void boardsToNetwork_data() {
        QTest::addColumn<QJsonObject>("answer");
        QTest::addColumn<QJsonObject>("expected");

        // An answer built from the boards is marked degraded even when it lists no board.
        QTest::newRow("empty boards")
            << obj(R"({"boards":[]})") << obj(R"({"routers":[],"links":[],"clients":[],"vps":{},
                                          "degraded":true})");
        // The host name is made of role and number, "relay" and 4 giving "relay_4", and
        // agent_alive is written as false though the board does not mention it. One vpn_route of
        // true is enough for babel_up. Unlike normalizeNetwork(), this conversion drops unknown
        // keys: "extra" and "other" are gone, while "time" is kept.
        QTest::newRow("full board, babel up")
            << obj(R"({"boards":[{"num":4,"role":"relay","lan_subnet":"192.168.40.0/24",
                "wg_ip":"10.0.0.4","online":true,"handshake_ago":12.5,"vpn_route":true,
                "extra":1}],"time":"2026-12-19T07:00:00","other":2})")
            << obj(R"({"routers":[{"num":4,"role":"relay","hostname":"relay_4",
                "lan_subnet":"192.168.40.0/24","wg_ip":"10.0.0.4","online":true,
                "handshake_ago":12.5,"agent_alive":false,"vpn_route":true}],
                "links":[],"clients":[],"vps":{"babel_up":true},"degraded":true,
                "time":"2026-12-19T07:00:00"})");
        // The hub's role is text: a marker in it is no placeholder of the host name.
        QTest::newRow("marker in the role")
            << obj(R"({"boards":[{"num":4,"role":"r%1x"}]})")
            << obj(R"({"routers":[{"num":4,"role":"r%1x","hostname":"r%1x_4",
                "lan_subnet":"192.168.4.0/24","wg_ip":"10.0.0.4","online":false,
                "agent_alive":false}],"links":[],"clients":[],"vps":{},"degraded":true})");
        // A missing role and an empty one both give an empty host name, not "_9". Number 300 is
        // out of range and the second 9 is a repeat. Board 8 has no vpn_route and gets none, while
        // the false of board 9 is copied. A false route does not prove that babel is down, so vps
        // stays empty instead of saying babel_up false.
        QTest::newRow("no role, no vpn_route true: babel unknown")
            << obj(R"({"boards":[{"num":9,"vpn_route":false},{"num":8,"role":""},{"num":300},
                {"num":9,"role":"dup"}]})")
            << obj(R"({"routers":[
                {"num":8,"role":"","hostname":"","lan_subnet":"192.168.8.0/24",
                 "wg_ip":"10.0.0.8","online":false,"agent_alive":false},
                {"num":9,"role":"","hostname":"","lan_subnet":"192.168.9.0/24",
                 "wg_ip":"10.0.0.9","online":false,"agent_alive":false,"vpn_route":false}],
                "links":[],"clients":[],"vps":{},"degraded":true})");
    }

    void boardsToNetwork() {
        QFETCH(QJsonObject, answer);
        QFETCH(QJsonObject, expected);
        const QJsonObject got = NetworkFeed::boardsToNetwork(answer);
        QCOMPARE(QJsonDocument(got).toJson(QJsonDocument::Compact),
                 QJsonDocument(expected).toJson(QJsonDocument::Compact));
    }

    // A hub listing thousands of computers and links: the object stays bounded and says what
    // it left out; the first of each come through in the hub's order.
    void largeListingsAreCut() {
        // The numbers 2 to 199 cover the whole accepted range, 198 routers, so no link below is
        // dropped for an unknown end.
        QJsonArray routers;
        for (int n = 2; n <= 199; ++n)
            routers.append(QJsonObject{{"num", n}});
        // Each router is linked to up to 20 higher ones. Routers 2 to 179 give 178 times 20, that
        // is 3560 links, and 180 to 199 give 19 down to 0, together 190, so there are 3750
        // different pairs. The count of omitted links below holds only while kMaxLinks is smaller
        // than that.
        QJsonArray links;
        for (int a = 2; a <= 199; ++a)
            for (int b = a + 1; b <= a + 20 && b <= 199; ++b)
                links.append(QJsonObject{{"from", a}, {"to", b}});
        QJsonArray clients;
        for (int i = 0; i < 5000; ++i)
            clients.append(QJsonObject{{"name", QStringLiteral("pc-%1").arg(i)}});
        // Counted before the repeat goes in. 3 to 2 is the same pair as 2 to 3 from the loop, so
        // it must not raise the number of omitted links by one.
        const int uniqueLinks = int(links.size());
        links.append(QJsonObject{{"from", 3}, {"to", 2}}); // a repeat is not counted as left out
        const QJsonObject out = NetworkFeed::normalizeNetwork(
            {{"routers", routers}, {"links", links}, {"clients", clients}});

        // The routers are not cut; their number range already bounds them.
        QCOMPARE(out.value("routers").toArray().size(), 198);
        QCOMPARE(out.value("links").toArray().size(), NetworkFeed::kMaxLinks);
        QCOMPARE(out.value("clients").toArray().size(), NetworkFeed::kMaxClients);
        // The last client kept is the one with index kMaxClients - 1, so the cut takes the tail
        // and leaves no gaps before it.
        QCOMPARE(out.value("clients").toArray().last().toObject().value("name").toString(),
                 QStringLiteral("pc-%1").arg(NetworkFeed::kMaxClients - 1));
        const QJsonObject omitted = out.value("omitted").toObject();
        QCOMPARE(omitted.value("links").toInt(), uniqueLinks - NetworkFeed::kMaxLinks);
        QCOMPARE(omitted.value("clients").toInt(), 5000 - NetworkFeed::kMaxClients);

        // Right at the bound nothing is left out and nothing is said.
        QJsonArray few;
        for (int i = 0; i < NetworkFeed::kMaxClients; ++i)
            few.append(QJsonObject{{"wg_ip", QStringLiteral("10.0.1.%1").arg(i)}});
        const QJsonObject exact =
            NetworkFeed::normalizeNetwork({{"routers", QJsonArray()}, {"clients", few}});
        QCOMPARE(exact.value("clients").toArray().size(), NetworkFeed::kMaxClients);
        // The key is absent and not present with zeros, so its mere presence tells a reader that
        // something was cut.
        QVERIFY(!exact.contains("omitted"));
    }

    // Built from no settings: the hub's defaults (not contacted here), inactive, 10 s and 5 s.
    void defaults() {
        // Removes the URLs that init() has just stored. The feed built here is never switched on,
        // and so it sends nothing to the default addresses; the next init() writes the URLs again.
        QSettings().clear();
        NetworkFeed idle;
        QVERIFY(!idle.isActive());
        QVERIFY(!idle.isFetching());
        QVERIFY(!idle.standby);
        QCOMPARE(idle.findChild<QTimer*>(QStringLiteral("pollTimer"))->interval(), 10000);
        QVERIFY(!idle.findChild<QTimer*>(QStringLiteral("pollTimer"))->isActive());
        QCOMPARE(idle.findChild<QTimer*>(QStringLiteral("deadline"))->interval(), 5000);
    }

    void networkEndpoint() {
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        // Switching on sends the first request at once: the poll timer is set to an hour, yet the
        // answer is awaited within 5 s. The spies are made beforehand so that they miss no signal.
        feed->setActive(true);
        QVERIFY(pollTimer()->isActive());
        QVERIFY(updated.wait(5000));
        QCOMPARE(server->requests(), QStringList{HubStatusServer::kNetworkPath});
        QCOMPARE(server->peers(), QStringList{QStringLiteral("127.0.0.1")});
        const QJsonObject network = updated.at(0).at(0).toJsonObject();
        // The second argument of updated() tells the source: false for the network endpoint, true
        // for the boards endpoint.
        QCOMPARE(updated.at(0).at(1).toBool(), false);
        QCOMPARE(network, NetworkFeed::normalizeNetwork(obj(kNetwork)));
        QCOMPARE(network.value("routers").toArray().first().toObject().value("num").toInt(), 3);

        // Turning on twice is nothing; the poll timer asks again.
        feed->setActive(true);
        // The count covers the whole test, so reaching 3 takes at least two requests after the
        // first one.
        pollTimer()->setInterval(50);
        pollTimer()->start();
        QVERIFY(waitRequests(3));
        QCOMPARE(server->count(HubStatusServer::kBoardsPath), 0);
        QCOMPARE(failed.count(), 0);
        feed->setActive(false);
        QVERIFY(!pollTimer()->isActive());
    }

    void fallbackToBoards_data() {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("401") << 401;
    }

    // A 404 or 401 of the network endpoint: the boards endpoint at once and for 60 s, then the
    // network endpoint again; a good network answer ends the window early.
    void fallbackToBoards() {
        QFETCH(int, status);
        // The status alone decides on the fallback; the body is not looked at for routers.
        server->setNetwork(Answer::text(status, "{}"));
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(updated.wait(5000));
        const QString network = QString::fromLatin1(HubStatusServer::kNetworkPath);
        const QString boards = QString::fromLatin1(HubStatusServer::kBoardsPath);
        // Two requests but a single updated(): the refusal leads straight to the boards within the
        // same poll and is not reported.
        QCOMPARE(server->requests(), QStringList({network, boards}));
        QCOMPARE(updated.at(0).at(1).toBool(), true);
        QCOMPARE(updated.at(0).at(0).toJsonObject(), NetworkFeed::boardsToNetwork(obj(kBoards)));

        // The fallback began at 1000, so the clock now stands at 60999, the last millisecond of
        // the window, and the network endpoint is not asked.
        now += 59999;
        feed->poll();
        QVERIFY(updated.wait(5000));
        QCOMPARE(server->requests().last(), boards);

        // The window closes 60 s after the fallback began; the hub now has the endpoint.
        server->setNetwork(Answer::json(obj(kNetwork)));
        // At 61000 exactly 60000 ms have passed, and the window is over at that value, not one
        // millisecond later.
        now += 1;
        feed->poll();
        QVERIFY(updated.wait(5000));
        QCOMPARE(server->requests().last(), network);
        QCOMPARE(updated.last().at(1).toBool(), false);
        // The clock has not moved since, and the network endpoint is asked again: the good answer
        // left no window behind.
        feed->poll();
        QVERIFY(updated.wait(5000));
        QCOMPARE(server->requests().last(), network);

        // A new fallback, ended early by a good network answer.
        server->setNetwork(Answer::text(status, "{}"));
        feed->poll();
        // Two more requests are awaited, the refused one to the network endpoint and the one to
        // the boards that follows it.
        QVERIFY(waitRequests(server->requests().size() + 2));
        QCOMPARE(server->requests().last(), boards);
        server->setNetwork(Answer::json(obj(kNetwork)));
        // Five updates in all: two from the boards, two from the network endpoint, and the boards
        // answer of the new fallback. That last one is still to be awaited, because waitRequests()
        // returns as soon as the request has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 5, 5000);
        QCOMPARE(failed.count(), 0);
    }

    void unauthorisedInStandbyIsSilent() {
        server->setNetwork(Answer::text(401, "{}"));
        server->setBoards(Answer::text(401, "{}"));
        // Set before the feed is switched on, so that it already applies to the first answer. The
        // same 401 outside standby opens the fallback window, as the "401" row of
        // fallbackToBoards() shows.
        feed->standby = true;
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(waitRequests(1));
        // The answer has to be dealt with before the next poll() is called, and a request seen by
        // the server is not yet an answered one.
        QTRY_VERIFY_WITH_TIMEOUT(!feed->isFetching(), 5000);
        // No fallback window: the next poll goes to the network endpoint again.
        feed->poll();
        QVERIFY(waitRequests(2));
        QTRY_VERIFY_WITH_TIMEOUT(!feed->isFetching(), 5000);
        QCOMPARE(server->requests(),
                 QStringList({HubStatusServer::kNetworkPath, HubStatusServer::kNetworkPath}));
        QCOMPARE(updated.count(), 0);
        QCOMPARE(failed.count(), 0);
    }

    void failures_data() {
        QTest::addColumn<bool>("boards");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message"); // after "URL: "

        // An empty message in a row stands for a text that comes with the failed request and is
        // not pinned word for word; failures() then only asks that something follows the URL.
        const QString unexpected = QStringLiteral("unexpected answer");
        QTest::newRow("500") << false << 500 << QByteArray("{}") << QString();
        QTest::newRow("bad JSON") << false << 200 << QByteArray("{\"routers\":[") << unexpected;
        QTest::newRow("empty body") << false << 200 << QByteArray() << unexpected;
        QTest::newRow("array") << false << 200 << QByteArray("[]") << unexpected;
        // This body would do for the boards endpoint but not here. The row "boards missing" is the
        // mirror case, so each endpoint is held to its own key.
        QTest::newRow("routers missing")
            << false << 200 << QByteArray("{\"boards\":[]}") << unexpected;
        QTest::newRow("routers not an array")
            << false << 200 << QByteArray("{\"routers\":{}}") << unexpected;
        QTest::newRow("redirect not followed") << false << 302 << QByteArray() << QString();
        QTest::newRow("boards 500") << true << 500 << QByteArray("{}") << QString();
        // 404 and 401 lead to a fallback only when the network endpoint gives them. From the
        // boards there is nowhere further to go, so they are reported like a 500.
        QTest::newRow("boards 404") << true << 404 << QByteArray("{}") << QString();
        QTest::newRow("boards 401") << true << 401 << QByteArray("{}") << QString();
        QTest::newRow("boards missing")
            << true << 200 << QByteArray("{\"routers\":[]}") << unexpected;
    }

    // Each failure is one report "URL: text" and no network; the map keeps its last one.
    void failures() {
        QFETCH(bool, boards);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        const Answer answer = status == 302 ? Answer::redirect(status, server->url("/elsewhere"))
                                            : Answer::text(status, body);
        if (boards) {
            // The boards endpoint is asked only after a refusal, so the network endpoint has to
            // answer 404 first.
            server->setNetwork(Answer::text(404, "{}"));
            server->setBoards(answer);
        } else {
            server->setNetwork(answer);
        }
        // The target of the redirect holds a good network. If the feed followed it, updated()
        // would fire and the path would be counted, and both are checked at the end.
        server->setAnswer(QStringLiteral("/elsewhere"), Answer::json(obj(kNetwork)));
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(failed.wait(5000));
        // The report names the endpoint that failed last. In the boards rows that is the boards
        // URL, although the network endpoint was asked and refused before it.
        const QUrl url = boards ? server->boardsUrl() : server->networkUrl();
        const QString text = failed.at(0).at(0).toString();
        QVERIFY2(text.startsWith(where(url)), qPrintable(text));
        if (!message.isEmpty())
            QCOMPARE(text, where(url) + message);
        else
            QVERIFY2(text.size() > where(url).size(), qPrintable(text));
        QCOMPARE(updated.count(), 0);
        QCOMPARE(server->count(QStringLiteral("/elsewhere")), 0);
    }

    // A hub that takes the request and stays silent: reported once the deadline is over, and
    // the next poll goes out.
    void silence() {
        // Shortened before switching on, because the deadline belongs to the request that starts
        // there. The report takes its figure from the interval: 300 ms reads "0.3 s" here, and the
        // 1000 ms of slowDrip() read "1 s".
        deadline()->setInterval(300);
        server->setNetwork(Answer::silent());
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(),
                 where(server->networkUrl()) + QStringLiteral("no complete answer within 0.3 s"));
        // The arrival of the new answer shows that the silent request was ended and no longer
        // stands in the way of a poll.
        server->setNetwork(Answer::json(obj(kNetwork)));
        feed->poll();
        QVERIFY(updated.wait(5000));
        QCOMPARE(failed.count(), 1);
    }

    // A URL with an escape that reads like a marker ("%2F") is reported as it is.
    void silenceReportKeepsTheUrl() {
        const QUrl url(server->url(QStringLiteral("/")).toString() +
                       QStringLiteral("api%2Fclient/network"));
        // The answer is registered under the encoded path, the form that travels in the request.
        // Decoded, the escape would become one more slash, and the path would no longer match.
        server->setAnswer(url.path(QUrl::FullyEncoded), Answer::silent());
        QSettings settings;
        settings.setValue(QStringLiteral("network/url"), url.toString());
        settings.sync();
        // The feed from init() was built with the other URL, so a new one takes its place and
        // needs the clock and the long poll interval again. Both timer helpers look into the new
        // feed from here on.
        feed = std::make_unique<NetworkFeed>();
        feed->setClock([this] { return now; });
        pollTimer()->setInterval(3600000);
        deadline()->setInterval(300);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(failed.wait(5000));
        QCOMPARE(server->requests(), QStringList{QStringLiteral("/api%2Fclient/network")});
        QCOMPARE(failed.at(0).at(0).toString(),
                 where(url) + QStringLiteral("no complete answer within 0.3 s"));
    }

    // A hub that drips one byte every 50 ms never trips the inactivity time-out; the deadline of
    // the whole request ends it all the same, and later polls are not held up.
    void slowDrip() {
        deadline()->setInterval(1000);
        server->setNetwork(Answer::drip(50));
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        QElapsedTimer took;
        took.start();
        feed->setActive(true);
        QVERIFY(failed.wait(5000));
        // The lower bound shows that the dripping answer was not given up early. It lies below the
        // deadline of 1000 ms because a coarse QTimer may fire up to 5 % early.
        QVERIFY2(took.elapsed() >= 900, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(failed.at(0).at(0).toString(),
                 where(server->networkUrl()) + QStringLiteral("no complete answer within 1 s"));
        server->setNetwork(Answer::json(obj(kNetwork)));
        feed->poll();
        QVERIFY(updated.wait(5000));
    }

    void tooLarge_data() {
        QTest::addColumn<bool>("withLength");
        QTest::newRow("declared") << true;
        QTest::newRow("undeclared") << false;
    }

    // An answer beyond the cap is refused, whether its length was announced or not.
    void tooLarge() {
        QFETCH(bool, withLength);
        // Valid JSON with a routers array, so size is the one thing wrong with it. The text around
        // the padding has 21 and 2 bytes, which puts the body 23 bytes above the cap.
        QByteArray huge = "{\"routers\":[],\"pad\":\"";
        huge += QByteArray(int(NetworkFeed::kMaxAnswerBytes), 'x');
        huge += "\"}";
        Answer answer = Answer::text(200, huge);
        // Without an announced length the excess shows only in the bytes that arrive, so the two
        // rows reach the same report from different information.
        answer.withLength = withLength;
        server->setNetwork(answer);
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.at(0).at(0).toString(),
                 where(server->networkUrl()) + QStringLiteral("answer larger than 4.0 MiB"));
        QCOMPARE(updated.count(), 0);
    }

    // A flood is refused as soon as it passes the cap: Qt's network thread reads only a bounded
    // buffer ahead of the feed, so the rest of the answer is never taken in.
    void floodIsCutAtTheCap_data() { tooLarge_data(); }

    void floodIsCutAtTheCap() {
        QFETCH(bool, withLength);
        // 256 MiB, 64 times the 4.0 MiB named in the report. An answer read to its end would
        // therefore show clearly in the count of bytes sent.
        const qint64 flood = qint64(256) * 1024 * 1024;
        server->setNetwork(Answer::flood(flood, withLength));
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        // The reply is a child of the feed and exists as soon as setActive() returns. It is looked
        // at before the event loop runs, while the request is certain to be open. A read buffer
        // size of 0 would mean no limit in Qt.
        const auto* reply = feed->findChild<QNetworkReply*>();
        QVERIFY(reply);
        QCOMPARE(reply->readBufferSize(), NetworkFeed::kReadBufferBytes);
        QVERIFY(failed.wait(10000));
        QCOMPARE(failed.at(0).at(0).toString(),
                 where(server->networkUrl()) + QStringLiteral("answer larger than 4.0 MiB"));
        // The cap, the read buffer and what the sockets hold; never the bulk of the flood.
        QVERIFY2(server->flooded() < 4 * NetworkFeed::kMaxAnswerBytes,
                 qPrintable(QString::number(server->flooded())));
        QVERIFY(!feed->isFetching());
    }

    // Ten failures within a minute are one report; the next minute brings the next one.
    void oneReportAMinute() {
        // The first failure falls at 1000 and the loop moves the clock nine times by 6000, so the
        // tenth falls at 55000, still inside the minute.
        server->setNetwork(Answer::text(500, "{}"));
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        for (int i = 1; i < 10; ++i) {
            QVERIFY(waitRequests(i));
            // The clock moves only once the request has ended, so that each failure is judged at
            // its own time.
            QTRY_VERIFY_WITH_TIMEOUT(!feed->isFetching(), 5000);
            now += 6000;
            feed->poll();
        }
        QVERIFY(waitRequests(10));
        QTRY_VERIFY_WITH_TIMEOUT(!feed->isFetching(), 5000);
        QCOMPARE(failed.count(), 1);
        // The first report was at 1000; 59999 ms later still quiet, at 60000 the next.
        now = 1000 + 59999;
        feed->poll();
        QVERIFY(waitRequests(11));
        QTRY_VERIFY_WITH_TIMEOUT(!feed->isFetching(), 5000);
        QCOMPARE(failed.count(), 1);
        // The last failure was at 60999, one millisecond before this clock value. A report comes
        // all the same, so the minute runs from the last report and not from the last failure; a
        // hub that is down for long is reported again and again.
        now = 1000 + 60000;
        feed->poll();
        QVERIFY(failed.wait(5000));
        QCOMPARE(failed.count(), 2);
    }

    // Switching off aborts the request in flight without a report ("Operation canceled"), also
    // when it is switched on again at once.
    void switchOffIsSilent() {
        server->setNetwork(Answer::silent());
        QSignalSpy updated(feed.get(), &NetworkFeed::updated);
        QSignalSpy failed(feed.get(), &NetworkFeed::failed);
        feed->setActive(true);
        QVERIFY(waitRequests(1));
        // Off and on follow each other without a turn of the event loop in between. Whatever the
        // aborted request still has queued then meets a feed that is active again, and it must
        // neither be reported nor end the new request.
        feed->setActive(false);
        QVERIFY(!feed->isActive());
        server->setNetwork(Answer::json(obj(kNetwork)));
        feed->setActive(true);
        QVERIFY(updated.wait(5000));
        feed->setActive(false);
        server->setNetwork(Answer::silent());
        feed->setActive(true);
        QVERIFY(waitRequests(3));
        feed->setActive(false);
        // Switching off also has to close the connection, which a silent hub would otherwise hold
        // open. The wait gives the server time to notice, and any late report would show in the
        // counts below.
        QTRY_COMPARE_WITH_TIMEOUT(server->openConnections(), 0, 5000);
        QCOMPARE(failed.count(), 0);
        QCOMPARE(updated.count(), 1);
    }
};

// Runs on a QCoreApplication: network requests and timers need an event loop, but no display is
// needed.
QTEST_GUILESS_MAIN(TestNetworkFeed)
#include "tst_network_feed.moc"
