/*
 * Polls a hub over HTTP, one request at a time, and emits each usable answer as a network object
 * of one fixed shape. A timer tick runs poll(), which picks the URL; fetch() sends the request,
 * take() gathers the body under a size cap, and onReply() judges the outcome and passes the JSON
 * to normalizeNetwork() or boardsToNetwork(). These steps share the pending pointer: a callback
 * whose reply is no longer the pending one is ignored. When the network URL answers 404 or 401,
 * boardsSince opens a window in which polls go to the boards URL instead.
 */
#include "NetworkFeed.h"

#include "Format.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QSettings>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>

namespace {

const char kDefaultNetworkUrl[] = "http://10.0.0.1:8080/api/client/network";
const char kDefaultBoardsUrl[] = "http://10.0.0.1:8080/api/client/boards";

// The number becomes an octet of the default subnet and of the default wg_ip. A missing or
// non-numeric "num" reads as 0 and falls out here too.
bool isRouterNumber(int num) {
    return num >= 2 && num <= 199;
}

bool isNonEmptyString(const QJsonValue& value) {
    return value.isString() && !value.toString().isEmpty();
}

} // namespace

NetworkFeed::NetworkFeed(QObject* parent)
    : QObject(parent)
    , manager(new QNetworkAccessManager(this))
    , pollTimer(new QTimer(this))
    , deadline(new QTimer(this)) {
    manager->setProxy(QNetworkProxy::NoProxy);
    pollTimer->setObjectName(QStringLiteral("pollTimer"));
    pollTimer->setInterval(kPollMs);
    connect(pollTimer, &QTimer::timeout, this, &NetworkFeed::poll);
    deadline->setObjectName(QStringLiteral("deadline"));
    deadline->setSingleShot(true);
    deadline->setInterval(kTimeoutMs);
    connect(deadline, &QTimer::timeout, this, [this] { cutPending(Cut::Deadline); });

    // The lambda shares ownership of the timer, so it outlives the constructor and copies of the
    // clock count from the same start.
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    clock = [started] { return started->elapsed(); };

    // The URLs are read once, here; a changed setting takes effect only in a feed built
    // afterwards.
    const QSettings settings;
    networkUrl =
        QUrl(settings.value(QStringLiteral("network/url"), QString::fromLatin1(kDefaultNetworkUrl))
                 .toString());
    boardsUrl =
        QUrl(settings.value(QStringLiteral("boards/url"), QString::fromLatin1(kDefaultBoardsUrl))
                 .toString());
}

void NetworkFeed::setClock(Clock c) {
    clock = std::move(c);
}

void NetworkFeed::setActive(bool on) {
    if (on == active)
        return;
    active = on;
    if (on) {
        // The first answer is asked for at once, not one timer interval later.
        poll();
        pollTimer->start();
        return;
    }
    pollTimer->stop();
    if (pending) {
        // Let go of the reply before aborting it, so that a switch-off never reads as a failure.
        QNetworkReply* reply = pending;
        pending = nullptr;
        cut = Cut::None;
        deadline->stop();
        reply->disconnect(this);
        reply->abort();
        // With the connections cut, onReply() never runs for this reply, so its deletion has to be
        // arranged here.
        reply->deleteLater();
    }
}

void NetworkFeed::poll() {
    if (pending)
        return;
    // With a window of 60000 ms, a 404 seen at clock 5000 keeps polls on the boards URL up to
    // 64999; at 65000 the network URL is tried again. A negative boardsSince means no window is
    // open.
    const bool fallbackOpen = boardsSince >= 0 && clock() - boardsSince < kFallbackMs;
    if (fallbackOpen && boardsUrl.isValid())
        fetch(boardsUrl, true);
    else if (networkUrl.isValid())
        fetch(networkUrl, false);
    else if (boardsUrl.isValid())
        fetch(boardsUrl, true);
}

