/*
 * Turns the scene and the last status into the words shown for them: one-line summaries of nodes
 * and links, label and value rows for a card, and legend entries. Nothing here keeps or changes
 * state; the functions only read what they are given. The one-line texts collect their pieces in a
 * list that may hold empty strings, and a shared join drops those, so callers need not test every
 * field. The card rows keep their place instead and show a dash where a figure is unknown.
 * Traffic, delay, endpoint and radio address are read from the raw status JSON, the rest from the
 * scene.
 */
#include "NetworkMapTexts.h"

#include "Format.h"
#include "NetworkMapLook.h"
#include "NetworkMapState.h"
#include "Theme.h"

#include <QJsonObject>
#include <QStringList>

#include <limits>

namespace {

const QString kDot = QStringLiteral(" · ");

// Skips empty parts, so a field can be appended untested: "a", "" and "b" give "a · b" with no
// doubled separator. Only empty parts give an empty string.
QString joined(const QStringList& parts) {
    QStringList kept;
    for (const QString& p : parts) {
        if (!p.isEmpty())
            kept.append(p);
    }
    return kept.join(kDot);
}

// Falls back to the raw id when the scene has no such node, so a link with an unknown end still
// reads as something.
QString nameOf(const netmap::Scene& scene, const QString& id) {
    const netmap::Node* n = scene.node(id);
    return n ? n->label : id;
}

// A board number becomes a node id by the prefix r: board 3 is looked up as r3, and shows as r3 if
// the scene lacks it.
QString boardNames(const netmap::Scene& scene, const QList<int>& boards) {
    QStringList names;
    for (int b : boards)
        names.append(nameOf(scene, QStringLiteral("r%1").arg(b)));
    return names.join(QStringLiteral(", "));
}

// A missing or non-object wg reads as an empty object, so the lookups of the callers fall back to
// their own defaults.
QJsonObject wgOf(const NetworkMapState& m) {
    return m.status.value(QLatin1String("wg")).toObject();
}

QString radioAddress(const NetworkMapState& m) {
    return m.status.value(QLatin1String("radio"))
        .toObject()
        .value(QLatin1String("address"))
        .toString();
}

// A missing counter shows as 0 bytes here, while NetworkMapView::setStatus keeps it apart as -1.
QString trafficText(const NetworkMapState& m) {
    const QJsonObject wg = wgOf(m);
    return QStringLiteral("↓ %1  ↑ %2")
        .arg(fmt::bytes(wg.value(QLatin1String("rx")).toDouble(0)),
             fmt::bytes(wg.value(QLatin1String("tx")).toDouble(0)));
}

// Ages come from the hub as any JSON number; past qint64 the cast would be undefined (on x86 a
// huge age turned negative and read as "never").
qint64 wholeSeconds(double s) {
    // The bound lies a little below 2^63, about 9.22e18, so a value from 0 up that passes fits the
    // cast. There is no lower bound: both callers test for a negative age first.
    return s < 9.2e18 ? qint64(s) : std::numeric_limits<qint64>::max();
}

// A negative age stands for an unknown one. Zero is a real age and is shown as a number.
QString secondsOrDash(double s) {
    return s >= 0 ? fmt::seconds(wholeSeconds(s)) : QStringLiteral("—");
}

} // namespace

QString NetworkMapTexts::handshakeText(double seconds) {
    if (seconds >= 0)
        return tr("handshake %1 ago").arg(fmt::seconds(wholeSeconds(seconds)));
    return tr("no handshake");
}

QString NetworkMapTexts::toolTip(const QString& plain) {
    // Wrapping an empty text would make a non-empty tip with nothing in it.
    if (plain.isEmpty())
        return plain;
    // The enclosing tag makes Qt read the text as rich text for certain, so the escapes turn back
    // into their characters instead of showing as such. The pre style keeps runs of spaces and
    // stops line wrapping.
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(plain.toHtmlEscaped());
}

