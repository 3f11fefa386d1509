/*
 * Lists and changes links, addresses and main-table routes by exchanging rtnetlink messages with
 * the Linux kernel. Requests are built as raw bytes and go through transactOn(), which numbers
 * them and blocks until the matching answer, acknowledgement or end of dump. A second socket
 * receives the kernel's notifications, and drainMonitor() turns them into counters that tell
 * whether a new listing is worthwhile. Both paths read into the one buffer rx, so a message
 * callback must not start another request or drain. Addresses are in host order outside the
 * messages and in network order inside them.
 */
#include "netlink.h"

#include <QHash>
#include <QPair>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qelmor::linuxnet {

namespace {

constexpr int kReceiveBuffer = 65536;

// Header plus the zeroed fixed body of the family; attributes follow through addAttr.
template <typename Body>
QByteArray newRequest(quint16 type, quint16 flags, const Body& body) {
    static_assert(sizeof(Body) % 4 == 0, "family bodies keep attributes aligned");
    // The sequence number stays 0 here; transactOn() fills it in just before sending.
    nlmsghdr h{};
    // The length covers header and body so far, 16 + 12 = 28 for a route request; addAttr() raises
    // it with each attribute.
    h.nlmsg_len = NLMSG_HDRLEN + sizeof(Body);
    h.nlmsg_type = type;
    h.nlmsg_flags = flags;
    QByteArray m;
    m.append(reinterpret_cast<const char*>(&h), sizeof h);
    m.append(reinterpret_cast<const char*>(&body), sizeof body);
    return m;
}

// Appends one attribute with a 4-byte value and moves nlmsg_len to the new end.
void addAttr(QByteArray& m, quint16 type, quint32 value) {
    // nlmsg_len is the first field of the header, so it is read and written at offset 0. memcpy
    // avoids assuming any alignment of the byte array.
    quint32 len = 0;
    memcpy(&len, m.constData(), sizeof len);
    // An attribute must start on a 4-byte boundary: a gap is filled with zeros, and bytes beyond
    // the declared length are cut off.
    const int at = static_cast<int>(NLMSG_ALIGN(len));
    if (m.size() < at)
        m.append(at - m.size(), '\0');
    m.truncate(at);
    rtattr a{};
    // 4 bytes of attribute header and 4 of value: a route request of 28 bytes grows to 36 with its
    // first attribute.
    a.rta_len = RTA_LENGTH(sizeof value);
    a.rta_type = type;
    m.append(reinterpret_cast<const char*>(&a), sizeof a);
    m.append(reinterpret_cast<const char*>(&value), sizeof value);
    len = static_cast<quint32>(m.size());
    memcpy(m.data(), &len, sizeof len);
}

quint32 readU32(const char* p) {
    quint32 v = 0;
    // Copied instead of cast, so the payload needs no particular alignment. The caller makes sure
    // that 4 bytes are there.
    memcpy(&v, p, sizeof v);
    return v;
}

// Calls f(type, payload, payloadLength) for each attribute of a block.
template <typename F>
void forEachAttr(const char* p, int remaining, F&& f) {
    while (remaining >= 4) {
        rtattr a{};
        memcpy(&a, p, sizeof a);
        // A length below the attribute's own header would stop the walk from advancing, and one
        // beyond the block would read past it; either ends the walk.
        if (a.rta_len < 4 || a.rta_len > remaining)
            return;
        f(a.rta_type, p + RTA_LENGTH(0), static_cast<int>(a.rta_len) - RTA_LENGTH(0));
        // The length leaves out the padding: an attribute of 9 bytes takes up 12. If the last one
        // comes without padding, remaining turns negative and the loop ends, which is why it is
        // signed.
        const int step = static_cast<int>(RTA_ALIGN(a.rta_len));
        p += step;
        remaining -= step;
    }
}

// Start and length of a message's attributes after a fixed body of bodyLen bytes.
bool attrsOf(const nlmsghdr* h, int bodyLen, const char** start, int* length) {
    const int total = static_cast<int>(h->nlmsg_len);
    const int offset = NLMSG_HDRLEN + NLMSG_ALIGN(bodyLen);
    // The message must hold the whole fixed body before anyone copies it. One that ends right
    // after the body is valid and has no attributes.
    if (total < NLMSG_HDRLEN + bodyLen)
        return false;
    *start = reinterpret_cast<const char*>(h) + offset;
    *length = total > offset ? total - offset : 0;
    return true;
}

// Every field of an IPv4 route message that some listing needs.
struct RouteMsg {
    Route route;
    int protocol = 0;
    int type = 0;
    int table = 0;
    int tos = 0;
};

// The fixed part of a route message and where its attributes are; false for anything else.
bool routeHeader(const nlmsghdr* h, rtmsg* rt, const char** attrs, int* length) {
    if (h->nlmsg_type != RTM_NEWROUTE)
        return false;
    // Must come before the memcpy below, as it proves that the message is long enough for the
    // route header.
    if (!attrsOf(h, sizeof *rt, attrs, length))
        return false;
    memcpy(rt, reinterpret_cast<const char*>(h) + NLMSG_HDRLEN, sizeof *rt);
    // The dumps may bring other address families too; their attributes are not 4-byte addresses.
    return rt->rtm_family == AF_INET;
}

void parseRouteAttrs(const rtmsg& rt, const char* attrs, int length, RouteMsg* out) {
    quint32 dst = 0;
    quint32 gateway = 0;
    int oif = 0;
    int priority = 0;
    // The header field has one byte and cannot name a table above 255. RTA_TABLE carries the full
    // number and replaces this value when it is present.
    int table = rt.rtm_table;
    forEachAttr(attrs, length, [&](quint16 type, const char* p, int n) {
        // RTA_TABLE is 15, the highest type read here. The length test guards readU32(), which
        // takes 4 bytes from each attribute handled below.
        if (type > 15 || n < 4)
            return;
        switch (type) {
        case RTA_DST:
            dst = ntohl(readU32(p));
            break;
        case RTA_OIF:
            oif = static_cast<int>(readU32(p));
            break;
        case RTA_GATEWAY:
            gateway = ntohl(readU32(p));
            break;
        case RTA_PRIORITY:
            priority = static_cast<int>(readU32(p));
            break;
        case RTA_TABLE:
            table = static_cast<int>(readU32(p));
            break;
        default:
            break;
        }
    });
    out->route.dst = Ipv4Prefix(dst, rt.rtm_dst_len);
    out->route.gateway = gateway;
    out->route.ifindex = oif;
    out->route.metric = priority;
    out->protocol = rt.rtm_protocol;
    out->type = rt.rtm_type;
    out->table = table;
    out->tos = rt.rtm_tos;
}

bool parseRoute(const nlmsghdr* h, RouteMsg* out) {
    rtmsg rt{};
    const char* attrs = nullptr;
    int length = 0;
    if (!routeHeader(h, &rt, &attrs, &length))
        return false;
    parseRouteAttrs(rt, attrs, length, out);
    return true;
}

// What the kernel's replace matches on besides table and TOS: destination, length, priority.
using ReplaceKey = QPair<quint64, quint32>;
ReplaceKey replaceKeyOf(const Route& r) {
    const quint32 dst = Ipv4Prefix(r.dst.addr, r.dst.len).addr;
    return {(quint64(dst) << 8) | quint64(quint32(r.dst.len) & 0xFF), quint32(r.metric)};
}

// Dumps every IPv4 route of every table, handing each parsed message to f.
template <typename F>
int dumpRoutes(Rtnl& rtnl, F&& f) {
    // The table is left at 0 and the callback picks what it needs, since on this socket the kernel
    // does not filter the dump by these fields.
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    QByteArray req = newRequest(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rt);
    return rtnl.transact(req, [&](const nlmsghdr* h) {
        RouteMsg m;
        if (parseRoute(h, &m))
            f(m);
    });
}

int openSocket() {
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (s < 0)
        return -1;
    // The port id stays 0, which lets the kernel assign a unique one; several sockets of one
    // process can then coexist.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(s);
        return -1;
    }
    const int one = 1;
    setsockopt(s, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    return s;
}

} // namespace

