/*
 * Starts the client and keeps it to one running instance per lock folder. main() parses the
 * command line, then tries to hand its arguments to a running client over a local socket; when
 * none takes them, the lock file decides whether this process becomes the client or waits for the
 * one that holds the lock. The process that gets the lock listens on the socket, builds the window
 * and runs the event loop, and onForwarded() then acts on what later starts send. Both ends share
 * one text format: arguments joined by kSeparator, closed by a newline.
 */
#include "Autostart.h"
#include "EngineController.h"
#include "InstanceFolder.h"
#include "LogStore.h"
#include "MainWindow.h"
#include "Theme.h"
#include "Translations.h"

#include "core/version.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QLocale>
#include <QLockFile>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A control character instead of a space, so an argument that contains spaces arrives whole.
// forwardToRunning() joins with it and onForwarded() splits with it.
constexpr QChar kSeparator = QChar(0x1F);

// The folder is this user's own; a server that belongs to someone else is still never handed
// our arguments (an enrollment code).
bool servedBySameUser(const QLocalSocket& socket) {
    struct ucred peer {};
    socklen_t size = sizeof peer;
    // The kernel reports the peer's user here. The call's own result counts as well: after a
    // failure peer would still hold zeroes, and uid 0 is root.
    return ::getsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &size) ==
               0 &&
           peer.uid == getuid();
}

// Hands the arguments to a running client; true when one took them.
bool forwardToRunning(const QString& socketPath, const QStringList& arguments) {
    QLocalSocket socket;
    socket.connectToServer(socketPath, QIODevice::ReadWrite);
    // The owner can be asked for only once the socket is connected, and must be known before the
    // first byte is written. Either failure returns false, and the caller turns to the lock.
    if (!socket.waitForConnected(500) || !servedBySameUser(socket))
        return false;
    // The newline also makes a start without arguments send one byte; with nothing written, the
    // other side would get no readyRead and would not raise its window.
    socket.write((arguments.join(kSeparator) + u'\n').toUtf8());
    // No event loop runs yet in this process, so this wait is what pushes the buffered bytes out
    // before the socket is destroyed.
    socket.waitForBytesWritten(500);
    return true;
}

