/*
 * Carries out the engine's requests on Linux through rtnetlink, the WireGuard device calls, /proc
 * and /sys, and NetworkManager over D-Bus, and keeps the engine's own files on disk. Costly kernel
 * reads are kept between ticks: beginTick opens a round, the notification counts then tell whether
 * a kept copy is still good, and a fresh read happens when a count moved, the copy grew old or the
 * last read failed. Changes go straight to the kernel. Two changes outside the tunnel are made to
 * be undone: the reverse-path filter, remembered per interface index, and NetworkManager's hold on
 * the radio interface. The file functions open the folder first and do the rest relative to that
 * descriptor, so that a path swapped midway does not lead them elsewhere.
 */
#include "netlink.h"
#include "packet_source.h"
#include "platform.h"
#include "prober.h"
#include "wgdevice.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QSet>
#include <QSysInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qelmor {

namespace {

// A 1500-byte outer packet less 40 bytes of IPv6 header, 8 of UDP and 32 of WireGuard leaves 1420,
// so full tunnel packets need no fragmenting on an ordinary Ethernet path.
constexpr int kTunnelMtu = 1420;
// Used here only as the destination of a route question, to learn which way internet traffic
// leaves.
constexpr quint32 kInternetProbe = 0x01010101u; // 1.1.1.1
// The limit is per message. setNmManaged sends up to three in a row, so a service that hangs can
// hold the caller for about 6 s.
constexpr int kNmTimeoutMs = 2000;
// Kernel state kept between ticks is read again when a notification says it moved, and at
// least this often all the same, for what the kernel does not announce.
constexpr qint64 kResyncMs = 10000;
// The interface list is all announced (links, addresses, default routes; /sys stays with the
// link), and costs a dump of the whole main table.
constexpr qint64 kNicResyncMs = 30000;
// foreignRouteTo keeps this many answers at most; the engine asks for one per tunnel route.
constexpr qsizetype kKeptForeignAnswers = 256;

const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNmDeviceInterface = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// Takes the error as the netlink and WireGuard calls return it, below zero: -1 gives the text of
// errno 1. For errno itself there is errnoNow.
QString errnoText(int negativeErrno) {
    return QString::fromLocal8Bit(strerror(-negativeErrno));
}

// A variable that is set but empty counts as unset, so an empty setting cannot turn the folder
// into a relative path.
QString envDir(const char* name, const char* fallback) {
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? QString::fromLatin1(fallback) : QString::fromLocal8Bit(value);
}

// Asks the kernel on the spot, past the kept link list. Empty for an index of 0 or less and for an
// interface that is gone; callers take the empty name as "do nothing".
QString nameOf(int ifindex) {
    char buf[IF_NAMESIZE] = {};
    if (ifindex <= 0 || !if_indextoname(static_cast<unsigned>(ifindex), buf))
        return {};
    return QString::fromLocal8Bit(buf);
}

// The name becomes part of a path, so it must come from the kernel or have passed isInterfaceName
// before it gets here.
QString rpFilterPath(const QString& ifname) {
    return QStringLiteral("/proc/sys/net/ipv4/conf/%1/rp_filter").arg(ifname);
}

// The interface's reverse-path filter setting; -1 when it cannot be read as a number.
int readRpFilter(const QString& ifname) {
    QFile f(rpFilterPath(ifname));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    // The kernel ends the value with a newline, hence the trimming: "2\n" gives 2. Text that is no
    // number gives -1, which matches none of the values the callers compare with.
    const int value = f.readAll().trimmed().toInt(&ok, 10);
    return ok ? value : -1;
}

// Unbuffered, so that the result is the kernel's answer to the write itself.
bool writeProcValue(const QString& path, char value) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return false;
    return f.write(&value, 1) == 1;
}

// Copies at most 32 bytes. A shorter key fills only the front and leaves the rest of the target as
// it was; a longer one is cut.
void copyKey(uint8_t (&to)[32], const QByteArray& from) {
    memcpy(to, from.constData(), static_cast<size_t>(qMin<qsizetype>(from.size(), sizeof to)));
}

