/*
 * Runs the engine against a scripted host and checks what it reads from and writes to disk: the
 * configuration and state in the data folder, the journal in the runtime folder. A test first puts
 * files and interfaces in place, then calls make() for an engine and start() for its first
 * command, because stored files take effect at the start. It judges the outcome by the events
 * sent, the host's call log and the files left behind. The host outlives destroy() and a second
 * make(), so one test can play a run, its crash and the run after it.
 */
#include "core/engine.h"
#include "support/enginetest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace qelmor;
using namespace testsupport;

namespace {

// Macros and not constants, so that the compiler can join them to the neighbouring literals, here
// in kConf201 and in the raw string of ownFilesNotRead(). PRIV is also used alone in
// filesAndModes(), where the expected public key is computed from it.
#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="

const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n"
                        "[Peer]\nPublicKey = " HUB "\nEndpoint = 192.0.2.1:51820\n"
                        "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n";

// Every start names a closed port on loopback: no poll may leave the machine.
const char kServer[] = "http://127.0.0.1:9/";

// The caller's keys are copied first and the two fixed ones inserted after them. Since insert()
// replaces a key that is already there, an `extra` with its own "server" still ends up with the
// loopback address.
QJsonObject startCommand(const QJsonObject& extra = {}) {
    QJsonObject c = extra;
    c.insert("cmd", "start");
    c.insert("server", QString::fromLatin1(kServer));
    return c;
}

// Owner-only, as the engine writes its files (a looser one is tightened, and that is logged).
bool writeFile(const QString& path, const QByteArray& data) {
    // QFile::open() does not create missing folders, and on a fresh rig the data and runtime
    // folders do not exist yet.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    // The order matters: opening truncates what was there, a short write counts as failure, and
    // the mode is set last, whatever the umask made of it. The destructor of `f` closes the file,
    // so the data is flushed before the caller makes an engine.
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size() &&
           f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A file that is missing or cannot be opened gives the same empty array as an empty file.
// Comparing with non-empty content therefore also proves that the file exists; where absence
// matters, the tests ask QFile::exists().
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject readJson(const QString& path) {
    return QJsonDocument::fromJson(readAll(path)).object();
}

// stat() follows links, so for a link this is the mode of its target. The mask keeps the set-id
// and sticky bits along with the permissions, so a match with 0600 also shows that those are off.
// A failed stat() gives -1, which equals no mode.
int modeOf(const QString& path) {
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The index is what a journal's "radioIf", "prepared" and "radioClaimed" refer to, while its
// "rpFilter" entries are matched by name, so a test must keep both in step with the journal it
// writes.
NicInfo nicOf(int index, const char* name) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = true;
    n.wired = true;
    return n;
}

// For literals only: the parser's verdict is not looked at, so a mistyped address would not show
// here but in a later comparison.
quint32 ip(const char* text) {
    quint32 a = 0;
    parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

} // namespace

// Qt Test finds the tests through the private slots and feeds each one that has a `_data` partner
// row by row. init() and cleanup() run around every single row, so rows share neither files nor
// host state.
class TestEnginePersist : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void emptyDataDir();
    void storedConfigWithoutState();
    void storedState_data();
    void storedState();
    void connectKeyWhileUnbound();
    void invalidStoredConfig();
    void journalRestore();
    void journalWithoutRadio();
    void journalNotJson();
    void journalNames();
    void journalHostile_data();
    void journalHostile();
    void journalAfterCrash();
    void teardownBeforeFirstStart();
    void journalWriteFails();
    void stateWriteFails();
    void filesAndModes();
    void ownFilesNotRead_data();
    void ownFilesNotRead();
    void ownFilesNotWritten_data();
    void ownFilesNotWritten();
    void linkedDataFolder();
    void unenrollAtLink();
    void looseConfigTightened();
    void leftTunnel_data();
    void leftTunnel();
    void leftTempFiles_data();
    void leftTempFiles();
    void leftTempFilesNotOurs();

private:
    // Both path helpers ask the host and not the engine, so they work before make(), when the
    // stored files have to be put in place.
    QString data(const QString& name) const { return rig->host->dataDir + '/' + name; }
    // Matches the whole message and looks through all events the rig has gathered, not just those
    // of the last command. Events pile up across a second make(): looseConfigTightened() counts on
    // that, and leftTunnel() clears them for that reason.
    QList<QJsonObject> logsWith(const QString& msg) const {
        QList<QJsonObject> out;
        for (const QJsonObject& e : rig->ofKind("log"))
            if (e.value("msg").toString() == msg)
                out << e;
        return out;
    }
    QString runtime(const QString& name) const { return rig->host->runtimeDir + '/' + name; }
    // Returns the events that this command brought about, which lets a test look at the start
    // apart from what was sent before it.
    QList<QJsonObject> start(const QJsonObject& extra = {}) {
        return rig->send(startCommand(extra));
    }

    std::unique_ptr<EngineRig> rig;
};

void TestEnginePersist::init() {
    rig = std::make_unique<EngineRig>();
}

// Runs after a failed check too, so an engine abandoned halfway through a test is gone before the
// next row builds its rig.
void TestEnginePersist::cleanup() {
    rig.reset();
}

// Nothing stored: nothing logged about it, unbound, an immediate poll, and no file written.
void TestEnginePersist::emptyDataDir() {
    rig->make();
    start();
    QCOMPARE(rig->logs().size(), 1); // the banner
    QCOMPARE(rig->t().phase(), int(Engine::Unenrolled));
    QVERIFY(rig->t().pollTimer()->isActive());
    QCOMPARE(rig->t().pollTimer()->interval(), 0);
    QCOMPARE(rig->host->count("writeSecretFile"), 0);
    // Not even the folders may appear: they are made with the first file that is saved, not by a
    // start.
    QVERIFY(!QFile::exists(rig->host->dataDir));
    QVERIFY(!QFile::exists(rig->host->runtimeDir));
}

void TestEnginePersist::storedConfigWithoutState() {
    QVERIFY(writeFile(data("client.conf"), kConf201));
    rig->make();
    const auto events = start();
    // mid(1) skips the banner, which comes first in the log of a start. The rest is compared as a
    // whole list, so an extra line fails the test as surely as a missing one.
    QCOMPARE(rig->logs().mid(1), (QStringList{"Client 201, server 192.0.2.1:51820",
                                              "Tunnel up: 10.0.0.201 → 192.0.2.1:51820"}));
    auto t = rig->t();
    // With no state file the defaults hold: the wish is to be connected and the configuration
    // counts as already reported. That is why the poll timer rests here, while it runs for an
    // unbound computer.
    QCOMPARE(t.phase(), int(Engine::Enrolled));
    QCOMPARE(t.config().clientNumber, 201);
    QCOMPARE(t.configText(), QString::fromLatin1(kConf201));
    QVERIFY(t.reported()); // no report will be sent
    QVERIFY(t.wantConnected());
    QVERIFY(!t.pollTimer()->isActive());
    QCOMPARE(rig->ofKind("status").first().value("state").toString(), QStringLiteral("connecting"));
    QCOMPARE(rig->host->count("writeSecretFile"), 0);
}

void TestEnginePersist::storedState_data() {
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QJsonValue>("connect"); // undefined: no "connect" key
    QTest::addColumn<bool>("wish");
    // `line` is what the log must say between the "Client" and the "Tunnel up" lines, empty for
    // nothing. `saved` tells whether the start rewrites the state file, which it does only when
    // the start's "connect" changes the stored wish.
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<QString>("source");
    const QByteArray off = R"({"connected":false,"reported":false,"source":"enroll"})";
    const QByteArray on = R"({"connected":true,"reported":true,"source":"import"})";
    const QString restored = QStringLiteral("Restored: disconnected");
    const QString autoOff = QStringLiteral("Autoconnect is off: disconnected until \"connect\"");
    QTest::newRow("off") << off << QJsonValue(QJsonValue::Undefined) << false << restored << false
                         << false << "enroll";
    // Stored false, start says true: the start wins, the wish becomes true and differs from the
    // file, so the file is written once. "reported" and "source" still come from the file.
    QTest::newRow("off, start connects")
        << off << QJsonValue(true) << true << QString() << true << false << "enroll";
    // Stored and asked for are both false, so there is nothing to save. The log names the start's
    // setting as the reason, though, and not the restored state as in the row where the start says
    // nothing.
    QTest::newRow("off, start keeps off")
        << off << QJsonValue(false) << false << autoOff << false << false << "enroll";
    QTest::newRow("on, start says off")
        << on << QJsonValue(false) << false << autoOff << true << true << "import";
    QTest::newRow("on, start says on")
        << on << QJsonValue(true) << true << QString() << false << true << "import";
    // A value of the wrong type is not ignored like a missing key: "yes" reads as false, overrules
    // the stored true and is saved as a disconnect.
    QTest::newRow("connect not a bool reads false")
        << on << QJsonValue("yes") << false << autoOff << true << true << "import";
    // A broken file and an empty object end up alike, on the defaults: wish true, reported true,
    // no source. Neither is rewritten by the start.
    QTest::newRow("not JSON") << QByteArray("{garbage") << QJsonValue(QJsonValue::Undefined) << true
                              << QString() << false << true << "";
    QTest::newRow("empty object") << QByteArray("{}") << QJsonValue(QJsonValue::Undefined) << true
                                  << QString() << false << true << "";
}

// What "state.json" and the start's "connect" make of the wish.
void TestEnginePersist::storedState() {
    QFETCH(QByteArray, state);
    QFETCH(QJsonValue, connect);
    QFETCH(bool, wish);
    QFETCH(QString, line);
    QFETCH(bool, saved);
    QFETCH(bool, reported);
    QFETCH(QString, source);
    QVERIFY(writeFile(data("client.conf"), kConf201));
    QVERIFY(writeFile(data("state.json"), state));
    rig->make();
    QJsonObject extra;
    if (!connect.isUndefined())
        extra.insert("connect", connect);
    const auto events = start(extra);
    auto t = rig->t();
    QCOMPARE(t.wantConnected(), wish);
    QCOMPARE(t.reported(), reported);
    QCOMPARE(t.source(), source);
    QStringList want{"Client 201, server 192.0.2.1:51820"};
    if (!line.isEmpty())
        want.append(line);
    if (wish)
        want.append("Tunnel up: 10.0.0.201 → 192.0.2.1:51820");
    QCOMPARE(rig->logs().mid(1), want);
    QCOMPARE(rig->host->count("writeSecretFile"), saved ? 1 : 0);
    // toBool() is handed the opposite of the expected value as its default. If "connected" were
    // missing or not a bool, a wish of true would read as false and the other way round, so the
    // check fails and cannot pass by luck. The status check below does the same.
    if (saved)
        QCOMPARE(readJson(data("state.json")).value("connected").toBool(!wish), wish);
    QCOMPARE(rig->ofKind("status").first().value("state").toString(),
             wish ? QStringLiteral("connecting") : QStringLiteral("disconnected"));
    QCOMPARE(rig->ofKind("status").first().value("connected").toBool(!wish), wish);
}

// "connect" in the start counts only for a bound computer.
void TestEnginePersist::connectKeyWhileUnbound() {
    rig->make();
    start({{"connect", false}});
    // The false is dropped and not stored: the wish keeps its default, the log holds only the
    // banner, and no state file is written.
    QVERIFY(rig->t().wantConnected());
    QCOMPARE(rig->logs().size(), 1);
    QCOMPARE(rig->host->count("writeSecretFile"), 0);
}

// An invalid stored configuration: the error line, unbound, polling; the file stays.
void TestEnginePersist::invalidStoredConfig() {
    const QByteArray bad = "[Interface]\nPrivateKey = nonsense\n";
    QVERIFY(writeFile(data("client.conf"), bad));
    QVERIFY(writeFile(data("state.json"), R"({"connected":false})"));
    // The expected wording is taken from the parser itself, so a reworded parse error does not
    // break this test; only the sentence around it is fixed here.
    QString parseError;
    parseWgConfig(QString::fromLatin1(bad), &parseError);
    rig->make();
    start();
    QCOMPARE(rig->logs().mid(1),
             QStringList{QStringLiteral("Stored configuration %1 is invalid: %2")
                             .arg(data("client.conf"), parseError)});
    QCOMPARE(rig->ofKind("log")[1].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(rig->t().phase(), int(Engine::Unenrolled));
    QVERIFY(rig->t().wantConnected()); // state.json goes only with a valid configuration
    QVERIFY(rig->t().pollTimer()->isActive());
    QCOMPARE(readAll(data("client.conf")), bad);
}

// The journal of a run that ended without teardown is undone at the first start.
void TestEnginePersist::journalRestore() {
    rig->host->setNics({nicOf(3, "radio0"), nicOf(5, "eth5")});
    // The host is set up as the dead run left it: the radio address still on interface 3, and that
    // interface taken out of the network manager's hands. Both must be reversed from the journal
    // alone.
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.210"), 24), 0);
    rig->host->nmManaged.insert(3, false);
    QVERIFY(
        writeFile(runtime("runtime.json"),
                  R"({"radioIf":3,"radioAddr":"172.16.0.210","prepared":[3,5],"radioClaimed":3})"));
    QVERIFY(writeFile(data("client.conf"), kConf201));
    rig->make();
    // Drops the calls logged by the setup above, such as addAddress, so that the positions found
    // below belong to the start.
    rig->host->clearLog();
    // Radio off: the first tick would journal its own radio side.
    start({{"radioMode", "off"}});
    const QStringList log = rig->host->log();
    const QStringList undo{"removeAddress 3 172.16.0.210/24", "releaseNic 3", "releaseNic 5",
                           "releaseRadioNic 3"};
    // indexOf() gives -1 for a step that is missing, and since `at` begins at -1 the strict
    // comparison fails for it. Each later step must lie beyond the one before, so this checks
    // presence and order at once, while other calls may stand in between. Whole entries are
    // compared, so "releaseNic 3" is not mistaken for "releaseRadioNic 3".
    int at = -1;
    for (const QString& step : undo) {
        const int i = log.indexOf(step);
        QVERIFY2(i > at, qPrintable(step + " in " + log.join(", ")));
        at = i;
    }
    QVERIFY(!rig->host->hasAddress(3, ip("172.16.0.210"), 24));
    QCOMPARE(rig->host->nmManaged.value(3), true);
    QVERIFY(!QFile::exists(runtime("runtime.json")));
    // Restored before the configuration is loaded.
    QCOMPARE(rig->logs().mid(1), (QStringList{"Cleaned up after the previous run: 172.16.0.210 on "
                                              "interface 3",
                                              "Client 201, server 192.0.2.1:51820",
                                              "Tunnel up: 10.0.0.201 → 192.0.2.1:51820"}));
}

void TestEnginePersist::journalWithoutRadio() {
    QVERIFY(writeFile(runtime("runtime.json"), R"({"radioIf":0,"radioAddr":"","prepared":[4]})"));
    rig->make();
    rig->host->clearLog();
    start();
    // A "radioIf" of 0 with an empty address means that there was no radio side: no address is
    // removed and no interface given back, and only the prepared one is released. That is not
    // announced, so the log stays at the banner.
    QCOMPARE(rig->host->count("removeAddress"), 0);
    QCOMPARE(rig->host->log("releaseNic"), QStringList{"releaseNic 4"});
    QCOMPARE(rig->host->count("releaseRadioNic"), 0);
    QCOMPARE(rig->logs().size(), 1);
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

void TestEnginePersist::journalNotJson() {
    QVERIFY(writeFile(runtime("runtime.json"), "radioIf=3\n"));
    rig->make();
    rig->host->clearLog();
    start();
    for (const char* op : {"removeAddress", "releaseNic", "releaseRadioNic", "restoreNicByName"})
        QCOMPARE(rig->host->count(op), 0);
    // A journal that cannot be parsed undoes nothing but is deleted all the same; if it stayed,
    // the next start would meet it again.
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// The names in the journal bring loosened filters back after a crash; only plain interface
// names, and only filters the earlier run changed from 1 to 2.
void TestEnginePersist::journalNames() {
    rig->host->setNics({nicOf(3, "radio0"), nicOf(4, "eth1"), nicOf(6, "eth6")});
    // All three filters begin at 2, as a crashed run would leave them, so a restored one stands
    // out as 1.
    for (int i : {3, 4, 6})
        rig->host->rpFilter.insert(i, 2);
    // Only the first entry meets all conditions. "eth1" was 0 before, "../eth6" is not a plain
    // name, and "gone0" is not among the host's interfaces. All three real interfaces are also
    // listed as prepared, yet 4 and 6 keep their 2: releasing an interface does not by itself
    // bring back a filter that this platform has not changed.
    const QJsonObject journal{
        {"radioIf", 0},
        {"prepared", QJsonArray{3, 4, 6}},
        {"rpFilter",
         QJsonArray{QJsonObject{{"ifindex", 3}, {"name", "radio0"}, {"from", 1}, {"to", 2}},
                    QJsonObject{{"ifindex", 4}, {"name", "eth1"}, {"from", 0}, {"to", 2}},
                    QJsonObject{{"ifindex", 6}, {"name", "../eth6"}, {"from", 1}, {"to", 2}},
                    QJsonObject{{"name", "gone0"}, {"from", 1}, {"to", 2}}}}};
    QVERIFY(writeFile(runtime("runtime.json"), QJsonDocument(journal).toJson()));
    rig->make();
    rig->host->clearLog();
    start();
    // Names of no existing interface do not even reach the platform.
    QCOMPARE(rig->host->log("restoreNicByName"), (QStringList{"restoreNicByName radio0"}));
    QCOMPARE(rig->host->rpFilterOf(3), 1);
    QCOMPARE(rig->host->rpFilterOf(4), 2); // it was not 1 before: not ours to set
    QCOMPARE(rig->host->rpFilterOf(6), 2); // a path, not a name
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// A journal is a file and may name anything: only our own radio address (172.16.0.0/24, with
// exactly the length we add) on an interface that exists, and filters of existing interfaces
// by their own name, are undone; the clean-up line is logged only for what went.
void TestEnginePersist::journalHostile_data() {
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<QStringList>("radio0");   // its addresses afterwards
    QTest::addColumn<QStringList>("eth5");     // its addresses afterwards
    QTest::addColumn<QStringList>("platform"); // the undoing calls that reach the platform
    QTest::addColumn<bool>("cleaned");
    // What the host holds before the start: two addresses on radio0 that differ in both address
    // and length, and one on eth5. A row that expects these lists unchanged expects nothing to be
    // removed.
    const QStringList userAddrs{"172.16.0.201/16", "172.16.0.202/24"};
    const QStringList lanAddrs{"192.168.1.50/24"};
    // The address passes the engine's own check, so the removal is asked for, but as a /24. The
    // host holds it as a /16, which does not match: the address stays, and without a success no
    // clean-up line is logged.
    QTest::newRow("user's /16 with our address")
        << QByteArray(R"({"radioIf":3,"radioAddr":"172.16.0.201"})") << userAddrs << lanAddrs
        << QStringList{"removeAddress 3 172.16.0.201/24"} << false;
    QTest::newRow("ours beside the user's /16")
        << QByteArray(R"({"radioIf":3,"radioAddr":"172.16.0.202"})")
        << QStringList{"172.16.0.201/16"} << lanAddrs
        << QStringList{"removeAddress 3 172.16.0.202/24"} << true;
    // From here on the expected call list is empty: the engine itself turns the entry down, and
    // the platform is not asked at all.
    QTest::newRow("loopback") << QByteArray(R"({"radioIf":1,"radioAddr":"127.0.0.1"})") << userAddrs
                              << lanAddrs << QStringList{} << false;
    QTest::newRow("outside the radio subnet")
        << QByteArray(R"({"radioIf":5,"radioAddr":"192.168.1.50"})") << userAddrs << lanAddrs
        << QStringList{} << false;
    QTest::newRow("the radio subnet's neighbour")
        << QByteArray(R"({"radioIf":3,"radioAddr":"172.16.1.201"})") << userAddrs << lanAddrs
        << QStringList{} << false;
    QTest::newRow("interface gone") << QByteArray(R"({"radioIf":9,"radioAddr":"172.16.0.201"})")
                                    << userAddrs << lanAddrs << QStringList{} << false;
    QTest::newRow("negative interface")
        << QByteArray(R"({"radioIf":-3,"radioAddr":"172.16.0.201"})") << userAddrs << lanAddrs
        << QStringList{} << false;
    // 300 does not fit an octet, so the text is no address and there is nothing to remove.
    QTest::newRow("no address") << QByteArray(R"({"radioIf":3,"radioAddr":"172.16.0.300"})")
                                << userAddrs << lanAddrs << QStringList{} << false;
    // "all" and "default" are the kernel's own entries beside the real interfaces, so writing to
    // them reaches further than one interface. The last name would lead to "all" if it were used
    // as part of a path.
    QTest::newRow("filters of every interface")
        << QByteArray(R"({"radioIf":0,"rpFilter":[{"name":"all","from":1,"to":2},)"
                      R"({"name":"default","from":1,"to":2},{"name":"lo","from":1,"to":2},)"
                      R"({"name":"radio0/../all","from":1,"to":2}]})")
        << userAddrs << lanAddrs << QStringList{} << false;
    QTest::newRow("claimed interface gone") << QByteArray(R"({"radioIf":0,"radioClaimed":9})")
                                            << userAddrs << lanAddrs << QStringList{} << false;
}

void TestEnginePersist::journalHostile() {
    QFETCH(QByteArray, journal);
    QFETCH(QStringList, radio0);
    QFETCH(QStringList, eth5);
    QFETCH(QStringList, platform);
    QFETCH(bool, cleaned);
    rig->host->setNics({nicOf(3, "radio0"), nicOf(5, "eth5")});
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 16), 0);
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.202"), 24), 0);
    QCOMPARE(rig->host->addAddress(5, ip("192.168.1.50"), 24), 0);
    // A loosened filter and an interface away from the network manager, both on radio0. No row
    // names radio0 plainly or claims interface 3, so both must look the same after the start.
    rig->host->rpFilter.insert(3, 2);
    rig->host->nmManaged.insert(3, false);
    QVERIFY(writeFile(runtime("runtime.json"), journal));
    rig->make();
    rig->host->clearLog();
    start();
    const auto text = [](const QList<Ipv4Prefix>& list) {
        QStringList out;
        for (const Ipv4Prefix& a : list)
            out << QStringLiteral("%1/%2").arg(ipv4ToString(a.addr)).arg(a.len);
        return out;
    };
    QCOMPARE(text(rig->host->addresses(3)), radio0);
    QCOMPARE(text(rig->host->addresses(5)), eth5);
    // A start makes other calls too, so only the undoing kinds are picked out. They are kept with
    // their arguments and in order, which makes an extra or altered call fail the comparison.
    QStringList undoing;
    for (const QString& call : rig->host->log())
        if (call.startsWith("removeAddress") || call.startsWith("restoreNicByName") ||
            call.startsWith("releaseRadioNic"))
            undoing << call;
    QCOMPARE(undoing, platform);
    QCOMPARE(rig->host->rpFilterOf(3), 2);
    QCOMPARE(rig->host->nmManaged.value(3), false);
    QCOMPARE(!rig->logs().filter("Cleaned up after the previous run").isEmpty(), cleaned);
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// What the journal records, and how the next run undoes it after a crash.
void TestEnginePersist::journalAfterCrash() {
    rig->host->setNics({nicOf(3, "radio0"), nicOf(7, "eth7")});
    // eth7 begins at 0, while radio0 keeps the host's default, which the journal below records as
    // 1. This gives one interface that preparing changes and one that it leaves alone.
    rig->host->rpFilter.insert(7, 0);
    rig->make();
    start();
    auto t = rig->t();
    t.platform()->prepareNic(3);
    t.platform()->prepareNic(7); // 0 stays 0: nothing to undo there
    // The engine's fields are set by hand and not by running the radio side, so the content of the
    // journal is known exactly. They must be filled before saveRuntimeJournal(), which writes down
    // what they hold at that moment.
    t.preparedNics() = {3, 7};
    t.radioIfindex() = 3;
    t.radioAddr() = ip("172.16.0.201");
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 24), 0);
    t.radioClaimed() = 3;
    t.saveRuntimeJournal();
    const QByteArray written = readAll(runtime("runtime.json"));
    const QJsonObject o = QJsonDocument::fromJson(written).object();
    // Parsing and writing again must give the same bytes. This pins the indented form and shows
    // that nothing stands in the file besides the one object.
    QCOMPARE(written, QJsonDocument(o).toJson(QJsonDocument::Indented));
    QCOMPARE(o.value("radioIf").toInt(), 3);
    QCOMPARE(o.value("radioAddr").toString(), QStringLiteral("172.16.0.201"));
    QCOMPARE(o.value("radioClaimed").toInt(), 3);
    // Compared as a set, so the order in which the interfaces are written does not matter.
    QSet<int> prepared;
    for (const QJsonValue& v : o.value("prepared").toArray())
        prepared.insert(v.toInt());
    QCOMPARE(prepared, (QSet<int>{3, 7}));
    QCOMPARE(o.value("rpFilter").toArray(),
             (QJsonArray{QJsonObject{{"ifindex", 3}, {"name", "radio0"}, {"from", 1}, {"to", 2}}}));
    QCOMPARE(modeOf(runtime("runtime.json")), 0600);
    QCOMPARE(modeOf(rig->host->runtimeDir), 0700);

    // The run ends by a crash: the host keeps what it had, the journal is all that is left.
    rig->destroy(); // a clean end undoes it all and deletes the journal
    QCOMPARE(rig->host->rpFilterOf(3), 1);
    QVERIFY(!QFile::exists(runtime("runtime.json")));
    // Puts back what the clean end has just undone: the filter, the address and then the journal,
    // byte for byte as the first run wrote it. Without this the second run would find nothing to
    // clean up.
    rig->host->rpFilter.insert(3, 2);
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 24), 0);
    QVERIFY(writeFile(runtime("runtime.json"), written));

