/*
 * Turns one engine status object into the few values the window shows. summarize() reads the
 * enrolment, tunnel and standby parts, works out a state of its own, then lets the engine's state
 * word override it when that word is known. Details that do not belong to the final state are
 * cleared last, so a reader need not check the state before using them. paths() supplies the board
 * table that decides between radio and VPN, and ringColor() maps the final state to a theme
 * colour. Nothing is kept between calls.
 */
#include "ClientState.h"

#include "Format.h"
#include "Theme.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QStringList>

namespace client {

namespace {

// Must stay in the order of enum State, because summarize() casts the index found here straight to
// it: "standby" is at index 3, which is Standby.
const QStringList& stateWords() {
    static const QStringList words{QStringLiteral("unbound"),      QStringLiteral("waiting"),
                                   QStringLiteral("disconnected"), QStringLiteral("standby"),
                                   QStringLiteral("connecting"),   QStringLiteral("connected"),
                                   QStringLiteral("error")};
    return words;
}

} // namespace

QHash<QString, QString> paths(const QJsonObject& status) {
    QHash<QString, QString> out;
    const QJsonArray boards = status.value(QLatin1String("boards")).toArray();
    for (const QJsonValue& value : boards) {
        if (!value.isObject())
            continue;
        const QJsonObject board = value.toObject();
        const QString prefix = board.value(QLatin1String("prefix")).toString();
        const QString path = board.value(QLatin1String("path")).toString();
        // Entries without a path, or whose prefix gives board number 0, are left out. When a
        // prefix occurs twice, the later entry wins.
        if (!path.isEmpty() && fmt::boardNumber(prefix) != 0)
            out.insert(prefix, path);
    }
    return out;
}

Summary summarize(const QJsonObject& status) {
    Summary s;
    // An empty object means there is no status yet: the defaults stay and hasStatus remains false.
    if (status.isEmpty())
        return s;
    s.hasStatus = true;
    const QJsonObject enroll = status.value(QLatin1String("enroll")).toObject();
    const QJsonObject wg = status.value(QLatin1String("wg")).toObject();
    const QJsonObject standby = status.value(QLatin1String("standby")).toObject();
    const QString phase = enroll.value(QLatin1String("state")).toString();
    const bool claiming = phase == QLatin1String("waiting") || phase == QLatin1String("claiming");

    // A bound computer that binds again with a new code is claiming while its tunnel runs: the
    // engine's "endpoint" of the current configuration says it is still bound.
    s.enrolled = enroll.contains(QLatin1String("number")) &&
                 (!claiming || enroll.contains(QLatin1String("endpoint")));
    s.number = enroll.value(QLatin1String("number")).toInt(0);
    // A status without this key counts as wanting the connection.
    s.wantConnected = status.value(QLatin1String("connected")).toBool(true);
    const QHash<QString, QString> routed = paths(status);
    for (const QString& path : routed) {
        if (path == QLatin1String("radio")) {
            s.radioPath = true;
            break;
        }
    }

    s.standbyRouter = standby.value(QLatin1String("router")).toInt(0);
    s.gateway = standby.value(QLatin1String("gateway")).toString();
    s.hostname = standby.value(QLatin1String("hostname")).toString();
    // Router 7 without a gateway of its own gets 192.168.7.1.
    if (s.standbyRouter != 0 && s.gateway.isEmpty())
        s.gateway = QStringLiteral("192.168.%1.1").arg(s.standbyRouter);

    const QString wgError = wg.value(QLatin1String("error")).toString();
    const QString routeError = status.value(QLatin1String("routeError")).toString();
    // The order of the tests is the priority: the user's disconnect beats standby, standby beats
    // errors, and a live VPN beats an old handshake. With the tunnel up but not alive, an age of
    // 180 s is an Error, while 179 s or no age at all (-1) is still Connecting.
    State derived = Unbound;
    if (s.enrolled) {
        if (!s.wantConnected)
            derived = Disconnected;
        else if (s.standbyRouter != 0)
            derived = Standby;
        else if (!wgError.isEmpty() || !routeError.isEmpty())
            derived = Error;
        else if (wg.value(QLatin1String("vpnAlive")).toBool(false))
            derived = Connected;
        else if (wg.value(QLatin1String("up")).toBool(false) &&
                 wg.value(QLatin1String("handshakeAgeSec")).toDouble(-1) >= 180)
            derived = Error;
        else
            derived = Connecting;
    } else if (claiming) {
        derived = Waiting;
    }

    const QString word = status.value(QLatin1String("state")).toString();
    const qsizetype known = stateWords().indexOf(word);
    // An absent or unknown word gives index -1 and falls back to the derived state.
    s.state = known >= 0 ? State(known) : derived;
    // While an unbound computer's first claim is out the engine still says "unbound"; the user
    // waits for an answer, so Bind must not be offered again.
    if (s.state == Unbound && !s.enrolled && claiming)
        s.state = Waiting;

    // The router may be known while the final state is another, as after a disconnect inside its
    // LAN.
    if (s.state != Standby) {
        s.standbyRouter = 0;
        s.gateway.clear();
        s.hostname.clear();
    }
    // The tunnel's error goes before the route error; the general text covers an Error that came
    // with neither, such as a handshake that grew too old.
    if (s.state == Error) {
        if (!wgError.isEmpty())
            s.error = wgError;
        else if (!routeError.isEmpty())
            s.error = routeError;
        else
            s.error = QCoreApplication::translate("client", "No answer from the server");
    }
    return s;
}

QColor ringColor(State state) {
    switch (state) {
    case Unbound:
        return theme::textLo;
    case Waiting:
        return theme::warning;
    case Disconnected:
        return theme::textMid;
    case Standby:
        return theme::info;
    case Connecting:
        return theme::accent;
    case Connected:
        return theme::success;
    case Error:
        return theme::danger;
    }
    // Reached only by a value outside the enumerators.
    return theme::textLo;
}

} // namespace client
