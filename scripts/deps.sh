#!/bin/sh
# Installs the Debian packages that building and testing need; does nothing when all are there.
set -eu

build="cmake ninja-build g++ pkg-config qt6-base-dev libsodium-dev qt6-tools-dev qt6-tools-dev-tools
       qt6-l10n-tools fonts-dejavu-core"
test="clang clang-format-14 libclang-rt-14-dev libbenchmark-dev iproute2 util-linux procps
      python3 dbus-daemon wireguard-tools wireguard-go babeld xvfb xauth x11-utils signify-openbsd
      unzip trayer nodejs desktop-file-utils libxml2-utils xdotool imagemagick openssl dpkg-dev
      lintian qt6-translations-l10n"

case "${1:-test}" in
    build) wanted="$build" ;;
    *) wanted="$build $test" ;;
esac

missing=""
for p in $wanted; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null)" != installed ]; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing (run as root to install them)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
echo "installing:$missing"
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