    rig->make(); // a new platform, knowing nothing
    start();
    // The new platform did not loosen this filter, so the 1 can only come from the journal's
    // "from". Interface 7 had no entry there and keeps its 0.
    QCOMPARE(rig->host->rpFilterOf(3), 1);
    QCOMPARE(rig->host->rpFilterOf(7), 0);
    QVERIFY(!rig->host->hasAddress(3, ip("172.16.0.201"), 24));
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// Before the first start the journal is the previous run's: a teardown then keeps it for the
// start that undoes it.
void TestEnginePersist::teardownBeforeFirstStart() {
    rig->host->setNics({nicOf(3, "radio0")});
    rig->host->rpFilter.insert(3, 2);
    const QByteArray journal =
        R"({"radioIf":0,"prepared":[3],"rpFilter":[{"ifindex":3,"name":"radio0","from":1,"to":2}]})";
    QVERIFY(writeFile(runtime("runtime.json"), journal));
    rig->make();
    // Three endings without a start follow: a stop command, a direct teardown and the destruction
    // of the engine. After each the journal must still have the same bytes, and the filter must
    // still be 2, since nothing has been undone yet.
    rig->send(R"({"cmd":"stop"})");
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    rig->engine->teardown(); // as the helper does at end of input
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    rig->destroy();
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    QCOMPARE(rig->host->rpFilterOf(3), 2);

    // A second engine on the same host gets the start that the first one never had. It restores
    // the filter from 2 to 1, and only then is the journal deleted.
    rig->make();
    start();
    QCOMPARE(rig->host->rpFilterOf(3), 1);
    QVERIFY(!QFile::exists(runtime("runtime.json")));
    // From now on the journal is this run's own: teardown deletes it.
    rig->t().saveRuntimeJournal();
    QVERIFY(QFile::exists(runtime("runtime.json")));
    rig->send(R"({"cmd":"stop"})");
    QVERIFY(!QFile::exists(runtime("runtime.json")));
    // It stays its own while stopped, too.
    rig->t().saveRuntimeJournal();
    rig->engine->teardown();
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

void TestEnginePersist::journalWriteFails() {
    rig->make();
    start();
    // Two failures for three saves. The first is logged, the second brings the same text and is
    // held back, and the third goes through and leaves the file.
    rig->host->failNext("writeSecretFile", 2, "Read-only file system");
    // Marks the place in the event list, so that logs(from) and ofKind(..., from) see only what
    // comes after the start.
    const qsizetype from = rig->events.size();
    rig->t().saveRuntimeJournal();
    rig->t().saveRuntimeJournal();
    QCOMPARE(rig->logs(from),
             QStringList{"Cannot save the runtime journal: Read-only file system"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    // The text is remembered under the key "state", and the second failure with that same text
    // adds no further line.
    QCOMPARE(rig->t().logOnceLast().value("state"),
             QStringLiteral("Cannot save the runtime journal: Read-only file system"));
    rig->t().saveRuntimeJournal();
    QVERIFY(QFile::exists(runtime("runtime.json")));
}

void TestEnginePersist::stateWriteFails() {
    rig->make();
    start();
    // The import has to succeed while writing still works: it leaves the state file that `before`
    // captures. Only then are the writes made to fail.
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    const QByteArray before = readAll(data("state.json"));
    rig->host->failAlways("writeSecretFile", "Permission denied");
    const qsizetype from = rig->events.size();
    // Both commands change the wish and so try to save, and both fail with the same message: one
    // line in the log, not two. The wish still follows the last command.
    rig->send(R"({"cmd":"disconnect"})");
    rig->send(R"({"cmd":"connect"})");
    QCOMPARE(rig->logs(from).filter("Cannot save"),
             QStringList{"Cannot save state: Permission denied"});
    // Kept in memory, the file as it was.
    QVERIFY(rig->t().wantConnected());
    QCOMPARE(readAll(data("state.json")), before);
}

// Owner-only files in owner-only directories, indented JSON, and no leftovers of a write.
void TestEnginePersist::filesAndModes() {
    // The folder is made beforehand with mode 0755, to see that an existing folder is tightened
    // and not merely that a new one is created tight. The mode is set explicitly because mkpath()
    // depends on the umask.
    QVERIFY(QDir().mkpath(rig->host->dataDir));
    QVERIFY(QFile::setPermissions(rig->host->dataDir,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                      QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                      QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther));
    QCOMPARE(modeOf(rig->host->dataDir), 0755);
    rig->make();
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    rig->t().saveRuntimeJournal();
    QCOMPARE(modeOf(rig->host->dataDir), 0700);
    QCOMPARE(modeOf(rig->host->runtimeDir), 0700);
    for (const QString& path : {data("client.conf"), data("state.json"), runtime("runtime.json")})
        QCOMPARE(modeOf(path), 0600);
    QCOMPARE(readAll(data("client.conf")), QByteArray(kConf201));
    const QByteArray state = readAll(data("state.json"));
    // Four spaces of indent and a final newline are what QJsonDocument writes in its indented
    // form; the round trip below then covers the rest of the file.
    QVERIFY(state.startsWith("{\n    \""));
    QVERIFY(state.endsWith("}\n"));
    QCOMPARE(state, QJsonDocument(QJsonDocument::fromJson(state).object()).toJson());
    // keys() comes sorted, so these lists are alphabetical whatever the order of writing. They are
    // complete: a key added to the state file or to the journal must be added here as well.
    QCOMPARE(QJsonDocument::fromJson(state).object().keys(),
             (QStringList{"connected", "enrolledAt", "reported", "server", "source"}));
    QCOMPARE(QJsonDocument::fromJson(readAll(runtime("runtime.json"))).object().keys(),
             (QStringList{"prepared", "radioAddr", "radioClaimed", "radioIf", "rpFilter"}));

    // Unbinding leaves one file. The configuration and the state go from the data folder, the
    // journal goes from the runtime folder, and previous.json holds just the public key that
    // belongs to the private key of the removed configuration.
    rig->send(R"({"cmd":"unenroll"})");
    QCOMPARE(modeOf(data("previous.json")), 0600);
    const QByteArray previous = readAll(data("previous.json"));
    QCOMPARE(previous,
             QJsonDocument(QJsonObject{{"publicKey", wgPublicKey(decodeWgKey(PRIV))}}).toJson());
    QVERIFY(previous.startsWith("{\n    \"publicKey\": "));
    // Only the files themselves: no half-written copies beside them.
    QCOMPARE(
        QDir(rig->host->dataDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList{"previous.json"});
    QVERIFY(QDir(rig->host->runtimeDir)
                .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                .isEmpty());
}

// What stands at the engine's file instead of a file of its own, made for a test; the link
// targets lie in `outside`.
bool plant(const QString& kind, const QString& path, const QString& outside,
           const QByteArray& content) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    // mkfifo() and symlink() fail when the name is taken, so the engine's own file has to go
    // first. The result is ignored because there may be none.
    QFile::remove(path);
    const QByteArray where = QFile::encodeName(path);
    if (kind == QLatin1String("FIFO"))
        return ::mkfifo(where.constData(), 0600) == 0;
    const QString target = outside + QStringLiteral("/target");
    // Only "link to a file" gets a target. For "dangling link" nothing is made there, so if the
    // target exists later, something was written through the link.
    if (kind == QLatin1String("link to a file") && !writeFile(target, content))
        return false;
    return ::symlink(QFile::encodeName(target).constData(), where.constData()) == 0;
}

// Both kinds of link share one wording, as a dangling link is refused for being a link and not for
// lacking a target. The three texts go into one arg() call, so a percent sign in the path is not
// taken for a place marker.
QString refusalText(const QString& kind, const QString& path, const char* outcome) {
    return QStringLiteral("%1 is %2, not a regular file: %3")
        .arg(path,
             kind == QLatin1String("FIFO") ? QStringLiteral("a FIFO")
                                           : QStringLiteral("a symbolic link"),
             QLatin1String(outcome));
}

void TestEnginePersist::ownFilesNotRead_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    // Four files times three kinds make twelve rows, named like "client.conf, FIFO".
    for (const char* file : {"client.conf", "state.json", "previous.json", "runtime.json"})
        for (const char* kind : {"link to a file", "dangling link", "FIFO"})
            QTest::addRow("%s, %s", file, kind) << file << kind;
}

// A link is not followed and a FIFO does not hold up the start: the file is refused with a line
// in the log, the start goes on as if it were absent, and what stands there stays.
void TestEnginePersist::ownFilesNotRead() {
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const bool isRuntime = file == QLatin1String("runtime.json");
    const QString path = isRuntime ? runtime(file) : data(file);
    rig->host->setNics({nicOf(3, "radio0")});
    // Bait for the journal rows: had the planted journal been followed, this address would be
    // removed, since it is in the radio subnet with the right length.
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 24), 0);
    // The state file counts only beside a valid configuration, so the other rows need one. In the
    // client.conf row the planted file itself takes that place.
    if (file != QLatin1String("client.conf"))
        QVERIFY(writeFile(data("client.conf"), kConf201));
    // What a link would show: a configuration, a wish, a key and a journal.
    const QByteArray content = file == QLatin1String("client.conf") ? QByteArray(kConf201)
                               : file == QLatin1String("state.json")
                                   ? QByteArray(R"({"connected":false})")
                               : file == QLatin1String("previous.json")
                                   ? QByteArray(R"({"publicKey":")" HUB R"("})")
                                   : QByteArray(R"({"radioIf":3,"radioAddr":"172.16.0.201"})");
    QVERIFY(plant(kind, path, outside.path(), content));
    rig->make();
    start({{"radioMode", "off"}});

    QVERIFY2(rig->logs().contains(refusalText(kind, path, "not read")),
             qPrintable(rig->logs().join('\n')));
    // Each check would catch one planted file being read. A configuration would make the phase
    // Enrolled, a state would turn the wish to false, a previous.json would fill the key, and a
    // journal would take the address away.
    QCOMPARE(rig->t().phase(),
             int(file == QLatin1String("client.conf") ? Engine::Unenrolled : Engine::Enrolled));
    QVERIFY(rig->t().wantConnected());
    QVERIFY(rig->t().previousPublicKey().isEmpty());
    QVERIFY(rig->host->hasAddress(3, ip("172.16.0.201"), 24));
    const QFileInfo left(path);
    // QFileInfo::exists() follows links and is false for a dangling one, so a link is recognised
    // by isSymLink() and only the FIFO by its existence.
    QVERIFY(kind == QLatin1String("FIFO") ? !left.isSymLink() && left.exists() : left.isSymLink());
    if (kind == QLatin1String("link to a file"))
        QCOMPARE(readAll(outside.path() + "/target"), content);
    else
        QVERIFY(!QFile::exists(outside.path() + "/target"));
}

void TestEnginePersist::ownFilesNotWritten_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    for (const char* file : {"client.conf", "state.json", "previous.json", "runtime.json"})
        for (const char* kind : {"link to a file", "dangling link", "FIFO"})
            QTest::addRow("%s, %s", file, kind) << file << kind;
}

