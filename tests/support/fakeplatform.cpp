/*
 * Simulates a machine's network state in memory, with interfaces, addresses, routes and one
 * WireGuard tunnel, so that code written for the real platform can be tested without changing the
 * system. A typical FakePlatform call is first recorded in the host's call log, then takes a
 * scripted failure if one is set, and after that reads or changes the FakeHost. The datagram
 * source, the prober and the LAN probe share that host and send nothing; a test feeds them input
 * and answers, which they pass on as signals. Errors travel as negative errno values inside the
 * host and as texts or false towards the caller. Secret files are the exception to the simulation:
 * they are really written, below the host's temporary directory.
 */
#include "fakeplatform.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

using namespace qelmor;

namespace testsupport {

namespace {

// Takes the negative form the host's methods return and negates it for strerror: -EINVAL gives the
// text of EINVAL.
QString errnoText(int err) {
    return QString::fromLocal8Bit(std::strerror(-err));
}

QString prefixText(quint32 addr, int len) {
    return QStringLiteral("%1/%2").arg(ipv4ToString(addr)).arg(len);
}

// Address 0 stands for "no endpoint", and the port is then left out whatever its value.
QString endpointText(quint32 addr, quint16 port) {
    return addr == 0 ? QStringLiteral("none")
                     : QStringLiteral("%1:%2").arg(ipv4ToString(addr)).arg(port);
}

// An address with its own prefix length, host bits kept.
Ipv4Prefix hostPrefix(quint32 addr, int len) {
    Ipv4Prefix p;
    p.addr = addr;
    p.len = len;
    return p;
}

bool sameSubnet(const Ipv4Prefix& a, const Ipv4Prefix& b) {
    return a.len == b.len && Ipv4Prefix(a.addr, a.len) == Ipv4Prefix(b.addr, b.len);
}

// Primaries first, then the secondaries (an address whose subnet an earlier one already holds),
// each group in its own order: the kernel inserts a new primary after the last primary and
// promotes a secondary when its primary goes.
void orderPrimaries(QList<Ipv4Prefix>& list) {
    QList<Ipv4Prefix> primaries;
    QList<Ipv4Prefix> secondaries;
    for (const Ipv4Prefix& a : std::as_const(list)) {
        const bool secondary = std::any_of(primaries.cbegin(), primaries.cend(),
                                           [&](const Ipv4Prefix& p) { return sameSubnet(p, a); });
        (secondary ? secondaries : primaries).append(a);
    }
    list = primaries + secondaries;
}

// The order of a route dump: destination ascending, longer prefix first, lower metric first.
bool dumpsBefore(const Route& a, const Route& b) {
    if (a.dst.addr != b.dst.addr)
        return a.dst.addr < b.dst.addr;
    if (a.dst.len != b.dst.len)
        return a.dst.len > b.dst.len;
    // Strictly less, so of two routes with the same key neither comes first, and an insertion
    // before the first later route lands behind its equals.
    return a.metric < b.metric;
}

// A QSet has no fixed iteration order; sorting makes the logged text comparable, so {3, 1, 2}
// gives "1,2,3".
QString sortedIndexes(const QSet<int>& set) {
    QList<int> list(set.cbegin(), set.cend());
    std::sort(list.begin(), list.end());
    QStringList parts;
    for (int i : list)
        parts << QString::number(i);
    return parts.join(QLatin1Char(','));
}

bool isInside(const QString& path, const QString& dir) {
    // An unset directory holds nothing; this must be decided before the prefix test below, where
    // an empty text would be a prefix of too much.
    if (dir.isEmpty())
        return false;
    // Both sides are made absolute and cleaned, so /t/data/../x is judged as /t/x and is not
    // inside /t/data.
    const QString p = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    const QString d = QDir::cleanPath(QFileInfo(dir).absoluteFilePath());
    // The added slash keeps /t/data2/f out of /t/data, and also means that the directory is not
    // inside itself.
    return p.startsWith(d + QLatin1Char('/'));
}

} // namespace

// ---- FakeHost ----

FakeHost::FakeHost()
    : tmp(std::make_unique<QTemporaryDir>()) {
    // Only the paths are set here; neither directory is created. Both lie below the temporary
    // directory, which is deleted together with the host.
    dataDir = tmp->path() + QStringLiteral("/data");
    runtimeDir = tmp->path() + QStringLiteral("/run");
}

// Defined where QTemporaryDir is a complete type, which the unique_ptr needs to delete it.
FakeHost::~FakeHost() = default;

// Replaces the whole list. Interfaces are matched by index, so one that is only renamed or
// readdressed keeps its routes, while one whose index is gone loses them as in removeNic. The
// tunnel is not part of this list and stays as it is.
void FakeHost::setNics(const QList<NicInfo>& nics) {
    for (const NicInfo& old : std::as_const(interfaces)) {
        const bool kept = std::any_of(nics.cbegin(), nics.cend(),
                                      [&](const NicInfo& n) { return n.index == old.index; });
        if (!kept)
            dropRoutesVia(old.index);
    }
    interfaces = nics;
    for (NicInfo& n : interfaces)
        orderPrimaries(n.addresses);
}

void FakeHost::addNic(const NicInfo& nic) {
    NicInfo n = nic;
    orderPrimaries(n.addresses);
    // An interface with the same index is overwritten at its place in the list, and its routes
    // stay. The "this->" is needed because the parameter hides the method.
    if (NicInfo* old = this->nic(n.index))
        *old = n;
    else
        interfaces.append(n);
}

// The tunnel's index goes through removeTunnel, so that its peer and addresses are reset too. An
// unknown index changes nothing except that leftover routes via it are dropped.
void FakeHost::removeNic(int ifindex) {
    if (tunnel.exists && tunnel.ifindex == ifindex) {
        removeTunnel();
        return;
    }
    dropRoutesVia(ifindex);
    interfaces.removeIf([&](const NicInfo& n) { return n.index == ifindex; });
}

// Null for an unknown index and for the tunnel, which is kept apart from the interfaces. The
// pointer leads into the list and must not be used after the list changes.
NicInfo* FakeHost::nic(int ifindex) {
    for (NicInfo& n : interfaces) {
        if (n.index == ifindex)
            return &n;
    }
    return nullptr;
}

// An empty name means that there is no such link; prepareNic and the radio methods use it as their
// existence test.
QString FakeHost::linkName(int ifindex) const {
    if (tunnel.exists && tunnel.ifindex == ifindex)
        return QString::fromLatin1(kInterfaceName);
    for (const NicInfo& n : interfaces) {
        if (n.index == ifindex)
            return n.name;
    }
    return {};
}

bool FakeHost::linkExists(int ifindex) const {
    return addressList(ifindex) != nullptr;
}

QList<Ipv4Prefix>* FakeHost::addressList(int ifindex) {
    return const_cast<QList<Ipv4Prefix>*>(std::as_const(*this).addressList(ifindex));
}

// One lookup for interfaces and tunnel alike. Null means no such link, while a link without
// addresses gives a pointer to an empty list; linkExists relies on that difference.
const QList<Ipv4Prefix>* FakeHost::addressList(int ifindex) const {
    if (ifindex <= 0)
        return nullptr;
    if (tunnel.exists && tunnel.ifindex == ifindex)
        return &tunnel.addresses;
    for (const NicInfo& n : interfaces) {
        if (n.index == ifindex)
            return &n.addresses;
    }
    return nullptr;
}

// Returns 0 or a negative errno. The length is checked first, so a bad length on a missing link
// gives -EINVAL and not -ENODEV.
int FakeHost::addAddress(int ifindex, quint32 addr, int prefixLen) {
    if (prefixLen < 0 || prefixLen > 32)
        return -EINVAL;
    QList<Ipv4Prefix>* list = addressList(ifindex);
    if (!list)
        return -ENODEV;
    if (list->contains(hostPrefix(addr, prefixLen)))
        return -EEXIST;
    list->append(hostPrefix(addr, prefixLen));
    // Appending alone would leave the first address of a new subnet behind older secondaries; the
    // reordering moves it up to the end of the primaries.
    orderPrimaries(*list);
    return 0;
}

int FakeHost::removeAddress(int ifindex, quint32 addr, int prefixLen) {
    // Address and prefix length, as a deletion that carries IFA_ADDRESS is matched.
    QList<Ipv4Prefix>* list = addressList(ifindex);
    if (!list)
        return -ENODEV;
    const auto it = std::find_if(list->begin(), list->end(), [&](const Ipv4Prefix& a) {
        return a.addr == addr && a.len == prefixLen;
    });
    if (it == list->end())
        return -EADDRNOTAVAIL;
    list->erase(it);
    orderPrimaries(*list);
    // As on Linux, an interface that loses its last IPv4 address loses its routes as well. While
    // one address is left, they all stay.
    if (list->isEmpty())
        dropRoutesVia(ifindex);
    return 0;
}

bool FakeHost::hasAddress(int ifindex, quint32 addr, int prefixLen) const {
    const QList<Ipv4Prefix>* list = addressList(ifindex);
    return list && list->contains(hostPrefix(addr, prefixLen));
}

// Returns a copy, which is empty both for a missing link and for one without addresses; linkExists
// tells the two apart.
QList<Ipv4Prefix> FakeHost::addresses(int ifindex) const {
    const QList<Ipv4Prefix>* list = addressList(ifindex);
    return list ? *list : QList<Ipv4Prefix>();
}

// Takes every route over the interface, whatever its protocol or table, so foreign routes go too.
void FakeHost::dropRoutesVia(int ifindex) {
    routeTable.removeIf([&](const FakeRoute& r) { return r.route.ifindex == ifindex; });
}

bool FakeHost::gatewayOnLink(int ifindex, quint32 gateway) const {
    for (const Ipv4Prefix& a : addresses(ifindex)) {
        // A /32 address has no neighbours, so it cannot put a gateway on the link.
        if (a.len < 32 && Ipv4Prefix(a.addr, a.len).contains(gateway))
            return true;
    }
    // Failing that, a main-table route without a gateway over the same interface will do. With
    // only a /32 address, a direct route to the gateway must therefore be added before the routes
    // that use it.
    return std::any_of(routeTable.cbegin(), routeTable.cend(), [&](const FakeRoute& r) {
        return r.table == kMainTable && r.route.ifindex == ifindex && r.route.gateway == 0 &&
               r.route.dst.contains(gateway);
    });
}

// Adds the route, or replaces our own one with the same destination and metric. Every refusal
// comes before the first change, so a failed call leaves the table as it was. The error pointer
// may be null.
bool FakeHost::addRoute(const Route& route, QString* error) {
    const auto refuse = [error](const QString& text) {
        if (error)
            *error = text;
        return false;
    };
    if (!route.dst.isValid() || (route.dst.addr & ~route.dst.mask()) != 0)
        return refuse(errnoText(-EINVAL));
    if (!linkExists(route.ifindex))
        return refuse(errnoText(-ENODEV));
    if (route.gateway != 0 && !gatewayOnLink(route.ifindex, route.gateway))
        return refuse(errnoText(-EINVAL));
    FakeRoute* ours = nullptr;
    for (FakeRoute& r : routeTable) {
        if (r.table != kMainTable || r.route.dst != route.dst || r.route.metric != route.metric)
            continue;
        if (r.protocol != kRouteProtocol)
            return refuse(QStringLiteral("another program's route (protocol %1) holds %2 metric %3")
                              .arg(r.protocol)
                              .arg(route.dst.toString())
                              .arg(route.metric));
        // The search goes on after a match, because a foreign route with the same key may stand
        // further down and must still lead to a refusal.
        if (!ours)
            ours = &r;
    }
    if (ours) {
        // Destination and metric are unchanged, so the route can keep its place in the dump order;
        // only gateway and interface can differ.
        ours->route = route;
        return true;
    }
    // Finds the first route that has to come after the new one; without one, the new route goes to
    // the end.
    const auto at = std::find_if(routeTable.begin(), routeTable.end(),
                                 [&](const FakeRoute& r) { return dumpsBefore(route, r.route); });
    routeTable.insert(at, FakeRoute{route, kRouteProtocol, kMainTable});
    return true;
}

// Metric, gateway and interface act as wildcards when they are 0, while the destination must
// match. At most one route is removed, the first in dump order, and never a foreign one; no match
// gives -ESRCH.
int FakeHost::removeRoute(const Route& route) {
    const auto it = std::find_if(routeTable.begin(), routeTable.end(), [&](const FakeRoute& r) {
        return r.table == kMainTable && r.protocol == kRouteProtocol && r.route.dst == route.dst &&
               (route.metric == 0 || r.route.metric == route.metric) &&
               (route.gateway == 0 || r.route.gateway == route.gateway) &&
               (route.ifindex == 0 || r.route.ifindex == route.ifindex);
    });
    if (it == routeTable.end())
        return -ESRCH;
    routeTable.erase(it);
    return 0;
}

// Makes none of addRoute's checks, so a test can set up routes in other tables, on missing links
// or with a key that is already held.
void FakeHost::addForeignRoute(const Route& route, int protocol, int table) {
    // Appended behind routes of the same key, as `ip route append` does.
    const auto at = std::find_if(routeTable.begin(), routeTable.end(),
                                 [&](const FakeRoute& r) { return dumpsBefore(route, r.route); });
    routeTable.insert(at, FakeRoute{route, protocol, table});
}

// Looks in every table, unlike routes(), and compares the whole route and not just its key.
bool FakeHost::hasForeignRoute(const Route& route) const {
    return std::any_of(routeTable.cbegin(), routeTable.cend(), [&](const FakeRoute& r) {
        return r.protocol != kRouteProtocol && r.route == route;
    });
}

// A negative protocol selects all of them. Only the main table is listed, in dump order.
QList<Route> FakeHost::routes(int protocol) const {
    QList<Route> out;
    for (const FakeRoute& r : routeTable) {
        if (r.table == kMainTable && (protocol < 0 || r.protocol == protocol))
            out.append(r.route);
    }
    return out;
}

QString FakeHost::lookupRoute(quint32 dst) const {
    // Longest prefix, then lowest metric, then the first listed; connected subnets count with
    // metric 0.
    const Route* best = nullptr;
    const auto consider = [&](const Route& r) {
        if (!r.dst.contains(dst))
            return;
        if (!best || r.dst.len > best->dst.len ||
            (r.dst.len == best->dst.len && r.metric < best->metric))
            best = &r;
    };
    // "best" points into this list, so it has to live until the end of the method and be filled
    // completely before the first consider(): a later append could move its elements.
    QList<Route> connected;
    for (const NicInfo& n : interfaces) {
        for (const Ipv4Prefix& a : n.addresses) {
            if (a.len < 32)
                connected.append(Route{Ipv4Prefix(a.addr, a.len), 0, n.index, 0});
        }
    }
    for (const Route& r : std::as_const(connected))
        consider(r);
    for (const FakeRoute& r : routeTable) {
        if (r.table == kMainTable)
            consider(r.route);
    }
    // When the tunnel wins the lookup the answer is empty, not the next best route: the question
    // is what carries the traffic, and that is then no foreign route.
    if (!best || (tunnel.exists && best->ifindex == tunnel.ifindex))
        return QString();
    QString text = linkName(best->ifindex);
    if (best->gateway != 0)
        text += QStringLiteral(" via ") + ipv4ToString(best->gateway);
    return text;
}

// Starts from a blank tunnel but carries the count of applied configurations over. Each creation
// takes a fresh index, so a caller that kept the old one no longer reaches the tunnel.
void FakeHost::createTunnel() {
    const int applied = tunnel.applied;
    tunnel = FakeTunnel();
    tunnel.applied = applied;
    tunnel.exists = true;
    tunnel.ifindex = nextIfindex++;
}

void FakeHost::removeTunnel() {
    if (!tunnel.exists)
        return;
    // Has to come before the reset below, which wipes the index that the routes are found by.
    dropRoutesVia(tunnel.ifindex);
    const int applied = tunnel.applied;
    tunnel = FakeTunnel();
    tunnel.applied = applied;
}

// Replaces whatever was scripted for the operation before; a count of 0 or less cancels it.
void FakeHost::failNext(const QString& op, int times, const QString& text, int err) {
    if (times <= 0) {
        failures.remove(op);
        return;
    }
    failures.insert(op, Failure{times, text, err});
}

// The count of -1 is never taken down by takeFailure, so the failure lasts until it is replaced or
// cleared.
void FakeHost::failAlways(const QString& op, const QString& text, int err) {
    failures.insert(op, Failure{-1, text, err});
}

// An empty name clears the failures of all operations.
void FakeHost::clearFailures(const QString& op) {
    if (op.isEmpty())
        failures.clear();
    else
        failures.remove(op);
}

// Uses up one scripted failure and tells whether there was one. Without one, the outputs stay
// untouched.
bool FakeHost::takeFailure(const QString& op, QString* text, int* err) {
    const auto it = failures.find(op);
    if (it == failures.end())
        return false;
    // An empty text is replaced by the system's message for the scripted code.
    if (text)
        *text = it->text.isEmpty() ? errnoText(it->err) : it->text;
    if (err)
        *err = it->err;
    // With a count of 2, the first call leaves 1, the second reaches 0 and removes the entry, and
    // the third succeeds. This comes last because the iterator is invalid after the erase.
    if (it->remaining > 0 && --it->remaining == 0)
        failures.erase(it);
    return true;
}

void FakeHost::record(const QString& op, const QString& args) {
    calls.append(FakeCall{op, args});
}

QStringList FakeHost::log() const {
    QStringList out;
    for (const FakeCall& c : calls)
        out << c.text();
    return out;
}

QStringList FakeHost::log(const QString& op) const {
    QStringList out;
    for (const FakeCall& c : calls) {
        if (c.op == op)
            out << c.text();
    }
    return out;
}

int FakeHost::count(const QString& op) const {
    return static_cast<int>(
        std::count_if(calls.cbegin(), calls.cend(), [&](const FakeCall& c) { return c.op == op; }));
}

// A negative start counts as 0. Pass the last hit plus 1 to find the next one; -1 means that there
// is none.
int FakeHost::indexOf(const QString& text, int from) const {
    for (int i = std::max(0, from); i < calls.size(); ++i) {
        if (calls.at(i).text() == text)
            return i;
    }
    return -1;
}

// ---- FakePlatform ----

FakePlatform::FakePlatform(std::shared_ptr<FakeHost> host)
    : m_host(std::move(host)) {
    ++m_host->platformsAlive;
}

FakePlatform::~FakePlatform() {
    // The host is shared, so a test that holds it too can still read this entry after the platform
    // is gone.
    m_host->record(QStringLiteral("destroy"));
    --m_host->platformsAlive;
}

// The interfaces whose rp_filter this object has changed and not yet released.
QSet<int> FakePlatform::prepared() const {
    return QSet<int>(m_rpFilter.keyBegin(), m_rpFilter.keyEnd());
}

// The common step after record(): true means that the caller has to fail now. Either pointer may
// be null, and both are written only in that case.
bool FakePlatform::fail(const QString& op, QString* error, int* err) const {
    QString text;
    int e = 0;
    if (!m_host->takeFailure(op, &text, &e))
        return false;
    if (error)
        *error = text;
    if (err)
        *err = e;
    return true;
}

// Recorded before the failure is asked for, so failed calls show in the log too. With no error
// parameter, the failure appears as an empty text.
QString FakePlatform::osName() const {
    m_host->record(QStringLiteral("osName"));
    return fail(QStringLiteral("osName"), nullptr) ? QString() : m_host->osName;
}

QByteArray FakePlatform::machineId() const {
    m_host->record(QStringLiteral("machineId"));
    return fail(QStringLiteral("machineId"), nullptr) ? QByteArray() : m_host->machineId;
}

QString FakePlatform::dataDir() const {
    m_host->record(QStringLiteral("dataDir"));
    return fail(QStringLiteral("dataDir"), nullptr) ? QString() : m_host->dataDir;
}

QString FakePlatform::runtimeDir() const {
    m_host->record(QStringLiteral("runtimeDir"));
    return fail(QStringLiteral("runtimeDir"), nullptr) ? QString() : m_host->runtimeDir;
}

bool FakePlatform::writeSecretFile(const QString& path, const QByteArray& data, QString* error) {
    // The log gets the path and the size, not the secret itself.
    m_host->record(QStringLiteral("writeSecretFile"),
                   QStringLiteral("%1 %2 bytes").arg(path).arg(data.size()));
    if (fail(QStringLiteral("writeSecretFile"), error))
        return false;
    // The engine runs as root in some tests: never let it write outside the test's directories.
    if (!isInside(path, m_host->dataDir) && !isInside(path, m_host->runtimeDir)) {
        if (error)
            *error =
                QStringLiteral("outside the fake's data and runtime directories: %1").arg(path);
        return false;
    }
    // Real files in the test's directories, with the Linux platform's rules for links and FIFOs.
    return writeOwnFile(path, data, error);
}

// A scripted failure looks like a machine without interfaces. The tunnel is not in the list in
// either case.
QList<NicInfo> FakePlatform::nics() {
    m_host->record(QStringLiteral("nics"));
    if (fail(QStringLiteral("nics"), nullptr))
        return {};
    return m_host->interfaces;
}

bool FakePlatform::wgApply(const WgConfig& config, quint32 endpointAddr, QString* error) {
    m_host->record(
        QStringLiteral("wgApply"),
        QStringLiteral("%1 endpoint %2")
            .arg(ipv4ToString(config.address), endpointText(endpointAddr, config.endpointPort)));
    if (fail(QStringLiteral("wgApply"), error))
        return false;
    FakeHost& h = *m_host;
    // An existing tunnel is reused and keeps its index, so routes over it can survive a new
    // configuration.
    if (!h.tunnel.exists)
        h.createTunnel();
    // All peers are replaced: the new one starts without handshake and counters.
    FakeTunnel& t = h.tunnel;
    t.config = config;
    t.hasPeer = true;
    t.endpointAddr = endpointAddr;
    // Without an address the port is stored as 0, so no half-set endpoint is left.
    t.endpointPort = endpointAddr != 0 ? config.endpointPort : 0;
    t.lastHandshake = 0;
    t.rx = 0;
    t.tx = 0;
    t.linkUp = true;
    // With the same address nothing is touched and the routes stay. With a new one the old
    // addresses go first, and removing the last of them drops all routes over the tunnel, so the
    // caller has to add these again.
    if (!h.hasAddress(t.ifindex, config.address, 32)) {
        while (!t.addresses.isEmpty())
            h.removeAddress(t.ifindex, t.addresses.first().addr, t.addresses.first().len);
        const int r = h.addAddress(t.ifindex, config.address, 32);
        if (r < 0) {
            if (error)
                *error = QStringLiteral("address %1/32: %2")
                             .arg(ipv4ToString(config.address), errnoText(r));
            return false;
        }
    }
    // Counts only configurations that went through completely; both failure paths return before
    // it.
    ++t.applied;
    return true;
}

void FakePlatform::wgRebind(const WgConfig& config, quint32 endpointAddr) {
    m_host->record(
        QStringLiteral("wgRebind"),
        QStringLiteral("endpoint %1").arg(endpointText(endpointAddr, config.endpointPort)));
    if (fail(QStringLiteral("wgRebind"), nullptr))
        return;
    FakeTunnel& t = m_host->tunnel;
    // Rebinding applies to the peer that is already configured; for a different key, or without a
    // tunnel, nothing happens.
    if (!t.exists || !t.hasPeer || t.config.peerPublicKey != config.peerPublicKey)
        return;
    // Address 0 keeps the former endpoint. Handshake time and counters stay in both cases, unlike
    // after wgApply.
    if (endpointAddr != 0) {
        t.endpointAddr = endpointAddr;
        t.endpointPort = config.endpointPort;
    }
}

int FakePlatform::wgRemove() {
    m_host->record(QStringLiteral("wgRemove"));
    int err = 0;
    // The scripted code is returned as it was set, in place of the host's own result.
    if (fail(QStringLiteral("wgRemove"), nullptr, &err))
        return err;
    if (!m_host->tunnel.exists)
        return -ENODEV;
    m_host->removeTunnel();
    return 0;
}

// Without tellsTunnelLink it says true each time, so a caller has to look for itself. Otherwise it
// reads and clears the flag, which makes one piece of news answer true once. The call is not
// recorded.
bool FakePlatform::tunnelLinkChanged() {
    if (!m_host->tellsTunnelLink)
        return true;
    return std::exchange(m_host->tunnelLinkNews, false);
}

WgStatus FakePlatform::wgStatus() {
    m_host->record(QStringLiteral("wgStatus"));
    WgStatus s;
    const FakeTunnel& t = m_host->tunnel;
    // A failed query and a missing tunnel both return the default status, so the caller cannot
    // tell them apart.
    if (fail(QStringLiteral("wgStatus"), nullptr) || !t.exists)
        return s;
    s.up = true;
    s.ifindex = t.ifindex;
    s.ifname = QString::fromLatin1(kInterfaceName);
    if (t.hasPeer) {
        s.lastHandshake = t.lastHandshake;
        s.rx = t.rx;
        s.tx = t.tx;
        if (t.endpointAddr != 0)
            s.endpoint = endpointText(t.endpointAddr, t.endpointPort);
    }
    return s;
}

bool FakePlatform::addressPresent(int ifindex, quint32 addr, int prefixLen) {
    m_host->record(QStringLiteral("addressPresent"),
                   QStringLiteral("%1 %2").arg(ifindex).arg(prefixText(addr, prefixLen)));
    // A failed query reads as "not present", the same as an address that is really missing.
    if (fail(QStringLiteral("addressPresent"), nullptr))
        return false;
    return m_host->hasAddress(ifindex, addr, prefixLen);
}

bool FakePlatform::addAddress(int ifindex, quint32 addr, int prefixLen, QString* error) {
    m_host->record(QStringLiteral("addAddress"),
                   QStringLiteral("%1 %2").arg(ifindex).arg(prefixText(addr, prefixLen)));
    if (fail(QStringLiteral("addAddress"), error))
        return false;
    const int r = m_host->addAddress(ifindex, addr, prefixLen);
    // An address that is already there counts as success, so the call can be repeated.
    if (r < 0 && r != -EEXIST) {
        if (error)
            *error = errnoText(r);
        return false;
    }
    return true;
}

// Passes the host's code on, including -ENODEV and -EADDRNOTAVAIL; the caller decides whether
// "already gone" is an error.
int FakePlatform::removeAddress(int ifindex, quint32 addr, int prefixLen) {
    m_host->record(QStringLiteral("removeAddress"),
                   QStringLiteral("%1 %2").arg(ifindex).arg(prefixText(addr, prefixLen)));
    int err = 0;
    if (fail(QStringLiteral("removeAddress"), nullptr, &err))
        return err;
    return m_host->removeAddress(ifindex, addr, prefixLen);
}

// The list is empty on failure as well as when there are no own routes; only the error text tells
// which.
QList<Route> FakePlatform::ownedRoutes(QString* error) {
    m_host->record(QStringLiteral("ownedRoutes"));
    if (fail(QStringLiteral("ownedRoutes"), error))
        return {};
    return m_host->routes(kRouteProtocol);
}

bool FakePlatform::addRoute(const Route& route, QString* error) {
    m_host->record(QStringLiteral("addRoute"), route.toString());
    if (fail(QStringLiteral("addRoute"), error))
        return false;
    return m_host->addRoute(route, error);
}

// Lets a test shorten the list of answers. With addRoutesAnswers at 2 and five routes, only the
// first two are handed to the base class and the other three are never tried; a negative value
// leaves the base class to handle all of them.
QStringList FakePlatform::addRoutes(const QList<Route>& routes) {
    const int answers = m_host->addRoutesAnswers;
    if (answers < 0)
        return NetPlatform::addRoutes(routes);
    QStringList texts = NetPlatform::addRoutes(routes.mid(0, answers));
    // Fills up with empty texts when more answers are wanted than the base class gave.
    while (texts.size() < answers)
        texts.append(QString());
    return texts;
}

int FakePlatform::removeRoute(const Route& route) {
    m_host->record(QStringLiteral("removeRoute"), route.toString());
    int err = 0;
    if (fail(QStringLiteral("removeRoute"), nullptr, &err))
        return err;
    return m_host->removeRoute(route);
}

QString FakePlatform::defaultRouteSignature() {
    m_host->record(QStringLiteral("defaultRouteSignature"));
    if (fail(QStringLiteral("defaultRouteSignature"), nullptr))
        return {};
    return m_host->defaultRouteSignature;
}

QString FakePlatform::foreignRouteTo(quint32 dst) {
    m_host->record(QStringLiteral("foreignRouteTo"), ipv4ToString(dst));
    if (fail(QStringLiteral("foreignRouteTo"), nullptr))
        return QString();
    // A scripted answer takes precedence over the route table, even when it is empty.
    const auto it = m_host->foreignRouteAnswers.constFind(dst);
    if (it != m_host->foreignRouteAnswers.cend())
        return *it;
    return m_host->lookupRoute(dst);
}

void FakePlatform::prepareNic(int ifindex) {
    m_host->record(QStringLiteral("prepareNic"), QString::number(ifindex));
    if (fail(QStringLiteral("prepareNic"), nullptr))
        return;
    const QString name = m_host->linkName(ifindex);
    // Only strict filtering (1) is loosened to 2. An interface with any other value is not
    // remembered, so releaseNic will leave it alone. A second call finds 2 and keeps the first
    // entry.
    if (name.isEmpty() || m_host->rpFilterOf(ifindex) != 1)
        return;
    m_host->rpFilter.insert(ifindex, 2);
    m_rpFilter.insert(ifindex, name);
}

void FakePlatform::releaseNic(int ifindex) {
    m_host->record(QStringLiteral("releaseNic"), QString::number(ifindex));
    // The failure does not end the call here: the entry below has to be forgotten even when the
    // value could not be written back.
    const bool failed = fail(QStringLiteral("releaseNic"), nullptr);
    const auto it = m_rpFilter.find(ifindex);
    if (it == m_rpFilter.end())
        return;
    // Written by the remembered name: a vanished or renamed interface takes nothing.
    if (!failed && m_host->linkName(ifindex) == *it)
        m_host->rpFilter.insert(ifindex, 1);
    m_rpFilter.erase(it);
}

bool FakePlatform::claimRadioNic(int ifindex) {
    m_host->record(QStringLiteral("claimRadioNic"), QString::number(ifindex));
    if (fail(QStringLiteral("claimRadioNic"), nullptr))
        return false;
    if (m_host->linkName(ifindex).isEmpty())
        return false;
    const auto it = m_host->nmManaged.find(ifindex);
    // Only an interface listed as managed can be claimed. True means that this call changed it, so
    // a second claim returns false.
    if (it == m_host->nmManaged.end() || !*it)
        return false;
    *it = false;
    return true;
}

void FakePlatform::releaseRadioNic(int ifindex) {
    m_host->record(QStringLiteral("releaseRadioNic"), QString::number(ifindex));
    if (fail(QStringLiteral("releaseRadioNic"), nullptr))
        return;
    if (m_host->linkName(ifindex).isEmpty())
        return;
    // Looks up and does not insert: an interface without an entry does not get one by being
    // released.
    const auto it = m_host->nmManaged.find(ifindex);
    if (it != m_host->nmManaged.end())
        *it = true;
}

bool FakePlatform::joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) {
    const QString family = ipv6 ? QStringLiteral("ipv6") : QStringLiteral("ipv4");
    m_host->record(QStringLiteral("joinMulticast"),
                   QStringLiteral("%1 %2 %3 %4")
                       .arg(socket)
                       .arg(family)
                       .arg(ifindex)
                       .arg(join ? QStringLiteral("join") : QStringLiteral("leave")));
    if (fail(QStringLiteral("joinMulticast"), nullptr))
        return false;
    if (!m_host->linkExists(ifindex))
        return false;
    // One membership per socket, family and interface, such as "7 ipv4 3", so a socket can join
    // both families on the same interface.
    const QString key = QStringLiteral("%1 %2 %3").arg(socket).arg(family).arg(ifindex);
    // Leaving a group that was not joined returns false.
    if (!join)
        return m_host->multicast.remove(key);
    if (m_host->multicast.contains(key))
        return false; // a second join of the same group is refused (EADDRINUSE)
    m_host->multicast.insert(key);
    return true;
}

