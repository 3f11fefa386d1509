#pragma once

#include "support/testsupport.h"

#include <QList>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A real WireGuard peer for tunnel tests: the hub of the field network in a namespace of its own,
// run by wireguard-go and set up with `wg`, reached over a veth pair from the caller's namespace.
namespace testsupport {

struct WgDumpPeer {
    QString publicKey;
    QString presharedKey; // "(none)" when there is none
    QString endpoint;     // "(none)", "a.b.c.d:port" or "[v6]:port"
    QSet<QString> allowedIps;
    qint64 handshake = 0;
    quint64 rx = 0;
    quint64 tx = 0;
    QString keepalive; // "off" or seconds
};

struct WgDump {
    bool ok = false;
    QString privateKey;
    QString publicKey;
    QList<WgDumpPeer> peers;
};

// `wg show IFNAME dump` (inside ns when it is not empty), parsed; ok false when wg fails.
WgDump wgDump(const QString& ifname, const QString& ns = {});

// The public key of a Base64 private key, from `wg pubkey`.
QString wgPubkey(const QString& privateKey);
// A fresh Base64 key from `wg genkey`.
QString wgGenkey();

class WgHub {
public:
    // Underlay: the caller's end kClientLink holds 198.51.100.1/24 and 2001:db8::1/64; the hub
    // answers on 198.51.100.2 and .3 and on 2001:db8::2, port kPort. Tunnel: the hub is wg0 with
    // 10.0.0.1/24 and accepts the client key pair below from 10.0.0.192/26 (every client number).
    static constexpr quint32 kUnderlay = 0xC6336402;  // 198.51.100.2
    static constexpr quint32 kUnderlay2 = 0xC6336403; // 198.51.100.3
    static constexpr quint32 kTunnel = 0x0A000001;    // 10.0.0.1
    static constexpr quint16 kPort = 51820;
    static constexpr char kClientLink[] = "qv0";
    static constexpr char kUnderlay6[] = "2001:db8::2";

    WgHub() = default;
    ~WgHub();
    WgHub(const WgHub&) = delete;
    WgHub& operator=(const WgHub&) = delete;

    // Needs root, /usr/bin/wireguard-go and wg; false with the reason in *why.
    bool start(QString* why);
    // Ends the hub's wireguard-go and deletes its namespace; the destructor does it too.
    void stop();

    const Netns& netns() const { return *m_ns; }
    // The hub's namespace, empty while it is not there.
    QString namespaceName() const { return m_ns ? m_ns->name() : QString(); }
    // The pid of its wireguard-go, 0 when none runs.
    qint64 pid() const { return m_daemon.processId(); }
    const QString& publicKey() const { return m_publicKey; }
    const QString& clientPrivateKey() const { return m_clientPrivate; }
    const QString& clientPublicKey() const { return m_clientPublic; }

    // The preshared key the hub expects of the client; empty for none.
    bool setPresharedKey(const QString& key, QString* why);
    // `wg ARGS...` inside the hub's namespace.
    bool wg(const QStringList& args, QString* why) const;
    WgDump dump() const { return wgDump(QStringLiteral("wg0"), m_ns ? m_ns->name() : QString()); }

private:
    bool writeKey(const QString& name, const QString& key, QString* path, QString* why);

    std::unique_ptr<Netns> m_ns;
    QProcess m_daemon;
    QTemporaryDir m_keys;
    QString m_publicKey;
    QString m_clientPrivate;
    QString m_clientPublic;
};

} // namespace testsupport