// Returns two lists in a fixed order, the line group and then the dot group. compact picks a
// shorter basic set; the entries for a standby router and a degraded scene are added to either
// set.
QList<QList<NetworkMapTexts::LegendItem>> NetworkMapTexts::legendGroups(const netmap::Scene& scene,
                                                                        bool compact) {
    auto line = [](const QColor& c, double w, QList<double> dashes, const QString& label) {
        LegendItem i;
        i.kind = 0;
        i.color = c;
        i.width = w;
        i.dashes = std::move(dashes);
        i.label = label;
        return i;
    };
    auto dot = [](const QColor& c, const QString& label) {
        LegendItem i;
        i.kind = 1;
        i.color = c;
        i.label = label;
        return i;
    };
    QList<LegendItem> lines;
    QList<LegendItem> dots;
    if (!compact) {
        lines = {line(theme::success, 2, {}, tr("LTE+radio")),
                 line(theme::warning, 2, {5, 3}, tr("LTE only")),
                 line(theme::info, 2, {}, tr("radio")),
                 line(theme::info, 2, {5, 3}, tr("unconfirmed")),
                 line(theme::danger, 2, {4, 3}, tr("lost")),
                 line(theme::accent, 1.5, {3, 4}, tr("client")),
                 line(theme::info, 3, {}, tr("radio path")),
                 line(theme::success, 3, {}, tr("VPN path"))};
        dots = {dot(theme::success, tr("LTE+radio")), dot(theme::warning, tr("LTE only")),
                dot(theme::info, tr("radio only")), dot(theme::danger, tr("offline")),
                dot(theme::accent, tr("client"))};
    } else {
        lines = {line(theme::info, 3, {}, tr("radio path")),
                 line(theme::success, 3, {}, tr("VPN path")),
                 line(theme::danger, 2, {4, 3}, tr("lost"))};
        dots = {dot(theme::success, tr("LTE+radio")), dot(theme::warning, tr("LTE only")),
                dot(theme::info, tr("radio")), dot(theme::danger, tr("offline"))};
    }
    if (scene.standbyRouter != 0) {
        lines.append(line(theme::info, 2, {}, QStringLiteral("LAN")));
        // This entry and the one for a degraded scene are line items of width 0 inside the dot
        // group, so a reader of the groups has to go by the kind of each item and not by the group
        // it stands in.
        dots.append(
            line(theme::warning, 0, {}, tr("direct via router %1").arg(scene.standbyRouter)));
    }
    if (scene.degraded)
        dots.append(line(theme::warning, 0, {}, tr("no radio links")));
    return {lines, dots};
}

QString NetworkMapTexts::cardTitle(const netmap::Node& node) {
    if (!node.isSelf)
        return node.label;
    if (node.hostname.isEmpty())
        return tr("you");
    return QStringLiteral("%1 · %2").arg(tr("you"), node.hostname);
}

// The four states apply to nodes of kind 1 only. A state not listed leaves the switch and is
// judged by the online flag, like the other kinds. State 0 in a degraded scene says just online,
// in line with the legend's note that there are no radio links.
QString NetworkMapTexts::statusText(const netmap::Scene& scene, const netmap::Node& node) {
    if (node.kind == 1) {
        switch (node.state) {
        case 0:
            return scene.degraded ? tr("online") : tr("LTE+radio");
        case 1:
            return tr("LTE only");
        case 2:
            return tr("radio only");
        case 3:
            return tr("offline");
        default:
            break;
        }
    }
    return node.online ? tr("online") : tr("offline");
}

