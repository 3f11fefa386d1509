#!/bin/sh
# Captures real status objects of the engine (unbound, claiming, waiting, connected, standby,
# disconnected, error) into tests/client/fixtures/status/, which the client's drift guard
# (tests/client/tst_statusfixtures.cpp) reads. Run it again on purpose whenever the engine's status
# object changes, and commit the new fixtures with the guard's table. Needs root: the helper runs
# in the field network bench inside a private network namespace.
#   sh scripts/capture-status.sh [BUILD_DIR]    (default build-test, configured by scripts/test.sh)
set -eu
cd "$(dirname "$0")/.."
build=${1:-build-test}
[ -d "$build" ] || { echo "no build tree $build: run scripts/test.sh first" >&2; exit 1; }
cmake --build "$build" --target qelmor-test-capture-status qelmor-client-helper
sh tests/support/in-netns.sh "$build/tests/client/qelmor-test-capture-status" \
    tests/client/fixtures/status
