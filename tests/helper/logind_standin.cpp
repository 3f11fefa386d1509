// Stands in for systemd-logind on a private system bus: owns "org.freedesktop.login1" and emits
// the manager's PrepareForSleep on command. Prints "ready" once it owns the name; reads the lines
// "sleep" (PrepareForSleep true) and "wake" (false) on standard input, answering each with
// "sent sleep" or "sent wake"; ends with its input.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QSocketNotifier>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");

void say(const QByteArray& line) {
    std::fputs((line + '\n').constData(), stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        say("no bus: " + bus.lastError().message().toUtf8());
        return 1;
    }
    bool owned = false;
    // The previous stand-in may still be leaving the name.
    for (int i = 0; i < 100 && !owned; ++i) {
        owned = bus.interface()->registerService(kService).value() ==
                QDBusConnectionInterface::ServiceRegistered;
        if (!owned)
            QThread::msleep(20);
    }
    if (!owned) {
        say("cannot own the name");
        return 1;
    }

    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buf[256];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending.append(buf, static_cast<int>(n));
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const QByteArray word = pending.left(nl).trimmed();
            pending.remove(0, nl + 1);
            if (word != "sleep" && word != "wake")
                continue;
            QDBusMessage signal =
                QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                           QStringLiteral("org.freedesktop.login1.Manager"),
                                           QStringLiteral("PrepareForSleep"));
            signal << (word == "sleep");
            bus.send(signal);
            say("sent " + word);
        }
    });
    say("ready");
    return app.exec();
}
