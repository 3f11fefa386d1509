/*
 * A scripted HTTP/1.x server on loopback that records requests and answers them from a queue per
 * endpoint, or from a default once the queue is empty. Bytes go from onReadable into a
 * connection's buffer, processBuffer cuts one full request out of it, nextAnswer picks the reply
 * and answer sends it, at once or after a delay. A connection handles one request at a time: busy
 * blocks the parser until answer clears it and looks at the buffer again. Requests have running
 * numbers that also count the cleared ones, so a late answer can still find its own record.
 */
#include "enrollserver.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace testsupport {

namespace {

// Applied only while the end of the head has not been found yet; see processBuffer.
constexpr int kMaxHead = 65536;
constexpr int kMaxBody = 4 * 1024 * 1024;

// Used both as the last part of a request path and as the keys of a script.
const QStringList& endpointNames() {
    static const QStringList names{QStringLiteral("claim"), QStringLiteral("poll"),
                                   QStringLiteral("report")};
    return names;
}

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    // A code that is not listed still gets a reason text, so the status line keeps its three
    // parts.
    default:
        return "Status";
    }
}

// HTTP gives 1xx, 204 and 304 no body. For these headOf also leaves out the type and the length.
bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// Status line and headers of an answer whose body has this length (-1: not told).
QByteArray headOf(const EnrollServer::Answer& a, qint64 length, bool keepAlive) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(a.status) + ' ' + reason(a.status) + "\r\n";
    const bool withBody = bodyAllowed(a.status);
    if (withBody && !a.contentType.isEmpty())
        out += "Content-Type: " + a.contentType + "\r\n";
    // With -1 the peer gets no length and has to read until the connection closes. An empty body
    // on a 302, say, is still announced as "Content-Length: 0".
    if (withBody && length >= 0)
        out += "Content-Length: " + QByteArray::number(length) + "\r\n";
    // Added whatever the status is, so a redirect's Location goes out even though it has no
    // content.
    for (const auto& h : a.headers)
        out += h.first + ": " + h.second + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

QByteArray errorBody(const QByteArray& text) {
    return QJsonDocument(QJsonObject{{QStringLiteral("error"), QString::fromUtf8(text)}})
        .toJson(QJsonDocument::Compact);
}

} // namespace

// One per open socket, kept in m_connections and deleted when the socket disconnects or the server
// is destroyed.
struct EnrollServer::Connection {
    int id = 0;
    QByteArray buffer;
    bool busy = false; // a request is being answered (or never will be)
};

EnrollServer::Answer EnrollServer::Answer::json(int status, const QJsonObject& body, int delayMs) {
    Answer a;
    a.status = status;
    a.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    a.delayMs = delayMs;
    return a;
}

EnrollServer::Answer EnrollServer::Answer::text(int status, const QByteArray& body, int delayMs) {
    Answer a;
    a.status = status;
    a.body = body;
    a.contentType = "text/plain; charset=utf-8";
    a.delayMs = delayMs;
    return a;
}

EnrollServer::Answer EnrollServer::Answer::empty(int status, int delayMs) {
    Answer a;
    a.status = status;
    // Cleared so that headOf writes no Content-Type for a body that is not there.
    a.contentType.clear();
    a.delayMs = delayMs;
    return a;
}

// Leaves the request open without a reply; processBuffer returns before a delay or status would
// matter.
EnrollServer::Answer EnrollServer::Answer::never() {
    Answer a;
    a.action = Never;
    return a;
}

EnrollServer::Answer EnrollServer::Answer::close(int delayMs) {
    Answer a;
    a.action = Close;
    a.delayMs = delayMs;
    return a;
}

// The bytes are sent as they are, with no status line or headers added, and the connection closes
// after them. That allows replies that are not valid HTTP.
EnrollServer::Answer EnrollServer::Answer::raw(const QByteArray& bytes, int delayMs) {
    Answer a;
    a.action = Raw;
    a.body = bytes;
    a.delayMs = delayMs;
    return a;
}

EnrollServer::Answer EnrollServer::Answer::redirect(int status, const QUrl& location) {
    Answer a;
    a.status = status;
    a.contentType.clear();
    a.headers.append({"Location", location.toEncoded()});
    return a;
}

// The head goes out at once and the body one byte per interval. Five bytes at 200 ms take 1000 ms,
// and the connection closes at the next tick, after 1200 ms.
EnrollServer::Answer EnrollServer::Answer::drip(int status, const QByteArray& body,
                                                int intervalMs) {
    Answer a = text(status, body);
    a.action = Drip;
    a.intervalMs = intervalMs;
    return a;
}

