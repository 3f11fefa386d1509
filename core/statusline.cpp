// The status line's byte cache: the boards' and routes' bytes kept between lines, and the boards'
// ages written in place over the last line.
#include "statusline.h"

#include "ipv4.h"

#include <QJsonArray>

#include <charconv>
#include <cmath>
#include <cstring>

namespace qelmor {

namespace {

// How each board's bytes begin: its age is its first key.
constexpr char kBoardHead[] = "{\"lastSwitchAgoMs\":";
constexpr qsizetype kBoardHeadSize = qsizetype(sizeof kBoardHead) - 1;

} // namespace

QJsonObject boardObject(const PathDecision& d) {
    return QJsonObject{{QLatin1String("prefix"), d.prefix.toString()},
                       {QLatin1String("path"),
                        d.path == kPathRadio ? QStringLiteral("radio") : QStringLiteral("vpn")},
                       {QLatin1String("via"), d.via != 0 ? ipv4ToString(d.via) : QString()},
                       {QLatin1String("neighbour"), d.neighbour.toString()},
                       {QLatin1String("radioMetric"), d.radioMetric},
                       {QLatin1String("vpnMetric"), d.vpnMetric}};
}

void StatusLine::setBoards(const QList<PathDecision>& decisions, quint64 changes) {
    QHash<Ipv4Prefix, BoardBytes> kept;
    kept.reserve(decisions.size());
    boardLine.clear();
    boardLine.reserve(decisions.size());
    for (const PathDecision& d : decisions) {
        BoardBytes b = boardBytes.take(d.prefix);
        if (b.tail.isEmpty() || !sameBoard(b.decision, d)) {
            QJsonObject o = boardObject(d);
            // The age sorts first: what follows it is the same whatever its value.
            o.insert(QLatin1String("lastSwitchAgoMs"), 0);
            const QByteArray line = protocol::encode(o);
            const qsizetype head = kBoardHeadSize + 1; // and the 0
            b.tail = line.mid(head, line.size() - head - 1);
        }
        b.decision = d;
        boardLine.append({d.lastSwitchAt, b.tail});
        kept.insert(d.prefix, std::move(b));
    }
    boardBytes = std::move(kept);
    boardLineValid = true;
    boardLineOf = changes;
    keptBoardsValid = false;
}

void StatusLine::setRoutes(const QList<Route>& routes) {
    if (routesLineOf != routes) {
        QJsonArray list;
        for (const Route& r : routes)
            list.append(r.toString());
        routesLine = protocol::encodeValue(list);
        routesLineOf = routes;
    }
}

QByteArray StatusLine::line(protocol::ObjectBytes* rest, qint64 t) {
    protocol::ObjectBytes& o = *rest;
    o.insertRaw(QLatin1String("routes"), routesLine);

    // An age as the encoder writes it, in ageText; its size. Boards that switched together,
    // as a router's prefixes do, share the last one's text.
    qint64 ageOf = 0;
    char ageText[24];
    int ageSize = -1;
    const auto age = [&](qint64 lastSwitchAt) {
        if (ageSize < 0 || lastSwitchAt != ageOf) {
            ageOf = lastSwitchAt;
            const double ms = switchAge(lastSwitchAt, t);
            if (std::abs(ms) < 9007199254740992.0) {
                ageSize = int(std::to_chars(ageText, ageText + 24, qint64(ms)).ptr - ageText);
            } else {
                const QByteArray text = protocol::encodeValue(ms);
                ageSize = int(qMin<qsizetype>(text.size(), 24));
                std::memcpy(ageText, text.constData(), size_t(ageSize));
            }
        }
        return ageSize;
    };
    // The line begins with the boards, which it keeps from second to second: every other key
    // sorts after theirs.
    Q_ASSERT(o.keysAfter(QLatin1String("boards")));

    // keptLine is shared only until its last reader is done with it; after that it is written
    // in place again.
    if (keptBoardsValid) {
        char* const line = keptLine.data();
        for (const BoardAge& b : std::as_const(boardAges)) {
            const int size = age(b.lastSwitchAt);
            if (size != b.size) {
                keptBoardsValid = false; // wider or narrower: everything behind it moves
                break;
            }
            // A few digits: a call to memcpy would cost more.
            char* const at = line + b.at;
            for (int k = 0; k < size; ++k)
                at[k] = ageText[k];
        }
    }
    if (!keptBoardsValid) {
        constexpr char kLineHead[] = "{\"boards\":[";
        qsizetype size = qsizetype(sizeof kLineHead) + 1;
        for (const auto& b : std::as_const(boardLine))
            size += 1 + kBoardHeadSize + 24 + b.second.size();
        // Room for the rest too, so that the line is not moved when it follows; far more room
        // than that, left by boards that have gone, is given back.
        const qsizetype room = size + o.sizeHint() + 2;
        if (keptLine.capacity() > 2 * room + 65536)
            keptLine = QByteArray();
        keptLine.reserve(room);
        keptLine.resize(size);
        boardAges.resize(boardLine.size());
        char* const begin = keptLine.data();
        char* out = begin;
        std::memcpy(out, kLineHead, sizeof kLineHead - 1);
        out += sizeof kLineHead - 1;
        for (qsizetype i = 0; i < boardLine.size(); ++i) {
            if (i > 0)
                *out++ = ',';
            std::memcpy(out, kBoardHead, size_t(kBoardHeadSize));
            out += kBoardHeadSize;
            const qint64 lastSwitchAt = boardLine[i].first;
            const int size = age(lastSwitchAt);
            std::memcpy(out, ageText, size_t(size));
            boardAges[i] = {lastSwitchAt, out - begin, size};
            out += size;
            const QByteArray& tail = boardLine[i].second;
            std::memcpy(out, tail.constData(), size_t(tail.size()));
            out += tail.size();
        }
        *out++ = ']';
        keptBoardsEnd = out - begin;
        keptBoardsValid = true;
    }
    // The rest's own opening brace becomes the comma after the boards.
    keptLine.truncate(keptBoardsEnd);
    o.appendTo(&keptLine);
    keptLine[keptBoardsEnd] = ',';
    keptLine.append('\n');
    return keptLine;
}

} // namespace qelmor
