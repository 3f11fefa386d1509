#pragma once

#include "support/babelnet.h"
#include "support/enrollserver.h"
#include "support/testsupport.h"
#include "support/wghub.h"

#include <QList>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <map>
#include <memory>

class QProcess;

namespace testsupport {

// A small field network out of namespaces; the caller's own namespace (that of in-netns.sh) is
// the client computer:
// - the hub (WgHub): 10.0.0.1 on WireGuard, reached over the "internet" link uplinkInterface(),
//   which holds 198.51.100.1/24 and the client's default route via the hub's 198.51.100.2;
// - routers (BabelNet): 172.16.0.N/24 on the radio mesh, which the client joins with
//   radioInterface(); LAN 192.168.N.0/24 with the gateway 192.168.N.1 behind a LAN bridge; a
//   report service (qelmor-test-lanresponder) on 192.168.N.1:5959; babeld announcing the LAN
//   and, when asked, extra /24s of 172.16.0.0/16 (above the mesh's own 172.16.0.0/24) routed
//   into that LAN;
// - a stand-in enrollment server on 127.0.0.1 that can hand out clientConfig().
// Every process is a child ended by its pid, every namespace is deleted by tearDown().
class FieldNet {
public:
    struct Options {
        QList<int> routers{2, 3};
        // Per router: the i-th router of the list announces 172.16.X.0/24 for X from
        // 1 + i * count to (i + 1) * count; routers times count at most 254. They lie inside the
        // field network, so the client's engine takes them like LANs.
        int extraPrefixes = 0;
        QString radioInterface = QStringLiteral("radio0");
    };

    static constexpr quint16 kReportPort = 5959;

    FieldNet() = default;
    ~FieldNet();
    FieldNet(const FieldNet&) = delete;
    FieldNet& operator=(const FieldNet&) = delete;

    // The programs the bench needs that are not installed ("babeld, wireguard-go"); empty when
    // all are there. Callers skip on it rather than fail.
    static QString missingPrograms();

    // Builds everything and starts babeld and the report service on every router. On failure
    // *why says what went wrong; tearDown() (or the destructor) removes what was built.
    bool setUp(const Options& options, QString* why);
    bool setUp(QString* why) { return setUp(Options(), why); }
    void tearDown();

    WgHub& hub() { return m_hub; }
    BabelNet& mesh() { return *m_mesh; }
    EnrollServer& enrollServer() { return *m_enroll; }
    QUrl enrollUrl() const;

    QList<int> routers() const { return m_options.routers; }
    QString routerNs(int n) const;
    QString hubNs() const;
    QString radioInterface() const { return m_options.radioInterface; }
    static QString uplinkInterface() { return QString::fromLatin1(WgHub::kClientLink); }
    // What router n announces on the mesh: its LAN first, then its extra prefixes.
    QStringList announcedPrefixes(int n) const;

    // The client in router n's LAN: lanInterface(n) holds 192.168.N.host/24, its far end is a
    // port of the router's LAN bridge. Unplugging deletes the link.
    bool plugLan(int n, QString* why, int host = 100);
    bool unplugLan(int n);
    bool isPlugged(int n) const;
    static QString lanInterface(int n) { return QStringLiteral("qlan%1").arg(n); }

    // The report service of router n (running after setUp); an empty host name means
    // "board-N". stopResponder sends SIGTERM to its pid (SIGKILL after 3 s).
    bool startResponder(int n, QString* why, const QString& hostname = {});
    bool stopResponder(int n);
    qint64 responderPid(int n) const;
    // What the service printed: "listening ..." and one line per request.
    QString responderLog(int n) const;

    // The WireGuard client configuration of client number n (200..254) for this hub: the hub's
    // client key pair, 10.0.0.n/24, the hub's key, endpoint 198.51.100.2:51820 and the field
    // network's ranges as allowed IPs.
    QString clientConfig(int n) const;
    // Arms the enrollment server for client n: "claim" answers ok with role "CLIENT" and the
    // number n; "poll" answers 204 until a claim has come in, then 200 with clientConfig(n).
    void serveConfig(int n);

    // Everything the bench started and that must be gone after tearDown().
    QList<qint64> pids() const;
    QStringList namespaces() const;

private:
    struct Responder {
        QProcess* process = nullptr;
        qint64 pid = 0;
    };
    bool setUpRouter(int n, QString* why);
    QString extraPrefix(int n, int k) const;
    QString responderLogPath(int n) const;

    Options m_options;
    WgHub m_hub;
    std::unique_ptr<BabelNet> m_mesh;
    std::unique_ptr<EnrollServer> m_enroll;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::map<int, Responder> m_responders;
    QList<int> m_plugged;
    QMetaObject::Connection m_claimWatch;
};

} // namespace testsupport
