#pragma once

#include "ipv4.h"
#include "route.h"
#include "wgconfig.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class QObject;

namespace qelmor {

namespace babel {
class DatagramSource;
}
class Prober;
class LanProbe;

// Fixed name of the tunnel interface.
inline constexpr char kInterfaceName[] = "qelmor";

struct WgStatus {
    bool up = false;
    int ifindex = 0;
    QString ifname;
    qint64 lastHandshake = 0; // wall-clock seconds, 0 = never
    quint64 rx = 0;
    quint64 tx = 0;
    QString endpoint; // "a.b.c.d:port" for an IPv4 endpoint, else empty
};

struct NicInfo {
    int index = 0;
    QString name;
    QString description;
    QString mac;
    bool up = false;
    bool wired = false;
    bool gateway = false;
    QList<Ipv4Prefix> addresses; // host bits kept
};

// The one door through which the engine reaches the operating system.
class NetPlatform {
public:
    virtual ~NetPlatform();

    virtual QString osName() const = 0;
    virtual QByteArray machineId() const = 0;
    virtual QString dataDir() const = 0;
    virtual QString runtimeDir() const = 0;
    virtual bool writeSecretFile(const QString& path, const QByteArray& data, QString* error) = 0;
    // The engine's tick begins: a platform that watches the kernel may read its news once for
    // the whole tick.
    virtual void beginTick();
    virtual QList<NicInfo> nics() = 0;
    virtual bool wgApply(const WgConfig& config, quint32 endpointAddr, QString* error) = 0;
    virtual void wgRebind(const WgConfig& config, quint32 endpointAddr) = 0;
    virtual int wgRemove() = 0;
    virtual WgStatus wgStatus() = 0;
    // Whether the tunnel's link may have come, gone or changed since the previous call, as the
    // kernel tells. A platform that cannot tell says true: the engine then reads wgStatus on
    // every tick.
    virtual bool tunnelLinkChanged();
    virtual bool addressPresent(int ifindex, quint32 addr, int prefixLen) = 0;
    virtual bool addAddress(int ifindex, quint32 addr, int prefixLen, QString* error) = 0;
    virtual int removeAddress(int ifindex, quint32 addr, int prefixLen) = 0;
    // A failed listing is empty with a text in *error: teardown must not take it for "none".
    virtual QList<Route> ownedRoutes(QString* error) = 0;
    // Whether our routes in the kernel may differ from what ownedRoutes() listed last, by
    // anyone's hand, ours included, since the previous call. A platform that cannot tell says
    // true: the engine then lists them on every tick.
    virtual bool ownedRoutesChanged();
    virtual bool addRoute(const Route& route, QString* error) = 0;
    // addRoute for each route in order: one error text per route, empty where it was added.
    // A platform that must look at the whole table before adding does so once for all.
    virtual QStringList addRoutes(const QList<Route>& routes);
    virtual int removeRoute(const Route& route) = 0;
    virtual QString defaultRouteSignature() = 0;
    virtual QString foreignRouteTo(quint32 dst);
    virtual void prepareNic(int ifindex) = 0;
    virtual void releaseNic(int ifindex) = 0;
    virtual bool claimRadioNic(int ifindex);
    virtual void releaseRadioNic(int ifindex);
    virtual bool joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) = 0;
    virtual babel::DatagramSource* createBabelSource(QObject* parent);
    virtual Prober* createProber(QObject* parent) = 0;
    virtual LanProbe* createLanProbe(QObject* parent);
    // The name the interface had when prepareNic switched its reverse-path filter from strict to
    // loose, while releaseNic has not put it back; empty when prepareNic changed nothing there.
    // The engine journals it, so that a later run can undo the change after a crash.
    virtual QString preparedNicName(int ifindex) const;
    // For the journal of an earlier run: puts the named interface's filter back to strict, only
    // while it is still loose; true when it wrote. The name comes from a file: anything that is
    // not the name of an existing interface (isInterfaceName, and never "all" or "default",
    // which stand for every interface) is refused.
    virtual bool restoreNicByName(const QString& ifname);
};

// A name the kernel could give an interface: 1 to 15 bytes, not "." or "..", no '/', ':' or
// white space. Safe to put into a /proc or /sys path.
bool isInterfaceName(const QString& name);
// "all" and "default": the sysctl folders of every interface, never one interface's.
bool isSysctlAlias(const QString& name);

// The engine's own files (in the data and runtime folders) are regular files of their own in a
// folder that is no symbolic link. None of these follows a link at the file or at its folder, or
// blocks on a FIFO; what is not a regular file is refused with a text naming the path, and
// nothing is written.
//
// Writes atomically (a new file renamed over the old one), mode 0600, in a folder made 0700.
bool writeOwnFile(const QString& path, const QByteArray& data, QString* error);
// Reads the whole file. false when it cannot; *error then stays empty when the file (or its
// folder) does not exist. A file with a second name (hard link) or another owner is refused. A file
// that others may read or write is first made 0600; *wasMode (when not null) is then its mode
// before, else -1.
bool readOwnFile(const QString& path, QByteArray* data, QString* error, int* wasMode = nullptr);
// Deletes the file; true also when there was none. A symbolic link or a file with a second name
// is left alone: false, since whatever it points at is still there.
bool removeOwnFile(const QString& path, QString* error);

// Deletes the temporary files writeOwnFile leaves in dir for the given file names when it is
// ended before its rename; the names of those deleted.
QStringList removeOwnTempFiles(const QString& dir, const QStringList& names);

// The platform of this operating system; never null.
NetPlatform* createNetPlatform();

} // namespace qelmor
