#pragma once

#include "enroll.h"
#include "ipv4.h"
#include "pathsel.h"
#include "platform.h"
#include "route.h"
#include "statusline.h"
#include "table.h"
#include "wgconfig.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class QHostInfo;
class QTimer;

namespace qelmor {

class LanProbe;
class Prober;
namespace babel {
class Listener;
}

// The network engine: owns everything the system puts on the host and everything it listens to.
// Driven only through handleCommand, reporting only through the event signal; single-threaded.
class Engine : public QObject {
    Q_OBJECT
public:
    enum Phase { Unenrolled = 0, Claiming = 1, Waiting = 2, Enrolled = 3 };

    // Takes ownership of the platform, also when construction fails part way.
    explicit Engine(NetPlatform* platform, QObject* parent = nullptr);
    ~Engine() override;

    // Executes one command; every event it causes is emitted before this returns.
    void handleCommand(const QJsonObject& command);
    // Undoes everything the engine put on the host. The helper calls it on end of input and on
    // signals; "stop", "disconnect", "unenroll" and the destructor call it too.
    void teardown();
    // Teardown, and no ticks or polls until the next "start": what "stop" does, without its
    // answer. The helper calls it when its input ends or a signal arrives.
    void halt();

signals:
    void event(const QJsonObject& e);
    // The status event as its line (what protocol::encode gives for it). While this signal has
    // a receiver the status goes out here instead of through event: written from the parts
    // kept between status objects, never built as a whole.
    void statusLine(const QByteArray& line);

private:
    // Tests reach the internals through this (tests/support/enginetest.h).
    friend struct EngineTest;

    // Engine time in ms; every handler reads it once and passes it down.
    qint64 now() const { return clockOverride ? clockOverride() : clock.elapsed(); }
    bool configured() const { return config.clientNumber != 0; }

    void start(const QJsonObject& command);
    void result(int id, const QString& cmd, bool ok, const QString& message);
    void log(const QString& level, const QString& msg);
    void logOnce(const QString& key, const QString& level, const QString& msg);

    // Enrollment and configuration.
    void schedulePoll(int seconds);
    void onPollTimer();
    void claim(const QString& code, const QString& label, int id);
    void importConfig(const QString& text, int id);
    void unenroll(int id);
    bool acceptConfig(const QString& text, const QString& source, QString* error);
    void onPollConfig(const QString& body);
    void onClaimFinished(bool ok, const QString& message, const QString& role, int number);
    void onPollFinished(EnrollClient::PollResult result, const QString& body,
                        const QString& message);
    void onReportFinished(bool ok, const QString& message);
    // The one-time report of a received configuration; tunnel upkeep calls it once the tunnel
    // is applied.
    void maybeReport(qint64 now);

    // Persistence.
    void restoreRuntimeJournal();
    void loadStoredConfig();
    void saveState();
    void saveRuntimeJournal();
    // One of the engine's own files (readOwnFile); a refusal is logged, and so is a file that
    // had to be made owner-only.
    bool readOwn(const QString& path, QByteArray* bytes);
    QString dataPath(const QString& name) const;
    QString runtimePath(const QString& name) const;

    // Tick and tunnel.
    void tick(qint64 now);
    void ensureWg(qint64 now);
    bool tunnelReadDue(qint64 now);
    void updateVpnLiveness(qint64 now);
    // The answer of the endpoint lookup that was started for host.
    void onEndpointLookup(const QString& host, const QHostInfo& info);
    // Asks for a fresh lookup of a host-name endpoint (its address may have moved), keeping the
    // current address until the answer differs; the usual lookup limits apply.
    void relookupEndpoint();
    void onProbeReply(quint16 seq, int rttMs);
    void onMalformedPacket(int ifindex, const QHostAddress& from, const QString& error);
    void setConnected(bool on, int id);
    void resetTunnelState();
    void resetPathState();
    // Forgets the LAN the tunnel stood by in, and the failed probes of it.
    void resetStandbyState();

    // Radio side.
    void setRadio(const QString& mode, const QString& nic);
    void updateRadio(qint64 now, bool refreshed);
    void setRadioNic(int ifindex, const QString& name);
    void openListener();
    // Feeds the radio routes to the path selector and logs its events; true when there were any.
    bool selectPaths(qint64 now);

    // Routes.
    // Whether this tick must reconcile: what is wanted changed, the kernel told of a change to
    // our routes, the last pass left an error, or the slow resynchronisation is due.
    bool routesDue(qint64 now);
    void reconcileRoutes();
    void checkShadow(qint64 now);

    // LAN standby.
    void checkLan(qint64 now);
    void onLanProbeResult(int ifindex, int router, bool ok, const QString& hostname);
    void enterStandby(int ifindex, const QString& iface, int routerNum, quint32 gateway,
                      const QString& hostname);
    void leaveStandby();

