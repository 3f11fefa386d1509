#include "entries.h"

#include "core/addressing.h"
#include "core/wgconfig.h"

#include <QStringList>

namespace fuzzentry {

using namespace qelmor;

namespace {

// 32 zero bytes: any key will do where the probes need one.
const QString kKey = QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");

// A configuration that lacks only its private key, and one that lacks only a preshared key: a
// line placed into them shows whether the parser reads that line as such a key.
QString privateKeyProbe(const QString& line) {
    return QStringLiteral("[Interface]\n%1\nAddress = 10.0.0.201\n[Peer]\nPublicKey = %2\n"
                          "Endpoint = h:1\nAllowedIPs = 10.0.0.0/24\n")
        .arg(line, kKey);
}

QString presharedKeyProbe(const QString& line) {
    return QStringLiteral("[Interface]\nPrivateKey = %2\nAddress = 10.0.0.201\n[Peer]\n"
                          "PublicKey = %2\nEndpoint = h:1\nAllowedIPs = 10.0.0.0/24\n%1\n")
        .arg(line, kKey);
}

bool isEmptyRecord(const WgConfig& c) {
    return c.privateKey.isEmpty() && c.address == 0 && c.clientNumber == 0 &&
           c.peerPublicKey.isEmpty() && c.presharedKey.isEmpty() && c.endpointHost.isEmpty() &&
           c.endpointPort == 0 && c.allowedIps.isEmpty() && c.persistentKeepalive == 0;
}

QString checkRecord(const WgConfig& c, const QString& error) {
    if (!error.isEmpty())
        return isEmptyRecord(c) ? QString() : QStringLiteral("refused with fields left: ") + error;
    if (c.privateKey.size() != 32 || c.peerPublicKey.size() != 32 ||
        (!c.presharedKey.isEmpty() && c.presharedKey.size() != 32))
        return QStringLiteral("accepted with a key of the wrong size");
    if (!isClientNumber(c.clientNumber) || c.address != (0x0A000000u | quint32(c.clientNumber)))
        return QStringLiteral("accepted with address %1").arg(ipv4ToString(c.address));
    if (c.endpointHost.isEmpty() || c.endpointPort == 0 || c.tunnelRoutes().isEmpty())
        return QStringLiteral("accepted without endpoint or routes");
    if (c.persistentKeepalive < 0 || c.persistentKeepalive > 65535)
        return QStringLiteral("accepted keep-alive %1").arg(c.persistentKeepalive);
    if (wgPublicKey(c.privateKey).size() != 44)
        return QStringLiteral("no public key for an accepted private key");
    return {};
}

} // namespace

QString wgconfig(const QByteArray& input) {
    const QString text = QString::fromUtf8(input);
    QString error;
    const WgConfig c = parseWgConfig(text, &error);
    if (const QString problem = checkRecord(c, error); !problem.isEmpty())
        return problem;
    detectConfigKind(text);

    const QString masked = maskWgConfig(text);
    if (maskWgConfig(masked) != masked)
        return QStringLiteral("masking a masked text changes it");
    const QStringList lines = text.split(QLatin1Char('\n'));
    const QStringList maskedLines = masked.split(QLatin1Char('\n'));
    if (lines.size() != maskedLines.size())
        return QStringLiteral("masking changed the number of lines");

    // No line that the parser takes as a private or preshared key keeps its key after masking.
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!lines.at(i).contains(QLatin1Char('=')))
            continue;
        if (!parseWgConfig(privateKeyProbe(lines.at(i)), nullptr).privateKey.isEmpty() &&
            !parseWgConfig(privateKeyProbe(maskedLines.at(i)), nullptr).privateKey.isEmpty())
            return QStringLiteral("line %1: private key left unmasked").arg(i + 1);
        if (!parseWgConfig(presharedKeyProbe(lines.at(i)), nullptr).presharedKey.isEmpty() &&
            !parseWgConfig(presharedKeyProbe(maskedLines.at(i)), nullptr).presharedKey.isEmpty())
            return QStringLiteral("line %1: preshared key left unmasked").arg(i + 1);
    }

    // With a stand-in key where the masking left its mark, an accepted configuration reads back
    // as itself: masking touched nothing but the two secrets.
    if (c.clientNumber == 0)
        return {};
    QString standIn = masked;
    standIn.replace(QLatin1String("(hidden)"), kKey);
    QString standInError;
    const WgConfig s = parseWgConfig(standIn, &standInError);
    if (!standInError.isEmpty())
        return QStringLiteral("masked text no longer parses: ") + standInError;
    const QByteArray zero(32, '\0');
    if (s.privateKey != zero)
        return QStringLiteral("private key not masked");
    if (s.presharedKey != (c.presharedKey.isEmpty() ? QByteArray() : zero))
        return QStringLiteral("preshared key not masked");
    if (s.address != c.address || s.peerPublicKey != c.peerPublicKey ||
        s.endpointHost != c.endpointHost || s.endpointPort != c.endpointPort ||
        s.allowedIps != c.allowedIps || s.persistentKeepalive != c.persistentKeepalive)
        return QStringLiteral("masking changed more than the keys");
    return {};
}

} // namespace fuzzentry