// No failure can be scripted for the creation itself, only for the source's open() and
// setInterfaces(). The host remembers the newest source, so a test can reach it.
babel::DatagramSource* FakePlatform::createBabelSource(QObject* parent) {
    m_host->record(QStringLiteral("createBabelSource"));
    auto* s = new FakeDatagramSource(m_host, parent);
    m_host->source = s;
    return s;
}

Prober* FakePlatform::createProber(QObject* parent) {
    m_host->record(QStringLiteral("createProber"));
    // A scripted failure gives null, and the host's pointer to an earlier prober then stays as it
    // was.
    if (fail(QStringLiteral("createProber"), nullptr))
        return nullptr;
    auto* p = new FakeProber(m_host, parent);
    m_host->prober = p;
    return p;
}

LanProbe* FakePlatform::createLanProbe(QObject* parent) {
    m_host->record(QStringLiteral("createLanProbe"));
    if (fail(QStringLiteral("createLanProbe"), nullptr))
        return nullptr;
    auto* p = new FakeLanProbe(m_host, parent);
    m_host->lanProbe = p;
    return p;
}

// The name at the time of prepareNic, not the current one; empty when the interface is not
// prepared.
QString FakePlatform::preparedNicName(int ifindex) const {
    m_host->record(QStringLiteral("preparedNicName"), QString::number(ifindex));
    return m_rpFilter.value(ifindex);
}