// When the main socket cannot be opened, construction still succeeds: fd is negative, and each
// request then returns -EBADF.
Rtnl::Rtnl()
    : fd(openSocket()) {
    // In the namespace of the main socket, and from the start: what came before is not told.
    openMonitor();
}

Rtnl::~Rtnl() {
    if (fd >= 0)
        ::close(fd);
    if (filterFd >= 0)
        ::close(filterFd);
    if (monitorFd >= 0)
        ::close(monitorFd);
}

void Rtnl::openMonitor() {
    if (fd < 0)
        return;
    // Non-blocking, because draining has to stop at an empty queue rather than wait for the next
    // change.
    const int s = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (s < 0)
        return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    bool joined = bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
    for (const int group :
         {RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV4_RULE, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR}) {
        // After one failure the remaining groups are not tried, as the result is already decided.
        joined =
            joined && setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0;
    }
    // A partial subscription would miss changes without a sign of it, so the socket is given up.
    // drainMonitor() then reports everything as changed at each call.
    if (!joined) {
        ::close(s);
        return;
    }
    monitorFd = s;
    // Whatever was there before the socket is known to nobody yet.
    allNews();
}

// Stands for "cannot tell what changed": raising each counter makes every comparison with an older
// value come out as different.
void Rtnl::allNews() {
    ++counts.links;
    ++counts.addresses;
    ++counts.routes;
    ++counts.ownRoutes;
}

