#pragma once

#include "core/lanprobe.h"
#include "core/packet_source.h"
#include "core/platform.h"
#include "core/prober.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

// An in-memory stand-in for the operating system under the engine's tests.
//
// The test makes a FakeHost, keeps it through a std::shared_ptr and hands the engine a
// FakePlatform over it. The host is the simulated machine: interfaces, addresses, routes, the
// tunnel device, reverse-path filters, NetworkManager, the call log and the scripted failures. It
// outlives the platform (the engine deletes its platform), so the test can inspect what teardown
// left behind, and a second platform over the same host sees what an earlier run left, as a new
// helper process sees the kernel.
//
// Kernel rules that the host keeps, as Linux does:
// - Addresses are keyed by address and prefix length; adding an existing one succeeds; a new
//   address in a subnet that the interface already holds with the same length is secondary and
//   listed after the primaries; removing goes by address and prefix length, a
//   removed primary's secondary takes its place (promote_secondaries, as desktops set it), and
//   removing the last address of an interface deletes every route through that interface.
// - Routes live in a table with a routing protocol each; listings come in the kernel's order
//   (destination ascending, longer prefix first, lower metric first). addRoute replaces the route
//   with the same destination, prefix length and metric in the main table, except that a route of
//   another protocol on that key makes it fail and stays (the replace rule of our platform);
//   removeRoute deletes the first route of protocol 99 that matches the given fields, where
//   metric, gateway and interface 0 match anything; -ESRCH when none does. A gateway must lie on
//   the interface (a subnet of its addresses or an on-link route through it), else -EINVAL;
//   routes need an existing interface, else -ENODEV.
// - The tunnel interface is never listed in nics(); wgApply creates it with a fresh index and
//   forgets the peer's counters; its addresses and routes go with it on wgRemove, and with an
//   interface that removeNic takes away.
// Not modelled: administrative link state, tos, other tables' semantics, multipath.
//
// Scripted failures: failNext(op, n, text, err) makes the next n calls of op fail, failAlways
// every call. A failing op does nothing and answers: bool+error ops false with the text (else
// strerror of err) in *error, int ops err, list and string ops empty, createProber and
// createLanProbe null. Ops are named like the NetPlatform operations; the fake's own objects use
// "source.open", "source.setInterfaces" (newly wanted interfaces are then not listened on) and
// "prober.send" (the request is lost: no reply can be given for it).
//
// The call log holds every call in order as FakeCall{op, args}; the arguments are text:
//   writeSecretFile "<path> <n> bytes"; wgApply "<address> endpoint <a.b.c.d:port|none>";
//   wgRebind "endpoint <a.b.c.d:port|none>"; addressPresent, addAddress, removeAddress
//   "<ifindex> <a.b.c.d/len>"; addRoute, removeRoute Route::toString(); foreignRouteTo
//   "<a.b.c.d>"; prepareNic, releaseNic, claimRadioNic, releaseRadioNic "<ifindex>";
//   joinMulticast "<socket> <ipv4|ipv6> <ifindex> <join|leave>"; source.setInterfaces
//   "<ifindexes, ascending, comma-separated>"; prober.send "<dst> <src> <seq>"; lanProbe.probe
//   "<ifindex> <local> <gateway> <router>"; preparedNicName "<ifindex>"; restoreNicByName
//   "<name>"; every other op no arguments. The platform's
//   destructor logs "destroy".
namespace testsupport {

class FakeDatagramSource;
class FakeProber;
class FakeLanProbe;

struct FakeCall {
    QString op;
    QString args;
    QString text() const { return args.isEmpty() ? op : op + QLatin1Char(' ') + args; }
};

// One route of the fake kernel; the system's own carry protocol 99 in the main table.
struct FakeRoute {
    qelmor::Route route;
    int protocol = qelmor::kRouteProtocol;
    int table = qelmor::kMainTable;
};

// The WireGuard interface "qelmor" and its one peer.
struct FakeTunnel {
    bool exists = false;
    int ifindex = 0;
    bool linkUp = false;
    bool hasPeer = false;
    qelmor::WgConfig config; // as last applied
    quint32 endpointAddr = 0;
    quint16 endpointPort = 0;
    qint64 lastHandshake = 0; // set by the test to simulate handshakes
    quint64 rx = 0;
    quint64 tx = 0;
    QList<qelmor::Ipv4Prefix> addresses;
    int applied = 0; // number of successful wgApply calls
};

class FakeHost {
public:
    FakeHost();
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // Host facts, answered as they are. dataDir and runtimeDir start as two not yet existing
    // directories inside a temporary directory of the host; writeSecretFile refuses any path
    // outside these two, and writes real files there with the Linux rules (writeOwnFile: no
    // links, no FIFOs, no linked folder).
    QString osName = QStringLiteral("linux/fake");
    // Whether tunnelLinkChanged tells (from tunnelLinkNews, which the test sets and the call
    // clears) instead of always saying true.
    bool tellsTunnelLink = false;
    bool tunnelLinkNews = false;
    QByteArray machineId = QByteArrayLiteral("0123456789abcdef0123456789abcdef");
    QString dataDir;
    QString runtimeDir;
    QString defaultRouteSignature;
    // Answers of foreignRouteTo by destination; without one the fake looks the address up in its
    // routes (connected subnets included) like the kernel does.
    QHash<quint32, QString> foreignRouteAnswers;

