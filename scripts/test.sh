#!/bin/sh
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer, and runs
# every test. Safe to run again: it reuses the build tree in build-test/.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh test
sh scripts/check-format.sh
jobs=$(nproc)

cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DQELMOR_SANITIZE=ON -DQELMOR_BUILD_BENCH=ON
cmake --build build-test -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$(pwd)/tests/support/lsan.supp:print_suppressions=0"
ctest --test-dir build-test -j "$jobs" --output-on-failure --timeout 600 "$@"

if [ -f fuzz/CMakeLists.txt ]; then
    sh fuzz/run.sh build-fuzz 30
fi
