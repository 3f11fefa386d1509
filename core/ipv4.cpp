#include "ipv4.h"

#include <QStringList>

namespace qelmor {

namespace {

quint32 maskFor(int len) {
    if (static_cast<unsigned>(len) > 32 || len == 0)
        return 0;
    return len == 32 ? 0xFFFFFFFFu : ~((1u << (32 - len)) - 1);
}

} // namespace

QString ipv4ToString(quint32 a) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(a >> 24)
        .arg((a >> 16) & 0xFF)
        .arg((a >> 8) & 0xFF)
        .arg(a & 0xFF);
}

bool parseIpv4(const QString& text, quint32* out) {
    const QStringList parts = text.trimmed().split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4)
        return false;
    quint32 value = 0;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3)
            return false;
        int octet = 0;
        for (const QChar c : part) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            octet = octet * 10 + (c.unicode() - '0');
        }
        if (octet > 255)
            return false;
        value = (value << 8) | static_cast<quint32>(octet);
    }
    if (out)
        *out = value;
    return true;
}

Ipv4Prefix::Ipv4Prefix(quint32 address, int length) {
    if (static_cast<unsigned>(length) > 32)
        return;
    len = length;
    addr = address & maskFor(length);
}

quint32 Ipv4Prefix::mask() const {
    return maskFor(len);
}

bool Ipv4Prefix::contains(quint32 address) const {
    return isValid() && (address & maskFor(len)) == (addr & maskFor(len));
}

QString Ipv4Prefix::toString() const {
    if (!isValid())
        return QStringLiteral("invalid");
    return QStringLiteral("%1/%2").arg(ipv4ToString(addr)).arg(len);
}

Ipv4Prefix Ipv4Prefix::parse(const QString& text) {
    const QString t = text.trimmed();
    const int slash = t.indexOf(QLatin1Char('/'));
    quint32 address = 0;
    if (!parseIpv4(slash < 0 ? t : t.left(slash), &address))
        return {};
    if (slash < 0)
        return Ipv4Prefix(address, 32);
    const QString rest = t.mid(slash + 1);
    if (rest.isEmpty())
        return {};
    bool ok = false;
    const int length = rest.toInt(&ok, 10);
    if (!ok || length < 0 || length > 32)
        return {};
    return Ipv4Prefix(address, length);
}

} // namespace qelmor