    // Interfaces in the kernel's order; each NicInfo's addresses are the interface's live
    // address list. Use the functions below to change them with the kernel's rules.
    QList<qelmor::NicInfo> interfaces;
    void setNics(const QList<qelmor::NicInfo>& nics); // interfaces not in the list vanish
    void addNic(const qelmor::NicInfo& nic);          // replaces one of the same index
    void removeNic(int ifindex);                      // with its addresses and routes
    qelmor::NicInfo* nic(int ifindex);
    QString linkName(int ifindex) const; // tunnel included; empty when there is none
    bool linkExists(int ifindex) const;

    // Addresses (kernel rules above). 0 or a negative errno.
    int addAddress(int ifindex, quint32 addr, int prefixLen);
    int removeAddress(int ifindex, quint32 addr, int prefixLen);
    bool hasAddress(int ifindex, quint32 addr, int prefixLen) const;
    QList<qelmor::Ipv4Prefix> addresses(int ifindex) const;

    // Routes (kernel rules above).
    QList<FakeRoute> routeTable;
    bool addRoute(const qelmor::Route& route, QString* error); // as the platform's addRoute
    int removeRoute(const qelmor::Route& route);               // as the platform's removeRoute
    // Another program's route, appended like `ip route append` (no checks).
    void addForeignRoute(const qelmor::Route& route, int protocol = 4,
                         int table = qelmor::kMainTable);
    bool hasForeignRoute(const qelmor::Route& route) const;
    // Main-table routes, of one protocol or of all (-1), in the kernel's order.
    QList<qelmor::Route> routes(int protocol = qelmor::kRouteProtocol) const;
    // The kernel's answer for dst as foreignRouteTo words it (null through the tunnel or none).
    QString lookupRoute(quint32 dst) const;

    // The tunnel device.
    FakeTunnel tunnel;
    int nextIfindex = 100;
    void createTunnel(); // makes it exist with a fresh index (no peer, link down)
    void removeTunnel(); // with its addresses and routes

    // Reverse-path filter per interface (absent: defaultRpFilter) and NetworkManager's devices
    // (absent: not known to NetworkManager; the value is its "Managed").
    int defaultRpFilter = 1;
    QHash<int, int> rpFilter;
    int rpFilterOf(int ifindex) const { return rpFilter.value(ifindex, defaultRpFilter); }
    QHash<int, bool> nmManaged;

    // Babel multicast memberships as joinMulticast left them: "<socket> <ipv4|ipv6> <ifindex>".
    QSet<QString> multicast;

    // Interfaces on which the datagram source cannot listen.
    QSet<int> unlistenable;

    // A faulty addRoutes when not negative: it adds only the first this many routes and answers
    // exactly this many texts, empty ones beyond the batch.
    int addRoutesAnswers = -1;

    // The objects the factories made last; null once the engine deleted them.
    QPointer<FakeDatagramSource> source;
    QPointer<FakeProber> prober;
    QPointer<FakeLanProbe> lanProbe;
    int platformsAlive = 0;

    // Scripted failures; err is a negative errno, text empty means strerror(-err).
    void failNext(const QString& op, int times = 1, const QString& text = {}, int err = -5);
    void failAlways(const QString& op, const QString& text = {}, int err = -5);
    void clearFailures(const QString& op = {}); // all ops when empty
    // Consumes one scripted failure of op; true when the call is to fail.
    bool takeFailure(const QString& op, QString* text, int* err);

    // The call log.
    QList<FakeCall> calls;
    void record(const QString& op, const QString& args = {});
    QStringList log() const;                              // every call as text
    QStringList log(const QString& op) const;             // the calls of one op as text
    int count(const QString& op) const;                   // how often op was called
    int indexOf(const QString& text, int from = 0) const; // first call with this text, or -1
    void clearLog() { calls.clear(); }

private:
    struct Failure {
        int remaining = 0; // -1 always
        QString text;
        int err = -5;
    };
    QList<qelmor::Ipv4Prefix>* addressList(int ifindex);
    const QList<qelmor::Ipv4Prefix>* addressList(int ifindex) const;
    void dropRoutesVia(int ifindex);
    bool gatewayOnLink(int ifindex, quint32 gateway) const;

    QHash<QString, Failure> failures;
    std::unique_ptr<QTemporaryDir> tmp;
};

class FakePlatform : public qelmor::NetPlatform {
public:
    explicit FakePlatform(std::shared_ptr<FakeHost> host);
    ~FakePlatform() override;

    const std::shared_ptr<FakeHost>& host() const { return m_host; }
    // Interfaces whose rp_filter this platform switched from 1 to 2 and has not restored.
    QSet<int> prepared() const;

