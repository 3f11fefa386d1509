/*
 * Checks the Linux NetPlatform and the own-file functions against the real kernel and file system,
 * not against mocks. Network tests build a sandbox with a veth pair na/nb, change it with the ip
 * tool as another program would, and compare what the platform reports or does with what ip,
 * sysctl or stat says. File tests work in a temporary directory, and the machine-id test mounts
 * its own files over the system's. Guards put the environment and mounts back on scope exit, which
 * matters because a failed QVERIFY returns from the middle of a test. Functions in the contract
 * namespace use only the NetPlatform interface, and TestPlatformLinux::contract() runs them on na.
 */
#include "core/lanprobe.h"
#include "core/packet_source.h"
#include "core/platform.h"
#include "core/prober.h"
#include "nettest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qelmor;
using nettest::Sandbox;
using testsupport::ip4;
using testsupport::route;

namespace {

// The expected text is built from the errno at run time, so a comparison with a platform error
// holds whatever wording the C library or the locale gives it.
QString sysText(int err) {
    return QString::fromLocal8Bit(strerror(err));
}

// Lists of routes are compared as sorted texts, so the order in which the kernel dumps them does
// not matter. Duplicates are kept: a route reported twice still fails the comparison.
QStringList sortedTexts(const QList<Route>& routes) {
    QStringList out;
    for (const Route& r : routes)
        out << r.toString();
    out.sort();
    return out;
}

bool buildPair(const Sandbox& sb, QString* why) {
    if (!(sb.ip(QStringLiteral("link add na type veth peer name nb"), why) &&
          sb.ip(QStringLiteral("link set na up"), why) &&
          sb.ip(QStringLiteral("link set nb up"), why) &&
          sb.ip(QStringLiteral("addr add 198.18.1.2/24 dev na"), why)))
        return false;
    // The kernel tells of the carrier a moment after the links go up: a test that counts link
    // news starts once that is told.
    const auto up = [&sb](const char* name) {
        // An empty answer from ip counts as "not up yet", so a failed query is simply asked again
        // by the wait below.
        const QJsonArray links = sb.ipJson(QStringLiteral("link show dev ") + name);
        return !links.isEmpty() &&
               links.at(0).toObject().value(QLatin1String("operstate")).toString() ==
                   QLatin1String("UP");
    };
    // Both ends are waited for, because a veth end has carrier only while its peer is up too.
    if (QTest::qWaitFor([&] { return up("na") && up("nb"); }, 10000))
        return true;
    *why = QStringLiteral("the veth pair did not come up");
    return false;
}

// Asks the stat program instead of Qt, so modes and inodes are checked by something other than the
// code under test. "%a" gives the octal mode, such as 700, and "%i" the inode. The newline that
// stat prints is trimmed, or no comparison would match.
QString statField(const QString& path, const char* format) {
    return QString::fromLocal8Bit(testsupport::run({QStringLiteral("stat"), QStringLiteral("-c"),
                                                    QString::fromLatin1(format), path})
                                      .out)
        .trimmed();
}

// Sets an environment variable for one scope; a null value unsets it.
class EnvGuard {
public:
    // The old state is taken in the member initialisers, before the body changes the variable.
    // Guards for different variables can be nested freely; two for the same variable restore
    // correctly because locals are destroyed in reverse order.
    EnvGuard(const char* name, const QByteArray& value)
        : m_name(name)
        , m_had(qEnvironmentVariableIsSet(name))
        , m_old(qgetenv(name)) {
        // Null and empty differ here: QByteArray() removes the variable, while QByteArray("")
        // leaves it set to an empty string. The data rows named "unset" and "empty" depend on
        // that.
        if (value.isNull())
            qunsetenv(name);
        else
            qputenv(name, value);
    }
    // Runs on an early return from a failed check as well, so one row's value never reaches the
    // next row.
    ~EnvGuard() {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the guard. String literals do.
    const char* m_name;
    // Tells a variable that was set but empty from one that was not set, so that the destructor
    // can restore either state.
    bool m_had;
    QByteArray m_old;
};

// Undoes the mounts of one test, last first.
class Mounts {
public:
    // Reverse order matters when a later mount lies on top of or inside an earlier one. MNT_DETACH
    // takes the mount out of the tree at once even if something still has a file open there.
    ~Mounts() {
        for (auto it = m_targets.crbegin(); it != m_targets.crend(); ++it)
            umount2(it->constData(), MNT_DETACH);
    }
    // A bind mount needs a target of the same sort as its source: a file over an existing file, a
    // folder over an existing folder. The target's own content is hidden, not changed, and shows
    // again after the unmount.
    bool bind(const QString& from, const QString& onto) {
        return add(onto, mount(QFile::encodeName(from).constData(),
                               QFile::encodeName(onto).constData(), nullptr, MS_BIND, nullptr));
    }
    // Covers a folder with an empty one in memory, so whatever the system keeps there is out of
    // sight and files written there vanish with the mount.
    bool tmpfs(const QString& onto) {
        return add(onto,
                   mount("tmpfs", QFile::encodeName(onto).constData(), "tmpfs", 0, "mode=0755"));
    }

private:
    // Records the target only when mount() returned 0. The destructor therefore never unmounts
    // something that this object did not mount.
    bool add(const QString& target, int rc) {
        if (rc == 0)
            m_targets.append(QFile::encodeName(target));
        return rc == 0;
    }
    // Targets in the order they were mounted, already in the file system's encoding for umount2().
    QList<QByteArray> m_targets;
};

// No mount of this process propagates to another namespace.
bool mountsArePrivate() {
    // A mount that propagates carries a "shared:N" tag in its mountinfo line, and a single such
    // line makes the answer false. If the file cannot be opened the answer is false as well, so
    // the caller skips instead of mounting blindly.
    QFile f(QStringLiteral("/proc/self/mountinfo"));
    return f.open(QIODevice::ReadOnly) && !f.readAll().contains(" shared:");
}

// The factory hands out a raw pointer; the unique_ptr takes ownership. Calling it again gives a
// platform that has kept nothing from earlier questions, which rpFilterByName() uses to play a
// restart.
std::unique_ptr<NetPlatform> newPlatform() {
    return std::unique_ptr<NetPlatform>(createNetPlatform());
}

} // namespace

// Expectations that any NetPlatform meets, whatever is behind it. ifindex is an interface
// that takes addresses and routes, gateway an address on its link.
namespace contract {

// Adds one address, looks for it, and removes it again, so that the interface is left as it was
// when all checks pass. A failed QVERIFY returns from this function only; the caller has to ask
// QTest::currentTestFailed() before going on.
void addresses(NetPlatform& p, int ifindex) {
    const quint32 a = ip4("198.18.77.5");
    QVERIFY(!p.addressPresent(ifindex, a, 24));
    QString error;
    QVERIFY2(p.addAddress(ifindex, a, 24, &error), qPrintable(error));
    QVERIFY2(p.addAddress(ifindex, a, 24, &error), "an address already there is success");
    QVERIFY(p.addressPresent(ifindex, a, 24));
    QVERIFY(!p.addressPresent(ifindex, a, 25));
    QVERIFY(!p.addressPresent(ifindex, a, 32));
    QVERIFY(!p.addressPresent(ifindex, a + 1, 24));
    // The same address on another index must not count, so the lookup cannot go by address alone.
    QVERIFY(!p.addressPresent(ifindex + 1000, a, 24));
    QCOMPARE(p.removeAddress(ifindex, a, 24), 0);
    QVERIFY(!p.addressPresent(ifindex, a, 24));
    // Unlike adding, removing is not idempotent: taking away what is not there gives a negative
    // result, while a removal that worked gives 0.
    QVERIFY(p.removeAddress(ifindex, a, 24) < 0);
}

// Expects no owned routes at the start and leaves none at the end. The gateway has to be on a
// network that the interface already reaches, or the kernel turns the route down.
void routes(NetPlatform& p, int ifindex, const char* gateway) {
    QString error = QStringLiteral("untouched");
    QVERIFY(p.ownedRoutes(&error).isEmpty());
    // The four routes are chosen for how they collide. onLink and viaGateway share destination and
    // metric 100 and differ only in the gateway; otherMetric has the same destination at metric
    // 300; byDefault shares metric 300 but not the destination.
    const Route onLink = route("198.18.70.0/24", nullptr, ifindex, 100);
    const Route viaGateway = route("198.18.70.0/24", gateway, ifindex, 100);
    const Route otherMetric = route("198.18.70.0/24", nullptr, ifindex, 300);
    const Route byDefault = route("0.0.0.0/0", gateway, ifindex, 300);
    QVERIFY2(p.addRoute(onLink, &error), qPrintable(error));
    QCOMPARE(sortedTexts(p.ownedRoutes(nullptr)), sortedTexts({onLink}));
    // same destination and metric: replaced
    QVERIFY2(p.addRoute(viaGateway, &error), qPrintable(error));
    // One route, not two: the replacement must not leave the on-link route beside the new one.
    QCOMPARE(sortedTexts(p.ownedRoutes(nullptr)), sortedTexts({viaGateway}));
    QVERIFY2(p.addRoute(otherMetric, &error), qPrintable(error));
    QVERIFY2(p.addRoute(byDefault, &error), qPrintable(error));
    // Destination and metric together make the identity of a route, so these three live side by
    // side although two share a destination and two share a metric.
    QCOMPARE(sortedTexts(p.ownedRoutes(nullptr)),
             sortedTexts({viaGateway, otherMetric, byDefault}));
    QCOMPARE(p.removeRoute(viaGateway), 0);
    // A second removal of the same route has to report a failure, as with addresses.
    QVERIFY(p.removeRoute(viaGateway) < 0);
    QVERIFY(p.removeRoute(otherMetric) == 0 && p.removeRoute(byDefault) == 0);
    QVERIFY(p.ownedRoutes(&error).isEmpty());
}

// With no tunnel the status is a value to read, not an error: down, index 0, and all the remaining
// fields zero or empty.
void noTunnel(NetPlatform& p) {
    const WgStatus s = p.wgStatus();
    QVERIFY(!s.up);
    QCOMPARE(s.ifindex, 0);
    QVERIFY(s.ifname.isEmpty());
    QCOMPARE(s.lastHandshake, 0);
    QCOMPARE(s.rx, 0u);
    QCOMPARE(s.tx, 0u);
    QVERIFY(s.endpoint.isEmpty());
}

} // namespace contract

// Qt Test runs a slot once for each row filled by the slot of the same name ending in _data. The
// class has no fields: sandbox, guards and platform are locals of each test, so rows and tests
// share no state through it.
class TestPlatformLinux : public QObject {
    Q_OBJECT
private slots:
    void osName();
    void dirs_data();
    void dirs();
    void machineId_data();
    void machineId();
    void writeSecretFile_data();
    void writeSecretFile();
    void ownFilesRefused_data();
    void ownFilesRefused();
    void ownFilesPlain();
    void ownFilesShared_data();
    void ownFilesShared();
    void nicsWired_data();
    void nicsWired();
    void nicsFields();
    void defaultRouteSignature();
    void keptStateFollowsKernel();
    void foreignRouteTo();
    void rpFilter_data();
    void rpFilter();
    void rpFilterByName();
    void joinMulticast_data();
    void joinMulticast();
    void contract();
    void routeReplaceKeepsForeignRoute();
    void errorTexts_data();
    void errorTexts();
    void closedSocket();
    void factories();
};

void TestPlatformLinux::osName() {
    // The kernel part is taken from the running system, so the expectation is for example
    // "linux/6.1.0" on a machine with that kernel.
    QCOMPARE(newPlatform()->osName(), QStringLiteral("linux/") + QSysInfo::kernelVersion());
}

void TestPlatformLinux::dirs_data() {
    QTest::addColumn<QByteArray>("value"); // null: unset
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("runtime");
    QTest::newRow("unset") << QByteArray() << "/etc/qelmor-client"
                           << "/run/qelmor-client";
    // A variable that is set but empty must behave like one that is not set; taken literally it
    // would give an empty path.
    QTest::newRow("empty") << QByteArray("") << "/etc/qelmor-client"
                           << "/run/qelmor-client";
    // The value contains a space and must come back unchanged, without splitting or quoting.
    QTest::newRow("set") << QByteArray("/tmp/q d") << "/tmp/q d"
                         << "/tmp/q d";
}

void TestPlatformLinux::dirs() {
    QFETCH(QByteArray, value);
    QFETCH(QString, data);
    QFETCH(QString, runtime);
    // Both guards stand before the platform is created, so the test holds whether the variables
    // are read at creation or at the call.
    EnvGuard d("QELMOR_CLIENT_DATA_DIR", value);
    EnvGuard r("QELMOR_CLIENT_RUNTIME_DIR", value);
    const auto p = newPlatform();
    QCOMPARE(p->dataDir(), data);
    QCOMPARE(p->runtimeDir(), runtime);
}

void TestPlatformLinux::machineId_data() {
    QTest::addColumn<QByteArray>("etc");
    QTest::addColumn<QByteArray>("dbus"); // null: no such file
    QTest::addColumn<QByteArray>("expected");
    // The ids are short and differ between the two files, so the result shows which file was read.
    // Here both have content and the first is taken, without its newline.
    QTest::newRow("first file wins")
        << QByteArray("0123abcd\n") << QByteArray("ffff\n") << QByteArray("0123abcd");
    // An empty first file passes the question on to the second. The spaces before and the newline
    // after are cut: "  beef42\n" gives "beef42".
    QTest::newRow("empty first file")
        << QByteArray("") << QByteArray("  beef42\n") << QByteArray("beef42");
    // Whitespace alone counts as empty, so trimming has to come before the test for emptiness.
    QTest::newRow("blank first file")
        << QByteArray(" \n\t") << QByteArray("cafe") << QByteArray("cafe");
    QTest::newRow("second file missing") << QByteArray("") << QByteArray() << QByteArray();
    QTest::newRow("both empty") << QByteArray("\n") << QByteArray("") << QByteArray();
}

void TestPlatformLinux::machineId() {
    QFETCH(QByteArray, etc);
    QFETCH(QByteArray, dbus);
    QFETCH(QByteArray, expected);
    QELMOR_REQUIRE_ROOT();
    // Checked before anything is mounted, because a mount made under a shared one would show up in
    // other namespaces too.
    if (!mountsArePrivate())
        QSKIP("mounts of this namespace are shared; not bind-mounting over /etc/machine-id");
    // The bind mount needs an existing file to cover and the tmpfs an existing folder. The test
    // does not create them on the host but skips.
    if (!QFileInfo(QStringLiteral("/etc/machine-id")).isFile() ||
        !QFileInfo(QStringLiteral("/var/lib/dbus")).isDir())
        QSKIP("no /etc/machine-id or /var/lib/dbus to mount over");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QFile etcFile(tmp.filePath(QStringLiteral("etc-id")));
    QVERIFY(etcFile.open(QIODevice::WriteOnly));
    etcFile.write(etc);
    // Closing flushes the content to the file before it is read through the mount.
    etcFile.close();

    // Declared after the temporary directory and therefore destroyed before it: the mounts are
    // gone by the time their source file is deleted.
    Mounts mounts;
    QVERIFY2(mounts.bind(etcFile.fileName(), QStringLiteral("/etc/machine-id")), strerror(errno));
    // Hides the host's own file in that folder. Without it, the row with a missing second file
    // would find the real id there.
    QVERIFY2(mounts.tmpfs(QStringLiteral("/var/lib/dbus")), strerror(errno));
    // Null means that no file is made, empty means that an empty file is made; the two last rows
    // differ in this.
    if (!dbus.isNull()) {
        // Local to this block, so that the destructor has closed and flushed the file before
        // machineId() reads it.
        QFile f(QStringLiteral("/var/lib/dbus/machine-id"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(dbus);
    }
    // QByteArray compares null and empty as equal, so for "no id" either is accepted.
    QCOMPARE(newPlatform()->machineId(), expected);
}

void TestPlatformLinux::writeSecretFile_data() {
    QTest::addColumn<QString>("before"); // what the directory holds first
    QTest::addColumn<QString>("path");   // relative to it
    QTest::addColumn<QString>("error");  // empty: success; %1 = the directory
    QTest::newRow("new nested directory") << ""
                                          << "a/b/secret"
                                          << "";
    QTest::newRow("directory with mode 0755") << "dir755"
                                              << "d/secret"
                                              << "";
    QTest::newRow("replaces a file") << "file644"
                                     << "d/secret"
                                     << "";
    // The folder needed for f/secret cannot be made because f is a file. The text names that
    // folder, not the secret file.
    QTest::newRow("parent is a file") << "plainfile"
                                      << "f/secret"
                                      << "cannot create %1/f";
    // The star asks for some error text without fixing its wording.
    QTest::newRow("target is a directory") << "targetdir"
                                           << "d/secret"
                                           << "*";
}

void TestPlatformLinux::writeSecretFile() {
    QFETCH(QString, before);
    QFETCH(QString, path);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString root = tmp.path();
    const QString file = root + QLatin1Char('/') + path;
    const QString dir = QFileInfo(file).absolutePath();
    // Filled only in the "file644" case; while it is empty, the check for replacement at the end
    // is left out.
    QString oldInode;
    if (before == QLatin1String("dir755") || before == QLatin1String("file644")) {
        QVERIFY(QDir().mkpath(dir));
        // Set explicitly because the mode that mkpath() gives depends on the umask of whoever runs
        // the test.
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
    }
    if (before == QLatin1String("file644")) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // 28 bytes against the 20 of the new content. Writing over the old file without truncating
        // it would leave 8 old bytes at the end, and the comparison of the whole content would
        // show them.
        f.write("old contents that are longer");
        f.close();
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        // Taken while the old file still exists, to tell later whether the path leads to a new
        // file or to the old one rewritten.
        oldInode = statField(file, "%i");
    }
    if (before == QLatin1String("plainfile")) {
        QFile f(root + QStringLiteral("/f"));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    if (before == QLatin1String("targetdir"))
        QVERIFY(QDir().mkpath(file));

    // Under this common mask a file created with 0666 ends up as 0644 and a folder created with
    // 0777 as 0755. The 600 and 700 expected below therefore have to come from the platform, not
    // from a strict mask of the caller.
    const mode_t oldMask = umask(022);
    QString why;
    const bool ok = newPlatform()->writeSecretFile(file, "PrivateKey = secret\n", &why);
    // Put back before the first check, since a failing one returns and the mask belongs to the
    // whole process.
    umask(oldMask);

    if (!error.isEmpty()) {
        QVERIFY(!ok);
        if (error == QLatin1String("*"))
            QVERIFY(!why.isEmpty());
        else
            QCOMPARE(why, error.arg(root));
        // A write that failed must not have cleared the folder out of its way.
        if (before == QLatin1String("targetdir"))
            QVERIFY(QFileInfo(file).isDir());
        return;
    }
    QVERIFY2(ok, qPrintable(why));
    // Holds for the rows that began with a folder of mode 0755 too, so an existing folder is
    // tightened and not only a new one made private.
    QCOMPARE(statField(dir, "%a"), QStringLiteral("700"));
    QCOMPARE(statField(file, "%a"), QStringLiteral("600"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("PrivateKey = secret\n"));
    if (!oldInode.isEmpty()) {
        // Replaced by a rename of a new file, and nothing else left behind.
        QVERIFY(statField(file, "%i") != oldInode);
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("secret")});
    }
}

// The engine's files never follow a link, at the file or at its folder, and never wait for a
// FIFO: what stands there is refused with a text naming it, and stays as it was.
void TestPlatformLinux::ownFilesRefused_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // %1 = the file, %2 = its folder
    // Each text is the part that write and read have in common. The loop adds the ending, so
    // "FIFO" gives "%1 is a FIFO, not a regular file: nothing written" for a write and ends in
    // "not read" for a read.
    const QList<QPair<const char*, const char*>> kinds{
        {"link to a file", "%1 is a symbolic link, not a regular file: "},
        {"dangling link", "%1 is a symbolic link, not a regular file: "},
        {"FIFO", "%1 is a FIFO, not a regular file: "},
        {"folder", "%1 is a folder, not a regular file: "},
        {"folder link", "folder %2 is a symbolic link: "}};
    for (const auto& [kind, error] : kinds) {
        QTest::addRow("write, %s", kind)
            << "write" << kind << QString::fromLatin1(error) + QStringLiteral("nothing written");
        QTest::addRow("read, %s", kind)
            << "read" << kind << QString::fromLatin1(error) + QStringLiteral("not read");
    }
    // Texts for a removal carry no path, so these rows have no %1 or %2. A real folder at the path
    // is tried in ownFilesPlain().
    QTest::newRow("remove, link to a file") << "remove"
                                            << "link to a file"
                                            << "a symbolic link, left alone";
    QTest::newRow("remove, dangling link") << "remove"
                                           << "dangling link"
                                           << "a symbolic link, left alone";
    QTest::newRow("remove, folder link") << "remove"
                                         << "folder link"
                                         << "its folder is a symbolic link, left alone";
}

void TestPlatformLinux::ownFilesRefused() {
    QFETCH(QString, op);
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The place that links lead to. Its mode of 0755 is set on purpose: a write that followed the
    // folder link and made the folder private would be seen in the check for 755 below.
    const QString outside = tmp.path() + QStringLiteral("/outside");
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(::chmod(QFile::encodeName(outside).constData(), 0755) == 0);
    const QString dir = tmp.path() + QStringLiteral("/data");
    const QString file = dir + QStringLiteral("/client.conf");
    const QString target = outside + QStringLiteral("/target");
    const QByteArray old = "not ours\n";
    // Here the file is an ordinary one and only its folder is a link, so looking at the last part
    // of the path is not enough to refuse it.
    if (kind == QLatin1String("folder link")) {
        QVERIFY(::symlink(QFile::encodeName(outside).constData(),
                          QFile::encodeName(dir).constData()) == 0);
        QFile f(outside + QStringLiteral("/client.conf"));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    } else {
        QVERIFY(QDir().mkpath(dir));
    }
    const QByteArray where = QFile::encodeName(file);
    if (kind == QLatin1String("link to a file")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(old) == old.size());
    }
    // In the dangling case the target is never created. Opening such a link with O_CREAT would
    // create the file it points to, which the check at the end would find.
    if (kind == QLatin1String("link to a file") || kind == QLatin1String("dangling link"))
        QVERIFY(::symlink(QFile::encodeName(target).constData(), where.constData()) == 0);
    // No other process opens this FIFO. A plain blocking open would wait for the other end, and
    // the test would hang instead of failing.
    if (kind == QLatin1String("FIFO"))
        QVERIFY(::mkfifo(where.constData(), 0600) == 0);
    if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(file));

    QString why;
    bool ok = true;
    if (op == QLatin1String("write")) {
        ok = newPlatform()->writeSecretFile(file, "PrivateKey = secret\n", &why);
    } else if (op == QLatin1String("read")) {
        // A refused read must leave the caller's buffer alone, so the buffer starts with a text
        // that no file here contains.
        QByteArray got = "untouched";
        ok = readOwnFile(file, &got, &why);
        QCOMPARE(got, QByteArray("untouched"));
    } else {
        ok = removeOwnFile(file, &why);
    }
    QVERIFY(!ok);
    // The texts hold %1, %2 or neither. QString::arg() fills the lowest marker it finds, so for a
    // text with only %2 it would insert the file instead of the folder; replace() goes by the
    // marker itself.
    QCOMPARE(why,
             QString(error).replace(QLatin1String("%1"), file).replace(QLatin1String("%2"), dir));

    // What stood there stands, and whatever a link points at is as it was.
    struct stat st {};
    // lstat() looks at the link and not at what it points to. For a folder link the link is the
    // folder, because lstat() would still follow it on the way to the file.
    QCOMPARE(::lstat(kind == QLatin1String("folder link") ? QFile::encodeName(dir).constData()
                                                          : where.constData(),
                     &st),
             0);
    if (kind.endsWith(QLatin1String("link")))
        QVERIFY(S_ISLNK(st.st_mode));
    if (kind == QLatin1String("FIFO"))
        QVERIFY(S_ISFIFO(st.st_mode));
    if (kind == QLatin1String("folder"))
        QVERIFY(S_ISDIR(st.st_mode));
    QCOMPARE(statField(outside, "%a"), QStringLiteral("755"));
    if (kind == QLatin1String("link to a file")) {
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), old);
    } else if (kind == QLatin1String("folder link")) {
        // One entry means that no temporary file was written through the link. QDir::System is
        // needed for the listing to show such things as dangling links and FIFOs.
        QCOMPARE(QDir(outside).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                         QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("client.conf")});
        QFile f(outside + QStringLiteral("/client.conf"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), old);
    } else {
        // For the dangling link, the FIFO and the folder the target was never made, and nothing
        // may have made it since.
        QVERIFY(!QFileInfo::exists(target));
    }
    // Nothing half-written beside it.
    if (kind != QLatin1String("folder link"))
        QCOMPARE(QDir(dir).entryList(QDir::AllEntries | QDir::System | QDir::Hidden |
                                     QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("client.conf")});
}