// A blocking call of at most kNmTimeoutMs; a message of another type than a reply is a failure.
bool nmCall(const QDBusConnection& bus, const QDBusMessage& call, QVariant* first) {
    const QDBusMessage reply = bus.call(call, QDBus::Block, kNmTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return false;
    // With a null first only the arrival of a reply counts, as for Set, whose reply carries no
    // value. When a value is wanted, a reply without arguments is a failure, so *first is filled
    // whenever the result is true.
    if (first) {
        if (reply.arguments().isEmpty())
            return false;
        *first = reply.arguments().constFirst();
    }
    return true;
}

// One object serves the engine for its whole run, since the kept copies, the last seen link count
// and the list of loosened filters all live in it. The answers of nics, addressPresent and the
// route questions may come from a kept copy, while adding, removing and ownedRoutes go to the
// kernel.
class LinuxPlatform : public NetPlatform {
public:
    QString osName() const override;
    QByteArray machineId() const override;
    QString dataDir() const override;
    QString runtimeDir() const override;
    bool writeSecretFile(const QString& path, const QByteArray& data, QString* error) override;
    void beginTick() override;
    QList<NicInfo> nics() override;
    bool wgApply(const WgConfig& config, quint32 endpointAddr, QString* error) override;
    void wgRebind(const WgConfig& config, quint32 endpointAddr) override;
    int wgRemove() override;
    WgStatus wgStatus() override;
    bool tunnelLinkChanged() override;
    bool addressPresent(int ifindex, quint32 addr, int prefixLen) override;
    bool addAddress(int ifindex, quint32 addr, int prefixLen, QString* error) override;
    int removeAddress(int ifindex, quint32 addr, int prefixLen) override;
    QList<Route> ownedRoutes(QString* error) override;
    bool ownedRoutesChanged() override;
    bool addRoute(const Route& route, QString* error) override;
    QStringList addRoutes(const QList<Route>& routes) override;
    int removeRoute(const Route& route) override;
    QString defaultRouteSignature() override;
    QString foreignRouteTo(quint32 dst) override;
    void prepareNic(int ifindex) override;
    void releaseNic(int ifindex) override;
    bool claimRadioNic(int ifindex) override;
    void releaseRadioNic(int ifindex) override;
    bool joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) override;
    babel::DatagramSource* createBabelSource(QObject* parent) override;
    Prober* createProber(QObject* parent) override;
    QString preparedNicName(int ifindex) const override;
    bool restoreNicByName(const QString& ifname) override;

private:
    // A copy of some kernel state, with the notification counts it was read at.
    struct Kept {
        // Set by the reader after its read, not by stale. While it is false the next stale call
        // asks for another read, so a failed dump is not kept for the whole resynchronisation
        // time.
        bool valid = false;
        linuxnet::Rtnl::News news;
        QElapsedTimer age;
        // Whether what the notifications told of the kinds that matter since then, or the
        // time, calls for a fresh read; if so the counts are taken now, before the read, so
        // that a change during it is not missed.
        bool stale(const linuxnet::Rtnl::News& now, bool links, bool addresses, bool routes,
                   qint64 resyncMs = kResyncMs) {
            // Only the kinds the caller names count. With links=5 kept and links=6 now, the link
            // list is read again, while an address list that passes links=false stays as it is.
            const bool moved = (links && now.links != news.links) ||
                               (addresses && now.addresses != news.addresses) ||
                               (routes && now.routes != news.routes);
            if (valid && !moved && age.isValid() && age.elapsed() < resyncMs)
                return false;
            // A true answer uses up the news: the caller must do the read now, or the change is
            // forgotten until the next one or until the time runs out.
            news = now;
            age.start();
            return true;
        }
    };

    bool setPeer(const WgConfig& config, quint32 endpointAddr, bool full, QString* error);
    bool setNmManaged(const QString& ifname, bool managed);
    const QList<linuxnet::Link>& currentLinks();
    const QList<linuxnet::Addr>& currentAddresses();
    QString linkName(int ifindex);

    linuxnet::Rtnl rtnl;
    Kept linksKept;
    QList<linuxnet::Link> keptLinks;
    Kept addrsKept;
    QList<linuxnet::Addr> keptAddrs;
    Kept nicsKept;
    QList<NicInfo> nicList;
    // What /sys says of each link, by index; a name of another link is looked up again.
    struct SysFacts {
        QString name;
        bool wireless = false;
        bool device = false;
        QString driver;
    };
    QHash<int, SysFacts> sysFacts;
    Kept signatureKept;
    Kept foreignKept;
    QHash<quint32, QString> foreignAnswers; // foreignRouteTo's, by destination
    quint64 tunnelLinkSeen = 0;             // the link count at the last tunnelLinkChanged
    QString signature;                      // the last answer of defaultRouteSignature
    QHash<int, QString> rpFilter; // ifindex -> name of every rp_filter we switched from 1 to 2
};

QString LinuxPlatform::osName() const {
    // The running kernel does not change under a process; every status object names it.
    static const QString name = QStringLiteral("linux/") + QSysInfo::kernelVersion();
    return name;
}

QByteArray LinuxPlatform::machineId() const {
    // The first file that can be read and is not blank wins, so an empty /etc/machine-id falls
    // through to the D-Bus copy. With neither, the identifier is empty.
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        QFile f(QString::fromLatin1(path));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QByteArray id = f.readAll().trimmed();
        if (!id.isEmpty())
            return id;
    }
    return {};
}

QString LinuxPlatform::dataDir() const {
    return envDir("QELMOR_CLIENT_DATA_DIR", "/etc/qelmor-client");
}

QString LinuxPlatform::runtimeDir() const {
    return envDir("QELMOR_CLIENT_RUNTIME_DIR", "/run/qelmor-client");
}

bool LinuxPlatform::writeSecretFile(const QString& path, const QByteArray& data, QString* error) {
    return writeOwnFile(path, data, error);
}

// The reference is to the member itself, so its content is replaced by the next refresh. Take a
// copy to hold it across calls that may refresh the links.
const QList<linuxnet::Link>& LinuxPlatform::currentLinks() {
    if (linksKept.stale(rtnl.news(), true, false, false)) {
        int rc = 0;
        keptLinks = rtnl.links(&rc);
        // After a failed dump the caller still gets whatever the dump returned, but the next call
        // reads again. nics also looks at this flag to decide about its own copy.
        linksKept.valid = rc == 0;
    }
    return keptLinks;
}

const QList<linuxnet::Addr>& LinuxPlatform::currentAddresses() {
    if (addrsKept.stale(rtnl.news(), false, true, false)) {
        int rc = 0;
        keptAddrs = rtnl.addresses(&rc);
        addrsKept.valid = rc == 0;
    }
    return keptAddrs;
}

QString LinuxPlatform::linkName(int ifindex) {
    if (ifindex <= 0)
        return {};
    for (const linuxnet::Link& link : currentLinks()) {
        if (link.ifindex == ifindex)
            return link.name;
    }
    // A link missing from the kept list may have come after the list was read, so the kernel is
    // asked directly before giving up.
    return nameOf(ifindex);
}

void LinuxPlatform::beginTick() {
    rtnl.newRound();
}

