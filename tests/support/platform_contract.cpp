/*
 * Drives a NetPlatform through addresses, routes, tunnel status and secret files, and compares
 * what it reports afterwards with what was asked for. Each check makes its own Checker, which
 * collects failure texts instead of stopping, so one run can show several. The route checks put
 * the base address on the interface first, then compare the owned routes inside the test block
 * after each change, and clear up at the end. Callers reach the checks through the table returned
 * by contractChecks.
 */
#include "platform_contract.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

using namespace qelmor;

namespace testsupport {

namespace {

// An index high in the int range that stands for an interface that does not exist, so that calls
// on it have to fail.
constexpr int kNoSuchIfindex = 0x7ffffff0;

// Holds the platform, the environment and the growing result for one check. It borrows the first
// two, so both must outlive it; the check returns a copy of the result.
class Checker {
public:
    Checker(NetPlatform* p, const ContractEnv& e)
        : platform(p)
        , env(e) {}

    NetPlatform* platform;
    const ContractEnv& env;
    ContractResult result;

    // A failure is noted and the check goes on, so later steps must cope with an earlier one that
    // did not work.
    void expect(bool ok, const QString& what) {
        if (!ok)
            result.failures << what;
    }
    // error is read only after ok has been computed.
    void expectOk(bool ok, const QString& what, const QString& error) {
        if (!ok)
            result.failures << QStringLiteral("%1: %2").arg(what, error);
    }

    quint32 at(quint32 offset) const { return env.block + offset; }
    Route route(quint32 offset, int len, quint32 gwOffset, int metric) const {
        return Route{Ipv4Prefix(at(offset), len), gwOffset ? at(gwOffset) : 0, env.ifindex, metric};
    }

    // The protocol-99 routes inside the block, in the platform's order.
    QList<Route> owned() const {
        const Ipv4Prefix block(env.block, 24);
        QList<Route> out;
        for (const Route& r : platform->ownedRoutes(nullptr)) {
            if (r.dst.len >= 24 && block.contains(r.dst.addr))
                out << r;
        }
        return out;
    }

    // Compares whole lists, so a wrong order, a duplicate or a stray route fails as much as a
    // missing one.
    void expectOwned(const QList<Route>& want, const QString& when) {
        const QList<Route> got = owned();
        if (got != want)
            result.failures << QStringLiteral("%1: owned routes [%2], expected [%3]")
                                   .arg(when, text(got), text(want));
    }

    bool addRoute(const Route& r, const QString& when) {
        QString error;
        // Called in a statement of its own because the text below copies error while the arguments
        // are built; the order in which arguments are evaluated is not fixed.
        const bool ok = platform->addRoute(r, &error);
        expect(ok, QStringLiteral("%1: addRoute %2 failed: %3").arg(when, r.toString(), error));
        return ok;
    }

    // Every check works with the interface holding .10/24 of the block.
    bool addBaseAddress() {
        QString error;
        // The /24 makes .1 and .2 reachable on the link; without it the kernel refuses routes that
        // use them as gateways.
        if (platform->addAddress(env.ifindex, at(10), 24, &error))
            return true;
        result.failures
            << QStringLiteral("addAddress %1/24 failed: %2").arg(ipv4ToString(at(10)), error);
        return false;
    }

    // Return values are ignored, since a failed step may have left some routes absent. The routes
    // go first and the address they were built on last.
    void cleanup(const QList<Route>& routes) {
        for (const Route& r : routes)
            platform->removeRoute(r);
        platform->removeAddress(env.ifindex, at(10), 24);
    }

