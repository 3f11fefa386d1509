// The engine's status and diagnostics: the status object, its line, the diagnostic event, and the
// bounds that keep each within one line of the client's reader.
#include "engine.h"

#include "engine_util.h"
#include "protocol.h"
#include "version.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>

#include <algorithm>

namespace qelmor {

using namespace engine_detail;

namespace {

QString phaseWord(int phase) {
    switch (phase) {
    case Engine::Claiming:
        return QStringLiteral("claiming");
    case Engine::Waiting:
        return QStringLiteral("waiting");
    case Engine::Enrolled:
        return QStringLiteral("enrolled");
    default:
        return QStringLiteral("unenrolled");
    }
}

const char* const kStateWords[] = {"unbound",    "waiting",   "disconnected", "standby",
                                   "connecting", "connected", "error"};

} // namespace

int Engine::state() const {
    if (!configured())
        return phase == Waiting ? 1 : 0;
    if (!wantConnected)
        return 2;
    if (standbyRouter != 0)
        return 3;
    if (!wgError.isEmpty() || !routeError.isEmpty() || vpnSilent)
        return 6;
    if (vpnAlive)
        return 5;
    return 4;
}

namespace {

// A status line longer than the client's reader takes is cut: the status with its longest
// lists shortened, "omitted" counting what went from each.
constexpr qsizetype kStatusLineLimit = protocol::LineReader::kMaxPending - 1024;
void fitStatus(QJsonObject* status);

} // namespace

QJsonObject Engine::statusJson() const {
    return statusObject(now());
}

QByteArray Engine::statusLineBytes() const {
    const qint64 t = now();
    if (!keptStatusLine.hasBoards(selector.changes))
        keptStatusLine.setBoards(selector.decisions(), selector.changes);
    keptStatusLine.setRoutes(desiredRoutes);
    protocol::ObjectBytes o;
    statusParts<protocol::ObjectBytes, protocol::ArrayBytes>(&o, t);
    o.insert(QLatin1String("evt"), QLatin1String("status"));
    QByteArray line = keptStatusLine.line(&o, t);
    if (line.size() > kStatusLineLimit) {
        QJsonObject whole = statusObject(t);
        whole.insert(QLatin1String("evt"), QLatin1String("status"));
        fitStatus(&whole);
        return protocol::encode(whole);
    }
    return line;
}

template <class Object, class Array>
void Engine::statusParts(Object* o, qint64 t) const {
    Object enrollObj;
    enrollObj.insert(QLatin1String("state"), phaseWord(phase));
    enrollObj.insert(QLatin1String("serial"), serial);
    // Never the user name or password a server URL may carry.
    enrollObj.insert(QLatin1String("server"), redactUrl(enroll->baseUrl));
    enrollObj.insert(QLatin1String("source"), source);
    enrollObj.insert(QLatin1String("enrolledAt"), enrolledAt);
    enrollObj.insert(QLatin1String("reported"), reported);
    if (!enrollError.isEmpty())
        enrollObj.insert(QLatin1String("error"), enrollError);
    if (configured())
        enrollObj.insert(QLatin1String("number"), config.clientNumber);
    else if (phase == Waiting && claimedNumber != 0)
        enrollObj.insert(QLatin1String("number"), claimedNumber);
    if (configured())
        enrollObj.insert(QLatin1String("endpoint"), config.endpoint());

    const bool replyRecent = lastReplyAt >= 0 && t - lastReplyAt <= 10000;
    Object wg;
    wg.insert(QLatin1String("up"), wgStatus.up);
    wg.insert(QLatin1String("ifname"), wgStatus.up ? wgStatus.ifname : QString());
    wg.insert(QLatin1String("address"),
              configured() ? ipv4ToString(config.address) + QLatin1String("/32") : QString());
    wg.insert(QLatin1String("endpoint"), wgStatus.endpoint);
    wg.insert(QLatin1String("handshakeAgeSec"),
              wgStatus.lastHandshake != 0
                  ? QDateTime::currentSecsSinceEpoch() - wgStatus.lastHandshake
                  : qint64(-1));
    wg.insert(QLatin1String("rx"), double(wgStatus.rx));
    wg.insert(QLatin1String("tx"), double(wgStatus.tx));
    wg.insert(QLatin1String("vpnAlive"), vpnAlive);
    wg.insert(QLatin1String("probeRttMs"), replyRecent ? probeRttMs : -1);
    wg.insert(QLatin1String("probeReplies"), probeReplies);
    wg.insert(QLatin1String("probesLost"), probesLost);
    if (!wgError.isEmpty())
        wg.insert(QLatin1String("error"), wgError);
    else if (vpnSilent)
        wg.insert(QLatin1String("error"), vpnSilentText());

    Array candidates;
    for (const NicInfo& n : nics) {
        if (!n.wired && !(radioIfindex != 0 && n.index == radioIfindex))
            continue;
        Object c;
        c.insert(QLatin1String("index"), n.index);
        c.insert(QLatin1String("name"), n.name);
        c.insert(QLatin1String("description"), n.description);
        c.insert(QLatin1String("up"), n.up);
        c.insert(QLatin1String("internet"), n.gateway);
        c.insert(QLatin1String("heard"), table.heardOn(n.index, t, 5000));
        candidates.append(c);
    }
    Array neighbours;
    const QList<babel::NeighbourView> heard = table.neighbours(t);
    for (const babel::NeighbourView& n : heard) {
        if (radioIfindex != 0 && n.ifindex != radioIfindex)
            continue;
        Object v;
        v.insert(QLatin1String("address"), n.address.toString());
        v.insert(QLatin1String("ifindex"), n.ifindex);
        v.insert(QLatin1String("reach"),
                 QStringLiteral("%1").arg(n.reach, 4, 16, QLatin1Char('0')));
        v.insert(QLatin1String("rxcost"), n.rxcost);
        v.insert(QLatin1String("helloIntervalMs"), n.helloIntervalMs);
        v.insert(QLatin1String("lastHelloAgoMs"), double(n.lastHelloAgoMs));
        v.insert(QLatin1String("routes"), n.routes);
        v.insert(QLatin1String("nextHop"), n.nextHop != 0 ? ipv4ToString(n.nextHop) : QString());
        neighbours.append(v);
    }
    static const char* const modeWords[] = {"auto", "manual", "off"};
    Object radio;
    radio.insert(QLatin1String("mode"),
                 QLatin1String(modeWords[radioMode >= 0 && radioMode <= 2 ? radioMode : 0]));
    radio.insert(QLatin1String("nicSetting"), radioNicSetting);
    radio.insert(QLatin1String("nic"), radioIfname);
    radio.insert(QLatin1String("nicIndex"), radioIfindex);
    radio.insert(QLatin1String("address"),
                 radioAddr != 0 ? ipv4ToString(radioAddr) + QLatin1String("/24") : QString());
    radio.insert(QLatin1String("candidates"), candidates);
    radio.insert(QLatin1String("neighbours"), neighbours);
    if (!radioError.isEmpty())
        radio.insert(QLatin1String("error"), radioError);

    o->insert(QLatin1String("version"), QLatin1String(kVersion));
    o->insert(QLatin1String("os"), platform->osName());
    o->insert(QLatin1String("connected"), wantConnected);
    o->insert(QLatin1String("state"), QLatin1String(kStateWords[state()]));
    o->insert(QLatin1String("enroll"), enrollObj);
    o->insert(QLatin1String("wg"), wg);
    o->insert(QLatin1String("radio"), radio);
    if (!routeError.isEmpty())
        o->insert(QLatin1String("routeError"), routeError);
    if (shadowPrefix.isValid()) {
        Object shadow;
        shadow.insert(QLatin1String("prefix"), shadowPrefix.toString());
        shadow.insert(QLatin1String("via"), shadowVia);
        o->insert(QLatin1String("shadow"), shadow);
    }
    if (standbyRouter != 0) {
        Object standby;
        standby.insert(QLatin1String("router"), standbyRouter);
        standby.insert(QLatin1String("gateway"), ipv4ToString(standbyGateway));
        standby.insert(QLatin1String("iface"), standbyIface);
        standby.insert(QLatin1String("hostname"), standbyHostname);
        o->insert(QLatin1String("standby"), standby);
    }
}

QJsonObject Engine::statusObject(qint64 t) const {
    QJsonObject o;
    statusParts<QJsonObject, QJsonArray>(&o, t);
    QJsonArray boards;
    const QList<PathDecision> decisions = selector.decisions();
    const quint64 pass = ++boardPass;
    for (const PathDecision& d : decisions) {
        BoardJson& b = boardJson[d.prefix];
        if (b.pass == 0 || !sameBoard(b.decision, d)) {
            b.decision = d;
            b.object = boardObject(d);
        }
        b.pass = pass;
        // Once the last status object has gone the cached one is unshared again, and the age
        // is written into it in place.
        b.object.insert(QLatin1String("lastSwitchAgoMs"), switchAge(d.lastSwitchAt, t));
        boards.append(b.object);
    }
    if (boardJson.size() != decisions.size())
        boardJson.removeIf(
            [pass](const QHash<Ipv4Prefix, BoardJson>::iterator& it) { return it->pass != pass; });

    if (routesJsonOf != desiredRoutes) {
        QJsonArray routes;
        for (const Route& r : desiredRoutes)
            routes.append(r.toString());
        routesJson = routes;
        routesJsonOf = desiredRoutes;
    }
    o.insert(QLatin1String("boards"), boards);
    o.insert(QLatin1String("routes"), routesJson);
    return o;
}

namespace {

// Bytes of one array entry as the compact writer puts it, with its comma.
qsizetype entryBytes(const QJsonValue& v) {
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).size() - 1;
}

// Drops entries of list from its end (or, with fromFront, from its start) until at least
// excess bytes are gone or the list is empty; the number dropped.
int dropEntries(QJsonArray* list, qsizetype excess, bool fromFront) {
    int dropped = 0;
    qsizetype freed = 0;
    while (freed < excess && !list->isEmpty()) {
        const qsizetype at = fromFront ? 0 : list->size() - 1;
        freed += entryBytes(list->at(at));
        list->removeAt(at);
        ++dropped;
    }
    return dropped;
}

// Keeps the diagnostic event within what one line of the client's reader holds: the babel
// route list goes first, then whatever else is long, and "omitted" says how much of each.
void fitDiag(QJsonObject* d) {
    // Room for "evt", added when the event goes out, and for the "omitted" object itself.
    constexpr qsizetype kLimit = protocol::LineReader::kMaxPending - 512;
    const auto size = [&] { return protocol::encode(*d).size() - 1; };
    if (size() <= kLimit)
        return;

    QJsonObject omitted;
    // Cuts one list until the object fits or the list is empty; the sizes of single entries
    // are close to what they free, so this takes one or two rounds.
    const auto cut = [&](QJsonArray list, bool fromFront, const QString& name,
                         const std::function<void(const QJsonArray&)>& put) {
        int n = 0;
        for (qsizetype excess = size() - kLimit; excess > 0 && !list.isEmpty();
             excess = size() - kLimit) {
            n += dropEntries(&list, excess, fromFront);
            put(list);
        }
        if (n > 0)
            omitted.insert(name, n);
    };
    const auto top = [&](const char* key, bool fromFront) {
        cut(d->value(QLatin1String(key)).toArray(), fromFront, QLatin1String(key),
            [&](const QJsonArray& list) { d->insert(QLatin1String(key), list); });
    };
    // A list inside the status copy, at status.<key> or status.<object>.<key>.
    const auto inStatus = [&](const char* object, const char* key) {
        QString name = QStringLiteral("status.");
        if (object)
            name += QLatin1String(object) + QLatin1Char('.');
        name += QLatin1String(key);
        const auto inner = [&](const QJsonObject& status) {
            return object ? status.value(QLatin1String(object)).toObject() : status;
        };
        const QJsonObject status = d->value(QLatin1String("status")).toObject();
        cut(inner(status).value(QLatin1String(key)).toArray(), false, name,
            [&](const QJsonArray& list) {
                QJsonObject s = d->value(QLatin1String("status")).toObject();
                QJsonObject o = inner(s);
                o.insert(QLatin1String(key), list);
                if (object)
                    s.insert(QLatin1String(object), o);
                else
                    s = o;
                d->insert(QLatin1String("status"), s);
            });
    };
    top("babelRoutes", false);
    top("ownedRoutes", false);
    inStatus(nullptr, "routes");
    inStatus(nullptr, "boards");
    inStatus("radio", "neighbours");
    top("engineLog", true); // the newest lines stay
    top("nics", false);
    // The configuration last, whole lines from its end; no configuration has no lines.
    const QString config = d->value(QLatin1String("config")).toString();
    QStringList configLines = config.split(QLatin1Char('\n'));
    const bool endsWithNewline = config.isEmpty() || config.endsWith(QLatin1Char('\n'));
    if (endsWithNewline)
        configLines.removeLast();
    cut(QJsonArray::fromStringList(configLines), false, QStringLiteral("configLines"),
        [&](const QJsonArray& kept) {
            QString text;
            for (const QJsonValue& v : kept)
                text += v.toString() + QLatin1Char('\n');
            if (!endsWithNewline)
                text.chop(1);
            d->insert(QLatin1String("config"), text);
        });
    // Still too long with every list cut: what is left are texts of unbounded length. The status
    // shrinks to its fixed-size keys, the default route text goes, the longer of the two first.
    const auto briefStatus = [&] {
        const QJsonObject status = d->value(QLatin1String("status")).toObject();
        QJsonObject brief;
        for (const char* key : {"version", "connected", "state"})
            brief.insert(QLatin1String(key), status.value(QLatin1String(key)));
        omitted.insert(QStringLiteral("statusKeys"), int(status.size() - brief.size()));
        d->insert(QLatin1String("status"), brief);
    };
    const auto noDefaultRoute = [&] {
        d->insert(QLatin1String("defaultRoute"), QString());
        omitted.insert(QStringLiteral("defaultRoute"), 1);
    };
    if (size() > kLimit) {
        const bool routeFirst =
            d->value(QLatin1String("defaultRoute")).toString().toUtf8().size() >
            protocol::encode(d->value(QLatin1String("status")).toObject()).size();
        if (routeFirst)
            noDefaultRoute();
        else
            briefStatus();
        if (size() > kLimit) {
            if (routeFirst)
                briefStatus();
            else
                noDefaultRoute();
        }
    }
    d->insert(QLatin1String("omitted"), omitted);
}

} // namespace

