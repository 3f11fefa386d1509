/*
 * Asks a gateway over TCP for its report and tells whether the router number in it is the expected
 * one. probe() creates a Request per question, which connects, sends one line and collects the
 * reply. A full line, an error, a disconnect or the time-out leads to answer(), and the done flag
 * lets the first of them win. Destroying the probe destroys its open requests without a result.
 */
#include "lanprobe.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

namespace qelmor {

namespace {

constexpr quint16 kReportPort = 5959;
constexpr int kTimeoutMs = 2000;
constexpr int kMaxLine = 65536;

// One question to one router; answers exactly once and then deletes itself.
class Request : public QObject {
public:
    Request(TcpLanProbe* owner, int ifindex, quint32 localAddr, quint32 gateway, int routerNum)
        : QObject(owner)
        , probe(owner)
        , ifindex(ifindex)
        , routerNum(routerNum)
        , socket(new QTcpSocket(this))
        , timer(new QTimer(this)) {
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, &Request::finish);
        connect(socket, &QTcpSocket::disconnected, this, &Request::finish);
        // Queued: a connect that fails in the kernel reports from inside connectToHost(), and the
        // answer must never come from inside probe().
        connect(socket, &QTcpSocket::errorOccurred, this, &Request::finish, Qt::QueuedConnection);
        connect(socket, &QTcpSocket::connected, this,
                [this] { socket->write(QByteArrayLiteral("report\n")); });
        connect(socket, &QTcpSocket::readyRead, this, &Request::receive);
        // One time-out covers connecting and answering together.
        timer->start(kTimeoutMs);
        // Binding fixes the source address of the question; 0 leaves the choice to the system.
        if (localAddr != 0)
            socket->bind(QHostAddress(localAddr), 0);
        socket->connectToHost(QHostAddress(gateway), kReportPort, QIODevice::ReadWrite);
    }

    ~Request() override {
        // The socket aborts when it is destroyed with us; nothing may answer from here on.
        done = true;
        socket->disconnect(this);
    }

private:
    void receive() {
        buffer += socket->readAll();
        if (done || buffer.isEmpty())
            return;
        // The line may come in pieces, so the newline is waited for; a peer that sends none is cut
        // off beyond 65536 bytes.
        if (buffer.contains('\n') || buffer.size() > kMaxLine)
            answer();
    }

    void finish() {
        if (!done)
            answer();
    }

    void answer() {
        // Set before abort(), which can emit disconnected and so call finish() from inside this
        // method.
        done = true;
        // Without a newline the bytes that did arrive are still tried: whole JSON counts, a
        // fragment fails to parse.
        const int nl = buffer.indexOf('\n');
        const QByteArray line = nl < 0 ? buffer : buffer.left(nl);
        QString hostname;
        const bool ok = LanProbe::parseReport(line, routerNum, &hostname);
        socket->abort();
        emit probe->result(ifindex, routerNum, ok, hostname);
        // Deferred, because this call may come from a signal of the socket or the timer, which are
        // children of this object.
        deleteLater();
    }

    TcpLanProbe* probe;
    int ifindex;
    int routerNum;
    QTcpSocket* socket;
    QTimer* timer;
    QByteArray buffer;
    bool done = false;
};

} // namespace

bool LanProbe::parseReport(const QByteArray& line, int routerNum, QString* hostname) {
    const QJsonObject report = QJsonDocument::fromJson(line.trimmed()).object();
    if (report.value(QLatin1String("type")).toString() != QLatin1String("report"))
        return false;
    // A missing or non-integer number reads as -1. The hostname is left untouched when the report
    // is refused.
    if (report.value(QLatin1String("router")).toInt(-1) != routerNum)
        return false;
    if (hostname)
        *hostname = report.value(QLatin1String("hostname")).toString();
    return true;
}

void TcpLanProbe::probe(int ifindex, quint32 localAddr, quint32 gateway, int routerNum) {
    new Request(this, ifindex, localAddr, gateway, routerNum);
}

} // namespace qelmor