// Works from the name alone and needs no entry in m_rpFilter, so a new platform object can restore
// what an earlier one has changed.
bool FakePlatform::restoreNicByName(const QString& ifname) {
    m_host->record(QStringLiteral("restoreNicByName"), ifname);
    if (fail(QStringLiteral("restoreNicByName"), nullptr) || !isInterfaceName(ifname) ||
        isSysctlAlias(ifname))
        return false;
    for (const NicInfo& n : std::as_const(m_host->interfaces)) {
        if (n.name != ifname)
            continue;
        // Only the loose value 2 that prepareNic sets is put back to 1; any other value is left
        // and reported as false.
        if (m_host->rpFilterOf(n.index) != 2)
            return false;
        m_host->rpFilter.insert(n.index, 1);
        return true;
    }
    return false;
}

// ---- FakeDatagramSource ----

FakeDatagramSource::FakeDatagramSource(std::shared_ptr<FakeHost> host, QObject* parent)
    : DatagramSource(parent)
    , m_host(std::move(host)) {}

FakeDatagramSource::~FakeDatagramSource() = default;

bool FakeDatagramSource::open(QString* error) {
    m_host->record(QStringLiteral("source.open"));
    QString text;
    if (m_host->takeFailure(QStringLiteral("source.open"), &text, nullptr)) {
        if (error)
            *error = text;
        return false;
    }
    m_open = true;
    return true;
}