QList<NicInfo> LinuxPlatform::nics() {
    // The list changes with links, addresses and default routes, all of which the kernel tells
    // of; what /sys says of a link stays as long as the link does.
    if (!nicsKept.stale(rtnl.news(), true, true, true, kNicResyncMs))
        return nicList;
    // Unlike links and addresses, the route dump is not kept by itself; the kept interface list
    // stands in for it.
    int routesRc = 0;
    const QList<Route> routes = rtnl.routes(-1, nullptr, &routesRc);
    const QList<linuxnet::Link>& links = currentLinks();
    const QList<linuxnet::Addr>& addrs = currentAddresses();
    // The list is only as good as its three sources. If one of them failed, this result is still
    // returned, but the next call builds it anew.
    nicsKept.valid = routesRc == 0 && linksKept.valid && addrsKept.valid;

    // An interface is a gateway when a route of prefix length 0 leaves through it. Routes that
    // name no single interface (index 0) cannot be assigned to one and are passed over.
    QSet<int> gateways;
    for (const Route& r : routes) {
        if (r.dst.len == 0 && r.ifindex != 0)
            gateways.insert(r.ifindex);
    }
    // Unset or not a number gives 0, which keeps virtual Ethernet pairs out of the wired
    // interfaces. It is read again at each rebuild of the list.
    const bool allowVirtual = qEnvironmentVariableIntValue("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS") != 0;
    const QString tunnel = QString::fromLatin1(kInterfaceName);

    QList<NicInfo> out;
    QHash<int, SysFacts> seen;
    for (const linuxnet::Link& link : links) {
        if (link.type == 772 /* ARPHRD_LOOPBACK */ || link.name == tunnel)
            continue;
        // The /sys lookups are done once per link. An index whose name differs from the remembered
        // one, through renaming or reuse, is looked up afresh, because the old facts may describe
        // another device.
        SysFacts facts = sysFacts.value(link.ifindex);
        if (facts.name.isEmpty() || facts.name != link.name) {
            const QString sys = QStringLiteral("/sys/class/net/") + link.name;
            facts.name = link.name;
            facts.wireless = QFileInfo::exists(sys + QStringLiteral("/wireless")) ||
                             QFileInfo::exists(sys + QStringLiteral("/phy80211"));
            facts.device = QFileInfo::exists(sys + QStringLiteral("/device"));
            // The driver is a symbolic link whose last component is the driver's name: a target
            // ending in /drivers/e1000e gives "e1000e". Links with no device behind them have
            // none, and their kind is used as the description instead.
            const QString driver =
                QFileInfo(sys + QStringLiteral("/device/driver")).symLinkTarget();
            facts.driver = driver.isEmpty() ? QString() : QFileInfo(driver).fileName();
        }
        // Collects only links present now. Replacing sysFacts with it after the loop drops the
        // facts of links that have gone, so the table cannot grow with interfaces that come and
        // go.
        seen.insert(link.ifindex, facts);
        NicInfo nic;
        nic.index = link.ifindex;
        nic.name = link.name;
        nic.mac = link.mac.isEmpty() ? QString() : QString::fromLatin1(link.mac.toHex(':'));
        // Both flags are needed: IFF_UP says that the interface was switched on, IFF_LOWER_UP that
        // there is a carrier. A switched-on port with its cable pulled is not up.
        nic.up = (link.flags & IFF_UP) && (link.flags & 0x10000 /* IFF_LOWER_UP */);
        // Software links such as bridges carry a kind, and real hardware has a device entry in
        // /sys. So eth0 on a PCI card is physical, while a bridge of Ethernet type is not and
        // stays out of the wired ones.
        const bool physical = link.kind.isEmpty() && facts.device;
        const bool allowedVeth = allowVirtual && link.kind == QLatin1String("veth");
        nic.wired =
            link.type == 1 /* ARPHRD_ETHER */ && !facts.wireless && (physical || allowedVeth);
        nic.gateway = gateways.contains(link.ifindex);
        nic.description = facts.driver.isEmpty() ? link.kind : facts.driver;
        for (const linuxnet::Addr& a : addrs) {
            if (a.ifindex != link.ifindex)
                continue;
            Ipv4Prefix p;
            p.addr = a.addr;
            p.len = a.prefixLen;
            nic.addresses.append(p);
        }
        out.append(nic);
    }
    sysFacts = seen;
    nicList = out;
    return out;
}

