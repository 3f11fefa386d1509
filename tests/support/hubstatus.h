#pragma once

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QTcpServer;
class QTcpSocket;

namespace testsupport {

// A stand-in for the hub's status API: plain HTTP/1.1 answering GET by path, each path from a
// scripted answer (unknown paths get 404). Every request's path is recorded in order.
class HubStatusServer : public QObject {
    Q_OBJECT
public:
    static constexpr char kNetworkPath[] = "/api/client/network";
    static constexpr char kBoardsPath[] = "/api/client/boards";

    struct Answer {
        enum Action {
            Reply,  // status and body, then close
            Silent, // read the request and never answer
            Drip,   // headers promising a large body, then one byte per dripMs, never ending
            Flood,  // a 200 with floodBytes blanks, as fast as the peer reads them, then close
        };
        Action action = Reply;
        int status = 200;
        QByteArray body;
        int dripMs = 100;
        QByteArray headers;     // further header lines, each ended by CRLF
        bool withLength = true; // false: no Content-Length, the body ends with the connection
        qint64 floodBytes = 0;

        static Answer json(const QJsonObject& body, int status = 200);
        static Answer text(int status, const QByteArray& body);
        static Answer redirect(int status, const QUrl& location);
        static Answer silent();
        static Answer drip(int everyMs);
        static Answer flood(qint64 bytes, bool withLength);
    };

    explicit HubStatusServer(QObject* parent = nullptr);
    ~HubStatusServer() override;

    // 127.0.0.1 and any free port unless told otherwise.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    QString errorString() const;
    QUrl url(const QString& path) const;
    QUrl networkUrl() const { return url(QString::fromLatin1(kNetworkPath)); }
    QUrl boardsUrl() const { return url(QString::fromLatin1(kBoardsPath)); }

    void setAnswer(const QString& path, const Answer& answer);
    void setNetwork(const Answer& answer) { setAnswer(QString::fromLatin1(kNetworkPath), answer); }
    void setBoards(const Answer& answer) { setAnswer(QString::fromLatin1(kBoardsPath), answer); }

    // Paths of the requests so far, oldest first.
    QStringList requests() const { return m_requests; }
    int count(const QString& path) const { return m_requests.count(path); }
    // The peer address of each request, in the same order.
    QStringList peers() const { return m_peers; }
    void clearRequests() {
        m_requests.clear();
        m_peers.clear();
    }
    // Connections the server still holds open (silent and dripping ones).
    int openConnections() const;
    // Bytes of Flood answers handed to the sockets so far.
    qint64 flooded() const { return m_flooded; }

signals:
    void requested(const QString& path);

private:
    void onReadyRead(QTcpSocket* socket);

    QTcpServer* m_server = nullptr;
    QHash<QString, Answer> m_answers;
    QStringList m_requests;
    QStringList m_peers;
    qint64 m_flooded = 0;
};

} // namespace testsupport
