#!/bin/sh
# Installs what is missing, builds the programs in build/ and starts the helper in this terminal.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELMOR_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"
if [ -x build/helper/qelmor-client-helper ]; then
    echo "Starting build/helper/qelmor-client-helper: type JSON commands, one per line." >&2
    exec build/helper/qelmor-client-helper "$@"
fi
echo "Built the core library in build/core/; the programs are not there yet." >&2
