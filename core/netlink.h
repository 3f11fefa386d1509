#pragma once

#include "route.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

struct nlmsghdr;

namespace qelmor::linuxnet {

// One link of a link dump; what the message lacks stays 0 or empty.
struct Link {
    int ifindex = 0;
    QString name;
    quint16 type = 0;  // ARPHRD_*
    quint32 flags = 0; // IFF_*
    QByteArray mac;
    QString kind; // "veth", "wireguard", ...; empty for plain hardware
    int mtu = 0;
};

// One IPv4 address of an address dump; addr in host order.
struct Addr {
    int ifindex = 0;
    quint32 addr = 0;
    int prefixLen = 0;
};

// Minimal rtnetlink client: one NETLINK_ROUTE socket, one synchronous request at a time.
// Results are 0 or a negative errno unless stated otherwise.
class Rtnl {
public:
    Rtnl();
    ~Rtnl();
    Rtnl(const Rtnl&) = delete;
    Rtnl& operator=(const Rtnl&) = delete;

    // Sends one request and hands every reply message of it to onMessage (which may be empty).
    int transact(QByteArray& request, const std::function<void(const nlmsghdr*)>& onMessage);

    // Creates or replaces our route (main table, protocol 99) of the same destination and
    // metric. The kernel's replace picks its victim by that key alone, so when a route of
    // another protocol holds the key nothing is sent: the result is -EEXIST and *otherProtocol
    // (when not null; else -1) names that route's protocol.
    int addRoute(const Route& route, int* otherProtocol = nullptr);
    // addRoute for each route in order, with one look at the table for all of them: one result
    // per route in *results, one protocol (or -1) per route in *otherProtocols when not null.
    // Returns how many failed.
    int addRoutes(const QList<Route>& routes, QList<int>* results,
                  QList<int>* otherProtocols = nullptr);
    // Deletes only a route of ours.
    int delRoute(const Route& route);
    // An address that exists already counts as success.
    int addAddress(int ifindex, quint32 addr, int len);
    // Deletes exactly this address with this prefix length; -EADDRNOTAVAIL when the interface
    // holds the address only with another length.
    int delAddress(int ifindex, quint32 addr, int len);
    // Sets or clears IFF_UP; the MTU only when mtu > 0.
    int setLink(int ifindex, bool up, int mtu);
    // The kernel's route to dst: true when it has one; *ifindex and *gateway (host order) are
    // zeroed first. *error gets the kernel's answer: 0, or a negative errno (as for no route).
    bool defaultRouteTo(quint32 dst, int* ifindex, quint32* gateway, int* error = nullptr);

    // A failed dump leaves a negative errno in *error (0 otherwise).
    QList<Link> links(int* error = nullptr);
    QList<Addr> addresses(int* error = nullptr);
    // IPv4 unicast routes of the main table in the kernel's order; protocol -1 keeps all.
    // *protocols receives each kept route's protocol. A failed dump leaves a negative errno in
    // *error (0 otherwise), so that it cannot pass for an empty table.
    QList<Route> routes(int protocol, QList<int>* protocols, int* error = nullptr);
    // Whether the last routes() of one protocol had the kernel leave out the other routes
    // (kernels from 4.20 on); the same rules are applied here all the same.
    bool kernelFiltered() const { return lastFiltered; }
    // How many dump requests have been sent: what a large table costs is counted in them.
    int dumpsSent() const { return dumps; }
    // Whether an IPv4 route of ours (protocol 99, main table) came, changed or went since the
    // last call, as the kernel's notifications tell; they arrive on a socket of their own,
    // joined with the main one. True also on the first call, after notifications were lost and
    // while they cannot be had. Never blocks.
    bool ownRoutesChanged();
    // The same for any IPv4 route of any table or routing rule, since the last call of this one.
    bool anyRoutesChanged();

    // What the notifications have told so far, one count per kind; a lost notification, or no
    // notifications at all, moves every count on each call. Whoever keeps a copy of kernel state
    // compares the count with the one its copy was made at. Never blocks.
    struct News {
        quint64 links = 0;
        quint64 addresses = 0;
        quint64 routes = 0; // any IPv4 route or rule
        quint64 ownRoutes = 0;
    };
    News news();
    // The start of a round of questions, such as an engine tick. Once rounds have begun, the
    // notifications are read at the first question of a round and again only after a request
    // of ours (whose own news must be told), not at every question: what another program does
    // during a round is told in the next one.
    void newRound();

private:
    int sendAddRoute(const Route& route);
    int transactOn(int sock, QByteArray& request,
                   const std::function<void(const nlmsghdr*)>& onMessage);
    int filterSocket();
    void openMonitor();
    void drainMonitor();

    int fd = -1;
    // A second socket, with strict checking, for the dumps the kernel filters.
    int filterFd = -1;
    bool filterRefused = false;
    bool lastFiltered = false;
    int monitorFd = -1;
    void allNews();

    // What the notifications told, and what each question last saw of it.
    News counts;
    bool rounds = false;
    bool drainDue = true;
    quint64 ownSeen = 0;
    quint64 anySeen = 0;
    quint32 seq = 1;
    int dumps = 0;
    std::unique_ptr<quint32[]> rx; // the receive buffer, in words so that messages are aligned
};

} // namespace qelmor::linuxnet
