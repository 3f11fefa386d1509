// The helper's output path: one status event a second, about 42 KB once a mesh has 200 boards and
// 200 installed routes, written through protocol::encode.
#include "core/protocol.h"

#include <benchmark/benchmark.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

using namespace qelmor;

namespace {

// Builds a dotted address without checking the octets: a caller that passes 256 or more gets text
// that is no IPv4 address.
QString dotted(int a, int b, int c, int d) {
    return QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
}

// Shaped like Engine::statusJson(): a few scalars, the enrolment and tunnel objects, 200 board
// decisions of seven keys each and 200 route strings.
QJsonObject statusLike() {
    // The arrays grow in the same loop, so route i names the same LAN prefix as board i.
    QJsonArray boards;
    QJsonArray routes;
    for (int i = 0; i < 200; ++i) {
        const int hi = 16 + i / 250;
        const int lo = i % 250;
        // Indexes divisible by three take the VPN, 67 of the 200, and have an empty "via"; the
        // other 133 carry a gateway address, so the text mixes both shapes.
        const bool radio = i % 3 != 0;
        boards.append(QJsonObject{
            {QLatin1String("prefix"), dotted(10, hi, lo, 0) + QLatin1String("/24")},
            {QLatin1String("path"), radio ? QStringLiteral("radio") : QStringLiteral("vpn")},
            {QLatin1String("via"), radio ? dotted(172, 30, lo, 1) : QString()},
            {QLatin1String("neighbour"), QStringLiteral("fe80::%1:ff:fe%2:%3")
                                             .arg(0x200 + i, 0, 16)
                                             .arg(i % 256, 2, 16, QLatin1Char('0'))
                                             .arg(0x1000 + i * 7, 0, 16)},
            {QLatin1String("radioMetric"), radio ? 96 + i % 400 : 65535},
            {QLatin1String("vpnMetric"), 300 + i % 7},
            {QLatin1String("lastSwitchAgoMs"), double(1000 + qint64(i) * 60013)}});
        routes.append(dotted(10, hi, lo, 0) + QLatin1String("/24 via ") + dotted(172, 30, lo, 1) +
                      QStringLiteral(" if 3 metric %1").arg(100 + i % 5));
    }
    // The serial holds a letter outside ASCII, so the encoder also meets a character that takes
    // two bytes in UTF-8.
    const QJsonObject enroll{{QLatin1String("state"), QStringLiteral("enrolled")},
                             {QLatin1String("serial"), QStringLiteral("QX-20417-K\u00fcche")},
                             {QLatin1String("server"), QStringLiteral("https://enroll.example/")},
                             {QLatin1String("number"), 417},
                             {QLatin1String("reported"), true}};
    // The byte counters lie above 2^31 and are given as doubles, which hold whole numbers exactly
    // up to 2^53.
    const QJsonObject wg{{QLatin1String("up"), true},
                         {QLatin1String("ifname"), QStringLiteral("qelmor0")},
                         {QLatin1String("handshakeAgeSec"), 17},
                         {QLatin1String("rx"), double(1234567890123)},
                         {QLatin1String("tx"), double(98765432109)},
                         {QLatin1String("probeRttMs"), 23}};
    return QJsonObject{{QLatin1String("evt"), QStringLiteral("status")},
                       {QLatin1String("version"), QStringLiteral("1.4.0")},
                       {QLatin1String("connected"), true},
                       {QLatin1String("state"), QStringLiteral("connected")},
                       {QLatin1String("enroll"), enroll},
                       {QLatin1String("wg"), wg},
                       {QLatin1String("boards"), boards},
                       {QLatin1String("routes"), routes}};
}

void BM_EncodeStatus(benchmark::State& state) {
    // Built once before the loop, so the timing covers the encoding and the life of its buffer,
    // not the making of the JSON tree.
    const QJsonObject status = statusLike();
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray line = protocol::encode(status);
        // The input never changes, so the size from the last pass stands for every pass.
        bytes = line.size();
        benchmark::DoNotOptimize(line.constData());
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_EncodeStatus)->Unit(benchmark::kMicrosecond);

// What encode() replaced, for comparison on the same machine.
void BM_EncodeStatusQtCompact(benchmark::State& state) {
    // The same input as BM_EncodeStatus; a different one would make the two results incomparable.
    const QJsonObject status = statusLike();
    qsizetype bytes = 0;
    for (auto _ : state) {
        QByteArray line = QJsonDocument(status).toJson(QJsonDocument::Compact);
        // Appended inside the loop, so the newline's cost is timed and its byte is counted.
        line.append('\n');
        bytes = line.size();
        benchmark::DoNotOptimize(line.constData());
    }
    state.counters["bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}
BENCHMARK(BM_EncodeStatusQtCompact)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