// Serves both the full set-up and the change of endpoint. With full, the private key, the peer
// list, the allowed addresses and the keepalive are replaced; without it only the peer's key and
// the endpoint are passed, and no replace flag is set, so the rest of the peer's configuration
// stays.
bool LinuxPlatform::setPeer(const WgConfig& config, quint32 endpointAddr, bool full,
                            QString* error) {
    // The device points at the peer and the peer at elements of allowed. All three are locals and
    // must stay alive and in place until wg_set_device returns.
    wg::wg_device device;
    wg::wg_peer peer;
    std::vector<wg::wg_allowedip> allowed;
    qstrncpy(device.name, kInterfaceName, sizeof device.name);
    device.first_peer = &peer;
    device.last_peer = &peer;
    // The public key is how the kernel finds the peer, so it is given in both modes.
    copyKey(peer.public_key, config.peerPublicKey);
    peer.flags = wg::WGPEER_HAS_PUBLIC_KEY;
    // Host byte order comes in, network byte order goes to the kernel. An address of 0 stands for
    // "none", and the endpoint is then not filled in.
    if (endpointAddr != 0) {
        peer.endpoint.addr4.sin_family = AF_INET;
        peer.endpoint.addr4.sin_addr.s_addr = htonl(endpointAddr);
        peer.endpoint.addr4.sin_port = htons(config.endpointPort);
    }
    if (full) {
        // Replacing the peers makes a repeated set-up end with exactly this one peer; otherwise a
        // peer from an earlier configuration with another key would remain.
        device.flags = wg::WGDEVICE_REPLACE_PEERS | wg::WGDEVICE_HAS_PRIVATE_KEY;
        copyKey(device.private_key, config.privateKey);
        peer.flags |= wg::WGPEER_REPLACE_ALLOWEDIPS | wg::WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
        // The flag goes with the key: without a preshared key neither is set, and the field is not
        // offered to the kernel.
        if (!config.presharedKey.isEmpty()) {
            peer.flags |= wg::WGPEER_HAS_PRESHARED_KEY;
            copyKey(peer.preshared_key, config.presharedKey);
        }
        // The kernel's field has 16 bits. Without the bounds 65536 would wrap to 0, which means no
        // keepalive; with them it becomes 65535.
        peer.persistent_keepalive_interval =
            static_cast<uint16_t>(qBound(0, config.persistentKeepalive, 65535));
        const QList<Ipv4Prefix> routes = config.tunnelRoutes();
        // Sized once, before any element's address is taken. Growing the vector later could move
        // its elements and leave the next pointers dangling.
        allowed.resize(static_cast<size_t>(routes.size()));
        for (size_t i = 0; i < allowed.size(); ++i) {
            const Ipv4Prefix& p = routes[static_cast<qsizetype>(i)];
            allowed[i].family = AF_INET;
            allowed[i].ip4.s_addr = htonl(p.addr);
            allowed[i].cidr = static_cast<uint8_t>(p.len);
            // Chains the elements into the list the call expects: with two routes, the first
            // points at the second and the second at null.
            allowed[i].next_allowedip = i + 1 < allowed.size() ? &allowed[i + 1] : nullptr;
        }
        // Without tunnel routes there is no first or last element to point at; front() and back()
        // of an empty vector are undefined.
        if (!allowed.empty()) {
            peer.first_allowedip = &allowed.front();
            peer.last_allowedip = &allowed.back();
        }
    }
    const int rc = wg::wg_set_device(&device);
    // Wipes the key copies on the stack before either return, whether the call worked or not.
    // explicit_bzero is used because an ordinary memset of locals that are not read again may be
    // optimised away.
    explicit_bzero(device.private_key, sizeof device.private_key);
    explicit_bzero(peer.preshared_key, sizeof peer.preshared_key);
    if (rc < 0) {
        if (error)
            *error = QStringLiteral("configure %1: %2")
                         .arg(QString::fromLatin1(kInterfaceName), errnoText(rc));
        return false;
    }
    return true;
}

// Can be repeated with a new configuration: an interface that is already there is reused. The
// order matters, as the peer, link and address steps need the interface to exist. A failure after
// its creation returns false with the interface still in place; wgRemove takes it away.
bool LinuxPlatform::wgApply(const WgConfig& config, quint32 endpointAddr, QString* error) {
    int rc = wg::wg_add_device(kInterfaceName);
    if (rc < 0 && rc != -EEXIST) {
        if (error) {
            // These two codes are what the kernel gives when it does not know the link type, so
            // the text adds a hint about the likely cause.
            const bool noWireGuard = rc == -EOPNOTSUPP || rc == -ENODEV;
            *error = QStringLiteral("cannot create interface %1: %2%3")
                         .arg(QString::fromLatin1(kInterfaceName), errnoText(rc),
                              noWireGuard ? QStringLiteral(" (no WireGuard in the kernel?)")
                                          : QString());
        }
        return false;
    }
    if (!setPeer(config, endpointAddr, true, error))
        return false;

    const int index = static_cast<int>(if_nametoindex(kInterfaceName));
    rc = rtnl.setLink(index, true, kTunnelMtu);
    if (rc < 0) {
        if (error)
            *error = QStringLiteral("link up: %1").arg(errnoText(rc));
        return false;
    }

    // Read directly from the kernel rather than from the kept list, which may date from before the
    // interface was created.
    const QList<linuxnet::Addr> addrs = rtnl.addresses();
    // When the wanted /32 is already there nothing is deleted or added. Taking the address away
    // and putting it back would also make the kernel drop routes that use it as their source.
    for (const linuxnet::Addr& a : addrs) {
        if (a.ifindex == index && a.addr == config.address && a.prefixLen == 32)
            return true;
    }
    // Reached only when the wanted address is missing: what an earlier configuration left on the
    // tunnel goes first, so that the old address is not picked as a source.
    for (const linuxnet::Addr& a : addrs) {
        if (a.ifindex == index)
            rtnl.delAddress(index, a.addr, a.prefixLen);
    }
    rc = rtnl.addAddress(index, config.address, 32);
    if (rc < 0) {
        if (error)
            *error = QStringLiteral("address %1/32: %2")
                         .arg(ipv4ToString(config.address), errnoText(rc));
        return false;
    }
    return true;
}

void LinuxPlatform::wgRebind(const WgConfig& config, quint32 endpointAddr) {
    // The result is dropped: a failed change of endpoint is not reported to the caller.
    setPeer(config, endpointAddr, false, nullptr);
}

int LinuxPlatform::wgRemove() {
    return wg::wg_del_device(kInterfaceName);
}

WgStatus LinuxPlatform::wgStatus() {
    WgStatus s;
    wg::wg_device* device = nullptr;
    // On failure the defaults stand, so up=false means that the device could not be read. up=true
    // says that it exists and answers, not that a handshake took place or that the link is
    // switched on.
    if (wg::wg_get_device(&device, kInterfaceName) >= 0 && device) {
        s.up = true;
        s.ifindex = static_cast<int>(device->ifindex);
        // The length is bounded by the array, so a name that fills it without a closing zero is
        // not read past its end.
        s.ifname = QString::fromLatin1(device->name, qstrnlen(device->name, sizeof device->name));
        // Looking at the first peer is enough, because setPeer configures just one. Without a
        // peer, the handshake time and the counters stay 0.
        if (const wg::wg_peer* peer = device->first_peer) {
            s.lastHandshake = static_cast<qint64>(peer->last_handshake_time.tv_sec);
            s.rx = peer->rx_bytes;
            s.tx = peer->tx_bytes;
            // Only an IPv4 endpoint is turned into text, and only then may the addr4 member be
            // read.
            if (peer->endpoint.addr.sa_family == AF_INET) {
                s.endpoint = QStringLiteral("%1:%2")
                                 .arg(ipv4ToString(ntohl(peer->endpoint.addr4.sin_addr.s_addr)))
                                 .arg(ntohs(peer->endpoint.addr4.sin_port));
            }
        }
    }
    if (device)
        wg::wg_free_device(device);
    return s;
}

