/*
 * Builds a WireGuard hub in its own network namespace and reads WireGuard state back as structs.
 * Starting it goes in a fixed order: namespace, veth pair and addresses, keys, daemon, then the
 * tunnel's settings, each step relying on the ones before. A failed step returns at once and
 * leaves what was already made to stop(), which the destructor also calls. Changes to a running
 * hub go through wg(), which runs inside the namespace.
 */
#include "wghub.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace testsupport {

namespace {

const QString kProgram = QStringLiteral("/usr/bin/wireguard-go");

} // namespace

// The first line of the dump describes the interface and each later line one peer, with
// tab-separated fields. A failed command returns early with ok still false and no peers.
WgDump wgDump(const QString& ifname, const QString& ns) {
    QStringList argv{QStringLiteral("wg"), QStringLiteral("show"), ifname, QStringLiteral("dump")};
    if (!ns.isEmpty())
        argv =
            QStringList{QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), ns} +
            argv;
    const CommandResult r = run(argv);
    WgDump d;
    if (!r.ok())
        return d;
    // Trimming drops the final newline, which would otherwise give an empty last line.
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    const QList<QByteArray> device = lines.value(0).split('\t');
    d.privateKey = QString::fromLatin1(device.value(0));
    d.publicKey = QString::fromLatin1(device.value(1));
    for (int i = 1; i < lines.size(); ++i) {
        const QList<QByteArray> f = lines[i].split('\t');
        if (f.size() < 8)
            continue;
        WgDumpPeer p;
        p.publicKey = QString::fromLatin1(f[0]);
        p.presharedKey = QString::fromLatin1(f[1]);
        p.endpoint = QString::fromLatin1(f[2]);
        // A peer without allowed IPs shows "(none)", which leaves the set empty instead of holding
        // that word.
        if (f[3] != "(none)")
            for (const QByteArray& ip : f[3].split(','))
                p.allowedIps.insert(QString::fromLatin1(ip));
        // Seconds since the epoch, 0 while the peer has had no handshake.
        p.handshake = f[4].toLongLong();
        p.rx = f[5].toULongLong();
        p.tx = f[6].toULongLong();
        p.keepalive = QString::fromLatin1(f[7]);
        d.peers << p;
    }
    d.ok = true;
    return d;
}

// The key goes in through standard input, so it does not appear on the command line.
QString wgPubkey(const QString& privateKey) {
    return QString::fromLatin1(
        run({QStringLiteral("wg"), QStringLiteral("pubkey")}, 10000, privateKey.toLatin1() + '\n')
            .out.trimmed());
}

QString wgGenkey() {
    return QString::fromLatin1(run({QStringLiteral("wg"), QStringLiteral("genkey")}).out.trimmed());
}

WgHub::~WgHub() {
    stop();
}

// Asks the daemon to end, kills it after three seconds, and only then removes the link and the
// namespace it ran in. A second call finds no process and no namespace and does nothing.
void WgHub::stop() {
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.terminate();
        if (!m_daemon.waitForFinished(3000)) {
            m_daemon.kill();
            m_daemon.waitForFinished(3000);
        }
    }
    // A deleted namespace takes its links down only later, in the kernel's own time; ours is
    // deleted here so that it is gone when stop() returns.
    if (m_ns)
        run({"ip", "link", "del", QString::fromLatin1(kClientLink)});
    m_ns.reset();
}

// The file is closed, and so flushed, when f goes out of scope; wg must therefore read it only
// after this returns. Writing the same name again replaces the old key.
bool WgHub::writeKey(const QString& name, const QString& key, QString* path, QString* why) {
    *path = m_keys.filePath(name);
    QFile f(*path);
    if (!m_keys.isValid() || !f.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        f.write(key.toLatin1() + '\n') <= 0) {
        *why = QStringLiteral("cannot write %1").arg(*path);
        return false;
    }
    return true;
}

bool WgHub::wg(const QStringList& args, QString* why) const {
    return m_ns && m_ns->execOk(QStringList{QStringLiteral("wg")} + args, why);
}