// Nothing is written through a link or into a FIFO: the write is refused with its path, and the
// target keeps what it had (or is never made).
void TestEnginePersist::ownFilesNotWritten() {
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString path = file == QLatin1String("runtime.json") ? runtime(file) : data(file);
    const QByteArray before = "not the engine's\n";
    // The start comes before the planting, so it does not meet the obstacle as a file to read;
    // only the write tried below runs into it.
    rig->make();
    start();
    // previous.json is written when unbinding, and that needs a bound engine, so the import has to
    // be done while the way is still clear.
    if (file == QLatin1String("previous.json"))
        rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    QVERIFY(plant(kind, path, outside.path(), before));
    const qsizetype from = rig->events.size();
    const QString refused = refusalText(kind, path, "nothing written");
    if (file == QLatin1String("client.conf")) {
        const auto events =
            rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}, {"id", 7}});
        // A configuration that cannot be stored fails the whole import: the refusal comes back as
        // the result's message, with the command's id, and the engine stays unbound. For the other
        // three files the refusal is looked for in the log, behind a "Cannot save" prefix.
        QCOMPARE(rig->ofKind("result", from), (QList<QJsonObject>{{{"evt", "result"},
                                                                   {"cmd", "import"},
                                                                   {"ok", false},
                                                                   {"id", 7},
                                                                   {"message", refused}}}));
        QCOMPARE(rig->t().phase(), int(Engine::Unenrolled));
    } else if (file == QLatin1String("state.json")) {
        // The configuration's own path is clear here, so only the saving of the state that follows
        // an import is refused.
        rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
        QCOMPARE(rig->logs(from).filter("Cannot save"),
                 QStringList{QStringLiteral("Cannot save state: ") + refused});
    } else if (file == QLatin1String("previous.json")) {
        rig->send(R"({"cmd":"unenroll"})");
        QCOMPARE(rig->logs(from).filter("Cannot save"),
                 QStringList{QStringLiteral("Cannot save the previous key: ") + refused});
    } else {
        rig->t().saveRuntimeJournal();
        QCOMPARE(rig->logs(from),
                 QStringList{QStringLiteral("Cannot save the runtime journal: ") + refused});
    }
    const QFileInfo left(path);
    QVERIFY(kind == QLatin1String("FIFO") ? !left.isSymLink() && left.exists() : left.isSymLink());
    if (kind == QLatin1String("link to a file"))
        QCOMPARE(readAll(outside.path() + "/target"), before);
    else
        QVERIFY(!QFile::exists(outside.path() + "/target"));
}