// The first call switches from draining at every question to draining once per round. Questions
// within a round then share one view, unless a change sent by transactOn() makes another drain
// due.
void Rtnl::newRound() {
    rounds = true;
    drainDue = true;
}

void Rtnl::drainMonitor() {
    // Without notifications the counters rise at every call. Callers then list again each time,
    // which costs work but misses nothing.
    if (monitorFd < 0) {
        allNews();
        return;
    }
    if (rounds && !drainDue)
        return;
    drainDue = false;
    // Made of quint32 so that the message headers read through a cast are aligned. Whichever of
    // this method and transactOn() runs first allocates it.
    if (!rx)
        rx.reset(new quint32[kReceiveBuffer / sizeof(quint32)]);
    char* const buffer = reinterpret_cast<char*>(rx.get());
    for (;;) {
        const ssize_t got = recv(monitorFd, buffer, kReceiveBuffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // An empty queue is the normal way out of this loop.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // ENOBUFS: the kernel dropped some; only a fresh listing tells what is there.
            allNews();
            // After an overflow the messages still queued can be read, so the loop goes on; any
            // other error ends the drain.
            if (errno != ENOBUFS)
                return;
            continue;
        }
        // Each kind counts once per batch: what matters is whether it moved.
        bool link = false, address = false, route = false, own = false;
        const char* p = buffer;
        long remaining = got;
        while (remaining >= NLMSG_HDRLEN) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(p);
            // A length shorter than the header or longer than what was received makes the rest of
            // the batch unreadable.
            if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > static_cast<quint32>(remaining))
                break;
            switch (h->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                link = true;
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                address = true;
                break;
            // A rule decides which table is looked up, so a changed rule can move traffic just as
            // a changed route can.
            case RTM_NEWRULE:
            case RTM_DELRULE:
                route = true;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE: {
                route = true;
                rtmsg rt{};
                const char* attrs = nullptr;
                int length = 0;
                // Once one own route is found the flag is settled, and further messages need no
                // parsing. routeHeader() cannot serve here because it refuses RTM_DELROUTE.
                if (!own && attrsOf(h, sizeof rt, &attrs, &length)) {
                    memcpy(&rt, p + NLMSG_HDRLEN, sizeof rt);
                    if (rt.rtm_family == AF_INET && rt.rtm_protocol == kRouteProtocol) {
                        RouteMsg m;
                        parseRouteAttrs(rt, attrs, length, &m);
                        // The table is known only after the attributes are read, since RTA_TABLE
                        // can override the header.
                        own = m.table == RT_TABLE_MAIN;
                    }
                }
                break;
            }
            default:
                break;
            }
            const long step = NLMSG_ALIGN(h->nlmsg_len);
            p += step;
            remaining -= step;
        }
        // Each flag adds 0 or 1, so a batch of 50 route messages raises the route counter by one.
        counts.links += link;
        counts.addresses += address;
        counts.routes += route;
        counts.ownRoutes += own;
    }
}

