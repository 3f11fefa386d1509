#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

// A stand-in enrollment server: plain HTTP/1.1 on 127.0.0.1 serving "claim", "poll" and "report"
// under a base path. Every request is recorded; each endpoint answers from a queue of scripted
// answers and, once the queue is empty, with its default answer.
class EnrollServer : public QObject {
    Q_OBJECT
public:
    struct Answer {
        enum Action {
            Reply, // status, content type and body (after delayMs)
            Never, // keep the connection open and never answer
            // Close the connection without an answer (after delayMs). Qt's network access
            // manager then sends the request again on a new connection, which takes the next
            // answer: make it the default (or queue it more than once) for a failure to show.
            Close,
            Raw, // write body verbatim as the whole answer, then close (after delayMs)
            // Status and headers at once, then the body one byte every intervalMs, then close.
            Drip,
            // Status and headers, then the body and floodBytes times 'x' and floodTail, as fast
            // as the peer reads, then close. Content-Length (unless floodLength is off) counts
            // all of it.
            Flood,
        };
        Action action = Reply;
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";  // empty: no Content-Type header
        QList<QPair<QByteArray, QByteArray>> headers; // further headers, in order
        int delayMs = 0;
        int intervalMs = 0;
        qint64 floodBytes = 0;
        QByteArray floodTail;
        bool floodLength = true;

        static Answer json(int status, const QJsonObject& body, int delayMs = 0);
        static Answer text(int status, const QByteArray& body, int delayMs = 0);
        static Answer empty(int status, int delayMs = 0);
        static Answer never();
        static Answer close(int delayMs = 0);
        static Answer raw(const QByteArray& bytes, int delayMs = 0);
        // A redirect: the status (301, 302, 303, 307, 308) with a Location header.
        static Answer redirect(int status, const QUrl& location);
        static Answer drip(int status, const QByteArray& body, int intervalMs);
        // head, then bytes times 'x', then tail: e.g. a JSON error text of megabytes.
        static Answer flood(int status, const QByteArray& head, qint64 bytes,
                            const QByteArray& tail = {}, bool withLength = true);
        // Script form: {"status","body" (string) or "json" (any value),"contentType","delayMs",
        // "action": "reply"|"never"|"close"|"raw"}.
        static Answer fromJson(const QJsonObject& o, QString* error);
    };

    struct Request {
        QByteArray method;
        QByteArray target; // as sent: path and query, percent-encoded
        QString path;      // the target's path, decoded
        QString endpoint;  // "claim", "poll", "report", or empty for any other path
        QList<QPair<QByteArray, QByteArray>> headers; // names lower-cased, in order
        QByteArray body;
        qint64 atMs = -1;       // when the request was complete, ms since the server was made
        qint64 answeredMs = -1; // when the answer (or the close) went out, -1 not (yet)
        int connection = 0;     // connection number, counted from 1

        // The first value of a header (name in any case); empty when absent.
        QByteArray header(const QByteArray& name) const;
        bool hasHeader(const QByteArray& name) const;
        QByteArray contentType() const { return header("content-type"); }
        QByteArray userAgent() const { return header("user-agent"); }
        QByteArray serial() const { return header("x-serial"); }
    };

    // basePath: "/" or e.g. "/api/v1/" (a missing slash at either end is added).
    explicit EnrollServer(const QString& basePath = QStringLiteral("/"), QObject* parent = nullptr);
    ~EnrollServer() override;

    // Listens on 127.0.0.1 (port 0: any free port).
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString basePath() const { return m_basePath; }
    // http://127.0.0.1:PORT/BASE/
    QUrl baseUrl() const;

    // Appends to the endpoint's queue ("claim", "poll" or "report").
    void enqueue(const QString& endpoint, const Answer& answer);
    // Answers other methods than POST from the endpoint's answers too (else 405): the server
    // that a client following a 302 with a GET would meet.
    void setAnyMethod(bool any) { m_anyMethod = any; }
    // Bytes of answers written so far (Flood counts as it goes).
    qint64 bytesWritten() const { return m_bytesWritten; }
    void setDefault(const QString& endpoint, const Answer& answer);
    // Scripted answers not used yet.
    int pending(const QString& endpoint) const;
    // {"basePath"?, "claim"|"poll"|"report": {"default": ANSWER, "queue": [ANSWER...]}}; the
    // base path only counts before listen().
    bool loadScript(const QJsonObject& script, QString* error);

    const QList<Request>& requests() const { return m_requests; }
    QList<Request> requests(const QString& endpoint) const;
    void clearRequests();
    // Connections accepted so far.
    int connections() const { return m_connectionCount; }
    // The server's clock: ms since it was made.
    qint64 elapsed() const { return m_clock.elapsed(); }
    // The clock's start on CLOCK_MONOTONIC (ms), for comparing with other processes.
    qint64 clockOrigin() const { return m_clock.msecsSinceReference(); }

    // The log form of a request; "mono" is its time on CLOCK_MONOTONIC.
    QJsonObject toJson(const Request& request) const;

signals:
    // Indices into requests(). A slot of requestReceived may still change the answer that
    // request gets (enqueue, setDefault).
    void requestReceived(int index);
    void answered(int index);

private:
    struct Connection;
    void onNewConnection();
    void onReadable(QTcpSocket* socket);
    void processBuffer(QTcpSocket* socket);
    void answer(QTcpSocket* socket, qint64 number, const Answer& a, bool keepAlive);
    void drip(QTcpSocket* socket, const QByteArray& bytes, int intervalMs);
    void flood(QTcpSocket* socket, const Answer& a);
    void fail(QTcpSocket* socket, int status, const QByteArray& error);
    Answer nextAnswer(const QString& endpoint);

    QTcpServer* m_server = nullptr;
    QString m_basePath;
    QElapsedTimer m_clock;
    QHash<QString, QList<Answer>> m_queues;
    QHash<QString, Answer> m_defaults;
    QHash<QTcpSocket*, Connection*> m_connections;
    QList<Request> m_requests;
    qint64 m_dropped = 0; // requests cleared away; a request's number minus this is its index
    int m_connectionCount = 0;
    bool m_anyMethod = false;
    qint64 m_bytesWritten = 0;
};

} // namespace testsupport
