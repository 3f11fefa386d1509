#include "enroll.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>

namespace qelmor {

QString serialFromMachineId(const QByteArray& machineId) {
    // A trailing newline or a different letter case in the machine id must not change the serial,
    // so both are levelled before hashing.
    const QByteArray id = machineId.trimmed().toLower();
    if (id.isEmpty())
        return {};
    // The 12 digits kept are the first 6 of the 32 hash bytes; the same machine id gives the same
    // serial on each run.
    const QByteArray hex = QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(hex.left(12));
}

QString normaliseEnrollCode(const QString& code, QString* error) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z0-9]{8}$"));
    // Trimmed before matching, so "ab12cd34" with a newline after it passes as AB12CD34, while
    // AB12-CD34 fails on its dash.
    const QString normalised = code.trimmed().toUpper();
    if (pattern.match(normalised).hasMatch())
        return normalised;
    if (error)
        *error = QStringLiteral("The code must be exactly 8 letters or digits");
    return {};
}

QString redactUrl(const QUrl& url) {
    return url.toString(QUrl::RemoveUserInfo);
}

QString shortServerText(const QString& text) {
    if (text.size() <= kServerTextMax)
        return text;
    return text.left(kServerTextMax) + QStringLiteral("…");
}

QString maskEnrollCode(const QString& code) {
    // AB12CD34 becomes AB******. qMax keeps the number of asterisks from going negative for a code
    // of one character.
    return code.left(2) + QString(qMax(0, int(code.size()) - 2), QLatin1Char('*'));
}

QString hideEnrollCode(const QString& text, const QString& code) {
    // An empty search text would match between all characters; before the first claim there is
    // also nothing to hide.
    if (code.isEmpty())
        return text;
    return QString(text).replace(code, maskEnrollCode(code), Qt::CaseInsensitive);
}

namespace {

// Dynamic property on a reply: once it is valid the request was ended by stop(), and its value is
// the reason.
const char kStopReason[] = "qelmorStopReason";

// Scheme, host and port: a redirect elsewhere would hand the code and the serial to another
// server.
bool sameOrigin(const QUrl& a, const QUrl& b) {
    // An https URL without a port equals one that spells out 443. The default taken from a serves
    // b as well, because the schemes are compared first.
    const int defaultPort = a.scheme() == QLatin1String("https") ? 443 : 80;
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 &&
           a.port(defaultPort) == b.port(defaultPort);
}

int httpStatus(QNetworkReply* reply) {
    // 0 when no status line has arrived, since an invalid QVariant converts to 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QJsonObject bodyObject(const QByteArray& body) {
    // Anything but a JSON object gives an empty object, so lookups by the callers fall back to
    // their defaults instead of failing.
    return QJsonDocument::fromJson(body).object();
}

// An answer that came in whole: no network error, and not ended by us.
bool complete(QNetworkReply* reply) {
    return reply->error() == QNetworkReply::NoError && !reply->property(kStopReason).isValid();
}

} // namespace

EnrollClient::EnrollClient(QObject* parent)
    : QObject(parent)
    , nam(new QNetworkAccessManager(this)) {
    // The manager holds the time-out that post() puts on every request.
    nam->setTransferTimeout(kEnrollTimeoutMs);
}

QNetworkReply* EnrollClient::post(const QString& path, const QByteArray& body, bool withSerial) {
    QUrl url = baseUrl;
    // Read decoded and set again in DecodedMode, so that an encoded character in the base path is
    // not encoded twice. The base path /api/v1, with or without a slash at its end, gives
    // /api/v1/claim for a claim.
    QString fullPath = url.path(QUrl::FullyDecoded);
    if (!fullPath.endsWith(QLatin1Char('/')))
        fullPath += QLatin1Char('/');
    fullPath += path;
    url.setPath(fullPath, QUrl::DecodedMode);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("qelmor-client"));
    request.setTransferTimeout(nam->transferTimeout());
    // Under this policy Qt holds a redirect until redirectAllowed is emitted, which leaves the
    // decision to the handler below.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    if (withSerial)
        request.setRawHeader(QByteArrayLiteral("X-Serial"), serial.toLatin1());
    QNetworkReply* reply = nam->post(request, body);

    // Only 307 and 308 keep the method and the body, and only on the same server: a 301, 302
    // or 303 would turn the claim into a GET whose answer then reads as the claim's.
    connect(reply, &QNetworkReply::redirected, reply, [reply, url](const QUrl& to) {
        // url is the address first asked for, so a chain of redirects is measured against the
        // first server and not against the previous hop. A relative target is resolved before it
        // is compared.
        const int status = httpStatus(reply);
        if ((status == 307 || status == 308) && sameOrigin(url, reply->url().resolved(to)))
            emit reply->redirectAllowed();
        else
            stop(reply, QStringLiteral("HTTP %1 (redirect not followed)").arg(status));
    });
    // The transfer time-out counts silence only: a server that drips would keep the request
    // out for ever.
    // A manager without a time-out (0) has no deadline either, rather than one of 0 ms.
    const int deadlineMs = nam->transferTimeout();
    // The reply is the timer's context object, so deleting the reply also drops its deadline.
    if (deadlineMs > 0)
        QTimer::singleShot(deadlineMs, reply, [reply, deadlineMs] {
            // Before any answer this is the time-out of silence, told in Qt's words; after the
            // status line a bare "HTTP 200" would hide why the request ended.
            if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())
                reply->abort();
            else
                stop(reply, QStringLiteral("No complete answer from the server within %1 s")
                                .arg(deadlineMs / 1000.0));
        });
    // Read no more than the largest answer taken (and one byte to tell it was more).
    reply->setReadBufferSize(kMaxAnswerBytes + 1);
    // The body stays unread until the finished handler runs, so bytesAvailable() is all that has
    // come so far. A declared length of 1048577 ends the request as soon as the headers are in;
    // 1048576 still passes.
    const auto tooLarge = [reply] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (reply->bytesAvailable() > kMaxAnswerBytes ||
            (length.isValid() && length.toLongLong() > kMaxAnswerBytes))
            stop(reply, QStringLiteral("The server's answer is larger than 1 MiB"));
    };
    connect(reply, &QNetworkReply::metaDataChanged, reply, tooLarge);
    connect(reply, &QIODevice::readyRead, reply, tooLarge);
    return reply;
}

