/*
 * Drives EnrollServer over loopback sockets and checks both the bytes a client sees and what the
 * server recorded about them. A test typically scripts the server first, with enqueue, setDefault
 * or loadScript, then runs a blocking client in a second thread while the test thread keeps the
 * server's event loop turning. Results are compared once that thread has ended, so the locals it
 * filled by reference need no lock. The last test instead starts the server as a separate program
 * and talks to it from the test thread.
 */
#include "support/enrollserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

using testsupport::EnrollServer;
using Answer = testsupport::EnrollServer::Answer;

namespace {

// An upper bound for one wait, not a delay: waits end as soon as their condition holds. inThread
// allows three of them, 15 s, so a client that uses up one or two can still finish and report
// status 0.
constexpr int kWaitMs = 5000;

// A default-constructed Response is the failure value: next() returns it on timeout or disconnect,
// and a client that could not connect leaves it untouched.
struct Response {
    int status = 0; // 0: none
    QByteArray head;
    QByteArray body;
};

// A raw HTTP client that writes bytes as told and reads answers one by one.
class RawClient {
public:
    bool connectTo(quint16 port) {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(kWaitMs);
    }
    // The client thread runs no event loop that would write later, so flush() pushes the bytes out
    // at once. splitAcrossSegments depends on this to send its pieces separately.
    void send(const QByteArray& bytes) {
        socket.write(bytes);
        socket.flush();
    }
    // The next answer, or status 0 when none came within timeoutMs.
    Response next(int timeoutMs = kWaitMs) {
        // One deadline spans the whole loop, so an answer that trickles in piece by piece cannot
        // stretch the wait beyond timeoutMs.
        QDeadlineTimer deadline(timeoutMs);
        Response r;
        for (;;) {
            // Parsing comes before the deadline and state checks, so an answer already in buffer
            // is returned even when time is up or the peer has closed.
            const int end = buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                r.head = buffer.left(end);
                const int at = r.head.toLower().indexOf("content-length:");
                // 15 is the length of "content-length:", so the value starts at at + 15 and ends
                // at the next '\r' or the end of the head. A missing header counts as 0, which
                // lets a 204 without a length complete.
                const int length =
                    at < 0 ? 0 : r.head.mid(at + 15).split('\r').first().trimmed().toInt();
                // With a head of 40 bytes and a length of 5, 40 + 4 + 5 = 49 bytes are needed, the
                // 4 being the blank line's separator; with fewer the loop reads on.
                if (buffer.size() >= end + 4 + length) {
                    // In "HTTP/1.1 204 ..." the code sits at offsets 9 to 11.
                    r.status = r.head.mid(9, 3).toInt();
                    r.body = buffer.mid(end + 4, length);
                    // Bytes after this answer stay for the next call, which is how pipelined
                    // answers come out separately.
                    buffer.remove(0, end + 4 + length);
                    return r;
                }
            }
            if (deadline.hasExpired() || socket.state() != QAbstractSocket::ConnectedState)
                return {};
            if (socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
                buffer += socket.readAll();
        }
    }
    // Whether the server closed the connection within timeoutMs.
    bool closedByServer(int timeoutMs = kWaitMs) {
        QDeadlineTimer deadline(timeoutMs);
        // Reading goes on while waiting, so bytes sent before the close land in buffer, where
        // neverAndClose checks that there were none.
        while (socket.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
            socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
            buffer += socket.readAll();
        }
        return socket.state() != QAbstractSocket::ConnectedState;
    }

    QTcpSocket socket;
    QByteArray buffer;
};

// extra goes in verbatim between the headers, so a header line in it must bring its own "\r\n".
// The length counts body bytes; an empty body announces 0.
QByteArray post(const QByteArray& path, const QByteArray& body, const QByteArray& extra = {}) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           extra + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// The server runs in this thread's event loop; the raw client's blocking waits would starve it,
// so every exchange runs the client in a thread of its own.
class TestEnrollServer : public QObject {
    Q_OBJECT

