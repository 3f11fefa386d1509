#include "core/engine.h"
#include "support/enginetest.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

#include <sys/stat.h>

using namespace qelmor;
using namespace testsupport;

namespace {

#define PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="

const char kConf201[] = "[Interface]\nPrivateKey = " PRIV "\nAddress = 10.0.0.201/24\n"
                        "[Peer]\nPublicKey = " HUB "\nEndpoint = 192.0.2.1:51820\n"
                        "AllowedIPs = 10.0.0.0/24, 192.168.0.0/16\n";

// Every start names a closed port on loopback: no poll may leave the machine.
const char kServer[] = "http://127.0.0.1:9/";

QJsonObject startCommand(const QJsonObject& extra = {}) {
    QJsonObject c = extra;
    c.insert("cmd", "start");
    c.insert("server", QString::fromLatin1(kServer));
    return c;
}

bool writeFile(const QString& path, const QByteArray& data) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QJsonObject readJson(const QString& path) {
    return QJsonDocument::fromJson(readAll(path)).object();
}

int modeOf(const QString& path) {
    struct stat st {};
    if (stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

NicInfo nicOf(int index, const char* name) {
    NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.up = true;
    n.wired = true;
    return n;
}

quint32 ip(const char* text) {
    quint32 a = 0;
    parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

} // namespace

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
    void journalAfterCrash();
    void teardownBeforeFirstStart();
    void journalWriteFails();
    void stateWriteFails();
    void filesAndModes();

private:
    QString data(const QString& name) const { return rig->host->dataDir + '/' + name; }
    QString runtime(const QString& name) const { return rig->host->runtimeDir + '/' + name; }
    QList<QJsonObject> start(const QJsonObject& extra = {}) {
        return rig->send(startCommand(extra));
    }

    std::unique_ptr<EngineRig> rig;
};

void TestEnginePersist::init() {
    rig = std::make_unique<EngineRig>();
}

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
    QVERIFY(!QFile::exists(rig->host->dataDir));
    QVERIFY(!QFile::exists(rig->host->runtimeDir));
}

void TestEnginePersist::storedConfigWithoutState() {
    QVERIFY(writeFile(data("client.conf"), kConf201));
    rig->make();
    const auto events = start();
    QCOMPARE(rig->logs().mid(1), (QStringList{"Client 201, server 192.0.2.1:51820",
                                              "Tunnel up: 10.0.0.201 → 192.0.2.1:51820"}));
    auto t = rig->t();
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
    QTest::newRow("off, start connects")
        << off << QJsonValue(true) << true << QString() << true << false << "enroll";
    QTest::newRow("off, start keeps off")
        << off << QJsonValue(false) << false << autoOff << false << false << "enroll";
    QTest::newRow("on, start says off")
        << on << QJsonValue(false) << false << autoOff << true << true << "import";
    QTest::newRow("on, start says on")
        << on << QJsonValue(true) << true << QString() << false << true << "import";
    QTest::newRow("connect not a bool reads false")
        << on << QJsonValue("yes") << false << autoOff << true << true << "import";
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
    QVERIFY(rig->t().wantConnected());
    QCOMPARE(rig->logs().size(), 1);
    QCOMPARE(rig->host->count("writeSecretFile"), 0);
}

// An invalid stored configuration: the error line, unbound, polling; the file stays.
void TestEnginePersist::invalidStoredConfig() {
    const QByteArray bad = "[Interface]\nPrivateKey = nonsense\n";
    QVERIFY(writeFile(data("client.conf"), bad));
    QVERIFY(writeFile(data("state.json"), R"({"connected":false})"));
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
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.210"), 24), 0);
    rig->host->nmManaged.insert(3, false);
    QVERIFY(
        writeFile(runtime("runtime.json"),
                  R"({"radioIf":3,"radioAddr":"172.16.0.210","prepared":[3,5],"radioClaimed":3})"));
    QVERIFY(writeFile(data("client.conf"), kConf201));
    rig->make();
    rig->host->clearLog();
    // Radio off: the first tick would journal its own radio side.
    start({{"radioMode", "off"}});
    const QStringList log = rig->host->log();
    const QStringList undo{"removeAddress 3 172.16.0.210/24", "releaseNic 3", "releaseNic 5",
                           "releaseRadioNic 3"};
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
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// The names in the journal bring loosened filters back after a crash; only plain interface
// names, and only filters the earlier run changed from 1 to 2.
void TestEnginePersist::journalNames() {
    rig->host->setNics({nicOf(3, "radio0"), nicOf(4, "eth1"), nicOf(6, "eth6")});
    for (int i : {3, 4, 6})
        rig->host->rpFilter.insert(i, 2);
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
    QCOMPARE(rig->host->log("restoreNicByName"),
             (QStringList{"restoreNicByName radio0", "restoreNicByName ../eth6",
                          "restoreNicByName gone0"}));
    QCOMPARE(rig->host->rpFilterOf(3), 1);
    QCOMPARE(rig->host->rpFilterOf(4), 2); // it was not 1 before: not ours to set
    QCOMPARE(rig->host->rpFilterOf(6), 2); // a path, not a name
    QVERIFY(!QFile::exists(runtime("runtime.json")));
}

// What the journal records, and how the next run undoes it after a crash.
void TestEnginePersist::journalAfterCrash() {
    rig->host->setNics({nicOf(3, "radio0"), nicOf(7, "eth7")});
    rig->host->rpFilter.insert(7, 0);
    rig->make();
    start();
    auto t = rig->t();
    t.platform()->prepareNic(3);
    t.platform()->prepareNic(7); // 0 stays 0: nothing to undo there
    t.preparedNics() = {3, 7};
    t.radioIfindex() = 3;
    t.radioAddr() = ip("172.16.0.201");
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 24), 0);
    t.radioClaimed() = 3;
    t.saveRuntimeJournal();
    const QByteArray written = readAll(runtime("runtime.json"));
    const QJsonObject o = QJsonDocument::fromJson(written).object();
    QCOMPARE(written, QJsonDocument(o).toJson(QJsonDocument::Indented));
    QCOMPARE(o.value("radioIf").toInt(), 3);
    QCOMPARE(o.value("radioAddr").toString(), QStringLiteral("172.16.0.201"));
    QCOMPARE(o.value("radioClaimed").toInt(), 3);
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
    rig->host->rpFilter.insert(3, 2);
    QCOMPARE(rig->host->addAddress(3, ip("172.16.0.201"), 24), 0);
    QVERIFY(writeFile(runtime("runtime.json"), written));

