/*
 * Drives the helper as a child process and reads back what it did to the kernel. Commands go to
 * the child as JSON lines; its answers come back through collect(), which sorts them into one
 * newest status and a growing list of other events, and the wait functions poll those two stores
 * while the test's event loop keeps running. The free functions read routes, addresses, filters
 * and processes from the system itself, so a check need not rely on what the helper reports.
 * Session joins both: the network must be up before a helper starts, and a start command must be
 * answered before a configuration is imported.
 */
#include "e2e.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTest>
#include <QUrl>

#include <csignal>
#include <net/if.h>
#include <sys/stat.h>

namespace e2e {

namespace {

const QString kIp = QStringLiteral("ip");

// stat() follows the /proc link to the namespace itself, so two processes share a network
// namespace when their inode numbers agree. A process that has ended gives 0.
quint64 netnsInode(const QString& pid) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(QStringLiteral("/proc/%1/ns/net").arg(pid));
    return stat(path.constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

} // namespace

Helper::Helper(const QString& baseDir)
    : m_base(baseDir) {}

// m_process is declared before the buffers collect() fills, so it is destroyed after them. Ending
// the child here, while they still exist, keeps its late output from reaching destroyed members.
Helper::~Helper() {
    if (m_process && isRunning())
        kill();
}

QString Helper::runtimeDir() const {
    return m_base + QStringLiteral("/run");
}

QString Helper::dataDir() const {
    return m_base + QStringLiteral("/data");
}

// Everything an earlier run left is cleared first, or an old event or status could satisfy a wait
// meant for the new process. The text in why is written only on failure.
bool Helper::start(QString* why) {
    m_process = std::make_unique<QProcess>();
    m_pending.clear();
    m_err.clear();
    m_events.clear();
    m_lastStatus = {};
    m_statusCount = 0;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QELMOR_CLIENT_RUNTIME_DIR"), runtimeDir());
    env.insert(QStringLiteral("QELMOR_CLIENT_DATA_DIR"), dataDir());
    // The bench's links are veth pairs; without this none of them counts as wired.
    env.insert(QStringLiteral("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS"), QStringLiteral("1"));
    // Never the machine's own bus (its NetworkManager): a socket nobody listens on.
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"),
               QStringLiteral("unix:path=") + m_base + QStringLiteral("/nobus"));
    m_process->setProcessEnvironment(env);
    // Connected before the process starts, so no early output is missed. With the process as
    // context object the connection ends together with it.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(),
                     [this] { collect(); });
    m_process->start(QStringLiteral(QELMOR_HELPER), {});
    if (!m_process->waitForStarted(5000)) {
        *why = QStringLiteral("cannot start the helper: ") + m_process->errorString();
        return false;
    }
    // Kept apart because QProcess gives 0 for the pid once the process has ended.
    m_pid = m_process->processId();
    return true;
}

// Compact JSON holds no raw line break, so the added newline marks the end of one command. write()
// only queues the bytes; the wait pushes them out, for at most 3 seconds.
void Helper::send(const QJsonObject& command) {
    m_process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    m_process->waitForBytesWritten(3000);
}

// The command carries no "id", so its answer is found under id 0.
void Helper::sendStart(const QUrl& server, bool connect) {
    send({{"cmd", "start"},
          {"server", server.toString()},
          {"radioMode", "auto"},
          {"radioNic", ""},
          {"connect", connect}});
}