void FakeDatagramSource::close() {
    m_host->record(QStringLiteral("source.close"));
    m_open = false;
    // After a new open(), inject() delivers nothing until setInterfaces() is called again.
    m_listening.clear();
}

// Returns the interfaces really listened on, which can be fewer than asked for when one is
// missing, marked unlistenable or hit by a scripted failure.
QSet<int> FakeDatagramSource::setInterfaces(const QSet<int>& ifindexes) {
    m_host->record(QStringLiteral("source.setInterfaces"), sortedIndexes(ifindexes));
    const bool failed =
        m_host->takeFailure(QStringLiteral("source.setInterfaces"), nullptr, nullptr);
    // Interfaces no longer wanted go even when the call is to fail; a failure only stops new ones.
    // From {2, 3} with {3, 4} asked, the result is {3} on failure and otherwise {3, 4} if 4 can be
    // listened on.
    m_listening.intersect(ifindexes);
    for (int i : ifindexes) {
        if (!failed && !m_listening.contains(i) && !m_host->unlistenable.contains(i) &&
            m_host->linkExists(i))
            m_listening.insert(i);
    }
    return m_listening;
}

// Delivers only on an interface that is listened on, as a socket would; false means that no signal
// went out.
bool FakeDatagramSource::inject(int ifindex, const QHostAddress& from, const QByteArray& payload) {
    if (!m_listening.contains(ifindex))
        return false;
    emit datagram(ifindex, from, payload);
    return true;
}