// The reply body is head, then the given number of filler bytes, then tail. Without a length the
// peer learns the end only from the close.
EnrollServer::Answer EnrollServer::Answer::flood(int status, const QByteArray& head, qint64 bytes,
                                                 const QByteArray& tail, bool withLength) {
    Answer a = text(status, head);
    a.action = Flood;
    a.floodBytes = bytes;
    a.floodTail = tail;
    a.floodLength = withLength;
    return a;
}

// Builds an answer even from a bad description: an unknown action leaves the default one in place
// and is reported through error, which may be null. Drip and flood have no name here, so a script
// cannot ask for them.
EnrollServer::Answer EnrollServer::Answer::fromJson(const QJsonObject& o, QString* error) {
    Answer a;
    const QString action = o.value(QLatin1String("action")).toString(QStringLiteral("reply"));
    if (action == QLatin1String("reply"))
        a.action = Reply;
    else if (action == QLatin1String("never"))
        a.action = Never;
    else if (action == QLatin1String("close"))
        a.action = Close;
    else if (action == QLatin1String("raw"))
        a.action = Raw;
    else if (error)
        *error = QStringLiteral("unknown action \"%1\"").arg(action);
    a.status = o.value(QLatin1String("status")).toInt(200);
    a.delayMs = o.value(QLatin1String("delayMs")).toInt(0);
    if (o.contains(QLatin1String("contentType")))
        a.contentType = o.value(QLatin1String("contentType")).toString().toUtf8();
    // "json" is looked at first; "body" is the plain text used when "json" is absent.
    const QJsonValue json = o.value(QLatin1String("json"));
    if (json.isObject())
        a.body = QJsonDocument(json.toObject()).toJson(QJsonDocument::Compact);
    else if (json.isArray())
        a.body = QJsonDocument(json.toArray()).toJson(QJsonDocument::Compact);
    else if (!json.isUndefined() && error)
        *error = QStringLiteral("\"json\" must be an object or an array");
    else
        a.body = o.value(QLatin1String("body")).toString().toUtf8();
    return a;
}

// Names are stored in lower case by processBuffer, so the lookup ignores case. If a header came
// twice the first one is returned.
QByteArray EnrollServer::Request::header(const QByteArray& name) const {
    const QByteArray key = name.toLower();
    for (const auto& h : headers)
        if (h.first == key)
            return h.second;
    return {};
}

// Tells a header with an empty value from one that was not sent, which header() cannot.
bool EnrollServer::Request::hasHeader(const QByteArray& name) const {
    const QByteArray key = name.toLower();
    for (const auto& h : headers)
        if (h.first == key)
            return true;
    return false;
}

EnrollServer::EnrollServer(const QString& basePath, QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this)) {
    m_clock.start();
    m_basePath = basePath;
    // "enroll" becomes "/enroll/". The slash at the end lets processBuffer take what follows the
    // base path as the endpoint's name.
    if (!m_basePath.startsWith(QLatin1Char('/')))
        m_basePath.prepend(QLatin1Char('/'));
    if (!m_basePath.endsWith(QLatin1Char('/')))
        m_basePath += QLatin1Char('/');
    // Defaults for all three endpoints, so a test has to script only the replies it cares about.
    m_defaults.insert(QStringLiteral("claim"),
                      Answer::json(200, {{QStringLiteral("ok"), true},
                                         {QStringLiteral("role"), QStringLiteral("CLIENT")},
                                         {QStringLiteral("router_num"), 0}}));
    m_defaults.insert(QStringLiteral("poll"), Answer::empty(204));
    m_defaults.insert(QStringLiteral("report"), Answer::json(200, {{QStringLiteral("ok"), true}}));
    connect(m_server, &QTcpServer::newConnection, this, &EnrollServer::onNewConnection);
}

EnrollServer::~EnrollServer() {
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        // Must come before abort, which emits disconnected: that handler would take the entry out
        // of the map during this loop and delete the Connection a second time.
        disconnect(it.key(), nullptr, this, nullptr);
        it.key()->abort();
        delete it.value();
    }
    m_connections.clear();
}

bool EnrollServer::listen(quint16 port) {
    // Bound to loopback only. Port 0 lets the system pick a free one, which port() then reports.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 EnrollServer::port() const {
    return m_server->serverPort();
}

QUrl EnrollServer::baseUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    // Right only after listen, since the port is 0 before that.
    url.setPort(port());
    url.setPath(m_basePath);
    return url;
}

