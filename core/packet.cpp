/*
 * Decodes one babel payload in a single forward pass over its TLVs and fills a Packet with the
 * Hellos, IHUs, wildcard Updates and IPv4 Updates it finds. A State local to each call carries the
 * router id, next hop and default prefixes from earlier TLVs to later Updates, so the order of
 * TLVs matters. Structural faults end the parse with false and leave what was decoded so far in
 * the Packet. A TLV that is well framed but unusable is counted in ignored and stepped over by its
 * length.
 */
#include "packet.h"

#include <QtEndian>

#include <cstring>

namespace qelmor {
namespace babel {

namespace {

constexpr quint8 kMagic = 42;
constexpr quint8 kVersion = 2;

constexpr quint8 kPad1 = 0;
constexpr quint8 kHello = 4;
constexpr quint8 kIhu = 5;
constexpr quint8 kRouterId = 6;
constexpr quint8 kNextHop = 7;
constexpr quint8 kUpdate = 8;

constexpr quint16 kHelloUnicast = 0x8000;
constexpr quint8 kUpdateSetDefault = 0x80;
constexpr quint8 kUpdateSetRouterId = 0x40;

// Bytes an address encoding carries; -1 for an unknown encoding.
int addressBytes(quint8 ae) {
    switch (ae) {
    case 0:
        return 0;
    case 1:
        return 4;
    case 2:
        return 16;
    case 3:
        return 8;
    default:
        return -1;
    }
}

// True when the sub-TLV area holds a mandatory sub-TLV, which makes its TLV unusable for us.
bool hasMandatorySubTlv(const uchar* area, int m) {
    int j = 0;
    while (j < m) {
        // Type 0 is a single padding byte without a length. The others step by header plus length:
        // with 01 02 00 00 80 00, j goes from 0 to 4, where type 128 gives true. A length that
        // overshoots m just ends the loop.
        const quint8 type = area[j];
        if (type == 0) {
            ++j;
            continue;
        }
        if (j + 1 >= m)
            return false;
        if (type >= 128)
            return true;
        j += 2 + area[j + 1];
    }
    return false;
}

// Reads as many bytes as addressBytes gives for ae, so the caller must have checked that they are
// there.
QHostAddress ihuAddress(quint8 ae, const uchar* a) {
    switch (ae) {
    case 1:
        return QHostAddress(qFromBigEndian<quint32>(a));
    case 2:
        return QHostAddress(a);
    case 3: {
        // The encoding carries only the low 8 bytes; the upper half is fe80 followed by zeros.
        quint8 full[16] = {0xfe, 0x80};
        std::memcpy(full + 8, a, 8);
        return QHostAddress(full);
    }
    default:
        return QHostAddress();
    }
}

// Starts afresh for each packet, so nothing carries over to the next one. An empty routerId means
// none has been seen yet, and the two Set flags tell a default of zeros from no default.
struct State {
    QByteArray routerId;
    quint32 nextHop = 0;
    quint8 default4[4] = {};
    bool default4Set = false;
    quint8 default6[16] = {};
    bool default6Set = false;
};

// Ignored skips one TLV, while PrefixOverrun makes parsePacket reject the rest of the packet.
enum class Verdict { Taken, Ignored, PrefixOverrun };

// Rebuilds a compressed prefix into `bytes` (size bytes): `omitted` leading bytes from the
// default, then what the TLV carries up to (plen + 7) / 8 bytes, the rest zero. *carried gets
// the number of bytes taken from the TLV.
bool rebuildPrefix(int plen, int omitted, const quint8* dflt, const uchar* carriedBytes,
                   int available, quint8* bytes, int size, int* carried) {
    std::memset(bytes, 0, size_t(size));
    const int total = (plen + 7) / 8;
    const int c = omitted < total ? total - omitted : 0;
    if (c > available)
        return false;
    // omitted must not exceed size; readUpdate caps it at 4 or 16 before calling.
    std::memcpy(bytes, dflt, size_t(omitted));
    std::memcpy(bytes + omitted, carriedBytes, size_t(c));
    *carried = c;
    return true;
}

Verdict readUpdate(const uchar* p, int n, State* st, Packet* out) {
    if (n < 10)
        return Verdict::Ignored;
    const quint8 ae = p[0];
    const quint8 flags = p[1];
    const int plen = p[2];
    const int omitted = p[3];
    const int r = n - 10;
    const uchar* rest = p + 10;

    Update u;
    u.ae = ae;
    u.interval = qFromBigEndian<quint16>(p + 4);
    u.seqno = qFromBigEndian<quint16>(p + 6);
    u.metric = qFromBigEndian<quint16>(p + 8);

    switch (ae) {
    case 0: {
        if (plen != 0 || omitted != 0)
            return Verdict::Ignored;
        if (hasMandatorySubTlv(rest, r))
            return Verdict::Ignored;
        u.wildcard = true;
        // May be empty: unlike an IPv4 Update, a wildcard one is taken without a router id in
        // force.
        u.routerId = st->routerId;
        out->updates.append(u);
        return Verdict::Taken;
    }
    case 1: {
        if (plen > 32 || omitted > 4)
            return Verdict::Ignored;
        if (omitted > 0 && !st->default4Set)
            return Verdict::Ignored;
        quint8 bytes[4];
        int c = 0;
        if (!rebuildPrefix(plen, omitted, st->default4, rest, r, bytes, 4, &c))
            return Verdict::PrefixOverrun;
        // State is stored before the checks below that may drop this Update, because later Updates
        // in the packet can depend on it even then.
        if (flags & kUpdateSetDefault) {
            std::memcpy(st->default4, bytes, 4);
            st->default4Set = true;
        }
        if (flags & kUpdateSetRouterId) {
            st->routerId =
                QByteArray(4, '\0') + QByteArray(reinterpret_cast<const char*>(bytes), 4);
        }
        // Sub-TLVs begin after the c prefix bytes actually carried, not after the full prefix
        // length.
        if (hasMandatorySubTlv(rest + c, r - c))
            return Verdict::Ignored;
        // Tested after the flag above, so an Update that sets the router id can rely on its own.
        if (st->routerId.isEmpty())
            return Verdict::Ignored;
        u.ipv4 = true;
        u.prefix = Ipv4Prefix(qFromBigEndian<quint32>(bytes), plen);
        u.routerId = st->routerId;
        u.nextHop = st->nextHop;
        out->updates.append(u);
        return Verdict::Taken;
    }
    case 2: {
        if (plen > 128 || omitted > 16)
            return Verdict::Ignored;
        if (omitted > 0 && !st->default6Set)
            return Verdict::Ignored;
        quint8 bytes[16];
        int c = 0;
        if (!rebuildPrefix(plen, omitted, st->default6, rest, r, bytes, 16, &c))
            return Verdict::PrefixOverrun;
        if (flags & kUpdateSetDefault) {
            std::memcpy(st->default6, bytes, 16);
            st->default6Set = true;
        }
        // The low half of the address becomes the router id, which later IPv4 Updates in this
        // packet then use.
        if (flags & kUpdateSetRouterId)
            st->routerId = QByteArray(reinterpret_cast<const char*>(bytes + 8), 8);
        // Only the state it sets matters to an IPv4 listener.
        return Verdict::Ignored;
    }
    default:
        return Verdict::Ignored;
    }
}

bool fail(QString* error, const QString& message) {
    if (error)
        *error = message;
    return false;
}

} // namespace

bool parsePacket(const QByteArray& data, Packet* out, QString* error) {
    *out = Packet();
    const qsizetype size = data.size();
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    if (size < 4)
        return fail(error, QStringLiteral("short packet"));
    if (bytes[0] != kMagic)
        return fail(error, QStringLiteral("bad magic %1").arg(bytes[0]));
    if (bytes[1] != kVersion)
        return fail(error, QStringLiteral("unsupported version %1").arg(bytes[1]));
    const int bodyLength = qFromBigEndian<quint16>(bytes + 2);
    // Only the body must fit; bytes after it are accepted and never read.
    if (4 + qsizetype(bodyLength) > size)
        return fail(error, QStringLiteral("body length %1 exceeds packet").arg(bodyLength));

    const uchar* body = bytes + 4;
    State st;
    int i = 0;
    while (i < bodyLength) {
        const quint8 type = body[i];
        if (type == kPad1) {
            ++i;
            continue;
        }
        if (i + 1 >= bodyLength)
            return fail(error, QStringLiteral("truncated TLV header"));
        const int n = body[i + 1];
        // From here on p[0] to p[n - 1] lie inside the body. With bodyLength 10 and i at 4, n may
        // be 4 but not 5.
        if (i + 2 + n > bodyLength)
            return fail(error, QStringLiteral("TLV %1 runs past the body").arg(type));
        const uchar* p = body + i + 2;

        switch (type) {
        case kHello: {
            // The length test comes first, so the sub-TLV area never gets a negative size.
            if (n < 6 || hasMandatorySubTlv(p + 6, n - 6)) {
                ++out->ignored;
                break;
            }
            Hello h;
            h.unicast = (qFromBigEndian<quint16>(p) & kHelloUnicast) != 0;
            h.seqno = qFromBigEndian<quint16>(p + 2);
            h.interval = qFromBigEndian<quint16>(p + 4);
            out->hellos.append(h);
            break;
        }
        case kIhu: {
            // With n of 0, p may point just past the body, so p[0] is not read; the length test
            // below then rejects the TLV.
            const quint8 ae = n >= 1 ? p[0] : 0;
            const int alen = addressBytes(ae);
            if (n < 6 || alen < 0 || n < 6 + alen ||
                hasMandatorySubTlv(p + 6 + alen, n - 6 - alen)) {
                ++out->ignored;
                break;
            }
            Ihu h;
            h.ae = ae;
            h.rxcost = qFromBigEndian<quint16>(p + 2);
            h.interval = qFromBigEndian<quint16>(p + 4);
            h.address = ihuAddress(ae, p + 6);
            out->ihus.append(h);
            break;
        }
        case kRouterId:
            if (n < 10)
                ++out->ignored;
            else
                st.routerId = QByteArray(reinterpret_cast<const char*>(p + 2), 8);
            break;
        case kNextHop: {
            const quint8 ae = n >= 1 ? p[0] : 0;
            const int alen = addressBytes(ae);
            // Stricter than for an IHU: encoding 0 is refused too, since a next hop without an
            // address says nothing.
            if (n < 2 || alen <= 0 || n < 2 + alen) {
                ++out->ignored;
                break;
            }
            // An IPv6 next hop is accepted without counting as ignored, but leaves the IPv4 one in
            // force.
            if (ae == 1)
                st.nextHop = qFromBigEndian<quint32>(p + 2);
            break;
        }
        case kUpdate:
            switch (readUpdate(p, n, &st, out)) {
            case Verdict::Taken:
                break;
            case Verdict::Ignored:
                ++out->ignored;
                break;
            case Verdict::PrefixOverrun:
                return fail(error, QStringLiteral("Update prefix runs past the TLV"));
            }
            break;
        default:
            ++out->ignored;
            break;
        }
        // Ignored and unknown TLVs come through here too, so one of them never stops the ones
        // behind it from being read.
        i += 2 + n;
    }
    if (error)
        *error = QString();
    return true;
}

} // namespace babel
} // namespace qelmor