bool LinuxPlatform::tunnelLinkChanged() {
    // Any link's news: a name can move from one link to another.
    const quint64 now = rtnl.news().links;
    // Each call uses up the news: a second call with no further link event says false. The count
    // is compared for difference only, so several events between two calls give one true.
    const bool changed = now != tunnelLinkSeen;
    tunnelLinkSeen = now;
    return changed;
}

bool LinuxPlatform::addressPresent(int ifindex, quint32 addr, int prefixLen) {
    // All three must match: the same address with another prefix length counts as absent. The list
    // may be the kept one.
    for (const linuxnet::Addr& a : currentAddresses()) {
        if (a.ifindex == ifindex && a.addr == addr && a.prefixLen == prefixLen)
            return true;
    }
    return false;
}

bool LinuxPlatform::addAddress(int ifindex, quint32 addr, int prefixLen, QString* error) {
    const int rc = rtnl.addAddress(ifindex, addr, prefixLen);
    if (rc < 0) {
        if (error)
            *error = errnoText(rc);
        return false;
    }
    return true;
}

int LinuxPlatform::removeAddress(int ifindex, quint32 addr, int prefixLen) {
    return rtnl.delAddress(ifindex, addr, prefixLen);
}

QList<Route> LinuxPlatform::ownedRoutes(QString* error) {
    int rc = 0;
    // Our routes are told from others by the protocol number they were added with. This is a fresh
    // dump at each call, so callers use ownedRoutesChanged to avoid needless ones.
    const QList<Route> routes = rtnl.routes(kRouteProtocol, nullptr, &rc);
    if (rc < 0) {
        if (error)
            *error = errnoText(rc);
        return {};
    }
    return routes;
}

QString addRouteError(const Route& route, int rc, int otherProtocol) {
    if (otherProtocol >= 0)
        return QStringLiteral("%1 metric %2 is held by another program's route "
                              "(routing protocol %3); left it alone")
            .arg(route.dst.toString())
            .arg(route.metric)
            .arg(otherProtocol);
    return errnoText(rc);
}

bool LinuxPlatform::ownedRoutesChanged() {
    return rtnl.ownRoutesChanged();
}

bool LinuxPlatform::addRoute(const Route& route, QString* error) {
    // Stays -1 when no foreign route is in the way, so that addRouteError falls back to the errno
    // text.
    int otherProtocol = -1;
    const int rc = rtnl.addRoute(route, &otherProtocol);
    if (rc < 0) {
        if (error)
            *error = addRouteError(route, rc, otherProtocol);
        return false;
    }
    return true;
}

QStringList LinuxPlatform::addRoutes(const QList<Route>& routes) {
    QList<int> results;
    QList<int> holders;
    rtnl.addRoutes(routes, &results, &holders);
    QStringList errors;
    errors.reserve(routes.size());
    for (qsizetype i = 0; i < routes.size(); ++i) {
        // A route for which no result came back counts as failed with EIO, not as added. The
        // returned list thus has one entry per route, in the same order, and callers can match
        // them by position.
        const int rc = results.value(i, -EIO);
        errors.append(rc < 0 ? addRouteError(routes[i], rc, holders.value(i, -1)) : QString());
    }
    return errors;
}

int LinuxPlatform::removeRoute(const Route& route) {
    return rtnl.delRoute(route);
}

QString LinuxPlatform::defaultRouteSignature() {
    // It changes with the routing table, its rules and the links (a loss, a new name), all of
    // which the kernel tells of.
    if (signatureKept.stale(rtnl.news(), true, false, true)) {
        signature = foreignRouteTo(kInternetProbe);
        signatureKept.valid = true;
    }
    return signature;
}

QString LinuxPlatform::foreignRouteTo(quint32 dst) {
    // The kernel's choice changes with what it tells of: links, addresses, routes and rules.
    // Until then, and for the usual resynchronisation time, its answers are kept.
    if (foreignKept.stale(rtnl.news(), true, true, true)) {
        // One change drops the answers for all destinations, since a new route or rule may affect
        // any of them.
        foreignAnswers.clear();
        foreignKept.valid = true;
    }
    if (const auto it = foreignAnswers.constFind(dst); it != foreignAnswers.cend())
        return *it;
    int ifindex = 0;
    quint32 gateway = 0;
    int rc = 0;
    QString answer;
    if (rtnl.defaultRouteTo(dst, &ifindex, &gateway, &rc)) {
        const QString name = linkName(ifindex);
        // The tunnel as the way out is not a foreign route, so the answer stays empty, the same as
        // for no route at all.
        if (name != QLatin1String(kInterfaceName))
            answer =
                name + (gateway != 0 ? QStringLiteral(" via ") + ipv4ToString(gateway) : QString());
    }
    // Only an answer, no route being one: a failed question is asked again.
    const bool answered = rc == 0 || rc == -ENETUNREACH || rc == -EHOSTUNREACH;
    // At the limit further answers are still returned but not kept, so those destinations are
    // asked about each time until the next clearing.
    if (answered && foreignAnswers.size() < kKeptForeignAnswers)
        foreignAnswers.insert(dst, answer);
    return answer;
}