namespace {

void fitStatus(QJsonObject* status) {
    const auto size = [&] { return protocol::encode(*status).size(); };
    // Lists by their place: a key of the status, or a key of its "radio" object.
    struct Place {
        const char* object;
        const char* key;
    };
    static const Place places[] = {
        {nullptr, "boards"}, {nullptr, "routes"}, {"radio", "neighbours"}, {"radio", "candidates"}};
    const auto get = [&](const Place& p) {
        const QJsonObject o =
            p.object ? status->value(QLatin1String(p.object)).toObject() : *status;
        return o.value(QLatin1String(p.key)).toArray();
    };
    const auto put = [&](const Place& p, const QJsonArray& list) {
        if (!p.object) {
            status->insert(QLatin1String(p.key), list);
            return;
        }
        QJsonObject o = status->value(QLatin1String(p.object)).toObject();
        o.insert(QLatin1String(p.key), list);
        status->insert(QLatin1String(p.object), o);
    };
    QHash<QString, int> dropped;
    // Room for the "omitted" object itself.
    constexpr qsizetype kLimit = kStatusLineLimit - 256;
    for (qsizetype excess = size() - kLimit; excess > 0; excess = size() - kLimit) {
        // The longest list in bytes gives up what is too much, or all it has.
        const Place* longest = nullptr;
        qsizetype longestBytes = 0;
        for (const Place& p : places) {
            const QJsonArray list = get(p);
            if (list.isEmpty())
                continue;
            const qsizetype bytes = QJsonDocument(list).toJson(QJsonDocument::Compact).size();
            if (bytes > longestBytes) {
                longest = &p;
                longestBytes = bytes;
            }
        }
        if (!longest)
            break; // nothing left to cut: only texts of bounded size remain
        QJsonArray list = get(*longest);
        const int n = dropEntries(&list, std::min(excess, longestBytes), false);
        put(*longest, list);
        QString name = QLatin1String(longest->key);
        if (longest->object)
            name = QLatin1String(longest->object) + QLatin1Char('.') + name;
        dropped[name] += n;
    }
    QJsonObject omitted;
    for (auto it = dropped.cbegin(); it != dropped.cend(); ++it)
        omitted.insert(it.key(), it.value());
    if (!omitted.isEmpty())
        status->insert(QLatin1String("omitted"), omitted);
}

} // namespace