// The plain cases: a missing file is no error to read and no error to remove, a file others
// may read is made owner-only as it is read, and a removed file is gone.
void TestPlatformLinux::ownFilesPlain() {
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    // The folder d does not exist yet either, so the first read and removal meet a missing folder
    // as well as a missing file.
    const QString file = tmp.path() + QStringLiteral("/d/state.json");
    QByteArray got = "untouched";
    QString why;
    // A value that the function does not report, so that the -1 below is known to have been
    // written by the call.
    int wasMode = 5;
    QVERIFY(!readOwnFile(file, &got, &why, &wasMode));
    // False with an empty text is how a missing file is told from a refused one, which gives false
    // with a reason.
    QVERIFY(why.isEmpty());
    QCOMPARE(wasMode, -1);
    QVERIFY(removeOwnFile(file, &why));

    // Has to create the folder d along with the file.
    QVERIFY2(writeOwnFile(file, "{}\n", &why), qPrintable(why));
    QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
    QVERIFY2(readOwnFile(file, &got, &why, &wasMode), qPrintable(why));
    QCOMPARE(got, QByteArray("{}\n"));
    // wasMode reports the mode found before it was tightened: 0644 here, while stat already sees
    // 600 on the next line.
    QCOMPARE(wasMode, 0644);
    QCOMPARE(statField(file, "%a"), QStringLiteral("600"));
    QVERIFY(readOwnFile(file, &got, &why, &wasMode));
    // The first read left the file at 0600, so the second has nothing to change and reports -1.
    QCOMPARE(wasMode, -1);

    QVERIFY2(removeOwnFile(file, &why), qPrintable(why));
    QVERIFY(!QFileInfo::exists(file));
    // A folder at the path is no file to remove: the system's own text.
    QVERIFY(QDir().mkpath(file));
    QVERIFY(!removeOwnFile(file, &why));
    // On Linux, unlink() on a folder fails with EISDIR.
    QCOMPARE(why, sysText(EISDIR));
}

