#include "core/enroll.h"
#include "support/enrollserver.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace qelmor;
using testsupport::EnrollServer;
using Answer = testsupport::EnrollServer::Answer;

namespace {

constexpr int kWaitMs = 10000;
const QString kSerial = QStringLiteral("75ef9f4ac766");

// A port on 127.0.0.1 that nobody listens on (bound once, then released).
quint16 closedPort() {
    QTcpServer s;
    if (!s.listen(QHostAddress::LocalHost))
        return 0;
    return s.serverPort();
}

QUrl withPath(const QUrl& base, const QString& path) {
    QUrl url = base;
    url.setPath(path);
    return url;
}

// Sends one request of the kind ("claim", "poll" or "report") with stock arguments and gives the
// arguments of its answer signal; empty unless exactly one answer came within waitMs.
QList<QVariant> askOnce(EnrollClient& client, const QString& kind, int waitMs = kWaitMs) {
    QSignalSpy claims(&client, &EnrollClient::claimFinished);
    QSignalSpy polls(&client, &EnrollClient::pollFinished);
    QSignalSpy reports(&client, &EnrollClient::reportFinished);
    if (kind == QLatin1String("claim"))
        client.claim(QStringLiteral("AB12CD34"), {}, {});
    else if (kind == QLatin1String("poll"))
        client.poll();
    else
        client.report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
    const auto answers = [&] { return claims.size() + polls.size() + reports.size(); };
    if (!QTest::qWaitFor([&] { return answers() > 0; }, waitMs) || answers() != 1)
        return {};
    return !claims.isEmpty() ? claims.first() : !polls.isEmpty() ? polls.first() : reports.first();
}

} // namespace

class TestEnroll : public QObject {
    Q_OBJECT
private slots:
    // A request the client ends itself (a redirect refused, the deadline, the size cap) ends
    // without Qt's warning of a read from a closed reply, which the client would show as a
    // journal warning.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("device not open"))); }

    void serial_data() {
        QTest::addColumn<QByteArray>("machineId");
        QTest::addColumn<QString>("serial");
        QTest::newRow("plain") << QByteArray("4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99") << kSerial;
        QTest::newRow("newline and upper case")
            << QByteArray("  4F3C2A1B0E9D8C7B6A5F4E3D2C1B0A99\n") << kSerial;
        QTest::newRow("tabs") << QByteArray("\t4f3c2a1b0e9d8c7b6a5f4e3d2c1b0a99\t\r\n") << kSerial;
        QTest::newRow("abc") << QByteArray("abc") << QStringLiteral("ba7816bf8f01");
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("white space only") << QByteArray(" \n\t ") << QString();
    }
    void serial() {
        QFETCH(QByteArray, machineId);
        QFETCH(QString, serial);
        const QString got = serialFromMachineId(machineId);
        QCOMPARE(got, serial);
        QCOMPARE(got.isNull() || got.isEmpty(), serial.isEmpty());
    }

