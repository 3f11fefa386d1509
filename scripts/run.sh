#!/bin/sh
# Installs what is missing, builds the programs in build/ and starts the client on a desktop, or
# the helper in this terminal where there is no display.
set -eu
cd "$(dirname "$0")/.."
sh scripts/deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQELMOR_BUILD_TESTS=OFF
cmake --build build -j "$(nproc)"
helper=build/helper/qelmor-client-helper
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x build/client/qelmor-client ]; then
    echo "Starting build/client/qelmor-client (helper: $helper)." >&2
    QELMOR_CLIENT_HELPER="${QELMOR_CLIENT_HELPER:-$PWD/$helper}" exec build/client/qelmor-client "$@"
fi
echo "No display: starting $helper here; type JSON commands, one per line" >&2
echo "(for example {\"cmd\":\"start\",\"id\":1}); run the client on a desktop with" >&2
echo "  QELMOR_CLIENT_HELPER=$PWD/$helper $PWD/build/client/qelmor-client" >&2
exec "$helper" "$@"
