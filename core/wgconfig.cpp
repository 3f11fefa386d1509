#include "wgconfig.h"

#include "addressing.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <sodium.h>

namespace qelmor {

namespace {

enum class Section { None, Interface, Peer };

// A key line as the parser reads it: comment cut, blanks trimmed, "key = value".
struct KeyLine {
    bool isKey = false;
    QString key; // lower case
    QString value;
};

QString stripComment(const QString& line) {
    const int hash = line.indexOf(QLatin1Char('#'));
    return (hash < 0 ? line : line.left(hash)).trimmed();
}

KeyLine readKeyLine(const QString& stripped) {
    KeyLine k;
    if (stripped.isEmpty() || stripped.startsWith(QLatin1Char('[')))
        return k;
    const int eq = stripped.indexOf(QLatin1Char('='));
    if (eq <= 0)
        return k;
    k.isKey = true;
    k.key = stripped.left(eq).trimmed().toLower();
    k.value = stripped.mid(eq + 1).trimmed();
    return k;
}

enum class EndpointCheck { Ok, Invalid, Ipv6 };

// A host name: dot-separated labels of letters, digits and inner hyphens; a dotted IPv4
// address is one too.
bool isHostName(const QString& h) {
    static const QRegularExpression hostRe(QStringLiteral("^[A-Za-z0-9.-]{1,253}$"));
    if (!hostRe.match(h).hasMatch())
        return false;
    for (const QStringView label : QStringView(h).split(QLatin1Char('.'))) {
        if (label.isEmpty() || label.startsWith(QLatin1Char('-')) ||
            label.endsWith(QLatin1Char('-')))
            return false;
    }
    return true;
}

EndpointCheck parseEndpoint(const QString& value, QString* host, quint16* port) {
    const int colon = value.lastIndexOf(QLatin1Char(':'));
    if (colon < 1)
        return EndpointCheck::Invalid;
    const QString h = value.left(colon).trimmed();
    // A bracketed literal, or a bare one whose last group was taken for the port.
    if ((h.startsWith(QLatin1Char('[')) && h.endsWith(QLatin1Char(']'))) ||
        h.contains(QLatin1Char(':')))
        return EndpointCheck::Ipv6;
    if (!isHostName(h))
        return EndpointCheck::Invalid;
    bool ok = false;
    const uint p = value.mid(colon + 1).trimmed().toUInt(&ok, 10);
    if (!ok || p < 1 || p > 65535)
        return EndpointCheck::Invalid;
    *host = h;
    *port = static_cast<quint16>(p);
    return EndpointCheck::Ok;
}

// The mask's rule for one line (without its line end): the value of a key line of either
// secret becomes "(hidden)", as the parser would read the line (Unicode blanks trimmed, comment
// cut, any case).
QString maskLine(const QString& line, bool markEmpty = true) {
    const KeyLine kv = readKeyLine(stripComment(line));
    if (!kv.isKey ||
        (kv.key != QLatin1String("privatekey") && kv.key != QLatin1String("presharedkey")))
        return line;
    int pos = line.indexOf(QLatin1Char('=')) + 1;
    while (pos < line.size() && line.at(pos).isSpace())
        ++pos;
    // A CR piece with nothing after the sign has no key to hide: marking it would make a second
    // masking differ from the first.
    if (pos == line.size() && !markEmpty)
        return line;
    // CRs that end the line stay, so that masking keeps the text's line ends.
    qsizetype end = line.size();
    while (end > pos && line.at(end - 1) == QLatin1Char('\r'))
        --end;
    return line.left(pos) + QStringLiteral("(hidden)") + line.mid(end);
}

// Text of the configuration that an error message quotes. The parser cuts lines at LF only, so
// a quote may hold further lines after a CR (or a whole configuration flattened into one line):
// it is masked like the configuration, and whatever in it could be a key is hidden as well.
QString quote(const QString& text) {
    return hideKeys(text);
}

WgConfig fail(QString* error, const QString& message) {
    if (error)
        *error = message;
    return {};
}

} // namespace

QString WgConfig::endpoint() const {
    return QStringLiteral("%1:%2").arg(endpointHost).arg(endpointPort);
}

QList<Ipv4Prefix> WgConfig::tunnelRoutes() const {
    // A set for the repeats: a configuration may list thousands of prefixes.
    QList<Ipv4Prefix> routes;
    QSet<Ipv4Prefix> seen;
    seen.reserve(allowedIps.size());
    for (const Ipv4Prefix& p : allowedIps) {
        if (isAcceptedPrefix(p) && !seen.contains(p)) {
            seen.insert(p);
            routes.append(p);
        }
    }
    return routes;
}

QByteArray decodeWgKey(const QString& text) {
    const QString t = text.trimmed();
    if (t.size() != 44 || !t.endsWith(QLatin1Char('=')))
        return {};
    const auto decoded =
        QByteArray::fromBase64Encoding(t.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 32)
        return {};
    return decoded.decoded;
}

QString wgPublicKey(const QByteArray& privateKey) {
    if (privateKey.size() != crypto_scalarmult_SCALARBYTES)
        return {};
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        return {};
    unsigned char pub[crypto_scalarmult_BYTES];
    // X25519 clamps the scalar itself.
    if (crypto_scalarmult_base(pub,
                               reinterpret_cast<const unsigned char*>(privateKey.constData())) != 0)
        return {};
    const QByteArray b64 = QByteArray(reinterpret_cast<const char*>(pub), sizeof pub).toBase64();
    sodium_memzero(pub, sizeof pub);
    return QString::fromLatin1(b64);
}

WgConfig parseWgConfig(const QString& text, QString* error) {
    WgConfig c;
    Section section = Section::None;
    int peers = 0;
    bool haveAddress = false;

    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    for (int i = 0; i < lines.size(); ++i) {
        const int lineNo = i + 1;
        const QString line = stripComment(lines.at(i));
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (line.compare(QLatin1String("[Interface]"), Qt::CaseInsensitive) == 0) {
                section = Section::Interface;
            } else if (line.compare(QLatin1String("[Peer]"), Qt::CaseInsensitive) == 0) {
                section = Section::Peer;
                ++peers;
            } else {
                return fail(
                    error,
                    QStringLiteral("line %1: unknown section %2").arg(lineNo).arg(quote(line)));
            }
            continue;
        }
        const KeyLine kv = readKeyLine(line);
        if (!kv.isKey)
            return fail(error, QStringLiteral("line %1: expected key = value").arg(lineNo));
        if (section == Section::None)
            return fail(error, QStringLiteral("line %1: key outside of a section").arg(lineNo));

        if (section == Section::Interface) {
            if (kv.key == QLatin1String("privatekey")) {
                c.privateKey = decodeWgKey(kv.value);
                if (c.privateKey.isEmpty())
                    return fail(error, QStringLiteral("PrivateKey is not a valid key"));
            } else if (kv.key == QLatin1String("address")) {
                const QStringList parts = kv.value.split(QLatin1Char(','), Qt::KeepEmptyParts);
                for (const QString& raw : parts) {
                    const QString part = raw.trimmed();
                    if (part.contains(QLatin1Char(':')))
                        continue;
                    if (haveAddress)
                        return fail(error, QStringLiteral("more than one IPv4 Address"));
                    // The length is not used, but one that is no length marks a broken line.
                    const Ipv4Prefix p = Ipv4Prefix::parse(part.section(QLatin1Char('/'), 0, 0));
                    if (!p.isValid() || !Ipv4Prefix::parse(part).isValid())
                        return fail(error, QStringLiteral("line %1: Address %2 is invalid")
                                               .arg(lineNo)
                                               .arg(quote(part)));
                    haveAddress = true;
                    c.address = p.addr;
                    c.clientNumber = clientNumberFromWgAddress(part);
                }
            }
            continue;
        }

        // Peer section.
        if (peers > 1)
            return fail(error, QStringLiteral("more than one [Peer]"));
        if (kv.key == QLatin1String("publickey")) {
            c.peerPublicKey = decodeWgKey(kv.value);
            if (c.peerPublicKey.isEmpty())
                return fail(error, QStringLiteral("PublicKey is not a valid key"));
        } else if (kv.key == QLatin1String("presharedkey")) {
            c.presharedKey = decodeWgKey(kv.value);
            if (c.presharedKey.isEmpty())
                return fail(error, QStringLiteral("PresharedKey is not a valid key"));
        } else if (kv.key == QLatin1String("endpoint")) {
            const EndpointCheck check = parseEndpoint(kv.value, &c.endpointHost, &c.endpointPort);
            if (check == EndpointCheck::Ipv6)
                return fail(error,
                            QStringLiteral("line %1: Endpoint %2: IPv6 endpoints are not supported")
                                .arg(lineNo)
                                .arg(quote(kv.value)));
            if (check == EndpointCheck::Invalid)
                return fail(error, QStringLiteral("line %1: Endpoint %2 is invalid")
                                       .arg(lineNo)
                                       .arg(quote(kv.value)));
        } else if (kv.key == QLatin1String("allowedips")) {
            const QStringList parts = kv.value.split(QLatin1Char(','), Qt::KeepEmptyParts);
            for (const QString& raw : parts) {
                const QString part = raw.trimmed();
                if (part.isEmpty() || part.contains(QLatin1Char(':')))
                    continue;
                const Ipv4Prefix p = Ipv4Prefix::parse(part);
                if (!p.isValid())
                    return fail(error,
                                QStringLiteral("AllowedIPs entry %1 is invalid").arg(quote(part)));
                c.allowedIps.append(p);
            }
        } else if (kv.key == QLatin1String("persistentkeepalive")) {
            if (kv.value.compare(QLatin1String("off"), Qt::CaseInsensitive) == 0) {
                c.persistentKeepalive = 0;
            } else {
                bool ok = false;
                const int v = kv.value.toInt(&ok, 10);
                if (!ok || v < 0 || v > 65535)
                    return fail(error, QStringLiteral("PersistentKeepalive is invalid"));
                c.persistentKeepalive = v;
            }
        }
    }

