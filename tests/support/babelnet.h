#pragma once

#include "testsupport.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <map>
#include <memory>

class QProcess;

namespace testsupport {

// A radio mesh of Debian's babeld for tests. A bridge namespace without multicast snooping
// joins the caller's own namespace (the client, through one veth) and the routers' mesh
// interfaces. Router N lives in a namespace of its own with 172.16.0.N/24 on "mesh0" and its
// LAN 192.168.N.1/24 on the veth pair "lan0"/"lan0p"; a router placed behind another one has
// its "mesh0" on a point-to-point veth to that router instead of the bridge, so the client
// hears its LAN only as relayed. Every babeld gets its own config, pid and state file in a
// temporary directory and runs in the foreground as a child that is ended by its pid.
class BabelNet {
public:
    explicit BabelNet(const QString& clientIf = QStringLiteral("radio0"));
    ~BabelNet();
    BabelNet(const BabelNet&) = delete;
    BabelNet& operator=(const BabelNet&) = delete;

    // /usr/sbin/babeld or wherever it is installed; empty when it is not.
    static QString babeldPath();

    // Makes the bridge namespace and the client's interface (up; clientAddress such as
    // "172.16.0.200/24" is added when given).
    bool setUp(QString* why, const QString& clientAddress = {});

    // Adds router n (2..199) on the bridge, or behind router `behind` (already added and not
    // yet started) on a veth of its own. Routers are started separately.
    bool addRouter(int n, QString* why, int behind = 0);
    // Puts one more address (such as "10.9.0.1/16") on router n's LAN and has its babeld
    // redistribute that network too, with the same metric as the LAN; takes effect at start.
    bool addLanPrefix(int n, const QString& address, QString* why);

    // Lines added to router n's babeld configuration in front of its closing deny rules (such as
    // further redistribute rules), used from its next start.
    void setExtraConfig(int n, const QByteArray& lines);

    // Starts babeld on router n and waits until it has written its pid file.
    bool start(int n, QString* why);
    // SIGTERM to its pid, then waits for it to end (SIGKILL after timeoutMs).
    bool stop(int n, int timeoutMs = 5000);
    bool restart(int n, QString* why);
    // Stops (false) or resumes (true) forwarding on the client's bridge port: the client hears
    // nothing while the routers' links stay up, as when the radio link drops.
    bool setClientLink(bool forwarding, QString* why);
    bool isRunning(int n) const;
    qint64 pid(int n) const;

    QString clientInterface() const { return m_clientIf; }
    int clientIfindex() const;
    QString routerNs(int n) const;
    QString meshNs() const;
    // The link-local IPv6 address of router n's "mesh0", the sender of its babel packets.
    QString meshLinkLocal(int n) const;
    // What babeld wrote to its standard output and error so far.
    QString log(int n) const;

    // Stops every router and deletes every namespace; the destructor does the same.
    void tearDown();

private:
    struct Router {
        std::unique_ptr<Netns> ns;
        QStringList babelInterfaces;
        QStringList extraPrefixes; // "a.b.c.d/len", networks redistributed beside the LAN
        QByteArray extraConfig;
        QProcess* process = nullptr;
        qint64 pid = 0;
    };

    QString file(int n, const QString& suffix) const;

    QString m_clientIf;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<Netns> m_mesh;
    std::map<int, Router> m_routers;
    bool m_clientMade = false;
};

} // namespace testsupport
