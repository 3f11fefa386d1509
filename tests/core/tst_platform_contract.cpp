/*
 * Runs the shared contract checks against the real Linux platform, one data row and one new
 * network namespace per check. contract() builds a veth pair, opens the platform there and hands
 * the check an interface, an address block, a scratch folder and three callbacks that add, remove
 * and look up another program's routes with the ip command. The result then becomes a skip, a
 * failure or a pass.
 */
#include "core/ipv4.h"
#include "core/platform.h"
#include "nettest.h"
#include "support/platform_contract.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qelmor;
using namespace testsupport;

// The same contract the fake platform passes, here against the Linux platform and the kernel, so
// that the two cannot drift apart.
class TestPlatformContract : public QObject {
    Q_OBJECT
private slots:
    void contract_data() {
        QTest::addColumn<int>("check");
        const QList<ContractCheck>& all = contractChecks();
        // The row carries only the index; contract() finds the check again in the same list.
        for (int i = 0; i < all.size(); ++i)
            QTest::newRow(all[i].name) << i;
    }

    void contract() {
        QELMOR_REQUIRE_ROOT();
        QFETCH(int, check);
        // Declared before the platform, so it is destroyed after it.
        nettest::Sandbox sb(QStringLiteral("contract"));
        QVERIFY(sb.isValid());
        QString why;
        QVERIFY2(sb.ip(QStringLiteral("link add c0 type veth peer name c1"), &why),
                 qPrintable(why));
        QVERIFY2(sb.ip(QStringLiteral("link set c0 up"), &why), qPrintable(why));
        // Both ends are up, as a veth has carrier only then.
        QVERIFY2(sb.ip(QStringLiteral("link set c1 up"), &why), qPrintable(why));
        QTemporaryDir scratch;
        QVERIFY(scratch.isValid());

        // Opened inside the sandbox, so its netlink socket sees only the sandbox.
        std::unique_ptr<NetPlatform> platform(createNetPlatform());
        ContractEnv env;
        env.ifindex = nettest::Sandbox::index(QStringLiteral("c0"));
        QVERIFY(env.ifindex > 0);
        parseIpv4(QStringLiteral("198.18.7.0"), &env.block);
        env.scratchDir = scratch.path();
        // proto static is number 4, which marks the route as another program's; the lookup below
        // therefore expects "proto 4".
        const auto routeArgs = [](const Route& r) {
            QString line = QStringLiteral("%1 dev c0 metric %2 proto static")
                               .arg(r.dst.toString())
                               .arg(r.metric);
            if (r.gateway)
                line += QStringLiteral(" via ") + ipv4ToString(r.gateway);
            return line;
        };
        // The callbacks refer to locals of this function, so they must not be called after it
        // returns.
        env.addForeignRoute = [&](const Route& r, QString* why) {
            return sb.ip(QStringLiteral("route add ") + routeArgs(r), why);
        };
        env.removeForeignRoute = [&](const Route& r) {
            sb.ipRun(QStringLiteral("route del ") + routeArgs(r));
        };
        env.foreignRoutePresent = [&](const Route& r) {
            const QString want =
                QStringLiteral("%1dev c0 metric %2 proto 4")
                    .arg(r.gateway ? QStringLiteral("via %1 ").arg(ipv4ToString(r.gateway))
                                   : QString())
                    .arg(r.metric);
            return nettest::routesAt(sb,
                                     r.dst.len == 0 ? QStringLiteral("default") : r.dst.toString())
                .contains(want);
        };

        const ContractResult result = contractChecks()[check].run(platform.get(), env);
        if (!result.skipped.isEmpty())
            QSKIP(qPrintable(result.skipped));
        QVERIFY2(result.failures.isEmpty(), qPrintable(result.failures.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestPlatformContract)
#include "tst_platform_contract.moc"