// Needs a started hub, since the peer is picked by m_clientPublic. wg takes the key as a file
// path, not as text.
bool WgHub::setPresharedKey(const QString& key, QString* why) {
    QString path = QStringLiteral("/dev/null"); // wg's way of saying none
    if (!key.isEmpty() && !writeKey(QStringLiteral("psk"), key, &path, why))
        return false;
    return wg({QStringLiteral("set"), QStringLiteral("wg0"), QStringLiteral("peer"), m_clientPublic,
               QStringLiteral("preshared-key"), path},
              why);
}

bool WgHub::start(QString* why) {
    if (!QFileInfo(kProgram).isExecutable()) {
        *why = QStringLiteral("wireguard-go is not installed");
        return false;
    }
    if (findSystemProgram(QStringLiteral("wg")).isEmpty()) {
        *why = QStringLiteral("wg (wireguard-tools) is not installed");
        return false;
    }
    m_ns = std::make_unique<Netns>(QStringLiteral("hub"));
    if (!m_ns->isValid()) {
        *why = QStringLiteral("cannot make the hub's namespace");
        return false;
    }
    const QString link = QString::fromLatin1(kClientLink);
    // The chain stops at the first failure, whose reason is then in *why. nodad skips duplicate
    // address detection, so the IPv6 addresses are usable without waiting for it.
    if (!makeVeth(link, {}, QStringLiteral("qv1"), m_ns->name(), why) ||
        !runOk({"ip", "addr", "add", "198.51.100.1/24", "dev", link}, why) ||
        !runOk({"ip", "addr", "add", "2001:db8::1/64", "dev", link, "nodad"}, why) ||
        !m_ns->execOk({"ip", "addr", "add", "198.51.100.2/24", "dev", "qv1"}, why) ||
        !m_ns->execOk({"ip", "addr", "add", "198.51.100.3/24", "dev", "qv1"}, why) ||
        !m_ns->execOk({"ip", "addr", "add", "2001:db8::2/64", "dev", "qv1", "nodad"}, why))
        return false;

    const QString hubPrivate = wgGenkey();
    m_clientPrivate = wgGenkey();
    m_publicKey = wgPubkey(hubPrivate);
    m_clientPublic = wgPubkey(m_clientPrivate);
    // A key is 32 bytes, which Base64 writes as 44 characters: 11 groups of 4, padding included.
    if (m_publicKey.size() != 44 || m_clientPublic.size() != 44) {
        *why = QStringLiteral("wg genkey / wg pubkey gave no keys");
        return false;
    }
    QString keyFile;
    if (!writeKey(QStringLiteral("hub.key"), hubPrivate, &keyFile, why))
        return false;

    // -f keeps it in the foreground, so that the process we started is the daemon itself.
    m_daemon.setProgram(QStringLiteral("ip"));
    // ip netns exec replaces itself with the command, so pid() and terminate() reach wireguard-go
    // and not a wrapper.
    m_daemon.setArguments({"netns", "exec", m_ns->name(), kProgram, "-f", "wg0"});
    m_daemon.setStandardOutputFile(QProcess::nullDevice());
    m_daemon.setStandardErrorFile(QProcess::nullDevice());
    m_daemon.start();
    if (!m_daemon.waitForStarted(5000)) {
        *why = QStringLiteral("wireguard-go did not start in the hub");
        return false;
    }
    QElapsedTimer t;
    t.start();
    // A started process does not yet mean that wg0 exists, so this polls for up to five seconds.
    // After a timeout the wg call below fails and reports the reason.
    while (!m_ns->exec({"wg", "show", "wg0"}).ok() && t.elapsed() < 5000)
        QTest::qWait(20);
    return wg({"set", "wg0", "private-key", keyFile, "listen-port", QString::number(kPort), "peer",
               m_clientPublic, "allowed-ips", "10.0.0.192/26"},
              why) &&
           m_ns->execOk({"ip", "addr", "add", "10.0.0.1/24", "dev", "wg0"}, why) &&
           m_ns->execOk({"ip", "link", "set", "wg0", "up"}, why);
}

} // namespace testsupport