// A second name or another owner: someone else's file, neither read nor made 0600.
void TestPlatformLinux::ownFilesShared_data() {
    QTest::addColumn<bool>("hardLink");
    QTest::addColumn<QString>("error"); // %1 = the file
    QTest::newRow("hard link") << true << "%1 has 2 hard links, not a file of its own: not read";
    QTest::newRow("another owner")
        << false << "%1 belongs to user 65534, not to this program: not read";
}

void TestPlatformLinux::ownFilesShared() {
    QFETCH(bool, hardLink);
    QFETCH(QString, error);
    // Asked for both rows, though the reason in the text concerns only the change of owner.
    if (::geteuid() != 0)
        QSKIP("needs root to give a file to another user");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString other = tmp.path() + QStringLiteral("/other");
    const QString file = tmp.path() + QStringLiteral("/d/client.conf");
    QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/d")));
    // In the hard link row the content is created under the outside name and the program's path is
    // added as its second name; otherwise it is created at the program's path. f.fileName() later
    // leads to the right one in either case.
    QFile f(hardLink ? other : file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("secret of another\n");
    f.close();
    // 0640 is neither 0600 nor a mode that the code under test would set, so it shows whether the
    // file was touched.
    QVERIFY(::chmod(QFile::encodeName(f.fileName()).constData(), 0640) == 0);
    // link() raises the link count to 2, the number in the expected text. Both names share one
    // inode, so a chmod through one would change the other program's file too.
    if (hardLink)
        QVERIFY(::link(QFile::encodeName(other).constData(), QFile::encodeName(file).constData()) ==
                0);
    else
        QVERIFY(::chown(QFile::encodeName(file).constData(), 65534, 65534) == 0);

    QByteArray got = "untouched";
    QString why;
    int wasMode = 5;
    QVERIFY(!readOwnFile(file, &got, &why, &wasMode));
    QCOMPARE(why, error.arg(file));
    QCOMPARE(got, QByteArray("untouched"));
    // Refused before the mode was changed, hence no earlier mode to report.
    QCOMPARE(wasMode, -1);
    // The checks on links and owner have to come before the tightening to 0600, or a refused file
    // would already have lost its 640.
    QCOMPARE(statField(f.fileName(), "%a"), QStringLiteral("640"));

    // Removing one name of two would only pretend the content is gone.
    if (hardLink) {
        QVERIFY(!removeOwnFile(file, &why));
        QCOMPARE(why, QStringLiteral("2 hard links, left alone"));
        QVERIFY(QFileInfo::exists(file));
    }
}

// The variable is read as a number and any value other than 0 lets veth links count as wired.
// "yes" is not a number and leaves them out, like 0 or no variable.
void TestPlatformLinux::nicsWired_data() {
    QTest::addColumn<QByteArray>("allow"); // QELMOR_CLIENT_ALLOW_VIRTUAL_NICS; null: unset
    QTest::addColumn<bool>("wired");
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("not a number") << QByteArray("yes") << false;
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("7") << QByteArray("7") << true;
}

void TestPlatformLinux::nicsWired() {
    QFETCH(QByteArray, allow);
    QFETCH(bool, wired);
    Sandbox sb(QStringLiteral("plwired"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    EnvGuard env("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS", allow);
    const QList<NicInfo> nics = newPlatform()->nics();
    // Two links only: loopback is not listed. Without the variable the veth links are still
    // listed, just not as wired.
    QCOMPARE(nics.size(), 2);
    for (const NicInfo& n : nics)
        QCOMPARE(n.wired, wired);
}

void TestPlatformLinux::nicsFields() {
    Sandbox sb(QStringLiteral("plnics"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    // Gives each field something to tell apart: a second address on na, a link without carrier, a
    // link with the tunnel's name, and default routes on two interfaces, with different metrics so
    // that they can coexist.
    const QStringList setup = {
        "addr add 198.18.1.77/32 dev na",
        "addr add 198.18.6.2/24 dev nb",
        // nc is up without carrier: its peer nd stays down
        "link add nc type veth peer name nd",
        "link set nc up",
        // a link with the tunnel's name never appears
        "link add qelmor type veth peer name qpeer",
        "link set qelmor up",
        "link set qpeer up",
        "route add default via 198.18.1.1 dev na metric 100",
        "route add default via 198.18.6.1 dev nb metric 200",
    };
    for (const QString& line : setup)
        SANDBOX_IP_STR(sb, line);
    EnvGuard env("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS", "1");
    // Carrier news can arrive after the commands have returned, and the list below is read only
    // once.
    QTRY_VERIFY_WITH_TIMEOUT(sb.ipJson(QStringLiteral("link show dev na"))
                                 .first()
                                 .toObject()
                                 .value(QLatin1String("flags"))
                                 .toArray()
                                 .contains(QLatin1String("LOWER_UP")),
                             5000);

    const QList<NicInfo> nics = newPlatform()->nics();
    QStringList names;
    for (const NicInfo& n : nics)
        names << n.name;
    // The kernel registers the peer of a veth pair first, so nb has a lower index than na and nd a
    // lower one than nc. The expected order is that of the indexes, with qelmor left out and its
    // peer kept.
    QCOMPARE(names, (QStringList{"nb", "na", "nd", "nc", "qpeer"}));

    // Index, mac and state are compared with what ip reports for the same name, because they
    // differ from run to run.
    for (const NicInfo& n : nics) {
        const QJsonObject j =
            sb.ipJson(QStringLiteral("link show dev ") + n.name).first().toObject();
        const QJsonArray flags = j.value(QLatin1String("flags")).toArray();
        QCOMPARE(n.index, j.value(QLatin1String("ifindex")).toInt());
        QCOMPARE(n.mac, j.value(QLatin1String("address")).toString());
        // Up takes both flags: the administrative UP and the carrier's LOWER_UP. nc has the first
        // without the second and must be reported as down.
        QCOMPARE(n.up,
                 flags.contains(QLatin1String("UP")) && flags.contains(QLatin1String("LOWER_UP")));
        QCOMPARE(n.description, QStringLiteral("veth"));
        QVERIFY(n.wired);
        // Both interfaces with a default route have the flag, not just the one whose metric of 100
        // wins over 200.
        QCOMPARE(n.gateway, n.name == QLatin1String("na") || n.name == QLatin1String("nb"));
    }
    // The positions used here and below rely on the order of names compared above.
    const NicInfo& na = nics[1];
    QVERIFY(na.up);
    QCOMPARE(na.addresses.size(), 2);
    // host bits kept
    QCOMPARE(na.addresses[0].addr, ip4("198.18.1.2"));
    QCOMPARE(na.addresses[0].len, 24);
    QCOMPARE(na.addresses[1].addr, ip4("198.18.1.77"));
    QCOMPARE(na.addresses[1].len, 32);
    QVERIFY(!nics[3].up); // nc: no carrier
    QVERIFY(nics[3].addresses.isEmpty());
}

void TestPlatformLinux::defaultRouteSignature() {
    Sandbox sb(QStringLiteral("plsig"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    // A link with the tunnel's name, so that a default route can be pointed at it in one of the
    // steps.
    SANDBOX_IP(sb, "link add qelmor type veth peer name qpeer");
    SANDBOX_IP(sb, "link set qelmor up");
    SANDBOX_IP(sb, "link set qpeer up");
    // One platform serves all steps, so an answer kept from an earlier step would be caught.
    const auto p = newPlatform();
    struct Step {
        const char* command;
        const char* signature; // null: no uplink
    };
    // The steps build on each other: each "replace" changes the default route that the step before
    // it left. The first has no command and asks while there is no default route at all.
    const Step steps[] = {
        {nullptr, nullptr},
        {"route add default via 198.18.1.1 dev na", "na via 198.18.1.1"},
        {"route replace default via 198.18.1.4 dev na", "na via 198.18.1.4"},
        {"route replace default dev nb", "nb"},
        {"route replace default dev qelmor", nullptr},
        {"route del default", nullptr},
    };
    QString previous = QStringLiteral("none yet");
    for (const Step& s : steps) {
        if (s.command)
            SANDBOX_IP_STR(sb, QString::fromLatin1(s.command));
        const QString sig = p->defaultRouteSignature();
        QCOMPARE(sig, QString::fromLatin1(s.signature));
        // QString compares null and empty as equal, so the comparison above cannot tell them
        // apart. No uplink has to be null, as it is for the default route through qelmor.
        QCOMPARE(sig.isNull(), s.signature == nullptr);
        QCOMPARE(sig, p->foreignRouteTo(ip4("1.1.1.1")));
        if (s.signature)
            QVERIFY(sig != previous);
        previous = sig;
    }
}

// What the platform keeps between ticks follows every change another program makes, on the very
// next question.
void TestPlatformLinux::keptStateFollowsKernel() {
    Sandbox sb(QStringLiteral("plkept"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    EnvGuard env("QELMOR_CLIENT_ALLOW_VIRTUAL_NICS", "1");
    const auto p = newPlatform();
    // Taken once, as a number. It stays valid when the link is renamed further down, which is how
    // the test knows the renamed link again.
    const int nb = Sandbox::index(QStringLiteral("nb"));
    // Asks the platform afresh on each call. An unknown name gives a default NicInfo, whose index
    // of 0 is what later checks read as "not there".
    auto nic = [&](const QString& name) {
        for (const NicInfo& n : p->nics()) {
            if (n.name == name)
                return n;
        }
        return NicInfo();
    };
    // Asked twice first, so that what is checked below is a kept answer brought up to date.
    QVERIFY(!p->addressPresent(nb, ip4("198.18.7.9"), 24));
    QVERIFY(!p->addressPresent(nb, ip4("198.18.7.9"), 24));
    QVERIFY(nic(QStringLiteral("nb")).up);
    QVERIFY(!nic(QStringLiteral("na")).gateway);
    QVERIFY(p->defaultRouteSignature().isNull());
    // Clears the news left over from building the links. Asking resets it, so the second call,
    // with nothing in between, must say no.
    p->tunnelLinkChanged();
    QVERIFY(!p->tunnelLinkChanged());

    SANDBOX_IP(sb, "addr add 198.18.7.9/24 dev nb");
    QVERIFY(p->addressPresent(nb, ip4("198.18.7.9"), 24));
    // The list of interfaces has to follow the change as well, not just the direct question for
    // one address.
    QCOMPARE(nic(QStringLiteral("nb")).addresses.size(), 1);
    SANDBOX_IP(sb, "addr del 198.18.7.9/24 dev nb");
    QVERIFY(!p->addressPresent(nb, ip4("198.18.7.9"), 24));
    QVERIFY(nic(QStringLiteral("nb")).addresses.isEmpty());

    SANDBOX_IP(sb, "route add default via 198.18.1.1 dev na");
    QVERIFY(nic(QStringLiteral("na")).gateway);
    QCOMPARE(p->defaultRouteSignature(), QStringLiteral("na via 198.18.1.1"));
    // A rule sends the probe elsewhere without touching the main table.
    SANDBOX_IP(sb, "route add default dev nb table 100");
    // A route in table 100 has no effect until a rule leads there, so the answer must stay the
    // same.
    QCOMPARE(p->defaultRouteSignature(), QStringLiteral("na via 198.18.1.1"));
    SANDBOX_IP(sb, "rule add to 1.1.1.1 lookup 100");
    // The rule alone changes the answer. There is no "via" because the route in table 100 has no
    // gateway.
    QCOMPARE(p->defaultRouteSignature(), QStringLiteral("nb"));
    SANDBOX_IP(sb, "rule del to 1.1.1.1 lookup 100");
    QCOMPARE(p->defaultRouteSignature(), QStringLiteral("na via 198.18.1.1"));
    // Another program's rule alone, its more specific route, and the one an address takes
    // with it.
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("na via 198.18.1.1"));
    SANDBOX_IP(sb, "rule add to 198.18.9.9 lookup 100");
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("nb"));
    SANDBOX_IP(sb, "rule del to 198.18.9.9 lookup 100");
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("na via 198.18.1.1"));
    SANDBOX_IP(sb, "route add 198.18.9.0/24 via 198.18.1.7 dev na");
    // The /24 is more specific than the default route and wins, which the gateway ending in 7
    // instead of 1 shows.
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("na via 198.18.1.7"));
    SANDBOX_IP(sb, "route del 198.18.9.0/24 via 198.18.1.7 dev na");
    SANDBOX_IP(sb, "addr add 198.18.9.1/24 dev nb");
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("nb"));
    SANDBOX_IP(sb, "addr del 198.18.9.1/24 dev nb");
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("na via 198.18.1.1"));
    // A route that the link takes with it when it goes down, without a word of the route.
    SANDBOX_IP(sb, "route add 198.18.9.0/24 dev nb");
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("nb"));

    QVERIFY(!p->tunnelLinkChanged()); // addresses, routes and rules are not the tunnel's link
    SANDBOX_IP(sb, "link set nb down");
    // News of nb is enough although it is not the tunnel: the answer says that a look at the links
    // is due, not that the tunnel changed.
    QVERIFY(p->tunnelLinkChanged());
    // The /24 on nb went with the link, so the default route answers again. A kept answer that is
    // dropped only on route messages would still say "nb".
    QCOMPARE(p->foreignRouteTo(ip4("198.18.9.9")), QStringLiteral("na via 198.18.1.1"));
    QVERIFY(!nic(QStringLiteral("nb")).up);
    // The link is already down at this point, and kernels have long refused to rename one that is
    // up.
    SANDBOX_IP(sb, "link set nb name nr");
    QCOMPARE(nic(QStringLiteral("nr")).index, nb);
    QCOMPARE(nic(QStringLiteral("nb")).index, 0);
    SANDBOX_IP(sb, "link add nx type veth peer name ny");
    QVERIFY(nic(QStringLiteral("ny")).index != 0);
    SANDBOX_IP(sb, "link del nx");
    // Deleting one end of a veth pair deletes the other, so ny has to disappear although the
    // command named only nx.
    QCOMPARE(nic(QStringLiteral("ny")).index, 0);
    SANDBOX_IP(sb, "route del default via 198.18.1.1 dev na");
    QVERIFY(!nic(QStringLiteral("na")).gateway);
    QVERIFY(p->defaultRouteSignature().isNull());
}

void TestPlatformLinux::foreignRouteTo() {
    Sandbox sb(QStringLiteral("plforeign"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const QStringList setup = {
        "link add qelmor type veth peer name qpeer",
        "link set qelmor up",
        "route add default via 198.18.1.1 dev na",
        "route add 198.18.10.0/24 via 198.18.1.4 dev na",
        "route add 198.18.50.0/24 dev qelmor",
        "route add unreachable 198.18.30.0/24",
    };
    for (const QString& line : setup)
        SANDBOX_IP_STR(sb, line);
    const auto p = newPlatform();
    // One address for each way a lookup can end: default route, a more specific route, the link's
    // own network, the tunnel, an address of this machine, and an unreachable route.
    for (const char* dst : {"203.0.113.5", "198.18.10.9", "198.18.1.77", "198.18.50.3",
                            "198.18.1.2", "198.18.30.5"}) {
        // The kernel's own lookup is the yardstick: the expected text is put together from the
        // JSON of "ip route get" in the platform's format.
        const testsupport::CommandResult r =
            sb.ipRun(QStringLiteral("-j route get ") + QLatin1String(dst));
        const QJsonArray a = QJsonDocument::fromJson(r.out).array();
        QString want;
        if (r.ok() && !a.isEmpty()) {
            const QJsonObject o = a.first().toObject();
            const QString dev = o.value(QLatin1String("dev")).toString();
            // A route through the tunnel is not a foreign one, so the expected text stays null,
            // just as for a failed lookup.
            if (dev != QLatin1String("qelmor")) {
                want = dev;
                if (o.contains(QLatin1String("gateway")))
                    want += QStringLiteral(" via ") + o.value(QLatin1String("gateway")).toString();
            }
        }
        const QString got = p->foreignRouteTo(ip4(dst));
        // Null is compared apart from the text, since an empty string would otherwise pass for "no
        // route".
        QVERIFY2(got == want && got.isNull() == want.isNull(),
                 qPrintable(QStringLiteral("%1: got '%2', ip says '%3'").arg(dst, got, want)));
    }
    // Fixed expectations beside the computed ones: if ip failed for an address, the computed text
    // would be null, and a null answer from the platform would agree with it.
    QCOMPARE(p->foreignRouteTo(ip4("198.18.10.9")), QStringLiteral("na via 198.18.1.4"));
    // The kernel routes packets to one of the machine's own addresses over loopback.
    QCOMPARE(p->foreignRouteTo(ip4("198.18.1.2")), QStringLiteral("lo"));
    QVERIFY(p->foreignRouteTo(ip4("198.18.50.3")).isNull());
}

// Only strict mode (1) is loosened to 2 and put back. 0 and 2 are left as they are, and since
// nothing was changed there, nothing is written on release.
void TestPlatformLinux::rpFilter_data() {
    QTest::addColumn<int>("initial");
    QTest::addColumn<int>("prepared");
    QTest::addColumn<int>("released");
    QTest::newRow("strict") << 1 << 2 << 1;
    QTest::newRow("off") << 0 << 0 << 0;
    QTest::newRow("loose") << 2 << 2 << 2;
}

void TestPlatformLinux::rpFilter() {
    QFETCH(int, initial);
    QFETCH(int, prepared);
    QFETCH(int, released);
    Sandbox sb(QStringLiteral("plrp"));
    REQUIRE_SANDBOX(sb);
    SANDBOX_IP(sb, "link add na type veth peer name nb");
    // rp_filter belongs to a network namespace, so sysctl is run inside the sandbox by name.
    const QStringList exec = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                              sb.name(), QStringLiteral("sysctl")};
    auto value = [&]() {
        return testsupport::run(exec + QStringList{QStringLiteral("-n"),
                                                   QStringLiteral("net.ipv4.conf.na.rp_filter")})
            .out.trimmed()
            .toInt();
    };
    auto set = [&](int v) {
        QString why;
        return testsupport::runOk(
            exec + QStringList{QStringLiteral("-w"),
                               QStringLiteral("net.ipv4.conf.na.rp_filter=%1").arg(v)},
            &why);
    };
    QVERIFY(set(initial));
    // Read back first, so that a later mismatch is the platform's doing and not a setting that
    // never took hold.
    QCOMPARE(value(), initial);
    const int na = Sandbox::index(QStringLiteral("na"));
    const auto p = newPlatform();
    p->prepareNic(na);
    QCOMPARE(value(), prepared);
    p->releaseNic(na);
    QCOMPARE(value(), released);
    // Released once; a second release writes nothing.
    QVERIFY(set(2));
    // The value was just set to 2 by hand. A release that still remembered the strict row's 1
    // would write it back here.
    p->releaseNic(na);
    QCOMPARE(value(), 2);
    // Unknown interfaces are no error.
    p->prepareNic(9999);
    p->releaseNic(9999);
}

// The journal's way back after a crash: a new platform, knowing no index, restores by name.
void TestPlatformLinux::rpFilterByName() {
    Sandbox sb(QStringLiteral("plrn"));
    REQUIRE_SANDBOX(sb);
    SANDBOX_IP(sb, "link add na type veth peer name nb");
    const QStringList exec = {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"),
                              sb.name(), QStringLiteral("sysctl")};
    auto value = [&](const char* ifname) {
        return testsupport::run(exec + QStringList{QStringLiteral("-n"),
                                                   QStringLiteral("net.ipv4.conf.%1.rp_filter")
                                                       .arg(QLatin1String(ifname))})
            .out.trimmed()
            .toInt();
    };
    auto set = [&](const char* ifname, int v) {
        QString why;
        return testsupport::runOk(
            exec + QStringList{QStringLiteral("-w"), QStringLiteral("net.ipv4.conf.%1.rp_filter=%2")
                                                         .arg(QLatin1String(ifname))
                                                         .arg(v)},
            &why);
    };
    QVERIFY(set("na", 1));
    QVERIFY(set("nb", 0));
    const int na = Sandbox::index(QStringLiteral("na"));
    const int nb = Sandbox::index(QStringLiteral("nb"));
    {
        // Goes out of scope without releaseNic(), as in a crash. That the later platform finds na
        // to restore shows that destruction does not put the value back.
        const auto crashed = newPlatform();
        crashed->prepareNic(na);
        crashed->prepareNic(nb);
        // The name is what can be written down for later; it is given only for an interface whose
        // setting was really changed.
        QCOMPARE(crashed->preparedNicName(na), QStringLiteral("na"));
        QVERIFY(crashed->preparedNicName(nb).isEmpty()); // was not strict: nothing changed
        QCOMPARE(value("na"), 2);
    }
    const auto later = newPlatform();
    QVERIFY(later->preparedNicName(na).isEmpty());
    // True means that a value was written: na stood at 2 and goes back to 1. At 1 or 0 the call
    // changes nothing and returns false.
    QVERIFY(later->restoreNicByName(QStringLiteral("na")));
    QCOMPARE(value("na"), 1);
    QVERIFY(!later->restoreNicByName(QStringLiteral("na"))); // strict already
    QVERIFY(!later->restoreNicByName(QStringLiteral("nb"))); // 0 is not our loosening
    QCOMPARE(value("nb"), 0);
    // Back to 2, the one value that a restore acts on. Otherwise the bad names below could be
    // turned down for the value alone.
    QVERIFY(set("na", 2));
    // "all" and "default" stand for every interface: never put back from a journal.
    QVERIFY(set("all", 2));
    QVERIFY(set("default", 2));
    // Names such as "../na" or "all/../na" would reach na's setting if they were pasted into a
    // path under /proc/sys. "abcdefghijklmnop" has 16 characters, one more than an interface name
    // may have. "nosuchif" is well formed, but no such link exists.
    for (const char* bad : {"", ".", "..", "../na", "na/", "all/../na", "na:0", "n a",
                            "abcdefghijklmnop", "nosuchif", "all", "default"})
        QVERIFY2(!later->restoreNicByName(QString::fromLatin1(bad)), bad);
    // The return values alone would not show a write that was reported as a failure, so all three
    // settings are read once more.
    QCOMPARE(value("na"), 2);
    QCOMPARE(value("all"), 2);
    QCOMPARE(value("default"), 2);
}

// joinMulticast() is told only the address family, so the group it chooses has to be the one
// written here.
void TestPlatformLinux::joinMulticast_data() {
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QString>("group");
    QTest::newRow("IPv4") << false << "224.0.0.111";
    QTest::newRow("IPv6") << true << "ff02::1:6";
}

void TestPlatformLinux::joinMulticast() {
    QFETCH(bool, ipv6);
    QFETCH(QString, group);
    Sandbox sb(QStringLiteral("plmc"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const int na = Sandbox::index(QStringLiteral("na"));
    // Looks in the kernel's list of groups on na. The comparison is by text, so a group in the
    // rows has to be spelled the way ip prints it.
    auto joined = [&]() {
        for (const QJsonValue& link : sb.ipJson(QStringLiteral("maddr show dev na")))
            for (const QJsonValue& m : link.toObject().value(QLatin1String("maddr")).toArray())
                if (m.toObject().value(QLatin1String("address")).toString() == group)
                    return true;
        return false;
    };
    // The membership belongs to the socket and ends when it is closed, so the socket stays open
    // for the whole test. Its family has to match the ipv6 flag.
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    const auto p = newPlatform();
    QVERIFY(!joined());
    QVERIFY(p->joinMulticast(fd, ipv6, na, true));
    QVERIFY(joined());
    QVERIFY(p->joinMulticast(fd, ipv6, na, false));
    QVERIFY(!joined());
    // Leaving a group that the socket is no longer in fails, and so does joining on an index that
    // does not exist.
    QVERIFY(!p->joinMulticast(fd, ipv6, na, false));
    QVERIFY(!p->joinMulticast(fd, ipv6, 9999, true));
    ::close(fd);
}

void TestPlatformLinux::contract() {
    Sandbox sb(QStringLiteral("plcontract"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const auto p = newPlatform();
    const int na = Sandbox::index(QStringLiteral("na"));
    contract::addresses(*p, na);
    // A failed check inside a contract function returns only from that function. Without this
    // question the next one would start on an interface in an unknown state.
    if (QTest::currentTestFailed())
        return;
    contract::routes(*p, na, "198.18.1.1");
    if (QTest::currentTestFailed())
        return;
    contract::noTunnel(*p);
}

void TestPlatformLinux::routeReplaceKeepsForeignRoute() {
    Sandbox sb(QStringLiteral("plfault"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    // a network manager's route of the same destination and metric as a radio route
    SANDBOX_IP(sb, "route add 198.18.178.0/24 via 198.18.1.1 dev na metric 100 proto 3");
    const auto p = newPlatform();
    QString error;
    QVERIFY(
        !p->addRoute(route("198.18.178.0/24", "198.18.1.7", Sandbox::index("na"), 100), &error));
    QCOMPARE(error, QStringLiteral("198.18.178.0/24 metric 100 is held by another program's route "
                                   "(routing protocol 3); left it alone"));
    // The foreign route still has its gateway ending in 1, not the 7 that was asked for, and no
    // second route stands beside it.
    QCOMPARE(nettest::routesAt(sb, QStringLiteral("198.18.178.0/24")),
             QStringList{"via 198.18.1.1 dev na metric 100 proto 3"});
    // Ownership goes by more than destination and metric: a route with another routing protocol is
    // not listed as the platform's own.
    QVERIFY(p->ownedRoutes(&error).isEmpty());
}

// The rows carry the errno and the test turns it into text, so the platform has to pass on the
// kernel's own reason.
void TestPlatformLinux::errorTexts_data() {
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("err");
    QTest::newRow("address on a missing link") << "addAddress" << ENODEV;
    QTest::newRow("route on a missing link") << "addRoute missing" << ENODEV;
    QTest::newRow("gateway off the link") << "addRoute offlink" << ENETUNREACH;
}

void TestPlatformLinux::errorTexts() {
    QFETCH(QString, operation);
    QFETCH(int, err);
    Sandbox sb(QStringLiteral("plerr"));
    REQUIRE_SANDBOX(sb);
    QString why;
    QVERIFY2(buildPair(sb, &why), qPrintable(why));
    const auto p = newPlatform();
    const int na = Sandbox::index(QStringLiteral("na"));
    QString error;
    bool ok = true;
    if (operation == QLatin1String("addAddress"))
        ok = p->addAddress(9999, ip4("198.18.9.1"), 24, &error);
    else if (operation == QLatin1String("addRoute missing"))
        ok = p->addRoute(route("198.18.60.0/24", nullptr, 9999, 100), &error);
    else
        ok = p->addRoute(route("198.18.60.0/24", "203.0.113.1", na, 100), &error);
    QVERIFY(!ok);
    // Index 9999 stands for a link that does not exist in the sandbox.
    QCOMPARE(error, sysText(err));
    // The same operation without an error text must not crash.
    if (operation == QLatin1String("addAddress"))
        QVERIFY(!p->addAddress(9999, ip4("198.18.9.1"), 24, nullptr));
}

void TestPlatformLinux::closedSocket() {
    Sandbox sb(QStringLiteral("plclosed"));
    REQUIRE_SANDBOX(sb);
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit none = old;
    // Only the soft limit goes to 0. From then on a new descriptor is refused while those already
    // open keep working, and the untouched hard limit allows the soft one to be raised again.
    none.rlim_cur = 0;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &none), 0);
    const auto p = newPlatform(); // its netlink socket cannot be opened
    // Put back before the first check, because a failing one returns and the limit holds for the
    // whole process, including the commands that later tests start.
    setrlimit(RLIMIT_NOFILE, &old);
    QVERIFY(p);

    QString error;
    QVERIFY(p->ownedRoutes(&error).isEmpty());
    // Descriptors can be had again by now, yet the calls report EBADF: the platform goes on with
    // the socket it failed to open.
    QCOMPARE(error, sysText(EBADF));
    // Emptied between the calls, so that a text left by the call before cannot satisfy the next
    // comparison.
    error.clear();
    QVERIFY(!p->addRoute(route("198.18.60.0/24", nullptr, 1, 100), &error));
    QCOMPARE(error, sysText(EBADF));
    error.clear();
    QVERIFY(!p->addAddress(1, ip4("198.18.9.1"), 24, &error));
    QCOMPARE(error, sysText(EBADF));
    QVERIFY(p->removeRoute(route("198.18.60.0/24", nullptr, 1, 100)) < 0);
    // Questions without an error text answer as if nothing were there: an empty list, false or
    // null, and no crash.
    QVERIFY(p->nics().isEmpty());
    QVERIFY(!p->addressPresent(1, ip4("127.0.0.1"), 8));
    QVERIFY(p->defaultRouteSignature().isNull());
}

void TestPlatformLinux::factories() {
    // Owns whatever is created below and deletes it as a parent does. Being declared before the
    // platform, it is destroyed after it, so these objects outlive the platform that made them.
    QObject parent;
    const auto p = newPlatform();
    Prober* prober = p->createProber(&parent);
    QVERIFY(prober);
    QCOMPARE(prober->parent(), &parent);
    babel::DatagramSource* source = p->createBabelSource(&parent);
    QVERIFY(source);
    QCOMPARE(source->parent(), &parent);
    LanProbe* lan = p->createLanProbe(&parent);
    // The cast also fails on null, so it checks both that a probe was made and that it is the TCP
    // one.
    QVERIFY(qobject_cast<TcpLanProbe*>(lan));
    QCOMPARE(lan->parent(), &parent);
}

// Runs the tests with a QCoreApplication, which gives an event loop without needing a display.
QTEST_GUILESS_MAIN(TestPlatformLinux)
#include "tst_platform_linux.moc"