QJsonObject Engine::diagJson() const {
    const qint64 t = now();

    // Asked afresh: the support archive shows the host as it is, not the last tick's copy.
    QJsonArray nicList;
    const QList<NicInfo> current = platform->nics();
    for (const NicInfo& n : current) {
        QJsonArray addresses;
        for (const Ipv4Prefix& a : n.addresses)
            addresses.append(QStringLiteral("%1/%2").arg(ipv4ToString(a.addr)).arg(a.len));
        nicList.append(QJsonObject{{QLatin1String("index"), n.index},
                                   {QLatin1String("name"), n.name},
                                   {QLatin1String("description"), n.description},
                                   {QLatin1String("mac"), n.mac},
                                   {QLatin1String("up"), n.up},
                                   {QLatin1String("wired"), n.wired},
                                   {QLatin1String("gateway"), n.gateway},
                                   {QLatin1String("addresses"), addresses}});
    }

    QJsonArray owned;
    const QList<Route> ownedRoutes = platform->ownedRoutes(nullptr);
    for (const Route& r : ownedRoutes)
        owned.append(r.toString());

    QJsonArray babelRoutes;
    const QList<babel::RouteView> heard = table.routes(t);
    for (const babel::RouteView& r : heard) {
        babelRoutes.append(QStringLiteral("%1 from %2 (if %3) nh %4 ref %5 cost %6 seqno %7 id %8")
                               .arg(r.prefix.toString(), r.neighbour.toString())
                               .arg(r.ifindex)
                               .arg(r.nextHop != 0 ? ipv4ToString(r.nextHop) : QStringLiteral("-"))
                               .arg(r.refMetric)
                               .arg(r.metric)
                               .arg(r.seqno)
                               .arg(QString::fromLatin1(r.routerId.toHex(':'))));
    }
    const QJsonObject babelStats{
        {QLatin1String("packets"), double(table.packets)},
        {QLatin1String("malformed"), double(table.malformed)},
        {QLatin1String("rejectedPrefixes"), double(table.rejectedPrefixes)},
        {QLatin1String("updatesWithoutHello"), double(table.updatesWithoutHello)}};

    QJsonObject d{
        {QLatin1String("status"), statusJson()},
        {QLatin1String("config"),
         configText.isEmpty() ? QString() : hideEnrollCode(maskWgConfig(configText), enroll->code)},
        {QLatin1String("nics"), nicList},
        {QLatin1String("ownedRoutes"), owned},
        {QLatin1String("defaultRoute"), uplinkSignature},
        {QLatin1String("babelRoutes"), babelRoutes},
        {QLatin1String("babelStats"), babelStats},
        {QLatin1String("engineLog"), QJsonArray::fromStringList(engineLog)}};
    fitDiag(&d);
    return d;
}

void Engine::emitStatus() {
    static const QMetaMethod lineSignal = QMetaMethod::fromSignal(&Engine::statusLine);
    if (isSignalConnected(lineSignal)) {
        emit statusLine(statusLineBytes());
        return;
    }
    QJsonObject e = statusJson();
    e.insert(QLatin1String("evt"), QStringLiteral("status"));
    emit event(e);
}

} // namespace qelmor