void EnrollServer::enqueue(const QString& endpoint, const Answer& answer) {
    // Answers are used up in the order they were added; the default comes into play when none is
    // left.
    m_queues[endpoint].append(answer);
}

void EnrollServer::setDefault(const QString& endpoint, const Answer& answer) {
    m_defaults.insert(endpoint, answer);
}

int EnrollServer::pending(const QString& endpoint) const {
    // value() works on a copy, so asking about an unknown endpoint gives 0 and adds no entry.
    return m_queues.value(endpoint).size();
}

bool EnrollServer::loadScript(const QJsonObject& script, QString* error) {
    QString why;
    // The base path cannot change while listening, because clients may already hold a URL made
    // from the old one.
    if (script.contains(QLatin1String("basePath")) && !m_server->isListening()) {
        m_basePath = script.value(QLatin1String("basePath")).toString();
        if (!m_basePath.startsWith(QLatin1Char('/')))
            m_basePath.prepend(QLatin1Char('/'));
        if (!m_basePath.endsWith(QLatin1Char('/')))
            m_basePath += QLatin1Char('/');
    }
    for (const QString& name : endpointNames()) {
        const QJsonObject e = script.value(name).toObject();
        if (e.contains(QLatin1String("default")))
            setDefault(name, Answer::fromJson(e.value(QLatin1String("default")).toObject(), &why));
        const QJsonArray queue = e.value(QLatin1String("queue")).toArray();
        // Appended behind answers already queued. A bad entry does not stop the loading: the rest
        // still takes effect, and the return value is false with the last problem found in error.
        for (const QJsonValue& v : queue)
            enqueue(name, Answer::fromJson(v.toObject(), &why));
    }
    if (!why.isEmpty() && error)
        *error = why;
    return why.isEmpty();
}

void EnrollServer::clearRequests() {
    // Keeps the running numbers going: after 5 requests are cleared the next one gets number 5,
    // and 5 - 5 gives its index 0.
    m_dropped += m_requests.size();
    m_requests.clear();
}

QList<EnrollServer::Request> EnrollServer::requests(const QString& endpoint) const {
    QList<Request> out;
    for (const Request& r : m_requests)
        if (r.endpoint == endpoint)
            out.append(r);
    return out;
}

QJsonObject EnrollServer::toJson(const Request& r) const {
    QJsonObject headers;
    for (const auto& h : r.headers) {
        const QString name = QString::fromLatin1(h.first);
        const QString value = QString::fromLatin1(h.second);
        // A JSON object holds one value per name, so repeated headers are joined with a comma, as
        // HTTP allows for lists.
        headers.insert(name, headers.contains(name)
                                 ? headers.value(name).toString() + QStringLiteral(", ") + value
                                 : value);
    }
    return QJsonObject{
        {QStringLiteral("method"), QString::fromLatin1(r.method)},
        {QStringLiteral("target"), QString::fromLatin1(r.target)},
        {QStringLiteral("path"), r.path},
        {QStringLiteral("endpoint"), r.endpoint},
        {QStringLiteral("headers"), headers},
        {QStringLiteral("body"), QString::fromUtf8(r.body)},
        {QStringLiteral("t"), r.atMs},
        {QStringLiteral("mono"), clockOrigin() + r.atMs},
        {QStringLiteral("answered"), r.answeredMs},
        {QStringLiteral("connection"), r.connection},
    };
}

void EnrollServer::onNewConnection() {
    // One signal can stand for several waiting connections, so all of them are taken.
    while (QTcpSocket* socket = m_server->nextPendingConnection()) {
        auto* c = new Connection;
        c->id = ++m_connectionCount;
        m_connections.insert(socket, c);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // take() both removes and returns the record, and a missing one gives null, which
            // delete accepts. The socket is only marked for deletion because its own signal is
            // still being handled.
            delete m_connections.take(socket);
            socket->deleteLater();
        });
    }
}

void EnrollServer::onReadable(QTcpSocket* socket) {
    Connection* c = m_connections.value(socket);
    if (!c)
        return;
    // Bytes are collected even while the connection is busy; processBuffer then returns at once
    // and answer comes back to them.
    c->buffer += socket->readAll();
    processBuffer(socket);
}

