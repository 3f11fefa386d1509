/*
 * Pins down the IPv4 value types with tables of inputs and results: address text, prefixes and
 * their hash, the address plan, and routes with their difference. Most cases pair a _data slot,
 * which fills the rows, with a slot of the same name that runs once per row. Addresses are plain
 * 32-bit numbers with the first octet on top, and results are mostly compared as text so that a
 * failure can be read. The last case checks diffRoutes against a slow but obvious version on
 * generated lists.
 */
#include "core/addressing.h"
#include "core/ipv4.h"
#include "core/route.h"

#include <QHash>
#include <QTest>

using namespace qelmor;

namespace {

// The octets are unsigned because shifting 192 left by 24 would not fit a signed int. ip(10, 0, 0,
// 1) gives 0x0A000001.
constexpr quint32 ip(quint32 a, quint32 b, quint32 c, quint32 d) {
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// A gateway of 0 means the destination is on the link. The destination goes through parse, so its
// host bits are cleared and bad text gives an invalid prefix.
Route route(const char* dst, quint32 gateway, int ifindex, int metric) {
    Route r;
    r.dst = Ipv4Prefix::parse(QString::fromLatin1(dst));
    r.gateway = gateway;
    r.ifindex = ifindex;
    r.metric = metric;
    return r;
}

// The text holds destination, gateway, interface and metric, so a difference in one of these
// fields of a valid route shows in the comparison.
QStringList texts(const QList<Route>& routes) {
    QStringList out;
    for (const Route& r : routes)
        out << r.toString();
    return out;
}

} // namespace

class TestIpv4 : public QObject {
    Q_OBJECT
private slots:
    void addressText_data() {
        QTest::addColumn<quint32>("addr");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0u << "0.0.0.0";
        QTest::newRow("hub") << ip(10, 0, 0, 1) << "10.0.0.1";
        // Written as a number and not through ip(), so a mistake in that helper could not hide a
        // wrong byte order.
        QTest::newRow("first octet most significant") << 0x0A000001u << "10.0.0.1";
        QTest::newRow("all ones") << 0xFFFFFFFFu << "255.255.255.255";
        QTest::newRow("mixed") << ip(192, 168, 7, 254) << "192.168.7.254";
    }
    void addressText() {
        QFETCH(quint32, addr);
        QFETCH(QString, text);
        QCOMPARE(ipv4ToString(addr), text);
    }

