// The kernel backend: WireGuard devices over generic netlink, links over rtnetlink.

#include "wgbackend.h"

#include <linux/genetlink.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace qelmor::wg::detail {

namespace {

// ---------------------------------------------------------------------------------------------
// Netlink

class NlMessage {
public:
    // Only the type and flags are known at this point. Length and sequence number stay zero until
    // finish(), so a message must pass through it before it is sent; NlSocket::transact does that.
    NlMessage(uint16_t type, uint16_t flags) {
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        m_buf.append(&h, sizeof h);
    }
    // For the fixed header that follows nlmsghdr (ifinfomsg or genlmsghdr). It has to come before
    // the first attribute, because the kernel looks for attributes at a fixed offset behind it.
    void put(const void* p, size_t n) {
        m_buf.append(p, n);
        pad();
    }
    // nla_len counts the 4-byte attribute header and the payload but not the padding. A uint16_t
    // gives nla_len 6 and still takes 8 bytes in the buffer, so the next attribute starts on a
    // 4-byte boundary.
    void attr(uint16_t type, const void* p, size_t n) {
        nlattr a{};
        a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + n);
        a.nla_type = type;
        m_buf.append(&a, sizeof a);
        if (n)
            m_buf.append(p, n);
        pad();
    }
    void attrU8(uint16_t type, uint8_t v) { attr(type, &v, sizeof v); }
    void attrU16(uint16_t type, uint16_t v) { attr(type, &v, sizeof v); }
    void attrU32(uint16_t type, uint32_t v) { attr(type, &v, sizeof v); }
    void attrString(uint16_t type, const char* s) { attr(type, s, strlen(s) + 1); }
    // Writes an empty attribute whose length endNest() fills in later. It returns an offset and
    // not a pointer, because appending the children may move the buffer.
    size_t beginNest(uint16_t type) {
        const size_t at = m_buf.size();
        attr(type | NLA_F_NESTED, nullptr, 0);
        return at;
    }
    // The length runs from the nest's own header to the current end of the buffer, so a nest must
    // be closed before any sibling is appended, inner nests first. The value is cut to 16 bits
    // here; kernelSetDevice, whose nests can grow large, checks the total size before sending.
    void endNest(size_t at) {
        const uint16_t len = static_cast<uint16_t>(m_buf.size() - at);
        memcpy(m_buf.data() + at + offsetof(nlattr, nla_len), &len, sizeof len);
    }
    // Stamps length and sequence number; the message is then ready to send.
    void finish(uint32_t seq) {
        const uint32_t len = static_cast<uint32_t>(m_buf.size());
        memcpy(m_buf.data() + offsetof(nlmsghdr, nlmsg_len), &len, sizeof len);
        memcpy(m_buf.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof seq);
    }
    // transact reads these back to decide which kind of message ends the reply.
    uint16_t flags() const {
        uint16_t f;
        memcpy(&f, m_buf.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof f);
        return f;
    }
    const char* data() const { return m_buf.data(); }
    size_t size() const { return m_buf.size(); }

private:
    void pad() {
        const size_t aligned = NLMSG_ALIGN(m_buf.size());
        if (aligned != m_buf.size())
            m_buf.resize(aligned);
    }
    SecretBuffer m_buf;
};

// Walks the attributes in [p, p + len).
template <typename F>
void forEachAttr(const char* p, size_t len, F&& f) {
    // A malformed or truncated attribute ends the walk silently, and what was already delivered
    // stays delivered. Callers therefore can't tell a cut-off list from a complete one.
    while (len >= NLA_HDRLEN) {
        nlattr a;
        memcpy(&a, p, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > len)
            return;
        // The mask strips the nested and byte-order bits, so callers compare plain attribute
        // numbers.
        f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN,
          static_cast<size_t>(a.nla_len - NLA_HDRLEN));
        const size_t step = NLA_ALIGN(a.nla_len);
        // The last attribute may come without its padding. With len 6 and nla_len 6 the step is 8,
        // and subtracting it would wrap the unsigned len to a huge value.
        if (step >= len)
            return;
        p += step;
        len -= step;
    }
}

