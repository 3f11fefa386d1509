/*
 * These data-driven tests pin down how a JSON status object becomes what the client shows: a
 * summary with one state, a table of paths by prefix, and a ring colour for a state. The _data
 * functions fill a table of inputs and expected values, and the slot of the same name then runs
 * once per row, fetching the columns by name. No state is shared between rows, so each can be read
 * and changed by itself. Taken together, the summary rows fix an order of precedence, which the
 * comments beside them spell out.
 */
#include "ClientState.h"

#include "Theme.h"

#include <QJsonDocument>
#include <QTest>

namespace {

using Paths = QHash<QString, QString>;

} // namespace

// QTest finds the tests as private slots through the meta-object, so a new test must be declared
// here. A data slot pairs with its test by name alone: without the exact suffix _data it would run
// as a test of its own.
class TstClientState : public QObject {
    Q_OBJECT
private slots:
    void summarize_data();
    void summarize();
    void standbyFields_data();
    void standbyFields();
    void paths_data();
    void paths();
    void ringColor_data();
    void ringColor();
};

// The values of a row must follow the order and types of these columns. States are cast to int
// because the column is declared as int, not as the enumeration.
void TstClientState::summarize_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("hasStatus");
    QTest::addColumn<bool>("enrolled");
    QTest::addColumn<bool>("wantConnected");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("radioPath");

    // Expected text for an error state when neither the tunnel nor the routes supply one.
    const QString noAnswer = "No answer from the server";
    // clang-format off
    QTest::newRow("empty object")
        << QByteArray("{}") << int(client::Unbound) << false << false << true << 0 << "" << false;
    // A missing "connected" key counts as the wish to be connected, so wantConnected is true here.
    // Only a real false turns it off.
    QTest::newRow("unbound, no connected key")
        << QByteArray(R"({"state":"unbound","enroll":{"state":"unenrolled"}})")
        << int(client::Unbound) << true << false << true << 0 << "" << false;
    // A number alone does not make a computer enrolled. While claiming or waiting, these rows
    // expect enrolled only if "enroll" also carries an endpoint; with the enroll state "enrolled"
    // the endpoint may be absent.
    QTest::newRow("waiting with a number is not enrolled")
        << QByteArray(R"({"state":"waiting","connected":true,"enroll":{"state":"waiting","number":201}})")
        << int(client::Waiting) << true << false << true << 201 << "" << false;
    // The enroll state overrides the state word here: "unbound" together with "claiming" gives
    // Waiting.
    QTest::newRow("first claim of an unbound computer waits")
        << QByteArray(R"({"state":"unbound","enroll":{"state":"claiming"}})")
        << int(client::Waiting) << true << false << true << 0 << "" << false;
    // The error of a refused claim stays out of the summary's error, which is filled only in the
    // Error state.
    QTest::newRow("unbound after a refused claim")
        << QByteArray(R"({"state":"unbound","enroll":{"state":"unenrolled","error":"invalid code"}})")
        << int(client::Unbound) << true << false << true << 0 << "" << false;
    // The endpoint marks an existing binding, so a new claim leaves both the state word and
    // enrolled as they were.
    QTest::newRow("bound computer binding again stays bound")
        << QByteArray(R"({"state":"connected","connected":true,"enroll":{"state":"claiming","number":201,"endpoint":"198.51.100.2:51820"},"wg":{"up":true,"vpnAlive":true}})")
        << int(client::Connected) << true << true << true << 201 << "" << false;
    QTest::newRow("bound computer waiting for its new configuration, tunnel erring")
        << QByteArray(R"({"state":"error","connected":true,"enroll":{"state":"waiting","number":201,"endpoint":"hub:51820"},"wg":{"error":"configure qelmor: No such device"}})")
        << int(client::Error) << true << true << true << 201 << "configure qelmor: No such device" << false;
    // With no state word the state is worked out from "wg": up, but not alive and without a
    // handshake age, means Connecting.
    QTest::newRow("rebinding without a state word derives from the tunnel")
        << QByteArray(R"({"enroll":{"state":"claiming","number":201,"endpoint":"hub:51820"},"wg":{"up":true,"vpnAlive":false}})")
        << int(client::Connecting) << true << true << true << 201 << "" << false;
    QTest::newRow("derived waiting without a state word")
        << QByteArray(R"({"enroll":{"state":"waiting"}})")
        << int(client::Waiting) << true << false << true << 0 << "" << false;
    QTest::newRow("connected")
        << QByteArray(R"({"state":"connected","connected":true,"enroll":{"state":"enrolled","number":230,"endpoint":"hub:51820"},"wg":{"up":true,"vpnAlive":true}})")
        << int(client::Connected) << true << true << true << 230 << "" << false;
    // The tunnel error "x" is dropped because the user's wish, not a failure, explains this state.
    QTest::newRow("disconnected")
        << QByteArray(R"({"state":"disconnected","connected":false,"enroll":{"state":"enrolled","number":230,"endpoint":"hub:51820"},"wg":{"error":"x"}})")
        << int(client::Disconnected) << true << true << false << 230 << "" << false;
    QTest::newRow("error without texts")
        << QByteArray(R"({"state":"error","enroll":{"state":"enrolled","number":230}})")
        << int(client::Error) << true << true << true << 230 << noAnswer << false;
    QTest::newRow("error from the routes")
        << QByteArray(R"({"state":"error","routeError":"192.168.2.0/24: File exists","enroll":{"state":"enrolled","number":230}})")
        << int(client::Error) << true << true << true << 230 << "192.168.2.0/24: File exists" << false;
    // When both texts are present, wg.error is taken and routeError is ignored.
    QTest::newRow("tunnel error wins over route error")
        << QByteArray(R"({"state":"error","routeError":"r","enroll":{"state":"enrolled","number":230},"wg":{"error":"w"}})")
        << int(client::Error) << true << true << true << 230 << "w" << false;
    // An unknown state word is treated like a missing one. The limit is inclusive: an age of 180 s
    // gives Error, while 179 s in the next row is still Connecting.
    QTest::newRow("unknown word, handshake 180 s old derives error")
        << QByteArray(R"({"state":"sleeping","enroll":{"state":"enrolled","number":230},"wg":{"up":true,"vpnAlive":false,"handshakeAgeSec":180}})")
        << int(client::Error) << true << true << true << 230 << noAnswer << false;
    QTest::newRow("unknown word, handshake 179 s old derives connecting")
        << QByteArray(R"({"state":"sleeping","enroll":{"state":"enrolled","number":230},"wg":{"up":true,"vpnAlive":false,"handshakeAgeSec":179}})")
        << int(client::Connecting) << true << true << true << 230 << "" << false;
    // The handshake age counts only while the tunnel is up, so even 500 s is no error here.
    QTest::newRow("old handshake while down is connecting")
        << QByteArray(R"({"enroll":{"state":"enrolled","number":230},"wg":{"up":false,"handshakeAgeSec":500}})")
        << int(client::Connecting) << true << true << true << 230 << "" << false;
    // This row and the next two fix the order of the derivation: first the wish to be
    // disconnected, then a standby object, then errors. The third shows that a route error
    // outranks even a live tunnel.
    QTest::newRow("derived: the wish comes before errors")
        << QByteArray(R"({"connected":false,"enroll":{"state":"enrolled","number":230},"wg":{"error":"w"}})")
        << int(client::Disconnected) << true << true << false << 230 << "" << false;
    QTest::newRow("derived: standby before errors")
        << QByteArray(R"({"enroll":{"state":"enrolled","number":230},"standby":{"router":4},"wg":{"error":"w"}})")
        << int(client::Standby) << true << true << true << 230 << "" << false;
    QTest::newRow("derived: route error")
        << QByteArray(R"({"routeError":"r","enroll":{"state":"enrolled","number":230},"wg":{"vpnAlive":true}})")
        << int(client::Error) << true << true << true << 230 << "r" << false;
    // Values of the wrong type are not converted. The string "230" gives number 0, "yes" is not
    // true for vpnAlive, "no" leaves wantConnected at true, and the number 5 is no state word, so
    // the state is derived as Connecting.
    QTest::newRow("mistyped keys read as defaults")
        << QByteArray(R"({"connected":"no","state":5,"enroll":{"state":"enrolled","number":"230"},"wg":{"vpnAlive":"yes"}})")
        << int(client::Connecting) << true << true << true << 0 << "" << false;
    QTest::newRow("unknown word, unbound")
        << QByteArray(R"({"state":"?","enroll":{"state":"unenrolled"}})")
        << int(client::Unbound) << true << false << true << 0 << "" << false;
    QTest::newRow("radio path to a router")
        << QByteArray(R"({"state":"connected","enroll":{"state":"enrolled","number":230},"boards":[{"prefix":"192.168.2.0/24","path":"vpn"},{"prefix":"192.168.3.0/24","path":"radio"}]})")
        << int(client::Connected) << true << true << true << 230 << "" << true;
    QTest::newRow("radio only to no router LAN")
        << QByteArray(R"({"state":"connected","enroll":{"state":"enrolled","number":230},"boards":[{"prefix":"172.16.5.0/24","path":"radio"},{"prefix":"192.168.2.0/24","path":"vpn"}]})")
        << int(client::Connected) << true << true << true << 230 << "" << false;
    // clang-format on
}

