/*
 * Builds a small network out of namespaces, veths and one bridge with the ip tool, and runs one
 * babeld per router inside it. setUp comes first, because the temporary directory, the bridge
 * namespace and the client's link it makes are used by the later steps. addRouter and addLanPrefix
 * then lay out interfaces and note them in a Router record, and start turns that record into a
 * config file and a child process. What a record gains after start reaches babeld only at its next
 * start. Failures come back as false with a text in *why, and whatever was made up to then stays
 * until tearDown.
 */
#include "babelnet.h"

#include "core/ipv4.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <utility>

#include <csignal>
#include <net/if.h>
#include <sys/types.h>

namespace testsupport {

namespace {

const QString kIp = QStringLiteral("ip");

// Uses "ip -n", so the command itself runs in the caller's namespace and only acts on the named
// one; {"link", "show"} for "x" becomes "ip -n x link show".
QStringList ipIn(const QString& ns, const QStringList& args) {
    return QStringList{kIp, QStringLiteral("-n"), ns} + args;
}

// Link-local addresses that skip duplicate detection are usable at once, which babeld needs.
bool noDad(const Netns& ns, QString* why) {
    // The "default" value is copied to an interface when it is created, so this must run before
    // the namespace gets its veths; interfaces that already exist keep their setting.
    return ns.execOk({QStringLiteral("sysctl"), QStringLiteral("-qw"),
                      QStringLiteral("net.ipv6.conf.default.accept_dad=0")},
                     why);
}

// An empty ns stands for the caller's own namespace, in which case the "-n" option is left out.
bool addAddress(const QString& ns, const QString& dev, const QString& addr, QString* why) {
    QStringList argv{kIp};
    if (!ns.isEmpty())
        argv << QStringLiteral("-n") << ns;
    argv << QStringLiteral("addr") << QStringLiteral("add") << addr << QStringLiteral("dev") << dev;
    return runOk(argv, why);
}

} // namespace

BabelNet::BabelNet(const QString& clientIf)
    : m_clientIf(clientIf) {}

BabelNet::~BabelNet() {
    tearDown();
}

QString BabelNet::babeldPath() {
    return findSystemProgram(QStringLiteral("babeld"));
}

bool BabelNet::setUp(QString* why, const QString& clientAddress) {
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    m_mesh = std::make_unique<Netns>(QStringLiteral("mesh"));
    if (!m_mesh->isValid()) {
        *why = QStringLiteral("cannot add the mesh namespace");
        return false;
    }
    const QString mesh = m_mesh->name();
    // Without snooping the bridge floods multicast to its ports, which babel's hellos rely on. The
    // zero forward delay lets a port forward as soon as it is up, instead of passing through a
    // learning phase first.
    if (!runOk(ipIn(mesh, {QStringLiteral("link"), QStringLiteral("add"), QStringLiteral("br0"),
                           QStringLiteral("type"), QStringLiteral("bridge"),
                           QStringLiteral("mcast_snooping"), QStringLiteral("0"),
                           QStringLiteral("stp_state"), QStringLiteral("0"),
                           QStringLiteral("forward_delay"), QStringLiteral("0")}),
               why) ||
        !runOk(ipIn(mesh, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("br0"),
                           QStringLiteral("up")}),
               why))
        return false;
    // The empty namespace keeps the client's end with the caller. The other end, "c0", is the
    // bridge port that setClientLink later switches by this same name.
    if (!makeVeth(m_clientIf, {}, QStringLiteral("c0"), mesh, why))
        return false;
    // Set as soon as the veth exists and before the steps that can still fail, so that tearDown
    // removes the interface after a half-done setUp too.
    m_clientMade = true;
    if (!runOk(ipIn(mesh, {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("c0"),
                           QStringLiteral("master"), QStringLiteral("br0")}),
               why))
        return false;
    return clientAddress.isEmpty() || addAddress({}, m_clientIf, clientAddress, why);
}

