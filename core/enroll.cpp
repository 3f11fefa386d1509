#include "enroll.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

namespace qelmor {

QString serialFromMachineId(const QByteArray& machineId) {
    const QByteArray id = machineId.trimmed().toLower();
    if (id.isEmpty())
        return {};
    const QByteArray hex = QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex();
    return QString::fromLatin1(hex.left(12));
}

QString normaliseEnrollCode(const QString& code, QString* error) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Z0-9]{8}$"));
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

namespace {

int httpStatus(QNetworkReply* reply) {
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QJsonObject bodyObject(const QByteArray& body) {
    return QJsonDocument::fromJson(body).object();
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
    QString fullPath = url.path(QUrl::FullyDecoded);
    if (!fullPath.endsWith(QLatin1Char('/')))
        fullPath += QLatin1Char('/');
    fullPath += path;
    url.setPath(fullPath, QUrl::DecodedMode);

    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("qelmor-client"));
    request.setTransferTimeout(nam->transferTimeout());
    if (withSerial)
        request.setRawHeader(QByteArrayLiteral("X-Serial"), serial.toLatin1());
    return nam->post(request, body);
}

QString EnrollClient::errorText(QNetworkReply* reply, const QByteArray& body) const {
    const QString error = bodyObject(body).value(QLatin1String("error")).toString();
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

void EnrollClient::claim(const QString& code, const QString& pubkey, const QString& label) {
    QJsonObject body{{QStringLiteral("code"), code},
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
        const QByteArray data = reply->readAll();
        const QJsonObject answer = bodyObject(data);
        if (reply->error() == QNetworkReply::NoError && httpStatus(reply) == 200 &&
            answer.value(QLatin1String("ok")).toBool(false)) {
            emit claimFinished(true, QString(), answer.value(QLatin1String("role")).toString(),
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
        const QByteArray data = reply->readAll();
        const bool clean = reply->error() == QNetworkReply::NoError;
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
        const QByteArray data = reply->readAll();
        if (reply->error() == QNetworkReply::NoError && httpStatus(reply) == 200)
            emit reportFinished(true, QString());
        else
            emit reportFinished(false, errorText(reply, data));
    });
}

} // namespace qelmor
