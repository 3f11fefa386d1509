/*
 * Assembles babel packets as raw bytes for tests. The chained calls append to one growing body,
 * most of them by building a payload and passing it to tlv(), which puts the type and length in
 * front; packet() finally adds the header. Multi-byte numbers go through be16() and ipv4(), which
 * write the high byte first, as the network expects.
 */
#include "babelbuilder.h"

namespace testsupport {

QByteArray BabelBuilder::be16(quint16 v) {
    QByteArray b(2, '\0');
    b[0] = char(v >> 8);
    b[1] = char(v & 0xFF);
    return b;
}

// Shifts by 24, 16, 8 and 0, so 0xAC100001 becomes the bytes of 172.16.0.1.
QByteArray BabelBuilder::ipv4(quint32 a) {
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i)
        b[i] = char((a >> (24 - 8 * i)) & 0xFF);
    return b;
}

QByteArray BabelBuilder::ipv6(const QHostAddress& address) {
    const Q_IPV6ADDR a = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char*>(a.c), 16);
}

QByteArray BabelBuilder::header(quint8 magic, quint8 version, quint16 bodyLength) {
    QByteArray b;
    b.append(char(magic));
    b.append(char(version));
    b.append(be16(bodyLength));
    return b;
}

QByteArray BabelBuilder::subTlv(quint8 type, const QByteArray& body) {
    QByteArray b;
    b.append(char(type));
    // Keeps the low eight bits: a body of 300 bytes would announce 44.
    b.append(char(quint8(body.size())));
    b.append(body);
    return b;
}

// Pad1 is a lone zero byte without a length, so it cannot go through tlv().
BabelBuilder& BabelBuilder::pad1(int count) {
    m_body.append(QByteArray(count, '\0'));
    return *this;
}

BabelBuilder& BabelBuilder::padN(int zeros) {
    return tlv(1, QByteArray(zeros, '\0'));
}

BabelBuilder& BabelBuilder::tlv(quint8 type, const QByteArray& payload) {
    return tlv(type, quint8(payload.size()), payload);
}

BabelBuilder& BabelBuilder::tlv(quint8 type, quint8 length, const QByteArray& payload) {
    m_body.append(char(type));
    m_body.append(char(length));
    m_body.append(payload);
    return *this;
}

BabelBuilder& BabelBuilder::raw(const QByteArray& bytes) {
    m_body.append(bytes);
    return *this;
}

BabelBuilder& BabelBuilder::hello(quint16 seqno, quint16 intervalCs, quint16 flags,
                                  const QByteArray& subTlvs) {
    // On the wire the flags come first, unlike in the parameter list.
    return tlv(4, be16(flags) + be16(seqno) + be16(intervalCs) + subTlvs);
}

BabelBuilder& BabelBuilder::ihu(quint8 ae, quint16 rxcost, quint16 intervalCs,
                                const QByteArray& address, const QByteArray& subTlvs) {
    QByteArray p;
    p.append(char(ae));
    p.append('\0');
    p.append(be16(rxcost));
    p.append(be16(intervalCs));
    p.append(address);
    p.append(subTlvs);
    return tlv(5, p);
}

BabelBuilder& BabelBuilder::routerId(const QByteArray& id8) {
    // Two reserved zero bytes precede the id, making a payload of 10 when id8 has its eight bytes.
    return tlv(6, QByteArray(2, '\0') + id8);
}

BabelBuilder& BabelBuilder::routerId(quint64 id) {
    // ipv4() serves here as a plain 32-bit writer, high half first.
    return routerId(ipv4(quint32(id >> 32)) + ipv4(quint32(id)));
}

BabelBuilder& BabelBuilder::nextHop(quint8 ae, const QByteArray& address) {
    QByteArray p;
    p.append(char(ae));
    p.append('\0');
    p.append(address);
    return tlv(7, p);
}

BabelBuilder& BabelBuilder::nextHop4(quint32 address) {
    return nextHop(1, ipv4(address));
}

BabelBuilder& BabelBuilder::update(quint8 ae, quint8 flags, quint8 plen, quint8 omitted,
                                   quint16 intervalCs, quint16 seqno, quint16 metric,
                                   const QByteArray& carried, const QByteArray& subTlvs) {
    QByteArray p;
    p.append(char(ae));
    p.append(char(flags));
    p.append(char(plen));
    p.append(char(omitted));
    p.append(be16(intervalCs));
    p.append(be16(seqno));
    p.append(be16(metric));
    p.append(carried);
    p.append(subTlvs);
    return tlv(8, p);
}

BabelBuilder& BabelBuilder::update4(quint32 prefix, int plen, quint16 metric, quint16 seqno,
                                    quint16 intervalCs, quint8 flags, quint8 omitted,
                                    const QByteArray& subTlvs) {
    // Rounds the prefix length up to whole bytes: a /20 takes 3, and with 2 omitted just the third
    // is carried. Omitting as many as there are, or more, carries none, while the omitted field is
    // still sent as given.
    const int total = (plen + 7) / 8;
    const QByteArray carried = omitted < total ? ipv4(prefix).mid(omitted, total - omitted) : "";
    return update(1, flags, quint8(plen), omitted, intervalCs, seqno, metric, carried, subTlvs);
}

BabelBuilder& BabelBuilder::wildcard(quint16 metric, quint16 seqno, quint16 intervalCs) {
    return update(0, 0, 0, 0, intervalCs, seqno, metric, {});
}

QByteArray BabelBuilder::ipv6Datagram(const QHostAddress& from, const QByteArray& babel) {
    // The UDP length counts its own 8-byte header, so it equals the IPv6 payload length written
    // below: 28 for a 20-byte packet.
    const QByteArray udp = be16(6696) + be16(6696) + be16(quint16(8 + babel.size())) + be16(0);
    QByteArray h;
    h += char(0x60);
    h += QByteArray(3, '\0');
    h += be16(quint16(udp.size() + babel.size()));
    h += char(17); // UDP
    h += char(1);  // hop limit
    h += ipv6(from) + ipv6(QHostAddress(QStringLiteral("ff02::1:6")));
    return h + udp + babel;
}

QByteArray BabelBuilder::packet(const QByteArray& trailer) const {
    // The announced length leaves out the trailer. The body is not cleared, so later calls still
    // extend it.
    return header(42, 2, quint16(m_body.size())) + m_body + trailer;
}

} // namespace testsupport
