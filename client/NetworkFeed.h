#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Polls the hub's status API and turns its answers into the network object the map draws.
class NetworkFeed : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollMs = 10000;
    static constexpr int kTimeoutMs = 5000;
    static constexpr qint64 kFallbackMs = 60000;
    static constexpr qint64 kReportEveryMs = 60000;
    // A hub answer beyond this is refused before it is parsed on the GUI thread.
    static constexpr qint64 kMaxAnswerBytes = 4 * 1024 * 1024;
    // What Qt's network thread may read ahead of the feed.
    static constexpr qint64 kReadBufferBytes = 64 * 1024;
    // What one network object carries at most; the rest is counted under "omitted".
    static constexpr int kMaxLinks = 2000;
    static constexpr int kMaxClients = 256;

    // Milliseconds of a monotonic clock; tests put their own in its place.
    using Clock = std::function<qint64()>;

    explicit NetworkFeed(QObject* parent = nullptr);

    void setActive(bool on);
    bool isActive() const { return active; }
    // A request is in flight (and the next poll waits for it).
    bool isFetching() const { return pending != nullptr; }
    void setClock(Clock clock);

    static QJsonObject normalizeNetwork(const QJsonObject& answer);
    static QJsonObject boardsToNetwork(const QJsonObject& answer);

    // Written by the main window on every status: the client is in a router's LAN.
    bool standby = false;

public slots:
    // One request unless one is in flight; the poll timer calls it every 10 s while active.
    void poll();

signals:
    void updated(const QJsonObject& network, bool degraded);
    void failed(const QString& message);

private:
    enum class Cut { None, Deadline, TooLarge };

    void fetch(const QUrl& url, bool boards);
    void onReply(QNetworkReply* reply, bool boards);
    void take(QNetworkReply* reply);
    void cutPending(Cut why);
    void reportError(const QString& message);

    QNetworkAccessManager* manager = nullptr;
    QTimer* pollTimer = nullptr;
    // Bounds the whole request: the transfer time-out alone restarts on every byte.
    QTimer* deadline = nullptr;
    QUrl networkUrl;
    QUrl boardsUrl;
    bool active = false;
    QNetworkReply* pending = nullptr;
    Cut cut = Cut::None;
    // The pending answer as read so far, never beyond the cap.
    QByteArray body;
    Clock clock;
    // Clock times; -1 while not started.
    qint64 boardsSince = -1;
    qint64 failedSince = -1;
};
