#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QtGlobal>

namespace testsupport {

// Builds babel packets TLV by TLV, including what a real speaker never sends (compressed IPv4
// prefixes, unicast Hellos, mandatory sub-TLVs, lengths that lie). Nothing is checked.
class BabelBuilder {
public:
    BabelBuilder& pad1(int count = 1);
    BabelBuilder& padN(int zeros);
    // A TLV whose length byte is the payload's size (the caller keeps it below 256).
    BabelBuilder& tlv(quint8 type, const QByteArray& payload);
    // A TLV with any length byte, whatever payload follows.
    BabelBuilder& tlv(quint8 type, quint8 length, const QByteArray& payload);
    // Bytes appended to the body as they are.
    BabelBuilder& raw(const QByteArray& bytes);

    BabelBuilder& hello(quint16 seqno, quint16 intervalCs, quint16 flags = 0,
                        const QByteArray& subTlvs = {});
    BabelBuilder& ihu(quint8 ae, quint16 rxcost, quint16 intervalCs, const QByteArray& address,
                      const QByteArray& subTlvs = {});
    BabelBuilder& routerId(const QByteArray& id8);
    BabelBuilder& routerId(quint64 id);
    BabelBuilder& nextHop(quint8 ae, const QByteArray& address);
    BabelBuilder& nextHop4(quint32 address);
    // Any Update, fields as given; `carried` are the prefix bytes after the fixed part.
    BabelBuilder& update(quint8 ae, quint8 flags, quint8 plen, quint8 omitted, quint16 intervalCs,
                         quint16 seqno, quint16 metric, const QByteArray& carried,
                         const QByteArray& subTlvs = {});
    // An IPv4 Update that carries the prefix bytes `omitted` leaves out.
    BabelBuilder& update4(quint32 prefix, int plen, quint16 metric, quint16 seqno = 1,
                          quint16 intervalCs = 400, quint8 flags = 0, quint8 omitted = 0,
                          const QByteArray& subTlvs = {});
    // Wildcard Update (AE 0, length 0) with the given metric.
    BabelBuilder& wildcard(quint16 metric, quint16 seqno = 0, quint16 intervalCs = 400);

    QByteArray body() const { return m_body; }
    // Magic 42, version 2, the body's length, the body, then the trailer.
    QByteArray packet(const QByteArray& trailer = {}) const;

    static QByteArray header(quint8 magic, quint8 version, quint16 bodyLength);
    static QByteArray subTlv(quint8 type, const QByteArray& body);
    static QByteArray ipv4(quint32 address);
    static QByteArray ipv6(const QHostAddress& address);
    static QByteArray be16(quint16 v);
    // A babel packet as the IPv6 datagram a sender puts on the link: from `from` to ff02::1:6,
    // UDP port 6696 to 6696 (checksum 0: the listener does not look at it). For a packet
    // socket, which adds the Ethernet header.
    static QByteArray ipv6Datagram(const QHostAddress& from, const QByteArray& babel);

private:
    QByteArray m_body;
};

} // namespace testsupport