    // Status and diagnostics.
    int state() const;
    QJsonObject statusJson() const;
    // The status object at time t.
    QJsonObject statusObject(qint64 t) const;
    // All of the status object but "boards" and "routes", into a QJsonObject or its bytes.
    template <class Object, class Array>
    void statusParts(Object* o, qint64 t) const;
    QByteArray statusLineBytes() const;
    QJsonObject diagJson() const;
    void emitStatus();

    NetPlatform* platform = nullptr;
    EnrollClient* enroll = nullptr;
    babel::Listener* listener = nullptr;
    Prober* prober = nullptr;
    LanProbe* lanProbe = nullptr;
    QTimer* tickTimer = nullptr;
    QTimer* pollTimer = nullptr;
    QElapsedTimer clock;
    bool started = false;
    bool wantConnected = true;
    int phase = Unenrolled;
    QString enrollError;
    int claimedNumber = 0;
    QString serial;
    int pollsLeft = 0;
    bool reported = false;
    QString source;
    QString enrolledAt;
    QString previousPublicKey;
    QString configText;
    WgConfig config;
    quint32 endpointAddr = 0;
    bool resolving = false;
    qint64 lastResolveAt = -1000000;
    // A fresh lookup is wanted although an address is known.
    bool relookupWanted = false;
    bool applied = false;
    QString wgError;
    WgStatus wgStatus;
    bool tunnelReadWanted = true; // read on the next tick whatever else says
    qint64 lastTunnelReadAt = -1000000;
    QString uplinkSignature;
    quint16 probeSeq = 0;
    int probeReplies = 0;
    // Probes whose answer never came while they could still count.
    int probesLost = 0;
    // The last probes that may still be answered; bit i: the probe probeSeq - i was. Slots no
    // probe has taken yet read as answered.
    static constexpr int kProbeWindow = 6;
    static constexpr quint8 kProbeSlots = (1u << kProbeWindow) - 1;
    quint8 probeAnswered = kProbeSlots;
    qint64 lastProbeAt = -1000000;
    qint64 lastReplyAt = -1;
    int probeRttMs = -1;
    bool vpnAlive = false;
    qint64 silentSince = -1;
    bool vpnSilent = false;
    int standbyRouter = 0;
    int standbyIfindex = 0;
    QString standbyIface;
    quint32 standbyGateway = 0;
    QString standbyHostname;
    qint64 lastLanProbeAt = -1000000;
    bool lanProbeBusy = false;
    int lanProbeIfindex = 0;
    int lanProbeRouter = 0;
    int lanProbeFailures = 0;
    int radioMode = 0;
    QString radioNicSetting;
    int radioIfindex = 0;
    QString radioIfname;
    quint32 radioAddr = 0;
    int radioClaimed = 0;
    qint64 radioClaimStaleSince = -1;
    QString radioError;
    QList<NicInfo> nics;
    qint64 lastNicRefresh = -1000000;
    QSet<int> preparedNics;
    babel::Table table;
    PathSelector selector;
    quint64 malformedPackets = 0;
    QList<Route> desiredRoutes;
    // What the last reconciliation wanted and found, and whether that needed no change.
    QList<Route> lastPassWanted;
    QList<Route> lastPassFound;
    bool lastPassClean = false;
    QString routeError;
    // What the last path selection and reconciliation were made of: equal input, equal output.
    struct PathInput {
        bool valid = false;
        quint64 tableChanges = 0;
        int radioIfindex = 0;
        bool vpnAlive = false;
        qint64 costChangeAt = 0;
        qint64 at = 0; // when it was made
    } pathInput;
    struct RouteInput {
        bool valid = false;
        int tunnelIfindex = 0;
        QList<Ipv4Prefix> allowedIps;
        int radioIfindex = 0;
        quint64 decisions = 0;
    } routeInput;
    // Reconcile on the next tick whatever the input: the host may have lost routes unseen.
    bool routesDirty = true;
    qint64 lastRouteSync = -1000000;
    Ipv4Prefix shadowPrefix;
    QString shadowVia;
    qint64 lastShadowCheck = -1000000;
    QStringList engineLog;
    QHash<QString, QString> logOnceLast;
    qint64 lastReportAt = -1000000;
    bool reportBusy = false;
    qint64 lastStatusAt = -1000000;
    // The status object goes out every second with hundreds of boards and routes that rarely
    // change: their JSON is kept and rebuilt only for what changed.
    struct BoardJson {
        PathDecision decision;
        QJsonObject object;
        quint64 pass = 0; // the status object that last wrote it
    };
    mutable QHash<Ipv4Prefix, BoardJson> boardJson;
    mutable quint64 boardPass = 0;
    mutable QList<Route> routesJsonOf;
    mutable QJsonArray routesJson;
    // The same for the status line, whose bytes are kept instead.
    mutable StatusLine keptStatusLine;

    // Set once this engine has undone the previous run's journal: only from then on is
    // runtime.json its own to delete.
    bool journalRestored = false;
    // Test seam: replaces the clock when set.
    std::function<qint64()> clockOverride;
};

} // namespace qelmor