bool BabelNet::addRouter(int n, QString* why, int behind) {
    // The number becomes an octet of the router's addresses, so it must be unique and in range.
    // m_mesh is null until setUp has run.
    if (n < 2 || n > 199 || m_routers.count(n) || !m_mesh) {
        *why = QStringLiteral("router %1 cannot be added").arg(n);
        return false;
    }
    // 0 means directly on the bridge. The router in front must not have been started, because
    // babeld reads its interface list from the config at start and would not know the new link.
    if (behind && (!m_routers.count(behind) || m_routers[behind].process)) {
        *why = QStringLiteral("router %1 is not there or already running").arg(behind);
        return false;
    }
    // This inserts the record, so a number whose setup fails further down still counts as taken
    // until tearDown.
    Router& r = m_routers[n];
    r.ns = std::make_unique<Netns>(QStringLiteral("r%1").arg(n));
    if (!r.ns->isValid()) {
        *why = QStringLiteral("cannot add the namespace of router %1").arg(n);
        return false;
    }
    const QString ns = r.ns->name();
    if (!noDad(*r.ns, why))
        return false;

    const QString mesh = QStringLiteral("mesh0");
    if (behind) {
        Router& b = m_routers[behind];
        const QString link = QStringLiteral("rl%1").arg(n);
        if (!makeVeth(link, b.ns->name(), mesh, ns, why) ||
            !addAddress(b.ns->name(), link, QStringLiteral("172.31.%1.%2/24").arg(n).arg(behind),
                        why) ||
            !addAddress(ns, mesh, QStringLiteral("172.31.%1.%1/24").arg(n), why))
            return false;
        // Noted on the router in front, whose config will then list this link as a babel
        // interface.
        b.babelInterfaces << link;
    } else {
        const QString port = QStringLiteral("p%1").arg(n);
        if (!makeVeth(mesh, ns, port, m_mesh->name(), why) ||
            !runOk(ipIn(m_mesh->name(), {QStringLiteral("link"), QStringLiteral("set"), port,
                                         QStringLiteral("master"), QStringLiteral("br0")}),
                   why) ||
            !addAddress(ns, mesh, QStringLiteral("172.16.0.%1/24").arg(n), why))
            return false;
    }
    r.babelInterfaces.prepend(mesh);

    // Both ends of the LAN veth stay in the router's namespace, so "lan0" has a peer without any
    // host being attached to it.
    return makeVeth(QStringLiteral("lan0"), ns, QStringLiteral("lan0p"), ns, why) &&
           addAddress(ns, QStringLiteral("lan0"), QStringLiteral("192.168.%1.1/24").arg(n), why);
}

bool BabelNet::addLanPrefix(int n, const QString& address, QString* why) {
    const auto it = m_routers.find(n);
    const qelmor::Ipv4Prefix net = qelmor::Ipv4Prefix::parse(address);
    if (it == m_routers.end() || !net.isValid()) {
        *why = QStringLiteral("cannot add %1 to router %2").arg(address).arg(n);
        return false;
    }
    // The network is noted only once the address is in place, so a failed call leaves the config
    // as it was.
    if (!addAddress(it->second.ns->name(), QStringLiteral("lan0"), address, why))
        return false;
    it->second.extraPrefixes << net.toString();
    return true;
}

void BabelNet::setExtraConfig(int n, const QByteArray& lines) {
    // An unknown router is ignored without a report, and a second call replaces the lines of the
    // first.
    const auto it = m_routers.find(n);
    if (it != m_routers.end())
        it->second.extraConfig = lines;
}

QString BabelNet::file(int n, const QString& suffix) const {
    // Needs the directory from setUp. Router 5 with suffix "conf" gives "r5.conf".
    return m_dir->filePath(QStringLiteral("r%1.%2").arg(n).arg(suffix));
}