void EnrollServer::processBuffer(QTcpSocket* socket) {
    Connection* c = m_connections.value(socket);
    if (!c || c->busy)
        return;
    // Nothing is removed from the buffer until the whole request is there, so each new piece of
    // data starts the parsing again from the head.
    const int headEnd = c->buffer.indexOf("\r\n\r\n");
    if (headEnd < 0) {
        if (c->buffer.size() > kMaxHead)
            fail(socket, 431, "request head too large");
        return;
    }
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() removes.
    const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
    const QList<QByteArray> start = lines.first().trimmed().split(' ');
    if (start.size() != 3 || !start[2].startsWith("HTTP/1.")) {
        fail(socket, 400, "bad request line");
        return;
    }
    Request r;
    r.method = start[0];
    r.target = start[1];
    r.connection = c->id;
    qint64 length = 0;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const int colon = line.indexOf(':');
        // Rejects a line without a colon (-1) as well as one with an empty name (0).
        if (colon <= 0) {
            fail(socket, 400, "bad header line");
            return;
        }
        r.headers.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // Refused because only Content-Length is understood. Without it the body would count as empty
    // and its chunks would be read as the next request.
    if (r.hasHeader("transfer-encoding")) {
        fail(socket, 501, "chunked bodies are not supported");
        return;
    }
    if (r.hasHeader("content-length")) {
        bool ok = false;
        length = r.header("content-length").toLongLong(&ok);
        if (!ok || length < 0) {
            fail(socket, 400, "bad Content-Length");
            return;
        }
        // Checked before waiting for the body, so an oversized request is turned down without
        // collecting it.
        if (length > kMaxBody) {
            fail(socket, 413, "body too large");
            return;
        }
    }
    // The 4 is the blank line's "\r\n\r\n". With the head ending at 100 and a length of 20, the
    // buffer must hold 124 bytes.
    if (c->buffer.size() < headEnd + 4 + length)
        return; // the rest of the body is still on its way
    r.body = c->buffer.mid(headEnd + 4, length);
    // Removes exactly this request and leaves the start of a following one in place.
    c->buffer.remove(0, headEnd + 4 + length);

    const int query = r.target.indexOf('?');
    r.path = QUrl::fromPercentEncoding(query < 0 ? r.target : r.target.left(query));
    // The rest of the path must match a name exactly. Otherwise endpoint stays empty, which leads
    // to the 404 below.
    if (r.path.startsWith(m_basePath) && endpointNames().contains(r.path.mid(m_basePath.size())))
        r.endpoint = r.path.mid(m_basePath.size());
    r.atMs = m_clock.elapsed();

    const QByteArray connectionHeader = r.header("connection").toLower();
    // HTTP/1.1 keeps the connection unless told to close, and HTTP/1.0 closes it unless asked to
    // keep it.
    const bool keepAlive = start[2] == "HTTP/1.1" ? !connectionHeader.contains("close")
                                                  : connectionHeader.contains("keep-alive");
    // Set before the signal, so data that arrives while a slot runs cannot start a second request
    // on this connection.
    c->busy = true;
    m_requests.append(r);
    const qint64 number = m_dropped + m_requests.size() - 1;
    // Sent before the answer is chosen, so a directly connected slot can still queue the reply to
    // this very request. The index is worked out from the number and m_dropped and points into the
    // current list.
    emit requestReceived(int(number - m_dropped));

    Answer a;
    // The 404 and 405 replies leave the queues alone, so a stray request does not use up a
    // scripted answer.
    if (r.endpoint.isEmpty())
        a = Answer::json(404, {{QStringLiteral("error"), QStringLiteral("no such endpoint")}});
    else if (r.method != "POST" && !m_anyMethod)
        a = Answer::json(405, {{QStringLiteral("error"), QStringLiteral("POST only")}});
    else
        a = nextAnswer(r.endpoint);
    if (a.action == Answer::Never)
        return; // the connection stays busy until the peer gives up
    if (a.delayMs <= 0) {
        answer(socket, number, a, keepAlive);
        return;
    }
    // The socket may go away during the delay. The guard turns null once it is deleted, and the
    // map lookup covers the time between its disconnect and that deletion.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(a.delayMs, this, [this, guard, number, a, keepAlive] {
        if (guard && m_connections.contains(guard))
            answer(guard, number, a, keepAlive);
    });
}