    template <typename F>
    static bool inThread(F f) {
        // The result tells only whether f ended in time. A client that failed to connect returns
        // early and still gives true, so the failure shows in the values it did not fill.
        QThread* t = QThread::create(f);
        t->start();
        QDeadlineTimer deadline(3 * kWaitMs);
        // qWait runs the event loop in which the server handles its sockets and timers; blocking
        // in t->wait() here would stall both sides.
        while (!t->isFinished() && !deadline.hasExpired())
            QTest::qWait(5);
        if (!t->isFinished())
            return false; // left running (and leaked): the test fails anyway
        t->wait();
        delete t;
        return true;
    }

private slots:
    // Pieces of 7 bytes cut through the request line and the body, so the server must assemble the
    // request before answering. Nothing was enqueued: the 200 with the role is the built-in answer
    // for claim.
    void splitAcrossSegments() {
        EnrollServer server(QStringLiteral("/api/"));
        QVERIFY(server.listen());
        const QByteArray request =
            post("/api/claim", R"({"code":"AB12CD34"})", "User-Agent: probe\r\nX-Serial: 0a1b\r\n");
        Response r;
        QVERIFY(inThread([&] {
            RawClient c;
            if (!c.connectTo(server.port()))
                return;
            for (int i = 0; i < request.size(); i += 7) {
                c.send(request.mid(i, 7));
                // The pause makes it likely that the pieces arrive separately instead of being
                // joined on the way.
                QThread::msleep(2);
            }
            r = c.next();
        }));
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray(R"({"ok":true,"role":"CLIENT","router_num":0})"));
        QCOMPARE(server.requests().size(), 1);
        const EnrollServer::Request& got = server.requests().first();
        QCOMPARE(got.method, QByteArray("POST"));
        QCOMPARE(got.endpoint, QStringLiteral("claim"));
        QCOMPARE(got.body, QByteArray(R"({"code":"AB12CD34"})"));
        QCOMPARE(got.userAgent(), QByteArray("probe"));
        QCOMPARE(got.serial(), QByteArray("0a1b"));
        QCOMPARE(got.contentType(), QByteArray("application/json"));
        QVERIFY(got.answeredMs >= got.atMs);
    }

    // Two requests in one segment on a kept-alive connection: answered in order, one by one.
    void keepAliveAndPipelining() {
        EnrollServer server;
        QVERIFY(server.listen());
        // The 150 ms delay holds the first answer back while the second request is already there.
        // A server that answered out of order would deliver the 204 first.
        server.enqueue(QStringLiteral("poll"), Answer::text(200, "first", 150));
        server.enqueue(QStringLiteral("poll"), Answer::empty(204));
        Response a, b, c;
        QVERIFY(inThread([&] {
            RawClient cl;
            if (!cl.connectTo(server.port()))
                return;
            cl.send(post("/poll", "") + post("/poll", ""));
            a = cl.next();
            b = cl.next();
            cl.send(post("/report", "{}"));
            c = cl.next();
        }));
        QCOMPARE(a.status, 200);
        QCOMPARE(a.body, QByteArray("first"));
        QVERIFY(a.head.contains("Content-Type: text/plain"));
        QCOMPARE(b.status, 204);
        // HTTP forbids Content-Length in a 204, so the client relies on a missing length meaning
        // no body.
        QVERIFY(!b.head.contains("Content-Length"));
        QCOMPARE(c.status, 200);
        QCOMPARE(server.connections(), 1);
        QCOMPARE(server.requests().size(), 3);
        const auto& r = server.requests();
        QVERIFY(r[0].answeredMs - r[0].atMs >= 150);
        // The second request waited behind the first one's answer.
        QVERIFY(r[1].answeredMs >= r[0].answeredMs);
        // Connections are numbered from 1, and the third request came over the same one.
        QCOMPARE(r[2].connection, 1);
    }