    static QString text(const QList<Route>& routes) {
        QStringList parts;
        for (const Route& r : routes)
            parts << r.toString();
        return parts.join(QStringLiteral(", "));
    }
};

// Returns -1 when the path cannot be read, which equals no mode. The mask keeps the setuid, setgid
// and sticky bits, so a comparison with 0600 also fails when one of them is set.
int modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

qulonglong inodeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_ino;
}

// The marker text keeps a file that cannot be opened apart from an empty one.
QByteArray contentOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

// Works without the base address helper, because adding and removing are the subject here. The
// .11/32 lies inside the .10/24, so the two can show whether an operation on one disturbs the
// other.
ContractResult checkAddresses(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    const quint32 a = c.at(10);
    const quint32 b = c.at(11);
    c.expect(!platform->addressPresent(env.ifindex, a, 24), "address present before the check");
    QString error;
    c.expectOk(platform->addAddress(env.ifindex, a, 24, &error),
               QStringLiteral("first addAddress failed"), error);
    error.clear();
    // Adding what is already there must count as success, so a caller can repeat the call without
    // asking first.
    c.expectOk(platform->addAddress(env.ifindex, a, 24, &error),
               QStringLiteral("addAddress of a present address failed"), error);
    c.expect(platform->addressPresent(env.ifindex, a, 24), "added address not present");
    // The next lines vary one part of the key at a time: length, address, then interface. A lookup
    // that only asked whether the address falls within a known prefix would wrongly find .11.
    c.expect(!platform->addressPresent(env.ifindex, a, 25), "present with another length (25)");
    c.expect(!platform->addressPresent(env.ifindex, a, 32), "present with another length (32)");
    c.expect(!platform->addressPresent(env.ifindex, a + 1, 24), "the next address is present");
    c.expect(!platform->addressPresent(kNoSuchIfindex, a, 24), "present on a missing interface");

    error.clear();
    c.expectOk(platform->addAddress(env.ifindex, b, 32, &error),
               QStringLiteral("addAddress /32 failed"), error);
    c.expect(platform->addressPresent(env.ifindex, b, 32), "added /32 not present");
    c.expect(!platform->addressPresent(env.ifindex, b, 24), "/32 present as /24");

    error.clear();
    c.expect(!platform->addAddress(kNoSuchIfindex, a, 24, &error),
             "addAddress on a missing interface succeeded");
    c.expect(!error.isEmpty(), "addAddress on a missing interface gave no error text");

    // Removal has to match the length too, and a negative result is how the platform reports that
    // nothing matched. The line after confirms that the /24 survived the attempt.
    c.expect(platform->removeAddress(env.ifindex, a, 16) < 0,
             "removeAddress with another length (16) succeeded");
    c.expect(platform->addressPresent(env.ifindex, a, 24),
             "removeAddress with another length (16) took the /24");
    c.expect(platform->removeAddress(env.ifindex, b, 32) == 0, "removeAddress /32 failed");
    c.expect(!platform->addressPresent(env.ifindex, b, 32), "removed /32 still present");
    c.expect(platform->addressPresent(env.ifindex, a, 24), "removing the /32 took the /24 too");
    c.expect(platform->removeAddress(env.ifindex, a, 24) == 0, "removeAddress /24 failed");
    c.expect(!platform->addressPresent(env.ifindex, a, 24), "removed /24 still present");
    c.expect(platform->removeAddress(env.ifindex, a, 24) < 0,
             "removeAddress of a missing address succeeded");
    return c.result;
}

// Destination, length and metric form the key of a route, while the gateway is a value that may be
// replaced. The add steps trace this: the gateway .1 gives way to .2 at metric 100, then metric
// 300 makes a second entry for the same destination.
ContractResult checkRouteReplace(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    if (!c.addBaseAddress())
        return c.result;
    const Route viaOne = c.route(0, 26, 1, 100);
    const Route viaTwo = c.route(0, 26, 2, 100);
    const Route viaTwo300 = c.route(0, 26, 2, 300);
    const Route onLink = c.route(64, 26, 0, 100);
    // The lists below are compared whole, so a leftover route would spoil each later step.
    c.expectOwned({}, "at the start");
    c.addRoute(viaOne, "first");
    c.expectOwned({viaOne}, "after the first add");
    c.addRoute(viaTwo, "other gateway, same key");
    c.expectOwned({viaTwo}, "after replacing the gateway");
    c.addRoute(viaTwo, "the same route again");
    c.expectOwned({viaTwo}, "after adding the same route again");
    c.addRoute(viaTwo300, "other metric");
    c.expectOwned({viaTwo, viaTwo300}, "after adding another metric");
    c.addRoute(onLink, "on-link");
    c.expectOwned({viaTwo, viaTwo300, onLink}, "after adding an on-link route");

    QString error;
    // Uses a destination not tried before, so that the missing interface is what makes it fail and
    // not a clash with an existing key.
    Route nowhere = c.route(128, 26, 0, 100);
    nowhere.ifindex = kNoSuchIfindex;
    c.expect(!platform->addRoute(nowhere, &error), "addRoute on a missing interface succeeded");
    c.expect(!error.isEmpty(), "addRoute on a missing interface gave no error text");
    c.cleanup({viaTwo, viaTwo300, onLink});
    // The cleanup did not name the refused route, so an empty list also shows that the refusal
    // left nothing behind.
    c.expectOwned({}, "after the cleanup");
    return c.result;
}

// The three routes overlap on purpose: a and a300 differ in metric alone, a and b in destination
// alone. Removing a by too loose a match would take one of the others.
ContractResult checkRouteRemove(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    if (!c.addBaseAddress())
        return c.result;
    const Route a = c.route(0, 26, 1, 100);
    const Route a300 = c.route(0, 26, 1, 300);
    const Route b = c.route(64, 26, 1, 100);
    c.addRoute(a, "a");
    c.addRoute(b, "b");
    c.addRoute(a300, "a300");
    c.expect(platform->removeRoute(a) == 0, "removeRoute of a present route failed");
    // a300 comes first although b was added earlier, since the list is ordered by destination: .0
    // before .64.
    c.expectOwned({a300, b}, "after removing one");
    c.expect(platform->removeRoute(a) < 0, "removeRoute of a removed route succeeded");
    c.expect(platform->removeRoute(c.route(128, 26, 1, 100)) < 0,
             "removeRoute of a route never added succeeded");
    c.expectOwned({a300, b}, "after the failed removals");
    c.expect(platform->removeRoute(b) == 0, "removeRoute of b failed");
    c.expect(platform->removeRoute(a300) == 0, "removeRoute of a300 failed");
    c.expectOwned({}, "after removing all");
    // The routes are already gone, so this takes away just the base address.
    c.cleanup({});
    return c.result;
}

// Routes are added in an order unlike the expected one, so a platform that lists them as they came
// fails.
ContractResult checkOwnedRoutes(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    if (!c.addBaseAddress())
        return c.result;
    const Route upper = c.route(128, 25, 0, 300);
    // Shares its destination and length with the connected route Linux makes for the base address;
    // the metric of 300 keeps the two apart.
    const Route whole = c.route(0, 24, 0, 300);
    const Route first300 = c.route(0, 26, 0, 300);
    const Route first100 = c.route(0, 26, 0, 100);
    const Route second = c.route(64, 26, 0, 300);
    for (const Route& r : {upper, whole, first300, first100, second})
        c.addRoute(r, "order");
    // Destination ascending, the longer prefix first, then the lower metric.
    c.expectOwned({first100, first300, whole, second, upper}, "kernel order");
    c.cleanup({upper, whole, first300, first100, second});
    return c.result;
}

ContractResult checkForeignRoutes(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    // Tested before anything is added, so a skipped check has nothing to undo.
    if (!env.addForeignRoute || !env.removeForeignRoute || !env.foreignRoutePresent) {
        c.result.skipped = QStringLiteral("the environment cannot place another program's route");
        return c.result;
    }
    if (!c.addBaseAddress())
        return c.result;
    const Route foreign = c.route(192, 26, 0, 100);
    QString why;
    if (!env.addForeignRoute(foreign, &why)) {
        c.result.failures << QStringLiteral("cannot place the foreign route: %1").arg(why);
        c.cleanup({});
        return c.result;
    }
    c.expectOwned({}, "a foreign route only");

    QString error;
    // Differs from the foreign route in its gateway alone, so replacing by key would overwrite the
    // other program's route.
    const Route sameKey = c.route(192, 26, 1, 100);
    c.expect(!platform->addRoute(sameKey, &error),
             "addRoute on the key of a foreign route succeeded");
    c.expect(!error.isEmpty(), "addRoute on the key of a foreign route gave no error text");
    c.expect(env.foreignRoutePresent(foreign), "the foreign route went on addRoute of its key");
    c.expectOwned({}, "after the refused add");

    // With metric 300 this is a different key, so both routes can exist for the same destination
    // and removing one must leave the other.
    const Route otherMetric = c.route(192, 26, 1, 300);
    c.addRoute(otherMetric, "foreign prefix, other metric");
    c.expectOwned({otherMetric}, "beside the foreign route");
    c.expect(platform->removeRoute(foreign) != 0, "removeRoute of the foreign route succeeded");
    c.expect(env.foreignRoutePresent(foreign), "the foreign route went on removeRoute");
    c.expect(platform->removeRoute(otherMetric) == 0, "removeRoute of ours failed");
    c.expect(env.foreignRoutePresent(foreign), "the foreign route went with ours");
    c.expectOwned({}, "after removing ours");

    // A batch: the foreign key and a gateway off the link refused with a text each, the
    // others added around them.
    const Route before = c.route(128, 26, 1, 100);
    // The names give the place in the batch, not in the listing: after goes to .64 and before to
    // .128, so the owned routes come back as after, then before.
    const Route after = c.route(64, 26, 1, 100);
    // The gateway lies outside the interface's /24, so the kernel cannot reach it directly and has
    // to refuse the route.
    const Route offLink{Ipv4Prefix(c.at(0), 26), 0xCB007101 /* 203.0.113.1 */, env.ifindex, 100};
    // The texts match the routes by position and an empty one means added, so entries 1 and 2 must
    // hold a text and 0 and 3 must not.
    const QStringList errors = platform->addRoutes({before, sameKey, offLink, after});
    c.expect(errors.size() == 4, "addRoutes gave not one text per route");
    // value() gives an empty string past the end, so a list that is too short is reported by the
    // size check and does not crash here.
    c.expect(errors.value(0).isEmpty() && errors.value(3).isEmpty(),
             QStringLiteral("addRoutes refused routes beside the refused ones: %1")
                 .arg(errors.join(QStringLiteral(" | "))));
    c.expect(!errors.value(1).isEmpty(), "addRoutes on the key of a foreign route gave no text");
    c.expect(!errors.value(2).isEmpty(), "addRoutes of a gateway off the link gave no text");
    c.expect(env.foreignRoutePresent(foreign), "the foreign route went on addRoutes of its key");
    c.expectOwned({after, before}, "after the batch");
    platform->removeRoute(before);
    platform->removeRoute(after);
    c.expectOwned({}, "after removing the batch");
    c.expect(platform->addRoutes({}).isEmpty(), "addRoutes of nothing gave texts");

    // Taken out through the environment, because the platform must refuse to remove it.
    env.removeForeignRoute(foreign);
    c.cleanup({});
    return c.result;
}

ContractResult checkNoTunnel(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    if (!env.tunnelAbsent) {
        c.result.skipped = QStringLiteral("a tunnel interface exists");
        return c.result;
    }
    // Read once, so the fields below all describe the same moment.
    const WgStatus s = platform->wgStatus();
    c.expect(!s.up, "up");
    c.expect(s.ifindex == 0, QStringLiteral("ifindex %1").arg(s.ifindex));
    c.expect(s.ifname.isEmpty(), QStringLiteral("ifname %1").arg(s.ifname));
    c.expect(s.lastHandshake == 0, QStringLiteral("lastHandshake %1").arg(s.lastHandshake));
    c.expect(s.rx == 0 && s.tx == 0, QStringLiteral("counters %1/%2").arg(s.rx).arg(s.tx));
    c.expect(s.endpoint.isEmpty(), QStringLiteral("endpoint %1").arg(s.endpoint));
    return c.result;
}

ContractResult checkSecretFile(NetPlatform* platform, const ContractEnv& env) {
    Checker c(platform, env);
    // Neither secret nor sub exists yet in the empty scratch directory, so the first write has to
    // create both levels.
    const QString dir = env.scratchDir + QStringLiteral("/secret/sub");
    const QString path = dir + QStringLiteral("/client.conf");
    QString error;
    c.expectOk(platform->writeSecretFile(path, "one", &error), QStringLiteral("first write failed"),
               error);
    c.expect(contentOf(path) == "one", "first content");
    c.expect(modeOf(dir) == 0700, QStringLiteral("new directory mode %1").arg(modeOf(dir), 0, 8));
    c.expect(modeOf(path) == 0600, QStringLiteral("file mode %1").arg(modeOf(path), 0, 8));

    // A reader of the old file keeps it whole: the new one replaces it, it is not rewritten.
    QFile reader(path);
    c.expect(reader.open(QIODevice::ReadOnly), "cannot open the file for reading");
    // The open reader keeps the old inode in use, so the new file cannot be given the same number
    // and a changed number proves a replacement.
    const qulonglong before = inodeOf(path);
    error.clear();
    c.expectOk(platform->writeSecretFile(path, "the second, longer content", &error),
               QStringLiteral("second write failed"), error);
    c.expect(contentOf(path) == "the second, longer content", "second content");
    // Reading starts only now, after the second write, so "one" must come from the old file
    // itself.
    c.expect(reader.readAll() == "one", "the old file changed under its reader");
    c.expect(inodeOf(path) != before, "the file was rewritten in place");
    // One byte follows 26, so a write that did not shorten the file would leave old text behind
    // it.
    c.expect(platform->writeSecretFile(path, "3", &error), "third write failed");
    c.expect(contentOf(path) == "3", "a shorter content left a tail");
    c.expect(modeOf(path) == 0600,
             QStringLiteral("mode after replacing %1").arg(modeOf(path), 0, 8));
    // Hidden and system entries are listed as well, so a temporary file left by the replacement
    // shows up.
    const QStringList entries =
        QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    c.expect(entries == QStringList{QStringLiteral("client.conf")},
             QStringLiteral("directory holds %1").arg(entries.join(QLatin1Char(' '))));

    const QString open = env.scratchDir + QStringLiteral("/open");
    QDir().mkpath(open);
    // Set explicitly because the mode mkpath gives depends on the process's umask; 0755 is the
    // case to be tightened to 0700.
    QFile::setPermissions(open, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                    QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                    QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                    QFileDevice::ExeOther);
    c.expect(platform->writeSecretFile(open + QStringLiteral("/state.json"), "{}", &error),
             "write into an existing 0755 directory failed");
    c.expect(modeOf(open) == 0700,
             QStringLiteral("existing directory mode %1").arg(modeOf(open), 0, 8));

    // Failures that hold for root as well: a file where a directory must be, a directory where
    // the file must be.
    const QString plain = env.scratchDir + QStringLiteral("/plain");
    {
        // The inner scope closes the file before the next write tries to use its path as a
        // directory.
        QFile f(plain);
        c.expect(f.open(QIODevice::WriteOnly) && f.write("x") == 1, "cannot make a plain file");
    }
    error.clear();
    c.expect(!platform->writeSecretFile(plain + QStringLiteral("/sub/f"), "x", &error),
             "write below a plain file succeeded");
    c.expect(!error.isEmpty(), "write below a plain file gave no error text");
    // Made only after the directory listing was compared, which would otherwise count it as a
    // leftover.
    const QString blocker = dir + QStringLiteral("/blocked");
    QDir().mkpath(blocker);
    error.clear();
    c.expect(!platform->writeSecretFile(blocker, "x", &error), "write onto a directory succeeded");
    c.expect(!error.isEmpty(), "write onto a directory gave no error text");
    c.expect(QFileInfo(blocker).isDir(), "the directory in the way was replaced");
    return c.result;
}

} // namespace

// The list is built on the first call and then shared. Tests address a check by its index, so the
// order decides which one a number runs.
const QList<ContractCheck>& contractChecks() {
    static const QList<ContractCheck> checks{
        {"addresses", checkAddresses},          {"route replace", checkRouteReplace},
        {"route remove", checkRouteRemove},     {"owned routes", checkOwnedRoutes},
        {"foreign routes", checkForeignRoutes}, {"no tunnel", checkNoTunnel},
        {"secret file", checkSecretFile},
    };
    return checks;
}

} // namespace testsupport
