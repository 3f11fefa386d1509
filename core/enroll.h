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

// Transfer time-out of every enrollment request, and its overall deadline.
inline constexpr int kEnrollTimeoutMs = 15000;

// The largest answer read: a configuration is a few KB.
inline constexpr qint64 kMaxAnswerBytes = 1024 * 1024;

// How much of a text from the server goes into a log line or the status.
inline constexpr int kServerTextMax = 200;

// The text cut to kServerTextMax characters, with "…" when it was longer.
QString shortServerText(const QString& text);

// The code as logs show it: its first two characters, then asterisks (the code stays valid
// when a claim fails).
QString maskEnrollCode(const QString& code);
// The text with every occurrence of code, in any case, masked: a server may repeat it.
QString hideEnrollCode(const QString& text, const QString& code);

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

    void claim(const QString& claimCode, const QString& pubkey, const QString& label);
    void poll();
    void report(const QString& hostname, const QString& firmware);

    // Every request goes through this manager; its transfer time-out applies to each of them,
    // both to silence and, counted from the start, to the whole request.
    QNetworkAccessManager* nam = nullptr;
    // Set by the engine at every start.
    QUrl baseUrl;
    QString serial;
    // The code of the last claim: hidden in every text of the server that leaves this client.
    QString code;
    QPointer<QNetworkReply> pollReply;

signals:
    void claimFinished(bool ok, QString message, QString role, int number);
    void pollFinished(qelmor::EnrollClient::PollResult result, QString body, QString message);
    void reportFinished(bool ok, QString message);

private:
    QNetworkReply* post(const QString& path, const QByteArray& body, bool withSerial);
    QString errorText(QNetworkReply* reply, const QByteArray& body) const;
    // Ends a request before its answer is complete; errorText then gives why.
    static void stop(QNetworkReply* reply, const QString& why);
};

} // namespace qelmor