// Skips that test, to show how a receiver takes a datagram from an interface it did not ask for.
void FakeDatagramSource::injectAnyway(int ifindex, const QHostAddress& from,
                                      const QByteArray& payload) {
    emit datagram(ifindex, from, payload);
}

// ---- FakeProber ----

FakeProber::FakeProber(std::shared_ptr<FakeHost> host, QObject* parent)
    : Prober(parent)
    , m_host(std::move(host)) {}

void FakeProber::send(quint32 dst, quint32 src, quint16 seq) {
    m_host->record(QStringLiteral("prober.send"),
                   QStringLiteral("%1 %2 %3").arg(ipv4ToString(dst), ipv4ToString(src)).arg(seq));
    sent.append(Request{dst, src, seq});
    // A failed send still appears in "sent" and is still signalled, but it is not waiting, so
    // reply() for it returns false.
    if (!m_host->takeFailure(QStringLiteral("prober.send"), nullptr, nullptr)) {
        m_waiting.insert(seq, true);
        // At most 16 probes wait at a time; adding a 17th removes the map's first entry, which can
        // then no longer be answered.
        if (m_waiting.size() > 16)
            m_waiting.erase(m_waiting.begin());
    }
    // Emitted last, so a slot can call reply() for this number right away.
    emit requested(dst, src, seq);
}

