// Drift guard: every key the client reads from the engine's status object exists, with the type
// the client reads it as, in real status objects captured from the engine
// (fixtures/status/*.json, made by scripts/capture-status.sh). A view that reads a new key adds
// it to kKeys; an engine change that drops or retypes one fails here instead of in front of a user.

#include "ClientState.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// The macro has to expand to a string literal, because QStringLiteral works on literals only.
const QString kFixtures = QStringLiteral(QELMOR_STATUS_FIXTURES);

// File names without ".json". This list is what "*" in kKeys expands to and what the directory is
// compared with, so a new capture must be entered here; summaries_data keeps its own rows and
// needs one too.
const QStringList kAll{"unbound", "unbound-claiming", "waiting", "connected",  "connected-claiming",
                       "standby", "disconnected",     "error",   "error-route"};

// One entry claims that path leads to a value of the type in each fixture it names. keys_data
// turns it into one test row per fixture.
struct Key {
    // An empty array fails a "[]" step, so a path such as "boards[].path" may name only fixtures
    // whose array has elements.
    const char* path;     // "a.b" into objects; "a[].b" for every element of a non-empty array
    // Any other word makes hasType return false, so a misspelt type fails its rows.
    const char* type;     // "string", "bool", "int", "number", "object", "array"
    const char* fixtures; // "*" for all, else names separated by blanks
    // Used only in the row label. The same path may be listed once per reader, as "state" is, and
    // the label then tells which reader a failing row belongs to.
    const char* reader;
};

// clang-format off
const Key kKeys[] = {
    {"evt", "string", "*", "MainWindow"},
    {"state", "string", "*", "client::summarize"},
    {"connected", "bool", "*", "client::summarize"},
    {"enroll", "object", "*", "client::summarize"},
    {"enroll.state", "string", "*", "client::summarize"},
    {"enroll.number", "int", "waiting connected connected-claiming standby disconnected error error-route", "client::summarize"},
    {"enroll.endpoint", "string", "connected connected-claiming standby disconnected error error-route", "client::summarize"},
    {"wg", "object", "*", "client::summarize"},
    {"wg.up", "bool", "*", "client::summarize"},
    {"wg.vpnAlive", "bool", "*", "client::summarize"},
    {"wg.handshakeAgeSec", "int", "*", "client::summarize"},
    {"wg.error", "string", "error", "client::summarize"},
    {"routeError", "string", "error-route", "client::summarize"},
    {"standby", "object", "standby", "client::summarize"},
    {"standby.router", "int", "standby", "client::summarize"},
    {"standby.gateway", "string", "standby", "client::summarize"},
    {"standby.hostname", "string", "standby", "client::summarize"},
    {"boards", "array", "*", "client::paths"},
    {"boards[].prefix", "string", "connected connected-claiming error-route", "client::paths"},
    {"boards[].path", "string", "connected connected-claiming error-route", "client::paths"},
    {"wg.probeRttMs", "int", "*", "ConnectTab"},
    {"wg.probeReplies", "int", "*", "ConnectTab"},
    {"wg.probesLost", "int", "*", "ConnectTab"},
    {"wg.rx", "number", "*", "ConnectTab"},
    {"wg.tx", "number", "*", "ConnectTab"},
    {"wg.address", "string", "*", "ConnectTab"},
    {"wg.endpoint", "string", "*", "ConnectTab"},
    {"radio", "object", "*", "ConnectTab ReserveTab"},
    {"radio.nic", "string", "*", "ConnectTab ReserveTab"},
    {"radio.address", "string", "*", "ConnectTab ReserveTab"},
    {"radio.candidates", "array", "*", "ReserveTab"},
    {"radio.candidates[].name", "string", "*", "ReserveTab"},
    {"radio.candidates[].description", "string", "*", "ReserveTab"},
    {"radio.candidates[].heard", "bool", "*", "ReserveTab"},
    {"radio.neighbours", "array", "*", "ReserveTab"},
    {"radio.neighbours[].address", "string", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].rxcost", "int", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].reach", "string", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].lastHelloAgoMs", "number", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].helloIntervalMs", "int", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].routes", "int", "connected connected-claiming error error-route", "ReserveTab"},
    {"radio.neighbours[].nextHop", "string", "connected connected-claiming error error-route", "ReserveTab"},
    {"boards[].radioMetric", "int", "connected connected-claiming error-route", "ReserveTab"},
    {"state", "string", "*", "NetworkMapView"},
    {"connected", "bool", "*", "NetworkMapView"},
    {"wg.vpnAlive", "bool", "*", "NetworkMapView"},
    {"wg.handshakeAgeSec", "int", "*", "NetworkMapView"},
    {"wg.rx", "number", "*", "NetworkMapView"},
    {"wg.tx", "number", "*", "NetworkMapView"},
    {"wg.probeRttMs", "int", "*", "NetworkMapView"},
    {"wg.endpoint", "string", "*", "NetworkMapView"},
    {"standby.router", "int", "standby", "NetworkMapView"},
    {"standby.gateway", "string", "standby", "NetworkMapView"},
    {"standby.hostname", "string", "standby", "NetworkMapView"},
    {"radio.address", "string", "*", "NetworkMapView"},
    {"radio.neighbours", "array", "*", "NetworkMapView"},
    {"radio.neighbours[].nextHop", "string", "connected connected-claiming error error-route", "NetworkMapView"},
    {"radio.neighbours[].rxcost", "int", "connected connected-claiming error error-route", "NetworkMapView"},
    {"radio.neighbours[].lastHelloAgoMs", "number", "connected connected-claiming error error-route", "NetworkMapView"},
    {"boards", "array", "*", "NetworkMapView"},
    {"boards[].prefix", "string", "connected connected-claiming error-route", "NetworkMapView"},
    {"boards[].path", "string", "connected connected-claiming error-route", "NetworkMapView"},
    {"boards[].via", "string", "connected connected-claiming error-route", "NetworkMapView"},
    {"boards[].radioMetric", "int", "connected connected-claiming error-route", "NetworkMapView"},
    {"boards[].vpnMetric", "int", "connected connected-claiming error-route", "NetworkMapView"},
};
// clang-format on