// Rows come out in the order of the calls. The branch is chosen by kind first, and isSelf is asked
// only for kinds other than 0 and 1.
QList<NetworkMapTexts::CardRow> NetworkMapTexts::cardRows(const NetworkMapState& m,
                                                          const netmap::Node& node) {
    const netmap::Scene& s = m.scene;
    const QJsonObject wg = wgOf(m);
    QList<CardRow> rows;
    // Without a third argument the colour stays invalid, which QColor::isValid tells apart from a
    // real one.
    auto row = [&rows](const QString& label, const QString& value, const QColor& dot = QColor()) {
        rows.append(CardRow{label, value, dot});
    };
    const QString dash = QStringLiteral("—");
    if (node.kind == 0) {
        row(tr("Address"), node.address);
        const QString endpoint = wg.value(QLatin1String("endpoint")).toString();
        // Keeps what stands before the first colon: host:1234 shows as host.
        if (!endpoint.isEmpty())
            row(tr("Server"), endpoint.section(QLatin1Char(':'), 0, 0));
        // babel has three readings: 1 is up, 0 is down, and any other value is unknown, shown as a
        // dash in the muted colour.
        row(tr("Radio mesh"),
            node.babel == 1   ? tr("up")
            : node.babel == 0 ? tr("down")
                              : dash,
            node.babel == 1   ? theme::success
            : node.babel == 0 ? theme::danger
                              : theme::textLo);
        if (s.vpnUp) {
            row(tr("Handshake"), secondsOrDash(node.handshakeAgo));
            // -1 stands for a delay that is missing or no whole number, so a measured 0 ms still
            // shows as a figure.
            const int rtt = wg.value(QLatin1String("probeRttMs")).toInt(-1);
            row(tr("Delay"), rtt >= 0 ? tr("%1 ms").arg(rtt) : dash);
            row(tr("Traffic"), trafficText(m));
        }
    } else if (node.kind == 1) {
        row(QStringLiteral("WG"), node.address);
        row(QStringLiteral("LAN"), node.lanSubnet);
        row(tr("Status"), statusText(s, node), NetworkMapLook::nodeColor(s, node));
        row(tr("Handshake"), secondsOrDash(node.handshakeAgo));
        // A cost below 0 means none is known, and the row is then left out. The Hello age joins it
        // only when that is known too.
        if (node.rxcost >= 0) {
            QString v = QStringLiteral("rxcost %1").arg(fmt::metric(node.rxcost));
            if (node.lastHelloAgoMs >= 0)
                v += QStringLiteral(" · Hello %1").arg(fmt::ago(node.lastHelloAgoMs));
            row(tr("Radio"), v);
        }
        // The loop does not stop at a match, so a board with several active paths gets a row for
        // each.
        for (const netmap::ActivePath& p : s.paths) {
            if (p.board != node.num)
                continue;
            if (p.path == QLatin1String("radio"))
                row(tr("Path"), tr("radio via %1 · %2").arg(p.via, fmt::metric(p.metric)),
                    theme::info);
            else
                row(tr("Path"), tr("VPN · %1").arg(fmt::metric(p.metric)), theme::success);
        }
    } else if (!node.isSelf) {
        row(tr("Address"), node.address);
        row(tr("Status"), statusText(s, node), NetworkMapLook::nodeColor(s, node));
        row(tr("Handshake"), secondsOrDash(node.handshakeAgo));
    } else {
        row(tr("Address"), node.address);
        const QString radio = radioAddress(m);
        // While disconnected the address is withheld, even if the status still names one.
        row(tr("Radio"), !radio.isEmpty() && !s.disconnected ? radio : dash);
        if (s.standbyRouter != 0)
            row(QStringLiteral("LAN"),
                tr("router %1 · %2").arg(QString::number(s.standbyRouter), s.standbyGateway),
                theme::info);
        // The order decides: disconnected wins over standby and standby over vpnUp, so a tunnel
        // that is up behind a direct route still reads as standby.
        const QString vpn = s.disconnected         ? tr("disconnected")
                            : s.standbyRouter != 0 ? tr("standby")
                            : s.vpnUp              ? tr("up")
                                                   : tr("down");
        // The colour asks for vpnUp first, so it tells whether the tunnel behind a standby text is
        // up (success) or not (info).
        const QColor dot = s.vpnUp                ? theme::success
                           : s.disconnected       ? theme::textLo
                           : s.standbyRouter != 0 ? theme::info
                                                  : theme::warning;
        row(QStringLiteral("VPN"), vpn, dot);
        if (s.vpnUp) {
            row(tr("Handshake"), secondsOrDash(node.handshakeAgo));
            row(tr("Traffic"), trafficText(m));
        }
    }
    return rows;
}

// An unknown id gives an empty string, on which NetworkMapView::setHover hides the tool tip.
QString NetworkMapTexts::details(const NetworkMapState& m, const QString& id) {
    const netmap::Node* n = m.scene.node(id);
    return n ? nodeDetails(m, *n) : QString();
}

