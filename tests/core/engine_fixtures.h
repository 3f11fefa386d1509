#pragma once

// Configurations and small helpers shared by the engine's upkeep, route and status tests.

#include "core/engine.h"
#include "support/babelbuilder.h"
#include "support/enginetest.h"

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace enginefixtures {

#define FIXTURE_PRIV "GJwmMTNdOMc0oZuq1vjZqMRTp5PSNfYZtNnEueOhtX0="
#define FIXTURE_HUB "i5suaFBt9eZGx/JfiBKp6tn8GorRtrrKycbvMgFmT0A="

// Client 201; the hub by a dotted address, so that nothing is ever looked up.
inline QString confWith(const QString& endpoint,
                        const QString& allowed = QStringLiteral("10.0.0.0/24, 192.168.0.0/16")) {
    return QStringLiteral("[Interface]\nPrivateKey = " FIXTURE_PRIV "\nAddress = 10.0.0.201/24\n"
                          "[Peer]\nPublicKey = " FIXTURE_HUB "\nEndpoint = %1\nAllowedIPs = %2\n")
        .arg(endpoint, allowed);
}
inline QString dottedConf() {
    return confWith(QStringLiteral("192.0.2.1:51820"));
}
// A host name that the machine answers from its hosts file, without the network.
inline QString localhostConf() {
    return confWith(QStringLiteral("localhost:51820"));
}

inline constexpr quint32 kLoopback = 0x7F000001u;   // 127.0.0.1
inline constexpr quint32 kOldAddress = 0xC6336407u; // 198.51.100.7
inline constexpr quint32 kTunnelAddr = 0x0A0000C9u; // 10.0.0.201
inline constexpr quint32 kRadioAddr = 0xAC1000C9u;  // 172.16.0.201

inline quint32 ip(const char* text) {
    quint32 a = 0;
    qelmor::parseIpv4(QString::fromLatin1(text), &a);
    return a;
}

inline QJsonObject obj(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

inline QStringList sortedKeys(const QJsonObject& o) {
    QStringList k = o.keys();
    k.sort();
    return k;
}

inline qelmor::NicInfo nic(int index, const char* name, bool wired = true, bool up = true) {
    qelmor::NicInfo n;
    n.index = index;
    n.name = QString::fromLatin1(name);
    n.description = QStringLiteral("desc %1").arg(index);
    n.mac = QStringLiteral("02:00:00:00:00:%1").arg(index, 2, 10, QLatin1Char('0'));
    n.up = up;
    n.wired = wired;
    return n;
}

// Started (radio off, loopback server), with its timer stopped: only the test's ticks run, on
// the rig's clock.
inline void startEngine(testsupport::EngineRig& rig, const char* server = "http://127.0.0.1:9/") {
    rig.make();
    rig.send(QJsonObject{
        {"cmd", "start"}, {"server", QString::fromLatin1(server)}, {"radioMode", "off"}});
    rig.t().tickTimer()->stop();
}

inline void importConf(testsupport::EngineRig& rig, const QString& text) {
    rig.send(QJsonObject{{"cmd", "import"}, {"conf", text}});
}

inline void tickAt(testsupport::EngineRig& rig, qint64 ms) {
    rig.clockMs = ms;
    rig.t().tick(ms);
}

// The calls of these operations, in order, from a position of the call log on.
inline QStringList callsOf(const testsupport::FakeHost& host, const QStringList& ops,
                           int from = 0) {
    QStringList out;
    for (int i = from; i < host.calls.size(); ++i) {
        if (ops.contains(host.calls[i].op))
            out << host.calls[i].text();
    }
    return out;
}

// The log events with this message.
inline QList<QJsonObject> logsWith(const testsupport::EngineRig& rig, const QString& msg,
                                   qsizetype from = 0) {
    QList<QJsonObject> out;
    for (const QJsonObject& e : rig.ofKind(QStringLiteral("log"), from)) {
        if (e.value(QLatin1String("msg")).toString() == msg)
            out << e;
    }
    return out;
}

// Babel from routers 172.16.0.<router> into a rig's packet source, with a sequence number of
// its own for each link and router. False when the source took nothing.
class RadioFeed {
public:
    void clear() { seqnos.clear(); }
    // A Hello, heard on ifindex at the rig's time.
    bool hello(testsupport::EngineRig& rig, int ifindex, int router) {
        const QHostAddress from(QStringLiteral("172.16.0.%1").arg(router));
        return rig.host->source->inject(
            ifindex, from, testsupport::BabelBuilder().hello(next(ifindex, router), 400).packet());
    }
    // A Hello and an Update of prefix with the advertised metric. The first packet of a sender
    // leaves its link cost infinite; from the second on it is 96.
    bool announce(testsupport::EngineRig& rig, int ifindex, int router, const char* prefix,
                  int metric) {
        const quint32 sender = ip("172.16.0.0") | quint32(router);
        const qelmor::Ipv4Prefix p = qelmor::Ipv4Prefix::parse(QString::fromLatin1(prefix));
        const QByteArray packet = testsupport::BabelBuilder()
                                      .hello(next(ifindex, router), 400)
                                      .routerId(quint64(router))
                                      .nextHop4(sender)
                                      .update4(p.addr, p.len, quint16(metric), 1, 400)
                                      .packet();
        return rig.host->source->inject(ifindex, QHostAddress(sender), packet);
    }

private:
    quint16 next(int ifindex, int router) {
        return ++seqnos[QStringLiteral("%1|%2").arg(ifindex).arg(router)];
    }
    QHash<QString, quint16> seqnos;
};

} // namespace enginefixtures
