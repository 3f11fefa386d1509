// The stand-in enrollment server as a program of its own, for tests whose client runs in another
// process:
//   qelmor-test-enrollserver [--port N] [--base PATH] [--script JSONFILE] [--port-file F]
//                            [--log JSONLFILE]
// The port is written to F (atomically) once the server listens, else to standard output. The
// log gets one JSON line per request when it is complete ("evt":"request") and one when it is
// answered ("evt":"answer").
#include "support/enrollserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>

using testsupport::EnrollServer;

// Order matters here: the script is loaded before listen(), because a base path in it counts only
// until then, and the port is announced last, so a client that has read it finds the answers and
// the log ready.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("Port (0: any)."),
                                     QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption baseOpt(QStringLiteral("base"), QStringLiteral("Base path."),
                                     QStringLiteral("PATH"), QStringLiteral("/"));
    const QCommandLineOption scriptOpt(QStringLiteral("script"),
                                       QStringLiteral("Answer script (JSON)."),
                                       QStringLiteral("JSONFILE"));
    const QCommandLineOption portFileOpt(QStringLiteral("port-file"),
                                         QStringLiteral("File that receives the port."),
                                         QStringLiteral("F"));
    const QCommandLineOption logOpt(QStringLiteral("log"),
                                    QStringLiteral("Request log (JSON lines)."),
                                    QStringLiteral("JSONLFILE"));
    parser.addOptions({portOpt, baseOpt, scriptOpt, portFileOpt, logOpt});
    // Ends the program by itself on --help or an unknown option, so the code below sees parsed
    // options only.
    parser.process(app);

    // Returns the exit status and does not exit, so "return die(...)" still runs the destructors
    // of main's locals.
    auto die = [](const QString& why) {
        std::fprintf(stderr, "qelmor-test-enrollserver: %s\n", qPrintable(why));
        return 2;
    };

    EnrollServer server(parser.value(baseOpt));
    if (parser.isSet(scriptOpt)) {
        QFile f(parser.value(scriptOpt));
        if (!f.open(QIODevice::ReadOnly))
            return die(f.fileName() + QStringLiteral(": ") + f.errorString());
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
        // A parse error yields a null document, so this one test catches broken JSON as well as a
        // top-level array.
        if (!doc.isObject())
            return die(f.fileName() + QStringLiteral(": not a JSON object: ") + pe.errorString());
        QString why;
        if (!server.loadScript(doc.object(), &why))
            return die(f.fileName() + QStringLiteral(": ") + why);
    }

    // Declared outside the block because writeLog holds a reference to it for as long as the event
    // loop runs.
    QFile log;
    if (parser.isSet(logOpt)) {
        log.setFileName(parser.value(logOpt));
        if (!log.open(QIODevice::WriteOnly | QIODevice::Append))
            return die(log.fileName() + QStringLiteral(": ") + log.errorString());
    }
    auto writeLog = [&log](QJsonObject o) {
        if (!log.isOpen())
            return;
        // Compact form has no line breaks, which keeps one object to a line; the flush lets
        // another process read the line at once.
        log.write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        log.flush();
    };
    QObject::connect(&server, &EnrollServer::requestReceived, [&](int i) {
        QJsonObject o = server.toJson(server.requests().at(i));
        o.insert(QStringLiteral("evt"), QStringLiteral("request"));
        o.insert(QStringLiteral("i"), i);
        writeLog(o);
    });
    // The index equals the one logged for the request, so a reader can pair both lines by "i".
    QObject::connect(&server, &EnrollServer::answered, [&](int i) {
        QJsonObject o = server.toJson(server.requests().at(i));
        o.insert(QStringLiteral("evt"), QStringLiteral("answer"));
        o.insert(QStringLiteral("i"), i);
        writeLog(o);
    });

    bool portOk = false;
    const uint port = parser.value(portOpt).toUInt(&portOk);
    // The range is tested before the cast to quint16: 65536 would otherwise wrap to 0 and ask for
    // any free port.
    if (!portOk || port > 65535)
        return die(QStringLiteral("bad port"));
    if (!server.listen(quint16(port)))
        return die(QStringLiteral("cannot listen on 127.0.0.1:%1").arg(port));

    // Asks the server and not the option, since with --port 0 the real number exists only after
    // listen().
    const QByteArray portText = QByteArray::number(server.port()) + '\n';
    if (parser.isSet(portFileOpt)) {
        QSaveFile f(parser.value(portFileOpt));
        if (!f.open(QIODevice::WriteOnly) || f.write(portText) != portText.size() || !f.commit())
            return die(f.fileName() + QStringLiteral(": ") + f.errorString());
    } else {
        std::fputs(portText.constData(), stdout);
        // A piped stdout is buffered in blocks, so without the flush the parent would wait for the
        // port while exec() runs.
        std::fflush(stdout);
    }
    return app.exec();
}
