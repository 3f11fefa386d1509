#pragma once

// Our own small WireGuard device layer: five calls that create, program, read and delete a
// WireGuard interface. It drives the kernel's WireGuard over generic netlink when the kernel has
// it, and otherwise the userspace implementation /usr/bin/wireguard-go over its control socket.

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qelmor::wg {

enum : uint32_t {
    WGDEVICE_REPLACE_PEERS = 1u << 0,
    WGDEVICE_HAS_PRIVATE_KEY = 1u << 1,
};

enum : uint32_t {
    WGPEER_REPLACE_ALLOWEDIPS = 1u << 0,
    WGPEER_HAS_PUBLIC_KEY = 1u << 1,
    WGPEER_HAS_PRESHARED_KEY = 1u << 2,
    WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL = 1u << 3,
};

struct wg_allowedip {
    uint16_t family = 0; // AF_INET or AF_INET6
    union {
        in_addr ip4;
        in6_addr ip6;
    };
    uint8_t cidr = 0;
    wg_allowedip* next_allowedip = nullptr;
    wg_allowedip()
        : ip6() {}
};

struct wg_peer {
    uint32_t flags = 0;
    uint8_t public_key[32] = {};
    uint8_t preshared_key[32] = {};
    union {
        sockaddr addr;
        sockaddr_in addr4;
        sockaddr_in6 addr6;
    } endpoint;
    timespec last_handshake_time = {};
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    uint16_t persistent_keepalive_interval = 0;
    wg_allowedip* first_allowedip = nullptr;
    wg_allowedip* last_allowedip = nullptr;
    wg_peer* next_peer = nullptr;
    wg_peer()
        : endpoint() {}
};

struct wg_device {
    char name[16] = {}; // IFNAMSIZ, terminated
    uint32_t ifindex = 0;
    uint32_t flags = 0;
    uint8_t private_key[32] = {};
    wg_peer* first_peer = nullptr;
    wg_peer* last_peer = nullptr;
};

// 0 when created, -EEXIST when it exists, -EOPNOTSUPP with no WireGuard at all, else -errno.
int wg_add_device(const char* name);
// 0 or -errno. The structure is not kept.
int wg_set_device(wg_device* device);
// 0 or more with *device allocated (free it with wg_free_device), negative otherwise.
int wg_get_device(wg_device** device, const char* name);
void wg_free_device(wg_device* device);
// 0 or -errno; for the userspace implementation this also ends its process.
int wg_del_device(const char* name);

} // namespace qelmor::wg