// A data folder that is a link is not written into, and its target's mode stays.
void TestEnginePersist::linkedDataFolder() {
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString target = outside.path() + "/shared";
    QVERIFY(QDir().mkpath(target));
    // Set explicitly because mkpath() depends on the umask. The engine tightens a real data folder
    // to 0700, so a target still at 0755 shows that the link was not followed for that either.
    QVERIFY(::chmod(QFile::encodeName(target).constData(), 0755) == 0);
    // Only the parent is made: symlink() needs it, but the data folder's own name must still be
    // free.
    QVERIFY(QDir().mkpath(QFileInfo(rig->host->dataDir).absolutePath()));
    QVERIFY(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(rig->host->dataDir).constData()) == 0);
    rig->make();
    start();
    const auto events = rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}, {"id", 8}});
    // The result is the last event of the command. Its message names the folder and not the file,
    // since the write is already stopped at the folder.
    QCOMPARE(events.last(),
             (QJsonObject{{"evt", "result"},
                          {"cmd", "import"},
                          {"ok", false},
                          {"id", 8},
                          {"message", QStringLiteral("folder %1 is a symbolic link: nothing "
                                                     "written")
                                          .arg(rig->host->dataDir)}}));
    QCOMPARE(modeOf(target), 0755);
    QVERIFY(
        QDir(target).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
}

