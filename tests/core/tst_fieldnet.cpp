/*
 * Takes one network bench built from Linux namespaces through its whole life: it is built once,
 * each case tries one part of it with the engine's own classes, and the last case takes it down
 * and looks for leftovers. Qt Test runs private slots in the order they are declared, and the
 * teardown case relies on that, because no case after it would find a bench. Answers come from
 * real processes and interfaces, so the cases wait for signals or poll with a time limit. The
 * helpers turn interface names, addresses, routes and /proc entries into values that can be
 * compared.
 */
#include "core/enroll.h"
#include "core/ipv4.h"
#include "core/lanprobe.h"
#include "core/packet_source.h"
#include "core/platform.h"
#include "core/prober.h"
#include "core/wgconfig.h"
#include "support/fieldnet.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryFile>
#include <QTest>

#include <net/if.h>
#include <sys/stat.h>

#include <memory>

using namespace qelmor;
using testsupport::FieldNet;

namespace {

constexpr int kClient = 201;

// The parse result is not checked: text that is no address leaves the starting value 0. The first
// octet is the most significant, as in the engine.
quint32 ip(const QString& text) {
    quint32 a = 0;
    parseIpv4(text, &a);
    return a;
}

// if_nametoindex returns 0 for a name that does not exist, and the cases use that 0 to show that
// an interface is gone.
int indexOf(const QString& ifname) {
    return static_cast<int>(if_nametoindex(ifname.toLocal8Bit().constData()));
}

// "dst via gateway" of every IPv4 route with a gateway in a namespace.
QSet<QString> gatewayRoutes(const QString& ns) {
    // A set, so the order in which routes are listed does not matter and a caller can ask whether
    // a whole group of routes is present.
    QSet<QString> out;
    for (const QJsonValue& v : testsupport::ipJson({"-4", "route", "show"}, ns).array()) {
        const QJsonObject r = v.toObject();
        // Routes straight onto a link carry no gateway key and are left out.
        if (r.contains(QLatin1String("gateway")))
            out.insert(r.value(QLatin1String("dst")).toString() + QStringLiteral(" via ") +
                       r.value(QLatin1String("gateway")).toString());
    }
    return out;
}

// Keeps the listed order, so comparing two snapshots also notices links that changed places.
QStringList linkNames() {
    QStringList out;
    for (const QJsonValue& v : testsupport::ipJson({"link", "show"}).array())
        out << v.toObject().value(QLatin1String("ifname")).toString();
    return out;
}

// stat follows /proc/PID/ns/net to the namespace itself, so that path and the name under
// /run/netns give the same inode when they mean the same namespace. 0 stands for a failed stat.
quint64 inodeOf(const QString& path) {
    struct stat st {};
    return stat(QFile::encodeName(path).constData(), &st) == 0 ? quint64(st.st_ino) : 0;
}

// Processes whose network namespace is one of these, by inode.
QList<int> processesIn(const QSet<quint64>& inodes) {
    // A process that ends between the listing and the stat yields inode 0, so the set passed in
    // must not contain 0 or such processes would be counted.
    QList<int> out;
    for (const QString& e : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        // /proc also holds directories such as sys and net; only the numeric names are processes.
        bool num = false;
        const int pid = e.toInt(&num);
        if (num && inodes.contains(inodeOf(QStringLiteral("/proc/%1/ns/net").arg(pid))))
            out << pid;
    }
    return out;
}

// The default value doubles as the answer for a probe that stayed silent.
struct ProbeAnswer {
    bool ok = false;
    QString hostname;
};

// For router 2 the probe goes to 192.168.2.1. The spy is connected before the probe starts, so a
// result emitted during the call itself is recorded too.
ProbeAnswer probeLan(int ifindex, quint32 local, int router) {
    TcpLanProbe probe;
    QSignalSpy spy(&probe, &LanProbe::result);
    probe.probe(ifindex, local, ip(QStringLiteral("192.168.%1.1").arg(router)), router);
    // wait() sees only signals that arrive while it runs and returns false for one that came
    // earlier, hence the second look at the spy.
    if (!spy.wait(5000) && spy.isEmpty())
        return {};
    return {spy.at(0).at(2).toBool(), spy.at(0).at(3).toString()};
}

} // namespace

// The field network bench itself: its hub, routers, LANs and enrollment server answer as the
// engine will need them to, and it leaves nothing behind. The cases run in order on one bench.
class TestFieldNet : public QObject {
    Q_OBJECT