void TstClientState::summarize() {
    QFETCH(QByteArray, status);
    QFETCH(int, state);
    QFETCH(bool, hasStatus);
    QFETCH(bool, enrolled);
    QFETCH(bool, wantConnected);
    QFETCH(int, number);
    QFETCH(QString, error);
    QFETCH(bool, radioPath);
    const QJsonDocument doc = QJsonDocument::fromJson(status);
    // A typing error in a row's JSON would give an empty object and be tested as "{}", so it has
    // to fail here first.
    QVERIFY(doc.isObject());
    const client::Summary s = client::summarize(doc.object());
    QCOMPARE(int(s.state), state);
    QCOMPARE(s.hasStatus, hasStatus);
    QCOMPARE(s.enrolled, enrolled);
    QCOMPARE(s.wantConnected, wantConnected);
    QCOMPARE(s.number, number);
    QCOMPARE(s.error, error);
    QCOMPARE(s.radioPath, radioPath);
    // The standby fields must stay at their defaults in the other states. Their values in Standby
    // are checked by standbyFields.
    if (s.state != client::Standby) {
        QCOMPARE(s.standbyRouter, 0);
        QVERIFY(s.gateway.isEmpty());
        QVERIFY(s.hostname.isEmpty());
    }
}

// Without a gateway key the address is built from the router number: router 12 gives 192.168.12.1.
void TstClientState::standbyFields_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("router");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("hostname");
    // clang-format off
    QTest::newRow("no gateway: the router's own")
        << QByteArray(R"({"state":"standby","enroll":{"state":"enrolled","number":201},"standby":{"router":12,"hostname":"board-12","iface":"eth0"}})")
        << 12 << "192.168.12.1" << "board-12";
    QTest::newRow("gateway given")
        << QByteArray(R"({"state":"standby","enroll":{"state":"enrolled","number":201},"standby":{"router":12,"gateway":"192.168.12.254","hostname":"h"}})")
        << 12 << "192.168.12.254" << "h";
    // The standby object is ignored unless the resulting state is Standby.
    QTest::newRow("same object under connected")
        << QByteArray(R"({"state":"connected","enroll":{"state":"enrolled","number":201},"standby":{"router":12,"hostname":"board-12"}})")
        << 0 << "" << "";
    QTest::newRow("standby word without object")
        << QByteArray(R"({"state":"standby","enroll":{"state":"enrolled","number":201}})")
        << 0 << "" << "";
    // clang-format on
}