// The counters only mean something by comparison: a caller keeps the last copy and lists again
// what differs from it.
Rtnl::News Rtnl::news() {
    drainMonitor();
    return counts;
}

bool Rtnl::ownRoutesChanged() {
    drainMonitor();
    // Asking also marks the news as seen, so a second call returns false until something else
    // changes. ownSeen and anySeen are separate, so neither question uses up the other's answer.
    const bool changed = counts.ownRoutes != ownSeen;
    ownSeen = counts.ownRoutes;
    return changed;
}

bool Rtnl::anyRoutesChanged() {
    drainMonitor();
    const bool changed = counts.routes != anySeen;
    anySeen = counts.routes;
    return changed;
}

// The kernel filters a dump only with strict checking on, a setting of the whole socket that
// would judge the other requests by stricter rules too: the filtered dumps get a socket of
// their own, made on first use.
int Rtnl::filterSocket() {
    // A refusal is remembered for the lifetime of this object. A socket that merely failed to open
    // is not, and is tried again at the next call.
    if (fd < 0 || filterRefused)
        return -1;
    if (filterFd >= 0)
        return filterFd;
    const int s = openSocket();
    if (s < 0)
        return -1;
    const int one = 1;
    // Kernels without strict checking reject this option; routes() then falls back to the plain
    // dump.
    if (setsockopt(s, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &one, sizeof one) != 0) {
        ::close(s);
        filterRefused = true;
        return -1;
    }
    filterFd = s;
    return filterFd;
}

// The request is not const because its sequence number is written into it before sending.
int Rtnl::transact(QByteArray& request, const std::function<void(const nlmsghdr*)>& onMessage) {
    return transactOn(fd, request, onMessage);
}

