/*
 * Exercises Rtnl, a netlink route client, against a live kernel inside throwaway network
 * sandboxes. A test makes its own named Sandbox, sets up veth links, addresses and routes with ip
 * commands, calls Rtnl, and checks the outcome against the return code or against what ip reports
 * as JSON. Rtnl is given no namespace and works in that of the thread that creates it, so the
 * Sandbox has to come first. Failures are expected as negative errno values. Where a test has
 * rows, a function with the suffix _data supplies them, and the test body runs once per row in a
 * fresh sandbox.
 */
#include "core/netlink.h"
#include "nettest.h"

#include <QTest>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

using namespace qelmor;
using linuxnet::Rtnl;
using nettest::Sandbox;
using testsupport::ip4;
using testsupport::route;

namespace {

// Two veth ends in the sandbox, both up, with the sandbox's first subnet on na.
bool buildPair(const Sandbox& sb, QString* why) {
    return sb.ip(QStringLiteral("link add na type veth peer name nb"), why) &&
           sb.ip(QStringLiteral("link set na up"), why) &&
           sb.ip(QStringLiteral("link set nb up"), why) &&
           sb.ip(QStringLiteral("addr add 198.18.1.2/24 dev na"), why);
}

// The -d option makes ip include the linkinfo object. An empty answer becomes an empty object, on
// which later lookups give empty values rather than an error.
QJsonObject linkJson(const Sandbox& sb, const QString& name) {
    const QJsonArray a = sb.ipJson(QStringLiteral("-d link show dev ") + name);
    return a.isEmpty() ? QJsonObject() : a.first().toObject();
}

// A route of `ip -j route`, the default route as 0.0.0.0/0.
Route routeOfIpJson(const QJsonObject& r) {
    QString dst = r.value(QLatin1String("dst")).toString();
    if (dst == QLatin1String("default"))
        dst = QStringLiteral("0.0.0.0/0");
    else if (!dst.contains(QLatin1Char('/')))
        dst += QStringLiteral("/32");
    Route x;
    x.dst = Ipv4Prefix::parse(dst);
    // A route on the link has no gateway key. The result of the parse is ignored for that reason:
    // a missing gateway is normal here.
    parseIpv4(r.value(QLatin1String("gateway")).toString(), &x.gateway);
    x.ifindex = Sandbox::index(r.value(QLatin1String("dev")).toString());
    // ip leaves out a metric of zero, and toInt() on the missing value gives 0 as well.
    x.metric = r.value(QLatin1String("metric")).toInt();
    return x;
}

// A link object without flags, such as the empty one from linkJson(), yields an empty array and
// therefore false, which lets callers poll with it.
bool hasFlag(const QJsonObject& link, const char* flag) {
    return link.value(QLatin1String("flags")).toArray().contains(QLatin1String(flag));
}

// Makes the calling thread's kernel look older than 4.20: setting strict checking on a netlink
// socket fails as it does there.
bool refuseStrictChecking() {
    // The filter compares the system call number, then the level and option arguments of
    // setsockopt. A mismatch jumps to the final ALLOW: the first comparison is instruction 1 and
    // skips 5, landing on 1 + 1 + 5 = 7; the others skip 3 from instruction 3 and 1 from
    // instruction 5, landing on 7 too. Adding or removing an instruction means recounting these
    // offsets. Only the full match reaches the ERRNO return.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NETLINK_GET_STRICT_CHK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOPROTOOPT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without extra privileges the kernel accepts a filter only after no_new_privs is set, so the
    // order of the two calls matters. The filter covers the calling thread and cannot be taken off
    // again, which is why the caller uses a thread of its own.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        return false;
    // A trial call confirms that the filter really bites before a test relies on it.
    const int probe = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    const int one = 1;
    // errno is read straight after the failing call, before close() gets a chance to change it.
    const bool refused =
        setsockopt(probe, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one) != 0 &&
        errno == ENOPROTOOPT;
    close(probe);
    return refused;
}

} // namespace

Q_DECLARE_METATYPE(Route)

class TestNetlink : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the private slots in the order declared here. A slot whose name ends in _data
    // is not a test: it is called before its namesake to fill the table that QFETCH reads.
    void sequenceAndRawTransact();
    void links();
    void addresses();
    void addAddress_data();
    void addAddress();
    void delAddressExact_data();
    void delAddressExact();
    void routesListing();
    void ownRoutesFilteredByKernel_data();
    void ownRoutesFilteredByKernel();
    void addRoute_data();
    void addRoute();
    void addRoutesLookOnce();
    void delRoute_data();
    void delRoute();
    void setLink_data();
    void setLink();
    void defaultRouteTo();
    void routeNotifications_data();
    void routeNotifications();
    void notificationRounds();
    void errors_data();
    void errors();
    void closedSocket();
};

