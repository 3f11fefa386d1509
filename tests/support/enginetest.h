/*
 * Gives tests direct access to an engine's private state and steps, and a rig that runs such an
 * engine on a simulated host. The rig owns the host, the engine, the clock value and the recorded
 * events; the first and the last two outlive each engine, so a second engine meets what the first
 * one left. A test builds the engine, sends it commands or calls single steps through the
 * accessor, then looks at the events and the host. The engine has to be made before commands or
 * accessor calls, since both dereference it.
 */
#pragma once

#include "core/engine.h"
#include "core/listener.h"
#include "support/fakeplatform.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

namespace qelmor {

// The tests' door into the engine's internals (a friend of Engine): the clock seam, the private
// steps and the members.
struct EngineTest {
    // A plain reference that keeps nothing alive: a wrapper stored across make() or destroy()
    // refers to a deleted engine, so fetch a new one afterwards.
    Engine& e;

    void setClock(std::function<qint64()> clock) { e.clockOverride = std::move(clock); }
    qint64 now() const { return e.now(); }
    // The time is only this call's argument and does not move the clock override. With the rig's
    // clockMs at 5000, tick(8000) passes 8000 while the override still returns 5000; set clockMs
    // first when both must agree.
    void tick(qint64 now) { e.tick(now); }
    // What the poll timer does when it fires, without waiting for it.
    void firePollTimer() {
        // Stopped before the handler, so that the pending timeout cannot fire a second time. In
        // the reverse order, stop() would also cancel a restart made by the handler itself.
        e.pollTimer->stop();
        e.onPollTimer();
    }
    void maybeReport(qint64 now) { e.maybeReport(now); }
    void log(const QString& level, const QString& msg) { e.log(level, msg); }
    void logOnce(const QString& key, const QString& level, const QString& msg) {
        e.logOnce(key, level, msg);
    }
    void saveState() { e.saveState(); }
    void resetTunnelState() { e.resetTunnelState(); }
    void saveRuntimeJournal() { e.saveRuntimeJournal(); }
    int state() const { return e.state(); }
    QJsonObject statusJson() const { return e.statusJson(); }
    QByteArray statusLineBytes() const { return e.statusLineBytes(); }

    // This and the following pointers are borrowed from the engine. The engine deletes its
    // platform, so don't delete it here or use it after destroy().
    NetPlatform* platform() { return e.platform; }
    EnrollClient* enroll() { return e.enroll; }
    babel::Listener* listener() { return e.listener; }
    Prober* prober() { return e.prober; }
    LanProbe* lanProbe() { return e.lanProbe; }
    QTimer* pollTimer() { return e.pollTimer; }
    QTimer* tickTimer() { return e.tickTimer; }
    // Accessors that return a reference let a test write the member as well as read it. Such a
    // write runs no engine code: setting a flag here triggers none of the steps that normally go
    // with it.
    bool& started() { return e.started; }
    bool& wantConnected() { return e.wantConnected; }
    int& phase() { return e.phase; }
    QString& enrollError() { return e.enrollError; }
    int& claimedNumber() { return e.claimedNumber; }
    QString& serial() { return e.serial; }
    int& pollsLeft() { return e.pollsLeft; }
    bool& reported() { return e.reported; }
    QString& source() { return e.source; }
    QString& enrolledAt() { return e.enrolledAt; }
    QString& previousPublicKey() { return e.previousPublicKey; }
    QString& configText() { return e.configText; }
    WgConfig& config() { return e.config; }
    quint32& endpointAddr() { return e.endpointAddr; }
    bool& applied() { return e.applied; }
    QString& wgError() { return e.wgError; }
    WgStatus& wgStatus() { return e.wgStatus; }
    quint16& probeSeq() { return e.probeSeq; }
    int& probeReplies() { return e.probeReplies; }
    qint64& lastReplyAt() { return e.lastReplyAt; }
    int& probeRttMs() { return e.probeRttMs; }
    bool& vpnAlive() { return e.vpnAlive; }
    bool& vpnSilent() { return e.vpnSilent; }
    int& standbyRouter() { return e.standbyRouter; }
    int& standbyIfindex() { return e.standbyIfindex; }
    QString& standbyIface() { return e.standbyIface; }
    quint32& standbyGateway() { return e.standbyGateway; }
    QString& standbyHostname() { return e.standbyHostname; }
    qint64& lastLanProbeAt() { return e.lastLanProbeAt; }
    bool& lanProbeBusy() { return e.lanProbeBusy; }
    int& lanProbeIfindex() { return e.lanProbeIfindex; }
    int& lanProbeRouter() { return e.lanProbeRouter; }
    int& lanProbeFailures() { return e.lanProbeFailures; }
    qint64& lastResolveAt() { return e.lastResolveAt; }
    int& radioMode() { return e.radioMode; }
    QString& radioNicSetting() { return e.radioNicSetting; }
    int& radioIfindex() { return e.radioIfindex; }
    quint32& radioAddr() { return e.radioAddr; }
    int& radioClaimed() { return e.radioClaimed; }
    QString& radioIfname() { return e.radioIfname; }
    qint64& radioClaimStaleSince() { return e.radioClaimStaleSince; }
    QString& radioError() { return e.radioError; }
    // The path-selection step of the tick alone.
    bool selectPaths(qint64 now) { return e.selectPaths(now); }
    QList<NicInfo>& nics() { return e.nics; }
    qint64& lastNicRefresh() { return e.lastNicRefresh; }
    QSet<int>& preparedNics() { return e.preparedNics; }
    babel::Table& table() { return e.table; }
    PathSelector& selector() { return e.selector; }
    quint64& malformedPackets() { return e.malformedPackets; }
    QString& routeError() { return e.routeError; }
    // Tunnel upkeep, routes and status.
    void ensureWg(qint64 now) { e.ensureWg(now); }
    void updateVpnLiveness(qint64 now) { e.updateVpnLiveness(now); }
    // The test supplies the lookup result itself, so a success or failure can be played without a
    // resolver.
    void onEndpointLookup(const QString& host, const QHostInfo& info) {
        e.onEndpointLookup(host, info);
    }
    void relookupEndpoint() { e.relookupEndpoint(); }
    void reconcileRoutes() { e.reconcileRoutes(); }
    void checkShadow(qint64 now) { e.checkShadow(now); }
    QJsonObject diagJson() const { return e.diagJson(); }
    bool& resolving() { return e.resolving; }
    bool& relookupWanted() { return e.relookupWanted; }
    QString& uplinkSignature() { return e.uplinkSignature; }
    qint64& lastProbeAt() { return e.lastProbeAt; }
    qint64& silentSince() { return e.silentSince; }
    // Editing this list changes no route on the fake host by itself; those are in
    // FakeHost::routeTable.
    QList<Route>& desiredRoutes() { return e.desiredRoutes; }
    Ipv4Prefix& shadowPrefix() { return e.shadowPrefix; }
    QString& shadowVia() { return e.shadowVia; }
    qint64& lastShadowCheck() { return e.lastShadowCheck; }
    // Returned by value, unlike its neighbours: a test can read this time but not set it.
    qint64 pathSelectedAt() const { return e.pathInput.at; }
    QStringList& engineLog() { return e.engineLog; }
    QHash<QString, QString>& logOnceLast() { return e.logOnceLast; }
    qint64& lastReportAt() { return e.lastReportAt; }
    bool& reportBusy() { return e.reportBusy; }
    qint64& lastStatusAt() { return e.lastStatusAt; }
};

} // namespace qelmor

