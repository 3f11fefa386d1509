// The field network bench as a program of its own, for work by hand (bench/field_bench.sh):
//   qelmor-test-fieldnet [--routers 2,3] [--prefixes TOTAL] [--client N] [--env FILE]
// Run it as root inside tests/support/in-netns.sh: that namespace becomes the client computer.
// It builds the field network, arms the enrollment server for client N and writes shell
// variables describing it (FIELDNET_*) to FILE (atomically) or to standard output; then it holds
// everything up until SIGTERM, SIGINT or SIGHUP and tears it down. TOTAL is the number of
// prefixes the routers announce together, their LANs included.
#include "support/fieldnet.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using testsupport::FieldNet;

namespace {

// Index 0 is the end the event loop watches, index 1 the end the signal handler writes to. Global
// because a signal handler receives no context pointer.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write(), which is async-signal-safe; Qt calls are not, so the actual quitting
// happens in the event loop. The result is ignored because a handler has no way to act on it.
void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
}

// Reports and returns the exit code instead of calling exit(), so that `return die(...)` in main
// still runs the FieldNet destructor and removes what was built.
int die(const QString& why) {
    std::fprintf(stderr, "qelmor-test-fieldnet: %s\n", qPrintable(why));
    return 2;
}

// Quotes a value for the shell. A single quote cannot occur inside single quotes, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
QString quoted(const QString& s) {
    return QLatin1Char('\'') + QString(s).replace(QLatin1Char('\''), QLatin1String("'\\''")) +
           QLatin1Char('\'');
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption routersOpt(QStringLiteral("routers"),
                                        QStringLiteral("Router numbers, comma-separated."),
                                        QStringLiteral("LIST"), QStringLiteral("2,3"));
    const QCommandLineOption prefixesOpt(
        QStringLiteral("prefixes"), QStringLiteral("Prefixes announced in all (LANs included)."),
        QStringLiteral("TOTAL"), QStringLiteral("0"));
    const QCommandLineOption clientOpt(QStringLiteral("client"),
                                       QStringLiteral("Client number served (200..254)."),
                                       QStringLiteral("N"), QStringLiteral("200"));
    const QCommandLineOption envOpt(QStringLiteral("env"),
                                    QStringLiteral("File that receives the description."),
                                    QStringLiteral("FILE"));
    parser.addOptions({routersOpt, prefixesOpt, clientOpt, envOpt});
    parser.process(app);

    // Has to come before setUp(), which adds a default route and links to the namespace it runs
    // in.
    if (!testsupport::isRoot() || !testsupport::inPrivateNetns())
        return die(QStringLiteral("run me as root inside tests/support/in-netns.sh"));

    FieldNet::Options options;
    // Options starts out with routers 2 and 3; left in place, they would make the duplicate check
    // below reject the same numbers from the command line.
    options.routers.clear();
    for (const QString& r : parser.value(routersOpt).split(QLatin1Char(','))) {
        bool ok = false;
        const int n = r.trimmed().toInt(&ok);
        // Routers stay below 200 because clients use 200..254. An empty list yields one empty
        // item, which fails toInt(), so past this loop there is at least one router to divide by.
        if (!ok || n < 2 || n > 199 || options.routers.contains(n))
            return die(QStringLiteral("bad router number \"%1\"").arg(r));
        options.routers << n;
    }
    bool ok = false;
    const int total = parser.value(prefixesOpt).toInt(&ok);
    const int routers = int(options.routers.size());
    if (!ok || total < 0)
        return die(QStringLiteral("bad --prefixes"));
    // Each router's LAN already counts as one prefix; the rest is divided evenly and rounded up.
    // For a total of 7 with 2 routers, (7 - 2 + 2 - 1) / 2 = 3 extra each, which makes 2 * (1 + 3)
    // = 8 announced. A total no larger than the number of routers gives no extras.
    options.extraPrefixes = total > routers ? (total - routers + routers - 1) / routers : 0;
    const int client = parser.value(clientOpt).toInt(&ok);
    if (!ok || client < 200 || client > 254)
        return die(QStringLiteral("bad --client"));

    // Close-on-exec keeps both ends out of the programs that setUp() starts. The pair must exist
    // before the handlers are installed, since they write to it.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return die(QStringLiteral("no self-pipe"));
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Installed before setUp() so that a signal during the build does not kill the program and
    // leave namespaces behind. Its byte waits in the socket until app.exec() notices it and quits.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);

    FieldNet net;
    QString why;
    if (!net.setUp(options, &why))
        return die(why);
    net.serveConfig(client);

    QStringList routerList;
    for (int n : options.routers)
        routerList << QString::number(n);
    QStringList pids;
    for (qint64 pid : net.pids())
        pids << QString::number(pid);
    // PREFIXES is the number really announced, which rounding can make larger than the total asked
    // for. Lists are joined with spaces so that a shell can split them.
    const QList<QPair<QString, QString>> vars{
        {QStringLiteral("ENROLL_URL"), net.enrollUrl().toString()},
        {QStringLiteral("CLIENT"), QString::number(client)},
        {QStringLiteral("ROUTERS"), routerList.join(QLatin1Char(' '))},
        {QStringLiteral("PREFIXES"), QString::number(routers * (1 + options.extraPrefixes))},
        {QStringLiteral("RADIO"), net.radioInterface()},
        {QStringLiteral("UPLINK"), FieldNet::uplinkInterface()},
        {QStringLiteral("PIDS"), pids.join(QLatin1Char(' '))},
        {QStringLiteral("NAMESPACES"), net.namespaces().join(QLatin1Char(' '))},
    };
    QByteArray text;
    for (const auto& [key, value] : vars)
        text += (QStringLiteral("FIELDNET_") + key + QLatin1Char('=') + quoted(value) +
                 QLatin1Char('\n'))
                    .toUtf8();
    if (parser.isSet(envOpt)) {
        // QSaveFile writes to a temporary file and renames it in commit(), so a script waiting for
        // the file finds it complete.
        QSaveFile f(parser.value(envOpt));
        if (!f.open(QIODevice::WriteOnly) || f.write(text) != text.size() || !f.commit())
            return die(f.fileName() + QStringLiteral(": ") + f.errorString());
    } else {
        std::fputs(text.constData(), stdout);
        // Output to a pipe is buffered in blocks, and the program now stays in its event loop, so
        // without the flush a reader could wait for the variables until exit.
        std::fflush(stdout);
    }

    // Blocks until a signal's byte makes the notifier call quit(), which gives code 0.
    const int code = app.exec();
    net.tearDown();
    return code;
}