// Runs from the read signal and from the waits, so it must cope with output cut anywhere. With
// {"evt":"log"}, a newline and then {"evt":"st in the buffer, one event is stored and the last 10
// bytes stay in m_pending until the rest of their line arrives.
void Helper::collect() {
    if (!m_process)
        return;
    m_pending += m_process->readAllStandardOutput();
    m_err += m_process->readAllStandardError();
    // Cutting to half the limit leaves room for another 100000 bytes before the next cut, so a
    // talkative helper does not cause a copy at every read. The newest text survives, which is the
    // part report() shows.
    if (m_err.size() > 200000)
        m_err = m_err.right(100000);
    int nl;
    while ((nl = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(nl).trimmed();
        m_pending.remove(0, nl + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        // Blank lines and plain text do not parse to an object and are dropped, so stray output
        // cannot end up among the events.
        if (!doc.isObject())
            continue;
        const QJsonObject e = doc.object();
        if (e.value(QLatin1String("evt")).toString() == QLatin1String("status")) {
            // Status objects come every second; only the newest is kept.
            m_lastStatus = e;
            // The count tells "no status yet" from a status that happens to lack the keys a caller
            // looks for.
            ++m_statusCount;
        } else {
            m_events << e;
        }
    }
}

// The condition is tested before any waiting, so one that already holds returns at once.
// Collecting inside the test lets done() see output that has reached QProcess.
bool Helper::waitFor(const std::function<bool()>& done, int timeoutMs) {
    return QTest::qWaitFor(
        [&] {
            collect();
            return done();
        },
        timeoutMs);
}

// A status received before the call counts too. To wait for a change, fits must reject the state
// from before it.
bool Helper::waitForStatus(const std::function<bool(const QJsonObject&)>& fits, int timeoutMs) {
    return waitFor([&] { return m_statusCount > 0 && fits(m_lastStatus); }, timeoutMs);
}

QStringList Helper::logs() const {
    QStringList out;
    for (const QJsonObject& e : m_events)
        if (e.value(QLatin1String("evt")).toString() == QLatin1String("log"))
            out << e.value(QLatin1String("level")).toString() + QLatin1Char(' ') +
                       e.value(QLatin1String("msg")).toString();
    return out;
}

// Searches the joined "level msg" text of the whole run, so part may include the level, and a line
// logged long before the call also matches.
bool Helper::hasLog(const QString& part) const {
    for (const QString& l : logs())
        if (l.contains(part))
            return true;
    return false;
}

bool Helper::waitForLog(const QString& part, int timeoutMs) {
    return waitFor([&] { return hasLog(part); }, timeoutMs);
}

// A missing "id" reads as 0. The first match wins and events are kept for the whole run, so a
// reused id would return the older answer; importConfig() therefore takes a new number each time.
QJsonObject Helper::result(const QString& cmd, int id) const {
    for (const QJsonObject& e : m_events)
        if (e.value(QLatin1String("evt")).toString() == QLatin1String("result") &&
            e.value(QLatin1String("cmd")).toString() == cmd &&
            e.value(QLatin1String("id")).toInt(0) == id)
            return e;
    return {};
}

bool Helper::waitForResult(const QString& cmd, int id, int timeoutMs) {
    return waitFor([&] { return !result(cmd, id).isEmpty(); }, timeoutMs);
}

// Success needs three things: the process ends within 20 seconds, it ends normally with code 0,
// and "stopped" is its last event. Status objects may follow "stopped" without harm, as they are
// stored elsewhere.
bool Helper::stop(QString* why) {
    send({{"cmd", "stop"}});
    const bool ended = waitFor([this] { return !isRunning(); }, 20000);
    // Takes what is still buffered after the exit, so that last() below really is the final event.
    collect();
    if (!ended) {
        *why = QStringLiteral("the helper did not end within 20 s after \"stop\"");
        kill();
        return false;
    }
    const bool stopped =
        !m_events.isEmpty() &&
        m_events.last().value(QLatin1String("evt")).toString() == QLatin1String("stopped");
    if (m_process->exitStatus() != QProcess::NormalExit || m_process->exitCode() != 0 || !stopped) {
        *why = QStringLiteral("after \"stop\": exit %1, last event %2")
                   .arg(m_process->exitCode())
                   .arg(m_events.isEmpty()
                            ? QString()
                            : QString::fromUtf8(
                                  QJsonDocument(m_events.last()).toJson(QJsonDocument::Compact)));
        return false;
    }
    return true;
}

// The pid must be above 0, since the system call with 0 would signal the test's own process group.
// Waiting afterwards reaps the child, and the final collect() keeps its last output for report().
void Helper::kill() {
    if (!m_process)
        return;
    if (m_pid > 0 && isRunning())
        ::kill(pid_t(m_pid), SIGKILL);
    m_process->waitForFinished(5000);
    collect();
}

QByteArray Helper::report() const {
    QByteArray out = "--- helper events (last 30):\n";
    // With 42 events the loop runs from 12 to 41; with fewer than 30, qMax keeps the start at 0.
    for (qsizetype i = qMax<qsizetype>(0, m_events.size() - 30); i < m_events.size(); ++i)
        out += QJsonDocument(m_events.at(i)).toJson(QJsonDocument::Compact).left(400) + '\n';
    out += "--- last status:\n" +
           QJsonDocument(m_lastStatus).toJson(QJsonDocument::Compact).left(3000) + '\n';
    out += "--- stderr:\n" + m_err.right(2000);
    return out;
}

QString KernelRoute::text() const {
    QString t = dst;
    if (!gateway.isEmpty())
        t += QStringLiteral(" via ") + gateway;
    return t + QStringLiteral(" dev %1 metric %2 proto %3").arg(dev).arg(metric).arg(protocol);
}

QList<KernelRoute> routes(const QString& proto) {
    QList<KernelRoute> out;
    // -N: protocols as numbers (ip 6.1 calls 99 "openr").
    for (const QJsonValue& v :
         testsupport::ipJson({QStringLiteral("-N"), QStringLiteral("-4"), QStringLiteral("route"),
                              QStringLiteral("show")})
             .array()) {
        const QJsonObject o = v.toObject();
        KernelRoute r;
        r.dst = o.value(QLatin1String("dst")).toString();
        r.gateway = o.value(QLatin1String("gateway")).toString();
        r.dev = o.value(QLatin1String("dev")).toString();
        r.metric = o.value(QLatin1String("metric")).toInt(0);
        // ip leaves the protocol out for "boot" routes, such as those made by a plain "ip route
        // add", and their number is 3. Without this default a search for "3" would miss them.
        r.protocol = o.value(QLatin1String("protocol")).toString(QStringLiteral("3"));
        if (proto.isEmpty() || r.protocol == proto)
            out << r;
    }
    return out;
}

QStringList routeTexts(const QList<KernelRoute>& list) {
    QStringList out;
    for (const KernelRoute& r : list)
        out << r.text();
    return out;
}

QStringList addresses(const QString& ifname) {
    QStringList out;
    for (const QJsonValue& v :
         testsupport::ipJson({QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("show"),
                              QStringLiteral("dev"), ifname})
             .array())
        for (const QJsonValue& a : v.toObject().value(QLatin1String("addr_info")).toArray()) {
            const QJsonObject o = a.toObject();
            out << o.value(QLatin1String("local")).toString() + QLatin1Char('/') +
                       QString::number(o.value(QLatin1String("prefixlen")).toInt());
        }
    return out;
}

bool linkExists(const QString& ifname) {
    return QFileInfo::exists(QStringLiteral("/sys/class/net/") + ifname);
}

int ifindexOf(const QString& ifname) {
    return int(if_nametoindex(ifname.toLocal8Bit().constData()));
}

int rpFilter(const QString& ifname) {
    QFile f(QStringLiteral("/proc/sys/net/ipv4/conf/%1/rp_filter").arg(ifname));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    bool ok = false;
    // toInt() gives 0 for unreadable text, and 0 is also a real setting (filter off), so ok has to
    // decide.
    const int v = f.readAll().trimmed().toInt(&ok);
    return ok ? v : -1;
}

bool setRpFilter(const QString& ifname, int value) {
    QFile f(QStringLiteral("/proc/sys/net/ipv4/conf/%1/rp_filter").arg(ifname));
    return f.open(QIODevice::WriteOnly) && f.write(QByteArray::number(value)) > 0;
}

QString stateOf(const QJsonObject& status) {
    return status.value(QLatin1String("state")).toString();
}

QJsonObject boardOf(const QJsonObject& status, const QString& prefix) {
    for (const QJsonValue& v : status.value(QLatin1String("boards")).toArray())
        if (v.toObject().value(QLatin1String("prefix")).toString() == prefix)
            return v.toObject();
    return {};
}

// Matches by the resolved program file, not by process name, and then by namespace, so a daemon
// serving another namespace on the same machine is left alone.
QList<qint64> tunnelDaemons() {
    const quint64 own = netnsInode(QStringLiteral("self"));
    const QString program = QFileInfo(QStringLiteral("/usr/bin/wireguard-go")).canonicalFilePath();
    QList<qint64> out;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool num = false;
        const qint64 pid = e.toLongLong(&num);
        if (!num)
            continue;
        const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(e)).canonicalFilePath();
        // Processes whose exe link cannot be resolved, such as kernel threads, give an empty path.
        // If wireguard-go is not installed, program is empty as well, and without the first test
        // the two would match.
        if (!program.isEmpty() && exe == program && netnsInode(e) == own)
            out << pid;
    }
    return out;
}

