// Entry of the babel packet fuzz target: parses one datagram, checks what the parser promises, and
// feeds the result through the table and the path selector the way the engine does.

#include "entries.h"

#include "core/addressing.h"
#include "core/packet.h"
#include "core/pathsel.h"
#include "core/table.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>
#include <QString>

namespace fuzzentry {

namespace {

// The anchors make the whole text count, so a known message with extra words around it is still
// unknown. An error text added to the parser needs an alternative here, or the target reports it.
bool knownError(const QString& e) {
    static const QRegularExpression re(QStringLiteral(
        "^(short packet|bad magic \\d+|unsupported version \\d+|body length \\d+ exceeds packet|"
        "truncated TLV header|TLV \\d+ runs past the body|Update prefix runs past the TLV)$"));
    return re.match(e).hasMatch();
}

// Field-by-field equality in record order: the same records in another order count as different.
bool samePacket(const qelmor::babel::Packet& a, const qelmor::babel::Packet& b) {
    // Sizes come first: the loops below run over a's lists and index b's with the same i.
    if (a.ignored != b.ignored || a.hellos.size() != b.hellos.size() ||
        a.ihus.size() != b.ihus.size() || a.updates.size() != b.updates.size())
        return false;
    for (qsizetype i = 0; i < a.hellos.size(); ++i) {
        const auto &x = a.hellos[i], &y = b.hellos[i];
        if (x.seqno != y.seqno || x.interval != y.interval || x.unicast != y.unicast)
            return false;
    }
    for (qsizetype i = 0; i < a.ihus.size(); ++i) {
        const auto &x = a.ihus[i], &y = b.ihus[i];
        if (x.ae != y.ae || x.rxcost != y.rxcost || x.interval != y.interval ||
            x.address != y.address)
            return false;
    }
    for (qsizetype i = 0; i < a.updates.size(); ++i) {
        const auto &x = a.updates[i], &y = b.updates[i];
        if (x.ae != y.ae || x.ipv4 != y.ipv4 || x.wildcard != y.wildcard || x.prefix != y.prefix ||
            x.interval != y.interval || x.seqno != y.seqno || x.metric != y.metric ||
            x.routerId != y.routerId || x.nextHop != y.nextHop)
            return false;
    }
    return true;
}

// Checks the parsed records against each other's fields and against the declared body length. The
// division rounds down: a body of 5 bytes allows at most 2 records.
QString checkRecords(const qelmor::babel::Packet& p, int bodyLength) {
    // Every record or count stands for a TLV of at least two bytes.
    if (p.ignored < 0 ||
        p.hellos.size() + p.ihus.size() + p.updates.size() + p.ignored > bodyLength / 2)
        return QStringLiteral("more records than TLVs");
    for (const auto& h : p.ihus) {
        // The two conditions must agree: AE 0 goes with a null address, AE 1 to 3 with a set one.
        // The family checks below rely on this.
        if (h.ae > 3 || h.address.isNull() != (h.ae == 0))
            return QStringLiteral("IHU address does not match its encoding");
        if (h.ae == 1 && h.address.protocol() != QAbstractSocket::IPv4Protocol)
            return QStringLiteral("IHU AE 1 without an IPv4 address");
        if (h.ae >= 2 && h.address.protocol() != QAbstractSocket::IPv6Protocol)
            return QStringLiteral("IHU AE 2/3 without an IPv6 address");
        if (h.ae == 3 && !h.address.isInSubnet(QHostAddress(QStringLiteral("fe80::")), 64))
            return QStringLiteral("IHU AE 3 outside fe80::/64");
    }
    for (const auto& u : p.updates) {
        // Equal flags mean both or neither is set, and either is wrong. The encoding then has to
        // follow the kind: 1 for IPv4, 0 for a wildcard.
        if (u.wildcard == u.ipv4 || u.ae != (u.ipv4 ? 1 : 0))
            return QStringLiteral("Update neither wildcard nor IPv4");
        if (u.ipv4) {
            if (!u.prefix.isValid() || (u.prefix.addr & ~u.prefix.mask()) != 0)
                return QStringLiteral("IPv4 Update with a bad prefix");
            if (u.routerId.size() != 8)
                return QStringLiteral("IPv4 Update without a router-id");
        } else {
            if (u.prefix.isValid() || u.nextHop != 0)
                return QStringLiteral("wildcard Update with a prefix or next hop");
            // Unlike an IPv4 Update, a wildcard may come without a router-id, but not with a
            // partial one.
            if (u.routerId.size() != 0 && u.routerId.size() != 8)
                return QStringLiteral("wildcard Update with a bad router-id");
        }
    }
    return {};
}

// Checks the stored maps first, then the views derived from them at the given time. It only reads,
// so it can run after each step that changes the table.
QString checkTable(const qelmor::babel::Table& t, qint64 now) {
    using qelmor::babel::kInfiniteMetric;
    for (auto it = t.routeByKey.cbegin(); it != t.routeByKey.cend(); ++it) {
        if (!t.neighbourByKey.contains(it->neighbour))
            return QStringLiteral("route without its neighbour");
        // checkRecords lets any well-formed prefix through, so keeping foreign ones out is up to
        // the table.
        if (!qelmor::isAcceptedPrefix(it->prefix))
            return QStringLiteral("route outside the field network");
        if (it.key() != qelmor::babel::Table::routeKey(it->neighbour, it->prefix))
            return QStringLiteral("route stored under another key");
        // The upper bound is included: a route may stay stored with an infinite metric.
        if (it->metric < 0 || it->metric > kInfiniteMetric)
            return QStringLiteral("route metric out of range");
    }
    for (const auto& n : t.neighbourByKey) {
        if (n.reach == 0)
            return QStringLiteral("neighbour with an empty history");
    }
    const QList<qelmor::babel::RouteView> views = t.routes(now);
    for (qsizetype i = 0; i < views.size(); ++i) {
        const auto& v = views[i];
        // For example, refMetric 96 and rxcost 256 must show 352, provided that lies below the
        // cap.
        if (v.metric != qMin(v.refMetric + v.rxcost, kInfiniteMetric))
            return QStringLiteral("route view metric is not advertised + rxcost, capped");
        if (i > 0) {
            const auto& w = views[i - 1];
            if (w.prefix.addr > v.prefix.addr ||
                (w.prefix.addr == v.prefix.addr && w.prefix.len > v.prefix.len))
                return QStringLiteral("route views out of order");
        }
    }
    // Counts the same routes twice, once through the per-neighbour totals and once from the stored
    // map. Routes at the infinite metric must be missing from both sums.
    int finite = 0;
    for (const auto& n : t.neighbours(now))
        finite += n.routes;
    int expected = 0;
    for (const auto& r : t.routeByKey)
        expected += r.metric < kInfiniteMetric ? 1 : 0;
    if (finite != expected)
        return QStringLiteral("neighbour route counts do not add up");
    return {};
}

QString checkSelector(const qelmor::PathSelector& s) {
    const qelmor::Ipv4Prefix radio = qelmor::radioSubnet();
    const QList<qelmor::PathDecision> ds = s.decisions();
    for (qsizetype i = 0; i < ds.size(); ++i) {
        const auto& d = ds[i];
        if (d.path == qelmor::kPathRadio) {
            if (!radio.contains(d.via))
                return QStringLiteral("radio decision via a next hop off the radio subnet");
            // A tie belongs to the VPN: radio 300 against VPN 300 is reported, 299 against 300
            // passes.
            if (d.radioMetric >= d.vpnMetric)
                return QStringLiteral("radio chosen without beating the VPN");
        } else if (d.path != qelmor::kPathVpn || d.via != 0) {
            // A path that is neither radio nor VPN ends up here too.
            return QStringLiteral("VPN decision with a next hop");
        }
        if (i > 0 &&
            (ds[i - 1].prefix.addr > d.prefix.addr ||
             (ds[i - 1].prefix.addr == d.prefix.addr && ds[i - 1].prefix.len > d.prefix.len)))
            return QStringLiteral("decisions out of order");
    }
    return {};
}

} // namespace

// What went wrong with one input; empty when nothing did.
QString packet(const QByteArray& input) {
    using namespace qelmor;
    babel::Packet p;
    // The parser has to overwrite this text either way: left in place it is not null after a
    // success, and not a known error after a refusal.
    QString error = QStringLiteral("unset");
    const bool ok = babel::parsePacket(input, &p, &error);
    if (ok && !error.isNull())
        return QStringLiteral("success with an error text");
    if (!ok && !knownError(error))
        return QStringLiteral("unknown error text: ") + error;

    // Fresh objects, so nothing carries over from the first parse. After a refusal only the error
    // texts are compared, not the packets.
    babel::Packet again;
    QString error2;
    if (babel::parsePacket(input, &again, &error2) != ok || error2 != error ||
        (ok && !samePacket(p, again)))
        return QStringLiteral("a second parse differs");
    if (!ok)
        return {};

    // Big-endian, and read only once the parse has succeeded, since a shorter input may lack these
    // bytes. 0x01 0x2c gives 300; uchar keeps bytes from 0x80 up from turning negative.
    const int bodyLength = (uchar(input[2]) << 8) | uchar(input[3]);
    if (const QString e = checkRecords(p, bodyLength); !e.isEmpty())
        return e;
    babel::Packet trailed;
    if (!babel::parsePacket(input + QByteArray("\x08\xff\x04", 3), &trailed, nullptr) ||
        !samePacket(p, trailed))
        return QStringLiteral("bytes after the body changed the result");

    // Through the table and the selector as the engine would, from an IPv4 and an IPv6 sender.
    babel::Table table;
    const QHostAddress v4(QStringLiteral("172.16.0.12"));
    const QHostAddress v6(QStringLiteral("fe80::12"));
    // Two senders on one interface, then the first again at a later time, so that the table also
    // meets a neighbour it already knows. The times are fixed numbers, which lets a kept input
    // replay alike.
    table.onPacket(3, v4, p, 0);
    table.onPacket(3, v6, p, 0);
    table.onPacket(3, v4, p, 1000);
    if (table.packets != 3)
        return QStringLiteral("packet count wrong");
    if (const QString e = checkTable(table, 1000); !e.isEmpty())
        return e;
    PathSelector selector;
    selector.update(table.routes(1000), radioSubnet(), true, 1000);
    // Time moves on without a new packet; whatever the tick drops, routes and neighbours must
    // still agree.
    table.tick(4000);
    if (const QString e = checkTable(table, 4000); !e.isEmpty())
        return e;
    // The same selector as before, so this update starts from the state the first one left; only
    // the outcome of both is checked.
    selector.update(table.routes(4000), radioSubnet(), true, 4250);
    if (const QString e = checkSelector(selector); !e.isEmpty())
        return e;
    // Every packet above came in on interface 3, so both maps must end up empty.
    table.clearInterface(3);
    if (!table.neighbourByKey.isEmpty() || !table.routeByKey.isEmpty())
        return QStringLiteral("clearInterface left something");
    return {};
}

} // namespace fuzzentry
