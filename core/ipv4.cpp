/*
 * Converts IPv4 addresses and prefixes between text and host-order numbers, and tests whether an
 * address lies in a prefix. maskFor() supplies the masks, and appendOctets() the digits of both
 * text forms. Failure shows as false or as the invalid prefix of length -1. The constructor clears
 * the host bits, so two spellings of one network compare equal.
 */
#include "ipv4.h"

#include <QStringList>

namespace qelmor {

namespace {

quint32 maskFor(int len) {
    // The cast turns a negative length into a huge one, so one test covers both ends. Length 0 has
    // to leave here, as shifting a 32-bit value by 32 is undefined. Length 24 gives 0xFFFFFF00.
    if (static_cast<unsigned>(len) > 32 || len == 0)
        return 0;
    return len == 32 ? 0xFFFFFFFFu : ~((1u << (32 - len)) - 1);
}

// Texts are made for every babel route on every tick: digits are written directly, without
// QString::arg.
char* appendOctets(char* o, quint32 a) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        const unsigned v = (a >> shift) & 0xFF;
        if (v >= 100)
            *o++ = char('0' + v / 100);
        if (v >= 10)
            *o++ = char('0' + v / 10 % 10);
        *o++ = char('0' + v % 10);
        if (shift)
            *o++ = '.';
    }
    return o;
}

} // namespace

QString ipv4ToString(quint32 a) {
    // Four octets of three digits and three dots make 15 characters at most; the length is passed
    // on, so no terminator is needed.
    char buf[16];
    return QString::fromLatin1(buf, appendOctets(buf, a) - buf);
}

bool parseIpv4(const QString& text, quint32* out) {
    // Without a list of parts: the engine asks this of its endpoint on every tick.
    const QStringView view = QStringView(text).trimmed();
    quint32 value = 0;
    int parts = 0;
    int digits = 0;
    int octet = 0;
    // Goes one step past the end, so that the last octet is closed by the same branch as the
    // others. An empty part, as in 1..2.3 or after a trailing dot, has no digits and fails.
    for (qsizetype i = 0; i <= view.size(); ++i) {
        if (i == view.size() || view[i] == QLatin1Char('.')) {
            if (digits == 0 || octet > 255 || ++parts > 4)
                return false;
            value = (value << 8) | static_cast<quint32>(octet);
            digits = 0;
            octet = 0;
            continue;
        }
        const QChar c = view[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9') || ++digits > 3)
            return false;
        octet = octet * 10 + (c.unicode() - '0');
    }
    if (parts != 4)
        return false;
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
    // Both sides are masked because addr is a public field and may hold host bits. Length 0 has
    // mask 0 and so contains every address.
    return isValid() && (address & maskFor(len)) == (addr & maskFor(len));
}

QString Ipv4Prefix::toString() const {
    if (!isValid())
        return QStringLiteral("invalid");
    char buf[20];
    char* o = appendOctets(buf, addr);
    *o++ = '/';
    if (len >= 10)
        *o++ = char('0' + len / 10);
    *o++ = char('0' + len % 10);
    return QString::fromLatin1(buf, o - buf);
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
