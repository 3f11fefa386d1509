#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

namespace qelmor {

// Built-in enrollment base URL, used when the client passes no usable "server".
inline constexpr char kDefaultEnrollUrl[] = "https://enroll.qelmor.example/api/v1/";

// Transfer time-out of every enrollment request.
inline constexpr int kEnrollTimeoutMs = 15000;

// 12 lower-case hex digits derived from the machine id; empty when there is no machine id.
QString serialFromMachineId(const QByteArray& machineId);

// The code trimmed and upper-cased when it is 8 letters or digits; else empty and *error set.
QString normaliseEnrollCode(const QString& code, QString* error);

// The URL as text without user name and password: the only form fit for logs, files and status.
QString redactUrl(const QUrl& url);

// HTTP client of the enrollment server: claim, poll and report, each answered by a signal.
class EnrollClient : public QObject {
    Q_OBJECT
public:
    enum class PollResult { NoConfig = 0, Config = 1, Error = 2 };
    Q_ENUM(PollResult)

    explicit EnrollClient(QObject* parent = nullptr);

    void claim(const QString& code, const QString& pubkey, const QString& label);
    void poll();
    void report(const QString& hostname, const QString& firmware);

    // Every request goes through this manager; its transfer time-out applies to each of them.
    QNetworkAccessManager* nam = nullptr;
    // Set by the engine at every start.
    QUrl baseUrl;
    QString serial;
    QPointer<QNetworkReply> pollReply;

signals:
    void claimFinished(bool ok, QString message, QString role, int number);
    void pollFinished(qelmor::EnrollClient::PollResult result, QString body, QString message);
    void reportFinished(bool ok, QString message);

private:
    QNetworkReply* post(const QString& path, const QByteArray& body, bool withSerial);
    QString errorText(QNetworkReply* reply, const QByteArray& body) const;
};

} // namespace qelmor
