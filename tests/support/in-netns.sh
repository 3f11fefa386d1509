#!/bin/sh
# Runs one test binary as root in a private network and mount namespace: it sees only the links
# it makes, /sys shows its own namespace, and the namespaces it adds under /run/netns and the
# control sockets under /run/wireguard vanish with it instead of leaking onto the machine.
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
exec unshare --net --mount --propagation private -- /bin/sh -c '
    mount -t sysfs sysfs /sys &&
    mkdir -p /run/netns /run/wireguard &&
    mount -t tmpfs -o mode=0755 tmpfs /run/netns &&
    mount -t tmpfs -o mode=0755 tmpfs /run/wireguard &&
    ip link set lo up &&
    exec "$@"' in-netns "$@"
