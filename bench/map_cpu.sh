#!/bin/sh
# CPU use of a connected, visible typical network map over 10 s on an X server of its own.
# Usage: sh bench/map_cpu.sh [build dir, default build-release] [seconds, default 10]
set -eu
build=${1:-build-release}
seconds=${2:-10}
QT_QPA_PLATFORM=xcb exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
    "$build/bench/bench_map" --cpu "$seconds"