// Returns 0 on success and a negative errno otherwise, whether the failure was local or came from
// the kernel. Messages already passed to onMessage are not taken back when a later one fails.
int Rtnl::transactOn(int sock, QByteArray& request,
                     const std::function<void(const nlmsghdr*)>& onMessage) {
    if (sock < 0)
        return -EBADF;
    if (request.size() < NLMSG_HDRLEN)
        return -EINVAL;
    nlmsghdr head{};
    memcpy(&head, request.constData(), sizeof head);
    // The declared length is what gets sent, so it must not reach beyond the buffer.
    if (head.nlmsg_len > static_cast<quint32>(request.size()))
        return -EINVAL;
    // One counter serves both request sockets. Leftovers of a request that was abandoned halfway
    // carry an older number and are skipped below.
    head.nlmsg_seq = ++seq;
    memcpy(request.data(), &head, sizeof head);
    // What we change, the kernel tells of; a question changes nothing.
    const bool question = head.nlmsg_type == RTM_GETLINK || head.nlmsg_type == RTM_GETADDR ||
                          head.nlmsg_type == RTM_GETROUTE || head.nlmsg_type == RTM_GETRULE;
    // Makes the next drain read the socket even in the middle of a round, so that our own change
    // shows in the counters.
    if (!question)
        drainDue = true;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(sock, request.constData(), head.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        return -errno;

    // The type has to be tested as well: NLM_F_REPLACE and NLM_F_EXCL use the same bits as the two
    // halves of NLM_F_DUMP. The flags are compared with the full mask because one half alone is no
    // dump.
    const bool dump = (head.nlmsg_type == RTM_GETLINK || head.nlmsg_type == RTM_GETADDR ||
                       head.nlmsg_type == RTM_GETROUTE) &&
                      (head.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    dumps += dump ? 1 : 0;

    if (!rx)
        rx.reset(new quint32[kReceiveBuffer / sizeof(quint32)]);
    char* const buffer = reinterpret_cast<char*>(rx.get());
    for (;;) {
        // Blocks until the kernel answers; a dump usually takes several rounds of this loop.
        const ssize_t got = recv(sock, buffer, kReceiveBuffer, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        const char* p = buffer;
        long remaining = got;
        while (remaining >= NLMSG_HDRLEN) {
            const auto* h = reinterpret_cast<const nlmsghdr*>(p);
            if (h->nlmsg_len < NLMSG_HDRLEN || h->nlmsg_len > static_cast<quint32>(remaining))
                break;
            // A message with another number belongs to an earlier request and is stepped over.
            if (h->nlmsg_seq == seq) {
                if (h->nlmsg_type == NLMSG_DONE) {
                    // A dump that failed inside the kernel says so here; it is no empty table.
                    if (h->nlmsg_len >= NLMSG_HDRLEN + sizeof(qint32)) {
                        const auto code = static_cast<qint32>(readU32(p + NLMSG_HDRLEN));
                        if (code < 0)
                            return code;
                    }
                    return 0;
                }
                if (h->nlmsg_type == NLMSG_ERROR) {
                    // Too short to hold a result code, so neither success nor a kernel error can
                    // be read from it.
                    if (h->nlmsg_len < NLMSG_HDRLEN + sizeof(qint32))
                        return -EPROTO;
                    const auto code = static_cast<qint32>(readU32(p + NLMSG_HDRLEN));
                    // An error message with code 0 is the acknowledgement. It completes a change,
                    // whereas a dump goes on until NLMSG_DONE.
                    if (code != 0)
                        return code;
                    if (!dump)
                        return 0;
                } else {
                    if (onMessage)
                        onMessage(h);
                    // A single answer, such as that of a route lookup, has no multi-part flag and
                    // is followed by no end marker; waiting for more would block.
                    if (!dump && !(h->nlmsg_flags & NLM_F_MULTI))
                        return 0;
                }
            }
            const long step = NLMSG_ALIGN(h->nlmsg_len);
            p += step;
            remaining -= step;
        }
    }
}

int Rtnl::addRoute(const Route& route, int* otherProtocol) {
    QList<int> results;
    QList<int> holders;
    // Goes through the batch form so that one route gets the same check for foreign holders. A
    // holder of -1 means that no other protocol has the place.
    addRoutes({route}, &results, &holders);
    if (otherProtocol)
        *otherProtocol = holders.value(0, -1);
    return results.value(0, -EIO);
}

int Rtnl::addRoutes(const QList<Route>& routes, QList<int>* results, QList<int>* otherProtocols) {
    // Both lists are rebuilt in the order of routes, one entry for each. The return value is the
    // number of routes that failed, not an error code.
    results->clear();
    if (otherProtocols)
        otherProtocols->clear();
    if (routes.isEmpty())
        return 0;
    // The kernel replaces the first route of the same table, destination, TOS and priority,
    // whatever its protocol or type: look before replacing, once for the whole batch.
    QHash<ReplaceKey, int> held;
    const int rc = dumpRoutes(*this, [&](const RouteMsg& m) {
        // Our own routes stay out of the table, so they can be replaced in place. The types are
        // not filtered, so a foreign blackhole route also counts as a holder. The first one listed
        // is kept, being the one that a replace would hit.
        if (m.table == RT_TABLE_MAIN && m.tos == 0 && m.protocol != kRouteProtocol)
            if (!held.contains(replaceKeyOf(m.route)))
                held.insert(replaceKeyOf(m.route), m.protocol);
    });
    // Without a listing it is unknown whose routes a replace would overwrite, so nothing is sent
    // and each route gets the listing's error.
    if (rc < 0) {
        for (qsizetype i = 0; i < routes.size(); ++i) {
            results->append(rc);
            if (otherProtocols)
                otherProtocols->append(-1);
        }
        return int(routes.size());
    }
    int failed = 0;
    for (const Route& route : routes) {
        const auto holder = held.constFind(replaceKeyOf(route));
        if (otherProtocols)
            otherProtocols->append(holder != held.constEnd() ? *holder : -1);
        // A place held by another protocol is refused here, without asking the kernel, which would
        // carry out the replacement.
        const int r = holder != held.constEnd() ? -EEXIST : sendAddRoute(route);
        results->append(r);
        failed += r < 0 ? 1 : 0;
    }
    return failed;
}

int Rtnl::sendAddRoute(const Route& route) {
    // The kernel refuses a destination with bits set beyond its prefix length, so they are cleared
    // first.
    const quint32 dst = Ipv4Prefix(route.dst.addr, route.dst.len).addr;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<unsigned char>(route.dst.len);
    rt.rtm_table = RT_TABLE_MAIN;
    rt.rtm_protocol = kRouteProtocol;
    // Without a gateway the destination is directly on the link; with one it lies behind another
    // host.
    rt.rtm_scope = route.gateway == 0 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    rt.rtm_type = RTN_UNICAST;
    // Create and replace together: a missing route is added, and an existing one with the same key
    // is overwritten instead of failing.
    QByteArray req =
        newRequest(RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_REPLACE | NLM_F_CREATE, rt);
    // A default route is expressed by length 0 alone and needs no destination.
    if (route.dst.len > 0)
        addAttr(req, RTA_DST, htonl(dst));
    if (route.gateway != 0)
        addAttr(req, RTA_GATEWAY, htonl(route.gateway));
    addAttr(req, RTA_OIF, static_cast<quint32>(route.ifindex));
    addAttr(req, RTA_PRIORITY, static_cast<quint32>(route.metric));
    return transact(req, {});
}

int Rtnl::delRoute(const Route& route) {
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    rt.rtm_dst_len = static_cast<unsigned char>(route.dst.len);
    rt.rtm_table = RT_TABLE_MAIN;
    // Limits the deletion to routes of our protocol, so a like route set by someone else stays.
    rt.rtm_protocol = kRouteProtocol;
    // In a deletion this scope matches any scope, so the caller need not know how the route was
    // added.
    rt.rtm_scope = RT_SCOPE_NOWHERE;
    rt.rtm_type = RTN_UNICAST;
    QByteArray req = newRequest(RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, rt);
    if (route.dst.len > 0)
        addAttr(req, RTA_DST, htonl(Ipv4Prefix(route.dst.addr, route.dst.len).addr));
    // What is left out is not compared: gateway 0 or interface 0 matches whatever the route has.
    if (route.gateway != 0)
        addAttr(req, RTA_GATEWAY, htonl(route.gateway));
    if (route.ifindex != 0)
        addAttr(req, RTA_OIF, static_cast<quint32>(route.ifindex));
    addAttr(req, RTA_PRIORITY, static_cast<quint32>(route.metric));
    return transact(req, {});
}

int Rtnl::addAddress(int ifindex, quint32 addr, int len) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(len);
    ifa.ifa_index = static_cast<quint32>(ifindex);
    QByteArray req =
        newRequest(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE, ifa);
    // Local and peer address are the same on a link that is not point-to-point.
    addAttr(req, IFA_LOCAL, htonl(addr));
    addAttr(req, IFA_ADDRESS, htonl(addr));
    if (len <= 30) {
        const quint32 hostBits = len <= 0 ? 0xFFFFFFFFu : (0xFFFFFFFFu >> len);
        addAttr(req, IFA_BROADCAST, htonl(addr | hostBits));
    }
    const int rc = transact(req, {});
    // An address that is already there counts as success, so the call can be repeated.
    return rc == -EEXIST ? 0 : rc;
}

int Rtnl::delAddress(int ifindex, quint32 addr, int len) {
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    ifa.ifa_prefixlen = static_cast<unsigned char>(len);
    ifa.ifa_index = static_cast<quint32>(ifindex);
    QByteArray req = newRequest(RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, ifa);
    addAttr(req, IFA_LOCAL, htonl(addr));
    // Without IFA_ADDRESS the kernel ignores the prefix length and deletes the first entry with
    // this local address: someone else's 172.16.0.201/16 when we meant our /24.
    addAttr(req, IFA_ADDRESS, htonl(addr));
    return transact(req, {});
}

int Rtnl::setLink(int ifindex, bool up, int mtu) {
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    ifi.ifi_index = ifindex;
    ifi.ifi_flags = up ? IFF_UP : 0;
    // The mask of flags to change: only up or down is touched, and the link's other flags stay as
    // they are.
    ifi.ifi_change = IFF_UP;
    QByteArray req = newRequest(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ifi);
    // An MTU of 0 or less leaves the current one alone.
    if (mtu > 0)
        addAttr(req, IFLA_MTU, static_cast<quint32>(mtu));
    return transact(req, {});
}

bool Rtnl::defaultRouteTo(quint32 dst, int* ifindex, quint32* gateway, int* error) {
    *ifindex = 0;
    *gateway = 0;
    rtmsg rt{};
    rt.rtm_family = AF_INET;
    // A full-length destination without the dump flag asks the kernel to do a lookup: it answers
    // with the one route it would use for dst.
    rt.rtm_dst_len = 32;
    QByteArray req = newRequest(RTM_GETROUTE, NLM_F_REQUEST, rt);
    addAttr(req, RTA_DST, htonl(dst));
    bool found = false;
    const int rc = transact(req, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWROUTE)
            return;
        const char* attrs = nullptr;
        int length = 0;
        if (!attrsOf(h, sizeof(rtmsg), &attrs, &length))
            return;
        // Set even when no gateway follows: *gateway then stays 0, which means that dst is reached
        // directly over *ifindex.
        found = true;
        forEachAttr(attrs, length, [&](quint16 type, const char* p, int n) {
            if (n < 4)
                return;
            if (type == RTA_OIF)
                *ifindex = static_cast<int>(readU32(p));
            else if (type == RTA_GATEWAY)
                *gateway = ntohl(readU32(p));
        });
    });
    if (error)
        *error = rc;
    // An acknowledgement without a route message would give rc 0 as well, so both are needed.
    return rc == 0 && found;
}