    void parseAddress_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<quint32>("addr");
        QTest::newRow("plain") << "10.0.0.1" << true << ip(10, 0, 0, 1);
        QTest::newRow("blanks around") << " \t10.0.0.1 " << true << ip(10, 0, 0, 1);
        // Zeros in front do not change the base: 04 is 4, and 010 in the next row is ten, not
        // octal eight.
        QTest::newRow("leading zero") << "1.2.3.04" << true << ip(1, 2, 3, 4);
        QTest::newRow("leading zeros first") << "010.0.0.1" << true << ip(10, 0, 0, 1);
        QTest::newRow("zero") << "0.0.0.0" << true << 0u;
        QTest::newRow("max") << "255.255.255.255" << true << 0xFFFFFFFFu;
        // The value would be 4, but an octet may have at most three digits.
        QTest::newRow("four digits") << "1.2.3.0004" << false << 0u;
        QTest::newRow("octet 256") << "256.0.0.1" << false << 0u;
        QTest::newRow("three parts") << "10.0.0" << false << 0u;
        QTest::newRow("five parts") << "1.2.3.4.5" << false << 0u;
        QTest::newRow("fourth dot") << "1.2.3.4." << false << 0u;
        QTest::newRow("empty part") << "1..3.4" << false << 0u;
        QTest::newRow("empty") << "" << false << 0u;
        // Ordinary number conversion accepts a sign, so the parser has to turn it away by itself.
        QTest::newRow("plus sign") << "+1.2.3.4" << false << 0u;
        QTest::newRow("minus sign") << "1.2.3.-4" << false << 0u;
        QTest::newRow("space inside") << "1.2. 3.4" << false << 0u;
        QTest::newRow("letter") << "1.2.3.a" << false << 0u;
        QTest::newRow("with length") << "1.2.3.4/24" << false << 0u;
    }
    void parseAddress() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(quint32, addr);
        // A marker that no row expects as its address. If a failing parse wrote anything, even 0,
        // the last comparison would notice; callers may thus set a default beforehand and keep it
        // on failure.
        const quint32 untouched = 0xDEADBEEFu;
        quint32 out = untouched;
        QCOMPARE(parseIpv4(text, &out), ok);
        QCOMPARE(out, ok ? addr : untouched);
    }

    void construct_data() {
        QTest::addColumn<quint32>("addr");
        QTest::addColumn<int>("len");
        QTest::addColumn<QString>("text");
        // The mask for 24 is 0xFFFFFF00, so the last octet 7 becomes 0.
        QTest::newRow("host bits cleared") << ip(10, 0, 0, 7) << 24 << "10.0.0.0/24";
        // Length 0 needs care, because building the mask by shifting a 32-bit value by 32 is
        // undefined in C++.
        QTest::newRow("length 0") << ip(192, 168, 7, 1) << 0 << "0.0.0.0/0";
        QTest::newRow("length 1") << 0xFFFFFFFFu << 1 << "128.0.0.0/1";
        // The mask is 0xFFFFFFFE: only the lowest bit is cleared, so 255 becomes 254.
        QTest::newRow("length 31") << 0xFFFFFFFFu << 31 << "255.255.255.254/31";
        QTest::newRow("length 32 kept") << ip(10, 0, 0, 7) << 32 << "10.0.0.7/32";
        // Lengths outside 0 to 32 are not clamped; they make the whole prefix invalid.
        QTest::newRow("length 33") << ip(10, 0, 0, 7) << 33 << "invalid";
        QTest::newRow("length -5") << ip(10, 0, 0, 7) << -5 << "invalid";
        QTest::newRow("length -1") << ip(10, 0, 0, 7) << -1 << "invalid";
    }
    void construct() {
        QFETCH(quint32, addr);
        QFETCH(int, len);
        QFETCH(QString, text);
        const Ipv4Prefix p(addr, len);
        QCOMPARE(p.toString(), text);
        // An invalid prefix does not keep the address it was given. All rejected inputs end as the
        // default value, address 0 and length -1, and so compare equal.
        if (!p.isValid())
            QVERIFY(p == Ipv4Prefix());
    }

    void defaultAndFieldFilled() {
        const Ipv4Prefix none;
        QCOMPARE(none.addr, 0u);
        QCOMPARE(none.len, -1);
        QVERIFY(!none.isValid());

        // Interface addresses are filled field by field and keep their host bits.
        Ipv4Prefix nic;
        // Setting the fields directly bypasses the constructor, so nothing clears the host bits.
        nic.addr = ip(10, 0, 0, 7);
        nic.len = 24;
        QVERIFY(nic.isValid());
        QCOMPARE(nic.toString(), QStringLiteral("10.0.0.7/24"));
        QVERIFY(nic != Ipv4Prefix(ip(10, 0, 0, 7), 24));

        // Any negative length is invalid, not only -1.
        nic.len = -2;
        QVERIFY(!nic.isValid());
        QCOMPARE(nic.toString(), QStringLiteral("invalid"));
        // Validity follows the current length, so a prefix that was invalid becomes valid again
        // with a good one.
        nic.len = 32;
        QVERIFY(nic.isValid());
    }

    void parsePrefix_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("result");
        // Without a slash the text names a single host.
        QTest::newRow("bare address is /32") << "10.0.0.1"
                                             << "10.0.0.1/32";
        QTest::newRow("blanks around") << "  10.0.0.0/24 "
                                       << "10.0.0.0/24";
        QTest::newRow("host bits cleared") << "10.0.0.7/24"
                                           << "10.0.0.0/24";
        QTest::newRow("default route") << "0.0.0.0/0"
                                       << "0.0.0.0/0";
        QTest::newRow("length 32") << "192.168.7.9/32"
                                   << "192.168.7.9/32";
        // Blanks are allowed around the address part, not only around the whole text.
        QTest::newRow("blank before slash") << "10.0.0.0 /24"
                                            << "10.0.0.0/24";
        // A slash promises a length; leaving it out after the slash is an error and not the /32 of
        // a bare address.
        QTest::newRow("nothing after slash") << "10.0.0.0/"
                                             << "invalid";
        QTest::newRow("nothing before slash") << "/24"
                                              << "invalid";
        QTest::newRow("length 33") << "10.0.0.0/33"
                                   << "invalid";
        QTest::newRow("negative length") << "10.0.0.0/-1"
                                         << "invalid";
        QTest::newRow("length not a number") << "10.0.0.0/x"
                                             << "invalid";
        QTest::newRow("second slash") << "10.0.0.0/24/8"
                                      << "invalid";
        QTest::newRow("three parts") << "10.0.0"
                                     << "invalid";
        QTest::newRow("five parts") << "1.2.3.4.5"
                                    << "invalid";
        QTest::newRow("octet 256") << "256.0.0.1"
                                   << "invalid";
        QTest::newRow("empty") << ""
                               << "invalid";
        QTest::newRow("ipv6") << "fd00::1/64"
                              << "invalid";
    }
    void parsePrefix() {
        QFETCH(QString, text);
        QFETCH(QString, result);
        const Ipv4Prefix p = Ipv4Prefix::parse(text);
        QCOMPARE(p.toString(), result);
        // As with the constructor, failed text leaves no trace of the address that was read.
        if (!p.isValid())
            QVERIFY(p == Ipv4Prefix());
    }

    void hash_data() {
        QTest::addColumn<quint32>("addr");
        QTest::addColumn<int>("len");
        QTest::newRow("network") << ip(10, 0, 0, 0) << 24;
        QTest::newRow("host") << ip(192, 168, 7, 1) << 32;
        QTest::newRow("default") << 0u << 0;
        QTest::newRow("invalid") << 0u << -1;
    }
    // Fields are set directly so that the invalid row keeps exactly the values listed.
    void hash() {
        QFETCH(quint32, addr);
        QFETCH(int, len);
        Ipv4Prefix p;
        p.addr = addr;
        p.len = len;
        const quint64 key = (quint64(addr) << 8) | quint64(len & 0xFF);
        // The second seed shows that the seed is passed on and not dropped.
        for (size_t seed : {size_t(0), size_t(12345)})
            QCOMPARE(qHash(p, seed), ::qHash(key, seed));
    }

    void hashKey() {
        QHash<Ipv4Prefix, int> table;
        table.insert(Ipv4Prefix::parse("10.0.0.0/24"), 1);
        // The same address with another length is another key.
        table.insert(Ipv4Prefix::parse("10.0.0.0/25"), 2);
        // Parsing clears the 9, so this insert replaces the value 1 with 3 and the table stays at
        // two entries.
        table.insert(Ipv4Prefix::parse("10.0.0.9/24"), 3); // same network as the first
        QCOMPARE(table.size(), 2);
        QCOMPARE(table.value(Ipv4Prefix(ip(10, 0, 0, 0), 24)), 3);
        QCOMPARE(table.value(Ipv4Prefix(ip(10, 0, 0, 0), 25)), 2);
    }

    // Client numbers run from 200 to 254, both ends included, and the checks sit on each side of
    // both borders.
    void addressPlan() {
        QVERIFY(!isClientNumber(199));
        QVERIFY(isClientNumber(200));
        QVERIFY(isClientNumber(254));
        QVERIFY(!isClientNumber(255));
        QCOMPARE(radioSubnet().toString(), QStringLiteral("172.16.0.0/24"));
        QCOMPARE(tunnelSubnet().toString(), QStringLiteral("10.0.0.0/24"));
        QStringList nets;
        for (const Ipv4Prefix& p : acceptedSupernets())
            nets << p.toString();
        QCOMPARE(nets, QStringList({"192.168.0.0/16", "172.16.0.0/16", "10.0.0.0/24"}));
        // Compares addresses, not contents: each call must return a reference to the same list,
        // not a fresh copy.
        QCOMPARE(&acceptedSupernets(), &acceptedSupernets());
    }

    void radioAddress_data() {
        QTest::addColumn<int>("n");
        QTest::addColumn<quint32>("addr");
        QTest::newRow("201") << 201 << ip(172, 16, 0, 201);
        QTest::newRow("200") << 200 << ip(172, 16, 0, 200);
        QTest::newRow("254") << 254 << ip(172, 16, 0, 254);
        QTest::newRow("router 199") << 199 << 0u;
        QTest::newRow("255") << 255 << 0u;
        QTest::newRow("0") << 0 << 0u;
        QTest::newRow("negative") << -201 << 0u;
    }
    void radioAddress() {
        QFETCH(int, n);
        QFETCH(quint32, addr);
        QCOMPARE(radioAddressFor(n), addr);
    }

    // A prefix is accepted when it lies wholly inside one of the accepted supernets: it must be at
    // least as long as the supernet and agree with it in the supernet's leading bits.
    void acceptedPrefix_data() {
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("radio subnet /24") << "172.16.5.0/24" << true;
        QTest::newRow("radio supernet itself") << "172.16.0.0/16" << true;
        QTest::newRow("router LAN") << "192.168.7.0/24" << true;
        QTest::newRow("LAN supernet itself") << "192.168.0.0/16" << true;
        QTest::newRow("tunnel subnet") << "10.0.0.0/24" << true;
        QTest::newRow("hub host") << "10.0.0.1/32" << true;
        QTest::newRow("radio /24") << "172.16.0.0/24" << true;
        QTest::newRow("shorter than tunnel") << "10.0.0.0/16" << false;
        QTest::newRow("10/8") << "10.0.0.0/8" << false;
        QTest::newRow("default") << "0.0.0.0/0" << false;
        QTest::newRow("next tunnel /24") << "10.0.1.0/24" << false;
        QTest::newRow("beside LAN supernet") << "192.169.0.0/24" << false;
        QTest::newRow("shorter than LAN supernet") << "192.168.0.0/15" << false;
        QTest::newRow("beside radio supernet") << "172.17.0.0/24" << false;
        QTest::newRow("172.16/12") << "172.16.0.0/12" << false;
        QTest::newRow("outside") << "8.8.8.8/32" << false;
        // This text does not parse, so the row checks the default prefix.
        QTest::newRow("invalid") << "invalid" << false;
    }
    void acceptedPrefix() {
        QFETCH(QString, prefix);
        QFETCH(bool, accepted);
        QCOMPARE(isAcceptedPrefix(Ipv4Prefix::parse(prefix)), accepted);
    }

    void acceptedPrefixWithHostBits() {
        Ipv4Prefix nic;
        nic.addr = ip(192, 168, 7, 23);
        nic.len = 24;
        QVERIFY(isAcceptedPrefix(nic));
        nic.len = -3;
        QVERIFY(!isAcceptedPrefix(nic));
    }

    void clientNumber_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("n");
        QTest::newRow("with length") << "10.0.0.201/24" << 201;
        QTest::newRow("bare") << "10.0.0.254" << 254;
        QTest::newRow("first") << "10.0.0.200/32" << 200;
        QTest::newRow("blanks") << " 10.0.0.210 /24" << 210;
        // Only the part before the slash is read, so this must not be taken as a check of the
        // whole text.
        QTest::newRow("length not checked") << "10.0.0.201/garbage" << 201;
        QTest::newRow("router number") << "10.0.0.199" << 0;
        QTest::newRow("255") << "10.0.0.255" << 0;
        QTest::newRow("hub") << "10.0.0.1" << 0;
        QTest::newRow("other subnet") << "10.0.1.201" << 0;
        // The last octet would do, but the address is in the radio subnet and not the tunnel's.
        QTest::newRow("radio address") << "172.16.0.201" << 0;
        QTest::newRow("not an address") << "garbage" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void clientNumber() {
        QFETCH(QString, text);
        QFETCH(int, n);
        QCOMPARE(clientNumberFromWgAddress(text), n);
    }

    // The "via" part appears only when there is a gateway.
    void routeText_data() {
        QTest::addColumn<Route>("route");
        QTest::addColumn<QString>("text");
        QTest::newRow("via gateway") << route("192.168.7.0/24", ip(172, 16, 0, 7), 3, 100)
                                     << "192.168.7.0/24 via 172.16.0.7 if 3 metric 100";
        QTest::newRow("on the link")
            << route("10.0.0.0/24", 0, 12, 300) << "10.0.0.0/24 if 12 metric 300";
        // A default Route has an invalid destination and zeros elsewhere, and still gives readable
        // text.
        QTest::newRow("invalid destination") << Route() << "invalid if 0 metric 0";
    }
    void routeText() {
        QFETCH(Route, route);
        QFETCH(QString, text);
        QCOMPARE(route.toString(), text);
    }

    // Each unequal pair differs from the first route in just one respect, so a comparison that
    // forgot a field or the prefix length would be caught here.
    void routeEquality() {
        const Route a = route("192.168.7.0/24", ip(172, 16, 0, 7), 3, 100);
        QVERIFY(a == route("192.168.7.0/24", ip(172, 16, 0, 7), 3, 100));
        QVERIFY(a != route("192.168.8.0/24", ip(172, 16, 0, 7), 3, 100));
        QVERIFY(a != route("192.168.7.0/25", ip(172, 16, 0, 7), 3, 100));
        QVERIFY(a != route("192.168.7.0/24", ip(172, 16, 0, 8), 3, 100));
        QVERIFY(a != route("192.168.7.0/24", ip(172, 16, 0, 7), 4, 100));
        QVERIFY(a != route("192.168.7.0/24", ip(172, 16, 0, 7), 3, 300));
    }

    // toAdd holds the desired routes that are not current, toRemove the current ones that are not
    // desired. Each route appears once, in the order in which its own input list first names it,
    // and repeats in the input do not matter.
    void diff_data() {
        QTest::addColumn<QList<Route>>("desired");
        QTest::addColumn<QList<Route>>("current");
        QTest::addColumn<QList<Route>>("toAdd");
        QTest::addColumn<QList<Route>>("toRemove");
        const Route a = route("10.0.0.0/24", 0, 9, 300);
        const Route b = route("192.168.7.0/24", 0, 9, 300);
        const Route c = route("192.168.8.0/24", 0, 9, 300);
        const Route aRadio = route("10.0.0.0/24", ip(172, 16, 0, 7), 4, 100);
        const Route bRadio = route("192.168.7.0/24", 0, 9, 100);
        using L = QList<Route>;
        QTest::newRow("both empty") << L{} << L{} << L{} << L{};
        QTest::newRow("equal") << L{a, b} << L{b, a} << L{} << L{};
        QTest::newRow("duplicates added once") << L{a, a, b} << L{} << L{a, b} << L{};
        QTest::newRow("duplicates removed once") << L{} << L{b, a, b} << L{} << L{b, a};
        // There is no notion of changing a route: another metric makes another route, so the new
        // one is added and the old one removed.
        QTest::newRow("changed metric") << L{a, bRadio} << L{a, b} << L{bRadio} << L{b};
        QTest::newRow("changed gateway") << L{aRadio} << L{a} << L{aRadio} << L{a};
        // Route b is on both sides and drops out. From c, a, b, c that leaves c and a to add; from
        // b, aRadio, bRadio, aRadio it leaves aRadio and bRadio to remove.
        QTest::newRow("order of first appearance")
            << L{c, a, b, c} << L{b, aRadio, bRadio, aRadio} << L{c, a} << L{aRadio, bRadio};
        QTest::newRow("duplicates on both sides") << L{a, a} << L{a, a, a} << L{} << L{};
        const Route aOtherIf = route("10.0.0.0/24", 0, 10, 300);
        const Route aLonger = route("10.0.0.0/25", 0, 9, 300);
        QTest::newRow("changed interface") << L{aOtherIf} << L{a} << L{aOtherIf} << L{a};
        QTest::newRow("changed prefix length") << L{aLonger} << L{a} << L{aLonger} << L{a};
        QTest::newRow("repeats between others") << L{b, a, b, c, a} << L{} << L{b, a, c} << L{};
        // Route a stays, so current c, a, c, b, a reduces to removing c and then b.
        QTest::newRow("removal in the order of current")
            << L{a} << L{c, a, c, b, a} << L{} << L{c, b};
        QTest::newRow("repeat of a route present") << L{a, b, a} << L{a} << L{b} << L{};
        // Default routes are equal to each other, so the second counts as a repeat, even though
        // neither has a usable destination.
        QTest::newRow("invalid destinations are one route")
            << L{Route(), Route()} << L{} << L{Route()} << L{};
    }
    void diff() {
        QFETCH(QList<Route>, desired);
        QFETCH(QList<Route>, current);
        QFETCH(QList<Route>, toAdd);
        QFETCH(QList<Route>, toRemove);
        const RouteDiff d = diffRoutes(desired, current);
        // The lists are compared with their order, so a result with the right routes in another
        // order fails.
        QCOMPARE(texts(d.toAdd), texts(toAdd));
        QCOMPARE(texts(d.toRemove), texts(toRemove));
    }

    // Against the plain definition, on lists with many repeats and near misses (routes that
    // differ in one field only), at sizes past any small-table path.
    void diffMatchesDefinition() {
        // The rule written out directly. Searching the lists for each route is slow on long lists
        // but easy to check by eye.
        auto reference = [](const QList<Route>& desired, const QList<Route>& current) {
            RouteDiff d;
            for (const Route& r : desired) {
                if (!current.contains(r) && !d.toAdd.contains(r))
                    d.toAdd.append(r);
            }
            for (const Route& r : current) {
                if (!desired.contains(r) && !d.toRemove.contains(r))
                    d.toRemove.append(r);
            }
            return d;
        };
        // A fixed start value makes each run produce the same lists, so a failing round can be
        // repeated.
        quint32 state = 1;
        auto next = [&](quint32 n) {
            state = state * 1664525u + 1013904223u;
            // Unsigned arithmetic wraps by definition. The lowest bits of such a generator repeat
            // after very few steps, so they are shifted out before the remainder is taken; the
            // result lies from 0 to n - 1, and n must not be 0.
            return (state >> 8) % n;
        };
        auto some = [&](int n) {
            QList<Route> out;
            for (int i = 0; i < n; ++i) {
                Route r;
                // The choices are kept few on purpose of collisions: after masking, third octets 0
                // to 3 with lengths 22 to 24 leave seven networks. With three gateway values, two
                // interfaces and two metrics there are at most 84 different routes, so a list of a
                // few hundred must contain repeats.
                r.dst = Ipv4Prefix(ip(10, 1, next(4), 0), 22 + int(next(3)));
                // About one route in three gets a gateway, and 0 marks the others as on the link.
                r.gateway = next(3) == 0 ? ip(172, 16, 0, next(2)) : 0;
                r.ifindex = 1 + int(next(2));
                r.metric = next(2) ? kRadioMetric : kTunnelMetric;
                out.append(r);
            }
            return out;
        };
        for (int round = 0; round < 300; ++round) {
            // The first 100 rounds use lists of 0 to 7 routes, which also brings in empty ones;
            // the other 200 go up to 399. The two lengths are drawn separately, so short lists
            // also meet long ones.
            const QList<Route> desired = some(int(next(round < 100 ? 8 : 400)));
            const QList<Route> current = some(int(next(round < 100 ? 8 : 400)));
            const RouteDiff want = reference(desired, current);
            const RouteDiff got = diffRoutes(desired, current);
            QCOMPARE(texts(got.toAdd), texts(want.toAdd));
            QCOMPARE(texts(got.toRemove), texts(want.toRemove));
        }
    }
};

QTEST_GUILESS_MAIN(TestIpv4)
#include "tst_ipv4.moc"