    rig->make(); // a new platform, knowing nothing
    start();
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
    rig->send(R"({"cmd":"stop"})");
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    rig->engine->teardown(); // as the helper does at end of input
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    rig->destroy();
    QCOMPARE(readAll(runtime("runtime.json")), journal);
    QCOMPARE(rig->host->rpFilterOf(3), 2);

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
    rig->host->failNext("writeSecretFile", 2, "Read-only file system");
    const qsizetype from = rig->events.size();
    rig->t().saveRuntimeJournal();
    rig->t().saveRuntimeJournal();
    QCOMPARE(rig->logs(from),
             QStringList{"Cannot save the runtime journal: Read-only file system"});
    QCOMPARE(rig->ofKind("log", from)[0].value("level").toString(), QStringLiteral("warn"));
    QCOMPARE(rig->t().logOnceLast().value("state"),
             QStringLiteral("Cannot save the runtime journal: Read-only file system"));
    rig->t().saveRuntimeJournal();
    QVERIFY(QFile::exists(runtime("runtime.json")));
}

void TestEnginePersist::stateWriteFails() {
    rig->make();
    start();
    rig->send(QJsonObject{{"cmd", "import"}, {"conf", kConf201}});
    const QByteArray before = readAll(data("state.json"));
    rig->host->failAlways("writeSecretFile", "Permission denied");
    const qsizetype from = rig->events.size();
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
    QVERIFY(state.startsWith("{\n    \""));
    QVERIFY(state.endsWith("}\n"));
    QCOMPARE(state, QJsonDocument(QJsonDocument::fromJson(state).object()).toJson());
    QCOMPARE(QJsonDocument::fromJson(state).object().keys(),
             (QStringList{"connected", "enrolledAt", "reported", "server", "source"}));
    QCOMPARE(QJsonDocument::fromJson(readAll(runtime("runtime.json"))).object().keys(),
             (QStringList{"prepared", "radioAddr", "radioClaimed", "radioIf", "rpFilter"}));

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

QTEST_GUILESS_MAIN(TestEnginePersist)
#include "tst_engine_persist.moc"