QList<Link> Rtnl::links(int* error) {
    QList<Link> out;
    ifinfomsg ifi{};
    ifi.ifi_family = AF_UNSPEC;
    QByteArray req = newRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_DUMP, ifi);
    const int rc = transact(req, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWLINK)
            return;
        ifinfomsg info{};
        const char* attrs = nullptr;
        int length = 0;
        if (!attrsOf(h, sizeof info, &attrs, &length))
            return;
        memcpy(&info, reinterpret_cast<const char*>(h) + NLMSG_HDRLEN, sizeof info);
        Link link;
        link.ifindex = info.ifi_index;
        link.type = info.ifi_type;
        link.flags = info.ifi_flags;
        forEachAttr(attrs, length, [&](quint16 type, const char* p, int n) {
            switch (type) {
            case IFLA_IFNAME:
                // The name normally ends in a zero byte, but the length given bounds the search in
                // case it does not.
                link.name = QString::fromLocal8Bit(p, static_cast<qsizetype>(strnlen(p, n)));
                break;
            case IFLA_ADDRESS:
                // Taken at its full length, since hardware addresses are not 6 bytes on every kind
                // of link.
                link.mac = QByteArray(p, n);
                break;
            case IFLA_MTU:
                if (n >= 4)
                    link.mtu = static_cast<int>(readU32(p));
                break;
            case IFLA_LINKINFO:
                // The value is itself a block of attributes, walked in the same way. A link that
                // brings no kind keeps an empty one.
                forEachAttr(p, n, [&](quint16 inner, const char* q, int m) {
                    if (inner == IFLA_INFO_KIND)
                        link.kind = QString::fromLatin1(q, static_cast<qsizetype>(strnlen(q, m)));
                });
                break;
            default:
                break;
            }
        });
        out.append(link);
    });
    // A dump that fails halfway still returns the links received until then, so an incomplete list
    // can be told from a full one by *error alone.
    if (error)
        *error = rc < 0 ? rc : 0;
    return out;
}