void removeLeftoverTunnel() {
    // Listed before the interface goes, because the pids are needed afterwards to see whether
    // those daemons really end.
    const QList<qint64> daemons = tunnelDaemons();
    // wireguard-go ends by itself once its interface is gone.
    if (linkExists(QStringLiteral("qelmor")))
        testsupport::run(
            {kIp, QStringLiteral("link"), QStringLiteral("del"), QStringLiteral("qelmor")});
    for (qint64 pid : daemons) {
        const QString proc = QStringLiteral("/proc/%1").arg(pid);
        // Each daemon gets 3 seconds to end by itself, then SIGKILL and up to 3 more for its /proc
        // entry to disappear. A daemon that has already gone passes at once.
        if (!QTest::qWaitFor([&] { return !QFileInfo::exists(proc); }, 3000)) {
            ::kill(pid_t(pid), SIGKILL);
            [[maybe_unused]] const bool gone =
                QTest::qWaitFor([&] { return !QFileInfo::exists(proc); }, 3000);
        }
    }
}

QString routeTo(const QString& dst) {
    const QJsonArray a = testsupport::ipJson({QStringLiteral("-4"), QStringLiteral("route"),
                                              QStringLiteral("get"), dst})
                             .array();
    if (a.isEmpty())
        return {};
    const QJsonObject o = a.first().toObject();
    const QString gw = o.value(QLatin1String("gateway")).toString();
    return (gw.isEmpty() ? QString() : QStringLiteral("via ") + gw + QLatin1Char(' ')) +
           QStringLiteral("dev ") + o.value(QLatin1String("dev")).toString();
}

