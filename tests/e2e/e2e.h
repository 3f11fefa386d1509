#pragma once

// The end-to-end suite's common parts: the real qelmor-client-helper as a child of the test in
// the field network (testsupport::FieldNet), and what the kernel shows of the engine's work,
// read with `ip -j` and /proc.

#include "support/fieldnet.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace e2e {

// The helper program with runtime and data directories of its own (kept across restarts, so a
// second helper finds what the first left), veth links counted as wired, and no system bus.
class Helper {
public:
    explicit Helper(const QString& baseDir);
    ~Helper();
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    bool start(QString* why);
    bool isRunning() const { return m_process && m_process->state() != QProcess::NotRunning; }
    QString runtimeDir() const;
    QString dataDir() const;

    // One command line; "id" as given.
    void send(const QJsonObject& command);
    // The start command of the client: enrollment server, radio mode auto, the connect wish.
    void sendStart(const QUrl& server, bool connect = true);

    // Runs the test's event loop (the enrollment server lives on it) until done() or timeoutMs.
    bool waitFor(const std::function<bool()>& done, int timeoutMs);
    // Waits until the newest status event fits.
    bool waitForStatus(const std::function<bool(const QJsonObject&)>& fits, int timeoutMs);
    bool waitForLog(const QString& part, int timeoutMs);
    // The "result" for cmd with this id (0: without id), when it came.
    QJsonObject result(const QString& cmd, int id = 0) const;
    bool waitForResult(const QString& cmd, int id, int timeoutMs);

    QJsonObject lastStatus() const { return m_lastStatus; }
    QStringList logs() const; // "level msg"
    bool hasLog(const QString& part) const;

    // "stop", then the helper ends with code 0 after "stopped".
    bool stop(QString* why);
    // SIGKILL to its pid; no teardown runs.
    void kill();

    // The tail of what it wrote, for failure messages.
    QByteArray report() const;

private:
    void collect();

    QString m_base;
    std::unique_ptr<QProcess> m_process;
    qint64 m_pid = 0;
    QByteArray m_pending;
    QByteArray m_err;
    QList<QJsonObject> m_events; // every event but "status"
    QJsonObject m_lastStatus;
    int m_statusCount = 0;
};

// What the kernel holds, as the suite checks it.
struct KernelRoute {
    QString dst;
    QString gateway; // empty on the link
    QString dev;
    int metric = 0;
    QString protocol;
    QString text() const; // "dst [via gw] dev D metric M proto P"
};
// IPv4 routes of the main table, all of them or those of one routing protocol ("99").
QList<KernelRoute> routes(const QString& proto = {});
QStringList routeTexts(const QList<KernelRoute>& list);
// The IPv4 addresses "a.b.c.d/len" of one interface; empty when it does not exist.
QStringList addresses(const QString& ifname);
bool linkExists(const QString& ifname);
int ifindexOf(const QString& ifname); // 0 when it does not exist
// /proc/sys/net/ipv4/conf/IF/rp_filter, -1 when unreadable.
int rpFilter(const QString& ifname);
bool setRpFilter(const QString& ifname, int value);

// Status object helpers.
QString stateOf(const QJsonObject& status);
QJsonObject boardOf(const QJsonObject& status, const QString& prefix);
// The wireguard-go processes in this network namespace (the helper's tunnel daemons).
QList<qint64> tunnelDaemons();
// Ends what a killed helper left running: the tunnel daemon (by its pid) and its interface.
void removeLeftoverTunnel();

// The route the kernel takes to dst: "dev D" or "via G dev D"; empty when there is none.
QString routeTo(const QString& dst);

// The client number the suite uses, and its radio address.
constexpr int kClient = 201;
QString radioAddress();

// One field network, one work directory and the helper in it: what every case of the suite
// starts from.
class Session {
public:
    Session() = default;
    ~Session() { tearDown(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The field network, with the radio link's reverse-path filter strict (1) as a desktop's
    // usually is, so that its restoring shows.
    bool setUp(const testsupport::FieldNet::Options& options, QString* why);
    // Kills a helper still running, removes what it left and the field network.
    void tearDown();

    // A new helper over the same directories, started (without configuration it stays
    // unbound); "connect" as given.
    bool startHelper(QString* why, bool connect = true);
    // The bench's configuration imported with "import" (with extraAllowed added to its allowed
    // IPs); the helper then connects on its own.
    bool importConfig(QString* why, const QStringList& extraAllowed = {});
    // State "connected" with the VPN alive; the failure says what the status showed.
    bool waitConnected(QString* why, int timeoutMs = 30000);
    // A helper started, the bench's configuration imported and the tunnel connected.
    bool connectHelper(QString* why);

    // What the engine must not leave on the host once it is torn down; empty when nothing is.
    QString leftovers() const;

    testsupport::FieldNet net;
    std::unique_ptr<Helper> helper;
    QString radio;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    int m_nextId = 101;
};

// A suite of cases over one session that run in order: after a failed case the rest are
// skipped, since each builds on what the one before left.
class Suite : public QObject {
    Q_OBJECT

protected:
    Session s;
    bool broken = false;

private slots:
    void cleanupTestCase() { s.tearDown(); }
    void init() {
        if (broken)
            QSKIP("an earlier step failed");
    }
    void cleanup() { broken = broken || QTest::currentTestFailed(); }
};

} // namespace e2e

// Skips the test case without root or without the field network's programs, then builds the
// field network of session s with default options.
#define QELMOR_E2E_SET_UP(s)                                                                       \
    do {                                                                                           \
        QELMOR_REQUIRE_ROOT();                                                                     \
        const QString missing = testsupport::FieldNet::missingPrograms();                          \
        if (!missing.isEmpty())                                                                    \
            QSKIP(qPrintable(QStringLiteral("not installed: ") + missing));                        \
        QString setUpWhy;                                                                          \
        QVERIFY2((s).setUp({}, &setUpWhy), qPrintable(setUpWhy));                                  \
    } while (0)