    // Queued answers are used up first, one per request, and then the default repeats: 500 once,
    // 403 twice. The queue wins although the default was set after it.
    void queueThenDefault() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("claim"), Answer::empty(500));
        server.setDefault(QStringLiteral("claim"), Answer::empty(403));
        // The default is not counted as pending.
        QCOMPARE(server.pending(QStringLiteral("claim")), 1);
        QList<int> statuses;
        QVERIFY(inThread([&] {
            RawClient cl;
            if (!cl.connectTo(server.port()))
                return;
            for (int i = 0; i < 3; ++i) {
                cl.send(post("/claim", "{}"));
                statuses << cl.next().status;
            }
        }));
        QCOMPARE(statuses, (QList<int>{500, 403, 403}));
        QCOMPARE(server.pending(QStringLiteral("claim")), 0);
    }

    void neverAndClose() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("poll"), Answer::never());
        server.enqueue(QStringLiteral("poll"), Answer::close(100));
        Response never;
        bool closed = false;
        QByteArray leftover;
        QVERIFY(inThread([&] {
            RawClient first;
            if (!first.connectTo(server.port()))
                return;
            first.send(post("/poll", ""));
            // Silence is the expected result, so this wait runs to its end.
            never = first.next(300);
            // A second connection is needed: answers on one connection go out in order, so another
            // request on the first would stay behind the unanswered one.
            RawClient second;
            if (!second.connectTo(server.port()))
                return;
            second.send(post("/poll", ""));
            closed = second.closedByServer();
            leftover = second.buffer;
        }));
        QCOMPARE(never.status, 0);
        QVERIFY(closed);
        QVERIFY(leftover.isEmpty());
        QCOMPARE(server.requests().size(), 2);
        QCOMPARE(server.requests()[0].answeredMs, qint64(-1));
        QVERIFY(server.requests()[1].answeredMs - server.requests()[1].atMs >= 100);
    }

    // recorded says whether the request shows up in requests(), closes whether the server hangs up
    // after answering. Readable requests with a wrong path or method are recorded and keep the
    // connection. Those it cannot parse, or whose body it cannot measure, are not recorded and end
    // it, since the start of a next request would be unknown.
    void refusals_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("recorded");
        QTest::addColumn<bool>("closes");
        // Without a base path the endpoints sit directly under "/", so the /api/ prefix makes this
        // one unknown.
        QTest::newRow("unknown path") << post("/api/claim", "{}") << 404 << true << false;
        QTest::newRow("unknown endpoint") << post("/status", "") << 404 << true << false;
        QTest::newRow("GET") << QByteArray("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n") << 405 << true
                             << false;
        QTest::newRow("bad request line") << QByteArray("HELLO\r\n\r\n") << 400 << false << true;
        QTest::newRow("bad length")
            << QByteArray("POST /poll HTTP/1.1\r\nContent-Length: x\r\n\r\n") << 400 << false
            << true;
        QTest::newRow("chunked")
            << QByteArray("POST /poll HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n")
            << 501 << false << true;
        // This row and the next are accepted requests that get poll's default 204. The close
        // follows from the header here and from the protocol version there.
        QTest::newRow("connection close")
            << post("/poll", "", "Connection: close\r\n") << 204 << true << true;
        QTest::newRow("HTTP/1.0") << QByteArray("POST /poll HTTP/1.0\r\nContent-Length: 0\r\n\r\n")
                                  << 204 << true << true;
    }
    void refusals() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        QFETCH(bool, recorded);
        QFETCH(bool, closes);
        EnrollServer server;
        QVERIFY(server.listen());
        Response r;
        bool closed = false;
        QVERIFY(inThread([&] {
            RawClient cl;
            if (!cl.connectTo(server.port()))
                return;
            cl.send(request);
            r = cl.next();
            // An expected close ends the wait early and 5 s is just the limit; otherwise the full
            // 200 ms pass to show that the connection stays open.
            closed = cl.closedByServer(closes ? kWaitMs : 200);
        }));
        QCOMPARE(r.status, status);
        QCOMPARE(server.requests().size(), recorded ? 1 : 0);
        if (recorded && status == 404)
            QVERIFY(server.requests().first().endpoint.isEmpty());
        QCOMPARE(closed, closes);
    }

    void script() {
        EnrollServer server;
        const QJsonObject script = QJsonDocument::fromJson(R"({
            "basePath": "enroll",
            "claim": {"queue": [{"status": 409, "json": {"error": "code already used"}}]},
            "poll": {"default": {"status": 200, "body": "[Interface]\n", "contentType": "text/plain"},
                     "queue": [{"action": "never"}, {"status": 204, "delayMs": 5}]},
            "report": {"default": {"action": "close"}}
        })")
                                       .object();
        QString why;
        QVERIFY2(server.loadScript(script, &why), qPrintable(why));
        // "enroll" gains a slash on both sides. The counts below leave out defaults: poll has one,
        // yet 2 are pending.
        QCOMPARE(server.basePath(), QStringLiteral("/enroll/"));
        QCOMPARE(server.pending(QStringLiteral("claim")), 1);
        QCOMPARE(server.pending(QStringLiteral("poll")), 2);
        QVERIFY(server.listen());
        QCOMPARE(server.baseUrl().toString(),
                 QStringLiteral("http://127.0.0.1:%1/enroll/").arg(server.port()));
        Response claim;
        QVERIFY(inThread([&] {
            RawClient cl;
            if (!cl.connectTo(server.port()))
                return;
            cl.send(post("/enroll/claim", "{}"));
            claim = cl.next();
        }));
        QCOMPARE(claim.status, 409);
        // The object is sent in compact form, without the space after the colon that the script
        // text has.
        QCOMPARE(claim.body, QByteArray(R"({"error":"code already used"})"));

        // An unknown action makes loading fail, and why names the offending word.
        QVERIFY(!server.loadScript(
            QJsonDocument::fromJson(R"({"poll": {"queue": [{"action": "later"}]}})").object(),
            &why));
        QCOMPARE(why, QStringLiteral("unknown action \"later\""));
    }

    // The 200 ms delay opens a window in which the request is recorded but unanswered. Clearing
    // inside it must not let the late answer be reported for a record that is gone.
    void clearedRequestsKeepIndices() {
        EnrollServer server;
        QVERIFY(server.listen());
        server.enqueue(QStringLiteral("poll"), Answer::empty(204, 200));
        QSignalSpy answered(&server, &EnrollServer::answered);
        // inThread would return only after the client is done, but clearRequests() has to run in
        // between, so the thread is handled by hand.
        QThread* t = QThread::create([&] {
            RawClient cl;
            if (!cl.connectTo(server.port()))
                return;
            cl.send(post("/poll", ""));
            // Waiting here keeps the connection open until the delayed answer has come.
            cl.next();
        });
        t->start();
        QTRY_COMPARE_WITH_TIMEOUT(server.requests().size(), 1, kWaitMs);
        server.clearRequests();
        QTRY_VERIFY_WITH_TIMEOUT(t->isFinished(), kWaitMs);
        delete t;
        QCOMPARE(answered.size(), 0); // the answer belonged to a cleared request
        QVERIFY(server.requests().isEmpty());
    }

    void standaloneProgram() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString scriptPath = dir.filePath(QStringLiteral("script.json"));
        QFile script(scriptPath);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write(R"({"poll": {"queue": [{"status": 200, "body": "conf"}]}})");
        // Closing writes the buffered text out before the program is started and reads it.
        script.close();
        const QString portFile = dir.filePath(QStringLiteral("port"));
        const QString logFile = dir.filePath(QStringLiteral("log.jsonl"));
        QProcess p;
        p.setProgram(QStringLiteral(QELMOR_TEST_ENROLLSERVER));
        p.setArguments({QStringLiteral("--base"), QStringLiteral("/v1/"),
                        QStringLiteral("--script"), scriptPath, QStringLiteral("--port-file"),
                        portFile, QStringLiteral("--log"), logFile});
        p.start();
        QVERIFY(p.waitForStarted(kWaitMs));
        // No port is passed in, so the program reports its own through this file.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(portFile), kWaitMs);
        QFile pf(portFile);
        QVERIFY(pf.open(QIODevice::ReadOnly));
        const quint16 port = quint16(pf.readAll().trimmed().toUInt());
        QVERIFY(port != 0);

        RawClient cl; // the server is another process: blocking waits are fine here
        QVERIFY(cl.connectTo(port));
        cl.send(post("/v1/poll", "", "X-Serial: 75ef9f4ac766\r\n"));
        const Response r = cl.next();
        QCOMPARE(r.status, 200);
        QCOMPARE(r.body, QByteArray("conf"));

        QList<QJsonObject> lines;
        // The lambda is part of the polled expression and reads the log afresh on each try. lines
        // is cleared first, so an incomplete try leaves nothing for the next.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                QFile log(logFile);
                lines.clear();
                if (!log.open(QIODevice::ReadOnly))
                    return false;
                for (const QByteArray& line : log.readAll().split('\n'))
                    if (!line.isEmpty())
                        lines << QJsonDocument::fromJson(line).object();
                return lines.size() == 2;
            }(),
            kWaitMs);
        QCOMPARE(lines[0].value(QStringLiteral("evt")).toString(), QStringLiteral("request"));
        QCOMPARE(lines[0].value(QStringLiteral("endpoint")).toString(), QStringLiteral("poll"));
        QCOMPARE(lines[0]
                     .value(QStringLiteral("headers"))
                     .toObject()
                     .value(QStringLiteral("x-serial"))
                     .toString(),
                 QStringLiteral("75ef9f4ac766"));
        // The request line is written before an answer exists, hence -1; the answer line carries
        // the time.
        QCOMPARE(lines[0].value(QStringLiteral("answered")).toInt(), -1);
        QCOMPARE(lines[1].value(QStringLiteral("evt")).toString(), QStringLiteral("answer"));
        QVERIFY(lines[1].value(QStringLiteral("answered")).toInteger() >= 0);
        QVERIFY(lines[1].value(QStringLiteral("mono")).toInteger() > 0);

        p.terminate();
        QVERIFY(p.waitForFinished(kWaitMs));
    }
};

QTEST_GUILESS_MAIN(TestEnrollServer)
#include "tst_enrollserver.moc"