    FieldNet net;
    // Taken before the bench adds anything, for the comparison after teardown.
    QStringList linksBefore;

private slots:
    void initTestCase() {
        QELMOR_REQUIRE_ROOT();
        const QString missing = FieldNet::missingPrograms();
        // A skip in initTestCase skips all the cases, and it comes before setUp, so no part of the
        // bench has been created by then.
        if (!missing.isEmpty())
            QSKIP(qPrintable(QStringLiteral("not installed: ") + missing));
        linksBefore = linkNames();
        FieldNet::Options options;
        // With its LAN, each router then announces four prefixes, the count that
        // routersAnnounceTheirPrefixes expects.
        options.extraPrefixes = 3;
        QString why;
        QVERIFY2(net.setUp(options, &why), qPrintable(why));
    }

    // In a full run the last case has already called tearDown, so it must accept a second call;
    // this one serves runs that stopped earlier or chose single cases.
    void cleanupTestCase() { net.tearDown(); }

    // The internet goes through the hub, so the uplink signature has something to name.
    void uplinkThroughTheHub() {
        const std::unique_ptr<NetPlatform> platform(createNetPlatform());
        QCOMPARE(platform->defaultRouteSignature(), QStringLiteral("qv0 via 198.51.100.2"));
    }

    void configurationForThisHub() {
        QString error;
        const WgConfig c = parseWgConfig(net.clientConfig(kClient), &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(c.clientNumber, kClient);
        QCOMPARE(c.endpoint(), QStringLiteral("198.51.100.2:51820"));
        // The parser keeps the key as raw bytes, so it is encoded again to compare it with the
        // hub's text form.
        QCOMPARE(QString::fromLatin1(c.peerPublicKey.toBase64()), net.hub().publicKey());
        QStringList routes;
        for (const Ipv4Prefix& p : c.tunnelRoutes())
            routes << p.toString();
        // A list comparison, so the order counts as well: the tunnel subnet comes first, then the
        // two wide ranges.
        QCOMPARE(routes, QStringList({"10.0.0.0/24", "192.168.0.0/16", "172.16.0.0/16"}));
    }

    // The configuration, given to wireguard-go with `wg setconf`, makes a tunnel in which the hub
    // answers the engine's own ICMP prober.
    void hubAnswersThroughTheTunnel() {
        // With -f wireguard-go stays in the foreground, so this QProcess holds the daemon itself
        // and terminate() reaches it. If a check below fails and the case returns early, the
        // QProcess destructor kills it.
        QProcess device;
        device.setProgram(QStringLiteral("/usr/bin/wireguard-go"));
        device.setArguments({QStringLiteral("-f"), QString::fromLatin1(kInterfaceName)});
        device.setStandardOutputFile(QProcess::nullDevice());
        device.setStandardErrorFile(QProcess::nullDevice());
        device.start();
        QVERIFY(device.waitForStarted(5000));
        // A started process does not yet mean a usable interface; setconf would fail until wg can
        // talk to the device, so this polls for it.
        QTRY_VERIFY_WITH_TIMEOUT(testsupport::run({"wg", "show", kInterfaceName}).ok(), 5000);

        // wg reads no Address line; that is for ip.
        QTemporaryFile conf;
        QVERIFY(conf.open());
        for (const QString& line : net.clientConfig(kClient).split(QLatin1Char('\n')))
            if (!line.startsWith(QLatin1String("Address")))
                conf.write(line.toLatin1() + '\n');
        // wg opens the file by name, so lines still in the write buffer would be missing from what
        // it reads.
        conf.flush();
        QString why;
        QVERIFY2(testsupport::runOk({"wg", "setconf", kInterfaceName, conf.fileName()}, &why),
                 qPrintable(why));
        // Supplies by hand the address that was filtered out of the file above.
        QVERIFY2(
            testsupport::runOk({"ip", "addr", "add", "10.0.0.201/24", "dev", kInterfaceName}, &why),
            qPrintable(why));
        QVERIFY2(testsupport::runOk({"ip", "link", "set", kInterfaceName, "up"}, &why),
                 qPrintable(why));

        std::unique_ptr<Prober> prober(createIcmpProber(nullptr));
        QSignalSpy replies(prober.get(), &Prober::replied);
        quint16 seq = 0;
        // Up to 30 tries of 300 ms, about nine seconds, because early echoes may be lost while the
        // tunnel is still making its handshake. wait() returns as soon as a reply comes, so a
        // quick answer ends the loop early.
        for (int i = 0; i < 30 && replies.isEmpty(); ++i) {
            prober->send(testsupport::WgHub::kTunnel, ip(QStringLiteral("10.0.0.201")), ++seq);
            replies.wait(300);
        }
        QVERIFY2(!replies.isEmpty(), "no answer from 10.0.0.1 through the tunnel");
        // Read after a reply, when a handshake must have taken place; wg reports 0 before the
        // first one. The client's source port is not fixed, so only the address part of the
        // endpoint is compared.
        const testsupport::WgDump hub = net.hub().dump();
        QCOMPARE(hub.peers.size(), 1);
        QVERIFY(hub.peers.first().handshake > 0);
        QVERIFY(hub.peers.first().endpoint.startsWith(QLatin1String("198.51.100.1:")));

        // On SIGTERM wireguard-go removes its interface, which index 0 confirms. A link left here
        // would also upset the link comparison in the last case.
        device.terminate();
        QVERIFY(device.waitForFinished(5000));
        QCOMPARE(indexOf(QString::fromLatin1(kInterfaceName)), 0);
    }

    // Each router learns the other's LAN and extra prefixes through babeld on the mesh.
    void routersAnnounceTheirPrefixes() {
        // Expected routes are spelled just as gatewayRoutes spells them, with the announcing
        // router's mesh address as gateway, so the sets can be compared directly.
        QSet<QString> from2, from3;
        for (const QString& p : net.announcedPrefixes(2))
            from2.insert(p + QStringLiteral(" via 172.16.0.2"));
        for (const QString& p : net.announcedPrefixes(3))
            from3.insert(p + QStringLiteral(" via 172.16.0.3"));
        // One LAN and the three extra prefixes from initTestCase.
        QCOMPARE(from2.size(), 4);
        QVERIFY(from2.contains(QStringLiteral("192.168.2.0/24 via 172.16.0.2")));
        QVERIFY(from2.contains(QStringLiteral("172.16.3.0/24 via 172.16.0.2")));
        QVERIFY(from3.contains(QStringLiteral("172.16.4.0/24 via 172.16.0.3")));
        // Contains with a set is a subset test, so other routes in the namespace do no harm. The
        // first wait is the longer one because the routing daemons may still be converging; much
        // of that time has passed when the second starts.
        QTRY_VERIFY_WITH_TIMEOUT(gatewayRoutes(net.routerNs(3)).contains(from2), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(gatewayRoutes(net.routerNs(2)).contains(from3), 10000);
    }

    // The client's radio link is on the mesh: babel packets of both routers arrive there.
    void clientHearsTheMesh() {
        std::unique_ptr<babel::DatagramSource> source(createPacketBabelSource(nullptr));
        QString error;
        QVERIFY2(source->open(&error), qPrintable(error));
        const int radio = indexOf(net.radioInterface());
        QVERIFY(radio > 0);
        // The returned set must name the radio link, otherwise the wait below could only time out.
        QCOMPARE(source->setInterfaces({radio}), QSet<int>({radio}));
        const QHostAddress r2(net.mesh().meshLinkLocal(2));
        const QHostAddress r3(net.mesh().meshLinkLocal(3));
        QSet<QHostAddress> senders;
        connect(source.get(), &babel::DatagramSource::datagram, this,
                [&](int ifindex, const QHostAddress& from) {
                    // Only what arrives on the radio link counts as hearing the mesh.
                    if (ifindex == radio)
                        senders.insert(from);
                });
        QTRY_VERIFY_WITH_TIMEOUT(senders.contains(r2) && senders.contains(r3), 10000);
    }

    void lanProbeWhenPlugged_data() {
        QTest::addColumn<int>("router");
        QTest::newRow("router 2") << 2;
        QTest::newRow("router 3") << 3;
    }

    // Plugged into a router's LAN, the client reaches its report service; unplugged, it does not.
    void lanProbeWhenPlugged() {
        QFETCH(int, router);
        QString why;
        // Must come before the index lookup, since the LAN interface exists only while plugged.
        QVERIFY2(net.plugLan(router, &why), qPrintable(why));
        const QString lan = FieldNet::lanInterface(router);
        const quint32 local = ip(QStringLiteral("192.168.%1.100").arg(router));
        const ProbeAnswer a = probeLan(indexOf(lan), local, router);
        QVERIFY(a.ok);
        QCOMPARE(a.hostname, QStringLiteral("board-%1").arg(router));
        // The log proves from the far side that the report left with the client's LAN address, for
        // example 192.168.2.100.
        QVERIFY(net.responderLog(router).contains(
            QStringLiteral("report from 192.168.%1.100").arg(router)));

        QVERIFY(net.unplugLan(router));
        QVERIFY(!net.isPlugged(router));
        QCOMPARE(indexOf(lan), 0);
        // Index 0 and address 0 are what a caller has left after unplugging. A failed result and
        // five seconds of silence both count as not ok.
        QVERIFY(!probeLan(0, 0, router).ok);
    }

    // The report service ends by its pid and comes back with another host name.
    void reportServiceStopsAndStarts() {
        QString why;
        QVERIFY2(net.plugLan(2, &why), qPrintable(why));
        // Remembered before the stop, so that the very process that was running can be looked for
        // afterwards.
        const qint64 pid = net.responderPid(2);
        QVERIFY(pid > 0);
        QVERIFY(net.stopResponder(2));
        // An ended process keeps its /proc entry until its parent collects it, so this also shows
        // that it was reaped.
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)));
        const quint32 local = ip(QStringLiteral("192.168.2.100"));
        // The LAN is still plugged in, so the failure comes from the stopped service and not from
        // the link.
        QVERIFY(!probeLan(indexOf(FieldNet::lanInterface(2)), local, 2).ok);