QJsonObject load(const QString& name, QString* error) {
    // *error is written only on failure, so the caller passes an empty string and treats a
    // non-empty one as the failure sign; the returned object is empty in that case.
    QFile f(QDir(kFixtures).filePath(name + ".json"));
    if (!f.open(QIODevice::ReadOnly)) {
        *error = f.fileName() + ": " + f.errorString();
        return {};
    }
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &pe);
    // Looks at the result rather than at pe, so well-formed JSON with an array at the top is
    // refused too.
    if (!doc.isObject())
        *error = f.fileName() + ": " + pe.errorString();
    return doc.object();
}

bool hasType(const QJsonValue& v, const QString& type) {
    if (type == "string")
        return v.isString();
    if (type == "bool")
        return v.isBool();
    if (type == "number")
        return v.isDouble();
    // JSON has a single number type, so "int" means a number that survives the trip through
    // qint64: 12.0 passes, while 12.5 becomes 12 and fails.
    if (type == "int")
        return v.isDouble() && v.toDouble() == double(qint64(v.toDouble()));
    if (type == "object")
        return v.isObject();
    if (type == "array")
        return v.isArray();
    // Reached for an unknown type name, which counts as a mismatch instead of passing unnoticed.
    return false;
}

// Empty when path leads to values of the type everywhere; else what is wrong.
QString check(const QJsonValue& at, const QStringList& steps, const QString& type,
              const QString& where) {
    // The recursion ends when all steps are used up, and only then is the type tested.
    // "enroll.state" goes from the status to "enroll", then to "state", and arrives here with that
    // string.
    if (steps.isEmpty())
        return hasType(at, type) ? QString() : where + " is not " + type;
    QString step = steps.first();
    const bool each = step.endsWith("[]");
    // "boards[]" is looked up as "boards"; the suffix only says that the remaining steps apply to
    // each element.
    if (each)
        step.chop(2);
    // Asking contains keeps an absent key apart from one holding null: the first is reported as
    // missing, the second goes on and fails as the wrong type or container.
    if (!at.isObject() || !at.toObject().contains(step))
        return where + "." + step + " is missing";
    const QJsonValue next = at.toObject().value(step);
    if (!each)
        return check(next, steps.mid(1), type, where + "." + step);
    // Without the empty test the loop below would check nothing, and the path would pass although
    // no element had shown the key.
    if (!next.isArray() || next.toArray().isEmpty())
        return where + "." + step + " is no array with elements";
    const QJsonArray items = next.toArray();
    for (qsizetype i = 0; i < items.size(); ++i) {
        // The index goes into the location, so a message can read "connected.boards[1].path is
        // missing". The first wrong element ends the search.
        const QString wrong = check(items.at(i), steps.mid(1), type,
                                    where + "." + step + "[" + QString::number(i) + "]");
        if (!wrong.isEmpty())
            return wrong;
    }
    return {};
}

} // namespace

// Qt Test runs the slots in the order declared here and pairs each _data slot with the test of the
// same name, which then runs once per row. The tests share no loaded status; every row reads its
// fixture again.
class TstStatusFixtures : public QObject {
    Q_OBJECT
private slots:
    void everyFixtureIsThere();
    void keys_data();
    void keys();
    void summaries_data();
    void summaries();
};

// Compares in both directions: a file missing from kAll fails just like a name without a file. A
// directory that does not exist gives an empty list and fails as well.
void TstStatusFixtures::everyFixtureIsThere() {
    QStringList found = QDir(kFixtures).entryList({"*.json"}, QDir::Files);
    for (QString& name : found)
        name.chop(5);
    found.sort();
    // kAll is in an order of its own, so a sorted copy is needed for the comparison with the
    // sorted directory list.
    QStringList wanted = kAll;
    wanted.sort();
    QCOMPARE(found, wanted);
}