    if (c.privateKey.isEmpty())
        return fail(error, QStringLiteral("no PrivateKey"));
    if (!haveAddress)
        return fail(error, QStringLiteral("no IPv4 Address"));
    if (c.clientNumber == 0)
        return fail(error, QStringLiteral("Address %1 is not a client address (10.0.0.%2\u2013%3)")
                               .arg(ipv4ToString(c.address))
                               .arg(kFirstClientNumber)
                               .arg(kLastClientNumber));
    if (peers != 1)
        return fail(error, QStringLiteral("exactly one [Peer] is required"));
    if (c.peerPublicKey.isEmpty())
        return fail(error, QStringLiteral("no peer PublicKey"));
    if (c.endpointHost.isEmpty())
        return fail(error, QStringLiteral("no Endpoint"));
    if (c.tunnelRoutes().isEmpty())
        return fail(error, QStringLiteral("AllowedIPs contain none of the QELMOR networks"));

    if (error && !error->isEmpty())
        *error = QString();
    return c;
}

namespace {

QString maskLines(const QString& text, bool crEndsLine) {
    QString out;
    out.reserve(text.size());
    qsizetype start = 0;
    for (qsizetype i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text.at(i) != QLatin1Char('\n') &&
            (!crEndsLine || text.at(i) != QLatin1Char('\r')))
            continue;
        out += maskLine(text.mid(start, i - start), !crEndsLine);
        if (i < text.size())
            out += text.at(i);
        start = i + 1;
    }
    return out;
}

} // namespace