void LinuxPlatform::prepareNic(int ifindex) {
    const QString name = nameOf(ifindex);
    if (name.isEmpty())
        return;
    // Only strict filtering (1) is loosened; off (0) and loose (2) already let packets through
    // that come in on another interface than the route back. A second call reads 2 and leaves the
    // remembered entry alone.
    if (readRpFilter(name) != 1)
        return;
    // Remembered only when the write worked, so releaseNic and preparedNicName speak only of
    // filters that were changed here.
    if (writeProcValue(rpFilterPath(name), '2'))
        rpFilter.insert(ifindex, name);
}

void LinuxPlatform::releaseNic(int ifindex) {
    // An interface that prepareNic did not change has no entry and is left as it is. The stored
    // name is used, so the index need not resolve any more.
    const auto it = rpFilter.constFind(ifindex);
    if (it == rpFilter.constEnd())
        return;
    writeProcValue(rpFilterPath(it.value()), '1');
    rpFilter.erase(it);
}

QString LinuxPlatform::preparedNicName(int ifindex) const {
    return rpFilter.value(ifindex);
}

bool LinuxPlatform::restoreNicByName(const QString& ifname) {
    // The name is checked before it goes into a path. "all" and "default" are real folders under
    // conf and must be refused by name, and the last test makes sure that the interface exists
    // now.
    if (!isInterfaceName(ifname) || isSysctlAlias(ifname) ||
        if_nametoindex(ifname.toLocal8Bit().constData()) == 0)
        return false;
    // Someone else may have set it since; only our own loosening is undone.
    if (readRpFilter(ifname) != 2)
        return false;
    return writeProcValue(rpFilterPath(ifname), '1');
}

// Three messages: find the device object for the interface, read its Managed property, and set it
// only when it differs. True means that the setting was changed by this call; a device already in
// the wanted state gives false, like a failure.
bool LinuxPlatform::setNmManaged(const QString& ifname, bool managed) {
    if (ifname.isEmpty())
        return false;
    // Plain messages with our own time-out: an interface proxy would first introspect with
    // the default 25 s time-out. A missing bus or service is simply a false answer.
    const QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;

    // The main object's interface bears the same name as the service, hence kNmService twice.
    QDBusMessage byIface = QDBusMessage::createMethodCall(kNmService, kNmPath, kNmService,
                                                          QStringLiteral("GetDeviceByIpIface"));
    byIface << ifname;
    QVariant answer;
    if (!nmCall(bus, byIface, &answer))
        return false;
    const QString device = qvariant_cast<QDBusObjectPath>(answer).path();
    if (device.isEmpty())
        return false;

    QDBusMessage get = QDBusMessage::createMethodCall(kNmService, device, kPropertiesInterface,
                                                      QStringLiteral("Get"));
    get << kNmDeviceInterface << QStringLiteral("Managed");
    QVariant value;
    if (!nmCall(bus, get, &value))
        return false;
    // Properties.Get wraps its value in a D-Bus variant. It must be unwrapped first, as the
    // wrapper itself does not convert to the bool inside.
    if (value.metaType() == QMetaType::fromType<QDBusVariant>())
        value = qvariant_cast<QDBusVariant>(value).variant();
    if (!value.isValid() || value.toBool() == managed)
        return false;

    QDBusMessage set = QDBusMessage::createMethodCall(kNmService, device, kPropertiesInterface,
                                                      QStringLiteral("Set"));
    // Set expects a variant too, so the bool is wrapped before it is sent; a bare bool would not
    // match the method's signature.
    set << kNmDeviceInterface << QStringLiteral("Managed")
        << QVariant::fromValue(QDBusVariant(managed));
    return nmCall(bus, set, nullptr);
}

bool LinuxPlatform::claimRadioNic(int ifindex) {
    // False also when the interface was already unmanaged, which tells the caller that there is
    // nothing to give back later.
    return setNmManaged(nameOf(ifindex), false);
}

void LinuxPlatform::releaseRadioNic(int ifindex) {
    setNmManaged(nameOf(ifindex), true);
}

bool LinuxPlatform::joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) {
    const int fd = static_cast<int>(socket);
    if (ipv6) {
        ipv6_mreq mreq{};
        // ff02::1:6 is a link-local group, the same on every link, so the interface index is what
        // says where to join.
        inet_pton(AF_INET6, "ff02::1:6", &mreq.ipv6mr_multiaddr);
        mreq.ipv6mr_interface = static_cast<unsigned>(ifindex);
        return setsockopt(fd, IPPROTO_IPV6, join ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP,
                          &mreq, sizeof mreq) == 0;
    }
    ip_mreqn mreq{};
    mreq.imr_multiaddr.s_addr = htonl(0xE000006Fu); // 224.0.0.111
    mreq.imr_address.s_addr = htonl(INADDR_ANY);
    mreq.imr_ifindex = ifindex;
    return setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &mreq,
                      sizeof mreq) == 0;
}

babel::DatagramSource* LinuxPlatform::createBabelSource(QObject* parent) {
    return createPacketBabelSource(parent);
}

Prober* LinuxPlatform::createProber(QObject* parent) {
    return createIcmpProber(parent);
}

// ---- The engine's own files ----

// A descriptor that is closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd) {}
    ~Fd() { reset(); }
    // Two copies would hold the same number, and the second to go would close a descriptor that
    // may by then belong to something else.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    // Forgets the descriptor without closing it.
    void release() { m_fd = -1; }
    // Closes what it holds before taking the new one, so passing the descriptor already held would
    // leave it closed.
    void reset(int fd = -1) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

// Must be called before anything else that may set errno, or the text describes the wrong failure.
QString errnoNow() {
    return QString::fromLocal8Bit(strerror(errno));
}

const char* kindOf(mode_t mode) {
    // Expects the mode of the entry itself, from a stat that does not follow links; otherwise the
    // link case could not occur.
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "no regular file";
}