// Sends a request built by hand through transact(), so that the framing and numbering are tested
// apart from the typed calls. One Rtnl serves both passes, hence the expected numbers 2 and then
// 3.
void TestNetlink::sequenceAndRawTransact() {
    Sandbox sb(QStringLiteral("nlseq"));
    REQUIRE_SANDBOX(sb);
    Rtnl rtnl;
    // A hand-made non-dump request: one answer, and the sequence numbers count from 2.
    for (quint32 expectedSeq : {2u, 3u}) {
        // The buffer holds a netlink header followed by an ifinfomsg, 16 + 16 = 32 bytes. Both
        // parts are filled as local structs and copied in, which avoids writing through a cast
        // pointer into the byte array.
        QByteArray req(NLMSG_HDRLEN + sizeof(ifinfomsg), '\0');
        nlmsghdr h{};
        h.nlmsg_len = static_cast<quint32>(req.size());
        h.nlmsg_type = RTM_GETLINK;
        h.nlmsg_flags = NLM_F_REQUEST;
        memcpy(req.data(), &h, sizeof h);
        ifinfomsg ifi{};
        // Index 1 is the loopback device, which exists in a new network namespace from the start,
        // so no link has to be made for this test.
        ifi.ifi_index = 1;
        memcpy(req.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
        // Counting the callbacks shows that the single answer is delivered once and that nothing
        // else, such as an acknowledgement, is passed on as a message.
        int calls = 0;
        int type = 0;
        QCOMPARE(rtnl.transact(req,
                               [&](const nlmsghdr* m) {
                                   ++calls;
                                   type = m->nlmsg_type;
                               }),
                 0);
        QCOMPARE(calls, 1);
        QCOMPARE(type, int(RTM_NEWLINK));
        // The header went out with nlmsg_seq zero. transact() writes its number into the caller's
        // buffer, and it is read back from there.
        memcpy(&h, req.constData(), sizeof h);
        QCOMPARE(h.nlmsg_seq, expectedSeq);
    }
}

// Compares links() with ip's listing position by position, so the order of the links is checked as
// well as their fields.
void TestNetlink::links() {
    Sandbox sb(QStringLiteral("nllink"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    // nc is up but its peer is down: no carrier.
    SANDBOX_IP(sb, "link add nc mtu 1400 type veth peer name nd");
    SANDBOX_IP(sb, "link set nc up");
    // Carrier comes up some time after the ip commands return. Waiting for it keeps LOWER_UP from
    // changing between the two listings taken below.
    QTRY_VERIFY_WITH_TIMEOUT(hasFlag(linkJson(sb, QStringLiteral("na")), "LOWER_UP"), 5000);

    Rtnl rtnl;
    const QList<linuxnet::Link> got = rtnl.links();
    const QJsonArray want = sb.ipJson(QStringLiteral("-d link show"));
    QCOMPARE(got.size(), want.size());
    for (int i = 0; i < got.size(); ++i) {
        const linuxnet::Link& l = got[i];
        const QJsonObject j = want[i].toObject();
        QCOMPARE(l.ifindex, j.value(QLatin1String("ifindex")).toInt());
        QCOMPARE(l.name, j.value(QLatin1String("ifname")).toString());
        const QString linkType = j.value(QLatin1String("link_type")).toString();
        // The hardware type is ARPHRD_LOOPBACK (772) for lo and ARPHRD_ETHER (1) for the veth
        // ends.
        QCOMPARE(l.type, quint16(linkType == QLatin1String("loopback") ? 772 : 1));
        // The raw flag bits are checked against ip's names: 0x1 against UP, set by the
        // administrator, and 0x10000 against LOWER_UP, the carrier.
        QCOMPARE(bool(l.flags & 0x1), hasFlag(j, "UP"));
        QCOMPARE(bool(l.flags & 0x10000), hasFlag(j, "LOWER_UP"));
        QCOMPARE(QString::fromLatin1(l.mac.toHex(':')),
                 j.value(QLatin1String("address")).toString());
        // A link without linkinfo, such as lo, gives an empty string here, so an empty kind is
        // expected for it.
        QCOMPARE(l.kind, j.value(QLatin1String("linkinfo"))
                             .toObject()
                             .value(QLatin1String("info_kind"))
                             .toString());
        QCOMPARE(l.mtu, j.value(QLatin1String("mtu")).toInt());
    }
    // The cases the comparison must have met.
    QStringList names;
    for (const linuxnet::Link& l : got)
        names << l.name;
    // The peer of a veth pair is listed before the link named first in the command, hence nb
    // before na and nd before nc. The fixed indexes used below depend on this order.
    QCOMPARE(names, (QStringList{"lo", "nb", "na", "nd", "nc"}));
    QCOMPARE(got[0].kind, QString());
    QCOMPARE(got[4].mtu, 1400);
    // nc was set up but nd never was, so this link shows that the two flags are reported
    // independently.
    QVERIFY((got[4].flags & 0x1) && !(got[4].flags & 0x10000));
}

// Puts several addresses with different prefix lengths on both ends and compares addresses() with
// ip's view, order included.
void TestNetlink::addresses() {
    Sandbox sb(QStringLiteral("nladdr"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    SANDBOX_IP(sb, "addr add 198.18.2.9/32 dev na");
    // A point-to-point address: local and peer differ, the local one counts.
    SANDBOX_IP(sb, "addr add 198.18.3.1 peer 198.18.3.2/32 dev nb");
    SANDBOX_IP(sb, "addr add 198.18.4.77/20 dev nb");

    Rtnl rtnl;
    QStringList got;
    for (const linuxnet::Addr& a : rtnl.addresses())
        got << QStringLiteral("%1 %2/%3").arg(a.ifindex).arg(ipv4ToString(a.addr)).arg(a.prefixLen);
    QStringList want;
    // ip groups addresses under their link, whereas addresses() returns a flat list with the index
    // in each entry. The two loops bring ip's form to the same flat one.
    for (const QJsonValue& link : sb.ipJson(QStringLiteral("-4 addr show"))) {
        const QJsonObject l = link.toObject();
        for (const QJsonValue& v : l.value(QLatin1String("addr_info")).toArray()) {
            const QJsonObject a = v.toObject();
            want << QStringLiteral("%1 %2/%3")
                        .arg(l.value(QLatin1String("ifindex")).toInt())
                        .arg(a.value(QLatin1String("local")).toString())
                        .arg(a.value(QLatin1String("prefixlen")).toInt());
        }
    }
    QCOMPARE(got, want);
    QVERIFY(got.contains(QStringLiteral("%1 198.18.3.1/32").arg(Sandbox::index("nb"))));
    QVERIFY(got.contains(QStringLiteral("%1 198.18.4.77/20").arg(Sandbox::index("nb"))));
}

void TestNetlink::addAddress_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("len");
    QTest::addColumn<QString>("broadcast"); // empty: none
    QTest::newRow("/24") << "198.18.4.7" << 24 << "198.18.4.255";
    QTest::newRow("/16") << "198.18.4.7" << 16 << "198.18.255.255";
    QTest::newRow("/30") << "198.18.4.9" << 30 << "198.18.4.11";
    // A /31 has just two addresses and a /32 has one, which leaves none to spare for broadcast;
    // none may be set.
    QTest::newRow("/31") << "198.18.4.20" << 31 << "";
    QTest::newRow("/32") << "198.18.4.33" << 32 << "";
}

// Takes an address through its life: added, added again, seen by ip, deleted, and deleted again.
// Adding is idempotent, deleting is not.
void TestNetlink::addAddress() {
    QFETCH(QString, address);
    QFETCH(int, len);
    QFETCH(QString, broadcast);
    Sandbox sb(QStringLiteral("nladd"));
    REQUIRE_SANDBOX(sb);
    SANDBOX_IP(sb, "link add na type veth peer name nb");
    const int na = Sandbox::index(QStringLiteral("na"));
    quint32 addr = 0;
    QVERIFY(parseIpv4(address, &addr));

    Rtnl rtnl;
    QCOMPARE(rtnl.addAddress(na, addr, len), 0);
    QCOMPARE(rtnl.addAddress(na, addr, len), 0); // already there
    // Matches the address and the length together, and returns an empty object if there is no such
    // entry, so the same lookup serves to prove presence and absence.
    auto find = [&]() {
        for (const QJsonValue& link : sb.ipJson(QStringLiteral("-4 addr show dev na")))
            for (const QJsonValue& v : link.toObject().value(QLatin1String("addr_info")).toArray())
                if (v.toObject().value(QLatin1String("local")).toString() == address &&
                    v.toObject().value(QLatin1String("prefixlen")).toInt() == len)
                    return v.toObject();
        return QJsonObject();
    };
    const QJsonObject a = find();
    QVERIFY2(!a.isEmpty(), "address not in ip addr");
    // When ip shows no broadcast key the lookup gives an empty string, which is what the /31 and
    // /32 rows expect.
    QCOMPARE(a.value(QLatin1String("broadcast")).toString(), broadcast);

    QCOMPARE(rtnl.delAddress(na, addr, len), 0);
    QVERIFY(find().isEmpty());
    // The second deletion has nothing left to remove and must say so, in contrast to the second
    // addition above, which reports success.
    QCOMPARE(rtnl.delAddress(na, addr, len), -EADDRNOTAVAIL);
}

// Deletion goes by address and prefix length: an address someone else holds with another length
// stays, also on lo.
void TestNetlink::delAddressExact_data() {
    QTest::addColumn<QString>("dev");
    QTest::addColumn<QStringList>("held"); // "a.b.c.d/len" added before
    QTest::addColumn<QString>("removed");  // what delAddress is asked for
    QTest::addColumn<int>("rc");
    QTest::addColumn<QStringList>("remains"); // of the held ones, in order
    // The address bytes match but the length does not, so the call must fail and leave the /16 in
    // place.
    QTest::newRow("user's /16 with our address")
        << "na" << QStringList{"172.16.0.201/16"} << "172.16.0.201/24" << -EADDRNOTAVAIL
        << QStringList{"172.16.0.201/16"};
    QTest::newRow("ours beside the user's /16")
        << "na" << QStringList{"172.16.0.201/16", "172.16.0.201/24"} << "172.16.0.201/24" << 0
        << QStringList{"172.16.0.201/16"};
    // The same pair as in the row before, added the other way round: the right one has to be
    // picked wherever it stands in the list.
    QTest::newRow("ours listed first") << "na" << QStringList{"172.16.0.201/24", "172.16.0.201/16"}
                                       << "172.16.0.201/24" << 0 << QStringList{"172.16.0.201/16"};
    QTest::newRow("ours alone") << "na" << QStringList{"172.16.0.201/24"} << "172.16.0.201/24" << 0
                                << QStringList{};
    QTest::newRow("loopback") << "lo" << QStringList{} << "127.0.0.1/24" << -EADDRNOTAVAIL
                              << QStringList{"127.0.0.1/8"};
}

void TestNetlink::delAddressExact() {
    QFETCH(QString, dev);
    QFETCH(QStringList, held);
    QFETCH(QString, removed);
    QFETCH(int, rc);
    QFETCH(QStringList, remains);
    Sandbox sb(QStringLiteral("nldel"));
    REQUIRE_SANDBOX(sb);
    SANDBOX_IP(sb, "link add na type veth peer name nb");
    SANDBOX_IP(sb, "link set lo up");
    for (const QString& a : held)
        SANDBOX_IP_STR(sb, QStringLiteral("addr add %1 dev %2").arg(a, dev));
    const Ipv4Prefix target = Ipv4Prefix::parse(removed.section(QLatin1Char('/'), 0, 0));
    const int len = removed.section(QLatin1Char('/'), 1).toInt();

    Rtnl rtnl;
    QCOMPARE(rtnl.delAddress(Sandbox::index(dev), target.addr, len), rc);
    QStringList left;
    for (const QJsonValue& link : sb.ipJson(QStringLiteral("-4 addr show dev ") + dev))
        for (const QJsonValue& v : link.toObject().value(QLatin1String("addr_info")).toArray())
            left << QStringLiteral("%1/%2")
                        .arg(v.toObject().value(QLatin1String("local")).toString())
                        .arg(v.toObject().value(QLatin1String("prefixlen")).toInt());
    QCOMPARE(left, remains);
}

// Fills several tables with routes of many types and protocols, then checks that routes() reports
// the unicast routes of the main table, first for any protocol and then for our own.
void TestNetlink::routesListing() {
    Sandbox sb(QStringLiteral("nlroutes"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const QStringList setup = {
        "route add default via 198.18.1.1 dev na metric 50",
        "route add 198.18.10.0/24 via 198.18.1.4 dev na proto static metric 20",
        "route add 198.18.11.0/24 dev na proto 99 metric 300",
        "route add 198.18.12.0/24 via 198.18.1.5 dev na proto 99 metric 100",
        // never listed: other tables (1000 only travels as RTA_TABLE) and other types
        "route add 198.18.20.0/24 dev na table 100",
        "route add 198.18.21.0/24 dev na table 1000 proto 99",
        "route add default via 198.18.1.9 dev na table 1000",
        "route add unreachable 198.18.30.0/24 proto 99",
        "route add blackhole 198.18.31.0/24",
        "route add prohibit 198.18.32.0/24",
        "route add local 198.18.33.0/24 dev na table main",
        "route add broadcast 198.18.34.255 dev na table main",
        "route add throw 198.18.35.0/24",
        "route add multicast 239.1.0.0/16 dev na table main",
    };
    for (const QString& line : setup)
        SANDBOX_IP_STR(sb, line);
    const int na = Sandbox::index(QStringLiteral("na"));

    Rtnl rtnl;
    QList<int> protocols;
    // Preset to a value that is not success, so the check below fails if the call never writes it.
    int error = 1;
    // A protocol of -1 asks for routes of any protocol. The second list runs parallel to the
    // first: protocols[i] belongs to all[i].
    const QList<Route> all = rtnl.routes(-1, &protocols, &error);
    QCOMPARE(error, 0);
    QCOMPARE(protocols.size(), all.size());

    QStringList got;
    for (int i = 0; i < all.size(); ++i)
        got << QStringLiteral("%1 %2 %3")
                   .arg(all[i].toString())
                   .arg(protocols[i])
                   .arg(all[i].dst.len);
    QStringList want;
    QStringList wantOurs;
    // With -N ip prints numbers in place of names, so a static route shows protocol 4 and can be
    // compared with the raw value from the kernel.
    for (const QJsonValue& v : sb.ipJson(QStringLiteral("-N route show table main"))) {
        const QJsonObject r = v.toObject();
        if (r.contains(QLatin1String("type")))
            continue; // not unicast
        const Route x = routeOfIpJson(r);
        // ip leaves the protocol out for routes made without one; those carry RTPROT_BOOT, which
        // is 3.
        const int proto = r.value(QLatin1String("protocol")).toString(QStringLiteral("3")).toInt();
        want << QStringLiteral("%1 %2 %3").arg(x.toString()).arg(proto).arg(x.dst.len);
        if (proto == 99)
            wantOurs << x.toString();
    }
    QCOMPARE(got, want);

    // The default route as 0.0.0.0/0 with its gateway and interface.
    QVERIFY(all.contains(route("0.0.0.0/0", "198.18.1.1", na, 50)));
    for (const Route& r : all)
        QVERIFY2(!Ipv4Prefix::parse(QStringLiteral("198.18.16.0/20")).contains(r.dst.addr) &&
                     r.dst.addr >> 24 != 239 && r.gateway != ip4("198.18.1.9"),
                 qPrintable(r.toString()));

    QStringList ours;
    for (const Route& r : rtnl.routes(kRouteProtocol, nullptr))
        ours << r.toString();
    QCOMPARE(ours, wantOurs);
    QCOMPARE(ours.size(), 2);
}

// Our routes among many of other protocols, tables and types, enough for a dump of several
// parts: the kernel's filter lists the same as the one of our own, which stays behind it, and
// a kernel that refuses strict checking gets the plain dump.
void TestNetlink::ownRoutesFilteredByKernel_data() {
    QTest::addColumn<bool>("strict");
    QTest::newRow("filtered by the kernel") << true;
    QTest::newRow("kernel refuses strict checking") << false;
}

void TestNetlink::ownRoutesFilteredByKernel() {
    QFETCH(bool, strict);
    Sandbox sb(QStringLiteral("nlfilter"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    // The routes go to a single ip process as a batch, which avoids starting more than 600 of
    // them.
    QByteArray batch;
    for (int i = 0; i < 600; ++i) {
        const QByteArray dst = QByteArray("198.19.") + QByteArray::number(i / 4) + '.' +
                               QByteArray::number((i % 4) * 64) + "/26";
        // Of these six kinds the first and the last are ours in the main table. The third has our
        // protocol but another table, and protocols 98 and 100 sit right beside 99 to catch an
        // inexact match.
        const char* const kinds[] = {
            "dev na proto 99 metric 100",           "via 198.18.1.4 dev na proto 42 metric 100",
            "dev na proto 99 table 100 metric 100", "dev na proto 100 metric 300",
            "dev na proto 98 metric 300",           "via 198.18.1.5 dev na proto 99 metric 300"};
        batch += "route add " + dst + ' ' + kinds[i % 6] + '\n';
    }
    // Two of these count as ours, the multipath route and the one with a tos. The rest have our
    // protocol in another table or with another type, or have protocol 0, which must not be taken
    // for ours.
    const QStringList more = {
        "route add 198.18.50.0/24 proto 99 metric 7 nexthop via 198.18.1.4 dev na "
        "nexthop via 198.18.1.5 dev na",
        "route add 198.18.51.0/24 dev na proto 99 tos 0x10 metric 9",
        "route add 198.18.52.0/24 dev na proto 99 table 1000",
        "route add local 198.18.53.1 dev na proto 99 table local",
        "route add unreachable 198.18.54.0/24 proto 99",
        "route add blackhole 198.18.55.0/24 proto 99",
        "route add prohibit 198.18.56.0/24 proto 99",
        "route add throw 198.18.57.0/24 proto 99",
        "route add broadcast 198.18.58.255 dev na table main proto 99",
        "route add 198.18.59.0/24 dev na proto 0 metric 5",
    };
    for (const QString& line : more)
        batch += line.toLatin1() + '\n';
    const testsupport::CommandResult added =
        testsupport::run({"ip", "-n", sb.name(), "-batch", "-"}, 20000, batch);
    QVERIFY2(added.ok(), added.err.constData());

    QStringList want;
    // The expected list is taken from ip's unfiltered listing and sifted here, so it does not
    // depend on the filter of the kernel that is under test.
    for (const QJsonValue& v : sb.ipJson(QStringLiteral("-N route show table main"))) {
        const QJsonObject r = v.toObject();
        if (r.contains(QLatin1String("type")) ||
            r.value(QLatin1String("protocol")).toString() != QLatin1String("99"))
            continue;
        const Route x = routeOfIpJson(r);
        want << x.toString();
    }
    // Two of six kinds over 600 routes make 200, plus the multipath and the tos route. The fixed
    // number shows that the sifting above kept what it should.
    QCOMPARE(want.size(), 200 + 2);

    QList<Route> ours;
    QList<int> protocols{7}; // appended to
    int error = 1;
    // Starts as the opposite of what the row expects, so the comparison passes only if the thread
    // got as far as setting it.
    bool filtered = !strict;
    bool refused = false;
    // The seccomp filter lasts as long as its thread, so a separate one keeps it away from the
    // later tests. The new thread inherits the network namespace of this one and therefore works
    // in the same sandbox. Results leave through the captured variables, because a QVERIFY in here
    // would return from the lambda alone.
    std::thread t([&] {
        if (!strict && !refuseStrictChecking())
            return;
        refused = !strict;
        // Made after the filter is installed, so that no setsockopt call of its own can slip in
        // before it.
        Rtnl rtnl;
        // Asking twice on one socket shows that the first dump was read to its end and that the
        // filter still works for a second request.
        for (int i = 0; i < 2; ++i) {
            protocols = {7};
            ours = rtnl.routes(kRouteProtocol, &protocols, &error);
            filtered = rtnl.kernelFiltered();
        }
    });
    // After the join the captured variables can be read without a lock. It has to come before any
    // check that may return, since destroying a joinable thread ends the program.
    t.join();
    if (!strict)
        QVERIFY2(refused, "cannot make setsockopt fail in this thread");
    QCOMPARE(error, 0);
    QCOMPARE(filtered, strict);
    QStringList got;
    for (const Route& r : ours)
        got << r.toString();
    QCOMPARE(got, want);
    // The one extra entry is the 7 put in beforehand. It must still be first, with a protocol of
    // 99 added behind it for each route.
    QCOMPARE(protocols.size(), ours.size() + 1);
    QCOMPARE(protocols.count(kRouteProtocol), ours.size());
    QCOMPARE(protocols.first(), 7);
}

// A route's key is its destination, tos, metric and table. The rows vary one part at a time to
// show when an existing route is replaced, refused or left beside the new one. otherProtocol is
// the protocol of the foreign route in the way, or -1 if there is none.
void TestNetlink::addRoute_data() {
    QTest::addColumn<QString>("setup"); // ip command run first, or empty
    QTest::addColumn<QString>("dst");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<int>("metric");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("otherProtocol");
    QTest::addColumn<QStringList>("after"); // ip's view of the destination afterwards

    QTest::newRow("on link: scope link, no gateway")
        << ""
        << "198.18.40.0/24"
        << "" << 100 << 0 << -1 << QStringList{"dev na metric 100 proto 99"};
    QTest::newRow("via gateway") << ""
                                 << "198.18.40.0/24"
                                 << "198.18.1.1" << 300 << 0 << -1
                                 << QStringList{"via 198.18.1.1 dev na metric 300 proto 99"};
    QTest::newRow("default route") << ""
                                   << "0.0.0.0/0"
                                   << "198.18.1.1" << 300 << 0 << -1
                                   << QStringList{"via 198.18.1.1 dev na metric 300 proto 99"};
    QTest::newRow("replaces ours of the same key")
        << "route add 198.18.41.0/24 via 198.18.1.1 dev na metric 100 proto 99"
        << "198.18.41.0/24"
        << "198.18.1.3" << 100 << 0 << -1
        << QStringList{"via 198.18.1.3 dev na metric 100 proto 99"};
    QTest::newRow("ours of another metric stays")
        << "route add 198.18.41.0/24 via 198.18.1.1 dev na metric 300 proto 99"
        << "198.18.41.0/24"
        << "198.18.1.3" << 100 << 0 << -1
        << QStringList{"via 198.18.1.3 dev na metric 100 proto 99",
                       "via 198.18.1.1 dev na metric 300 proto 99"};
    // The kernel would let a replace request overwrite this route. Here it has to survive, and the
    // caller learns that protocol 4, static, holds the key.
    QTest::newRow("foreign route at the key stays")
        << "route add 198.18.42.0/24 via 198.18.1.1 dev na metric 100 proto static"
        << "198.18.42.0/24"
        << "198.18.1.3" << 100 << -EEXIST << 4
        << QStringList{"via 198.18.1.1 dev na metric 100 proto 4"};
    QTest::newRow("foreign default route stays")
        << "route add default via 198.18.1.1 dev na metric 100"
        << "0.0.0.0/0"
        << "198.18.1.3" << 100 << -EEXIST << 3
        << QStringList{"via 198.18.1.1 dev na metric 100 proto 3"};
    // The type is not part of the key: an unreachable route blocks a unicast one at the same
    // destination and metric. ip -N shows that type as 7.
    QTest::newRow("foreign route of another type stays")
        << "route add unreachable 198.18.43.0/24 metric 100 proto 16"
        << "198.18.43.0/24"
        << "" << 100 << -EEXIST << 16 << QStringList{"type 7 metric 100 proto 16"};
    QTest::newRow("foreign route of another metric")
        << "route add 198.18.44.0/24 via 198.18.1.1 dev na metric 50 proto static"
        << "198.18.44.0/24"
        << "198.18.1.3" << 100 << 0 << -1
        << QStringList{"via 198.18.1.1 dev na metric 50 proto 4",
                       "via 198.18.1.3 dev na metric 100 proto 99"};
    // A route with another tos has another key, so ours goes in beside it and no conflict is
    // reported.
    QTest::newRow("foreign route of another tos")
        << "route add 198.18.45.0/24 tos 0x10 dev na metric 100 proto static"
        << "198.18.45.0/24"
        << "" << 100 << 0 << -1
        << QStringList{"dev na metric 100 proto 99", "dev na tos 0x10 metric 100 proto 4"};
    // The existing route is in table 100, which the listing of the main table does not show, so
    // one route is expected afterwards.
    QTest::newRow("foreign route in another table")
        << "route add 198.18.46.0/24 dev na metric 100 table 100"
        << "198.18.46.0/24"
        << "" << 100 << 0 << -1 << QStringList{"dev na metric 100 proto 99"};
}

void TestNetlink::addRoute() {
    QFETCH(QString, setup);
    QFETCH(QString, dst);
    QFETCH(QString, gateway);
    QFETCH(int, metric);
    QFETCH(int, result);
    QFETCH(int, otherProtocol);
    QFETCH(QStringList, after);
    Sandbox sb(QStringLiteral("nladdrt"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    if (!setup.isEmpty())
        SANDBOX_IP_STR(sb, setup);

    Rtnl rtnl;
    Route r;
    r.dst = Ipv4Prefix::parse(dst);
    parseIpv4(gateway, &r.gateway);
    r.ifindex = Sandbox::index(QStringLiteral("na"));
    r.metric = metric;
    // Neither -1 nor a protocol number, so the check below shows that addRoute() writes the holder
    // on success too.
    int holder = -2;
    QCOMPARE(rtnl.addRoute(r, &holder), result);
    QCOMPARE(holder, otherProtocol);
    const QString ipDst = r.dst.len == 0 ? QStringLiteral("default") : dst;
    QStringList seen = nettest::routesAt(sb, ipDst);
    // Both sides are sorted because this test is about which routes exist, not about the order in
    // which they are listed.
    seen.sort();
    after.sort();
    QCOMPARE(seen, after);
    // ip shows universe scope by leaving it out
    for (const QJsonValue& v : sb.ipJson(QStringLiteral("-N route show table main proto 99"))) {
        const QJsonObject o = v.toObject();
        // A route straight onto the link must have link scope, which is 253 in numbers, while one
        // through a gateway has universe scope and shows none.
        QCOMPARE(o.value(QLatin1String("scope")).toString(),
                 o.contains(QLatin1String("gateway")) ? QString() : QStringLiteral("253"));
    }
}

// A batch looks at the table once, however long it is, and still leaves a foreign route alone.
void TestNetlink::routeNotifications_data() {
    // The command is run by another process while Rtnl listens. The four flags say which kinds of
    // news it must cause: own for routes of our protocol in the main table, any for routing of any
    // origin, then links and addresses.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("own");
    QTest::addColumn<bool>("any");
    QTest::addColumn<bool>("link");
    QTest::addColumn<bool>("addr");
    QTest::newRow("nothing") << ""
                             << "" << false << false << false << false;
    QTest::newRow("ours added by another program")
        << ""
        << "route add 198.18.70.0/24 dev na metric 100 proto 99" << true << true << false << false;
    QTest::newRow("ours deleted by another program")
        << "route add 198.18.70.0/24 dev na metric 100 proto 99"
        << "route del 198.18.70.0/24 dev na metric 100" << true << true << false << false;
    QTest::newRow("ours in another table")
        << ""
        << "route add 198.18.70.0/24 dev na table 100 proto 99" << false << true << false << false;
    QTest::newRow("another program's")
        << ""
        << "route add 198.18.71.0/24 dev na proto static" << false << true << false << false;
    // The kernel adds routes of its own along with the address, so the route count moves too, but
    // ours does not.
    QTest::newRow("an address and its routes")
        << ""
        << "addr add 198.18.9.1/24 dev nb" << false << true << false << true;
    QTest::newRow("an address removed")
        << "addr add 198.18.9.1/32 dev nb"
        << "addr del 198.18.9.1/32 dev nb" << false << true << false << true;
    // A rule changes which table is consulted, so it counts as a routing change although no route
    // is touched.
    QTest::newRow("a routing rule")
        << ""
        << "rule add to 198.18.99.0/24 lookup 100" << false << true << false << false;
    QTest::newRow("a new link") << ""
                                << "link add nx type veth peer name ny" << false << false << true
                                << false;
    // buildPair() gives its address to na, so nb has no IPv4 address and taking it down is
    // expected as link news alone.
    QTest::newRow("a link down") << ""
                                 << "link set nb down" << false << false << true << false;
}

// Each question has its own memory of what the kernel told since it was last asked; the counts
// move only for the kinds that changed.
void TestNetlink::routeNotifications() {
    QFETCH(QString, setup);
    QFETCH(QString, command);
    QFETCH(bool, own);
    QFETCH(bool, any);
    QFETCH(bool, link);
    QFETCH(bool, addr);
    Sandbox sb(QStringLiteral("nlmon"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    Rtnl rtnl;
    // Nothing is known of what came before.
    QVERIFY(rtnl.ownRoutesChanged());
    QVERIFY(rtnl.anyRoutesChanged());
    if (!setup.isEmpty())
        SANDBOX_IP_STR(sb, setup);
    // The two calls use up whatever the setup command caused; the two checks after them show that
    // asking clears the answer for that question.
    rtnl.ownRoutesChanged();
    rtnl.anyRoutesChanged();
    QVERIFY(!rtnl.ownRoutesChanged());
    QVERIFY(!rtnl.anyRoutesChanged());
    // The counts are compared only as equal or different, since one command can lead to several
    // messages from the kernel.
    const Rtnl::News before = rtnl.news();
    if (!command.isEmpty())
        SANDBOX_IP_STR(sb, command);
    const Rtnl::News after = rtnl.news();
    QCOMPARE(after.links != before.links, link);
    QCOMPARE(after.addresses != before.addresses, addr);
    QCOMPARE(after.routes != before.routes, any);
    QCOMPARE(after.ownRoutes != before.ownRoutes, own);
    // Reading news() twice has already taken in the messages, yet both questions still report the
    // change: looking at the counts does not use up their answers.
    QCOMPARE(rtnl.ownRoutesChanged(), own);
    QCOMPARE(rtnl.anyRoutesChanged(), any);
    QVERIFY(!rtnl.ownRoutesChanged());
    QVERIFY(!rtnl.anyRoutesChanged());
    // Our own requests are told too.
    QCOMPARE(rtnl.addRoute(Route{Ipv4Prefix::parse(QStringLiteral("198.18.80.0/24")), 0,
                                 Sandbox::index(QStringLiteral("na")), 300}),
             0);
    QVERIFY(rtnl.ownRoutesChanged());
    QVERIFY(rtnl.anyRoutesChanged());
    // Taken after our route was added, so that the difference seen next comes from the address
    // alone.
    const Rtnl::News mine = rtnl.news();
    QCOMPARE(rtnl.addAddress(Sandbox::index(QStringLiteral("nb")), ip4("198.18.81.1"), 32), 0);
    QVERIFY(rtnl.news().addresses != mine.addresses);
}

// In rounds the news is read once per round and after each request of ours.
void TestNetlink::notificationRounds() {
    Sandbox sb(QStringLiteral("nlround"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    Rtnl rtnl;
    // Switches to reading once per round. Without this call, as in the test above, a change by
    // another program is seen at the next question.
    rtnl.newRound();
    // The first answer is always that something changed, as nothing is known yet. It is used up
    // here so that the later checks start from a quiet state.
    rtnl.ownRoutesChanged();
    const Rtnl::News start = rtnl.news();
    SANDBOX_IP(sb, "route add 198.18.70.0/24 dev na metric 100 proto 99");
    SANDBOX_IP(sb, "addr add 198.18.9.1/32 dev nb");
    QCOMPARE(rtnl.news().routes, start.routes); // told in the next round
    // The route has our protocol and is already in the table, but its message is not read until a
    // new round begins.
    QVERIFY(!rtnl.ownRoutesChanged());
    rtnl.newRound();
    const Rtnl::News next = rtnl.news();
    QVERIFY(next.routes != start.routes);
    QVERIFY(next.addresses != start.addresses);
    // The change held back in the last round is reported once, and the second question in the same
    // round gets no for an answer.
    QVERIFY(rtnl.ownRoutesChanged());
    QVERIFY(!rtnl.ownRoutesChanged());
    // Our own request is told within the round.
    QCOMPARE(rtnl.addRoute(Route{Ipv4Prefix::parse(QStringLiteral("198.18.80.0/24")), 0,
                                 Sandbox::index(QStringLiteral("na")), 300}),
             0);
    QVERIFY(rtnl.ownRoutesChanged());
    // Deleted by ip, not through Rtnl, so it stays unseen until newRound(), unlike our own
    // addition just before.
    SANDBOX_IP(sb, "route del 198.18.80.0/24 dev na metric 300");
    QVERIFY(!rtnl.ownRoutesChanged());
    rtnl.newRound();
    QVERIFY(rtnl.ownRoutesChanged());
}

// Adds a long batch with one conflict in the middle. That conflict must not stop the routes after
// it, and the table must be read once, not once per route.
void TestNetlink::addRoutesLookOnce() {
    Sandbox sb(QStringLiteral("nlbatch"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    SANDBOX_IP_STR(sb, "route add 198.18.50.0/24 via 198.18.1.1 dev na metric 100 proto static");

    const int na = Sandbox::index(QStringLiteral("na"));
    QList<Route> batch;
    for (int i = 0; i < 2000; ++i)
        batch << Route{Ipv4Prefix(ip4("198.18.64.0") + quint32(i), 32), 0, na, 300};
    const int foreignAt = 700;
    // The first insertion has the metric of the static route and must be refused; the second has
    // metric 300 and must go in. Together they make the batch 2002 routes long.
    batch.insert(foreignAt, Route{Ipv4Prefix::parse(QStringLiteral("198.18.50.0/24")), 0, na, 100});
    batch.insert(foreignAt + 1,
                 Route{Ipv4Prefix::parse(QStringLiteral("198.18.50.0/24")), 0, na, 300});

    Rtnl rtnl;
    // Filled with a stray value to show that addRoutes() clears both lists, even when the batch is
    // empty. An empty batch must also send no dump.
    QList<int> results{42};
    QList<int> holders{42};
    QCOMPARE(rtnl.addRoutes({}, &results, &holders), 0);
    QVERIFY(results.isEmpty());
    QVERIFY(holders.isEmpty());
    QCOMPARE(rtnl.dumpsSent(), 0);

    // The return value is 1 with one route refused, against 0 for the empty batch. Which route it
    // was is found in results.
    QCOMPARE(rtnl.addRoutes(batch, &results, &holders), 1);
    QCOMPARE(rtnl.dumpsSent(), 1);
    QCOMPARE(results.size(), batch.size());
    QCOMPARE(holders.size(), batch.size());
    for (int i = 0; i < batch.size(); ++i) {
        // Results and holders follow the order of the batch, so index 700 alone holds -EEXIST and
        // protocol 4, and the neighbour at 701 is fine.
        QCOMPARE(results[i], i == foreignAt ? -EEXIST : 0);
        QCOMPARE(holders[i], i == foreignAt ? 4 : -1);
    }
    // 2002 routes less the refused one leave 2001 with our protocol.
    QCOMPARE(rtnl.routes(kRouteProtocol, nullptr).size(), batch.size() - 1);
    QStringList seen = nettest::routesAt(sb, QStringLiteral("198.18.50.0/24"));
    seen.sort();
    QCOMPARE(seen, (QStringList{"dev na metric 300 proto 99",
                                "via 198.18.1.1 dev na metric 100 proto 4"}));
}

// Only a route with our protocol and the given metric may go. A foreign route or another metric
// gives the same -ESRCH as no route at all.
void TestNetlink::delRoute_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<int>("metric");
    QTest::addColumn<bool>("withIndex");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("ours") << "route add 198.18.50.0/24 via 198.18.1.1 dev na metric 100 proto 99"
                          << "198.18.1.1" << 100 << true << 0 << QStringList();
    // The interface index is left at 0, which does not restrict the match to one interface.
    QTest::newRow("ours, no interface given")
        << "route add 198.18.50.0/24 dev na metric 100 proto 99"
        << "" << 100 << false << 0 << QStringList();
    QTest::newRow("ours of another metric")
        << "route add 198.18.50.0/24 dev na metric 300 proto 99"
        << "" << 100 << true << -ESRCH << QStringList{"dev na metric 300 proto 99"};
    QTest::newRow("another program's")
        << "route add 198.18.50.0/24 via 198.18.1.1 dev na metric 100 proto static"
        << "198.18.1.1" << 100 << true << -ESRCH
        << QStringList{"via 198.18.1.1 dev na metric 100 proto 4"};
    QTest::newRow("none") << ""
                          << "" << 100 << true << -ESRCH << QStringList();
}

void TestNetlink::delRoute() {
    QFETCH(QString, setup);
    QFETCH(QString, gateway);
    QFETCH(int, metric);
    QFETCH(bool, withIndex);
    QFETCH(int, result);
    QFETCH(QStringList, after);
    Sandbox sb(QStringLiteral("nldel"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    if (!setup.isEmpty())
        SANDBOX_IP_STR(sb, setup);
    Rtnl rtnl;
    Route r;
    r.dst = Ipv4Prefix::parse(QStringLiteral("198.18.50.0/24"));
    parseIpv4(gateway, &r.gateway);
    r.ifindex = withIndex ? Sandbox::index(QStringLiteral("na")) : 0;
    r.metric = metric;
    QCOMPARE(rtnl.delRoute(r), result);
    // Not sorted, unlike in addRoute(), as no row leaves more than one route behind.
    QCOMPARE(nettest::routesAt(sb, QStringLiteral("198.18.50.0/24")), after);
}

void TestNetlink::setLink_data() {
    QTest::addColumn<bool>("up");
    QTest::addColumn<int>("mtu");
    QTest::addColumn<int>("expectedMtu");
    QTest::newRow("up with mtu") << true << 1420 << 1420;
    // An mtu of 0 means leave it as it is, and 1500 is what a new veth link starts with.
    QTest::newRow("up, mtu kept") << true << 0 << 1500;
    QTest::newRow("down with mtu") << false << 1300 << 1300;
}

void TestNetlink::setLink() {
    QFETCH(bool, up);
    QFETCH(int, mtu);
    QFETCH(int, expectedMtu);
    Sandbox sb(QStringLiteral("nlset"));
    REQUIRE_SANDBOX(sb);
    SANDBOX_IP(sb, "link add na type veth peer name nb");
    // For the down row the link is brought up first. A new link is down already, and without this
    // step the check would pass even if setLink() did nothing.
    if (!up)
        SANDBOX_IP(sb, "link set na up");
    Rtnl rtnl;
    QCOMPARE(rtnl.setLink(Sandbox::index(QStringLiteral("na")), up, mtu), 0);
    const QJsonObject j = linkJson(sb, QStringLiteral("na"));
    QCOMPARE(hasFlag(j, "UP"), up);
    QCOMPARE(j.value(QLatin1String("mtu")).toInt(), expectedMtu);
}

// The lookup gives the route the kernel would choose for the destination, whether that is the
// default route or a closer one. The answers are checked against ip route get.
void TestNetlink::defaultRouteTo() {
    Sandbox sb(QStringLiteral("nlget"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    SANDBOX_IP(sb, "route add default via 198.18.1.1 dev na");
    SANDBOX_IP(sb, "route add 198.18.10.0/24 via 198.18.1.4 dev na");
    SANDBOX_IP(sb, "route add unreachable 198.18.30.0/24");
    SANDBOX_IP(sb, "addr add 198.18.6.2/24 dev nb");
    Rtnl rtnl;

    // Index and gateway start at values no answer uses, so a failed lookup must be seen to reset
    // both to 0. Success or failure is taken from ip itself, which reports an error where there is
    // no usable route.
    auto check = [&](const char* dst) {
        int ifindex = -1;
        quint32 gateway = 1;
        const bool found = rtnl.defaultRouteTo(ip4(dst), &ifindex, &gateway);
        const testsupport::CommandResult r =
            sb.ipRun(QStringLiteral("-j route get ") + QLatin1String(dst));
        const QJsonArray a = QJsonDocument::fromJson(r.out).array();
        if (!r.ok() || a.isEmpty()) {
            QVERIFY2(!found, dst);
            QCOMPARE(ifindex, 0);
            QCOMPARE(gateway, 0u);
            return;
        }
        const QJsonObject o = a.first().toObject();
        QVERIFY2(found, dst);
        QCOMPARE(ifindex, Sandbox::index(o.value(QLatin1String("dev")).toString()));
        // Stays 0 when ip shows no gateway, which is the expected answer for a destination on the
        // link or a local one.
        quint32 want = 0;
        parseIpv4(o.value(QLatin1String("gateway")).toString(), &want);
        QCOMPARE(gateway, want);
    };
    for (const char* dst : {"203.0.113.5", "198.18.10.9", "198.18.1.77", "198.18.6.9", "198.18.1.2",
                            "127.0.0.1", "198.18.30.5"}) {
        check(dst);
        // A failed check inside the lambda returns from the lambda alone, so the loop has to stop
        // the test itself.
        if (QTest::currentTestFailed())
            return;
    }
    SANDBOX_IP(sb, "route del default");
    check("203.0.113.5");
    int ifindex = -1;
    quint32 gateway = 1;
    // The same lookup again without ip: if both sides were wrong in the same way check() would
    // pass, so the failure is stated outright here.
    QVERIFY(!rtnl.defaultRouteTo(ip4("203.0.113.5"), &ifindex, &gateway));
    QCOMPARE(ifindex, 0);
    QCOMPARE(gateway, 0u);
}

void TestNetlink::errors_data() {
    // With extended acknowledgements on, error replies carry the request and attributes after
    // the code; the code must still be read right.
    QTest::addColumn<QString>("request");
    // The first column is a keyword that errors() turns into a call. A new row needs a branch
    // there as well.
    QTest::addColumn<int>("result");
    QTest::newRow("address on a missing link") << "addAddress 9999" << -ENODEV;
    QTest::newRow("missing address") << "delAddress" << -EADDRNOTAVAIL;
    QTest::newRow("route on a missing link") << "addRoute 9999" << -ENODEV;
    QTest::newRow("gateway off the link") << "addRoute offlink" << -ENETUNREACH;
    QTest::newRow("missing route") << "delRoute" << -ESRCH;
    QTest::newRow("missing link") << "setLink 9999" << -ENODEV;
    // The row asks for an mtu of 10, below the 68 bytes that Ethernet devices accept as their
    // least.
    QTest::newRow("mtu too small") << "setLink mtu" << -EINVAL;
}

void TestNetlink::errors() {
    QFETCH(QString, request);
    QFETCH(int, result);
    Sandbox sb(QStringLiteral("nlerr"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const int na = Sandbox::index(QStringLiteral("na"));
    Rtnl rtnl;
    // No row expects 1, so a keyword that matches no branch fails the comparison.
    int rc = 1;
    if (request == QLatin1String("addAddress 9999"))
        rc = rtnl.addAddress(9999, ip4("198.18.9.1"), 24);
    else if (request == QLatin1String("delAddress"))
        rc = rtnl.delAddress(na, ip4("198.18.9.1"), 24);
    else if (request == QLatin1String("addRoute 9999"))
        rc = rtnl.addRoute(route("198.18.60.0/24", nullptr, 9999, 100));
    else if (request == QLatin1String("addRoute offlink"))
        rc = rtnl.addRoute(route("198.18.60.0/24", "203.0.113.1", na, 100));
    else if (request == QLatin1String("delRoute"))
        rc = rtnl.delRoute(route("198.18.60.0/24", nullptr, na, 100));
    else if (request == QLatin1String("setLink 9999"))
        rc = rtnl.setLink(9999, true, 0);
    else if (request == QLatin1String("setLink mtu"))
        rc = rtnl.setLink(na, true, 10);
    QCOMPARE(rc, result);
    // The socket still answers in order after a failure.
    QVERIFY(!rtnl.links().isEmpty());
}

// Makes an Rtnl whose socket could not be opened and checks that its calls fail in an orderly way:
// -EBADF where there is a code to return, an empty list or false elsewhere.
void TestNetlink::closedSocket() {
    Sandbox sb(QStringLiteral("nlclosed"));
    REQUIRE_SANDBOX(sb);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    // With a soft limit of 0 no new descriptor can be opened, while those already open keep
    // working. The hard limit is left alone so that the old value can be put back.
    none.rlim_cur = 0;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
    auto rtnl = std::make_unique<Rtnl>(); // its socket cannot be made
    // Restored at once, before any check can return early; otherwise the rest of the test program
    // would be unable to open files or sockets.
    setrlimit(RLIMIT_NOFILE, &old);

    int error = 0;
    QVERIFY(rtnl->routes(-1, nullptr, &error).isEmpty());
    QCOMPARE(error, -EBADF);
    // Set back to 0 so that the second call has to report the failure itself and cannot pass on
    // the value left by the first.
    error = 0;
    QVERIFY(rtnl->routes(kRouteProtocol, nullptr, &error).isEmpty());
    QCOMPARE(error, -EBADF);
    QVERIFY(rtnl->links().isEmpty());
    QVERIFY(rtnl->addresses().isEmpty());
    QCOMPARE(rtnl->addRoute(route("198.18.60.0/24", nullptr, 1, 100)), -EBADF);
    QCOMPARE(rtnl->addAddress(1, ip4("198.18.9.1"), 24), -EBADF);
    // Preset so that the check below proves the index is cleared even when no request could be
    // sent.
    int ifindex = -1;
    quint32 gateway = 1;
    QVERIFY(!rtnl->defaultRouteTo(ip4("127.0.0.1"), &ifindex, &gateway));
    QCOMPARE(ifindex, 0);
}

// Provides main() with a QCoreApplication, so no display is needed. The moc output is included
// after it because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestNetlink)
#include "tst_netlink.moc"
