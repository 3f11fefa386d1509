#!/bin/sh
# Builds the fuzz targets in BUILD_DIR and runs every one of them for SECONDS, all at once, each on a
# scratch copy of its seeds (fuzz/corpus/<target>/ and fuzz/regressions/<target>/), with the
# dictionary fuzz/<target>.dict when there is one; the checkout is never written to. Fails when a
# target finds a crash and names the input it kept.
#   sh fuzz/run.sh BUILD_DIR SECONDS
set -eu
if [ $# -ne 2 ]; then
    echo "usage: sh fuzz/run.sh BUILD_DIR SECONDS" >&2
    exit 2
fi
cd "$(dirname "$0")/.."
src=$(pwd)/fuzz
build=$1
seconds=$2

CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$src" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)"
build=$(cd "$build" && pwd)

: "${ASAN_OPTIONS:=detect_leaks=1:abort_on_error=0}"
: "${UBSAN_OPTIONS:=print_stacktrace=1:halt_on_error=1}"
export ASAN_OPTIONS UBSAN_OPTIONS

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qelmor-fuzz.XXXXXX")
pids=""
cleanup() {
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Crash inputs outlive the scratch directory: they go to BUILD_DIR/artifacts/<target>/.
artifacts=$build/artifacts
rm -rf "$artifacts"

targets=""
for file in "$src"/fuzz_*.cpp; do
    [ -e "$file" ] || continue
    name=$(basename "$file" .cpp)
    targets="$targets $name"
    mkdir -p "$scratch/$name/corpus" "$artifacts/$name"
    for seeds in "$src/corpus/$name" "$src/regressions/$name"; do
        if [ -d "$seeds" ]; then
            find "$seeds" -maxdepth 1 -type f -exec cp {} "$scratch/$name/corpus/" \;
        fi
    done
    (
        cd "$scratch/$name"
        set --
        if [ -f "$src/$name.dict" ]; then
            set -- "-dict=$src/$name.dict"
        fi
        exec "$build/$name" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
            -print_final_stats=1 -artifact_prefix="$artifacts/$name/" "$@" corpus
    ) \
        >"$scratch/$name.log" 2>&1 &
    pids="$pids $!"
    eval "pid_$name=\$!"
done

failed=0
for name in $targets; do
    eval "pid=\$pid_$name"
    if wait "$pid"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$name.log")
        echo "fuzz: $name: ok (${runs:-?} runs in ${seconds}s)"
    else
        failed=1
        echo "fuzz: $name: FAILED" >&2
        tail -n 60 "$scratch/$name.log" >&2
        for kept in "$artifacts/$name"/*; do
            [ -e "$kept" ] || continue
            echo "fuzz: $name: crash input kept at $kept" >&2
            echo "fuzz: keep it as a regression: cp '$kept' fuzz/regressions/$name/" >&2
        done
    fi
done
pids=""
exit "$failed"
