#pragma once

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

// A router's report service on port 5959 for the LAN probe tests: accepts one client at a time,
// collects what it sends and runs onRequest once the request line is complete.
class ReportResponder : public QObject {
public:
    static constexpr quint16 kPort = 5959;

    std::function<void(QTcpSocket*)> onRequest;
    QByteArray request;
    QHostAddress peer;
    int connections = 0;
    bool clientGone = false;
    QPointer<QTcpSocket> client;

    ReportResponder() {
        connect(&server, &QTcpServer::newConnection, this, &ReportResponder::accept);
    }

    bool listen(const QHostAddress& address) { return server.listen(address, kPort); }
    quint32 address() const { return server.serverAddress().toIPv4Address(); }

    // Writes data and optionally closes the connection in an orderly way afterwards.
    static std::function<void(QTcpSocket*)> reply(const QByteArray& data, bool close) {
        return [data, close](QTcpSocket* s) {
            s->write(data);
            if (close)
                s->disconnectFromHost();
        };
    }

private:
    void accept() {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            ++connections;
            client = s;
            peer = s->peerAddress();
            connect(s, &QTcpSocket::disconnected, this, [this] { clientGone = true; });
            connect(s, &QTcpSocket::readyRead, this, [this, s, fired = false]() mutable {
                request += s->readAll();
                if (!fired && request.contains('\n') && onRequest) {
                    fired = true;
                    onRequest(s);
                }
            });
        }
    }

    QTcpServer server;
};
