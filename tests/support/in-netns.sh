#!/bin/sh
# Runs one test binary as root in a private network and mount namespace: it sees only the links
# it makes, /sys shows its own namespace, and the namespaces it adds under /run/netns and the
# control sockets under /run/wireguard vanish with it instead of leaking onto the machine.
# Whatever the test left running in those namespaces (a daemon after a crash) is ended after it.
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
exec unshare --net --mount --propagation private -- /bin/sh -c '
    mount -t sysfs sysfs /sys &&
    mkdir -p /run/netns /run/wireguard &&
    mount -t tmpfs -o mode=0755 tmpfs /run/netns &&
    mount -t tmpfs -o mode=0755 tmpfs /run/wireguard &&
    ip link set lo up || exit 1
    "$@"
    rc=$?
    ours=" $(stat -L -c %i /proc/self/ns/net)"
    for ns in /run/netns/*; do
        [ -e "$ns" ] && ours="$ours $(stat -L -c %i "$ns")"
    done
    for p in /proc/[0-9]*; do
        pid=${p#/proc/}
        [ "$pid" = $$ ] && continue
        ino=$(stat -L -c %i "$p/ns/net" 2>/dev/null) || continue
        case "$ours " in *" $ino "*) kill -9 "$pid" 2>/dev/null ;; esac
    done
    exit $rc' in-netns "$@"