void NetworkFeed::fetch(const QUrl& url, bool boards) {
    QNetworkRequest request(url);
    request.setTransferTimeout(deadline->interval());
    // A redirect is not followed: its own body comes back as the answer and has to pass the JSON
    // check in onReply().
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = manager->get(request);
    // Qt's network thread reads only this far ahead of the GUI thread; the rest waits in the
    // socket until the answer is taken in or refused.
    reply->setReadBufferSize(kReadBufferBytes);
    // pending, cut, body and the deadline describe one request and are reset together, so nothing
    // left by an earlier request can colour this one.
    pending = reply;
    cut = Cut::None;
    body.clear();
    deadline->start();
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, boards] { onReply(reply, boards); });
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { take(reply); });
    // total is the announced length, or -1 without one, so a too large answer can be refused
    // before its body has arrived.
    connect(reply, &QNetworkReply::downloadProgress, this,
            [this, reply](qint64 received, qint64 total) {
                if (reply == pending && (received > kMaxAnswerBytes || total > kMaxAnswerBytes))
                    cutPending(Cut::TooLarge);
            });
}

void NetworkFeed::take(QNetworkReply* reply) {
    // Refused the moment it passes the cap, without reading on.
    while (reply == pending && cut == Cut::None && reply->bytesAvailable() > 0) {
        // Asks for one byte more than the cap allows, to tell a full answer from one too long.
        // With 4194300 bytes held, at most 5 more are read, and the fifth makes 4194305, which is
        // refused.
        body += reply->read(kMaxAnswerBytes + 1 - body.size());
        if (body.size() > kMaxAnswerBytes) {
            body.clear();
            // Aborting a running reply emits finished() before abort() returns, so onReply() has
            // already run and cleared pending. On a reply that has already finished abort() does
            // nothing, and cut ends the loop instead.
            cutPending(Cut::TooLarge);
        }
    }
}

void NetworkFeed::cutPending(Cut why) {
    if (!pending)
        return;
    // Stored before the abort, because onReply() runs inside abort() and reads it.
    cut = why;
    pending->abort();
}

void NetworkFeed::onReply(QNetworkReply* reply, bool boards) {
    reply->deleteLater();
    if (reply != pending)
        return;
    // Picks up bytes that readyRead has not delivered yet. This can still pass the cap, so pending
    // is checked again in case a nested call has already dealt with the reply.
    take(reply);
    if (reply != pending)
        return;
    // Cleared before any signal or new request: fetch() below sets it anew, and a slot that calls
    // poll() is not turned away.
    pending = nullptr;
    deadline->stop();
    const Cut why = cut;
    cut = Cut::None;
    const QString where = reply->url().toString();

    // TooLarge is tested apart from the error, since the last take() can find a body too large
    // after the reply finished without one.
    if (reply->error() == QNetworkReply::OperationCanceledError || why == Cut::TooLarge) {
        if (!active)
            return;
        // Ours are the only aborts while active: the deadline, the size cap and Qt's own
        // transfer time-out; "Operation canceled" would tell the user nothing.
        if (why == Cut::TooLarge)
            reportError(
                tr("%1: answer larger than %2").arg(where, fmt::bytes(double(kMaxAnswerBytes))));
        else
            reportError(tr("%1: no complete answer within %2 s")
                            .arg(where, QString::number(deadline->interval() / 1000.0)));
        return;
    }

    // Without an HTTP response the status reads as 0, so a lost connection is reported as an error
    // and never opens the boards window.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool fallback = !boards && (status == 404 || status == 401);
    // In standby a 401 from either URL passes silently and leaves the window as it was.
    if (status == 401 && standby)
        return;
    if (fallback) {
        // The boards URL is asked straight away, not at the next tick. A 404 from that URL is no
        // fallback case and is reported below, so the two requests cannot chase each other.
        boardsSince = clock();
        if (boardsUrl.isValid() && active)
            fetch(boardsUrl, true);
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        reportError(tr("%1: %2").arg(where, reply->errorString()));
        return;
    }

    // take() never keeps more than the cap.
    const QByteArray body = std::exchange(this->body, QByteArray());
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    const QJsonObject answer = doc.object();
    const char* listKey = boards ? "boards" : "routers";
    // Text that does not parse gives a null document, so broken JSON, a top-level array and a
    // missing list all end here.
    if (!doc.isObject() || !answer.value(QLatin1String(listKey)).isArray()) {
        reportError(tr("%1: unexpected answer").arg(where));
        return;
    }
    QJsonObject network;
    if (boards) {
        network = boardsToNetwork(answer);
    } else {
        network = normalizeNetwork(answer);
        // Only a good network answer closes the window; a boards answer lets it run out, after
        // which the network URL gets its next try.
        boardsSince = -1;
    }
    // The flag says which URL answered. The object's own "degraded" can be true while the flag is
    // false, when the hub sets it itself.
    emit updated(network, boards);
}

