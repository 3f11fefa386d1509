#pragma once

#include "core/platform.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

// What the engine relies on from any NetPlatform, as checks that run against the fake platform and
// against the Linux platform alike.
//
// Each check takes the platform and an environment, does its work on the environment's interface
// and address block only, cleans up after itself and returns a ContractResult: the failures as
// texts (empty = passed), or a reason why it could not run. The checks use no QtTest macros; a
// test drives them from a data table:
//
//     void contract_data() {
//         QTest::addColumn<int>("check");
//         const auto& all = testsupport::contractChecks();
//         for (int i = 0; i < all.size(); ++i)
//             QTest::newRow(all[i].name) << i;
//     }
//     void contract() {
//         QFETCH(int, check);
//         const auto r = testsupport::contractChecks()[check].run(platform, env);
//         if (!r.skipped.isEmpty())
//             QSKIP(qPrintable(r.skipped));
//         QVERIFY2(r.failures.isEmpty(), qPrintable(r.failures.join('\n')));
//     }
namespace testsupport {

struct ContractEnv {
    // An existing interface that is up and that the checks may freely address and route on. It
    // must hold no address of the block.
    int ifindex = 0;
    // The network address of a free /24 (say 198.18.7.0); addresses and route destinations are
    // taken from it. Routes of protocol 99 inside it must not exist at the start.
    quint32 block = 0;
    // An existing empty directory the file checks may write into; the platform must accept
    // writes below it (for the fake: its dataDir or runtimeDir).
    QString scratchDir;
    // Whether no tunnel interface exists, so that wgStatus must be all zero.
    bool tunnelAbsent = true;
    // Puts a route of another program (protocol other than 99, main table) into the kernel, and
    // takes it out again, and tells whether such a route is present with exactly these fields.
    // Checks that need them are skipped while any is empty.
    std::function<bool(const qelmor::Route&, QString* why)> addForeignRoute;
    std::function<void(const qelmor::Route&)> removeForeignRoute;
    std::function<bool(const qelmor::Route&)> foreignRoutePresent;
};

struct ContractResult {
    QStringList failures;
    QString skipped;
};

struct ContractCheck {
    const char* name;
    ContractResult (*run)(qelmor::NetPlatform* platform, const ContractEnv& env);
};

// Every check, in a fixed order:
// "addresses"       adding twice succeeds; addressPresent matches address and length exactly;
//                   removeAddress takes it away; errors carry a text.
// "route replace"   addRoute replaces the route of the same destination, length and metric,
//                   leaving one per key; another metric is another route; errors carry a text.
// "route remove"    removeRoute removes exactly the route given and fails for a missing one.
// "owned routes"    ownedRoutes lists only protocol 99 main-table routes, in the kernel's order.
// "foreign routes"  a route of another program is never listed, removed or replaced: addRoute on
//                   its key fails with a text and leaves it alone.
// "no tunnel"       wgStatus without a tunnel interface is all zero and empty.
// "secret file"     writeSecretFile creates the directory 0700 (also fixing an existing 0755 one),
//                   the file 0600, replaces atomically and reports failures with a text.
const QList<ContractCheck>& contractChecks();

} // namespace testsupport