// Copies instead of casting, since attribute payloads are aligned to 4 bytes only and a uint64_t
// may need 8. A payload that is too short gives the fallback; extra bytes are ignored.
template <typename T>
T readValue(const char* p, size_t len, T fallback = T()) {
    if (len < sizeof(T))
        return fallback;
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// NLMSG_OK and NLMSG_NEXT, with unsigned lengths throughout.
bool nlFits(const nlmsghdr* h, size_t left) {
    // The order matters: nlmsg_len may be read only once a whole header is known to be there. A
    // length below the header size would otherwise keep the loop from advancing properly.
    return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
}

const nlmsghdr* nlNext(const nlmsghdr* h, size_t* left) {
    // The final message may lack padding: with nlmsg_len 37 and 37 bytes left, the aligned step of
    // 40 is cut to 37, so left becomes 0 and nlFits ends the loop.
    const size_t step = std::min<size_t>(NLMSG_ALIGN(h->nlmsg_len), *left);
    *left -= step;
    return reinterpret_cast<const nlmsghdr*>(reinterpret_cast<const char*>(h) + step);
}

// One netlink socket for one request to the kernel, with bounded waits.
class NlSocket {
public:
    // A failure here is kept in m_error and returned by the first transact(), so callers can build
    // the socket and use it without a check in between.
    explicit NlSocket(int protocol) {
        m_fd.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol));
        if (!m_fd.valid()) {
            m_error = -errno;
            return;
        }
        // Milliseconds are split into seconds and microseconds: 2500 would become 2 and 500000.
        // The limit applies to each single send or receive, not to a whole transaction.
        const timeval tv{kIoTimeoutMs / 1000, (kIoTimeoutMs % 1000) * 1000};
        setsockopt(m_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(m_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // nl_pid is left zero, which lets the kernel choose a unique port id for this socket.
        if (bind(m_fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            // errno is saved before the descriptor is closed, as closing may change it.
            m_error = -errno;
            m_fd.reset();
        }
    }
    // Sends msg and reads until its acknowledgement (or the end of a dump). Every other message
    // answering it goes to onMessage, whose first negative result becomes the call's result.
    int transact(NlMessage& msg, const std::function<int(const nlmsghdr*)>& onMessage = {}) {
        if (!m_fd.valid())
            return m_error;
        // Each request on the socket gets its own number, so leftovers from an earlier exchange,
        // such as the family lookup before a set or get, can't be taken for this one's answer.
        const uint32_t seq = ++m_seq;
        msg.finish(seq);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        while (sendto(m_fd.get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                      sizeof kernel) < 0) {
            // With a send timeout set, EAGAIN means that the time ran out, so it is reported as
            // -ETIMEDOUT. The receive calls below do the same.
            if (errno != EINTR)
                return errno == EAGAIN ? -ETIMEDOUT : -errno;
        }

        int result = 0;
        SecretBuffer rx;
        for (;;) {
            // MSG_PEEK leaves the datagram queued and MSG_TRUNC returns its full length. Without
            // this step a reply larger than the buffer would lose its tail in the real read.
            ssize_t n = recv(m_fd.get(), nullptr, 0, MSG_PEEK | MSG_TRUNC);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN ? -ETIMEDOUT : -errno;
            }
            rx.discardTo(static_cast<size_t>(n) < 4096 ? 4096 : static_cast<size_t>(n));
            sockaddr_nl from{};
            socklen_t fromLen = sizeof from;
            n = recvfrom(m_fd.get(), rx.data(), rx.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno == EAGAIN ? -ETIMEDOUT : -errno;
            }
            if (from.nl_pid != 0)
                continue; // only the kernel answers
            size_t left = static_cast<size_t>(n);
            // One datagram can carry several messages, as dumps usually do, so all of them are
            // walked before the next receive.
            for (auto* h = reinterpret_cast<const nlmsghdr*>(rx.data()); nlFits(h, left);
                 h = nlNext(h, &left)) {
                if (h->nlmsg_seq != seq)
                    continue;
                // An acknowledgement is an NLMSG_ERROR with code 0. A kernel error takes
                // precedence; otherwise a negative result from onMessage, if there was one, is
                // returned.
                if (h->nlmsg_type == NLMSG_ERROR) {
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                        return -EPROTO;
                    int err;
                    memcpy(&err, NLMSG_DATA(h), sizeof err);
                    return err < 0 ? err : result;
                }
                if (h->nlmsg_type == NLMSG_DONE) {
                    // The end of a dump can carry a status of its own. One without a payload
                    // counts as success.
                    int err = 0;
                    if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
                        memcpy(&err, NLMSG_DATA(h), sizeof err);
                    return err < 0 ? err : result;
                }
                if (h->nlmsg_type == NLMSG_NOOP || h->nlmsg_type == NLMSG_OVERRUN)
                    continue;
                // After the first failure the callback is no longer called, but reading goes on to
                // the closing message.
                if (onMessage && result >= 0) {
                    const int r = onMessage(h);
                    if (r < 0)
                        result = r;
                }
                // A request with neither flag gets no closing message, so its first reply that
                // isn't part of a multipart series has to end the wait. The requests built in this
                // backend all set one of the two flags.
                if (!(msg.flags() & (NLM_F_ACK | NLM_F_DUMP)) && !(h->nlmsg_flags & NLM_F_MULTI))
                    return result;
            }
        }
    }

private:
    Fd m_fd;
    int m_error = 0;
    uint32_t m_seq = 0;
};

// rtnetlink: create a link of the given kind by name.
int rtnlNewLink(const char* name, const char* kind) {
    NlSocket nl(NETLINK_ROUTE);
    // NLM_F_EXCL makes an existing name fail with -EEXIST instead of changing that link. An
    // unknown kind gives -EOPNOTSUPP, which is the one result that sends wg_add_device to the
    // userspace implementation.
    NlMessage m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    m.put(&ifi, sizeof ifi);
    m.attrString(IFLA_IFNAME, name);
    const size_t info = m.beginNest(IFLA_LINKINFO);
    // The kind goes without its terminator, unlike the interface name: "wireguard" is 9 bytes, so
    // nla_len is 13 and the attribute takes 16 bytes.
    m.attr(IFLA_INFO_KIND, kind, strlen(kind));
    m.endNest(info);
    return nl.transact(m);
}

int rtnlDelLink(const char* name) {
    NlSocket nl(NETLINK_ROUTE);
    NlMessage m(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK);
    // The index stays zero, so the kernel finds the link by the IFLA_IFNAME attribute.
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    m.put(&ifi, sizeof ifi);
    m.attrString(IFLA_IFNAME, name);
    return nl.transact(m);
}

// Generic netlink family id of "wireguard", or a negative errno (-ENOENT: the kernel has none).
int resolveWireguardFamily(NlSocket& nl) {
    // Generic netlink assigns family ids at run time, so set and get look the id up first, on the
    // socket they then use for the real request.
    NlMessage m(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK);
    genlmsghdr g{};
    g.cmd = CTRL_CMD_GETFAMILY;
    g.version = 1;
    m.put(&g, sizeof g);
    m.attrString(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    // Stays in place if the kernel acknowledges without naming an id, so that case looks the same
    // as its own -ENOENT.
    int family = -ENOENT;
    const int r = nl.transact(m, [&](const nlmsghdr* h) {
        const size_t off = NLMSG_LENGTH(GENL_HDRLEN);
        if (h->nlmsg_len < off)
            return 0;
        forEachAttr(reinterpret_cast<const char*>(h) + off, h->nlmsg_len - off,
                    [&](uint16_t type, const char* p, size_t len) {
                        if (type == CTRL_ATTR_FAMILY_ID && len >= sizeof(uint16_t))
                            family = readValue<uint16_t>(p, len);
                    });
        return 0;
    });
    return r < 0 ? r : family;
}

// The errno a kernel-side call gives when the kernel has no WireGuard: like the kernel's own
// answer for a name that is missing or not a WireGuard link.
int noKernelDevice(const char* name) {
    return if_nametoindex(name) ? -EOPNOTSUPP : -ENODEV;
}

// Builds the whole configuration as one message with nested lists, device to peers to allowed IPs,
// and sends it once. The structure is only read.
int kernelSetDevice(const wg_device* dev) {
    NlSocket nl(NETLINK_GENERIC);
    const int family = resolveWireguardFamily(nl);
    if (family == -ENOENT)
        return noKernelDevice(dev->name);
    if (family < 0)
        return family;

    NlMessage m(static_cast<uint16_t>(family), NLM_F_REQUEST | NLM_F_ACK);
    genlmsghdr g{};
    g.cmd = WG_CMD_SET_DEVICE;
    g.version = WG_GENL_VERSION;
    m.put(&g, sizeof g);
    m.attrString(WGDEVICE_A_IFNAME, dev->name);
    // The flag bits of wg_device and wg_peer are this layer's own, so they are translated to the
    // kernel's and not passed through.
    m.attrU32(WGDEVICE_A_FLAGS,
              (dev->flags & WGDEVICE_REPLACE_PEERS) ? WGDEVICE_F_REPLACE_PEERS : 0);
    // Leaving the attribute out keeps the interface's present key. The optional peer attributes
    // below follow the same rule: what isn't sent isn't changed.
    if (dev->flags & WGDEVICE_HAS_PRIVATE_KEY)
        m.attr(WGDEVICE_A_PRIVATE_KEY, dev->private_key, WG_KEY_LEN);
    const size_t peers = m.beginNest(WGDEVICE_A_PEERS);
    for (const wg_peer* peer = dev->first_peer; peer; peer = peer->next_peer) {
        // List elements are told apart by position, so their attribute type is just 0.
        const size_t nest = m.beginNest(0);
        m.attr(WGPEER_A_PUBLIC_KEY, peer->public_key, WG_KEY_LEN);
        m.attrU32(WGPEER_A_FLAGS,
                  (peer->flags & WGPEER_REPLACE_ALLOWEDIPS) ? WGPEER_F_REPLACE_ALLOWEDIPS : 0);
        if (peer->flags & WGPEER_HAS_PRESHARED_KEY)
            m.attr(WGPEER_A_PRESHARED_KEY, peer->preshared_key, WG_KEY_LEN);
        // A new wg_peer has address family 0, which matches neither branch, so a peer without an
        // endpoint sends none.
        if (peer->endpoint.addr.sa_family == AF_INET)
            m.attr(WGPEER_A_ENDPOINT, &peer->endpoint.addr4, sizeof peer->endpoint.addr4);
        else if (peer->endpoint.addr.sa_family == AF_INET6)
            m.attr(WGPEER_A_ENDPOINT, &peer->endpoint.addr6, sizeof peer->endpoint.addr6);
        if (peer->flags & WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL)
            m.attrU16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, peer->persistent_keepalive_interval);
        const size_t ips = m.beginNest(WGPEER_A_ALLOWEDIPS);
        for (const wg_allowedip* ip = peer->first_allowedip; ip; ip = ip->next_allowedip) {
            if (ip->family != AF_INET && ip->family != AF_INET6)
                continue;
            // An entry costs 28 bytes for IPv4 (a 4-byte nest header and three attributes of 8)
            // and 40 for IPv6, so a message has room for roughly 2300 IPv4 entries.
            const size_t one = m.beginNest(0);
            m.attrU16(WGALLOWEDIP_A_FAMILY, ip->family);
            if (ip->family == AF_INET)
                m.attr(WGALLOWEDIP_A_IPADDR, &ip->ip4, sizeof ip->ip4);
            else
                m.attr(WGALLOWEDIP_A_IPADDR, &ip->ip6, sizeof ip->ip6);
            m.attrU8(WGALLOWEDIP_A_CIDR_MASK, ip->cidr);
            m.endNest(one);
        }
        m.endNest(ips);
        m.endNest(nest);
    }
    m.endNest(peers);
    // Each nest is shorter than the message around it, so a total of at most 65535 proves that no
    // length written by endNest was cut. This must stay after the last endNest and before the
    // send.
    if (m.size() > 0xffff)
        return -EMSGSIZE; // attribute lengths are 16 bits
    return nl.transact(m);
}

// The new entry belongs to the peer's list and is released by wg_free_device. The payload length,
// 4 or 16 bytes, selects the union member, so the address may come before or after the family.
void appendAllowedIp(wg_peer* peer, const char* p, size_t len) {
    auto* ip = new wg_allowedip();
    forEachAttr(p, len, [&](uint16_t type, const char* v, size_t n) {
        if (type == WGALLOWEDIP_A_FAMILY)
            ip->family = readValue<uint16_t>(v, n);
        else if (type == WGALLOWEDIP_A_IPADDR && n == sizeof(in_addr))
            memcpy(&ip->ip4, v, n);
        else if (type == WGALLOWEDIP_A_IPADDR && n == sizeof(in6_addr))
            memcpy(&ip->ip6, v, n);
        else if (type == WGALLOWEDIP_A_CIDR_MASK)
            ip->cidr = readValue<uint8_t>(v, n);
    });
    if (peer->last_allowedip)
        peer->last_allowedip->next_allowedip = ip;
    else
        peer->first_allowedip = ip;
    peer->last_allowedip = ip;
}

// One peer of a dump message; a peer that repeats the last one's key continues its allowed IPs.
void parseKernelPeer(wg_device* dev, const char* p, size_t len) {
    // The key is found in a first pass, since it decides which peer the other attributes belong to
    // and their order isn't relied on. An entry without a full-length key is dropped.
    uint8_t key[WG_KEY_LEN] = {};
    bool hasKey = false;
    forEachAttr(p, len, [&](uint16_t type, const char* v, size_t n) {
        if (type == WGPEER_A_PUBLIC_KEY && n == WG_KEY_LEN) {
            memcpy(key, v, n);
            hasKey = true;
        }
    });
    if (!hasKey)
        return;
    // Comparing with the last peer is enough, because a dump that splits a peer resumes with that
    // same peer. If one message ends inside peer A's allowed IPs and the next starts with A again,
    // the rest is appended to A and no second A appears.
    wg_peer* peer = dev->last_peer;
    if (!peer || memcmp(peer->public_key, key, WG_KEY_LEN) != 0) {
        peer = new wg_peer();
        memcpy(peer->public_key, key, WG_KEY_LEN);
        peer->flags |= WGPEER_HAS_PUBLIC_KEY;
        appendPeer(dev, peer);
    }
    // Attributes missing from a continued entry leave the values from its first part untouched.
    forEachAttr(p, len, [&](uint16_t type, const char* v, size_t n) {
        switch (type) {
        case WGPEER_A_PRESHARED_KEY:
            if (n == WG_KEY_LEN) {
                memcpy(peer->preshared_key, v, n);
                if (!isZero(peer->preshared_key, WG_KEY_LEN))
                    peer->flags |= WGPEER_HAS_PRESHARED_KEY;
            }
            break;
        case WGPEER_A_ENDPOINT: {
            // The family at the start of the address tells which structure follows. An unknown
            // family or a short payload leaves the endpoint unset.
            const auto family = readValue<sa_family_t>(v, n);
            if (family == AF_INET && n >= sizeof(sockaddr_in))
                memcpy(&peer->endpoint.addr4, v, sizeof(sockaddr_in));
            else if (family == AF_INET6 && n >= sizeof(sockaddr_in6))
                memcpy(&peer->endpoint.addr6, v, sizeof(sockaddr_in6));
            break;
        }
        case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL:
            peer->persistent_keepalive_interval = readValue<uint16_t>(v, n);
            peer->flags |= WGPEER_HAS_PERSISTENT_KEEPALIVE_INTERVAL;
            break;
        case WGPEER_A_LAST_HANDSHAKE_TIME:
            // The kernel sends seconds and nanoseconds as two 64-bit values, so they are read that
            // way and then converted, whatever the width of time_t here.
            if (n >= 2 * sizeof(int64_t)) {
                int64_t t[2];
                memcpy(t, v, sizeof t);
                peer->last_handshake_time.tv_sec = static_cast<time_t>(t[0]);
                peer->last_handshake_time.tv_nsec = static_cast<long>(t[1]);
            }
            break;
        case WGPEER_A_RX_BYTES:
            peer->rx_bytes = readValue<uint64_t>(v, n);
            break;
        case WGPEER_A_TX_BYTES:
            peer->tx_bytes = readValue<uint64_t>(v, n);
            break;
        case WGPEER_A_ALLOWEDIPS:
            forEachAttr(v, n, [&](uint16_t, const char* ip, size_t ipLen) {
                appendAllowedIp(peer, ip, ipLen);
            });
            break;
        default:
            break;
        }
    });
}

// *out is written only on success; the caller then owns the device and frees it with
// wg_free_device.
int kernelGetDevice(wg_device** out, const char* name) {
    NlSocket nl(NETLINK_GENERIC);
    const int family = resolveWireguardFamily(nl);
    if (family == -ENOENT)
        return noKernelDevice(name);
    if (family < 0)
        return family;

    // A dump ends with NLMSG_DONE and may span many messages, so no acknowledgement is requested.
    NlMessage m(static_cast<uint16_t>(family), NLM_F_REQUEST | NLM_F_DUMP);
    genlmsghdr g{};
    g.cmd = WG_CMD_GET_DEVICE;
    g.version = WG_GENL_VERSION;
    m.put(&g, sizeof g);
    m.attrString(WGDEVICE_A_IFNAME, name);

    // Lives across all messages of the dump, which is how parseKernelPeer can continue a peer
    // begun in an earlier one.
    auto* dev = new wg_device();
    const int r = nl.transact(m, [&](const nlmsghdr* h) {
        const size_t off = NLMSG_LENGTH(GENL_HDRLEN);
        if (h->nlmsg_len < off)
            return -EPROTO;
        forEachAttr(reinterpret_cast<const char*>(h) + off, h->nlmsg_len - off,
                    [&](uint16_t type, const char* p, size_t len) {
                        switch (type) {
                        case WGDEVICE_A_IFINDEX:
                            dev->ifindex = readValue<uint32_t>(p, len);
                            break;
                        case WGDEVICE_A_IFNAME:
                            // strnlen bounds the read in case the payload has no terminator, and
                            // snprintf keeps at most 15 characters plus the terminator.
                            snprintf(dev->name, sizeof dev->name, "%.*s",
                                     static_cast<int>(strnlen(p, len)), p);
                            break;
                        case WGDEVICE_A_PRIVATE_KEY:
                            if (len == WG_KEY_LEN) {
                                memcpy(dev->private_key, p, len);
                                if (!isZero(dev->private_key, WG_KEY_LEN))
                                    dev->flags |= WGDEVICE_HAS_PRIVATE_KEY;
                            }
                            break;
                        case WGDEVICE_A_PEERS:
                            forEachAttr(p, len, [&](uint16_t, const char* peer, size_t peerLen) {
                                parseKernelPeer(dev, peer, peerLen);
                            });
                            break;
                        default:
                            break;
                        }
                    });
        return 0;
    });
    // A dump that fails or times out halfway is discarded whole, so callers never see a partial
    // peer list. wg_free_device also wipes the keys read so far.
    if (r < 0) {
        wg_free_device(dev);
        return r;
    }
    *out = dev;
    return 0;
}
} // namespace

namespace kernel {

int addDevice(const char* name) {
    // The generic netlink family and the rtnetlink link kind share the name "wireguard", so one
    // constant serves both.
    return rtnlNewLink(name, WG_GENL_NAME);
}

int setDevice(const wg_device* device) {
    return kernelSetDevice(device);
}

int getDevice(wg_device** device, const char* name) {
    return kernelGetDevice(device, name);
}

// wg_del_device also calls this for an interface served by the userspace process, so it must not
// depend on the kernel having WireGuard.
int deleteLink(const char* name) {
    return rtnlDelLink(name);
}

} // namespace kernel

} // namespace qelmor::wg::detail