QString radioAddress() {
    return QStringLiteral("172.16.0.%1/24").arg(kClient);
}

// The order matters: the radio link's filter can be set only once the network has made the link. A
// failure undoes nothing here; that is left to tearDown(), which the destructor also calls.
bool Session::setUp(const testsupport::FieldNet::Options& options, QString* why) {
    radio = options.radioInterface;
    m_dir = std::make_unique<QTemporaryDir>();
    if (!m_dir->isValid()) {
        *why = QStringLiteral("no temporary directory");
        return false;
    }
    if (!net.setUp(options, why))
        return false;
    // Read back because setRpFilter() reports bytes handed to QFile's buffer, which does not prove
    // that the kernel took the value.
    if (!setRpFilter(radio, 1) || rpFilter(radio) != 1) {
        *why = QStringLiteral("cannot set the reverse-path filter of ") + radio;
        return false;
    }
    return true;
}

// The helper goes first, so nothing puts back what the next steps remove, and its directory goes
// last. A killed helper cleans up nothing itself, hence the explicit removal of tunnel and routes.
// In a suite this runs again from the destructor, so each step must cope with having nothing left
// to do.
void Session::tearDown() {
    if (helper && helper->isRunning())
        helper->kill();
    helper.reset();
    removeLeftoverTunnel();
    testsupport::run({kIp, QStringLiteral("route"), QStringLiteral("flush"),
                      QStringLiteral("proto"), QStringLiteral("99")});
    net.tearDown();
    m_dir.reset();
}

