/*
 * Serves scripted HTTPS answers on loopback from a certificate that start() generates with the
 * openssl tool. Each accepted socket collects bytes in buffers until its request header is
 * complete; then the path is recorded, announced and looked up in answers. The answer goes out at
 * once, byte by byte on a timer, or waits in held for release(), and the connection closes after
 * it. start() must succeed before trust() or url() is of use, since they read the certificate and
 * the port.
 */
#include "https_standin.h"

#include <QFile>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTimer>

#include <memory>

HttpsStandIn::HttpsStandIn(QObject* parent)
    : QObject(parent) {}

HttpsStandIn::~HttpsStandIn() {
    // Open connections go first: their disconnected handlers use the members.
    const auto sockets = findChildren<QSslSocket*>() + server.findChildren<QSslSocket*>();
    for (QSslSocket* socket : sockets) {
        // Deleting an open socket can emit disconnected, and that handler would touch buffers and
        // call deleteLater() on a socket already being destroyed.
        socket->disconnect(this);
        delete socket;
    }
}

bool HttpsStandIn::start(QString* why) {
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        *why = QStringLiteral("openssl is not installed");
        return false;
    }
    const QString cert = dir.filePath(QStringLiteral("cert.pem"));
    const QString key = dir.filePath(QStringLiteral("key.pem"));
    QProcess p;
    // The address is listed as subjectAltName because url() names the host by IP, and clients
    // check that name. The -nodes option leaves the key without a passphrase, so it loads below
    // without one.
    p.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                      QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-addext"),
                      QStringLiteral("subjectAltName=IP:127.0.0.1"), QStringLiteral("-keyout"), key,
                      QStringLiteral("-out"), cert});
    // A false wait covers both a tool that did not start and one still running after 20 seconds.
    if (!p.waitForFinished(20000) || p.exitCode() != 0) {
        *why = QStringLiteral("openssl req failed: ") +
               QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    QFile certFile(cert);
    QFile keyFile(key);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read the certificate");
        return false;
    }
    certificate = QSslCertificate(&certFile, QSsl::Pem);
    // The algorithm must match the "ec" key requested from openssl, or the key comes out null.
    const QSslKey privateKey(&keyFile, QSsl::Ec, QSsl::Pem);
    if (certificate.isNull() || privateKey.isNull()) {
        *why = QStringLiteral("the certificate or key does not load");
        return false;
    }
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.setLocalCertificate(certificate);
    conf.setPrivateKey(privateKey);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    server.setSslConfiguration(conf);
    connect(&server, &QSslServer::pendingConnectionAvailable, this, [this] {
        // One signal may stand for several waiting connections, so the queue is emptied each time.
        while (server.hasPendingConnections()) {
            auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection());
            if (!socket)
                continue;
            connect(socket, &QSslSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
            connect(socket, &QSslSocket::disconnected, this, [this, socket] {
                buffers.remove(socket);
                socket->deleteLater();
            });
            // Bytes may have arrived before readyRead was connected; without this call such a
            // request could wait forever. With nothing to read it simply returns.
            onReadyRead(socket);
        }
    });
    // No port is given, so the system picks a free one and url() reads it back.
    if (!server.listen(QHostAddress::LocalHost)) {
        *why = server.errorString();
        return false;
    }
    return true;
}

// Changes the process-wide default, so it affects only connections that take their configuration
// from it afterwards.
void HttpsStandIn::trust() const {
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    conf.addCaCertificate(certificate);
    QSslConfiguration::setDefaultConfiguration(conf);
}

QUrl HttpsStandIn::url(const QString& path) const {
    return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(server.serverPort()).arg(path));
}

// A request may come in pieces, so nothing happens until the blank line that ends the header. "GET
// /a HTTP/1.1" splits into three parts, and the second, "/a", is the path.
void HttpsStandIn::onReadyRead(QSslSocket* socket) {
    QByteArray& buffer = buffers[socket];
    buffer += socket->readAll();
    const int end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> first = buffer.left(buffer.indexOf("\r\n")).split(' ');
    buffer.clear();
    const QString path = first.size() >= 2 ? QString::fromLatin1(first.at(1)) : QString();
    requests.append(path);
    // Emitted before the lookup, so a directly connected slot can still set the answer for this
    // very request.
    emit requested(path);
    const Answer a = answers.value(path, Answer{404, "not here\n", false});
    if (a.hold)
        held.append({socket, a});
    else
        answer(socket, a);
}

// Content-Length gives the full body size even when the body drips, so the client knows how much
// is still to come.
void HttpsStandIn::answer(QSslSocket* socket, const Answer& a) {
    QByteArray head = "HTTP/1.1 " + QByteArray::number(a.status) + " Scripted\r\n";
    head += "Content-Type: application/octet-stream\r\n";
    head += "Content-Length: " + QByteArray::number(a.body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (a.dripMs <= 0) {
        socket->write(head + a.body);
        socket->disconnectFromHost();
        return;
    }
    socket->write(head);
    // As a child of the socket the timer dies with it, so a client that leaves early ends the
    // drip.
    auto* timer = new QTimer(socket);
    auto sent = std::make_shared<qsizetype>(0);
    connect(timer, &QTimer::timeout, socket, [socket, timer, sent, body = a.body] {
        // The close takes a tick of its own: 3 bytes at 10 ms go out at about 10, 20 and 30 ms,
        // and the connection closes at 40.
        if (*sent == body.size()) {
            timer->stop();
            socket->disconnectFromHost();
            return;
        }
        socket->write(body.mid((*sent)++, 1));
    });
    timer->start(a.dripMs);
}

void HttpsStandIn::release() {
    // The list is emptied before any answer goes out, so a request held later waits for the next
    // release().
    const auto waiting = held;
    held.clear();
    for (const auto& [socket, a] : waiting) {
        // The guarded pointer is null when the client's socket was deleted while it waited.
        if (socket)
            answer(socket, a);
    }
}