QList<Addr> Rtnl::addresses(int* error) {
    QList<Addr> out;
    ifaddrmsg ifa{};
    ifa.ifa_family = AF_INET;
    QByteArray req = newRequest(RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP, ifa);
    const int rc = transact(req, [&](const nlmsghdr* h) {
        if (h->nlmsg_type != RTM_NEWADDR)
            return;
        ifaddrmsg msg{};
        const char* attrs = nullptr;
        int length = 0;
        if (!attrsOf(h, sizeof msg, &attrs, &length))
            return;
        memcpy(&msg, reinterpret_cast<const char*>(h) + NLMSG_HDRLEN, sizeof msg);
        if (msg.ifa_family != AF_INET)
            return;
        Addr a;
        a.ifindex = static_cast<int>(msg.ifa_index);
        a.prefixLen = msg.ifa_prefixlen;
        bool set = false;
        forEachAttr(attrs, length, [&](quint16 type, const char* p, int n) {
            if (n < 4)
                return;
            // IFA_LOCAL wins in either order: on a point-to-point link IFA_ADDRESS is the address
            // of the peer. It serves as a fallback when no local address is given.
            if (type == IFA_LOCAL) {
                a.addr = ntohl(readU32(p));
                set = true;
            } else if (type == IFA_ADDRESS && !set) {
                a.addr = ntohl(readU32(p));
                set = true;
            }
        });
        out.append(a);
    });
    if (error)
        *error = rc < 0 ? rc : 0;
    return out;
}

