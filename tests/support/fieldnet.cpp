/*
 * Builds a WireGuard hub, a babeld mesh of routers and an enrollment server around the caller's
 * network namespace, mostly by running `ip` commands and child processes. setUp() works as a chain
 * in which the first failure skips the rest, leaves its reason in *why and tears down what exists.
 * Each router passes through addRouter, setUpRouter, start and startResponder in that order, since
 * the later steps need its namespace. The members m_mesh, m_enroll and m_dir are null outside a
 * set-up network, so the accessors here test them and answer with something empty. tearDown()
 * takes things apart roughly in reverse and can be called repeatedly.
 */
#include "fieldnet.h"

#include "core/ipv4.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>

namespace testsupport {

namespace {

const QString kIp = QStringLiteral("ip");
const QString kBridge = QStringLiteral("lanbr"); // the router's LAN switch
const QString kPlug = QStringLiteral("plug0");   // the client's port on it

// The path comes from a macro fixed at build time, which has to be a string literal for
// QStringLiteral to accept it.
QString responderProgram() {
    return QStringLiteral(QELMOR_TEST_LANRESPONDER);
}

// Runs `ip -n NS ARGS`, so it serves ip's own subcommands; another program has to enter the
// namespace through `ip netns exec`, as startResponder() does.
bool inNs(const QString& ns, const QStringList& args, QString* why) {
    return runOk(QStringList{kIp, QStringLiteral("-n"), ns} + args, why);
}

} // namespace

FieldNet::~FieldNet() {
    tearDown();
}

QString FieldNet::missingPrograms() {
    QStringList missing;
    if (BabelNet::babeldPath().isEmpty())
        missing << QStringLiteral("babeld");
    if (!QFileInfo(QStringLiteral("/usr/bin/wireguard-go")).isExecutable())
        missing << QStringLiteral("wireguard-go");
    if (findSystemProgram(QStringLiteral("wg")).isEmpty())
        missing << QStringLiteral("wg");
    if (!QFileInfo(responderProgram()).isExecutable())
        missing << responderProgram();
    return missing.join(QStringLiteral(", "));
}

// Starts from a clean slate by tearing down an earlier network, so it may be called again with
// other options. The checks for programs and prefix numbers come before anything is created.
bool FieldNet::setUp(const Options& options, QString* why) {
    tearDown();
    m_options = options;
    const QString missing = missingPrograms();
    if (!missing.isEmpty()) {
        *why = QStringLiteral("not installed: ") + missing;
        return false;
    }
    // The extra prefixes use the third octet of 172.16.X.0/24 from 1 upwards, shared out among all
    // routers, so their product has to fit into 1..254.
    if (options.extraPrefixes < 0 || options.routers.size() * options.extraPrefixes > 254) {
        *why = QStringLiteral("at most 254 extra prefixes in all");
        return false;
    }
    m_dir = std::make_unique<QTemporaryDir>();
    m_enroll = std::make_unique<EnrollServer>();
    bool ok = m_dir->isValid() && m_enroll->listen();
    if (!ok)
        *why = QStringLiteral("no temporary directory or no port for the enrollment server");

    // The hub is the client's way to the internet, so the uplink signature names it.
    ok = ok && m_hub.start(why) &&
         runOk({kIp, "route", "add", "default", "via", qelmor::ipv4ToString(WgHub::kUnderlay),
                "dev", uplinkInterface()},
               why);

    m_mesh = std::make_unique<BabelNet>(options.radioInterface);
    ok = ok && m_mesh->setUp(why);
    // Once ok is false the && chain skips all work for the remaining routers, so *why keeps the
    // message of the first failure. setUpRouter() sits between addRouter and start so that bridge,
    // routes and redistribute rules are in place when the router's daemon starts.
    for (int n : options.routers)
        ok = ok && m_mesh->addRouter(n, why) && setUpRouter(n, why) && m_mesh->start(n, why) &&
             startResponder(n, why);
    if (!ok)
        tearDown();
    return ok;
}

// Prepares the LAN side of a router whose namespace already exists. With a forward delay of 0 a
// new bridge port passes traffic at once; otherwise the first packets after plugLan() could be
// lost while the port is still learning.
bool FieldNet::setUpRouter(int n, QString* why) {
    const QString ns = m_mesh->routerNs(n);
    // lan0 keeps the gateway address; its peer lan0p and the client's plug share the bridge.
    if (!inNs(ns,
              {"link", "add", kBridge, "type", "bridge", "stp_state", "0", "forward_delay", "0"},
              why) ||
        !inNs(ns, {"link", "set", "lan0p", "master", kBridge}, why) ||
        !inNs(ns, {"link", "set", kBridge, "up"}, why))
        return false;
    if (m_options.extraPrefixes == 0)
        return true;

    // babeld redistributes only routes whose protocol is not "boot", ip's default.
    QByteArray batch;
    // Each route gets a matching babeld rule; "eq 24" restricts it to the prefix at exactly that
    // length.
    QByteArray rules;
    for (int k = 0; k < m_options.extraPrefixes; ++k) {
        const QString prefix = extraPrefix(n, k);
        batch += QStringLiteral("route add %1 dev lan0 proto static\n").arg(prefix).toLatin1();
        rules += QStringLiteral("redistribute ip %1 eq 24 metric 128\n").arg(prefix).toLatin1();
    }
    // A single ip process reads all the routes from standard input, which spares one process per
    // prefix. Without -force, ip stops at the first line that fails and reports an error.
    const CommandResult r = run({kIp, "-n", ns, "-batch", "-"}, 20000, batch);
    if (!r.ok()) {
        *why = QStringLiteral("extra routes of router %1: %2")
                   .arg(n)
                   .arg(QString::fromLocal8Bit(r.err).trimmed());
        return false;
    }
    m_mesh->setExtraConfig(n, rules);
    return true;
}

QString FieldNet::extraPrefix(int n, int k) const {
    const int first = 1 + int(m_options.routers.indexOf(n)) * m_options.extraPrefixes;
    return QStringLiteral("172.16.%1.0/24").arg(first + k);
}

void FieldNet::tearDown() {
    if (m_claimWatch)
        QObject::disconnect(m_claimWatch);
    // stopResponder() resets the map entry but leaves it in place, so this iteration stays valid;
    // the entries go afterwards in one step.
    for (auto& [n, r] : m_responders)
        stopResponder(n);
    m_responders.clear();
    // Iterates over a copy because unplugLan() removes numbers from m_plugged.
    for (int n : QList<int>(m_plugged))
        unplugLan(n);
    if (m_mesh)
        m_mesh->tearDown();
    m_mesh.reset();
    m_hub.stop(); // the uplink and its default route go with the hub's namespace
    m_enroll.reset();
    m_dir.reset();
}

QUrl FieldNet::enrollUrl() const {
    return m_enroll ? m_enroll->baseUrl() : QUrl();
}

QString FieldNet::routerNs(int n) const {
    return m_mesh ? m_mesh->routerNs(n) : QString();
}

QString FieldNet::hubNs() const {
    return m_hub.namespaceName();
}

QStringList FieldNet::announcedPrefixes(int n) const {
    if (!m_options.routers.contains(n))
        return {};
    QStringList out{QStringLiteral("192.168.%1.0/24").arg(n)};
    for (int k = 0; k < m_options.extraPrefixes; ++k)
        out << extraPrefix(n, k);
    return out;
}

// Joins the client to the router's bridge with a veth pair. Host numbers run from 2 to 254: 1 is
// the gateway and 255 the broadcast address. The far end can have the same name for every router
// since each has its own namespace.
bool FieldNet::plugLan(int n, QString* why, int host) {
    const QString ns = routerNs(n);
    if (ns.isEmpty() || isPlugged(n) || host < 2 || host > 254) {
        *why = QStringLiteral("cannot plug into the LAN of router %1").arg(n);
        return false;
    }
    const QString link = lanInterface(n);
    if (!makeVeth(link, {}, kPlug, ns, why)) {
        run({kIp, "link", "del", link});
        return false;
    }
    // Recorded before the bridge and address steps, so that if one of them fails, unplugLan() or
    // tearDown() still deletes the link. Until then isPlugged() is true and another plugLan() for
    // this router is refused.
    m_plugged << n;
    return inNs(ns, {"link", "set", kPlug, "master", kBridge}, why) &&
           runOk({kIp, "addr", "add", QStringLiteral("192.168.%1.%2/24").arg(n).arg(host), "dev",
                  link},
                 why);
}

// Deleting the client's end of a veth pair removes the router's end with it, which also frees the
// bridge port. The number leaves the list even if ip fails, so a second call returns false.
bool FieldNet::unplugLan(int n) {
    if (!m_plugged.removeOne(n))
        return false;
    return run({kIp, "link", "del", lanInterface(n)}).ok();
}

bool FieldNet::isPlugged(int n) const {
    return m_plugged.contains(n);
}

QString FieldNet::responderLogPath(int n) const {
    return m_dir ? m_dir->filePath(QStringLiteral("report%1.log").arg(n)) : QString();
}

// Returns true once the service has reported that it listens and its pid is confirmed. After a
// failure the entry holds no process, so the call can be repeated.
bool FieldNet::startResponder(int n, QString* why, const QString& hostname) {
    const QString ns = routerNs(n);
    if (ns.isEmpty() || !m_dir || (m_responders.count(n) && m_responders[n].process)) {
        *why = QStringLiteral("router %1 is not there or its report service runs").arg(n);
        return false;
    }
    const QString logPath = responderLogPath(n);
    // The log is opened for appending, so a "listening" line from an earlier run would end the
    // wait below before the new service is ready.
    QFile::remove(logPath);
    QStringList args{"netns", "exec", ns, responderProgram()};
    args << QStringLiteral("--router") << QString::number(n) << QStringLiteral("--port")
         << QString::number(kReportPort);
    if (!hostname.isEmpty())
        args << QStringLiteral("--hostname") << hostname;
    // Has no parent object: the Responder entry owns it from the assignment below, and
    // stopResponder() deletes it.
    auto* p = new QProcess;
    p->setProgram(kIp);
    p->setArguments(args);
    p->setStandardOutputFile(logPath, QIODevice::Append);
    p->setStandardErrorFile(logPath, QIODevice::Append);
    p->start();
    Responder& r = m_responders[n];
    if (!p->waitForStarted(5000)) {
        *why = QStringLiteral("cannot start the report service: %1").arg(p->errorString());
        delete p;
        return false;
    }
    // Stored before the wait so that the failure paths below can clean up through stopResponder().
    r.process = p;
    r.pid = p->processId();
    // waitForFinished(20) doubles as the pause between looks at the log and as the check for an
    // early exit. At 20 ms a round the loop gives up after about 5 seconds.
    for (int waited = 0; !responderLog(n).contains(QLatin1String("listening")); waited += 20) {
        if (waited > 5000 || p->waitForFinished(20)) {
            *why = QStringLiteral("report service of router %1 is not listening: %2")
                       .arg(n)
                       .arg(responderLog(n).trimmed());
            stopResponder(n);
            return false;
        }
    }
    // `ip netns exec` replaces itself with the program: the pid we end is the service's own.
    if (QFileInfo(QStringLiteral("/proc/%1/exe").arg(r.pid)).canonicalFilePath() !=
        QFileInfo(responderProgram()).canonicalFilePath()) {
        *why = QStringLiteral("report service of router %1 runs under another pid").arg(n);
        stopResponder(n);
        return false;
    }
    return true;
}

// True means that the service had already ended or did so within 3 seconds of SIGTERM. False means
// either that nothing was running or that it had to be killed.
bool FieldNet::stopResponder(int n) {
    const auto it = m_responders.find(n);
    if (it == m_responders.end() || !it->second.process)
        return false;
    QProcess* p = it->second.process;
    bool clean = true;
    if (p->state() != QProcess::NotRunning) {
        p->terminate();
        if (!p->waitForFinished(3000)) {
            clean = false;
            p->kill();
            p->waitForFinished(2000);
        }
    }
    delete p;
    // Clears process and pid together, so responderPid() returns 0 and startResponder() accepts
    // the router again.
    it->second = Responder();
    return clean;
}

qint64 FieldNet::responderPid(int n) const {
    const auto it = m_responders.find(n);
    return it == m_responders.end() ? 0 : it->second.pid;
}

// Reads the file afresh on each call, and still works after the service has stopped, until the
// next start removes the log or tearDown() the directory. A file that cannot be opened gives an
// empty string.
QString FieldNet::responderLog(int n) const {
    QFile f(responderLogPath(n));
    return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
}

QString FieldNet::clientConfig(int n) const {
    return QStringLiteral("[Interface]\n"
                          "PrivateKey = %1\n"
                          "Address = 10.0.0.%2/24\n"
                          "\n"
                          "[Peer]\n"
                          "PublicKey = %3\n"
                          "Endpoint = %4:%5\n"
                          "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16, 172.16.0.0/16\n"
                          "PersistentKeepalive = 25\n")
        .arg(m_hub.clientPrivateKey())
        .arg(n)
        .arg(m_hub.publicKey(), qelmor::ipv4ToString(WgHub::kUnderlay))
        .arg(WgHub::kPort);
}

// Ties the answer to "poll" to the arrival of a "claim". It may be called again for another
// client, and does nothing before setUp().
void FieldNet::serveConfig(int n) {
    if (!m_enroll)
        return;
    // Without this, the handler for the previous client would also run on the next claim and could
    // set its own configuration.
    if (m_claimWatch)
        QObject::disconnect(m_claimWatch);
    using Answer = EnrollServer::Answer;
    m_enroll->setDefault(QStringLiteral("claim"),
                         Answer::json(200, {{QStringLiteral("ok"), true},
                                            {QStringLiteral("role"), QStringLiteral("CLIENT")},
                                            {QStringLiteral("router_num"), n}}));
    m_enroll->setDefault(QStringLiteral("poll"), Answer::empty(204));
    EnrollServer* server = m_enroll.get();
    const QByteArray config = clientConfig(n).toUtf8();
    // The configuration is captured by value, so it stays as it was when armed. The server is
    // sender and context at once, so the connection ends with it.
    m_claimWatch =
        QObject::connect(server, &EnrollServer::requestReceived, server, [server, config](int i) {
            if (server->requests().at(i).endpoint == "claim")
                server->setDefault(QStringLiteral("poll"), Answer::text(200, config));
        });
}

// Zero pids are left out, so a partly running network gives a shorter list. Take this list and
// namespaces() before tearDown() to check afterwards that everything is gone, because the router
// entries vanish with m_mesh.
QList<qint64> FieldNet::pids() const {
    QList<qint64> out;
    if (m_hub.pid())
        out << m_hub.pid();
    for (int n : m_options.routers) {
        if (m_mesh && m_mesh->pid(n))
            out << m_mesh->pid(n);
        if (responderPid(n))
            out << responderPid(n);
    }
    return out;
}

QStringList FieldNet::namespaces() const {
    QStringList out;
    if (!hubNs().isEmpty())
        out << hubNs();
    if (m_mesh && !m_mesh->meshNs().isEmpty())
        out << m_mesh->meshNs();
    for (int n : m_options.routers)
        if (!routerNs(n).isEmpty())
            out << routerNs(n);
    return out;
}

} // namespace testsupport
