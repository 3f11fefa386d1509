/*
 * Accepts HTTP connections and answers one request on each, with the scripted answer stored for
 * its path. A test calls listen(), then builds URLs from the bound address and fills the answer
 * table, which may change between requests. Incoming bytes gather in a property of the socket
 * until the header is complete; the path and peer are then recorded, the answer is played and
 * requested() is emitted. Dripping and flooding continue from the event loop, driven by objects or
 * connections that end with the socket.
 */
#include "support/hubstatus.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <memory>

namespace testsupport {

namespace {

constexpr int kMaxRequest = 16384;

// A status without a case, such as 302, goes out as "302 Status".
QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

HubStatusServer::Answer HubStatusServer::Answer::json(const QJsonObject& body, int status) {
    Answer a;
    a.status = status;
    a.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return a;
}

HubStatusServer::Answer HubStatusServer::Answer::text(int status, const QByteArray& body) {
    Answer a;
    a.status = status;
    a.body = body;
    return a;
}

// The header line brings its own CRLF because onReadyRead() pastes headers unchanged before the
// blank line.
HubStatusServer::Answer HubStatusServer::Answer::redirect(int status, const QUrl& location) {
    Answer a = text(status, "{}");
    a.headers = "Location: " + location.toEncoded() + "\r\n";
    return a;
}

HubStatusServer::Answer HubStatusServer::Answer::silent() {
    Answer a;
    a.action = Silent;
    return a;
}

HubStatusServer::Answer HubStatusServer::Answer::flood(qint64 bytes, bool withLength) {
    Answer a;
    a.action = Flood;
    a.floodBytes = bytes;
    a.withLength = withLength;
    return a;
}

HubStatusServer::Answer HubStatusServer::Answer::drip(int everyMs) {
    Answer a;
    a.action = Drip;
    a.dripMs = everyMs;
    return a;
}

HubStatusServer::HubStatusServer(QObject* parent)
    : QObject(parent)
    , m_server(new QTcpServer(this)) {
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting connections, so the queue is
        // emptied each time.
        while (QTcpSocket* socket = m_server->nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        }
    });
}

HubStatusServer::~HubStatusServer() = default;

bool HubStatusServer::listen(const QHostAddress& address, quint16 port) {
    return m_server->listen(address, port);
}

QString HubStatusServer::errorString() const {
    return m_server->errorString();
}

// Needs a successful listen() first: with port 0 the system picks the port, and only the server
// knows it.
QUrl HubStatusServer::url(const QString& path) const {
    QUrl u;
    u.setScheme(QStringLiteral("http"));
    u.setHost(m_server->serverAddress().toString());
    u.setPort(m_server->serverPort());
    u.setPath(path);
    return u;
}

void HubStatusServer::setAnswer(const QString& path, const Answer& answer) {
    m_answers.insert(path, answer);
}

int HubStatusServer::openConnections() const {
    int n = 0;
    for (const QTcpSocket* socket : findChildren<QTcpSocket*>())
        if (socket->state() == QAbstractSocket::ConnectedState)
            ++n;
    return n;
}

void HubStatusServer::onReadyRead(QTcpSocket* socket) {
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    if (socket->property("answered").toBool())
        return;
    // The blank line may arrive split over several reads, so the search runs over everything
    // gathered so far.
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (buffer.size() > kMaxRequest)
            socket->abort();
        else
            socket->setProperty("buffer", buffer);
        return;
    }
    // Set before answering, so later bytes on this connection are read and dropped instead of
    // starting a second answer.
    socket->setProperty("answered", true);
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    const QString path =
        requestLine.size() >= 2 ? QString::fromLatin1(requestLine.at(1)) : QString();
    m_requests << path;
    m_peers << socket->peerAddress().toString();

    // The lookup uses the raw request target: "/a?x=1" does not match an answer set for "/a". The
    // copy keeps this answer unchanged if setAnswer() runs later.
    Answer answer = m_answers.value(path, Answer::text(404, "{\"error\":\"not found\"}"));
    switch (answer.action) {
    case Answer::Silent:
        break;
    case Answer::Drip: {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                      "Content-Length: 1000000\r\n\r\n");
        auto* timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [socket] { socket->write(" "); });
        timer->start(answer.dripMs);
        break;
    }
    case Answer::Flood: {
        QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\n";
        if (answer.withLength)
            head += "Content-Length: " + QByteArray::number(answer.floodBytes) + "\r\n";
        socket->write(head + "\r\n");
        // More only as the peer takes it in: what was written is what the client read, give or
        // take the socket buffers.
        auto left = std::make_shared<qint64>(answer.floodBytes);
        auto more = [this, socket, left] {
            static const QByteArray chunk(64 * 1024, ' ');
            // Refills only below 64 KiB pending, which keeps Qt's buffer under 128 KiB. A flood of
            // 150000 bytes goes out as 65536, 65536 and 18928.
            while (*left > 0 && socket->bytesToWrite() < chunk.size()) {
                const qint64 n = qMin<qint64>(*left, chunk.size());
                socket->write(chunk.constData(), n);
                *left -= n;
                m_flooded += n;
            }
            if (*left == 0 && socket->bytesToWrite() == 0)
                socket->disconnectFromHost();
        };
        // Each drained write calls the refill again; the shared counter carries the remainder from
        // call to call.
        connect(socket, &QTcpSocket::bytesWritten, socket, more);
        more();
        break;
    }
    case Answer::Reply: {
        QByteArray head =
            "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reason(answer.status) +
            "\r\nContent-Type: application/json\r\nConnection: close\r\n" + answer.headers;
        if (answer.withLength)
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        socket->write(head + "\r\n" + answer.body);
        // Closes only after the pending bytes are written, and this close marks the end of a body
        // sent without a length.
        socket->disconnectFromHost();
        break;
    }
    }
    emit requested(path);
}

} // namespace testsupport
