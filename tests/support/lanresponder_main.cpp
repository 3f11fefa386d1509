// A router's report service for the field network bench, run inside the router's namespace:
//   qelmor-test-lanresponder --router N [--hostname NAME] [--address A] [--port P]
// Answers the request line "report" with {"type":"report","router":N,"hostname":NAME} and closes
// the connection; anything else is closed unanswered. Prints "listening A:P" once it listens and
// one line per request; it keeps no state worth saving, so SIGTERM simply ends it.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdio>

namespace {

constexpr int kMaxRequest = 4096;

void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    // Standard output to a pipe is block buffered, so without the flush a program waiting for the
    // "listening" line would not see it in time.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption routerOpt(QStringLiteral("router"), QStringLiteral("Router number."),
                                       QStringLiteral("N"));
    const QCommandLineOption hostOpt(QStringLiteral("hostname"), QStringLiteral("Host name."),
                                     QStringLiteral("NAME"));
    const QCommandLineOption addressOpt(QStringLiteral("address"),
                                        QStringLiteral("Address (default 192.168.N.1)."),
                                        QStringLiteral("A"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port."),
                                     QStringLiteral("P"), QStringLiteral("5959"));
    parser.addOptions({routerOpt, hostOpt, addressOpt, portOpt});
    parser.process(app);

    // Zero is a valid router number, so a failed conversion has to be told from a real 0 by ok.
    bool ok = false;
    const int router = parser.value(routerOpt).toInt(&ok);
    // No flag is needed here: toUInt gives 0 for text that is not a number, and the range check
    // below refuses 0 as well.
    const uint port = parser.value(portOpt).toUInt();
    if (!ok || router < 0 || port == 0 || port > 65535) {
        std::fputs("qelmor-test-lanresponder: needs --router N and a valid --port\n", stderr);
        return 2;
    }
    const QHostAddress address(parser.isSet(addressOpt)
                                   ? parser.value(addressOpt)
                                   : QStringLiteral("192.168.%1.1").arg(router));
    const QString hostname =
        parser.isSet(hostOpt) ? parser.value(hostOpt) : QStringLiteral("board-%1").arg(router);
    // Built once before the server starts, since the reply is the same for every client.
    // QJsonObject keeps its keys sorted, so --router 7 without a host name gives
    // {"hostname":"board-7","router":7,"type":"report"} and a newline.
    const QByteArray answer =
        QJsonDocument(QJsonObject{{QStringLiteral("type"), QStringLiteral("report")},
                                  {QStringLiteral("router"), router},
                                  {QStringLiteral("hostname"), hostname}})
            .toJson(QJsonDocument::Compact) +
        '\n';

    QTcpServer server;
    if (!server.listen(address, quint16(port))) {
        std::fprintf(stderr, "qelmor-test-lanresponder: cannot listen on %s:%u: %s\n",
                     qPrintable(address.toString()), port, qPrintable(server.errorString()));
        return 2;
    }
    // One newConnection signal can stand for several waiting clients, so the queue is drained
    // until nextPendingConnection returns null.
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = server.nextPendingConnection()) {
            // A socket is a child of the server and would otherwise stay until the server goes;
            // deleteLater frees it once the connection ends.
            QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            // Each connection has its own buffer and done flag inside the lambda, which is mutable
            // to change them. The answer is held by reference, which works because main keeps it
            // alive until after the event loop.
            QObject::connect(s, &QTcpSocket::readyRead, s,
                             [s, &answer, buffer = QByteArray(), done = false]() mutable {
                                 buffer += s->readAll();
                                 if (done)
                                     return;
                                 // TCP may deliver a request in pieces: "rep" and then "ort\n"
                                 // take two passes, the first of which finds no newline and
                                 // returns.
                                 const int end = buffer.indexOf('\n');
                                 // The limit ends the wait for a newline: 4096 bytes without one
                                 // still wait for more, 4097 fall through with end at -1 and are
                                 // refused.
                                 if (end < 0 && buffer.size() <= kMaxRequest)
                                     return;
                                 // Set before replying, so that bytes arriving while the
                                 // connection closes cannot bring a second answer.
                                 done = true;
                                 const QString peer = s->peerAddress().toString();
                                 // Trimming lets a line ending in a carriage return and newline
                                 // match too.
                                 if (end >= 0 && buffer.left(end).trimmed() == "report") {
                                     s->write(answer);
                                     say(QStringLiteral("report from ") + peer);
                                 } else {
                                     say(QStringLiteral("bad request from ") + peer);
                                 }
                                 // Closes after the written answer has gone out, as
                                 // disconnectFromHost waits for pending data.
                                 s->disconnectFromHost();
                             });
        }
    });
    say(QStringLiteral("listening %1:%2").arg(address.toString()).arg(port));
    return app.exec();
}