void EnrollServer::answer(QTcpSocket* socket, qint64 number, const Answer& a, bool keepAlive) {
    // Negative if clearRequests ran in the meantime. The reply is then still sent, but no time is
    // noted and no signal is emitted.
    const qint64 index = number - m_dropped;
    const bool recorded = index >= 0 && index < m_requests.size();
    if (recorded)
        m_requests[int(index)].answeredMs = m_clock.elapsed();
    if (a.action == Answer::Close) {
        // Nothing was written, so the peer sees the connection end without any response.
        socket->disconnectFromHost();
        if (recorded)
            emit answered(int(index));
        return;
    }
    if (a.action == Answer::Drip) {
        // The full length is announced up front, so the peer knows how much is still to come while
        // it waits.
        const QByteArray head = headOf(a, a.body.size(), false);
        socket->write(head);
        m_bytesWritten += head.size();
        drip(socket, bodyAllowed(a.status) ? a.body : QByteArray(), a.intervalMs);
        if (recorded)
            emit answered(int(index));
        return;
    }
    if (a.action == Answer::Flood) {
        flood(socket, a);
        if (recorded)
            emit answered(int(index));
        return;
    }
    QByteArray out;
    if (a.action == Answer::Raw) {
        out = a.body;
    } else {
        out = headOf(a, a.body.size(), keepAlive);
        if (bodyAllowed(a.status))
            out += a.body;
    }
    m_bytesWritten += out.size();
    socket->write(out);
    if (recorded)
        emit answered(int(index));
    // After raw bytes the peer cannot be expected to know where the reply ended, so the connection
    // closes. disconnectFromHost first sends what is still queued.
    if (!keepAlive || a.action == Answer::Raw) {
        socket->disconnectFromHost();
        return;
    }
    // Looked up again, since a slot on answered may have closed the connection.
    if (Connection* c = m_connections.value(socket)) {
        c->busy = false;
        processBuffer(socket); // a request that came in behind this one
    }
}

void EnrollServer::drip(QTcpSocket* socket, const QByteArray& bytes, int intervalMs) {
    // Owned by the socket, so it stops when the peer leaves and the socket is deleted.
    auto* timer = new QTimer(socket);
    // At least 1 ms, because a zero interval would fire on each pass of the event loop.
    timer->setInterval(qMax(1, intervalMs));
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket, [this, socket, timer, bytes, sent] {
        // The tick after the last byte closes the connection; with an empty body that is the first
        // tick.
        if (*sent >= bytes.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(bytes.mid((*sent)++, 1));
        ++m_bytesWritten;
    });
    timer->start();
}

void EnrollServer::flood(QTcpSocket* socket, const Answer& a) {
    // The length covers all three parts: 10 bytes of head, 1000000 of filler and 5 of tail give
    // 1000015.
    const qint64 total = a.body.size() + a.floodBytes + a.floodTail.size();
    const QByteArray head = headOf(a, a.floodLength ? total : -1, false) + a.body;
    socket->write(head);
    m_bytesWritten += head.size();
    // Shared because connect stores a copy of the lambda while the first call uses the original,
    // and both must count down the same number.
    auto left = std::make_shared<qint64>(a.floodBytes);
    const QByteArray tail = a.floodTail;
    const auto more = [this, socket, left, tail] {
        constexpr qint64 kChunk = 64 * 1024;
        static const QByteArray chunk(kChunk, 'x');
        // Keep a little queued only: the peer's reading paces the flood.
        while (*left > 0 && socket->bytesToWrite() < 4 * kChunk) {
            // The last piece may be shorter: 100000 bytes go out as 65536 and then 34464.
            const qint64 n = qMin(*left, kChunk);
            socket->write(chunk.constData(), n);
            m_bytesWritten += n;
            *left -= n;
        }
        // The -1 marks the tail as sent. Writing the tail raises bytesWritten again, and at 0 that
        // would send it once more.
        if (*left == 0) {
            *left = -1;
            socket->write(tail);
            m_bytesWritten += tail.size();
            socket->disconnectFromHost();
        }
    };
    connect(socket, &QTcpSocket::bytesWritten, socket, more);
    // The first round is called directly; later ones follow each time the socket has passed some
    // bytes on.
    more();
}

// Refuses a request that could not be parsed. It is not recorded and raises no signal, and busy
// stays set so that whatever else is in the buffer is ignored until the connection closes.
void EnrollServer::fail(QTcpSocket* socket, int status, const QByteArray& error) {
    if (Connection* c = m_connections.value(socket))
        c->busy = true;
    const QByteArray body = errorBody(error);
    socket->write("HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
                  "\r\nContent-Type: application/json\r\nContent-Length: " +
                  QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    socket->disconnectFromHost();
}

EnrollServer::Answer EnrollServer::nextAnswer(const QString& endpoint) {
    QList<Answer>& queue = m_queues[endpoint];
    if (!queue.isEmpty())
        return queue.takeFirst();
    // The 204 is the last resort for an endpoint without a default of its own.
    return m_defaults.value(endpoint, Answer::empty(204));
}

} // namespace testsupport
