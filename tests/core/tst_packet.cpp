/*
 * Exercises babel::parsePacket() on datagrams built in memory and checks its verdict, its error
 * text and the decoded packet. Malformed framing must fail with an exact message, while a
 * well-framed TLV that can't be used is skipped and counted in ignored. Most cases are table rows:
 * a slot ending in _data fills the columns and the slot of the same name runs once per row. Other
 * slots chain several TLVs in one packet, because router-id, default prefix and next hop carry
 * over from one TLV to the next and must not outlive the packet. The last two slots go beyond
 * hand-written cases, with systematic damage to one large packet and with captured payloads read
 * from disk.
 */
#include "core/packet.h"
#include "fuzz/entries.h"
#include "support/babelbuilder.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <initializer_list>

using namespace qelmor;
using B = testsupport::BabelBuilder;

namespace {

// Takes ints so that values above 127, such as 0xff, can stand in a braced list; a list of char
// would reject them as narrowing. The cast keeps the low eight bits.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray b;
    for (int v : values)
        b.append(char(v));
    return b;
}

// An empty sub-TLV of type 200. The rows below treat types 128 and 200 as mandatory, so that one
// of them makes the parser drop the enclosing TLV, while type 2 is optional and leaves it alone.
const QByteArray kMandatory = B::subTlv(200, {});

// Accepts a message only if it matches as a whole: three texts are fixed, the rest carry a number
// and go through the anchored pattern. sweeps() relies on this list, so a new or reworded parser
// message has to be entered here too.
bool isKnownError(const QString& e) {
    static const QStringList fixed{QStringLiteral("short packet"),
                                   QStringLiteral("truncated TLV header"),
                                   QStringLiteral("Update prefix runs past the TLV")};
    if (fixed.contains(e))
        return true;
    static const QRegularExpression numbered(
        QStringLiteral("^(bad magic \\d+|unsupported version \\d+|body length \\d+ exceeds packet|"
                       "TLV \\d+ runs past the body)$"));
    return numbered.match(e).hasMatch();
}

// A packet with every TLV kind the parser decodes, for the sweeps.
QByteArray richPacket() {
    return B()
        .pad1()
        .hello(7, 400)
        .ihu(3, 96, 1200, bytes({0, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}))
        .routerId(0x0102030405060708ull)
        .nextHop4(0xAC10000Cu)
        .update4(0xC0A80C00u, 24, 128, 3, 400, 0x80)
        .update(1, 0, 24, 3, 400, 4, 96, {})
        .update(2, 0x80, 64, 0, 400, 5, 96, bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1}))
        .padN(2)
        .hello(8, 400, 0, B::subTlv(2, "ab"))
        .wildcard(0xFFFF)
        .packet();
}

} // namespace