    void code_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("normalised");
        QTest::newRow("upper") << QStringLiteral("AB12CD34") << QStringLiteral("AB12CD34");
        QTest::newRow("lower with blanks")
            << QStringLiteral("  ab12cd34\n") << QStringLiteral("AB12CD34");
        QTest::newRow("digits") << QStringLiteral("00000000") << QStringLiteral("00000000");
        QTest::newRow("seven") << QStringLiteral("AB12CD3") << QString();
        QTest::newRow("nine") << QStringLiteral("AB12CD345") << QString();
        QTest::newRow("hyphen") << QStringLiteral("AB12-CD3") << QString();
        QTest::newRow("inner blank") << QStringLiteral("AB12 CD34") << QString();
        QTest::newRow("non-ASCII letter") << QStringLiteral("AB12CD3\u00c9") << QString();
        QTest::newRow("empty") << QString() << QString();
    }
    void code() {
        QFETCH(QString, code);
        QFETCH(QString, normalised);
        QString error = QStringLiteral("untouched");
        QCOMPARE(normaliseEnrollCode(code, &error), normalised);
        QCOMPARE(error, normalised.isEmpty()
                            ? QStringLiteral("The code must be exactly 8 letters or digits")
                            : QStringLiteral("untouched"));
        QCOMPARE(normaliseEnrollCode(code, nullptr), normalised);
    }

    void redact_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QStringLiteral("https://enroll.example/api/")
                               << QStringLiteral("https://enroll.example/api/");
        QTest::newRow("user and password")
            << QStringLiteral("https://alice:s3cret@enroll.example:8443/api/?x=1")
            << QStringLiteral("https://enroll.example:8443/api/?x=1");
        QTest::newRow("user only")
            << QStringLiteral("http://alice@127.0.0.1/") << QStringLiteral("http://127.0.0.1/");
        QTest::newRow("encoded password")
            << QStringLiteral("https://bob:p%40ss%3Aw@enroll.example/")
            << QStringLiteral("https://enroll.example/");
    }
    void redact() {
        QFETCH(QString, url);
        QFETCH(QString, text);
        QCOMPARE(redactUrl(QUrl(url)), text);
    }

    void defaults() {
        const QUrl url(QString::fromLatin1(kDefaultEnrollUrl));
        QVERIFY(url.isValid());
        QVERIFY(!url.isRelative());
        QCOMPARE(url.scheme(), QStringLiteral("https"));
        QVERIFY(url.userInfo().isEmpty());
        EnrollClient client;
        QCOMPARE(client.nam->transferTimeout(), 15000);
        QVERIFY(client.baseUrl.isEmpty());
        QVERIFY(client.serial.isEmpty());
        QVERIFY(!client.pollReply);
    }

    // What goes on the wire for each request.
    void requests_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("withSerial");
        const QString key = QStringLiteral("xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=");
        QTest::newRow("claim bare")
            << "claim" << QStringList{"AB12CD34", "", ""} << "claim"
            << QByteArray("{\"code\":\"AB12CD34\",\"kind\":\"pc\",\"serial\":\"75ef9f4ac766\"}")
            << false;
        QTest::newRow("claim with key and label")
            << "claim" << QStringList{"AB12CD34", key, "Desk 7 \"north\""} << "claim"
            << QByteArray(
                   "{\"code\":\"AB12CD34\",\"kind\":\"pc\",\"label\":\"Desk 7 \\\"north\\\"\","
                   "\"pubkey\":\"xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\","
                   "\"serial\":\"75ef9f4ac766\"}")
            << false;
        QTest::newRow("claim label only, non-ASCII")
            << "claim" << QStringList{"AB12CD34", "", "K\u00fcche"} << "claim"
            << QByteArray("{\"code\":\"AB12CD34\",\"kind\":\"pc\",\"label\":\"K"
                          "\xc3\xbc"
                          "che\",\"serial\":\"75ef9f4ac766\"}")
            << false;
        QTest::newRow("poll") << "poll" << QStringList{} << "poll" << QByteArray() << true;
        QTest::newRow("report")
            << "report" << QStringList{"desk-7", "client/0.2.3 Debian GNU/Linux 12 (bookworm)"}
            << "report"
            << QByteArray("{\"firmware\":\"client/0.2.3 Debian GNU/Linux 12 (bookworm)\","
                          "\"hostname\":\"desk-7\"}")
            << true;
        const QString longName = QString(100, QLatin1Char('h'));
        QTest::newRow("report cut to 64")
            << "report" << QStringList{longName, QString(70, QLatin1Char('f'))} << "report"
            << QByteArray("{\"firmware\":\"" + QByteArray(64, 'f') + "\",\"hostname\":\"" +
                          QByteArray(64, 'h') + "\"}")
            << true;
    }
    void requests() {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QFETCH(QString, endpoint);
        QFETCH(QByteArray, body);
        QFETCH(bool, withSerial);
        EnrollServer server(QStringLiteral("/api/v1/"));
        QVERIFY(server.listen());
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy claims(&client, &EnrollClient::claimFinished);
        QSignalSpy polls(&client, &EnrollClient::pollFinished);
        QSignalSpy reports(&client, &EnrollClient::reportFinished);
        if (kind == QLatin1String("claim"))
            client.claim(args[0], args[1], args[2]);
        else if (kind == QLatin1String("poll"))
            client.poll();
        else
            client.report(args[0], args[1]);
        QTRY_COMPARE_WITH_TIMEOUT(claims.size() + polls.size() + reports.size(), 1, kWaitMs);

        QCOMPARE(server.requests().size(), 1);
        const EnrollServer::Request r = server.requests().first();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.target, "/api/v1/" + endpoint.toLatin1());
        QCOMPARE(r.endpoint, endpoint);
        QCOMPARE(r.contentType(), QByteArray("application/json"));
        QCOMPARE(r.userAgent(), QByteArray("qelmor-client"));
        QCOMPARE(r.hasHeader("x-serial"), withSerial);
        if (withSerial)
            QCOMPARE(r.serial(), kSerial.toLatin1());
        QCOMPARE(r.header("content-length"), QByteArray::number(body.size()));
        QCOMPARE(r.body, body);
    }

    // The request path is the base URL's path with one slash and the endpoint appended; the
    // rest of the base URL stays.
    void basePaths_data() {
        QTest::addColumn<QString>("serverBase");
        QTest::addColumn<QString>("clientPath");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("target");
        QTest::newRow("no path") << "/"
                                 << ""
                                 << "" << QByteArray("/claim");
        QTest::newRow("root") << "/"
                              << "/"
                              << "" << QByteArray("/claim");
        QTest::newRow("path without slash") << "/enroll/"
                                            << "/enroll"
                                            << "" << QByteArray("/enroll/claim");
        QTest::newRow("path with slash") << "/enroll/"
                                         << "/enroll/"
                                         << "" << QByteArray("/enroll/claim");
        QTest::newRow("deeper") << "/api/v1/"
                                << "/api/v1"
                                << "" << QByteArray("/api/v1/claim");
        QTest::newRow("query kept") << "/api/"
                                    << "/api/"
                                    << "tenant=7" << QByteArray("/api/claim?tenant=7");
        QTest::newRow("blank in path") << "/my enroll/"
                                       << "/my enroll"
                                       << "" << QByteArray("/my%20enroll/claim");
    }
    void basePaths() {
        QFETCH(QString, serverBase);
        QFETCH(QString, clientPath);
        QFETCH(QString, query);
        QFETCH(QByteArray, target);
        EnrollServer server(serverBase);
        QVERIFY(server.listen());
        EnrollClient client;
        client.baseUrl = withPath(server.baseUrl(), clientPath);
        if (!query.isEmpty())
            client.baseUrl.setQuery(query);
        client.serial = kSerial;
        QSignalSpy claims(&client, &EnrollClient::claimFinished);
        client.claim(QStringLiteral("AB12CD34"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(claims.size(), 1, kWaitMs);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(server.requests().first().target, target);
        QCOMPARE(claims.first().at(0).toBool(), true);
    }

    void claimAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("role");
        QTest::addColumn<int>("number");
        QTest::newRow("client") << 200
                                << QByteArray("{\"ok\":true,\"role\":\"CLIENT\",\"router_num\":7}")
                                << true << ""
                                << "CLIENT" << 7;
        QTest::newRow("router") << 200
                                << QByteArray("{\"ok\":true,\"role\":\"ROUTER\",\"router_num\":12}")
                                << true << ""
                                << "ROUTER" << 12;
        QTest::newRow("ok only") << 200 << QByteArray("{\"ok\":true}") << true << ""
                                 << "" << 0;
        QTest::newRow("ok false with error")
            << 200 << QByteArray("{\"ok\":false,\"error\":\"invalid code\"}") << false
            << "invalid code (HTTP 200)"
            << "" << 0;
        QTest::newRow("ok false bare") << 200 << QByteArray("{\"ok\":false}") << false << "HTTP 200"
                                       << "" << 0;
        QTest::newRow("ok as a string")
            << 200 << QByteArray("{\"ok\":\"true\",\"role\":\"CLIENT\"}") << false << "HTTP 200"
            << "" << 0;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>hi</html>") << false << "HTTP 200"
                                  << "" << 0;
        QTest::newRow("JSON array") << 200 << QByteArray("[{\"ok\":true}]") << false << "HTTP 200"
                                    << "" << 0;
        QTest::newRow("empty 200") << 200 << QByteArray() << false << "HTTP 200"
                                   << "" << 0;
        QTest::newRow("201 ok") << 201 << QByteArray("{\"ok\":true,\"role\":\"CLIENT\"}") << false
                                << "HTTP 201"
                                << "" << 0;
        QTest::newRow("used code") << 409 << QByteArray("{\"error\":\"code already used\"}")
                                   << false << "code already used (HTTP 409)"
                                   << "" << 0;
        QTest::newRow("error not a string")
            << 403 << QByteArray("{\"error\":42}") << false << "HTTP 403"
            << "" << 0;
        QTest::newRow("404 bare") << 404 << QByteArray() << false << "HTTP 404"
                                  << "" << 0;
        QTest::newRow("429 bare") << 429 << QByteArray() << false
                                  << "Too many requests to the server, retry later (HTTP 429)"
                                  << "" << 0;
        QTest::newRow("429 with error")
            << 429 << QByteArray("{\"error\":\"slow down\"}") << false << "slow down (HTTP 429)"
            << "" << 0;
        QTest::newRow("500 with error")
            << 500 << QByteArray("{\"error\":\"installation not ready\"}") << false
            << "installation not ready (HTTP 500)"
            << "" << 0;
        QTest::newRow("503 HTML") << 503 << QByteArray("<h1>down</h1>") << false << "HTTP 503"
                                  << "" << 0;
    }
    void claimAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        QFETCH(QString, role);
        QFETCH(int, number);
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("claim"), Answer::text(status, body));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::claimFinished);
        client.claim(QStringLiteral("AB12CD34"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(args.at(0).toBool(), ok);
        QCOMPARE(args.at(1).toString(), message);
        QCOMPARE(args.at(2).toString(), role);
        QCOMPARE(args.at(3).toInt(), number);
    }

    void pollAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("message");
        const int none = int(EnrollClient::PollResult::NoConfig);
        const int config = int(EnrollClient::PollResult::Config);
        const int error = int(EnrollClient::PollResult::Error);
        const QByteArray conf = "[Interface]\n# K\xc3\xbc"
                                "che\nAddress = 10.0.0.210/24\n";
        QTest::newRow("204") << 204 << QByteArray() << none << ""
                             << "";
        QTest::newRow("200 config") << 200 << conf << config << QString::fromUtf8(conf) << "";
        QTest::newRow("200 JSON-looking body")
            << 200 << QByteArray("{\"error\":\"x\"}") << config << "{\"error\":\"x\"}"
            << "";
        QTest::newRow("200 empty") << 200 << QByteArray() << error << ""
                                   << "HTTP 200";
        QTest::newRow("500 not ready")
            << 500 << QByteArray("{\"error\":\"installation not ready\"}") << error << ""
            << "installation not ready (HTTP 500)";
        QTest::newRow("404 bare") << 404 << QByteArray() << error << ""
                                  << "HTTP 404";
        QTest::newRow("429 bare") << 429 << QByteArray() << error << ""
                                  << "Too many requests to the server, retry later (HTTP 429)";
        QTest::newRow("202") << 202 << QByteArray("later") << error << ""
                             << "HTTP 202";
    }
    void pollAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, result);
        QFETCH(QString, text);
        QFETCH(QString, message);
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("poll"),
                       body.isEmpty() ? Answer::empty(status) : Answer::text(status, body));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::pollFinished);
        client.poll();
        QVERIFY(client.pollReply);
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(int(args.at(0).value<EnrollClient::PollResult>()), result);
        QCOMPARE(args.at(1).toString(), text);
        QCOMPARE(args.at(2).toString(), message);
        QVERIFY(!client.pollReply);
    }

    void reportAnswers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("message");
        QTest::newRow("200") << 200 << QByteArray("{\"ok\":true}") << true << "";
        QTest::newRow("200 not read") << 200 << QByteArray("garbage") << true << "";
        QTest::newRow("204") << 204 << QByteArray() << false << "HTTP 204";
        QTest::newRow("401 with error") << 401 << QByteArray("{\"error\":\"unknown serial\"}")
                                        << false << "unknown serial (HTTP 401)";
        QTest::newRow("502 bare") << 502 << QByteArray() << false << "HTTP 502";
    }
    void reportAnswers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, message);
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("report"),
                       body.isEmpty() ? Answer::empty(status) : Answer::text(status, body));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::reportFinished);
        client.report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        const QList<QVariant> args = spy.takeFirst();
        QCOMPARE(args.at(0).toBool(), ok);
        QCOMPARE(args.at(1).toString(), message);
    }

    // Failures without an HTTP status end with Qt's own text of the network error.
    void transportFailures_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("message");
        QTest::newRow("refused") << "refused"
                                 << "Connection refused";
        QTest::newRow("time-out") << "never"
                                  << "Operation canceled";
        QTest::newRow("closed without answer") << "close"
                                               << "Connection closed";
    }
    void transportFailures() {
        QFETCH(QString, how);
        QFETCH(QString, message);
        EnrollServer server;
        QVERIFY(server.listen());
        EnrollClient client;
        client.nam->setTransferTimeout(400);
        client.serial = kSerial;
        client.baseUrl = server.baseUrl();
        if (how == QLatin1String("refused")) {
            const quint16 port = closedPort();
            QVERIFY(port != 0);
            client.baseUrl.setPort(port);
        }
        for (const QString& e :
             {QStringLiteral("claim"), QStringLiteral("poll"), QStringLiteral("report")}) {
            if (how == QLatin1String("never"))
                server.setDefault(e, Answer::never());
            else if (how == QLatin1String("close"))
                server.setDefault(e, Answer::close());
        }
        QElapsedTimer clock;
        clock.start();
        QSignalSpy claims(&client, &EnrollClient::claimFinished);
        QSignalSpy polls(&client, &EnrollClient::pollFinished);
        QSignalSpy reports(&client, &EnrollClient::reportFinished);
        client.claim(QStringLiteral("AB12CD34"), {}, {});
        client.poll();
        client.report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
        QTRY_VERIFY_WITH_TIMEOUT(claims.size() == 1 && polls.size() == 1 && reports.size() == 1,
                                 kWaitMs);
        const QString claimText = claims.first().at(1).toString();
        QCOMPARE(claims.first().at(0).toBool(), false);
        QCOMPARE(polls.first().at(0).value<EnrollClient::PollResult>(),
                 EnrollClient::PollResult::Error);
        QCOMPARE(reports.first().at(0).toBool(), false);
        QCOMPARE(claimText, message);
        if (how == QLatin1String("never"))
            QVERIFY(clock.elapsed() >= 350); // ended by the client's time-out
        QCOMPARE(polls.first().at(2).toString(), claimText);
        QCOMPARE(reports.first().at(1).toString(), claimText);
        QVERIFY(!client.pollReply);
    }

    // Answers that are broken on the wire; a status that arrived still names the failure.
    void malformedAnswers_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("message");
        const int config = int(EnrollClient::PollResult::Config);
        const int error = int(EnrollClient::PollResult::Error);
        QTest::newRow("truncated body")
            << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[Interface]\n") << error
            << "HTTP 200";
        QTest::newRow("no length, closed")
            << QByteArray("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n[Interface]\n") << config
            << "";
        QTest::newRow("bad status line")
            << QByteArray("HTTP/1.1 OK\r\n\r\n") << error << "Connection closed";
        QTest::newRow("not HTTP") << QByteArray("SSH-2.0-OpenSSH_9.2\r\n") << error
                                  << "Connection closed";
        QTest::newRow("error text in bad JSON")
            << QByteArray("HTTP/1.1 500 Oops\r\nContent-Length: 9\r\n\r\n{\"error\":") << error
            << "HTTP 500";
    }
    void malformedAnswers() {
        QFETCH(QByteArray, raw);
        QFETCH(int, result);
        QFETCH(QString, message);
        EnrollServer server;
        QVERIFY(server.listen());
        server.setDefault(QStringLiteral("poll"), Answer::raw(raw));
        EnrollClient client;
        client.nam->setTransferTimeout(2000);
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::pollFinished);
        client.poll();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        QCOMPARE(int(spy.first().at(0).value<EnrollClient::PollResult>()), result);
        QCOMPARE(spy.first().at(2).toString(), message);
    }

    void pollInFlightIsNotRepeated() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("poll"), Answer::empty(204, 300));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::pollFinished);
        client.poll();
        client.poll();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, kWaitMs);
        client.poll();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        QCOMPARE(server.requests().size(), 1);
        client.poll(); // the answer is in: a new poll goes out
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, kWaitMs);
        QCOMPARE(server.requests("poll").size(), 2);
    }

    // Claims are not serialised: each answer reaches its own signal, in the order answered.
    void claimsInParallel() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("claim"),
                       Answer::json(403, {{QStringLiteral("error"), QStringLiteral("slow")}}, 400));
        server.enqueue(QStringLiteral("claim"),
                       Answer::json(200, {{QStringLiteral("ok"), true},
                                          {QStringLiteral("role"), QStringLiteral("CLIENT")},
                                          {QStringLiteral("router_num"), 9}}));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy spy(&client, &EnrollClient::claimFinished);
        client.claim(QStringLiteral("AAAAAAAA"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, kWaitMs);
        client.claim(QStringLiteral("BBBBBBBB"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, kWaitMs);
        QCOMPARE(spy.at(0).at(0).toBool(), true);
        QCOMPARE(spy.at(0).at(3).toInt(), 9);
        QCOMPARE(spy.at(1).at(1).toString(), QStringLiteral("slow (HTTP 403)"));
        QCOMPARE(server.connections(), 2);
    }

    // A user name and password in the base URL never reach a text the client produces.
    void userInfoStaysOut_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("refused") << "refused";
        QTest::newRow("time-out") << "never";
        QTest::newRow("closed") << "close";
        QTest::newRow("not HTTP") << "raw";
        QTest::newRow("unknown scheme") << "scheme";
        QTest::newRow("401") << "401";
    }
    void userInfoStaysOut() {
        QFETCH(QString, how);
        EnrollServer server;
        QVERIFY(server.listen());
        EnrollClient client;
        client.nam->setTransferTimeout(400);
        client.serial = kSerial;
        client.baseUrl = server.baseUrl();
        client.baseUrl.setUserName(QStringLiteral("ops-admin"));
        client.baseUrl.setPassword(QStringLiteral("Hunter2!x"));
        if (how == QLatin1String("refused"))
            client.baseUrl.setPort(closedPort());
        else if (how == QLatin1String("never"))
            server.setDefault(QStringLiteral("poll"), Answer::never());
        else if (how == QLatin1String("close"))
            server.setDefault(QStringLiteral("poll"), Answer::close());
        else if (how == QLatin1String("raw"))
            server.setDefault(QStringLiteral("poll"), Answer::raw("garbage\r\n\r\n"));
        else if (how == QLatin1String("scheme"))
            client.baseUrl.setScheme(QStringLiteral("gopher"));
        else if (how == QLatin1String("401"))
            server.setDefault(QStringLiteral("poll"), Answer::empty(401));
        QSignalSpy spy(&client, &EnrollClient::pollFinished);
        client.poll();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, kWaitMs);
        const QString message = spy.first().at(2).toString();
        QCOMPARE(spy.first().at(0).value<EnrollClient::PollResult>(),
                 EnrollClient::PollResult::Error);
        QVERIFY(!message.isEmpty());
        QVERIFY2(!message.contains(QLatin1String("ops-admin")) &&
                     !message.contains(QLatin1String("Hunter2")),
                 qPrintable(message));
    }

    // No redirect hands the code and the serial to another server, and none turns a claim into
    // a GET: only 307 and 308 to the same scheme, host and port are followed. A redirect not
    // followed is an error with its status; the place it pointed at hears nothing.
    void redirects_data() {
        QTest::addColumn<QString>("kind"); // claim, poll or report
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("where"); // other origin, same origin, relative, https
        QTest::addColumn<bool>("followed");
        for (int status : {301, 302, 303, 307, 308})
            QTest::addRow("claim %d to another server", status)
                << "claim" << status << "other origin" << false;
        for (int status : {301, 302, 303})
            QTest::addRow("claim %d on the same server", status)
                << "claim" << status << "same origin" << false;
        QTest::newRow("claim 307 on the same server") << "claim" << 307 << "same origin" << true;
        QTest::newRow("claim 308 relative") << "claim" << 308 << "relative" << true;
        QTest::newRow("claim 307 to https") << "claim" << 307 << "https" << false;
        QTest::newRow("poll 307 to another server") << "poll" << 307 << "other origin" << false;
        QTest::newRow("poll 302 on the same server") << "poll" << 302 << "same origin" << false;
        QTest::newRow("poll 308 on the same server") << "poll" << 308 << "same origin" << true;
        QTest::newRow("report 308 to another server") << "report" << 308 << "other origin" << false;
    }
    void redirects() {
        QFETCH(QString, kind);
        QFETCH(int, status);
        QFETCH(QString, where);
        QFETCH(bool, followed);
        EnrollServer server(QStringLiteral("/api/"));
        EnrollServer other(QStringLiteral("/api/"));
        QVERIFY(server.listen());
        QVERIFY(other.listen());
        // Both would take what a client following the redirect sends, a GET too.
        server.setAnyMethod(true);
        other.setAnyMethod(true);
        other.setDefault(QStringLiteral("poll"), Answer::text(200, "[Interface]\n"));
        server.setDefault(QStringLiteral("poll"), Answer::text(200, "[Interface]\n"));
        QUrl to = (where == QLatin1String("other origin") ? other : server).baseUrl();
        to.setPath(QStringLiteral("/api/") + kind);
        if (where == QLatin1String("https"))
            to.setScheme(QStringLiteral("https"));
        server.enqueue(kind, where == QLatin1String("relative")
                                 ? Answer::redirect(status, QUrl(kind))
                                 : Answer::redirect(status, to));
        EnrollClient client;
        client.nam->setTransferTimeout(3000);
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        const QList<QVariant> args = askOnce(client, kind);
        QVERIFY(!args.isEmpty());
        const QString message = args.at(kind == QLatin1String("poll") ? 2 : 1).toString();
        const bool ok =
            kind == QLatin1String("poll")
                ? args.at(0).value<EnrollClient::PollResult>() == EnrollClient::PollResult::Config
                : args.at(0).toBool();
        QCOMPARE(ok, followed);
        QVERIFY(other.requests().isEmpty());
        if (!followed) {
            QCOMPARE(message, QStringLiteral("HTTP %1 (redirect not followed)").arg(status));
            QCOMPARE(server.requests().size(), 1);
            return;
        }
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(server.requests().size(), 2);
        const EnrollServer::Request again = server.requests().at(1);
        QCOMPARE(again.method, QByteArray("POST"));
        QCOMPARE(again.body, server.requests().at(0).body);
        QCOMPARE(again.serial(), server.requests().at(0).serial());
    }

    // A manager whose time-out is switched off (0) puts no deadline of 0 ms on a request.
    void noTimeoutNoDeadline() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.setDefault(QStringLiteral("report"), Answer::json(200, {}, 200));
        EnrollClient client;
        client.nam->setTransferTimeout(0);
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy reports(&client, &EnrollClient::reportFinished);
        client.report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
        QTRY_COMPARE_WITH_TIMEOUT(reports.size(), 1, kWaitMs);
        QVERIFY2(reports.first().at(0).toBool(), qPrintable(reports.first().at(1).toString()));
    }

    // A server that sends a claim back to itself for ever: the redirects end, the claim fails.
    void redirectLoop() {
        EnrollServer server(QStringLiteral("/api/"));
        QVERIFY(server.listen());
        QUrl to = server.baseUrl();
        to.setPath(QStringLiteral("/api/claim"));
        server.setDefault(QStringLiteral("claim"), Answer::redirect(307, to));
        EnrollClient client;
        client.nam->setTransferTimeout(8000);
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy claims(&client, &EnrollClient::claimFinished);
        QElapsedTimer clock;
        clock.start();
        client.claim(QStringLiteral("AB12CD34"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(claims.size(), 1, kWaitMs);
        QCOMPARE(claims.first().at(0).toBool(), false);
        QVERIFY(!claims.first().at(1).toString().isEmpty());
        QVERIFY2(clock.elapsed() < 7000, "ended by the deadline, not by a limit of redirects");
        QVERIFY2(server.requests().size() <= 51,
                 qPrintable(QString::number(server.requests().size())));
    }

    // The time-out counts silence; the same time also bounds the whole request, so a server
    // that sends one byte now and then cannot keep a claim, poll or report out for ever.
    void dripFeed_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("claim") << "claim";
        QTest::newRow("poll") << "poll";
        QTest::newRow("report") << "report";
    }
    void dripFeed() {
        QFETCH(QString, kind);
        EnrollServer server;
        QVERIFY(server.listen());
        // Over 5 s for the whole answer at one byte per 50 ms.
        const QByteArray pad(100, 'p');
        server.setDefault(
            kind, Answer::drip(200,
                               kind == QLatin1String("poll")
                                   ? "[Interface]\n# " + pad + '\n'
                                   : "{\"ok\":true,\"role\":\"CLIENT\",\"p\":\"" + pad + "\"}",
                               50));
        EnrollClient client;
        client.nam->setTransferTimeout(600); // never silent that long
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QElapsedTimer clock;
        clock.start();
        const QList<QVariant> args = askOnce(client, kind);
        QVERIFY(!args.isEmpty());
        const qint64 took = clock.elapsed();
        QVERIFY2(took >= 550 && took < 3000, qPrintable(QString::number(took)));
        QVERIFY(server.bytesWritten() > 5);
        const QString message = QStringLiteral("No complete answer from the server within 0.6 s");
        if (kind == QLatin1String("poll")) {
            QCOMPARE(args.at(0).value<EnrollClient::PollResult>(), EnrollClient::PollResult::Error);
            QCOMPARE(args.at(2).toString(), message);
        } else {
            QCOMPARE(args.at(0).toBool(), false);
            QCOMPARE(args.at(1).toString(), message);
        }
        QVERIFY(!client.pollReply);
    }

    // No answer is read beyond 1 MiB: a configuration is a few KB, an error a line.
    // A small compressed body that grows to megabytes: the cap counts what it unpacks to.
    void compressedAnswerSize() {
        EnrollServer server;
        QVERIFY(server.listen());
        const QByteArray big = "[Interface]\n# " + QByteArray(8 * 1024 * 1024, 'x') + '\n';
        Answer answer = Answer::text(200, qCompress(big).mid(4));
        answer.contentType = "text/plain";
        answer.headers.append({QByteArray("Content-Encoding"), QByteArray("deflate")});
        server.setDefault(QStringLiteral("poll"), answer);
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy polls(&client, &EnrollClient::pollFinished);
        client.poll();
        QTRY_COMPARE_WITH_TIMEOUT(polls.size(), 1, kWaitMs);
        QVERIFY(polls.first().at(0).value<EnrollClient::PollResult>() !=
                EnrollClient::PollResult::Config);
        QVERIFY(polls.first().at(1).toString().isEmpty());
        QCOMPARE(polls.first().at(2).toString(),
                 QStringLiteral("The server's answer is larger than 1 MiB"));
    }

    void answerSize_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<qint64>("bytes"); // the body's size
        QTest::addColumn<bool>("withLength");
        QTest::addColumn<bool>("taken");
        constexpr qint64 kMiB = 1024 * 1024;
        QTest::newRow("poll 300 MB") << "poll" << 300 * kMiB << true << false;
        QTest::newRow("poll 300 MB without a length") << "poll" << 300 * kMiB << false << false;
        QTest::newRow("poll 1 MiB and a byte") << "poll" << kMiB + 1 << false << false;
        QTest::newRow("poll 1 MiB") << "poll" << kMiB << true << true;
        QTest::newRow("claim error of 5 MB") << "claim" << 5 * kMiB << true << false;
        QTest::newRow("report error of 5 MB without a length")
            << "report" << 5 * kMiB << false << false;
    }
    void answerSize() {
        QFETCH(QString, kind);
        QFETCH(qint64, bytes);
        QFETCH(bool, withLength);
        QFETCH(bool, taken);
        EnrollServer server;
        QVERIFY(server.listen());
        const QByteArray head = kind == QLatin1String("poll") ? QByteArray("[Interface]\n# ")
                                                              : QByteArray("{\"error\":\"");
        const QByteArray tail =
            kind == QLatin1String("poll") ? QByteArray("\n") : QByteArray("\"}");
        server.setDefault(kind, Answer::flood(kind == QLatin1String("poll") ? 200 : 500, head,
                                              bytes - head.size() - tail.size(), tail, withLength));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        const QList<QVariant> args = askOnce(client, kind, 30000);
        QVERIFY(!args.isEmpty());
        if (taken) {
            QCOMPARE(args.at(0).value<EnrollClient::PollResult>(),
                     EnrollClient::PollResult::Config);
            QCOMPARE(args.at(1).toString().size(), bytes);
            return;
        }
        const QString message = args.at(kind == QLatin1String("poll") ? 2 : 1).toString();
        QCOMPARE(message, QStringLiteral("The server's answer is larger than 1 MiB"));
        if (kind == QLatin1String("poll"))
            QVERIFY(args.at(1).toString().isEmpty());
        // Stopped early, not after reading it all.
        QVERIFY2(server.bytesWritten() < 64 * 1024 * 1024,
                 qPrintable(QString::number(server.bytesWritten())));
    }

    // A long text of the server is cut before it leaves the client, and the code being claimed
    // is hidden wherever the server repeats it (first the hiding, then the cut).
    void serverTexts_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("role");
        const QString longText = QString(300, QLatin1Char('e'));
        QTest::newRow("claim error with the code")
            << "claim" << QByteArray(R"({"error":"code AB12CD34 already used"})")
            << "code AB****** already used (HTTP 409)"
            << "";
        QTest::newRow("claim error with the code in lower case")
            << "claim" << QByteArray(R"({"error":"code ab12cd34 expired"})")
            << "code AB****** expired (HTTP 409)"
            << "";
        QTest::newRow("poll error with the code")
            << "poll" << QByteArray(R"({"error":"AB12CD34AB12CD34 not ready"})")
            << "AB******AB****** not ready (HTTP 409)"
            << "";
        QTest::newRow("long error")
            << "claim" << QByteArray(R"({"error":")" + longText.toLatin1() + R"("})")
            << longText.left(200) + QStringLiteral("… (HTTP 409)") << "";
        QTest::newRow("the code at the cut")
            << "report" << QByteArray(R"({"error":")" + QByteArray(196, 'e') + R"(AB12CD34"})")
            << QString(196, QLatin1Char('e')) + QStringLiteral("AB**…") + " (HTTP 409)"
            << "";
        QTest::newRow("role with the code and long")
            << "role"
            << QByteArray(R"({"ok":true,"role":"AB12CD34)" + QByteArray(300, 'r') + R"("})") << ""
            << QStringLiteral("AB******") + QString(192, QLatin1Char('r')) + QStringLiteral("…");
    }
    void serverTexts() {
        QFETCH(QString, kind);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        QFETCH(QString, role);
        EnrollServer server;
        QVERIFY(server.listen());
        const QString endpoint = kind == QLatin1String("role") ? QStringLiteral("claim") : kind;
        server.setDefault(endpoint, Answer::json(kind == QLatin1String("role") ? 200 : 409,
                                                 QJsonDocument::fromJson(body).object()));
        EnrollClient client;
        client.baseUrl = server.baseUrl();
        client.serial = kSerial;
        QSignalSpy claims(&client, &EnrollClient::claimFinished);
        client.claim(QStringLiteral("AB12CD34"), {}, {});
        QTRY_COMPARE_WITH_TIMEOUT(claims.size(), 1, kWaitMs);
        if (kind == QLatin1String("claim") || kind == QLatin1String("role")) {
            QCOMPARE(claims.first().at(1).toString(), message);
            QCOMPARE(claims.first().at(2).toString(), role);
            return;
        }
        QSignalSpy polls(&client, &EnrollClient::pollFinished);
        QSignalSpy reports(&client, &EnrollClient::reportFinished);
        if (kind == QLatin1String("poll"))
            client.poll();
        else
            client.report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
        QTRY_COMPARE_WITH_TIMEOUT(polls.size() + reports.size(), 1, kWaitMs);
        QCOMPARE((polls.isEmpty() ? reports.first().at(1) : polls.first().at(2)).toString(),
                 message);
    }

    // Replies still out when the client goes away are dropped without a signal or a crash.
    void destroyedWithRequestsOut() {
        EnrollServer server;
        QVERIFY(server.listen());
        for (const QString& e :
             {QStringLiteral("claim"), QStringLiteral("poll"), QStringLiteral("report")})
            server.setDefault(e, Answer::never());
        auto* client = new EnrollClient;
        client->baseUrl = server.baseUrl();
        client->serial = kSerial;
        int emitted = 0;
        connect(client, &EnrollClient::claimFinished, this, [&] { ++emitted; });
        connect(client, &EnrollClient::pollFinished, this, [&] { ++emitted; });
        connect(client, &EnrollClient::reportFinished, this, [&] { ++emitted; });
        client->claim(QStringLiteral("AB12CD34"), {}, {});
        client->poll();
        client->report(QStringLiteral("desk"), QStringLiteral("client/0.2.3"));
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 3, kWaitMs);
        delete client;
        QTest::qWait(50);
        QCOMPARE(emitted, 0);
    }
};

QTEST_GUILESS_MAIN(TestEnroll)
#include "tst_enroll.moc"