bool FakeProber::reply(quint16 seq, int rttMs) {
    // Each number is answered once: it is removed before the signal, so a second reply returns
    // false.
    if (!m_waiting.remove(seq))
        return false;
    emit replied(seq, rttMs);
    return true;
}

// ---- FakeLanProbe ----

FakeLanProbe::FakeLanProbe(std::shared_ptr<FakeHost> host, QObject* parent)
    : LanProbe(parent)
    , m_host(std::move(host)) {}

void FakeLanProbe::probe(int ifindex, quint32 localAddr, quint32 gateway, int routerNum) {
    m_host->record(QStringLiteral("lanProbe.probe"), QStringLiteral("%1 %2 %3 %4")
                                                         .arg(ifindex)
                                                         .arg(ipv4ToString(localAddr))
                                                         .arg(ipv4ToString(gateway))
                                                         .arg(routerNum));
    const Question q{ifindex, localAddr, gateway, routerNum};
    // "asked" keeps the whole history, while "pending" shrinks with each answer. Both are filled
    // before the signal, so a slot can answer at once.
    asked.append(q);
    pending.append(q);
    emit questioned(ifindex, localAddr, gateway, routerNum);
}

bool FakeLanProbe::answer(bool ok, const QString& hostname) {
    if (pending.isEmpty())
        return false;
    // Takes the oldest question, by value and before the signal, because a slot may call probe()
    // and change the list.
    const Question q = pending.takeFirst();
    emit result(q.ifindex, q.routerNum, ok, ok ? hostname : QString());
    return true;
}

// Answers out of order: the oldest question with this interface and router number is taken, and
// its addresses are not compared. A host name is passed on only with a positive answer.
bool FakeLanProbe::answer(int ifindex, int routerNum, bool ok, const QString& hostname) {
    for (int i = 0; i < pending.size(); ++i) {
        if (pending.at(i).ifindex == ifindex && pending.at(i).routerNum == routerNum) {
            pending.removeAt(i);
            emit result(ifindex, routerNum, ok, ok ? hostname : QString());
            return true;
        }
    }
    return false;
}

} // namespace testsupport
