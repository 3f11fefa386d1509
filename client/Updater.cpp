#include "Updater.h"

#include "core/usign.h"
#include "core/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <memory>

#include <sys/stat.h>

namespace {

constexpr int kCheckTimeoutMs = 15000;
constexpr int kDownloadTimeoutMs = 60000;
// Numbered names tried beside a package of the same name that differs from the download.
constexpr int kMaxNumberedNames = 99;

QString replyReason(QNetworkReply* reply) {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status >= 400)
        return QStringLiteral("HTTP %1").arg(status);
    return reply->errorString();
}

QNetworkRequest request(const QUrl& url, int timeoutMs) {
    QNetworkRequest r(url);
    r.setTransferTimeout(timeoutMs);
    return r;
}

QByteArray sha256Hex(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray fileSha256Hex(const QString& path) {
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result().toHex();
}

// Anything at all at the path, a dangling link too: the package never goes through a link.
bool occupied(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// A regular file itself, not a link, FIFO or device another program planted.
bool regularFile(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

QString shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString settingOr(const char* key, const char* fallback) {
    const QString value = QSettings().value(QLatin1String(key)).toString().trimmed();
    return value.isEmpty() ? QString::fromLatin1(fallback) : value;
}

} // namespace

Updater::Updater(QObject* parent)
    : Updater(QUrl(settingOr(kUpdateUrlKey, kDefaultUpdateUrl)),
              settingOr(kUpdatePublicKeyKey, kReleasePublicKey), platformKey(), parent) {}

Updater::Updater(const QUrl& base, const QString& publicKey, const QString& platformKey,
                 QObject* parent)
    : QObject(parent)
    , nam(new QNetworkAccessManager(this))
    , base(base)
    , publicKey(publicKey)
    , packageKey(platformKey) {
    qRegisterMetaType<Updater::Info>();
}

QString Updater::platformKey() {
    QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        arch = QStringLiteral("amd64");
    return QStringLiteral("linux-deb-%1").arg(arch);
}

QString Updater::packageFileName(const QUrl& url) {
    const QString name = url.fileName(QUrl::FullyDecoded);
    if (!url.isValid() || name.startsWith(QLatin1Char('.')) ||
        !name.endsWith(QLatin1String(".deb")))
        return {};
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return {};
    }
    return name;
}

QString Updater::installHint(const QString& path) {
    return tr("The package is verified and saved:\n%1\n\nInstall it and restart the client:\n"
              "sudo apt install %2")
        .arg(path, shellQuoted(QDir::toNativeSeparators(path)));
}

void Updater::check() {
    if (busy)
        return;
    busy = true;
    QNetworkReply* manifest =
        nam->get(request(base.resolved(QUrl(QStringLiteral("latest.json"))), kCheckTimeoutMs));
    QNetworkReply* signature =
        nam->get(request(base.resolved(QUrl(QStringLiteral("latest.json.sig"))), kCheckTimeoutMs));
    // Both replies end in one evaluation, after the later of the two.
    auto handled = std::make_shared<bool>(false);
    auto onFinished = [this, manifest, signature, handled] {
        if (*handled || !manifest->isFinished() || !signature->isFinished())
            return;
        *handled = true;
        busy = false;
        manifest->deleteLater();
        signature->deleteLater();
        evaluate(manifest, signature);
    };
    connect(manifest, &QNetworkReply::finished, this, onFinished);
    connect(signature, &QNetworkReply::finished, this, onFinished);
}

void Updater::evaluate(QNetworkReply* manifest, QNetworkReply* signature) {
    if (manifest->error() != QNetworkReply::NoError) {
        if (manifest->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404)
            emit failed(tr("No client version is published on the update server (%1).")
                            .arg(manifest->url().toString()));
        else
            emit failed(tr("Update server: %1").arg(replyReason(manifest)));
        return;
    }
    const QByteArray body = manifest->readAll();
    QString why;
    const bool fetched = signature->error() == QNetworkReply::NoError;
    if (!fetched)
        why = replyReason(signature);
    const bool signedOk =
        fetched && qelmor::usign::verify(body, signature->readAll(), publicKey, &why);
    if (!signedOk) {
        emit failed(tr("The update manifest is not signed by QELMOR (%1). Nothing was downloaded.")
                        .arg(why));
        return;
    }

    const QJsonObject root = QJsonDocument::fromJson(body).object();
    Info info;
    info.version = QVersionNumber::fromString(root.value(QStringLiteral("version")).toString());
    const QJsonObject notes = root.value(QStringLiteral("notes")).toObject();
    const QString lang = QLocale().name().left(2);
    info.notes = notes.value(lang).toString(notes.value(QStringLiteral("en")).toString());
    const QJsonObject entry =
        root.value(QStringLiteral("files")).toObject().value(packageKey).toObject();
    info.url = QUrl(entry.value(QStringLiteral("url")).toString());
    info.sha256 = entry.value(QStringLiteral("sha256")).toString().toLatin1().toLower();

    if (info.version.isNull()) {
        emit failed(tr("The update manifest has no version"));
        return;
    }
    const QVersionNumber running = QVersionNumber::fromString(QLatin1String(qelmor::kVersion));
    if (QVersionNumber::compare(info.version, running) > 0) {
        if (info.url.isValid() && info.url.scheme() == QLatin1String("https") &&
            info.sha256.size() == 64 && !packageFileName(info.url).isEmpty())
            emit available(info);
        else
            emit failed(tr("Version %1 exists, but there is no package for this system (%2)")
                            .arg(info.version.toString(), packageKey));
        return;
    }
    emit upToDate(running.toString());
}

void Updater::download(const Updater::Info& info) {
    if (busy)
        return;
    if (packageFileName(info.url).isEmpty()) {
        emit failed(tr("Cannot save %1").arg(info.url.fileName(QUrl::FullyDecoded)));
        return;
    }
    busy = true;
    QNetworkReply* reply = nam->get(request(info.url, kDownloadTimeoutMs));
    connect(reply, &QNetworkReply::downloadProgress, this, &Updater::progress);
    connect(reply, &QNetworkReply::finished, this, [this, reply, info] {
        busy = false;
        reply->deleteLater();
        if (reply->error() != QNetworkReply::NoError) {
            emit failed(tr("Download failed: %1").arg(replyReason(reply)));
            return;
        }
        const QByteArray body = reply->readAll();
        if (sha256Hex(body) != info.sha256) {
            emit failed(
                tr("The downloaded package does not match its checksum; it was discarded."));
            return;
        }
        store(info, body);
    });
}

void Updater::store(const Updater::Info& info, const QByteArray& body) {
    QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (dir.isEmpty())
        dir = QDir::homePath();
    QDir().mkpath(dir);
    const QString name = packageFileName(info.url);
    QString path = QDir(dir).filePath(name);
    // A file already there is kept: the same package is taken as it is, another one gets a
    // numbered name beside it.
    if (regularFile(path) && fileSha256Hex(path) == info.sha256) {
        emit downloaded(path);
        return;
    }
    const QString stem = name.chopped(4);
    for (int n = 1; occupied(path) && n <= kMaxNumberedNames; ++n)
        path = QDir(dir).filePath(QStringLiteral("%1-%2.deb").arg(stem, QString::number(n)));

    QSaveFile file(path);
    if (occupied(path) || !file.open(QIODevice::WriteOnly) || file.write(body) != body.size() ||
        !file.commit()) {
        emit failed(tr("Cannot save %1").arg(path));
        return;
    }
    emit downloaded(path);
}