bool Session::startHelper(QString* why, bool connect) {
    // Assigning destroys any earlier Helper, which kills its process, before the new one starts;
    // two never run over the same directories.
    helper = std::make_unique<Helper>(m_dir->path());
    if (!helper->start(why))
        return false;
    helper->sendStart(net.enrollUrl(), connect);
    // Waits for the answer to arrive, whatever its "ok" says.
    if (!helper->waitForResult(QStringLiteral("start"), 0, 20000)) {
        *why = QStringLiteral("no result for \"start\"\n") + QString::fromUtf8(helper->report());
        return false;
    }
    return true;
}

bool Session::importConfig(QString* why, const QStringList& extraAllowed) {
    const int id = m_nextId++;
    QString conf = net.clientConfig(kClient);
    if (!extraAllowed.isEmpty()) {
        const QString key = QStringLiteral("AllowedIPs = ");
        const int at = conf.indexOf(key);
        if (at < 0) {
            *why = QStringLiteral("the bench's configuration has no AllowedIPs line");
            return false;
        }
        conf.insert(at + key.size(),
                    extraAllowed.join(QStringLiteral(", ")) + QStringLiteral(", "));
    }
    helper->send({{"cmd", "import"}, {"conf", conf}, {"id", id}});
    // An answer without "ok" counts as a refusal, just like no answer within 10 seconds.
    if (!helper->waitForResult(QStringLiteral("import"), id, 10000) ||
        !helper->result(QStringLiteral("import"), id).value(QLatin1String("ok")).toBool()) {
        *why = QStringLiteral("import refused\n") + QString::fromUtf8(helper->report());
        return false;
    }
    return true;
}

bool Session::connectHelper(QString* why) {
    // Stops at the first step that fails, so why holds that step's message.
    return startHelper(why) && importConfig(why) && waitConnected(why);
}

bool Session::waitConnected(QString* why, int timeoutMs) {
    const bool ok = helper->waitForStatus(
        [](const QJsonObject& s) {
            // Both conditions must hold in the same status object. A status without "wg" reads as
            // not alive, so the wait goes on.
            return stateOf(s) == QLatin1String("connected") && s.value(QLatin1String("wg"))
                                                                   .toObject()
                                                                   .value(QLatin1String("vpnAlive"))
                                                                   .toBool();
        },
        timeoutMs);
    if (!ok)
        *why = QStringLiteral("not connected within %1 ms\n").arg(timeoutMs) +
               QString::fromUtf8(helper->report());
    return ok;
}

// Meant for the time between the helper's end and tearDown(): it needs the radio link still there,
// and the Helper object for the path of runtime.json.
QString Session::leftovers() const {
    QStringList out;
    const QStringList owned = routeTexts(routes(QStringLiteral("99")));
    if (!owned.isEmpty())
        out << QStringLiteral("routes of protocol 99: ") + owned.join(QStringLiteral(", "));
    for (const QString& a : addresses(radio))
        if (a.startsWith(QLatin1String("172.16.0.")))
            out << QStringLiteral("radio address %1 on %2").arg(a, radio);
    // 1 is the value setUp() wrote, so anything else means the earlier setting was not put back.
    // An unreadable filter gives -1 and is reported too.
    if (rpFilter(radio) != 1)
        out << QStringLiteral("rp_filter of %1 is %2, not 1").arg(radio).arg(rpFilter(radio));
    if (linkExists(QStringLiteral("qelmor")))
        out << QStringLiteral("interface qelmor");
    if (!tunnelDaemons().isEmpty())
        out << QStringLiteral("wireguard-go still running");
    if (helper && QFileInfo::exists(helper->runtimeDir() + QStringLiteral("/runtime.json")))
        out << QStringLiteral("runtime.json");
    return out.join(QStringLiteral("; "));
}

} // namespace e2e