// Unbinding that would only remove a link says it did not delete the configuration.
void TestEnginePersist::unenrollAtLink() {
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    rig->make();
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    // Swapped in only after the import, so the engine is bound by a real file and finds the link
    // when it wants to delete. The target has the same content, which makes its survival
    // checkable.
    QVERIFY(plant(QStringLiteral("link to a file"), data("client.conf"), outside.path(), kConf201));
    const auto events = rig->send(R"({"cmd":"unenroll","id":9})");
    // Exactly two events and no status among them: a refused unbinding changes nothing that would
    // have to be shown. The log line carries the path, the result only the reason.
    QCOMPARE(kinds(events), (QStringList{"log", "result"}));
    QCOMPARE(events[0].value("level").toString(), QStringLiteral("error"));
    QCOMPARE(
        events[0].value("msg").toString(),
        QStringLiteral("Cannot delete %1: a symbolic link, left alone").arg(data("client.conf")));
    QCOMPARE(events[1], (QJsonObject{{"evt", "result"},
                                     {"cmd", "unenroll"},
                                     {"ok", false},
                                     {"id", 9},
                                     {"message", "a symbolic link, left alone"}}));
    QVERIFY(QFileInfo(data("client.conf")).isSymLink());
    QCOMPARE(readAll(outside.path() + "/target"), QByteArray(kConf201));
    QCOMPARE(rig->t().phase(), int(Engine::Enrolled));
}