// Acts on one forwarded start. "--enroll", "X1", "--minimized" claims X1 and leaves the window as
// it is; a start without arguments arrives as one empty part and so raises the window.
void onForwarded(MainWindow* window, QLocalSocket* connection) {
    const QStringList parts =
        QString::fromUtf8(connection->readAll()).trimmed().split(kSeparator, Qt::KeepEmptyParts);
    const qsizetype enroll = parts.indexOf(QStringLiteral("--enroll"));
    if (enroll >= 0 && enroll + 1 < parts.size())
        window->claimOnStart(parts.at(enroll + 1));
    if (!parts.contains(QStringLiteral("--minimized")))
        window->showAndRaise();
    // Deferred, because this runs inside the connection's own readyRead signal.
    connection->deleteLater();
}

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // The names come before the first QSettings object, whose default constructor picks its
    // storage by organization and application name.
    QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
    QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(qelmor::kVersion));
    QGuiApplication::setDesktopFileName(QStringLiteral("qelmor-client"));

    // Installed before the parser is filled, since the option texts are translated at the moment
    // they are built.
    translations::install(application);

    QCommandLineParser parser;
    parser.setApplicationDescription(QCoreApplication::translate("main", "QELMOR network client"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption minimized(
        QStringLiteral("minimized"),
        QCoreApplication::translate("main", "Start in the tray (autostart)."));
    const QCommandLineOption enroll(
        QStringLiteral("enroll"),
        QCoreApplication::translate("main", "Bind this computer with an enrollment code."),
        QCoreApplication::translate("main", "CODE"));
    const QCommandLineOption diagFile(
        QStringLiteral("diag"),
        QCoreApplication::translate("main", "Write a support archive to FILE and quit."),
        QCoreApplication::translate("main", "FILE"));
    const QCommandLineOption server(
        QStringLiteral("server"),
        QCoreApplication::translate("main", "Binding server URL (saved for the next starts)."),
        QCoreApplication::translate("main", "URL"));
    parser.addOptions({minimized, enroll, diagFile, server});
    // Ends the process itself for --help, --version and unknown options, so those starts neither
    // touch the lock nor reach a running client.
    parser.process(application);

    // The lock decides which of two clients started at the same moment serves the socket; the
    // other one waits for it and hands its arguments over.
    const QString folder = instance::folder();
    if (folder.isEmpty()) {
        std::fprintf(stderr, "%s\n",
                     QCoreApplication::translate(
                         "main", "No folder of this user's own for the client's lock and socket "
                                 "in %1.")
                         .arg(QDir::tempPath())
                         .toLocal8Bit()
                         .constData());
        return 1;
    }
    const QString socketPath = instance::socketPath(folder);
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    // Lives until main() returns, so the lock is held for the client's whole run.
    QLockFile instanceLock(instance::lockPath(folder));
    // Zero keeps age alone from making the lock stale; a client may run far longer than Qt's
    // default limit.
    instanceLock.setStaleLockTime(0);
    bool forwarded = forwardToRunning(socketPath, arguments);
    if (!forwarded && !instanceLock.tryLock(0)) {
        // No lock can be taken at all (a folder at its path, say): waiting would change nothing.
        QString problem = instance::lockProblem(instance::lockPath(folder));
        // LockFailedError means that another process holds the lock, which is worth waiting for.
        // Other errors are turned into an errno value just to get a readable system text.
        if (problem.isEmpty() && instanceLock.error() != QLockFile::LockFailedError)
            problem = QString::fromLocal8Bit(
                std::strerror(instanceLock.error() == QLockFile::PermissionError ? EACCES : EIO));
        if (!problem.isEmpty()) {
            std::fprintf(
                stderr, "%s\n",
                QCoreApplication::translate("main", "Cannot take the client's lock %1: %2.")
                    .arg(instance::lockPath(folder), problem)
                    .toLocal8Bit()
                    .constData());
            return 1;
        }
    }
    if (!forwarded && !instanceLock.isLocked()) {
        // The holder may start listening or may end, so each pass tries the socket first and then
        // the lock. Getting the lock makes this process the client.
        const QDeadlineTimer deadline(10000);
        while (!forwarded && !deadline.hasExpired()) {
            forwarded = forwardToRunning(socketPath, arguments);
            if (!forwarded && instanceLock.tryLock(0))
                break;
            if (!forwarded)
                QThread::msleep(100);
        }
        if (!forwarded && !instanceLock.isLocked()) {
            // The client that holds the lock may have no socket to be reached at: say so.
            const QString problem = instance::socketProblem(socketPath);
            const QString text =
                problem.isEmpty()
                    ? QCoreApplication::translate("main",
                                                  "Another client is starting and does not answer.")
                    : QCoreApplication::translate(
                          "main", "Another client runs, but it cannot be reached at %1: %2.")
                          .arg(socketPath, problem);
            std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
            return 1;
        }
    }
    if (forwarded) {
        std::printf("%s\n",
                    QCoreApplication::translate(
                        "main", "The client is already running; the request was passed to it.")
                        .toLocal8Bit()
                        .constData());
        return 0;
    }

    theme::apply(application);

    QSettings settings;
    // Reached only by the process that holds the lock; a forwarding start has returned by now.
    if (parser.isSet(server))
        settings.setValue(QStringLiteral("enroll/server"), parser.value(server));
    // Only a start that shows the client is the user's start of it: an archive run touches no
    // autostart entry.
    if (!parser.isSet(diagFile)) {
        if (!settings.value(QStringLiteral("autostart/initialized"), false).toBool()) {
            // Stored first and at once: a client that ends early must not have a later start
            // write the entry again after the user removed it.
            settings.setValue(QStringLiteral("autostart/initialized"), true);
            settings.sync();
            autostart::setEnabled(true);
        } else {
            autostart::followProgram();
        }
    }

    // Declared before the window, which keeps a pointer to it, and therefore destroyed after it.
    LogStore logStore;
    EngineController* controller = EngineController::create(&application);
    MainWindow window(controller, &logStore, nullptr);
    // Closing the window must not end the client, which can go on in the tray.
    QGuiApplication::setQuitOnLastWindowClosed(false);

    instance::Listener instanceServer;
    QString listenError;
    // A failure here is reported but not fatal: the client works, it just cannot be reached by
    // later starts.
    if (!instanceServer.listen(socketPath, &listenError)) {
        const QString text =
            QCoreApplication::translate(
                "main", "Cannot listen at %1: %2. Later starts cannot reach this client.")
                .arg(socketPath, listenError);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        logStore.add(QStringLiteral("warn"), QStringLiteral("app"), text);
    }
    instanceServer.onConnection = [&window](QLocalSocket* connection) {
        QObject::connect(connection, &QLocalSocket::readyRead, &window,
                         [&window, connection] { onForwarded(&window, connection); });
    };

    if (parser.isSet(enroll))
        window.claimOnStart(parser.value(enroll));
    if (parser.isSet(diagFile))
        window.diagPath = parser.value(diagFile);
    // --minimized is honoured only with a tray icon; without one the user would have no way to the
    // window. A --diag run shows no window at all.
    if (!parser.isSet(diagFile) && !(parser.isSet(minimized) && window.trayIcon()))
        window.show();
    // Fires once exec() is running, after the enrollment code and the archive path above have been
    // set.
    QTimer::singleShot(0, &window, [&window] { window.startEngine(); });
    const int code = QApplication::exec();
    // A non-zero code from the event loop wins; otherwise the window's own code is returned, so 0
    // and 2 give 2.
    return code != 0 ? code : window.exitCode();
}