    QString osName() const override;
    QByteArray machineId() const override;
    QString dataDir() const override;
    QString runtimeDir() const override;
    bool writeSecretFile(const QString& path, const QByteArray& data, QString* error) override;
    QList<qelmor::NicInfo> nics() override;
    bool wgApply(const qelmor::WgConfig& config, quint32 endpointAddr, QString* error) override;
    void wgRebind(const qelmor::WgConfig& config, quint32 endpointAddr) override;
    int wgRemove() override;
    qelmor::WgStatus wgStatus() override;
    bool tunnelLinkChanged() override;
    bool addressPresent(int ifindex, quint32 addr, int prefixLen) override;
    bool addAddress(int ifindex, quint32 addr, int prefixLen, QString* error) override;
    int removeAddress(int ifindex, quint32 addr, int prefixLen) override;
    QList<qelmor::Route> ownedRoutes(QString* error) override;
    bool addRoute(const qelmor::Route& route, QString* error) override;
    QStringList addRoutes(const QList<qelmor::Route>& routes) override;
    int removeRoute(const qelmor::Route& route) override;
    QString defaultRouteSignature() override;
    QString foreignRouteTo(quint32 dst) override;
    void prepareNic(int ifindex) override;
    void releaseNic(int ifindex) override;
    bool claimRadioNic(int ifindex) override;
    void releaseRadioNic(int ifindex) override;
    bool joinMulticast(qintptr socket, bool ipv6, int ifindex, bool join) override;
    qelmor::babel::DatagramSource* createBabelSource(QObject* parent) override;
    qelmor::Prober* createProber(QObject* parent) override;
    qelmor::LanProbe* createLanProbe(QObject* parent) override;
    QString preparedNicName(int ifindex) const override;
    // Like the Linux platform: by name, whatever this platform prepared, and only from 2 to 1.
    bool restoreNicByName(const QString& ifname) override;

private:
    bool fail(const QString& op, QString* error, int* err = nullptr) const;

    std::shared_ptr<FakeHost> m_host;
    QHash<int, QString> m_rpFilter; // as the Linux platform remembers them: index -> name
};

// The babel source the fake platform hands to the listener. Like the Linux packet source it
// needs open() only to see that it may listen, and setInterfaces() works either way.
class FakeDatagramSource : public qelmor::babel::DatagramSource {
    Q_OBJECT
public:
    FakeDatagramSource(std::shared_ptr<FakeHost> host, QObject* parent);
    ~FakeDatagramSource() override;

    bool open(QString* error) override;
    void close() override;
    QSet<int> setInterfaces(const QSet<int>& ifindexes) override;

    bool isOpen() const { return m_open; }
    QSet<int> listening() const { return m_listening; }
    // Delivers a datagram as received on ifindex; false (nothing emitted) when the source does
    // not listen there.
    bool inject(int ifindex, const QHostAddress& from, const QByteArray& payload);
    // Emits the datagram whatever the source listens on (a delivery already queued, say).
    void injectAnyway(int ifindex, const QHostAddress& from, const QByteArray& payload);

private:
    std::shared_ptr<FakeHost> m_host;
    bool m_open = false;
    QSet<int> m_listening;
};

// The prober the fake platform makes: records requests; the test answers them.
class FakeProber : public qelmor::Prober {
    Q_OBJECT
public:
    struct Request {
        quint32 dst;
        quint32 src;
        quint16 seq;
    };

    FakeProber(std::shared_ptr<FakeHost> host, QObject* parent);

    void send(quint32 dst, quint32 src, quint16 seq) override;

    QList<Request> sent; // every request, in order
    // Emits replied for a request still waiting (at most 16 wait, the lowest number is dropped
    // beyond that); false when seq is not waiting.
    bool reply(quint16 seq, int rttMs);
    bool waiting(quint16 seq) const { return m_waiting.contains(seq); }

signals:
    void requested(quint32 dst, quint32 src, quint16 seq);

private:
    std::shared_ptr<FakeHost> m_host;
    QMap<quint16, bool> m_waiting;
};

// The LAN probe the fake platform makes: records questions; the test answers them.
class FakeLanProbe : public qelmor::LanProbe {
    Q_OBJECT
public:
    struct Question {
        int ifindex;
        quint32 localAddr;
        quint32 gateway;
        int routerNum;
    };

    FakeLanProbe(std::shared_ptr<FakeHost> host, QObject* parent);

    void probe(int ifindex, quint32 localAddr, quint32 gateway, int routerNum) override;

    QList<Question> asked;   // every question, in order
    QList<Question> pending; // not yet answered, oldest first
    // Answers the oldest pending question (hostname only reaches the engine when ok); false when
    // none is pending.
    bool answer(bool ok, const QString& hostname = {});
    // Answers the oldest pending question of that interface and router.
    bool answer(int ifindex, int routerNum, bool ok, const QString& hostname = {});

signals:
    void questioned(int ifindex, quint32 localAddr, quint32 gateway, int routerNum);

private:
    std::shared_ptr<FakeHost> m_host;
};

} // namespace testsupport