void TstStatusFixtures::keys_data() {
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("type");
    for (const Key& key : kKeys) {
        const QString list = QString::fromLatin1(key.fixtures);
        // SkipEmptyParts lets names be separated by more than one blank without producing an empty
        // fixture name.
        const QStringList names = list == "*" ? kAll : list.split(' ', Qt::SkipEmptyParts);
        for (const QString& name : names)
            QTest::addRow("%s: %s (%s)", qPrintable(name), key.path, key.reader)
                << name << QString::fromLatin1(key.path) << QString::fromLatin1(key.type);
    }
}

void TstStatusFixtures::keys() {
    QFETCH(QString, fixture);
    QFETCH(QString, path);
    QFETCH(QString, type);
    // A misspelt name in kKeys is reported as such here, before load would report a file that
    // cannot be opened.
    QVERIFY2(kAll.contains(fixture), qPrintable(fixture));
    QString error;
    const QJsonObject status = load(fixture, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The fixture name is the starting location, so the message begins with the capture at fault,
    // as in "standby.standby.router is missing".
    const QString wrong = check(status, path.split('.'), type, fixture);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TstStatusFixtures::summaries_data() {
    QTest::addColumn<QString>("fixture");
    // The enum travels through the table as an int, and summaries casts s.state the same way
    // before comparing.
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("enrolled");
    // 0 stands for no number: the two unbound fixtures expect it, and kKeys does not require
    // "enroll.number" of them.
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("wantConnected");
    // Says only whether an error is expected; the text itself is read from the fixture, so a new
    // capture with other wording needs no change here.
    QTest::addColumn<bool>("errorShown");
    QTest::addColumn<int>("standbyRouter");
    QTest::newRow("unbound") << "unbound" << int(client::Unbound) << false << 0 << true << false
                             << 0;
    // The engine still says unbound while the first claim is out; the client waits.
    QTest::newRow("unbound-claiming")
        << "unbound-claiming" << int(client::Waiting) << false << 0 << true << false << 0;
    // A number alone does not make the client enrolled: 201 is already known here while enrolled
    // is still false.
    QTest::newRow("waiting") << "waiting" << int(client::Waiting) << false << 201 << true << false
                             << 0;
    QTest::newRow("connected") << "connected" << int(client::Connected) << true << 201 << true
                               << false << 0;
    // Binding again with a new code: still bound while the tunnel runs.
    QTest::newRow("connected-claiming")
        << "connected-claiming" << int(client::Connected) << true << 201 << true << false << 0;
    QTest::newRow("standby") << "standby" << int(client::Standby) << true << 201 << true << false
                             << 3;
    // The one row where wantConnected is false; the error rows below keep it true, which separates
    // a failed connection from one that is not wanted.
    QTest::newRow("disconnected") << "disconnected" << int(client::Disconnected) << true << 201
                                  << false << false << 0;
    QTest::newRow("error") << "error" << int(client::Error) << true << 201 << true << true << 0;
    QTest::newRow("error-route") << "error-route" << int(client::Error) << true << 201 << true
                                 << true << 0;
}

void TstStatusFixtures::summaries() {
    QFETCH(QString, fixture);
    QFETCH(int, state);
    QFETCH(bool, enrolled);
    QFETCH(int, number);
    QFETCH(bool, wantConnected);
    QFETCH(bool, errorShown);
    QFETCH(int, standbyRouter);
    QString error;
    const QJsonObject status = load(fixture, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const client::Summary s = client::summarize(status);
    QCOMPARE(int(s.state), state);
    QCOMPARE(s.enrolled, enrolled);
    QCOMPARE(s.number, number);
    QCOMPARE(s.wantConnected, wantConnected);
    QCOMPARE(s.standbyRouter, standbyRouter);
    QVERIFY(s.hasStatus);
    if (errorShown) {
        // A route error is looked for first, and "wg.error" is used only when the status has no
        // "routeError" key.
        const QString expected = status.contains("routeError")
                                     ? status.value("routeError").toString()
                                     : status.value("wg").toObject().value("error").toString();
        // Guards the next comparison: a missing or non-string value reads as an empty string,
        // which would match an empty s.error and prove nothing.
        QVERIFY(!expected.isEmpty());
        QCOMPARE(s.error, expected);
    } else {
        QVERIFY(s.error.isEmpty());
    }
    if (s.state == client::Standby) {
        QCOMPARE(s.gateway, QString("192.168.%1.1").arg(standbyRouter));
        QCOMPARE(s.hostname, QString("board-%1").arg(standbyRouter));
    }
}

// Creates a QCoreApplication, which is enough because the tests use JSON and files but no widgets.
QTEST_GUILESS_MAIN(TstStatusFixtures)
#include "tst_statusfixtures.moc"
