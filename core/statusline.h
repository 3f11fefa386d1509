#pragma once

#include "pathsel.h"
#include "protocol.h"
#include "route.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>

#include <utility>

namespace qelmor {

// Whether a board's JSON, all but its switch age, stays as it was.
inline bool sameBoard(const PathDecision& a, const PathDecision& b) {
    return a.prefix == b.prefix && a.path == b.path && a.via == b.via &&
           a.radioMetric == b.radioMetric && a.vpnMetric == b.vpnMetric &&
           a.neighbour == b.neighbour && a.neighbour.scopeId() == b.neighbour.scopeId();
}

// A board's object without its switch age.
QJsonObject boardObject(const PathDecision& d);

inline double switchAge(qint64 lastSwitchAt, qint64 t) {
    return lastSwitchAt != 0 ? double(t - lastSwitchAt) : -1.0;
}

// The status event's line (what protocol::encode gives for the whole object), written from parts
// kept between lines: the status goes out every second with hundreds of boards and routes that
// rarely change. Each board's bytes after its age are remade only when it changed, and from
// second to second, while each age keeps its width, the ages are written over the last line in
// place.
class StatusLine {
public:
    // Whether the boards are those of the selector's state numbered changes.
    bool hasBoards(quint64 changes) const { return boardLineValid && boardLineOf == changes; }
    // The boards, in the order of the selector's decisions() at its state numbered changes.
    void setBoards(const QList<PathDecision>& decisions, quint64 changes);
    void setRoutes(const QList<Route>& routes);
    // The line at time t: the boards, the routes, and rest, every key of which sorts after
    // "boards". The line is shared only until its last reader is done with it; after that the
    // next one is written over it in place.
    QByteArray line(protocol::ObjectBytes* rest, qint64 t);

private:
    struct BoardBytes {
        PathDecision decision;
        QByteArray tail;
    };
    QHash<Ipv4Prefix, BoardBytes> boardBytes;
    QList<std::pair<qint64, QByteArray>> boardLine; // lastSwitchAt, tail
    bool boardLineValid = false;
    quint64 boardLineOf = 0; // the selector's changes
    // The last line, which begins with the boards; where each board's age is in it.
    struct BoardAge {
        qint64 lastSwitchAt = 0;
        qsizetype at = 0; // in keptLine
        int size = 0;
    };
    QByteArray keptLine;
    qsizetype keptBoardsEnd = 0;
    QList<BoardAge> boardAges; // as boardLine
    bool keptBoardsValid = false;
    QList<Route> routesLineOf;
    QByteArray routesLine = QByteArrayLiteral("[]");
};

} // namespace qelmor