// A configuration others could read is made owner-only when it is loaded, and the log says so.
void TestEnginePersist::looseConfigTightened() {
    QVERIFY(writeFile(data("client.conf"), kConf201));
    // writeFile() leaves the file at 0600, so the loose mode has to be put on afterwards.
    QVERIFY(::chmod(QFile::encodeName(data("client.conf")).constData(), 0644) == 0);
    rig->make();
    start();
    QCOMPARE(modeOf(data("client.conf")), 0600);
    const auto lines = logsWith(QStringLiteral("%1 was open to others (mode 0644): made it "
                                               "owner-only (0600)")
                                    .arg(data("client.conf")));
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines[0].value("level").toString(), QStringLiteral("warn"));
    QCOMPARE(rig->t().phase(), int(Engine::Enrolled));
    // Once owner-only, nothing more is said.
    rig->make();
    start();
    // The count covers both starts because the rig keeps the earlier events: still 1 means that
    // the second start added no line.
    QCOMPARE(logsWith(lines[0].value("msg").toString()).size(), 1);
}

// A tunnel left by a run that ended without teardown is adopted only by a run that wants it;
// every other removes it before its first status, which then tells the truth.
void TestEnginePersist::leftTunnel_data() {
    QTest::addColumn<QByteArray>("conf");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QJsonObject>("extra");
    // `left` stands for three things at once: the tunnel is still there, wgRemove was not called,
    // and the first status reports the interface as up. An empty `conf` or `state` means that the
    // file is not written at all.
    QTest::addColumn<bool>("left");
    QTest::addColumn<QString>("word");
    const QByteArray conf = kConf201;
    // No state file and no "connect" leave the wish at its default, true, so the tunnel is
    // adopted.
    QTest::newRow("wanted") << conf << QByteArray() << QJsonObject() << true << "connecting";
    QTest::newRow("disconnected before")
        << conf << QByteArray(R"({"connected":false})") << QJsonObject() << false << "disconnected";
    QTest::newRow("start without connect")
        << conf << QByteArray() << QJsonObject{{"connect", false}} << false << "disconnected";
    QTest::newRow("no configuration")
        << QByteArray() << QByteArray() << QJsonObject() << false << "unbound";
    // "connect" is true here, but it counts only for a bound computer. With a configuration that
    // does not parse there is nothing to connect, so the tunnel goes.
    QTest::newRow("invalid configuration") << QByteArray("[Interface]\n") << QByteArray()
                                           << QJsonObject{{"connect", true}} << false << "unbound";
}

