#pragma once

#include "ipv4.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace qelmor {

// A parsed WireGuard client configuration; clientNumber 0 means "no configuration".
struct WgConfig {
    QByteArray privateKey; // 32 bytes
    quint32 address = 0;   // 10.0.0.N, host order
    int clientNumber = 0;
    QByteArray peerPublicKey; // 32 bytes
    QByteArray presharedKey;  // empty or 32 bytes
    QString endpointHost;
    quint16 endpointPort = 0;
    QList<Ipv4Prefix> allowedIps; // every IPv4 entry, file order, duplicates kept
    int persistentKeepalive = 0;

    // "host:port" for status and log texts.
    QString endpoint() const;
    // The accepted allowed IPs, in order, exact duplicates dropped: both the peer's allowed IPs
    // and the routes into the tunnel.
    QList<Ipv4Prefix> tunnelRoutes() const;
};

enum class ConfigKind { Client = 0, Router = 1, Unknown = 2 };

WgConfig parseWgConfig(const QString& text, QString* error);
QByteArray decodeWgKey(const QString& text);
QString wgPublicKey(const QByteArray& privateKey);
QString maskWgConfig(const QString& text);
enum class KeyRule { HideAll, KeepPublicKeys };
// The configuration's masking, and then every run of base64 that reads as a key (43 or more
// characters and "="), in whatever form it stands: "privkey: KEY", a bare key, a JSON value.
// KeepPublicKeys leaves a 44-character key after "PublicKey =" (or ":") on its line alone.
QString hideKeys(const QString& text, KeyRule rule = KeyRule::HideAll);
ConfigKind detectConfigKind(const QString& text);

} // namespace qelmor