// Limits failures by time, whatever their text: after one at clock 0, those up to 59999 are
// dropped and one at 60000 is emitted. A good answer in between does not restart the count.
void NetworkFeed::reportError(const QString& message) {
    const qint64 now = clock();
    if (failedSince >= 0 && now - failedSince < kReportEveryMs)
        return;
    failedSince = now;
    emit failed(message);
}

QJsonObject NetworkFeed::normalizeNetwork(const QJsonObject& answer) {
    struct Router {
        int num;
        QJsonObject object;
    };
    QList<Router> routers;
    const QJsonArray hubRouters = answer.value(QLatin1String("routers")).toArray();
    for (const QJsonValue& value : hubRouters) {
        QJsonObject router = value.toObject();
        const int num = router.value(QLatin1String("num")).toInt();
        if (!isRouterNumber(num))
            continue;
        if (!isNonEmptyString(router.value(QLatin1String("lan_subnet"))))
            router.insert(QLatin1String("lan_subnet"), QStringLiteral("192.168.%1.0/24").arg(num));
        if (!isNonEmptyString(router.value(QLatin1String("wg_ip"))))
            router.insert(QLatin1String("wg_ip"), QStringLiteral("10.0.0.%1").arg(num));
        routers.append({num, router});
    }
    // Stability decides which duplicate survives: of 7 (first), 3, 7 (second), the loop below
    // keeps 3 and the first 7.
    std::stable_sort(routers.begin(), routers.end(),
                     [](const Router& a, const Router& b) { return a.num < b.num; });
    QJsonArray routersOut;
    QSet<int> known;
    for (const Router& router : routers) {
        if (known.contains(router.num))
            continue;
        known.insert(router.num);
        routersOut.append(router.object);
    }

    QJsonArray linksOut;
    int linksLeftOut = 0;
    QSet<QString> pairs;
    const QJsonArray hubLinks = answer.value(QLatin1String("links")).toArray();
    for (const QJsonValue& value : hubLinks) {
        const QJsonObject link = value.toObject();
        const int from = link.value(QLatin1String("from")).toInt();
        const int to = link.value(QLatin1String("to")).toInt();
        // A missing end reads as 0, which is never a known router, so incomplete links are dropped
        // here as well.
        if (from == to || !known.contains(from) || !known.contains(to))
            continue;
        // Links have no direction here: 5 to 3 and 3 to 5 both give "3-5", and the first one
        // listed is kept.
        const QString pair =
            QStringLiteral("%1-%2").arg(std::min(from, to)).arg(std::max(from, to));
        if (pairs.contains(pair))
            continue;
        // Remembered even when the link no longer fits, so its duplicate is not counted as left
        // out a second time.
        pairs.insert(pair);
        if (linksOut.size() < kMaxLinks)
            linksOut.append(link);
        else
            ++linksLeftOut;
    }

    QJsonArray clientsOut;
    int clientsLeftOut = 0;
    const QJsonArray hubClients = answer.value(QLatin1String("clients")).toArray();
    for (const QJsonValue& value : hubClients) {
        const QJsonObject client = value.toObject();
        // Clients with neither a name nor a wg_ip are dropped without being counted as omitted.
        if (!isNonEmptyString(client.value(QLatin1String("name"))) &&
            !isNonEmptyString(client.value(QLatin1String("wg_ip"))))
            continue;
        if (clientsOut.size() < kMaxClients)
            clientsOut.append(client);
        else
            ++clientsLeftOut;
    }

    // Starting from a copy lets keys that are not handled here pass through unchanged.
    QJsonObject out = answer;
    out.insert(QLatin1String("routers"), routersOut);
    out.insert(QLatin1String("links"), linksOut);
    out.insert(QLatin1String("clients"), clientsOut);
    if (!out.value(QLatin1String("vps")).isObject())
        out.insert(QLatin1String("vps"), QJsonObject());
    out.insert(QLatin1String("degraded"), answer.value(QLatin1String("degraded")).toBool());
    // "omitted" is ours alone: present exactly when this object leaves something out.
    out.remove(QLatin1String("omitted"));
    if (linksLeftOut > 0 || clientsLeftOut > 0)
        out.insert(QLatin1String("omitted"),
                   QJsonObject{{QLatin1String("links"), linksLeftOut},
                               {QLatin1String("clients"), clientsLeftOut}});
    return out;
}