namespace testsupport {

// An engine over the fake platform, on a fresh fake host (its own temporary data and runtime
// directories), with a hand-driven clock and every event recorded.
class EngineRig {
public:
    EngineRig()
        : host(std::make_shared<FakeHost>()) {}
    // Members are destroyed in reverse order, which would end events and clockMs before the
    // engine. Deleting the engine here first keeps both valid for the lambdas it may still call
    // during teardown.
    ~EngineRig() { destroy(); }
    // The lambdas installed by make() capture this, so a copy's engine would go on using the first
    // rig's events and clock.
    EngineRig(const EngineRig&) = delete;
    EngineRig& operator=(const EngineRig&) = delete;

    // A new engine over a new platform on the same host, as a new helper process would be.
    qelmor::Engine& make() {
        // The old engine must be gone before the new platform is built. Assigning over it alone
        // would construct the new engine first, leaving two platforms on one host for a moment.
        destroy();
        engine = std::make_unique<qelmor::Engine>(new FakePlatform(host));
        // Connected after construction, so events emitted by the constructor are not recorded. The
        // list is not cleared either: events of earlier engines stay in front.
        QObject::connect(engine.get(), &qelmor::Engine::event,
                         [this](const QJsonObject& e) { events.append(e); });
        // Reads clockMs at each call, so assigning to it takes effect at once.
        t().setClock([this] { return clockMs; });
        return *engine;
    }
    void destroy() { engine.reset(); }

    qelmor::EngineTest t() { return qelmor::EngineTest{*engine}; }

    // The events that handling this one command caused.
    QList<QJsonObject> send(const QJsonObject& command) {
        // With 3 events recorded before and 2 caused by the command, from is 3 and mid(3) returns
        // those 2. Events that arrive later, from a timer say, are only in events.
        const qsizetype from = events.size();
        engine->handleCommand(command);
        // Tests talk to loopback only: an engine that could poll elsewhere stops the test.
        auto e = t();
        // Parses a literal address and resolves no names, so a base URL with "localhost" counts as
        // not loopback; use 127.0.0.1.
        const QHostAddress host(e.enroll()->baseUrl.host());
        if (e.started() && !e.serial().isEmpty() && !host.isLoopback())
            qFatal("the engine would contact %s", qPrintable(e.enroll()->baseUrl.toString()));
        return events.mid(from);
    }
    QList<QJsonObject> send(const char* json) {
        // Text that is not a JSON object reaches the engine as an empty command, with no parse
        // error reported.
        return send(QJsonDocument::fromJson(QByteArray(json)).object());
    }

    // Log messages among the events (from a position on), in order.
    QStringList logs(qsizetype from = 0) const {
        QStringList out;
        for (qsizetype i = from; i < events.size(); ++i) {
            if (events[i].value(QLatin1String("evt")).toString() == QLatin1String("log"))
                out.append(events[i].value(QLatin1String("msg")).toString());
        }
        return out;
    }
    // The events of one kind.
    QList<QJsonObject> ofKind(const QString& evt, qsizetype from = 0) const {
        QList<QJsonObject> out;
        for (qsizetype i = from; i < events.size(); ++i) {
            // An event without "evt" reads as an empty string, so it matches only an empty kind.
            if (events[i].value(QLatin1String("evt")).toString() == evt)
                out.append(events[i]);
        }
        return out;
    }

    std::shared_ptr<FakeHost> host;
    std::unique_ptr<qelmor::Engine> engine;
    QList<QJsonObject> events;
    // Milliseconds, moved only by the test; make() does not set it back to 0.
    qint64 clockMs = 0;
};

// The "evt" of each event, in order.
inline QStringList kinds(const QList<QJsonObject>& events) {
    // Keeps one entry per event, empty where "evt" is missing, so positions match those in the
    // given list.
    QStringList out;
    for (const QJsonObject& e : events)
        out.append(e.value(QLatin1String("evt")).toString());
    return out;
}

} // namespace testsupport