        // The new host name shows that the answer comes from the new process.
        QVERIFY2(net.startResponder(2, &why, QStringLiteral("mast-2")), qPrintable(why));
        const ProbeAnswer a = probeLan(indexOf(FieldNet::lanInterface(2)), local, 2);
        QVERIFY(a.ok);
        QCOMPARE(a.hostname, QStringLiteral("mast-2"));
        QVERIFY(net.unplugLan(2));
    }

    // Claim, then poll: the stand-in server hands out the configuration only after a claim.
    void enrollmentServerHandsOutTheConfiguration() {
        // The configuration is on offer from the start, yet the first poll must still report
        // NoConfig, which shows that it is the claim that releases it.
        net.serveConfig(kClient);
        EnrollClient client;
        client.baseUrl = net.enrollUrl();
        client.serial = QStringLiteral("0123456789ab");
        // The spies live through the whole case and collect: polls row 0 is the poll before the
        // claim, row 1 the one after it.
        QSignalSpy polls(&client, &EnrollClient::pollFinished);
        QSignalSpy claims(&client, &EnrollClient::claimFinished);

        client.poll();
        QVERIFY(polls.wait(5000));
        QCOMPARE(polls.at(0).at(0).value<EnrollClient::PollResult>(),
                 EnrollClient::PollResult::NoConfig);

        client.claim(QStringLiteral("FIELD201"), {}, QStringLiteral("bench"));
        QVERIFY(claims.wait(5000));
        QCOMPARE(claims.at(0).at(0).toBool(), true);
        QCOMPARE(claims.at(0).at(2).toString(), QStringLiteral("CLIENT"));
        QCOMPARE(claims.at(0).at(3).toInt(), kClient);

        client.poll();
        QVERIFY(polls.wait(5000));
        QCOMPARE(polls.at(1).at(0).value<EnrollClient::PollResult>(),
                 EnrollClient::PollResult::Config);
        // Compared as whole text, so nothing may be altered on its way through the server and
        // client.
        QCOMPARE(polls.at(1).at(1).toString(), net.clientConfig(kClient));
        QCOMPARE(net.enrollServer().requests(QStringLiteral("poll")).last().serial(),
                 QByteArray("0123456789ab"));
    }

    // Every process ended, every namespace gone, nothing left on the client's side.
    void teardownLeavesNothing() {
        // Process ids and names are read now because both lists are empty once the bench is down.
        const QList<qint64> pids = net.pids();
        QCOMPARE(pids.size(), 5); // wireguard-go, two babeld, two report services
        const QStringList names = net.namespaces();
        QCOMPARE(names.size(), 4); // hub, mesh, two routers
        // The names vanish with teardown, but a process can keep a nameless namespace alive. The
        // inodes, noted while the names exist, still identify it in /proc.
        QSet<quint64> inodes;
        for (const QString& n : names)
            inodes.insert(inodeOf(QStringLiteral("/run/netns/") + n));
        // Guards the search below, where 0 would match processes whose namespace could not be
        // read.
        QVERIFY(!inodes.contains(0));
        QString why;
        QVERIFY2(net.plugLan(3, &why), qPrintable(why)); // a plug left in is taken out too

        net.tearDown();

        QCOMPARE(testsupport::run({"ip", "netns", "list"}).out.trimmed(), QByteArray());
        for (qint64 pid : pids)
            QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)),
                     qPrintable(QString::number(pid)));
        QCOMPARE(processesIn(inodes), QList<int>());
        // Every process of the bench is a child of this one (`ip netns exec` becomes it).
        QCOMPARE(
            testsupport::run({"pgrep", "-P", QString::number(QCoreApplication::applicationPid())})
                .out,
            QByteArray());
        // Joined into one string so that a failure prints both lists in full.
        QCOMPARE(linkNames().join(QLatin1Char(' ')), linksBefore.join(QLatin1Char(' ')));
        // Holds only when the test itself runs in a network namespace that has no IPv4 routes
        // apart from those of the bench.
        QCOMPARE(testsupport::ipJson({"-4", "route", "show"}).array().size(), 0);
        QVERIFY(net.pids().isEmpty());
        QVERIFY(net.namespaces().isEmpty());
    }
};

QTEST_MAIN(TestFieldNet)
#include "tst_fieldnet.moc"