// Qt Test calls the private slots by itself. QVERIFY and QCOMPARE return from the current slot on
// failure, so the checks after a failed one do not run for that row.
class TestPacket : public QObject {
    Q_OBJECT
private slots:
    void errors_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error");
        const QByteArray defaultFor7 =
            B().routerId(1).update4(0xC0A80700u, 24, 1, 1, 400, 0x80).body();
        QTest::newRow("empty datagram") << QByteArray() << "short packet";
        QTest::newRow("three bytes") << bytes({42, 2, 0}) << "short packet";
        QTest::newRow("bad magic") << B::header(43, 2, 0) << "bad magic 43";
        QTest::newRow("magic zero") << B::header(0, 2, 0) << "bad magic 0";
        QTest::newRow("version 1") << B::header(42, 1, 0) << "unsupported version 1";
        QTest::newRow("version 255") << B::header(42, 255, 0) << "unsupported version 255";
        // The header announces one body byte and none follows, the smallest possible shortfall.
        // The next row takes the largest value the 16-bit length can hold, with three bytes
        // present.
        QTest::newRow("body one byte short")
            << B::header(42, 2, 1) << "body length 1 exceeds packet";
        QTest::newRow("body 65535") << B::header(42, 2, 65535) + "abc"
                                    << "body length 65535 exceeds packet";
        // A lone type byte with no length byte after it. The two rows below repeat this after
        // other TLVs, which also shows that Pad1 is stepped over as a single byte without a
        // length.
        QTest::newRow("type byte last") << B().raw("\x04").packet() << "truncated TLV header";
        QTest::newRow("type byte after Pad1s")
            << B().pad1(3).raw("\x08").packet() << "truncated TLV header";
        QTest::newRow("type byte after a Hello")
            << B().hello(1, 400).raw("\xff").packet() << "truncated TLV header";
        // The three-argument tlv() states a length of its own, here 20, whatever the payload
        // really holds, here 5 bytes.
        QTest::newRow("Update past the body")
            << B().tlv(8, 20, QByteArray(5, '\0')).packet() << "TLV 8 runs past the body";
        QTest::newRow("type 200 past the body")
            << B().tlv(200, 3, "ab").packet() << "TLV 200 runs past the body";
        // The TLV claims 6 bytes and the body holds 4, but the two trailer bytes would make up the
        // difference. The limit has to be the end of the body, not the end of the datagram.
        QTest::newRow("past the body into the trailer")
            << B().tlv(4, 6, QByteArray(4, '\0')).packet(bytes({0, 1}))
            << "TLV 4 runs past the body";
        // A /24 with nothing omitted needs three prefix bytes and only two are there. Unlike most
        // unusable Updates, this fails the whole packet.
        QTest::newRow("IPv4 prefix cut")
            << B().routerId(1).update(1, 0, 24, 0, 400, 1, 1, bytes({192, 168})).packet()
            << "Update prefix runs past the TLV";
        // Without a router-id this Update would merely be ignored if it were complete. The error
        // shows that the prefix length is checked before the router-id.
        QTest::newRow("IPv4 prefix cut before any router-id")
            << B().update(1, 0, 24, 0, 400, 1, 1, bytes({192})).packet()
            << "Update prefix runs past the TLV";
        // Three bytes for a /24 less one omitted leaves two to be carried, and only one is.
        QTest::newRow("IPv4 compressed prefix cut")
            << B().raw(defaultFor7).update(1, 0, 24, 1, 400, 1, 1, bytes({168})).packet()
            << "Update prefix runs past the TLV";
        // A /64 needs eight bytes and has seven. A complete IPv6 Update is only counted as
        // ignored, but a cut one is still an error.
        QTest::newRow("IPv6 prefix cut")
            << B().update(2, 0, 64, 0, 400, 1, 1, QByteArray(7, '\x20')).packet()
            << "Update prefix runs past the TLV";
    }

    // Parses each datagram a second time with a null error pointer, since callers may pass none;
    // the verdict must be the same.
    void errors() {
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        babel::Packet p;
        QString e;
        QVERIFY(!babel::parsePacket(data, &p, &e));
        QCOMPARE(e, error);
        QVERIFY(!babel::parsePacket(data, &p, nullptr));
    }

    // What was decoded before the fault stays in the packet: the Hello and the counted PadN
    // survive although the call returns false. A caller therefore has to go by the return value,
    // not by whether the packet is empty.
    void errorKeepsWhatCameBefore() {
        babel::Packet p;
        QString e;
        QVERIFY(!babel::parsePacket(B().hello(1, 400).padN(0).tlv(5, 9, "x").packet(), &p, &e));
        QCOMPARE(e, QStringLiteral("TLV 5 runs past the body"));
        QCOMPARE(p.hellos.size(), 1);
        QCOMPARE(p.ignored, 1);
    }

    // The packet and the error string are filled with leftovers first, so this fails if the parser
    // only appends or leaves an old message standing. The error must end up null, which is
    // stricter than empty.
    void successClearsOutAndError() {
        babel::Packet p;
        p.hellos.append(babel::Hello());
        p.updates.append(babel::Update());
        p.ignored = 9;
        QString e = QStringLiteral("stale");
        QVERIFY(babel::parsePacket(B().packet(), &p, &e));
        QVERIFY(e.isNull());
        QVERIFY(p.hellos.isEmpty() && p.ihus.isEmpty() && p.updates.isEmpty());
        QCOMPARE(p.ignored, 0);
        QVERIFY(babel::parsePacket(B().packet(), &p, nullptr));
    }

    // Which TLVs are taken, which are skipped and counted, and which change state silently.
    void rules_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("hellos");
        QTest::addColumn<int>("ihus");
        QTest::addColumn<int>("updates");
        QTest::addColumn<int>("ignored");
        // A Router-Id TLV to put in front of IPv4 Updates, which are ignored as long as no
        // router-id is known.
        const QByteArray id = B().routerId(1).body();
        const QByteArray addr6 = B::ipv6(QHostAddress(QStringLiteral("2001:db8::1")));

        QTest::newRow("empty body") << B().packet() << 0 << 0 << 0 << 0;
        // Read as a TLV, the trailer would be an Update of 255 bytes running past the end. Success
        // with nothing counted shows that the trailer is not parsed.
        QTest::newRow("empty body, trailer") << B().packet(bytes({8, 255, 1})) << 0 << 0 << 0 << 0;
        QTest::newRow("trailer after a Hello")
            << B().hello(1, 400).packet(bytes({4})) << 1 << 0 << 0 << 0;
        QTest::newRow("Pad1 only") << B().pad1(5).packet() << 0 << 0 << 0 << 0;
        // Three PadN, one of them empty, give a count of three; the Pad1 among them adds nothing.
        QTest::newRow("PadN counted")
            << B().padN(0).padN(3).pad1().padN(1).packet() << 0 << 0 << 0 << 3;
        QTest::newRow("unknown types")
            << B().tlv(2, "ab").tlv(3, "").tlv(9, "x").tlv(10, "").tlv(255, "zz").packet() << 0 << 0
            << 0 << 5;

        QTest::newRow("Hello") << B().hello(5, 400).packet() << 1 << 0 << 0 << 0;
        // A Hello payload shorter than its six fixed bytes is skipped and counted, not reported as
        // an error, because the TLV framing itself is intact.
        QTest::newRow("Hello without payload") << B().tlv(4, "").packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Hello of 5 bytes")
            << B().tlv(4, QByteArray(5, '\0')).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Hello, mandatory sub-TLV")
            << B().hello(1, 400, 0, kMandatory).packet() << 0 << 0 << 0 << 1;
        // The mandatory sub-TLV comes last, so the scan has to step over a one-byte pad (type 0)
        // and an optional sub-TLV to reach it. Type 128 is the lowest mandatory value.
        QTest::newRow("Hello, mandatory sub-TLV after others")
            << B().hello(1, 400, 0, bytes({0}) + B::subTlv(2, "ab") + B::subTlv(128, "x")).packet()
            << 0 << 0 << 0 << 1;
        QTest::newRow("Hello, optional sub-TLV")
            << B().hello(1, 400, 0, B::subTlv(2, "abc")).packet() << 1 << 0 << 0 << 0;
        // Type 200 without a length byte is not a complete sub-TLV, so it does not count as
        // mandatory and the Hello is kept.
        QTest::newRow("Hello, mandatory type as last byte")
            << B().hello(1, 400, 0, bytes({200})).packet() << 1 << 0 << 0 << 0;
        // The sub-TLV claims nine bytes where three remain, so the scan ends there. The 200 inside
        // it must not be taken for a mandatory type.
        QTest::newRow("Hello, sub-TLV longer than the area")
            << B().hello(1, 400, 0, bytes({2, 9, 0, 200, 0})).packet() << 1 << 0 << 0 << 0;

        QTest::newRow("IHU AE 0") << B().ihu(0, 96, 1200, {}).packet() << 0 << 1 << 0 << 0;
        QTest::newRow("IHU AE 1") << B().ihu(1, 96, 1200, B::ipv4(0xAC10000Cu)).packet() << 0 << 1
                                  << 0 << 0;
        QTest::newRow("IHU AE 2") << B().ihu(2, 96, 1200, addr6).packet() << 0 << 1 << 0 << 0;
        QTest::newRow("IHU AE 3") << B().ihu(3, 96, 1200, QByteArray(8, '\x01')).packet() << 0 << 1
                                  << 0 << 0;
        // Address encoding 4 is not among those accepted, so the IHU is ignored even though 16
        // bytes of address are present.
        QTest::newRow("IHU AE 4") << B().ihu(4, 96, 1200, QByteArray(16, '\x01')).packet() << 0 << 0
                                  << 0 << 1;
        QTest::newRow("IHU of 5 bytes")
            << B().tlv(5, QByteArray(5, '\0')).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IHU AE 2, address cut")
            << B().ihu(2, 96, 1200, addr6.left(15)).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IHU, mandatory sub-TLV")
            << B().ihu(1, 96, 1200, B::ipv4(1), kMandatory).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IHU, mandatory-looking address byte")
            << B().ihu(1, 96, 1200, bytes({200, 0, 0, 0})).packet() << 0 << 1 << 0 << 0;

        QTest::newRow("Router-Id") << B().routerId(1).packet() << 0 << 0 << 0 << 0;
        QTest::newRow("Router-Id of 9 bytes")
            << B().tlv(6, QByteArray(9, '\0')).packet() << 0 << 0 << 0 << 1;
        // The Router-Id takes effect despite the mandatory sub-TLV behind its ten bytes: the
        // following Update is accepted and nothing is counted.
        QTest::newRow("Router-Id, sub-TLVs not examined")
            << B().tlv(6, QByteArray(10, '\x01') + kMandatory).update4(0xC0A80500u, 24, 1).packet()
            << 0 << 0 << 1 << 0;
        // Two are counted: the short Router-Id, and the Update that is left without a router-id
        // because of it.
        QTest::newRow("Router-Id of 9 bytes sets nothing")
            << B().tlv(6, QByteArray(9, '\0')).update4(0xC0A80500u, 24, 1).packet() << 0 << 0 << 0
            << 2;

        // A usable Next Hop shows in none of the four counts; it only changes what later Updates
        // receive, which updateFields() and nextHopOnlyFromIpv4() check.
        QTest::newRow("Next Hop AE 1") << B().nextHop4(0xAC10000Cu).packet() << 0 << 0 << 0 << 0;
        QTest::newRow("Next Hop AE 2") << B().nextHop(2, addr6).packet() << 0 << 0 << 0 << 0;
        QTest::newRow("Next Hop AE 3")
            << B().nextHop(3, QByteArray(8, '\x01')).packet() << 0 << 0 << 0 << 0;
        QTest::newRow("Next Hop AE 0") << B().nextHop(0, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Next Hop AE 4") << B().nextHop(4, B::ipv4(1)).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Next Hop of 1 byte") << B().tlv(7, bytes({1})).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Next Hop AE 1, address cut")
            << B().nextHop(1, bytes({172, 16, 0})).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("Next Hop AE 2, address cut")
            << B().nextHop(2, addr6.left(8)).packet() << 0 << 0 << 0 << 1;

        // An Update has ten fixed bytes before its prefix, so nine are too few and the TLV is
        // skipped.
        QTest::newRow("Update of 9 bytes")
            << B().tlv(8, QByteArray(9, '\0')).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IPv4 Update before any router-id")
            << B().update4(0xC0A80500u, 24, 100).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IPv4 Update after a Router-Id")
            << B().raw(id).update4(0xC0A80500u, 24, 100).packet() << 0 << 0 << 1 << 0;
        // Flag 0x40 derives the router-id from the Update's own prefix, and does so early enough
        // for this same Update to be accepted.
        QTest::newRow("IPv4 Update setting its router-id")
            << B().update4(0xC0A80500u, 24, 100, 1, 400, 0x40).packet() << 0 << 0 << 1 << 0;
        // 33 bits round up to five bytes and five are supplied, so it is the range of the length
        // that gets this ignored, not missing data.
        QTest::newRow("IPv4 Update, length 33")
            << B().raw(id).update(1, 0, 33, 0, 400, 1, 1, QByteArray(5, '\0')).packet() << 0 << 0
            << 0 << 1;
        // An IPv4 address has four bytes, so at most four can be omitted. The next row omits a
        // valid three, but no default prefix has been set to supply them.
        QTest::newRow("IPv4 Update, omitted 5")
            << B().raw(id).update(1, 0, 24, 5, 400, 1, 1, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IPv4 Update, omitted without default")
            << B().raw(id).update(1, 0, 24, 3, 400, 1, 1, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IPv4 Update, mandatory sub-TLV")
            << B().raw(id).update4(0xC0A80500u, 24, 1, 1, 400, 0, 0, kMandatory).packet() << 0 << 0
            << 0 << 1;
        QTest::newRow("IPv4 Update, optional sub-TLV")
            << B().raw(id).update4(0xC0A80500u, 24, 1, 1, 400, 0, 0, B::subTlv(2, "ab")).packet()
            << 0 << 0 << 1 << 0;
        QTest::newRow("IPv4 Update, mandatory type as last byte")
            << B().raw(id).update4(0xC0A80500u, 24, 1, 1, 400, 0, 0, bytes({128})).packet() << 0
            << 0 << 1 << 0;
        QTest::newRow("wildcard") << B().wildcard(0xFFFF).packet() << 0 << 0 << 1 << 0;
        // A wildcard Update has to have both prefix length and omitted count at zero; this row and
        // the next break one condition each.
        QTest::newRow("wildcard with a length")
            << B().update(0, 0, 8, 0, 400, 1, 0xFFFF, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("wildcard with omitted bytes")
            << B().update(0, 0, 0, 1, 400, 1, 0xFFFF, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("wildcard, mandatory sub-TLV")
            << B().update(0, 0, 0, 0, 400, 1, 0xFFFF, {}, kMandatory).packet() << 0 << 0 << 0 << 1;
        // Well formed and preceded by a router-id, yet only counted: IPv6 Updates are not
        // delivered. They still change parser state, as ipv6StateForIpv4() shows.
        QTest::newRow("IPv6 Update")
            << B().raw(id).update(2, 0, 64, 0, 400, 1, 1, addr6.left(8)).packet() << 0 << 0 << 0
            << 1;
        // The address plus one byte makes the 17 bytes that 129 bits would take, so again the
        // range decides and not a cut prefix.
        QTest::newRow("IPv6 Update, length 129")
            << B().raw(id).update(2, 0, 129, 0, 400, 1, 1, addr6 + "x").packet() << 0 << 0 << 0
            << 1;
        QTest::newRow("IPv6 Update, omitted 17")
            << B().raw(id).update(2, 0, 128, 17, 400, 1, 1, {}).packet() << 0 << 0 << 0 << 1;
        QTest::newRow("IPv6 Update, mandatory sub-TLV not looked at")
            << B().raw(id).update(2, 0, 64, 0, 400, 1, 1, addr6.left(8), kMandatory).packet() << 0
            << 0 << 0 << 1;
        QTest::newRow("Update AE 3")
            << B().raw(id).update(3, 0, 64, 0, 400, 1, 1, QByteArray(8, '\x01')).packet() << 0 << 0
            << 0 << 1;
        QTest::newRow("Update AE 9")
            << B().raw(id).update(9, 0, 0, 0, 400, 1, 1, {}).packet() << 0 << 0 << 0 << 1;
    }

    // Each row must parse successfully, including those whose TLVs are all ignored; an ignored TLV
    // is not a failure.
    void rules() {
        QFETCH(QByteArray, data);
        QFETCH(int, hellos);
        QFETCH(int, ihus);
        QFETCH(int, updates);
        QFETCH(int, ignored);
        babel::Packet p;
        QString e;
        QVERIFY2(babel::parsePacket(data, &p, &e), qPrintable(e));
        QCOMPARE(p.hellos.size(), hellos);
        QCOMPARE(p.ihus.size(), ihus);
        QCOMPARE(p.updates.size(), updates);
        QCOMPARE(p.ignored, ignored);
    }

    // Only the top flag bit, 0x8000, means unicast. 0x7FFF sets all the others to show that they
    // have no influence.
    void helloFields_data() {
        QTest::addColumn<int>("flags");
        QTest::addColumn<bool>("unicast");
        QTest::newRow("none") << 0x0000 << false;
        QTest::newRow("unicast") << 0x8000 << true;
        QTest::newRow("all but unicast") << 0x7FFF << false;
        QTest::newRow("all") << 0xFFFF << true;
    }

    // The second Hello has default flags and interval 0. It must read as not unicast even after a
    // unicast one, so nothing may carry over between Hellos.
    void helloFields() {
        QFETCH(int, flags);
        QFETCH(bool, unicast);
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().hello(0xFFFE, 400, quint16(flags)).hello(3, 0).packet(), &p,
                                   nullptr));
        QCOMPARE(p.hellos.size(), 2);
        QCOMPARE(p.hellos[0].seqno, quint16(0xFFFE));
        QCOMPARE(p.hellos[0].interval, quint16(400));
        QCOMPARE(p.hellos[0].unicast, unicast);
        QCOMPARE(p.hellos[1].seqno, quint16(3));
        QCOMPARE(p.hellos[1].interval, quint16(0));
        QCOMPARE(p.hellos[1].unicast, false);
    }

    void ihuFields_data() {
        QTest::addColumn<int>("ae");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QHostAddress>("expected");
        QTest::newRow("wildcard") << 0 << QByteArray() << QHostAddress();
        QTest::newRow("IPv4") << 1 << B::ipv4(0xAC10000Cu)
                              << QHostAddress(QStringLiteral("172.16.0.12"));
        QTest::newRow("IPv6") << 2 << B::ipv6(QHostAddress(QStringLiteral("2001:db8::7")))
                              << QHostAddress(QStringLiteral("2001:db8::7"));
        // Encoding 3 carries only the lower eight bytes; the parser supplies the fe80::/64 in
        // front, so 02 11 22 ff fe 33 44 55 becomes fe80::211:22ff:fe33:4455.
        QTest::newRow("link-local") << 3 << bytes({0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55})
                                    << QHostAddress(QStringLiteral("fe80::211:22ff:fe33:4455"));
    }

    void ihuFields() {
        QFETCH(int, ae);
        QFETCH(QByteArray, address);
        QFETCH(QHostAddress, expected);
        babel::Packet p;
        // An rxcost of 256 is 0x0100, which would come out as 1 if the two bytes were read in the
        // wrong order.
        QVERIFY(babel::parsePacket(B().ihu(quint8(ae), 256, 1200, address).packet(), &p, nullptr));
        QCOMPARE(p.ihus.size(), 1);
        QCOMPARE(p.ihus[0].ae, quint8(ae));
        QCOMPARE(p.ihus[0].rxcost, quint16(256));
        QCOMPARE(p.ihus[0].interval, quint16(1200));
        QCOMPARE(p.ihus[0].address, expected);
        QCOMPARE(p.ihus[0].address.isNull(), ae == 0);
    }

    // The order of the TLVs matters: the Next Hop stands between the two IPv4 Updates, so only the
    // second one may carry it, while the Router-Id at the start applies to all three Updates.
    void updateFields() {
        babel::Packet p;
        const QByteArray id = bytes({1, 2, 3, 4, 5, 6, 7, 8});
        QVERIFY(babel::parsePacket(B().routerId(id)
                                       .update4(0xC0A80500u, 24, 100, 7, 400)
                                       .nextHop4(0xAC10000Cu)
                                       .update4(0xC0A80600u, 24, 0xFFFF, 9, 50)
                                       .wildcard(0xFFFF, 11, 10)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.updates.size(), 3);
        const babel::Update& a = p.updates[0];
        QCOMPARE(a.ae, quint8(1));
        QVERIFY(a.ipv4);
        QVERIFY(!a.wildcard);
        QCOMPARE(a.prefix.toString(), QStringLiteral("192.168.5.0/24"));
        QCOMPARE(a.interval, quint16(400));
        QCOMPARE(a.seqno, quint16(7));
        QCOMPARE(a.metric, quint16(100));
        QCOMPARE(a.routerId, id);
        QCOMPARE(a.nextHop, 0u); // the Next Hop TLV comes later
        const babel::Update& b = p.updates[1];
        QCOMPARE(b.prefix.toString(), QStringLiteral("192.168.6.0/24"));
        QCOMPARE(b.metric, quint16(0xFFFF));
        QCOMPARE(b.interval, quint16(50));
        QCOMPARE(b.nextHop, 0xAC10000Cu);
        // The wildcard has no prefix and a next hop of 0, although an IPv4 next hop is in force by
        // then. It does take over the current router-id.
        const babel::Update& w = p.updates[2];
        QCOMPARE(w.ae, quint8(0));
        QVERIFY(w.wildcard);
        QVERIFY(!w.ipv4);
        QVERIFY(!w.prefix.isValid());
        QCOMPARE(w.nextHop, 0u);
        QCOMPARE(w.routerId, id);
        QCOMPARE(w.seqno, quint16(11));
        QCOMPARE(w.metric, quint16(0xFFFF));
    }

    // Unlike an IPv4 Update, a wildcard is accepted with no router-id known; the field is then
    // empty, so users of the packet can't count on eight bytes.
    void wildcardWithoutRouterId() {
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().wildcard(0xFFFF).packet(), &p, nullptr));
        QCOMPARE(p.updates.size(), 1);
        QVERIFY(p.updates[0].routerId.isEmpty());
    }

    // With flag 0x40 the router-id is four zero bytes followed by the IPv4 address, here 0 0 0 0
    // 192 168 7 1. It stays in force for the next Update until the Router-Id TLV replaces it.
    void routerIdFromPrefix() {
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().update4(0xC0A80701u, 32, 10, 1, 400, 0x40)
                                       .update4(0xC0A80800u, 24, 10)
                                       .routerId(0x1122334455667788ull)
                                       .update4(0xC0A80900u, 24, 10)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.updates.size(), 3);
        const QByteArray fromPrefix = bytes({0, 0, 0, 0, 192, 168, 7, 1});
        QCOMPARE(p.updates[0].routerId, fromPrefix);
        QCOMPARE(p.updates[1].routerId, fromPrefix);
        QCOMPARE(p.updates[2].routerId, bytes({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    }

    void compression_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<int>("updates");
        QTest::addColumn<QString>("last"); // prefix of the last Update taken
        const QByteArray id = B().routerId(1).body();
        const QByteArray default7 = B().raw(id).update4(0xC0A80700u, 24, 1, 1, 400, 0x80).body();
        QTest::newRow("all bytes from the default")
            << B().raw(default7).update(1, 0, 24, 3, 400, 1, 1, {}).packet() << 2
            << "192.168.7.0/24";
        QTest::newRow("two from the default, one carried")
            << B().raw(default7).update(1, 0, 24, 2, 400, 1, 1, bytes({9})).packet() << 2
            << "192.168.9.0/24";
        // A /16 needs two bytes but three are omitted, so no bytes are carried. The default's
        // third byte, 7, must not show up in the result.
        QTest::newRow("omitted beyond the length")
            << B().raw(default7).update(1, 0, 16, 3, 400, 1, 1, {}).packet() << 2
            << "192.168.0.0/16";
        QTest::newRow("omitted 4") << B().raw(id)
                                          .update4(0xC0A80705u, 32, 1, 1, 400, 0x80)
                                          .update(1, 0, 32, 4, 400, 1, 1, {})
                                          .packet()
                                   << 2 << "192.168.7.5/32";
        // The first Update lacks flag 0x80 and sets no default. The compressed one after it is
        // therefore ignored, and the first is also the last taken.
        QTest::newRow("default from the flag only")
            << B().raw(id).update4(0xC0A80800u, 24, 1).update(1, 0, 24, 3, 400, 1, 1, {}).packet()
            << 1 << "192.168.8.0/24";
        // 20 bits take three carried bytes, of which the last keeps its upper four bits: 255
        // becomes 240.
        QTest::newRow("host bits cleared")
            << B().raw(id).update(1, 0, 20, 0, 400, 1, 1, bytes({10, 1, 255})).packet() << 1
            << "10.1.240.0/20";
        // Zero length with encoding 1 is the IPv4 default route, not a wildcard, and it needs no
        // prefix bytes.
        QTest::newRow("length 0") << B().raw(id).update(1, 0, 0, 0, 400, 1, 1, {}).packet() << 1
                                  << "0.0.0.0/0";
        // A /8 takes one byte, 10. The remaining 2 and 0 form an empty optional sub-TLV and must
        // not leak into the prefix.
        QTest::newRow("bytes after the prefix are sub-TLVs")
            << B().raw(id).update(1, 0, 8, 0, 400, 1, 1, bytes({10, 2, 0})).packet() << 1
            << "10.0.0.0/8";
        QTest::newRow("IPv6 default is not the IPv4 one")
            << B().raw(id)
                   .update4(0xC0A80800u, 24, 1)
                   .update(2, 0x80, 32, 0, 400, 1, 1, bytes({192, 168, 7, 0}))
                   .update(1, 0, 24, 3, 400, 1, 1, {})
                   .packet()
            << 1 << "192.168.8.0/24";
    }

    // last() needs a non-empty list. The count check before it guarantees one, as long as no row
    // expects zero updates.
    void compression() {
        QFETCH(QByteArray, data);
        QFETCH(int, updates);
        QFETCH(QString, last);
        babel::Packet p;
        QVERIFY(babel::parsePacket(data, &p, nullptr));
        QCOMPARE(p.updates.size(), updates);
        QCOMPARE(p.updates.last().prefix.toString(), last);
    }

    // Flags 0xC0 combine 0x80 and 0x40. The mandatory sub-TLV drops the Update itself, but both
    // effects remain: the second Update gets its three omitted bytes from it and its router-id as
    // well. The flags thus have to be handled before the TLV is discarded.
    void mandatorySubTlvKeepsRouterIdAndDefault() {
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().update4(0xC0A80700u, 24, 1, 1, 400, 0xC0, 0, kMandatory)
                                       .update(1, 0, 24, 3, 400, 1, 1, {})
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.ignored, 1);
        QCOMPARE(p.updates.size(), 1);
        QCOMPARE(p.updates[0].prefix.toString(), QStringLiteral("192.168.7.0/24"));
        QCOMPARE(p.updates[0].routerId, bytes({0, 0, 0, 0, 192, 168, 7, 0}));
    }

    // IPv6 Updates are ignored but still feed the state used by IPv4 ones. With flag 0x40 the
    // router-id is the last eight of the 16 address bytes, here tail, whether they arrive in a
    // full prefix or behind eight bytes from the IPv6 default.
    void ipv6StateForIpv4() {
        const QByteArray head = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1});
        const QByteArray tail = bytes({0xa, 0xb, 0xc, 0xd, 0xe, 0xf, 0x10, 0x11});
        babel::Packet p;
        // Router-id from a full IPv6 prefix.
        QVERIFY(babel::parsePacket(B().update(2, 0x40, 128, 0, 400, 1, 1, head + tail)
                                       .update4(0xC0A80500u, 24, 1)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.ignored, 1);
        QCOMPARE(p.updates.size(), 1);
        QCOMPARE(p.updates[0].routerId, tail);
        // Router-id from a prefix compressed against the IPv6 default.
        QVERIFY(babel::parsePacket(B().update(2, 0x80, 64, 0, 400, 1, 1, head)
                                       .update(2, 0x40, 128, 8, 400, 1, 1, tail)
                                       .update4(0xC0A80500u, 24, 1)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.ignored, 2);
        QCOMPARE(p.updates.size(), 1);
        QCOMPARE(p.updates[0].routerId, tail);
        // Without an IPv6 default the compressed one sets nothing.
        QVERIFY(babel::parsePacket(
            B().update(2, 0x40, 128, 8, 400, 1, 1, tail).update4(0xC0A80500u, 24, 1).packet(), &p,
            nullptr));
        // The IPv6 Update can't be expanded and sets no router-id, so the IPv4 Update after it is
        // ignored too, which makes two.
        QCOMPARE(p.ignored, 2);
        QVERIFY(p.updates.isEmpty());
    }

    // The IPv6 and link-local Next Hops in between must not clear or replace the IPv4 one. The
    // later IPv4 Next Hop affects only the Update that follows it.
    void nextHopOnlyFromIpv4() {
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().routerId(1)
                                       .nextHop4(0xAC10000Cu)
                                       .nextHop(3, QByteArray(8, '\x01'))
                                       .nextHop(2, QByteArray(16, '\x01'))
                                       .update4(0xC0A80500u, 24, 1)
                                       .nextHop4(0xAC10000Du)
                                       .update4(0xC0A80600u, 24, 1)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.updates.size(), 2);
        QCOMPARE(p.updates[0].nextHop, 0xAC10000Cu);
        QCOMPARE(p.updates[1].nextHop, 0xAC10000Du);
    }

    // The first packet leaves a router-id, a next hop and a default prefix behind. In the second,
    // the compressed Update lacks a default and the next one a router-id, so both are ignored; the
    // third supplies its own router-id and has next hop 0. State kept from the first packet would
    // change these numbers.
    void noStateBetweenPackets() {
        babel::Packet p;
        QVERIFY(babel::parsePacket(B().routerId(1)
                                       .nextHop4(0xAC10000Cu)
                                       .update4(0xC0A80700u, 24, 1, 1, 400, 0x80)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.updates.size(), 1);
        QVERIFY(babel::parsePacket(B().update(1, 0, 24, 3, 400, 1, 1, {})
                                       .update4(0xC0A80800u, 24, 1)
                                       .update4(0xC0A80900u, 24, 1, 1, 400, 0x40)
                                       .packet(),
                                   &p, nullptr));
        QCOMPARE(p.ignored, 2);
        QCOMPARE(p.updates.size(), 1);
        QCOMPARE(p.updates[0].nextHop, 0u);
    }

    // Every truncation and many single-byte changes of a packet with every TLV kind: each gives
    // a verdict with one of the known messages (and, under the sanitizers, no stray read).
    void sweeps() {
        const QByteArray full = richPacket();
        babel::Packet p;
        QString e;
        QVERIFY2(babel::parsePacket(full, &p, &e), qPrintable(e));
        QCOMPARE(p.hellos.size(), 2);
        QCOMPARE(p.ihus.size(), 1);
        QCOMPARE(p.updates.size(), 3);
        QCOMPARE(p.ignored, 2);
        // A cut packet still announces the full body length, so on its own it fails at the header
        // check and never reaches the TLVs.
        for (int k = 0; k <= full.size(); ++k) {
            QByteArray cut = full.left(k);
            if (!babel::parsePacket(cut, &p, &e))
                QVERIFY2(isKnownError(e), qPrintable(e));
            // Writes the real body length into header bytes 2 and 3, high byte first, so that the
            // parser gets to the TLV that was cut. For k = 10 the body is 6 bytes and the field
            // becomes 0, 6. A cut between two TLVs may then parse successfully, which is why only
            // failures are checked.
            if (k >= 4) {
                cut[2] = char((k - 4) >> 8);
                cut[3] = char((k - 4) & 0xFF);
                if (!babel::parsePacket(cut, &p, &e))
                    QVERIFY2(isKnownError(e), qPrintable(e));
            }
        }
        for (int i = 0; i < full.size(); ++i) {
            // Small values, both sides of the 0x80 boundary, the mandatory type 200 (0xC8) and the
            // maximum are put at each position in turn, header included, so they land in types,
            // lengths, flags and counts alike.
            for (int v : {0x00, 0x01, 0x7F, 0x80, 0xC8, 0xFF}) {
                QByteArray changed = full;
                changed[i] = char(v);
                if (!babel::parsePacket(changed, &p, &e))
                    QVERIFY2(isKnownError(e), qPrintable(e));
            }
        }
    }

    // Payloads captured from a real babeld; none present is fine.
    void fixtures() {
        // QELMOR_TEST_SOURCE_DIR has to be defined by the build as a string literal, since it is
        // joined with the path at compile time. Sorting by name keeps the order of the files the
        // same from run to run.
        const QDir dir(QStringLiteral(QELMOR_TEST_SOURCE_DIR "/core/fixtures/babel"));
        const QStringList names = dir.entryList({QStringLiteral("*.bin")}, QDir::Files, QDir::Name);
        if (names.isEmpty())
            qInfo("no captured babel payloads in %s", qPrintable(dir.path()));
        for (const QString& name : names) {
            QFile f(dir.filePath(name));
            QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(name));
            const QByteArray data = f.readAll();
            babel::Packet p;
            QString e;
            // A captured payload must parse without error, not just fail in a known way. The same
            // bytes then go through the fuzz entry point, which returns an empty string when it
            // finds no problem. The first failing file ends the slot, so later ones are not tried.
            QVERIFY2(babel::parsePacket(data, &p, &e), qPrintable(name + ": " + e));
            const QString problem = fuzzentry::packet(data);
            QVERIFY2(problem.isEmpty(), qPrintable(name + ": " + problem));
        }
    }
};

// Provides main() with a QCoreApplication, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPacket)
#include "tst_packet.moc"