// Splits the nodes as cardRows does, but a missing address or subnet vanishes in joined instead of
// leaving a blank.
QString NetworkMapTexts::nodeDetails(const NetworkMapState& m, const netmap::Node& node) {
    const netmap::Scene& s = m.scene;
    QStringList parts;
    if (node.kind == 0) {
        parts << node.label << node.address;
        if (node.babel == 1)
            parts << tr("radio mesh up");
        else if (node.babel == 0)
            parts << tr("radio mesh down");
        if (s.vpnUp) {
            parts << handshakeText(node.handshakeAgo);
            const int rtt = wgOf(m).value(QLatin1String("probeRttMs")).toInt(-1);
            if (rtt >= 0)
                parts << tr("delay %1 ms").arg(rtt);
        } else if (!s.disconnected && s.standbyRouter == 0 && m.selfNumber > 0) {
            // Said only where a tunnel is to be expected: not disconnected, no standby router and
            // an own number above 0. Otherwise the line says nothing about the tunnel.
            parts << tr("no answer");
        }
    } else if (node.kind == 1) {
        parts << node.label << node.address << node.lanSubnet;
        if (node.state == 1)
            parts << tr("LTE only");
        // An online board gets no word for it, the handshake age speaks for itself. The other two
        // cases name their state before the age.
        if (node.online) {
            parts << handshakeText(node.handshakeAgo);
        } else if (node.radioOnly) {
            parts << tr("radio only") << handshakeText(node.handshakeAgo);
        } else {
            parts << tr("offline") << handshakeText(node.handshakeAgo);
        }
        if (node.rxcost >= 0)
            parts << tr("heard on the radio, rxcost %1").arg(fmt::metric(node.rxcost));
        for (const netmap::ActivePath& p : s.paths) {
            if (p.board != node.num)
                continue;
            if (p.path == QLatin1String("radio"))
                parts << tr("path: radio via %1, metric %2").arg(p.via, fmt::metric(p.metric));
            else
                parts << tr("path: VPN, metric %1").arg(fmt::metric(p.metric));
        }
    } else if (!node.isSelf) {
        parts << node.label << node.address;
        parts << (node.online ? handshakeText(node.handshakeAgo) : tr("offline"));
    } else {
        parts << tr("you") << node.hostname << node.address;
        const QString radio = radioAddress(m);
        if (!radio.isEmpty() && !s.disconnected)
            parts << tr("radio %1").arg(radio);
        // The first case that fits is taken, so the handshake age appears only when the tunnel is
        // up and neither disconnected nor on standby.
        if (s.disconnected) {
            parts << tr("disconnected");
        } else if (s.standbyRouter != 0) {
            parts << tr("direct via router %1").arg(s.standbyRouter)
                  << tr("gateway %1").arg(s.standbyGateway) << tr("tunnel on standby");
        } else if (s.vpnUp) {
            parts << tr("VPN up") << handshakeText(node.handshakeAgo);
        } else {
            parts << tr("VPN down");
        }
    }
    return joined(parts);
}

// The kind of the link picks the wording: 0 and 1 are WireGuard links, 2 and 3 radio links, 4 and
// 5 paths, 6 the direct LAN link. Any other kind gives an empty text and so no tool tip.
QString NetworkMapTexts::linkDetails(const NetworkMapState& m, const netmap::Link& link) {
    const netmap::Scene& s = m.scene;
    const QString pair = QStringLiteral("%1 ↔ %2").arg(nameOf(s, link.a), nameOf(s, link.b));
    QStringList parts;
    switch (link.kind) {
    case 0:
    case 1: {
        // The link may be stored either way round. The end that is not vps gives both the name and
        // the handshake age.
        const QString end = link.a == QLatin1String("vps") ? link.b : link.a;
        parts << QStringLiteral("%1 ↔ HUB").arg(nameOf(s, end)) << QStringLiteral("WireGuard");
        if (const netmap::Node* n = s.node(end))
            parts << handshakeText(n->handshakeAgo);
        break;
    }
    case 2:
        parts << pair << tr("radio") << tr("rxcost %1").arg(fmt::metric(link.metric));
        // A negative rtt is unmeasured and left out; 12.34 shows as 12.3.
        if (link.rtt >= 0)
            parts << tr("rtt %1 ms").arg(link.rtt, 0, 'f', 1);
        if (!link.confirmed)
            parts << tr("unconfirmed");
        break;
    case 3: {
        parts << pair << tr("radio") << tr("rxcost %1").arg(fmt::metric(link.metric));
        // The Hello age is kept on the node and not on the link, so it is read from the end that
        // is not self.
        const QString end = link.a == QLatin1String("self") ? link.b : link.a;
        const netmap::Node* n = s.node(end);
        if (n && n->lastHelloAgoMs >= 0)
            parts << tr("Hello %1 ago").arg(fmt::ago(n->lastHelloAgoMs));
        break;
    }
    case 4:
        parts << tr("radio path to %1").arg(boardNames(s, link.boards))
              << tr("metric %1").arg(fmt::metric(link.metric));
        break;
    case 5:
        // Without boards the wording has to do without "to", which would otherwise lead to
        // nothing.
        if (link.boards.isEmpty())
            parts << tr("VPN path");
        else
            parts << tr("VPN path to %1").arg(boardNames(s, link.boards));
        break;
    case 6:
        // Gateway and router are taken from the scene, which has one standby router at most; the
        // link itself supplies only its two ends.
        parts << pair << QStringLiteral("LAN") << tr("gateway %1").arg(s.standbyGateway)
              << tr("direct via router %1").arg(s.standbyRouter);
        break;
    default:
        break;
    }
    return joined(parts);
}