// "<path> is a FIFO, not a regular file: nothing written" and the like.
QString refusal(const QString& path, mode_t mode, const char* outcome) {
    return QStringLiteral("%1 is %2, not a regular file: %3")
        .arg(path, QLatin1String(kindOf(mode)), QLatin1String(outcome));
}

// The folder itself, not what a link there points at. -1 with errno set.
int openFolder(const QString& dir) {
    // O_NOFOLLOW concerns the last component only; links further up the path are followed. The
    // callers work relative to the returned descriptor, so they stay in this folder even if its
    // path is renamed.
    return ::open(QFile::encodeName(dir).constData(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether openFolder failed because the folder is a link (the kernel says ENOTDIR or ELOOP).
bool folderIsLink(const QString& dir) {
    // lstat may overwrite errno, and folderRefusal prints the error of the failed open right after
    // this check, so it is put back.
    const int saved = errno;
    struct stat st {};
    const bool link = ::lstat(QFile::encodeName(dir).constData(), &st) == 0 && S_ISLNK(st.st_mode);
    errno = saved;
    return link;
}

QString folderRefusal(const QString& dir, const char* outcome) {
    if (folderIsLink(dir))
        return QStringLiteral("folder %1 is a symbolic link: %2").arg(dir, QLatin1String(outcome));
    return QStringLiteral("%1: %2").arg(dir, errnoNow());
}

bool writeAllTo(int fd, const QByteArray& data) {
    const char* p = data.constData();
    size_t left = static_cast<size_t>(data.size());
    // write may take only part: of 10000 bytes it may accept 4096, and the loop goes on with the
    // remaining 5904. An interrupted call is repeated; a result of 0 counts as failure, since
    // retrying it could loop for ever.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Gives false in every case, so a caller can set the text and leave in one statement.
bool failWith(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

} // namespace

// Works in the order folder, temporary file, rename, folder again. Up to the rename, a failure
// leaves an existing file as it was. If only the last sync of the folder fails, the result is
// false although the new file already bears the name.
bool writeOwnFile(const QString& path, const QByteArray& data, QString* error) {
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    // A path that ends in a slash has an empty last part.
    if (name.isEmpty())
        return failWith(error, QStringLiteral("%1 names no file").arg(path));
    if (!QDir().mkpath(dir))
        return failWith(error, QStringLiteral("cannot create %1").arg(dir));
    const Fd folder(openFolder(dir));
    if (folder.get() < 0)
        return failWith(error, folderRefusal(dir, "nothing written"));
    // Also when it existed before: the keys must not sit in a folder others can list.
    if (::fchmod(folder.get(), 0700) != 0)
        return failWith(error, QStringLiteral("%1: %2").arg(dir, errnoNow()));
    // A missing file is the normal first write and passes. An existing entry must be a regular
    // file, because the rename would otherwise replace a link or a FIFO without a word.
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode))
        return failWith(error, refusal(path, st.st_mode, "nothing written"));

    // A new file beside it, renamed over it: a reader sees the old file or the new one.
    Fd file;
    QByteArray temp;
    for (int attempt = 0; attempt < 16 && file.get() < 0; ++attempt) {
        // For "key" this gives a name like ".key.1z141z3", seven digits being the most that 32
        // bits need in base 36. isTempNameOf recognises this form, so the two must change
        // together.
        temp = '.' + name + '.' + QByteArray::number(QRandomGenerator::system()->generate(), 36);
        file.reset(::openat(folder.get(), temp.constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name already taken is worth another random number; any other error would come
        // back at each attempt.
        if (file.get() < 0 && errno != EEXIST)
            break;
    }
    if (file.get() < 0)
        return failWith(error, errnoNow());
    // The mode is set again because the umask may have taken bits from the one given to openat.
    // The sync comes before the rename, so that after a crash the final name does not stand for
    // content that was not yet on disk.
    bool ok =
        ::fchmod(file.get(), 0600) == 0 && writeAllTo(file.get(), data) && ::fsync(file.get()) == 0;
    // Kept now, since the close and the unlink below may overwrite errno before the text is made.
    int saved = errno;
    // Some file systems report a failed write only on closing, so this counts as well. An earlier
    // error keeps its own code.
    if (::close(file.get()) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    // The descriptor is closed already, even if close reported an error; without this the
    // destructor would close the same number a second time.
    file.release();
    if (ok && ::renameat(folder.get(), temp.constData(), folder.get(), name.constData()) != 0) {
        ok = false;
        saved = errno;
    }
    // Takes the temporary file away again and reports the first error, not one from the clean-up.
    if (!ok) {
        ::unlinkat(folder.get(), temp.constData(), 0);
        errno = saved;
        return failWith(error, errnoNow());
    }
    // The rename itself is only durable once the folder is: a crash right after it could
    // otherwise bring the old file back after "saved".
    if (::fsync(folder.get()) != 0)
        return failWith(error, QStringLiteral("%1: %2").arg(dir, errnoNow()));
    return true;
}

namespace {

// Whether entry is a temporary name writeOwnFile gives name: "." name "." and a random number
// in base 36 (at most 7 digits for 32 bits).
bool isTempNameOf(const char* entry, const QByteArray& name) {
    const qsizetype size = qsizetype(std::strlen(entry));
    // Position where the random part begins: for "key" it is 5, after ".key.". An entry then has 6
    // to 12 characters; ".key.a1b2" has 9 and fits, while ".key." with nothing after it does not.
    const qsizetype head = name.size() + 2;
    if (size <= head || size > head + 7 || entry[0] != '.' ||
        std::memcmp(entry + 1, name.constData(), size_t(name.size())) != 0 ||
        entry[head - 1] != '.')
        return false;
    // QByteArray::number writes lower-case digits, so a capital letter or another dot marks a file
    // that was not made here.
    for (qsizetype i = head; i < size; ++i) {
        const char c = entry[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')))
            return false;
    }
    return true;
}

} // namespace

QStringList removeOwnTempFiles(const QString& dir, const QStringList& names) {
    QStringList removed;
    const Fd folder(openFolder(dir));
    // A folder that is missing or a link gives an empty list, with no error reported.
    if (folder.get() < 0)
        return removed;
    // A descriptor of its own for the listing: closedir closes it.
    const int listFd = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    DIR* const list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        // fdopendir takes the descriptor over only when it succeeds; after a failure it still has
        // to be closed here.
        if (listFd >= 0)
            ::close(listFd);
        return removed;
    }
    QList<QByteArray> encoded;
    for (const QString& n : names)
        encoded.append(QFile::encodeName(n));
    // The names are gathered first and deleted after the listing is closed, since deleting while
    // reading may change what readdir returns. They are copied because an entry is only good until
    // the next readdir.
    std::vector<QByteArray> found;
    while (const dirent* e = ::readdir(list)) {
        for (const QByteArray& n : std::as_const(encoded)) {
            if (isTempNameOf(e->d_name, n)) {
                found.emplace_back(e->d_name);
                break;
            }
        }
    }
    ::closedir(list);
    for (const QByteArray& entry : found) {
        // Only what writeOwnFile makes: a regular file of ours with no other name.
        struct stat st {};
        if (::fstatat(folder.get(), entry.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != ::geteuid())
            continue;
        // The returned names are without the folder, and an entry that could not be deleted is
        // missing from them.
        if (::unlinkat(folder.get(), entry.constData(), 0) == 0)
            removed.append(QFile::decodeName(entry));
    }
    return removed;
}

bool readOwnFile(const QString& path, QByteArray* data, QString* error, int* wasMode) {
    // Set before anything can fail, so each early return leaves -1.
    if (wasMode)
        *wasMode = -1;
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    const Fd folder(openFolder(dir));
    // No folder means no file: false with *error untouched, which is how the caller tells "not
    // there" from a real failure. The text must therefore be empty beforehand.
    if (folder.get() < 0)
        return errno == ENOENT ? false : failWith(error, folderRefusal(dir, "not read"));
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? false
                               : failWith(error, QStringLiteral("%1: %2").arg(path, errnoNow()));
    // Checked before opening, because merely opening a device can have an effect.
    if (!S_ISREG(st.st_mode))
        return failWith(error, refusal(path, st.st_mode, "not read"));
    // Non-blocking: should a FIFO take its place meanwhile, opening it does not wait for a
    // writer, and the check below refuses it.
    const Fd file(::openat(folder.get(), name.constData(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) {
        // O_NOFOLLOW answers ELOOP when a link has taken the file's place since the check above.
        if (errno == ELOOP)
            return failWith(error, refusal(path, S_IFLNK, "not read"));
        return failWith(error, QStringLiteral("%1: %2").arg(path, errnoNow()));
    }
    // Looks at what was really opened. The link count, owner and mode tested below come from this
    // descriptor, not from the name, which may point elsewhere by now.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return failWith(error, refusal(path, st.st_mode, "not read"));
    // A second name or another owner makes it someone else's file as well: tightening it would
    // change that file's mode (a hard link to /etc/shadow), and its text is not ours to trust.
    if (st.st_nlink != 1)
        return failWith(error,
                        QStringLiteral("%1 has %2 hard links, not a file of its own: not read")
                            .arg(path)
                            .arg(quint64(st.st_nlink)));
    if (st.st_uid != ::geteuid())
        return failWith(error,
                        QStringLiteral("%1 belongs to user %2, not to this program: not read")
                            .arg(path)
                            .arg(quint64(st.st_uid)));
    // The mask 077 picks the bits for group and others: 0644 leaves 044, so the mode becomes 0600
    // and *wasMode 0644; 0600 leaves 0 and nothing changes. *wasMode is filled only when the mode
    // was really changed.
    if ((st.st_mode & 077) != 0 && ::fchmod(file.get(), 0600) == 0 && wasMode)
        *wasMode = int(st.st_mode & 07777);

    QByteArray bytes;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failWith(error, QStringLiteral("%1: %2").arg(path, errnoNow()));
        if (n == 0)
            break;
        bytes.append(buf, n);
    }
    // Handed over only after the whole file was read, so after a failure the caller's buffer holds
    // what it held before.
    if (data)
        *data = bytes;
    return true;
}

// Answers whether the content is gone from this name, not whether this call removed it: a missing
// folder or file is true as well.
bool removeOwnFile(const QString& path, QString* error) {
    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    const QByteArray name = QFile::encodeName(info.fileName());
    const Fd folder(openFolder(dir));
    if (folder.get() < 0) {
        if (errno == ENOENT)
            return true;
        if (folderIsLink(dir))
            return failWith(error, QStringLiteral("its folder is a symbolic link, left alone"));
        return failWith(error, errnoNow());
    }
    struct stat st {};
    if (::fstatat(folder.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? true : failWith(error, errnoNow());
    // Its target would stay: removing the link alone would only pretend to delete the file.
    if (S_ISLNK(st.st_mode))
        return failWith(error, QStringLiteral("a symbolic link, left alone"));
    // Likewise a second name: the content (a private key) would stay under it.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1)
        return failWith(error,
                        QStringLiteral("%1 hard links, left alone").arg(quint64(st.st_nlink)));
    // ENOENT here means that someone else deleted it after the check, which is the wanted result.
    // A folder of that name is not removed: unlinkat without AT_REMOVEDIR refuses it.
    if (::unlinkat(folder.get(), name.constData(), 0) != 0 && errno != ENOENT)
        return failWith(error, errnoNow());
    return true;
}

// Each call makes a new object with its own kept state, and the caller owns it.
NetPlatform* createNetPlatform() {
    return new LinuxPlatform;
}

} // namespace qelmor