namespace {

// An aborted reply is closed: reading it would only earn Qt's warning on standard error.
QByteArray answerOf(QNetworkReply* reply) {
    return reply->isOpen() ? reply->readAll() : QByteArray();
}

} // namespace

void EnrollClient::stop(QNetworkReply* reply, const QString& why) {
    // The first reason is kept. It has to be in place before abort(), which emits finished at
    // once: the handler then asks complete() and errorText() from inside this call.
    if (!reply->property(kStopReason).isValid())
        reply->setProperty(kStopReason, why);
    if (reply->isRunning())
        reply->abort();
}

QString EnrollClient::errorText(QNetworkReply* reply, const QByteArray& body) const {
    // From the most telling to the least: our own reason, the server's error text, the bare
    // status, Qt's description. An error of "code used" with status 409 reads "code used (HTTP
    // 409)".
    const QString stopped = reply->property(kStopReason).toString();
    if (!stopped.isEmpty())
        return stopped;
    // Hidden before it is cut: a cut must not leave part of the code behind.
    const QString error = shortServerText(
        hideEnrollCode(bodyObject(body).value(QLatin1String("error")).toString(), code));
    const int status = httpStatus(reply);
    if (!error.isEmpty() && status != 0)
        return QStringLiteral("%1 (HTTP %2)").arg(error, QString::number(status));
    if (!error.isEmpty())
        return error;
    if (status == 429)
        return QStringLiteral("Too many requests to the server, retry later (HTTP 429)");
    if (status != 0)
        return QStringLiteral("HTTP %1").arg(status);
    return reply->errorString();
}

void EnrollClient::claim(const QString& claimCode, const QString& pubkey, const QString& label) {
    code = claimCode;
    QJsonObject body{{QStringLiteral("code"), claimCode},
                     {QStringLiteral("serial"), serial},
                     {QStringLiteral("kind"), QStringLiteral("pc")}};
    if (!pubkey.isEmpty())
        body.insert(QStringLiteral("pubkey"), pubkey);
    if (!label.isEmpty())
        body.insert(QStringLiteral("label"), label);
    QNetworkReply* reply =
        post(QStringLiteral("claim"), QJsonDocument(body).toJson(QJsonDocument::Compact), false);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const QByteArray data = answerOf(reply);
        const QJsonObject answer = bodyObject(data);
        if (complete(reply) && httpStatus(reply) == 200 &&
            answer.value(QLatin1String("ok")).toBool(false)) {
            const QString role = answer.value(QLatin1String("role")).toString();
            emit claimFinished(true, QString(), shortServerText(hideEnrollCode(role, code)),
                               answer.value(QLatin1String("router_num")).toInt(0));
            return;
        }
        emit claimFinished(false, errorText(reply, data), QString(), 0);
    });
}

void EnrollClient::poll() {
    if (pollReply)
        return;
    QNetworkReply* reply = post(QStringLiteral("poll"), QByteArray(), true);
    pollReply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        pollReply = nullptr;
        const QByteArray data = answerOf(reply);
        const bool clean = complete(reply);
        const int status = httpStatus(reply);
        if (clean && status == 204)
            emit pollFinished(PollResult::NoConfig, QString(), QString());
        else if (clean && status == 200 && !data.isEmpty())
            emit pollFinished(PollResult::Config, QString::fromUtf8(data), QString());
        else
            emit pollFinished(PollResult::Error, QString(), errorText(reply, data));
    });
}

void EnrollClient::report(const QString& hostname, const QString& firmware) {
    const QJsonObject body{{QStringLiteral("hostname"), hostname.left(64)},
                           {QStringLiteral("firmware"), firmware.left(64)}};
    QNetworkReply* reply =
        post(QStringLiteral("report"), QJsonDocument(body).toJson(QJsonDocument::Compact), true);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        reply->deleteLater();
        const QByteArray data = answerOf(reply);
        if (complete(reply) && httpStatus(reply) == 200)
            emit reportFinished(true, QString());
        else
            emit reportFinished(false, errorText(reply, data));
    });
}

} // namespace qelmor
