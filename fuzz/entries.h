#pragma once

// Entry code of the fuzz targets, shared with the unit test that replays kept inputs, so that a
// crash found once stays covered in the ordinary test run without libFuzzer.

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace fuzzentry {

// Runs one input through the code under test and returns what went wrong, empty when nothing
// did. Memory faults and undefined behaviour are left to the sanitizers.
using Entry = QString (*)(const QByteArray& input);

QString lines(const QByteArray& input);    // entry_lines.cpp
QString wgconfig(const QByteArray& input); // entry_wgconfig.cpp
QString packet(const QByteArray& input);   // entry_packet.cpp

struct Target {
    const char* name; // fuzz/<name>.cpp, seeds in fuzz/corpus/<name>/, fuzz/regressions/<name>/
    Entry entry;
};

// One row per fuzz/fuzz_*.cpp.
inline constexpr Target kTargets[] = {
    {"fuzz_lines", lines},
    {"fuzz_wgconfig", wgconfig},
    {"fuzz_packet", packet},
};

// The body of LLVMFuzzerTestOneInput: a finding aborts, so that libFuzzer keeps the input.
inline int runForFuzzer(Entry entry, const uint8_t* data, size_t size) {
    const QString problem = entry(
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "fuzz finding: %s\n", problem.toUtf8().constData());
        std::abort();
    }
    return 0;
}

} // namespace fuzzentry
