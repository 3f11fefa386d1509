#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QVersionNumber>

#include <memory>

class QNetworkAccessManager;
class QNetworkReply;

// Settings of the update check; each falls back to the built-in value below.
inline constexpr char kUpdateUrlKey[] = "update/url";
inline constexpr char kUpdatePublicKeyKey[] = "update/publicKey";
inline constexpr char kDefaultUpdateUrl[] = "https://updates.qelmor.example/client/";
// The release key that signs latest.json (signify format, 56 base64 characters).
inline constexpr char kReleasePublicKey[] =
    "RWSncss4vOh5pVUItz7HJr8tiJ6QIiAFNgWTRnEqnngVGcVTYXCkk+Kq";

// Checks the update server for a newer client and downloads its package; installs nothing.
class Updater : public QObject {
    Q_OBJECT
public:
    struct Info {
        QVersionNumber version;
        QString notes;
        QUrl url;
        QByteArray sha256; // 64 lower-case hex digits
        qint64 size = -1;  // bytes the manifest names ("size"), -1 when it names none
    };

    // A manifest or signature beyond this is refused: both are small texts.
    static constexpr qint64 kMaxManifestBytes = 64 * 1024;
    // No package is larger than this, whatever the manifest says.
    static constexpr qint64 kMaxPackageBytes = 512 * 1024 * 1024;

    // The update URL and key of the user's settings (built-in defaults) and this platform.
    explicit Updater(QObject* parent = nullptr);
    Updater(const QUrl& base, const QString& publicKey, const QString& platformKey,
            QObject* parent = nullptr);

    // Ends with exactly one of available, upToDate, failed; dropped while busy.
    void check();
    // progress while it runs, then exactly one of downloaded, failed; dropped while busy.
    void download(const Updater::Info& info);

    // "linux-deb-%1" with the processor architecture, x86_64 written amd64.
    static QString platformKey();
    // The package's file name when the URL ends in a plain base name "*.deb" that is no dot
    // file; else empty, and the package is not taken.
    static QString packageFileName(const QUrl& url);
    // The text telling the user how to install the saved package, its path quoted for the shell.
    static QString installHint(const QString& path);
    // The command alone, for a line of its own that is copied whole.
    static QString installCommand(const QString& path);

    QNetworkAccessManager* nam = nullptr;
    QUrl base;
    QString publicKey;
    QString packageKey;
    bool busy = false;
    // Whole-request limits: the transfer time-out alone restarts on every byte.
    int checkDeadlineMs = 60000;
    int downloadDeadlineMs = 30 * 60000;

signals:
    void available(const Updater::Info& info);
    void upToDate(const QString& version);
    void failed(const QString& reason);
    void downloaded(const QString& path);
    void progress(qint64 done, qint64 total);

private:
    struct Fetch;
    struct Download;
    std::shared_ptr<Fetch> fetchSmall(const QUrl& url);
    void evaluate(const Fetch& manifest, const Fetch& signature);
    void finishDownload(const std::shared_ptr<Download>& d);
    void store(Download& d);
};

Q_DECLARE_METATYPE(Updater::Info)
