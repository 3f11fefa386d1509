// One status object applied to the Connection and Reserve tabs, as the main window does for
// every status event: 20 babel neighbours, 200 boards.

#include "ConnectTab.h"
#include "ReserveTab.h"

#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QStandardPaths>
#include <QTableWidget>

#include <benchmark/benchmark.h>

namespace {

// Both variants have the same rows and keys, and the values move with variant: neighbour 6 goes
// from rxcost 102 to 96, and its last Hello from 1000 to 2000 ms ago.
QJsonObject status(int variant) {
    QJsonArray candidates;
    for (int i = 0; i < 3; ++i)
        candidates.append(QJsonObject{{"index", 2 + i},
                                      {"name", QStringLiteral("enp%1s0").arg(i)},
                                      {"description", "Ethernet controller"},
                                      {"up", true},
                                      {"internet", i == 0},
                                      {"heard", i == 2}});
    QJsonArray neighbours;
    for (int i = 0; i < 20; ++i)
        neighbours.append(
            QJsonObject{{"address", QStringLiteral("fe80::2c0:ffee:fe00:%1").arg(i + 2)},
                        {"ifindex", 4},
                        {"reach", i % 3 == 0 ? "fffe" : "ffff"},
                        {"rxcost", 96 + (variant + i) % 7},
                        {"helloIntervalMs", 4000},
                        {"lastHelloAgoMs", 1000.0 * ((variant + i) % 5)},
                        {"routes", 1 + i % 4},
                        {"nextHop", QStringLiteral("172.16.0.%1").arg(i + 2)}});
    QJsonArray boards;
    // Even boards go by radio with a next hop, odd ones by vpn with an empty one. The third octet
    // runs from 2 to 199 and starts again, so boards 198 and 199 repeat the prefixes of 0 and 1.
    for (int n = 0; n < 200; ++n)
        boards.append(QJsonObject{{"prefix", QStringLiteral("192.168.%1.0/24").arg(2 + n % 198)},
                                  {"path", n % 2 == 0 ? "radio" : "vpn"},
                                  {"via", n % 2 == 0 ? "172.16.0.9" : ""},
                                  {"neighbour", "fe80::2c0:ffee:fe00:9"},
                                  {"radioMetric", 96 + (variant + n) % 200},
                                  {"vpnMetric", 256},
                                  {"lastSwitchAgoMs", -1.0}});
    // The byte counters are written as doubles, as JSON numbers are; 5.6e9 would not fit a 32-bit
    // integer.
    return QJsonObject{
        {"version", "0.2.3"},
        {"os", "Debian GNU/Linux 12 (bookworm)"},
        {"connected", true},
        {"state", "connected"},
        {"enroll", QJsonObject{{"state", "enrolled"}, {"number", 201}, {"endpoint", "vpn:51820"}}},
        {"wg", QJsonObject{{"up", true},
                           {"address", "10.0.0.201/32"},
                           {"endpoint", "198.51.100.2:51820"},
                           {"handshakeAgeSec", 10 + variant},
                           {"rx", 5.6e9 + variant * 4096.0},
                           {"tx", 7.3e8 + variant * 1024.0},
                           {"vpnAlive", true},
                           {"probeRttMs", 40 + variant % 3},
                           {"probeReplies", 100 + variant}}},
        {"radio", QJsonObject{{"mode", "auto"},
                              {"nic", "enp2s0"},
                              {"nicIndex", 4},
                              {"address", "172.16.0.201/24"},
                              {"candidates", candidates},
                              {"neighbours", neighbours}}},
        {"boards", boards},
        {"routes", QJsonArray()}};
}

// Needs a QApplication, so it is built inside the benchmarks and not as a global. The tabs are
// shown and their first events run here, so that opening costs stay out of the timed loops.
struct Tabs {
    ConnectTab connect{QStringLiteral("bench"), nullptr};
    ReserveTab reserve;
    Tabs() {
        connect.show();
        reserve.show();
        QCoreApplication::processEvents();
    }
    // Both updates run straight through without the event loop; what they post waits until
    // processEvents() is called.
    void apply(const QJsonObject& s) {
        connect.updateStatus(s);
        reserve.updateStatus(s);
    }
};

// Every status differs from the one before: ages, costs, metrics, counters.
void BM_ApplyChangingStatus(benchmark::State& state) {
    Tabs tabs;
    const QJsonObject a = status(0);
    const QJsonObject b = status(1);
    // The two objects are built beforehand, so making the JSON is not timed. The first pass
    // applies b to tabs that have had no status yet.
    bool flip = false;
    for (auto _ : state) {
        tabs.apply(flip ? a : b);
        flip = !flip;
    }
    // Events left by the loop are handled here, untimed, so the gap to the next benchmark is the
    // event loop's share.
    QCoreApplication::processEvents();
}
BENCHMARK(BM_ApplyChangingStatus)->Unit(benchmark::kMicrosecond);

// The same, with the event loop run after each status: layouts, the header's column sizing and
// the paints the changes caused (offscreen platform).
void BM_ApplyChangingStatusAndPaint(benchmark::State& state) {
    Tabs tabs;
    const QJsonObject a = status(0);
    const QJsonObject b = status(1);
    bool flip = false;
    for (auto _ : state) {
        tabs.apply(flip ? a : b);
        QCoreApplication::processEvents();
        flip = !flip;
    }
}
BENCHMARK(BM_ApplyChangingStatusAndPaint)->Unit(benchmark::kMicrosecond);

// The same status again: nothing may be written.
void BM_ApplyUnchangedStatus(benchmark::State& state) {
    Tabs tabs;
    const QJsonObject s = status(0);
    // Fills the tabs and lets the events settle before any signal is connected, since this first
    // write is expected.
    tabs.apply(s);
    QCoreApplication::processEvents();
    int writes = 0;
    const auto count = [&writes] { ++writes; };
    QObject::connect(tabs.reserve.neighbourTable->model(), &QAbstractItemModel::dataChanged, count);
    QObject::connect(tabs.reserve.nicCombo->model(), &QAbstractItemModel::dataChanged, count);
    QObject::connect(tabs.reserve.nicCombo->model(), &QAbstractItemModel::rowsInserted, count);
    QObject::connect(tabs.reserve.nicCombo, &QComboBox::currentIndexChanged, count);
    // A QLabel has no signal for a text change, so the texts are compared before and after. A text
    // changed and put back is not seen, and both labels together add at most one write.
    const QString line = tabs.reserve.stateLabel->text();
    const QString title = tabs.connect.titleLabel->text();
    for (auto _ : state)
        tabs.apply(s);
    if (tabs.reserve.stateLabel->text() != line || tabs.connect.titleLabel->text() != title)
        ++writes;
    state.counters["writes"] = writes;
    if (writes != 0)
        state.SkipWithError("an unchanged status wrote to the widgets");
}
BENCHMARK(BM_ApplyUnchangedStatus)->Unit(benchmark::kMicrosecond);

} // namespace

// A main of its own because widgets need a QApplication before any benchmark runs.
int main(int argc, char** argv) {
    // The platform is picked in the QApplication constructor, so this comes first. A value already
    // set is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The Connection tab reads the name settings: not the real user's.
    QStandardPaths::setTestModeEnabled(true);
    benchmark::Initialize(&argc, argv);
    // The tabs are first built inside this call, after the test mode is on.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