bool BabelNet::start(int n, QString* why) {
    const auto it = m_routers.find(n);
    // A babeld that ended by itself still has its process object here, so stop must be called
    // before it can be started again.
    if (it == m_routers.end() || it->second.process) {
        *why = QStringLiteral("router %1 is not there or already running").arg(n);
        return false;
    }
    Router& r = it->second;
    const QString babeld = babeldPath();
    if (babeld.isEmpty()) {
        *why = QStringLiteral("babeld is not installed");
        return false;
    }

    QByteArray conf;
    // A hello interval of one second lets neighbours find each other, and notice a loss, quickly
    // enough for a test.
    for (const QString& dev : std::as_const(r.babelInterfaces))
        conf += "interface " + dev.toUtf8() + " type wired hello-interval 1\n";
    conf += QStringLiteral("redistribute ip 192.168.%1.0/24 eq 24 metric 128\n").arg(n).toUtf8();
    for (const QString& net : std::as_const(r.extraPrefixes))
        conf += QStringLiteral("redistribute ip %1 eq %2 metric 128\n")
                    .arg(net, net.section(QLatin1Char('/'), 1))
                    .toUtf8();
    // babeld takes the first rule that matches, so these lines must stand in front of the denies.
    // They need their own final newline, or the first deny would join their last line.
    conf += r.extraConfig;
    conf += "redistribute local deny\nredistribute deny\n";
    QFile cf(file(n, QStringLiteral("conf")));
    if (!cf.open(QIODevice::WriteOnly | QIODevice::Truncate) || cf.write(conf) != conf.size()) {
        *why = QStringLiteral("cannot write %1").arg(cf.fileName());
        return false;
    }
    // Writes out what QFile still buffers before babeld opens the file.
    cf.close();

    // A babeld that was killed leaves its pid file, and a new one refuses to start over it.
    const QString pidFile = file(n, QStringLiteral("pid"));
    // Removing it also keeps the wait below from picking up the pid of an earlier run.
    QFile::remove(pidFile);

    auto* p = new QProcess;
    p->setProgram(kIp);
    p->setArguments({QStringLiteral("netns"), QStringLiteral("exec"), r.ns->name(), babeld,
                     QStringLiteral("-I"), pidFile, QStringLiteral("-S"),
                     file(n, QStringLiteral("state")), QStringLiteral("-c"), cf.fileName()});
    // Both streams append to one file, so neither overwrites the other and the log of earlier runs
    // survives a restart.
    p->setStandardOutputFile(file(n, QStringLiteral("log")), QIODevice::Append);
    p->setStandardErrorFile(file(n, QStringLiteral("log")), QIODevice::Append);
    p->start();
    if (!p->waitForStarted(5000)) {
        *why = QStringLiteral("cannot start babeld: %1").arg(p->errorString());
        delete p;
        return false;
    }
    // Stored before the wait so that stop can end the child if the pid file never turns up.
    r.process = p;

    // `ip netns exec` runs babeld in its own place, so the pid file names our child itself.
    for (int waited = 0; waited < 5000; waited += 50) {
        QFile pf(pidFile);
        if (pf.open(QIODevice::ReadOnly)) {
            // The file can be open but still empty; that reads as 0 and the loop goes on.
            const qint64 pid = pf.readAll().trimmed().toLongLong();
            if (pid > 0) {
                r.pid = pid;
                break;
            }
        }
        // Serves as the pause between looks as well as the check for an early exit: 100 rounds of
        // 50 ms make up the 5 seconds.
        if (p->waitForFinished(50)) {
            *why = QStringLiteral("babeld of router %1 ended: %2").arg(n).arg(log(n));
            // Clears the record so that start can be tried again.
            r.process = nullptr;
            delete p;
            return false;
        }
    }
    if (r.pid != p->processId()) {
        *why = QStringLiteral("babeld of router %1 did not write its pid file (%2): %3")
                   .arg(n)
                   .arg(r.pid)
                   .arg(log(n));
        // r.pid is still 0 after a timeout, and kill with pid 0 would signal the caller's whole
        // process group. The child's real pid must be in place before stop uses it.
        r.pid = p->processId();
        stop(n);
        return false;
    }
    return true;
}