QString maskWgConfig(const QString& text) {
    // Hide exactly the lines the parser would take as a key line of either secret, whatever
    // section they stand in: first by the parser's own lines, which end at LF only and keep a
    // CR inside them ("PrivateKey\r= ..." is a key line to it); then with a CR ending a line
    // as well, so that a stray CR cannot hide a key line inside another line.
    return maskLines(maskLines(text, false), true);
}

QString hideKeys(const QString& text, KeyRule rule) {
    // Neither a key line nor a key without "=": nothing to hide, and status texts come by the
    // hundred each second.
    if (!text.contains(QLatin1Char('=')))
        return text;
    // No bounds around it: a key glued to the next word ("...=Address") or the word before is
    // still a key. Longer runs go whole, so no part of a key stays beside the mark.
    static const QRegularExpression keyRe(QStringLiteral("[A-Za-z0-9+/]{43,}="));
    // A peer's public key named as such, the way a configuration names it.
    static const QRegularExpression publicRe(QStringLiteral("publickey\\s*[=:]\\s*\"?$"),
                                             QRegularExpression::CaseInsensitiveOption);
    const QString masked = maskWgConfig(text);
    QString out;
    qsizetype from = 0;
    QRegularExpressionMatchIterator it = keyRe.globalMatch(masked);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const qsizetype start = m.capturedStart();
        if (rule == KeyRule::KeepPublicKeys && m.capturedLength() == 44) {
            const qsizetype lineStart = masked.lastIndexOf(QLatin1Char('\n'), start) + 1;
            const QString before = masked.mid(lineStart, start - lineStart);
            if (publicRe.match(before).hasMatch())
                continue;
        }
        out += QStringView(masked).mid(from, start - from);
        out += QStringLiteral("(hidden)");
        from = m.capturedEnd();
    }
    if (from == 0)
        return masked;
    out += QStringView(masked).mid(from);
    return out;
}

ConfigKind detectConfigKind(const QString& text) {
    static const QRegularExpression routerRe(QStringLiteral("^\\s*ROUTER_NUM\\s*="),
                                             QRegularExpression::MultilineOption);
    static const QRegularExpression clientRe(QStringLiteral("^\\s*\\[Interface\\]"),
                                             QRegularExpression::MultilineOption);
    if (routerRe.match(text).hasMatch())
        return ConfigKind::Router;
    if (clientRe.match(text).hasMatch())
        return ConfigKind::Client;
    return ConfigKind::Unknown;
}

} // namespace qelmor
