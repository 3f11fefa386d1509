/*
 * Fetches a signed manifest, decides whether it names a newer version and, on request, saves that
 * version's package once its digest matches. check() starts two small fetches and passes both to
 * evaluate(), which answers with available, upToDate or failed. download() takes the Info from
 * available, streams the package into a temporary file and goes on through finishDownload() to
 * store(). The busy flag lets one of the two run at a time; a call made meanwhile returns without
 * a signal. Size and time limits abort the reply, and cut keeps the reason.
 */
#include "Updater.h"

#include "SafeSave.h"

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
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryFile>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

namespace {

// Both timeouts are idle limits: Qt aborts when no bytes move for this long. A server that keeps
// trickling bytes does not trip them, so separate deadline timers bound the whole transfer.
constexpr int kCheckTimeoutMs = 15000;
constexpr int kDownloadTimeoutMs = 60000;
// Numbered names tried beside a package of the same name that differs from the download.
constexpr int kMaxNumberedNames = 99;

QString replyReason(QNetworkReply* reply) {
    // Without an HTTP answer the attribute is empty and reads as 0, so the network error text is
    // used.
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

// Empty when the file cannot be opened or read, which never equals the 64 characters evaluate()
// demands.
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

// Within single quotes the shell expands nothing, so only the quote itself needs work: it closes
// the string, adds an escaped quote and opens it again. a'b becomes 'a'\''b'.
QString shellQuoted(const QString& text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// A value that is missing or only blanks falls back to the built-in one.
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

// Debian's name for x86_64 is amd64; other names pass unchanged, as in linux-deb-arm64. The result
// must equal a key under "files" in the manifest.
QString Updater::platformKey() {
    QString arch = QSysInfo::currentCpuArchitecture();
    if (arch == QLatin1String("x86_64"))
        arch = QStringLiteral("amd64");
    return QStringLiteral("linux-deb-%1").arg(arch);
}

// Judges the decoded name, as it would stand on the disk: %0A becomes a newline and is refused.
// Refusing a leading dot also rules out a bare ".deb", so something is left when store() cuts the
// ending off. An empty result means the name is unusable.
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
    return tr("The package is verified and saved:\n%1\n\nInstall it and restart the client:")
        .arg(path);
}

QString Updater::installCommand(const QString& path) {
    return QStringLiteral("sudo apt install %1").arg(shellQuoted(QDir::toNativeSeparators(path)));
}

// Why a request was cut short by the updater itself.
enum class Cut { None, Deadline, TooLarge, CannotWrite };

struct Updater::Fetch {
    QNetworkReply* reply = nullptr;
    QByteArray body;
    Cut cut = Cut::None;
};

// Kept alive by the connection to finished. When it goes, QTemporaryFile removes its file, unless
// store() has turned that off.
struct Updater::Download {
    Info info;
    QNetworkReply* reply = nullptr;
    QTimer* deadline = nullptr;
    std::unique_ptr<QTemporaryFile> file;
    QCryptographicHash hash{QCryptographicHash::Sha256};
    QString dir;
    qint64 received = 0;
    qint64 limit = 0;
    Cut cut = Cut::None;
    // Moves what the reply holds into the hash and the file.
    std::function<void()> take;
};

namespace {

// What Qt's network thread reads ahead of the updater: the rest waits in the socket.
constexpr qint64 kReadBufferBytes = 256 * 1024;
constexpr qint64 kChunkBytes = 64 * 1024;

// Reads every value but TooLarge as a deadline, so CannotWrite has to be handled before the call.
// 2500 ms is shown as 2.5 s.
QString cutReason(Cut cut, qint64 limit, int deadlineMs) {
    if (cut == Cut::TooLarge)
        return Updater::tr("answer larger than %1 bytes").arg(limit);
    return Updater::tr("no complete answer within %1 s").arg(deadlineMs / 1000.0);
}

// A missing or unreadable length gives -1, which passes the limit checks; the bytes actually
// received then decide.
qint64 announcedLength(QNetworkReply* reply) {
    bool ok = false;
    const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    return ok ? length : -1;
}

// The mode a new file gets from the umask, as the package always had.
mode_t umaskMode() {
    // The umask can be read only by setting it, so the next call puts it straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // A umask of 022 gives 0644.
    return 0666 & ~mask;
}

} // namespace

std::shared_ptr<Updater::Fetch> Updater::fetchSmall(const QUrl& url) {
    auto f = std::make_shared<Fetch>();
    f->reply = nam->get(request(url, kCheckTimeoutMs));
    f->reply->setReadBufferSize(kReadBufferBytes);
    // A bare pointer is enough: the finished connections made in check() hold the Fetch for as
    // long as the reply exists.
    Fetch* raw = f.get();
    auto cutTooLarge = [raw] {
        raw->cut = Cut::TooLarge;
        raw->body.clear();
        raw->reply->abort();
    };
    connect(f->reply, &QNetworkReply::metaDataChanged, this, [raw, cutTooLarge] {
        if (raw->cut == Cut::None && announcedLength(raw->reply) > kMaxManifestBytes)
            cutTooLarge();
    });
    connect(f->reply, &QNetworkReply::readyRead, this, [raw, cutTooLarge] {
        while (raw->cut == Cut::None && raw->reply->bytesAvailable() > 0) {
            // Asks for one byte beyond the limit, because only that byte tells a body that just
            // fits from one too large. With a limit of 100 and 40 held, it reads up to 61.
            raw->body += raw->reply->read(kMaxManifestBytes + 1 - raw->body.size());
            if (raw->body.size() > kMaxManifestBytes)
                cutTooLarge();
        }
    });
    return f;
}

void Updater::check() {
    if (busy)
        return;
    busy = true;
    // resolved() replaces whatever follows the last slash of the base path: "/client/" leads to
    // "/client/latest.json", but "/client" to "/latest.json".
    const std::shared_ptr<Fetch> manifest =
        fetchSmall(base.resolved(QUrl(QStringLiteral("latest.json"))));
    const std::shared_ptr<Fetch> signature =
        fetchSmall(base.resolved(QUrl(QStringLiteral("latest.json.sig"))));
    auto* deadline = new QTimer(this);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [manifest, signature] {
        for (Fetch* f : {manifest.get(), signature.get()}) {
            if (!f->reply->isFinished()) {
                // Set before abort(), which emits finished and can lead straight into evaluate().
                // A reply that has already finished keeps its answer.
                f->cut = Cut::Deadline;
                f->reply->abort();
            }
        }
    });
    deadline->start(checkDeadlineMs);
    // Both replies end in one evaluation, after the later of the two.
    auto handled = std::make_shared<bool>(false);
    auto onFinished = [this, manifest, signature, handled, deadline] {
        if (*handled || !manifest->reply->isFinished() || !signature->reply->isFinished())
            return;
        *handled = true;
        // Cleared before evaluate() emits, so a slot on available can call download() directly.
        busy = false;
        deadline->stop();
        deadline->deleteLater();
        for (Fetch* f : {manifest.get(), signature.get()}) {
            // Collects what is still unread at the end, under the same one-byte allowance.
            if (f->cut == Cut::None)
                f->body += f->reply->read(kMaxManifestBytes + 1 - f->body.size());
            if (f->cut == Cut::None && f->body.size() > kMaxManifestBytes) {
                f->cut = Cut::TooLarge;
                f->body.clear();
            }
            // Deletion waits for the event loop, since evaluate() still reads error, status and
            // address from the replies.
            f->reply->deleteLater();
        }
        evaluate(*manifest, *signature);
    };
    connect(manifest->reply, &QNetworkReply::finished, this, onFinished);
    connect(signature->reply, &QNetworkReply::finished, this, onFinished);
}

void Updater::evaluate(const Fetch& manifest, const Fetch& signature) {
    // An aborted reply carries a network error as well, so cut is tested first to name the real
    // reason.
    if (manifest.cut != Cut::None) {
        emit failed(tr("Update server: %1")
                        .arg(cutReason(manifest.cut, kMaxManifestBytes, checkDeadlineMs)));
        return;
    }
    if (manifest.reply->error() != QNetworkReply::NoError) {
        if (manifest.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 404)
            emit failed(tr("No client version is published on the update server (%1).")
                            .arg(manifest.reply->url().toString()));
        else
            emit failed(tr("Update server: %1").arg(replyReason(manifest.reply)));
        return;
    }
    const QByteArray& body = manifest.body;
    QString why;
    const bool fetched =
        signature.cut == Cut::None && signature.reply->error() == QNetworkReply::NoError;
    if (signature.cut != Cut::None)
        why = cutReason(signature.cut, kMaxManifestBytes, checkDeadlineMs);
    else if (!fetched)
        why = replyReason(signature.reply);
    // Nothing in the body is parsed before its signature holds. If the signature was not fetched,
    // verify() is skipped and why keeps the network reason.
    const bool signedOk = fetched && qelmor::usign::verify(body, signature.body, publicKey, &why);
    if (!signedOk) {
        emit failed(tr("The update manifest is not signed by QELMOR (%1). Nothing was downloaded.")
                        .arg(why));
        return;
    }

    // Malformed JSON becomes an empty object here and is reported below as a missing version.
    const QJsonObject root = QJsonDocument::fromJson(body).object();
    Info info;
    info.version = QVersionNumber::fromString(root.value(QStringLiteral("version")).toString());
    const QJsonObject notes = root.value(QStringLiteral("notes")).toObject();
    // "de_DE" gives "de"; notes missing in that language fall back to English, then to an empty
    // text.
    const QString lang = QLocale().name().left(2);
    info.notes = notes.value(lang).toString(notes.value(QStringLiteral("en")).toString());
    const QJsonObject entry =
        root.value(QStringLiteral("files")).toObject().value(packageKey).toObject();
    info.url = QUrl(entry.value(QStringLiteral("url")).toString());
    // Lower case, because the digests are later compared as text with the output of toHex().
    info.sha256 = entry.value(QStringLiteral("sha256")).toString().toLatin1().toLower();
    // An optional size: a package larger than it is refused while it arrives.
    const QJsonValue size = entry.value(QStringLiteral("size"));
    bool sizeOk = true;
    if (!size.isUndefined()) {
        const double bytes = size.toDouble(-1);
        // The range is tested before the conversion, since converting a double outside qint64's
        // range is undefined. 1.5 fails because it comes back as 1, and a size written as a string
        // reads as -1.
        sizeOk = size.isDouble() && bytes >= 0 && bytes <= double(kMaxPackageBytes) &&
                 bytes == double(qint64(bytes));
        if (sizeOk)
            info.size = qint64(bytes);
    }

    if (info.version.isNull()) {
        emit failed(tr("The update manifest has no version"));
        return;
    }
    const QVersionNumber running = QVersionNumber::fromString(QLatin1String(qelmor::kVersion));
    // Segments compare as numbers, so 1.10.0 is newer than 1.9.3. The package entry matters only
    // for a newer version; a bad one for the running version is no failure.
    if (QVersionNumber::compare(info.version, running) > 0) {
        if (info.url.isValid() && info.url.scheme() == QLatin1String("https") &&
            info.sha256.size() == 64 && !packageFileName(info.url).isEmpty() && sizeOk)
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
    const QString name = packageFileName(info.url);
    if (name.isEmpty()) {
        emit failed(tr("Cannot save %1").arg(info.url.fileName(QUrl::FullyDecoded)));
        return;
    }
    auto d = std::make_shared<Download>();
    d->info = info;
    d->dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (d->dir.isEmpty())
        d->dir = QDir::homePath();
    QDir().mkpath(d->dir);
    // The package goes to its file as it arrives, never whole into memory; the file gets its
    // name only once the digest matched.
    d->file = std::make_unique<QTemporaryFile>(
        QDir(d->dir).filePath(QStringLiteral(".qelmor-download-XXXXXX")));
    // The temporary file lies in the target folder, so the later rename stays within one file
    // system, and a folder that cannot be written is reported before any request.
    if (!d->file->open()) {
        emit failed(tr("Cannot save %1").arg(QDir(d->dir).filePath(name)));
        return;
    }
    // Only a negative size means unknown; 0 is a real limit.
    d->limit = info.size >= 0 ? qMin(info.size, kMaxPackageBytes) : kMaxPackageBytes;
    // Set after the early returns, which thus leave the updater free; finishDownload() clears it.
    busy = true;
    d->reply = nam->get(request(info.url, kDownloadTimeoutMs));
    d->reply->setReadBufferSize(kReadBufferBytes);
    d->deadline = new QTimer(this);
    d->deadline->setSingleShot(true);
    // take is stored inside the Download, so capturing the shared pointer there would keep the
    // object alive forever.
    Download* raw = d.get();
    auto cut = [raw](Cut why) {
        if (raw->cut != Cut::None)
            return;
        // The first reason wins, and it is stored before abort() because that emits finished.
        raw->cut = why;
        raw->reply->abort();
    };
    connect(d->deadline, &QTimer::timeout, this, [cut] { cut(Cut::Deadline); });
    d->deadline->start(downloadDeadlineMs);
    connect(d->reply, &QNetworkReply::metaDataChanged, this, [raw, cut] {
        if (announcedLength(raw->reply) > raw->limit)
            cut(Cut::TooLarge);
    });
    d->take = [raw, cut] {
        while (raw->cut == Cut::None && raw->reply->bytesAvailable() > 0) {
            const QByteArray chunk = raw->reply->read(kChunkBytes);
            raw->received += chunk.size();
            // Counted before hashing and writing, so the file never exceeds the limit. With a
            // limit of 100000, a chunk of 65536 passes and a following 34465 makes 100001 and ends
            // the transfer.
            if (raw->received > raw->limit) {
                cut(Cut::TooLarge);
                break;
            }
            raw->hash.addData(chunk);
            if (raw->file->write(chunk) != chunk.size())
                cut(Cut::CannotWrite);
        }
    };
    connect(d->reply, &QNetworkReply::readyRead, this, [raw] { raw->take(); });
    connect(d->reply, &QNetworkReply::downloadProgress, this, &Updater::progress);
    connect(d->reply, &QNetworkReply::finished, this, [this, d] { finishDownload(d); });
}

void Updater::finishDownload(const std::shared_ptr<Download>& d) {
    // Whatever the reply still holds, before it is judged.
    d->take();
    busy = false;
    // The timer's slot holds a bare pointer to the download, so it must not fire after this.
    d->deadline->stop();
    d->deadline->deleteLater();
    d->reply->disconnect(this);
    d->reply->deleteLater();
    const QString name = packageFileName(d->info.url);
    // Tested apart from the other cuts because cutReason() has no text for it.
    if (d->cut == Cut::CannotWrite) {
        emit failed(tr("Cannot save %1").arg(QDir(d->dir).filePath(name)));
        return;
    }
    if (d->cut != Cut::None) {
        emit failed(tr("Download failed: %1").arg(cutReason(d->cut, d->limit, downloadDeadlineMs)));
        return;
    }
    if (d->reply->error() != QNetworkReply::NoError) {
        emit failed(tr("Download failed: %1").arg(replyReason(d->reply)));
        return;
    }
    // A body that ended early without an error is caught here too.
    if (d->hash.result().toHex() != d->info.sha256) {
        emit failed(tr("The downloaded package does not match its checksum; it was discarded."));
        return;
    }
    store(*d);
}

void Updater::store(Download& d) {
    const QString name = packageFileName(d.info.url);
    QString path = QDir(d.dir).filePath(name);
    // A file already there is kept: the same package is taken as it is, another one gets a
    // numbered name beside it.
    if (regularFile(path) && fileSha256Hex(path) == d.info.sha256) {
        emit downloaded(path);
        return;
    }
    // Cuts off ".deb", so a taken tool.deb leads to tool-1.deb, then tool-2.deb. If all numbered
    // names are taken, the occupied() test below reports the failure.
    const QString stem = name.chopped(4);
    for (int n = 1; occupied(path) && n <= kMaxNumberedNames; ++n)
        path = QDir(d.dir).filePath(QStringLiteral("%1-%2.deb").arg(stem, QString::number(n)));

    // Every byte on the disk before the package gets its name (a full disk shows only at the
    // flush or the sync); the name is taken without replacing anything there, a link included.
    QTemporaryFile& file = *d.file;
    // QTemporaryFile creates its file for the owner alone, so the mode is widened before the
    // package appears under its final name.
    if (occupied(path) || !safesave::onDisk(file, d.received) ||
        ::fchmod(file.handle(), umaskMode()) != 0 || !file.rename(path)) {
        emit failed(tr("Cannot save %1").arg(path));
        return;
    }
    // The object now goes by the new name and would otherwise delete the saved package when
    // destroyed.
    file.setAutoRemove(false);
    emit downloaded(path);
}
