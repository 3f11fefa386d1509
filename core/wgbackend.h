#pragma once

// What the device layer's two backends share: small system helpers, and the calls each backend
// offers to the five wg_* functions, which choose between them.

#include "wgdevice.h"

#include <net/if.h>
#include <poll.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qelmor::wg::detail {

constexpr int kIoTimeoutMs = 2000;

// glibc's own wrappers lack C linkage for C++ here.
inline int pidfdOpen(pid_t pid, unsigned flags) {
    return static_cast<int>(syscall(SYS_pidfd_open, pid, flags));
}

inline int pidfdSignal(int pidfd, int sig) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

inline bool validName(const char* name) {
    if (!name)
        return false;
    const size_t n = strnlen(name, IFNAMSIZ);
    if (n == 0 || n >= IFNAMSIZ || !strcmp(name, ".") || !strcmp(name, ".."))
        return false;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == ':' || c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

inline int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

inline int remainingMs(int64_t deadline) {
    const int64_t left = deadline - monotonicMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

inline void sleepMs(int ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

inline bool isZero(const uint8_t* p, size_t n) {
    uint8_t acc = 0;
    for (size_t i = 0; i < n; ++i)
        acc |= p[i];
    return acc == 0;
}

// A growing byte buffer for messages that may carry keys: every storage it gives up is wiped.
class SecretBuffer {
public:
    SecretBuffer() = default;
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    ~SecretBuffer() { release(); }

    char* data() { return m_data; }
    const char* data() const { return m_data; }
    size_t size() const { return m_size; }

    void append(const void* p, size_t n) {
        reserve(m_size + n);
        memcpy(m_data + m_size, p, n);
        m_size += n;
    }
    void append(const char* s) { append(s, strlen(s)); }
    // Grows with zeros.
    void resize(size_t n) {
        reserve(n);
        if (n > m_size)
            memset(m_data + m_size, 0, n - m_size);
        m_size = n;
    }
    // Makes room for n bytes without keeping the old content.
    void discardTo(size_t n) {
        if (n > m_cap) {
            release();
            m_data = new char[n]();
            m_cap = n;
        } else if (m_data) {
            sodium_memzero(m_data, m_cap);
        }
        m_size = n;
    }

private:
    void reserve(size_t n) {
        if (n <= m_cap)
            return;
        size_t cap = m_cap ? m_cap : 256;
        while (cap < n)
            cap *= 2;
        char* next = new char[cap]();
        if (m_size)
            memcpy(next, m_data, m_size);
        const size_t keep = m_size;
        release();
        m_data = next;
        m_cap = cap;
        m_size = keep;
    }
    void release() {
        if (m_data) {
            sodium_memzero(m_data, m_cap);
            delete[] m_data;
        }
        m_data = nullptr;
        m_cap = 0;
        m_size = 0;
    }

    char* m_data = nullptr;
    size_t m_cap = 0;
    size_t m_size = 0;
};

class Fd {
public:
    explicit Fd(int fd = -1)
        : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1) {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    void release() { m_fd = -1; }

private:
    int m_fd;
};

// Waits until the process behind pidfd has ended; false when it still runs after timeoutMs.
inline bool waitExit(int pidfd, int timeoutMs) {
    const int64_t deadline = monotonicMs() + timeoutMs;
    for (;;) {
        pollfd p{pidfd, POLLIN, 0};
        const int r = poll(&p, 1, remainingMs(deadline));
        if (r > 0)
            return true;
        if (r == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

inline void appendPeer(wg_device* dev, wg_peer* peer) {
    if (dev->last_peer)
        dev->last_peer->next_peer = peer;
    else
        dev->first_peer = peer;
    dev->last_peer = peer;
}

// The kernel's WireGuard over generic netlink; links over rtnetlink.
namespace kernel {
// -EOPNOTSUPP when the kernel has no WireGuard.
int addDevice(const char* name);
int setDevice(const wg_device* device);
int getDevice(wg_device** device, const char* name);
// Deletes the link of that name, whichever backend made it.
int deleteLink(const char* name);
} // namespace kernel

// The userspace implementation, over its control socket.
namespace userspace {
// -EOPNOTSUPP when the program is not installed.
int addDevice(const char* name);
// *handled is false when no server of ours serves the name: the kernel's device is meant.
int setDevice(const wg_device* device, bool* handled);
int getDevice(wg_device** device, const char* name, bool* handled);
// Before the link goes: forgets the server and gives its process as a pidfd (or -1).
int detach(const char* name);
// After the link went: ends that process and removes its socket.
void finish(int pidfd, const char* name);
} // namespace userspace

} // namespace qelmor::wg::detail