void TestEnginePersist::leftTunnel() {
    QFETCH(QByteArray, conf);
    QFETCH(QByteArray, state);
    QFETCH(QJsonObject, extra);
    QFETCH(bool, left);
    QFETCH(QString, word);
    if (!conf.isEmpty())
        QVERIFY(writeFile(data("client.conf"), conf));
    if (!state.isEmpty())
        QVERIFY(writeFile(data("state.json"), state));
    // Made directly on the host before there is an engine, as the leftover of an earlier run. The
    // log is cleared after make(), so the calls seen below are those of the start.
    rig->host->createTunnel();
    rig->make();
    rig->host->clearLog();
    const auto events = start(extra);
    const QStringList calls = rig->host->log();
    QCOMPARE(calls.contains("wgRemove"), !left);
    QCOMPARE(rig->host->tunnel.exists, left);
    QCOMPARE(!logsWith(QStringLiteral("Cleaned up after the previous run: tunnel interface "
                                      "qelmor"))
                  .isEmpty(),
             !left);
    // Only the first status counts: the tunnel must be gone before the engine speaks of it, and a
    // later, corrected status would hide a wrong first one.
    QJsonObject first;
    for (const QJsonObject& e : events)
        if (e.value("evt").toString() == QLatin1String("status") && first.isEmpty())
            first = e;
    QCOMPARE(first.value("state").toString(), word);
    QCOMPARE(first.value("wg").toObject().value("up").toBool(), left);

    // Nothing left: nothing to remove, nothing said.
    rig->destroy();
    rig->make();
    rig->host->clearLog();
    rig->events.clear();
    start(extra);
    QCOMPARE(rig->host->log().contains("wgRemove"), false);
    QVERIFY(logsWith(QStringLiteral("Cleaned up after the previous run: tunnel interface qelmor"))
                .isEmpty());
}

