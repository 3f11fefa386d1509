// Stands in for NetworkManager on a private system bus: answers GetDeviceByIpIface and the
// devices' "Managed" property, or keeps silent. Prints "ready" once it owns the name, then one
// line per property access ("Get lo", "Set lo false").
//
// usage: nm_standin [--silent | --silent-get | --refuse-set] [IFNAME=0|1 ...]

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMap>
#include <QThread>

#include <cstdio>

namespace {

// Command-line words fill a device table, and one virtual object on the system bus answers from it
// while the event loop runs. A device's object path ends in its 1-based position on the command
// line, so the lookup that hands out a path and the property calls that parse it must agree on
// that offset. An accepted Set changes what later Gets return.
const QString kService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kRoot = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kDevices = QStringLiteral("/org/freedesktop/NetworkManager/Devices/");
const QString kDeviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");

// SilentGet withholds only the reply to a Managed Get, and RefuseSet fails only a Managed Set;
// both handle other calls as Answer does.
enum class Mode { Answer, Silent, SilentGet, RefuseSet };

// The flush matters when stdout is a pipe: buffered lines would otherwise reach the reader late.
void say(const QString& line) {
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

class Standin : public QDBusVirtualObject {
public:
    Standin(Mode mode, const QStringList& devices)
        : mode(mode) {
        // "lo=1" gives the name "lo" and true; a missing or different value gives false. The list
        // keeps the order that numbers the paths.
        for (const QString& d : devices) {
            const QStringList kv = d.split(QLatin1Char('='));
            names.append(kv.value(0));
            managed.insert(kv.value(0), kv.value(1) == QLatin1String("1"));
        }
    }

    QString introspect(const QString&) const override { return {}; }

    // Returning true marks the message as handled, so QtDBus sends no error reply of its own.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& bus) override {
        if (mode == Mode::Silent)
            return true; // taken and never answered
        const QList<QVariant> args = m.arguments();
        if (m.path() == kRoot && m.interface() == kService &&
            m.member() == QLatin1String("GetDeviceByIpIface")) {
            const int i = names.indexOf(args.value(0).toString());
            if (i < 0)
                bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.NetworkManager."
                                                           "UnknownDevice"),
                                            QStringLiteral("No device found")));
            else
                bus.send(m.createReply(
                    QVariant::fromValue(QDBusObjectPath(kDevices + QString::number(i + 1)))));
            return true;
        }
        // A path ending in "Devices/2" yields index 1. A tail that is no number converts to 0, so
        // index -1 gives an empty name. The prefix is checked only afterwards, so both conditions
        // below are needed.
        const QString name = names.value(m.path().mid(kDevices.size()).toInt() - 1);
        if (m.path().startsWith(kDevices) && !name.isEmpty() &&
            m.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            args.value(0).toString() == kDeviceInterface &&
            args.value(1).toString() == QLatin1String("Managed")) {
            if (m.member() == QLatin1String("Get")) {
                // Printed before the mode is checked, so an unanswered Get still shows up in the
                // output.
                say(QStringLiteral("Get ") + name);
                if (mode != Mode::SilentGet)
                    bus.send(m.createReply(QVariant::fromValue(QDBusVariant(managed[name]))));
                return true;
            }
            if (m.member() == QLatin1String("Set")) {
                // The new value arrives wrapped in a D-Bus variant and has to be unwrapped before
                // it is read as a bool.
                const bool value = qvariant_cast<QDBusVariant>(args.value(2)).variant().toBool();
                say(QStringLiteral("Set %1 %2").arg(name, value ? "true" : "false"));
                if (mode == Mode::RefuseSet) {
                    bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error."
                                                               "AccessDenied"),
                                                QStringLiteral("not allowed")));
                } else {
                    // Reached only when the Set is accepted; a refused one leaves the old value
                    // for later Gets.
                    managed[name] = value;
                    bus.send(m.createReply());
                }
                return true;
            }
        }
        bus.send(m.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                    QStringLiteral("unknown")));
        return true;
    }

private:
    Mode mode;
    QStringList names;
    QMap<QString, bool> managed;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Mode mode = Mode::Answer;
    QStringList devices;
    for (const QString& a : app.arguments().mid(1)) {
        if (a == QLatin1String("--silent"))
            mode = Mode::Silent;
        else if (a == QLatin1String("--silent-get"))
            mode = Mode::SilentGet;
        else if (a == QLatin1String("--refuse-set"))
            mode = Mode::RefuseSet;
        else
            devices << a;
    }
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        say(QStringLiteral("no bus: ") + bus.lastError().message());
        return 1;
    }
    Standin standin(mode, devices);
    // SubPath routes calls for every path below the root here too, so devices need no
    // registration. Doing this before claiming the name means the object can already answer when
    // "ready" appears.
    if (!bus.registerVirtualObject(kRoot, &standin, QDBusConnection::SubPath))
        return 1;
    // The previous stand-in may still be leaving the name.
    for (int i = 0; i < 100; ++i) {
        // A name still owned elsewhere is retried every 20 ms, up to 100 times, so for about two
        // seconds.
        if (bus.interface()->registerService(kService).value() ==
            QDBusConnectionInterface::ServiceRegistered) {
            say(QStringLiteral("ready"));
            return app.exec();
        }
        QThread::msleep(20);
    }
    say(QStringLiteral("cannot own the name"));
    return 1;
}