void TstClientState::standbyFields() {
    QFETCH(QByteArray, status);
    QFETCH(int, router);
    QFETCH(QString, gateway);
    QFETCH(QString, hostname);
    const client::Summary s = client::summarize(QJsonDocument::fromJson(status).object());
    QCOMPARE(s.standbyRouter, router);
    QCOMPARE(s.gateway, gateway);
    QCOMPARE(s.hostname, hostname);
}

void TstClientState::paths_data() {
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<Paths>("expected");
    QTest::newRow("no boards") << QByteArray("{}") << Paths{};
    QTest::newRow("boards not an array") << QByteArray(R"({"boards":{"prefix":"x"}})") << Paths{};
    // Two of the nine elements survive. Dropped are the prefix outside 192.168, the empty path,
    // the missing path, the three elements that are not objects, and the prefix with a /25 mask.
    QTest::newRow("mixed") << QByteArray(R"({"boards":[{"prefix":"192.168.2.0/24","path":"radio"},
                      {"prefix":"192.168.3.0/24","path":"vpn"},
                      {"prefix":"10.0.0.0/24","path":"vpn"},
                      {"prefix":"192.168.4.0/24","path":""},
                      {"prefix":"192.168.5.0/24"},
                      "192.168.6.0/24", 7, null,
                      {"prefix":"192.168.8.0/25","path":"radio"}]})")
                           << Paths{{"192.168.2.0/24", "radio"}, {"192.168.3.0/24", "vpn"}};
    // A prefix is a key in the result, so a duplicate overwrites the value before it.
    QTest::newRow("later element replaces earlier")
        << QByteArray(
               R"({"boards":[{"prefix":"192.168.2.0/24","path":"radio"},{"prefix":"192.168.2.0/24","path":"vpn"}]})")
        << Paths{{"192.168.2.0/24", "vpn"}};
}

void TstClientState::paths() {
    QFETCH(QByteArray, status);
    // The alias is needed here: the comma in QHash<QString, QString> would split the macro's
    // arguments.
    QFETCH(Paths, expected);
    const QJsonDocument doc = QJsonDocument::fromJson(status);
    QVERIFY(doc.isObject());
    QCOMPARE(client::paths(doc.object()), expected);
}

void TstClientState::ringColor_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("unbound") << int(client::Unbound) << theme::textLo;
    QTest::newRow("waiting") << int(client::Waiting) << theme::warning;
    QTest::newRow("disconnected") << int(client::Disconnected) << theme::textMid;
    QTest::newRow("standby") << int(client::Standby) << theme::info;
    QTest::newRow("connecting") << int(client::Connecting) << theme::accent;
    QTest::newRow("connected") << int(client::Connected) << theme::success;
    QTest::newRow("error") << int(client::Error) << theme::danger;
    // Numbers outside the enumeration get the same colour as Unbound, so a caller always has
    // something to paint.
    QTest::newRow("out of range") << 42 << theme::textLo;
    QTest::newRow("negative") << -1 << theme::textLo;
}

void TstClientState::ringColor() {
    QFETCH(int, state);
    QFETCH(QColor, colour);
    QCOMPARE(client::ringColor(client::State(state)), colour);
}

// The tests need no window, and QColor is a plain value type, so a QCoreApplication is enough. The
// moc include below must stay, since the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TstClientState)
#include "tst_clientstate.moc"