void TestEnginePersist::leftTempFiles_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("removed");
    // The rows mark the edges of the pattern: a dot, the name of a file in the data folder, a dot,
    // then one to seven digits or lower-case letters. "1z141z3" has seven and goes, "12345678" has
    // eight and stays, and "0" is the shortest that goes. The journal's name does not count here,
    // as its file lives in the other folder.
    QTest::newRow("configuration") << ".client.conf.1z141z3" << true;
    QTest::newRow("state") << ".state.json.0" << true;
    QTest::newRow("previous") << ".previous.json.k2h9a" << true;
    QTest::newRow("upper case") << ".client.conf.K2H9A" << false;
    QTest::newRow("no number") << ".client.conf." << false;
    QTest::newRow("too long a number") << ".client.conf.12345678" << false;
    QTest::newRow("other file") << ".runtime.json.k2h9a" << false;
    QTest::newRow("no dot first") << "client.conf.k2h9a" << false;
}

// A save ended before its rename leaves a temporary file, maybe with the private key: the next
// start removes it, and nothing else.
void TestEnginePersist::leftTempFiles() {
    QFETCH(QString, name);
    QFETCH(bool, removed);
    QVERIFY(writeFile(data("client.conf"), kConf201));
    // The same content and mode in each row, so only the name decides what is removed.
    QVERIFY(writeFile(data(name), kConf201));
    rig->make();
    start();
    QCOMPARE(QFile::exists(data(name)), !removed);
    QCOMPARE(logsWith("Removed " + data(name) + ", left by a save that did not finish").size(),
             removed ? 1 : 0);
    // The real configuration, whose name differs only by the dot and the ending, must still be
    // there and be loaded.
    QCOMPARE(rig->t().config().clientNumber, 201);
}

// A link or a second name in the pattern is not the save's own file: left alone.
void TestEnginePersist::leftTempFilesNotOurs() {
    QVERIFY(writeFile(data("client.conf"), kConf201));
    QVERIFY(writeFile(data("elsewhere"), "keep"));
    // "link1" and "hard1" both fit the pattern, so the names alone would have them removed; it is
    // the kind of file that spares them. QFile::link() makes a symbolic link, while ::link() gives
    // the same file a second name.
    QVERIFY(QFile::link(data("elsewhere"), data(".client.conf.link1")));
    QCOMPARE(::link(QFile::encodeName(data("elsewhere")).constData(),
                    QFile::encodeName(data(".state.json.hard1")).constData()),
             0);
    rig->make();
    start();
    QVERIFY(QFileInfo(data(".client.conf.link1")).isSymLink());
    QVERIFY(QFile::exists(data(".state.json.hard1")));
    // The file behind both names must keep its content as well, neither emptied nor replaced by
    // way of one of them.
    QCOMPARE(readAll(data("elsewhere")), QByteArray("keep"));
}

// Runs the tests under a QCoreApplication: timers and events work, and no display is needed. The
// moc output is included below because a class with Q_OBJECT is defined in this source file and
// not in a header.
QTEST_GUILESS_MAIN(TestEnginePersist)
#include "tst_engine_persist.moc"