// Rebuilds the boards list in the shape of a network answer, with no links or clients to offer,
// and leaves sorting and the removal of duplicates to normalizeNetwork().
QJsonObject NetworkFeed::boardsToNetwork(const QJsonObject& answer) {
    QJsonArray routers;
    bool babelUp = false;
    const QJsonArray boards = answer.value(QLatin1String("boards")).toArray();
    for (const QJsonValue& value : boards) {
        const QJsonObject board = value.toObject();
        const int num = board.value(QLatin1String("num")).toInt();
        if (!isRouterNumber(num))
            continue;
        const QString role = board.value(QLatin1String("role")).toString();
        QJsonObject router{
            {QLatin1String("num"), num},
            {QLatin1String("role"), role},
            {QLatin1String("hostname"),
             role.isEmpty() ? QString() : QStringLiteral("%1_%2").arg(role, QString::number(num))},
            {QLatin1String("lan_subnet"), isNonEmptyString(board.value(QLatin1String("lan_subnet")))
                                              ? board.value(QLatin1String("lan_subnet")).toString()
                                              : QStringLiteral("192.168.%1.0/24").arg(num)},
            {QLatin1String("wg_ip"), isNonEmptyString(board.value(QLatin1String("wg_ip")))
                                         ? board.value(QLatin1String("wg_ip")).toString()
                                         : QStringLiteral("10.0.0.%1").arg(num)},
            {QLatin1String("online"), board.value(QLatin1String("online")).toBool()},
            {QLatin1String("agent_alive"), false},
        };
        // Copied only when present, so that an unknown value does not turn into a zero.
        if (board.contains(QLatin1String("handshake_ago")))
            router.insert(QLatin1String("handshake_ago"),
                          board.value(QLatin1String("handshake_ago")));
        if (board.contains(QLatin1String("vpn_route"))) {
            const bool vpnRoute = board.value(QLatin1String("vpn_route")).toBool();
            router.insert(QLatin1String("vpn_route"), vpnRoute);
            babelUp = babelUp || vpnRoute;
        }
        routers.append(router);
    }
    // One board with a true "vpn_route" is enough for "babel_up"; without one the key is left out,
    // not set to false.
    QJsonObject vps;
    if (babelUp)
        vps.insert(QLatin1String("babel_up"), true);
    QJsonObject network{
        {QLatin1String("vps"), vps},
        {QLatin1String("routers"), routers},
        {QLatin1String("clients"), QJsonArray()},
        {QLatin1String("links"), QJsonArray()},
        {QLatin1String("degraded"), true},
    };
    if (answer.contains(QLatin1String("time")))
        network.insert(QLatin1String("time"), answer.value(QLatin1String("time")));
    return normalizeNetwork(network);
}