QList<Route> Rtnl::routes(int protocol, QList<int>* protocols, int* error) {
    QList<Route> out;
    // New entries are appended behind whatever the caller's list already holds, and this size is
    // what a failed attempt is rolled back to.
    const qsizetype given = protocols ? protocols->size() : 0;
    // The header rules a message out before any of its attributes are read.
    auto keep = [&](const nlmsghdr* h) {
        rtmsg rt{};
        const char* attrs = nullptr;
        int length = 0;
        if (!routeHeader(h, &rt, &attrs, &length) || rt.rtm_type != RTN_UNICAST)
            return;
        // Checked for the filtered dump too, as both dumps share this callback. A negative
        // protocol accepts them all.
        if (protocol >= 0 && rt.rtm_protocol != protocol)
            return;
        RouteMsg m;
        parseRouteAttrs(rt, attrs, length, &m);
        // Has to wait for the attributes, which may carry a table number that the header cannot
        // hold.
        if (m.table != RT_TABLE_MAIN)
            return;
        out.append(m.route);
        if (protocols)
            protocols->append(m.protocol);
    };

    int rc = -1;
    lastFiltered = false;
    // The filter field is one byte and 0 in it means no filter, so other values go straight to the
    // plain dump.
    const int filterSock = protocol > 0 && protocol <= 0xFF ? filterSocket() : -1;
    if (filterSock >= 0) {
        rtmsg rt{};
        rt.rtm_family = AF_INET;
        rt.rtm_table = RT_TABLE_MAIN;
        rt.rtm_protocol = static_cast<unsigned char>(protocol);
        rt.rtm_type = RTN_UNICAST;
        QByteArray req = newRequest(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rt);
        rc = transactOn(filterSock, req, keep);
        lastFiltered = rc == 0;
        if (rc < 0) {
            // Whatever went wrong, the plain dump answers as it always did.
            if (rc == -EINVAL || rc == -EOPNOTSUPP) {
                ::close(filterFd);
                // Reset after closing, so that the destructor does not close the same number
                // again, which may by then belong to another file.
                filterFd = -1;
                filterRefused = true;
            }
            // Routes taken in before the failure are dropped, or the plain dump would list them a
            // second time.
            out.clear();
            if (protocols)
                protocols->resize(given);
        }
    }
    // Reached both when no filter was possible and when the filtered dump failed; rc is then the
    // result of this dump.
    if (!lastFiltered) {
        rtmsg rt{};
        rt.rtm_family = AF_INET;
        QByteArray req = newRequest(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP, rt);
        rc = transact(req, keep);
    }
    if (error)
        *error = rc < 0 ? rc : 0;
    return out;
}

} // namespace qelmor::linuxnet