// True means babeld ended within the timeout or had already ended by itself. False covers both a
// router that was not started and one that had to be killed.
bool BabelNet::stop(int n, int timeoutMs) {
    const auto it = m_routers.find(n);
    if (it == m_routers.end() || !it->second.process)
        return false;
    Router& r = it->second;
    bool clean = true;
    // A child that has ended gets no signal, as its pid may belong to another process by now.
    if (r.process->state() != QProcess::NotRunning) {
        ::kill(static_cast<pid_t>(r.pid), SIGTERM);
        if (!r.process->waitForFinished(timeoutMs)) {
            clean = false;
            ::kill(static_cast<pid_t>(r.pid), SIGKILL);
            r.process->waitForFinished(2000);
        }
    }
    delete r.process;
    r.process = nullptr;
    r.pid = 0;
    return clean;
}

bool BabelNet::restart(int n, QString* why) {
    // A babeld that needed SIGKILL makes the restart fail, and the router then stays stopped.
    if (!stop(n)) {
        *why = QStringLiteral("router %1 did not stop cleanly").arg(n);
        return false;
    }
    return start(n, why);
}

bool BabelNet::setClientLink(bool forwarding, QString* why) {
    if (!m_mesh) {
        *why = QStringLiteral("no mesh");
        return false;
    }
    // Bridge port states: 0 disabled, 3 forwarding.
    return runOk({QStringLiteral("bridge"), QStringLiteral("-n"), m_mesh->name(),
                  QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"),
                  QStringLiteral("c0"), QStringLiteral("state"),
                  forwarding ? QStringLiteral("3") : QStringLiteral("0")},
                 why);
}

bool BabelNet::isRunning(int n) const {
    const auto it = m_routers.find(n);
    return it != m_routers.end() && it->second.process &&
           it->second.process->state() == QProcess::Running;
}

qint64 BabelNet::pid(int n) const {
    const auto it = m_routers.find(n);
    return it == m_routers.end() ? 0 : it->second.pid;
}

int BabelNet::clientIfindex() const {
    // if_nametoindex gives 0 when there is no such interface, for example before setUp.
    return static_cast<int>(if_nametoindex(m_clientIf.toLocal8Bit().constData()));
}

QString BabelNet::routerNs(int n) const {
    const auto it = m_routers.find(n);
    return it == m_routers.end() ? QString() : it->second.ns->name();
}

QString BabelNet::meshNs() const {
    return m_mesh ? m_mesh->name() : QString();
}

QString BabelNet::meshLinkLocal(int n) const {
    const QString ns = routerNs(n);
    if (ns.isEmpty())
        return {};
    const QJsonArray links = ipJson({QStringLiteral("addr"), QStringLiteral("show"),
                                     QStringLiteral("dev"), QStringLiteral("mesh0")},
                                    ns)
                                 .array();
    // "ip" lists addresses per link under "addr_info". The first inet6 entry with link scope is
    // returned, and an empty string if there is none yet.
    for (const QJsonValue& link : links)
        for (const QJsonValue& a : link.toObject().value(QStringLiteral("addr_info")).toArray()) {
            const QJsonObject o = a.toObject();
            if (o.value(QStringLiteral("family")).toString() == QLatin1String("inet6") &&
                o.value(QStringLiteral("scope")).toString() == QLatin1String("link"))
                return o.value(QStringLiteral("local")).toString();
        }
    return {};
}

QString BabelNet::log(int n) const {
    if (!m_dir)
        return {};
    QFile f(file(n, QStringLiteral("log")));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

void BabelNet::tearDown() {
    // stop changes the records but does not erase them, so the loop's iterators stay valid.
    for (auto& [n, r] : m_routers)
        stop(n);
    m_routers.clear(); // deleting a namespace deletes the veths that end in it
    m_mesh.reset();
    if (m_clientMade) {
        // The interface may already be gone together with its peer "c0" in the mesh namespace, so
        // the result of this command is not looked at.
        run({kIp, QStringLiteral("link"), QStringLiteral("del"), m_clientIf});
        m_clientMade = false;
    }
    m_dir.reset();
}

} // namespace testsupport
