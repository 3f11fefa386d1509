/*
 * Runs the updater against a local HTTPS server and checks which signal it ends with, what that
 * signal carries and what is left in the download folder. A typical test puts a signed manifest or
 * a package on the server, builds an Updater, attaches an Outcome, calls check() or download() and
 * waits. Home folder, server and keys are shared by the whole run: initTestCase() sets them up
 * once, and init() clears answers, downloads and locale before each test row. The Outcome has to
 * exist before the request starts, because its spies record only what is emitted after they are
 * connected. A few tests need no request and look at defaults, translations or static helpers.
 */
#include "Updater.h"
#include "fulldisk.h"
#include "https_standin.h"
#include "releasesigner.h"

#include "core/usign.h"
#include "core/version.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>

namespace {

// Upper limit for one wait. The waits return as soon as their condition holds, so a large value
// costs time only when a test is about to fail.
constexpr int kWaitMs = 20000;
// Fixed key handed to the updaters, so that the manifest tests give the same result on every
// processor. The key derived from the machine has its own test, platformKey().
const char kKey[] = "linux-deb-amd64";

// Gives 64 lower-case hex digits. The upper-case and 63-character rows of check_data() are made by
// altering this form.
QByteArray sha(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Truncate matters when a test writes the same path twice, as existingFileIsNeverReplaced() does:
// nothing of the longer old text may remain behind the new one.
bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// A file that cannot be opened reads as empty. The callers compare with non-empty contents, so a
// missing file still fails the comparison.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Which of the updater's outcome signals fired, and with what.
struct Outcome {
    explicit Outcome(Updater* u)
        : available(u, &Updater::available)
        , upToDate(u, &Updater::upToDate)
        , failed(u, &Updater::failed)
        , downloaded(u, &Updater::downloaded)
        , progress(u, &Updater::progress) {}

    // Progress is left out on purpose: it is reported while a download still runs, and counting it
    // would end wait() too early.
    int count() const {
        return available.count() + upToDate.count() + failed.count() + downloaded.count();
    }
    // Tests the count before waiting, so an outcome that was emitted inside check() or download()
    // itself is seen too. QSignalSpy::wait() would wait for a further emission.
    bool wait() {
        return QTest::qWaitFor([this] { return count() > 0; }, kWaitMs);
    }
    // Takes the first argument of the first emission: the reason for failed, a version for
    // upToDate, the saved path for downloaded. A failure is looked at first, so an unexpected one
    // shows its reason in the comparison. For available the result is empty, as that signal
    // carries an Updater::Info.
    QString text() const {
        if (!failed.isEmpty())
            return failed.first().first().toString();
        if (!upToDate.isEmpty())
            return upToDate.first().first().toString();
        if (!downloaded.isEmpty())
            return downloaded.first().first().toString();
        return {};
    }

    QSignalSpy available, upToDate, failed, downloaded, progress;
};

} // namespace

// QtTest calls initTestCase() once, init() before each test function and data row, and takes the
// rows from the slot of the same name ending in _data. The home folder is declared first and is
// therefore destroyed last, after the server and the signer.
class TstUpdater : public QObject {
    Q_OBJECT

    QTemporaryDir home;
    HttpsStandIn server;
    ReleaseSigner signer;
    QString releaseKey;

    QByteArray sign(const QString& key, const QByteArray& message) {
        return signer.sign(key, message);
    }

    // Publishes a manifest under /client/ signed by the release key.
    void publish(const QByteArray& manifest) {
        // The very bytes that are served are the ones signed. A signature covers bytes and not
        // JSON meaning, so a test that alters a manifest must do so before it calls this. The
        // third field tells whether the answer is held until server.release().
        server.set(QStringLiteral("/client/latest.json"), {200, manifest, false});
        server.set(QStringLiteral("/client/latest.json.sig"),
                   {200, sign(QStringLiteral("release"), manifest), false});
    }

    // Without notes an empty object is passed on, which is the "no notes" case of
    // notesInTheUserLanguage().
    QByteArray manifest(const QString& version, const QString& url, const QByteArray& digest,
                        const QJsonObject& notes = {}) {
        return ReleaseSigner::manifest(QString::fromLatin1(kKey), version, url, digest, notes);
    }

    // The test object is the parent, so an updater is still freed when a failed check returns from
    // the test before its delete. A base path without a trailing slash is allowed and resolves
    // differently, see baseUrlResolution().
    Updater* updater(const QString& basePath = QStringLiteral("/client/")) {
        return new Updater(server.url(basePath), releaseKey, QString::fromLatin1(kKey), this);
    }

    // Asked anew on each call, and right only after initTestCase() has redirected the home folder.
    QString downloads() const {
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }

    // Hidden and System are needed to catch leftovers: plain QDir::Files would pass over dot
    // files, and System adds broken links. A folder that does not exist gives an empty list, so
    // "nothing was saved" holds in that case too.
    QStringList downloadedFiles() const {
        return QDir(downloads()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    // Puts a body on the server and returns the Info that fits it, so download() succeeds unless
    // the caller then changes the digest, the size or the answer. The name becomes part of a URL
    // and may hold escapes: "a%5Cb.deb" stands for a name with a back slash.
    Updater::Info package(const QByteArray& body,
                          const QString& name = "qelmor-client_0.3.0_amd64.deb") {
        Updater::Info info;
        info.version = QVersionNumber(0, 3, 0);
        info.url = server.url(QStringLiteral("/pool/") + name);
        info.sha256 = sha(body);
        server.set(QStringLiteral("/pool/") + name, {200, body, false});
        return info;
    }

private slots:
    // A QSKIP in this function skips the whole class, including the tests that need neither keys
    // nor server.
    void initTestCase() {
        QVERIFY(home.isValid());
        // Settings and downloads of this test live in its own home.
        qputenv("HOME", home.path().toLocal8Bit());
        // An inherited XDG_CONFIG_HOME would take precedence over HOME, and QSettings would then
        // read and write the real user's configuration.
        qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
        QStandardPaths::setTestModeEnabled(true);
        // Must hold before any test runs: init() deletes this folder with all its contents, so it
        // has to lie inside the temporary home.
        QVERIFY(downloads().startsWith(home.path()));

        if (!signer.available())
            QSKIP("signify-openbsd is not installed");
        QVERIFY(signer.makeKeys(QStringLiteral("release")));
        // A second valid key pair that no updater is told about. It gives signatures that are
        // correct in themselves but come from the wrong key.
        QVERIFY(signer.makeKeys(QStringLiteral("other")));
        // Can be read only after makeKeys() has created the pair.
        releaseKey = QString::fromLatin1(signer.publicKey(QStringLiteral("release")));
        if (!QSslSocket::supportsSsl())
            QSKIP("Qt has no TLS backend here");
        QString why;
        // A server that cannot start says something about the machine and not about the updater,
        // so the run is skipped with the reason instead of failed.
        if (!server.start(&why))
            QSKIP(qPrintable(why));
        server.trust();
    }

    void init() {
        // Tests compare the complete list of requests, so those of an earlier test must not
        // remain.
        server.clear();
        QDir(downloads()).removeRecursively();
        // cannotSave() leaves a plain file where the folder belongs, and removing a directory tree
        // does not cover that. When the path is already gone this call merely fails, and its
        // result is ignored.
        QFile::remove(downloads());
        // notesInTheUserLanguage() changes the default locale for the whole process; later tests
        // start from English again.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }

    // Covers the default constructor, which takes address and key from the settings when they are
    // there and from the built-in constants otherwise. Both settings are removed first so that the
    // constants come into play.
    void builtInDefaultsAndSettings() {
        QSettings().remove(QString::fromLatin1(kUpdateUrlKey));
        QSettings().remove(QString::fromLatin1(kUpdatePublicKeyKey));
        {
            Updater u;
            QCOMPARE(u.base, QUrl(QString::fromLatin1(kDefaultUpdateUrl)));
            QCOMPARE(u.base.scheme(), QStringLiteral("https"));
            QVERIFY(u.base.path().endsWith(QLatin1String("/client/")));
            QCOMPARE(u.publicKey, QString::fromLatin1(kReleasePublicKey));
            QCOMPARE(u.packageKey, Updater::platformKey());
            QCOMPARE(u.busy, false);
        }
        // 56 base64 characters without padding decode to 56 / 4 * 3 = 42 bytes: the two letters
        // "Ed", 8 bytes of key number and 32 bytes of Ed25519 key.
        const QByteArray block = qelmor::usign::decodeBlock(kReleasePublicKey);
        QCOMPARE(QByteArray(kReleasePublicKey).size(), 56);
        QCOMPARE(block.size(), 42);
        QVERIFY(block.startsWith("Ed"));

        QSettings().setValue(QString::fromLatin1(kUpdateUrlKey), server.url("/mirror/").toString());
        QSettings().setValue(QString::fromLatin1(kUpdatePublicKeyKey), releaseKey);
        Updater u;
        QCOMPARE(u.base, server.url("/mirror/"));
        // The key is expected without surrounding white space, so a key file's text can be stored
        // as it is, with its line end.
        QCOMPARE(u.publicKey, releaseKey.trimmed());
        // Settings outlast the Updater objects, so they are taken out again for whatever is
        // constructed later.
        QSettings().remove(QString::fromLatin1(kUpdateUrlKey));
        QSettings().remove(QString::fromLatin1(kUpdatePublicKeyKey));
    }

    // Only x86_64 is renamed, to Debian's amd64. Other names from Qt are appended unchanged: arm64
    // gives "linux-deb-arm64".
    void platformKey() {
        const QString arch = QSysInfo::currentCpuArchitecture();
        QCOMPARE(Updater::platformKey(), arch == QLatin1String("x86_64")
                                             ? QStringLiteral("linux-deb-amd64")
                                             : QStringLiteral("linux-deb-") + arch);
    }

    // Each row names the signal expected and its text; an empty text is not compared. PORT, OTHER
    // and RELEASE inside a text are placeholders which check() replaces with the server's port and
    // the two key numbers.
    void check_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("manifestStatus");
        QTest::addColumn<QString>("signature"); // release, other, missing, tampered, garbled
        QTest::addColumn<QString>("signal");
        QTest::addColumn<QString>("text");

        const QByteArray digest = sha("package");
        // A check only reads this address and does not fetch it, so the package does not have to
        // exist.
        const QString good =
            QStringLiteral("https://127.0.0.1:1/pool/qelmor-client_0.3.0_amd64.deb");
        const QString noPackage =
            QStringLiteral("Version 0.3.0 exists, but there is no package for this system (%1)")
                .arg(QString::fromLatin1(kKey));
        // The %1 stays open here, and each row fills in its own reason.
        const QString notSigned = QStringLiteral(
            "The update manifest is not signed by QELMOR (%1). Nothing was downloaded.");

        QTest::newRow("newer with a package") << manifest("0.3.0", good, digest) << 200 << "release"
                                              << "available"
                                              << "";
        // check() compares the digest with the lower-case form, so the updater has to convert it
        // and not merely accept it.
        QTest::newRow("upper-case digest is taken")
            << manifest("0.3.0", good, digest.toUpper()) << 200 << "release"
            << "available"
            << "";
        QTest::newRow("same version") << manifest("0.2.3", good, digest) << 200 << "release"
                                      << "upToDate"
                                      << "0.2.3";
        // Two things at once: the text is 0.2.3 although the manifest says 0.2.1, so upToDate
        // carries the client's own version; and the absent package does no harm, because the
        // versions are compared before a package is looked for.
        QTest::newRow("older without a package")
            << QByteArray("{\"version\":\"0.2.1\"}") << 200 << "release"
            << "upToDate"
            << "0.2.3";
        // Only the numeric part counts: "0.2.3-rc1" is read as 0.2.3, which is equal and therefore
        // not newer.
        QTest::newRow("same version with a tail")
            << manifest("0.2.3-rc1", good, digest) << 200 << "release"
            << "upToDate"
            << "0.2.3";
        // A 404 for the manifest has a text of its own that names the address. Other statuses,
        // such as the 500 in the next row, are reported by number.
        QTest::newRow("manifest 404") << QByteArray() << 404 << "release"
                                      << "failed"
                                      << "No client version is published on the update server "
                                         "(https://127.0.0.1:PORT/client/latest.json).";
        QTest::newRow("manifest 500") << QByteArray() << 500 << "release"
                                      << "failed"
                                      << "Update server: HTTP 500";
        // check() sets no answer for the signature in this row, and the server then replies 404.
        QTest::newRow("signature missing") << manifest("0.3.0", good, digest) << 200 << "missing"
                                           << "failed" << notSigned.arg("HTTP 404");
        // The signature itself is valid. The key number inside it differs from the expected one,
        // and the message names both.
        QTest::newRow("signed by another key")
            << manifest("0.3.0", good, digest) << 200 << "other"
            << "failed" << notSigned.arg("signed by key OTHER, expected RELEASE");
        // The key number is right here, so the failure comes from comparing the signature with the
        // bytes received.
        QTest::newRow("manifest changed after signing")
            << manifest("0.3.0", good, digest) << 200 << "tampered"
            << "failed" << notSigned.arg("signature does not match");
        QTest::newRow("garbled signature") << manifest("0.3.0", good, digest) << 200 << "garbled"
                                           << "failed" << notSigned.arg("bad signature file");
        QTest::newRow("no version") << manifest(QString(), good, digest) << 200 << "release"
                                    << "failed"
                                    << "The update manifest has no version";
        // "latest" has no leading number and gives an empty version, which is treated like a
        // missing one.
        QTest::newRow("version not a number")
            << manifest("latest", good, digest) << 200 << "release"
            << "failed"
            << "The update manifest has no version";
        // The page is properly signed, so this row gets past the signature and fails on the
        // content.
        QTest::newRow("not JSON") << QByteArray("<html>") << 200 << "release"
                                  << "failed"
                                  << "The update manifest has no version";
        // A valid signature on the manifest does not lift the demand for https on the package
        // address.
        QTest::newRow("http package")
            << manifest("0.3.0", "http://127.0.0.1:1/pool/qelmor-client_0.3.0_amd64.deb", digest)
            << 200 << "release"
            << "failed" << noPackage;
        QTest::newRow("digest of 63 characters")
            << manifest("0.3.0", good, digest.left(63)) << 200 << "release"
            << "failed" << noPackage;
        // The version is newer, but the only entry belongs to another platform. It must not be
        // offered in place of the missing one.
        QTest::newRow("no entry for this platform")
            << QByteArray("{\"version\":\"0.3.0\",\"files\":{\"linux-deb-arm64\":{}}}") << 200
            << "release"
            << "failed" << noPackage;
        // From here on the rows vary the file name taken from the address. download() applies such
        // rules again by itself, see unsafeFileNameIsRefused().
        QTest::newRow("dot file") << manifest("0.3.0", "https://127.0.0.1:1/pool/.profile.deb",
                                              digest)
                                  << 200 << "release"
                                  << "failed" << noPackage;
        QTest::newRow("not a Debian package")
            << manifest("0.3.0", "https://127.0.0.1:1/pool/setup.exe", digest) << 200 << "release"
            << "failed" << noPackage;
        // %5C decodes to a back slash, so the name reads "..\..\x.deb". It also begins with a dot;
        // the name with a back slash alone is covered by unsafeFileNameIsRefused().
        QTest::newRow("back slash in the name")
            << manifest("0.3.0", "https://127.0.0.1:1/pool/..%5C..%5Cx.deb", digest) << 200
            << "release"
            << "failed" << noPackage;
        // An address that ends in a slash has an empty file name, so there is nothing to save
        // under.
        QTest::newRow("no file name")
            << manifest("0.3.0", "https://127.0.0.1:1/pool/", digest) << 200 << "release"
            << "failed" << noPackage;
    }

    void check() {
        QFETCH(QByteArray, body);
        QFETCH(int, manifestStatus);
        QFETCH(QString, signature);
        QFETCH(QString, signal);
        QFETCH(QString, text);

        // The rows "missing", "tampered" and "garbled" start from a good release signature too, so
        // that each differs from the successful case in one point only.
        QByteArray sig = sign(signature == QLatin1String("other") ? QStringLiteral("other")
                                                                  : QStringLiteral("release"),
                              body);
        // The third character before the final line end lies in the base64 line. A star is not in
        // the base64 alphabet, so decoding fails while the length stays the same.
        if (signature == QLatin1String("garbled"))
            sig.replace(sig.lastIndexOf('\n') - 3, 1, "*");
        // A blank after the closing brace leaves the JSON valid with the same meaning, so nothing
        // but the signature can reveal the change.
        const QByteArray served = signature == QLatin1String("tampered") ? body + " " : body;
        server.set(QStringLiteral("/client/latest.json"), {manifestStatus, served, false});
        if (signature != QLatin1String("missing"))
            server.set(QStringLiteral("/client/latest.json.sig"), {200, sig, false});

        // Bytes 2 to 9 of the decoded public key, after the two letters, are the key number. As
        // hex it has 16 digits, the form used in the updater's message.
        auto pubNumber = [&](const QString& name) {
            return QString::fromLatin1(
                qelmor::usign::decodeBlock(signer.publicKey(name)).mid(2, 8).toHex());
        };
        text.replace(QLatin1String("PORT"), QString::number(server.url("/").port()));
        text.replace(QLatin1String("OTHER"), pubNumber(QStringLiteral("other")));
        text.replace(QLatin1String("RELEASE"), pubNumber(QStringLiteral("release")));

        Updater* u = updater();
        Outcome out(u);
        u->check();
        // busy has to be set inside check() itself, before the event loop runs; a second call made
        // right away could not be dropped otherwise.
        QVERIFY(u->busy);
        QVERIFY(out.wait());
        QCOMPARE(u->busy, false);
        QCOMPARE(out.count(), 1);
        if (signal == QLatin1String("available")) {
            QCOMPARE(out.available.count(), 1);
            const auto info = out.available.first().first().value<Updater::Info>();
            QCOMPARE(info.version, QVersionNumber(0, 3, 0));
            QCOMPARE(info.sha256, sha("package"));
            QCOMPARE(info.url.fileName(), QStringLiteral("qelmor-client_0.3.0_amd64.deb"));
        } else if (signal == QLatin1String("upToDate")) {
            QCOMPARE(out.upToDate.count(), 1);
        } else {
            QCOMPARE(out.failed.count(), 1);
        }
        if (!text.isEmpty())
            QCOMPARE(out.text(), text);
        // Nothing is written by a check.
        QVERIFY(downloadedFiles().isEmpty());
        QTest::qWait(50); // late signals of a second evaluation would show here
        // Still one outcome in total: the two replies of a check must not lead to two verdicts.
        QCOMPARE(out.count(), 1);
        delete u;
    }

    void unreachableServer() {
        // A port nothing listens on: the reason is the transport's own error text.
        Updater u(QUrl(QStringLiteral("https://127.0.0.1:1/client/")), releaseKey,
                  QString::fromLatin1(kKey));
        Outcome out(&u);
        u.check();
        QVERIFY(out.wait());
        QCOMPARE(out.failed.count(), 1);
        // Only the prefix is fixed. The rest is worded by the network layer, and must not mention
        // HTTP because no answer with a status ever came.
        QVERIFY2(out.text().startsWith(QLatin1String("Update server: ")), qPrintable(out.text()));
        QVERIFY(!out.text().contains(QLatin1String("HTTP")));
    }

    // Holds back the manifest while the signature goes through, to prove that a check waits for
    // both replies and decides once.
    void evaluatesOnceAfterTheLaterReply() {
        const QByteArray body = manifest("0.2.3", QString(), QByteArray());
        publish(body);
        // Replaces the answer that publish() has just set with the same bytes held back. The
        // signature stays valid and is sent at once.
        server.set(QStringLiteral("/client/latest.json"), {200, body, true});
        Updater* u = updater();
        Outcome out(u);
        QSignalSpy requested(&server, &HttpsStandIn::requested);
        QSignalSpy finished(u->nam, &QNetworkAccessManager::finished);
        u->check();
        // Both requests arrive although the manifest is still unanswered, so neither waits for the
        // other.
        QTRY_COMPARE_WITH_TIMEOUT(requested.count(), 2, kWaitMs);
        // The signature's reply has finished; nothing is decided before the manifest's.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, kWaitMs);
        QCOMPARE(out.count(), 0);
        QVERIFY(u->busy);
        server.release();
        QVERIFY(out.wait());
        QCOMPARE(out.upToDate.count(), 1);
        QTest::qWait(50);
        QCOMPARE(out.count(), 1);
        delete u;
    }

    void baseUrlResolution_data() {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("trailing slash") << "/client/"
                                        << QStringList{QStringLiteral("/client/latest.json"),
                                                       QStringLiteral("/client/latest.json.sig")};
        // Follows the usual rule for relative URLs: what comes after the last slash is replaced.
        // "/client" therefore loses its only segment, and the manifest is sought at
        // "/latest.json".
        QTest::newRow("no trailing slash")
            << "/client"
            << QStringList{QStringLiteral("/latest.json"), QStringLiteral("/latest.json.sig")};
    }

    void baseUrlResolution() {
        QFETCH(QString, base);
        QFETCH(QStringList, paths);
        Updater* u = updater(base);
        Outcome out(u);
        u->check();
        QVERIFY(out.wait());
        QStringList seen = server.requests;
        // The two requests may arrive in either order. No answers are set in this test, as only
        // the paths matter and any outcome will do.
        seen.sort();
        QCOMPARE(seen, paths);
        delete u;
    }

    void notesInTheUserLanguage_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<QJsonObject>("notes");
        QTest::addColumn<QString>("expected");
        const QJsonObject both{{"en", "Faster map"}, {"ru", "Быстрая карта"}};
        const QJsonObject english{{"en", "Faster map"}};
        QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia) << both
                                 << "Быстрая карта";
        QTest::newRow("russian, only english")
            << QLocale(QLocale::Russian, QLocale::Russia) << english << "Faster map";
        // Neither text is German, so the English one is used. With no notes at all the result is
        // empty, and the update is still offered.
        QTest::newRow("german") << QLocale(QLocale::German, QLocale::Germany) << both
                                << "Faster map";
        QTest::newRow("no notes") << QLocale(QLocale::German, QLocale::Germany) << QJsonObject()
                                  << "";
    }

    void notesInTheUserLanguage() {
        QFETCH(QLocale, locale);
        QFETCH(QJsonObject, notes);
        QFETCH(QString, expected);
        // Set before check() so that the updater picks the notes for this language; init() undoes
        // it for the next row.
        QLocale::setDefault(locale);
        publish(manifest("0.3.0", server.url("/pool/qelmor-client_0.3.0_amd64.deb").toString(),
                         sha("x"), notes));
        Updater* u = updater();
        Outcome out(u);
        u->check();
        QVERIFY(out.wait());
        QCOMPARE(out.available.count(), 1);
        QCOMPARE(out.available.first().first().value<Updater::Info>().notes, expected);
        delete u;
    }

    void downloadSavesAVerifiedPackage() {
        const QByteArray body(300000, 'p');
        const Updater::Info info = package(body);
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(u->busy);
        QVERIFY(out.wait());
        QCOMPARE(out.downloaded.count(), 1);
        const QString path = QDir(downloads()).filePath("qelmor-client_0.3.0_amd64.deb");
        QCOMPARE(out.text(), path);
        QCOMPARE(readFile(path), body);
        // The exact list also proves that no temporary file stays beside the package.
        QCOMPARE(downloadedFiles(), QStringList{"qelmor-client_0.3.0_amd64.deb"});
        QVERIFY(!out.progress.isEmpty());
        // The last report has received and total both at 300000, so a progress display ends full.
        QCOMPARE(out.progress.last().at(0).toLongLong(), qint64(body.size()));
        QCOMPARE(out.progress.last().at(1).toLongLong(), qint64(body.size()));
        QCOMPARE(u->busy, false);
        delete u;
    }

    void downloadFailures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("wrongDigest");
        QTest::addColumn<QString>("text");
        QTest::newRow("404") << 404 << false << "Download failed: HTTP 404";
        QTest::newRow("503") << 503 << false << "Download failed: HTTP 503";
        QTest::newRow("checksum")
            << 200 << true
            << "The downloaded package does not match its checksum; it was discarded.";
    }

    void downloadFailures() {
        QFETCH(int, status);
        QFETCH(bool, wrongDigest);
        QFETCH(QString, text);
        Updater::Info info = package("the package");
        // Overrides the answer that package() has set, to bring in the row's status.
        server.set(QStringLiteral("/pool/") + info.url.fileName(), {status, "the package", false});
        // The body arrives whole and with status 200. Only the expected digest differs, so the
        // failure comes from the comparison after the transfer.
        if (wrongDigest)
            info.sha256 = sha("another package");
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.failed.count(), 1);
        QCOMPARE(out.text(), text);
        QVERIFY(downloadedFiles().isEmpty());
        delete u;
    }

    // The names are in URL form. ".deb" is nothing but the suffix, and would give a hidden file
    // without a name proper.
    void unsafeFileNameIsRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("dot file") << ".bashrc.deb";
        QTest::newRow("not a package") << "setup.exe";
        QTest::newRow("back slash") << "a%5Cb.deb";
        QTest::newRow("bare suffix") << ".deb";
    }

    void unsafeFileNameIsRefused() {
        QFETCH(QString, name);
        const Updater::Info info = package("x", name);
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.failed.count(), 1);
        // The message shows the decoded name, so "a%5Cb.deb" appears as "a\b.deb".
        QCOMPARE(out.text(),
                 QStringLiteral("Cannot save %1").arg(info.url.fileName(QUrl::FullyDecoded)));
        // The name is judged before anything is sent, so a refused package costs no request.
        QVERIFY(server.requests.isEmpty());
        QVERIFY(downloadedFiles().isEmpty());
        QCOMPARE(u->busy, false);
        delete u;
    }

    void existingFileIsNeverReplaced() {
        QVERIFY(QDir().mkpath(downloads()));
        const QString name = QStringLiteral("qelmor-client_0.3.0_amd64.deb");
        const QString path = QDir(downloads()).filePath(name);
        QVERIFY(writeFile(path, "an older file of the same name"));
        const Updater::Info info = package("new package");
        Updater* u = updater();
        {
            // Each block has its own Outcome, so its counts start at zero although the updater is
            // the same. That also shows that one updater can download twice.
            Outcome out(u);
            u->download(info);
            QVERIFY(out.wait());
            // The number goes before the suffix, so the file remains a .deb.
            QCOMPARE(out.text(), QDir(downloads()).filePath("qelmor-client_0.3.0_amd64-1.deb"));
            QCOMPARE(readFile(out.text()), QByteArray("new package"));
            QCOMPARE(readFile(path), QByteArray("an older file of the same name"));
        }
        {
            // The same package again is the file already there; nothing new is written.
            QVERIFY(writeFile(path, "new package"));
            Outcome out(u);
            u->download(info);
            QVERIFY(out.wait());
            QCOMPARE(out.text(), path);
            // Two files: the one at the original name and the "-1" from the first block. A third
            // would mean that the package had been written again.
            QCOMPARE(downloadedFiles().size(), 2);
        }
        delete u;
    }

    void plantedLinkIsNeverFollowed_data() {
        QTest::addColumn<bool>("dangling");
        QTest::newRow("dangling link") << true;
        QTest::newRow("link to a file") << false;
    }

    // A link named like the package is left alone: the package goes beside it, never through it.
    void plantedLinkIsNeverFollowed() {
        QFETCH(bool, dangling);
        QVERIFY(QDir().mkpath(downloads()));
        QTemporaryDir outside;
        const QString target = outside.filePath("elsewhere.deb");
        const QByteArray body("new package");
        // The target holds the very bytes of the package. An updater that read through the link
        // would take it for a copy already saved and report the link's path.
        if (!dangling)
            QVERIFY(writeFile(target, body));
        const QString path = QDir(downloads()).filePath("qelmor-client_0.3.0_amd64.deb");
        QVERIFY(QFile::link(target, path));
        const Updater::Info info = package(body);
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.text(), QDir(downloads()).filePath("qelmor-client_0.3.0_amd64-1.deb"));
        QCOMPARE(readFile(out.text()), body);
        QVERIFY(!QFileInfo(out.text()).isSymLink());
        // exists() follows links. A dangling link must still lead nowhere afterwards: had the
        // package been written through it, the target would have come into being.
        QCOMPARE(QFileInfo::exists(target), !dangling);
        QVERIFY(QFileInfo(path).isSymLink());
        delete u;
    }

    // The numbered name beside an older file keeps the package's own name as it is, "%1" too.
    void numberedNameKeepsMarkers() {
        QVERIFY(QDir().mkpath(downloads()));
        const QString path = QDir(downloads()).filePath(QStringLiteral("pkg%1_0.3.0.deb"));
        QVERIFY(writeFile(path, "an older file of the same name"));
        // %25 in an address decodes to a percent sign, so the file name is "pkg%1_0.3.0.deb". Used
        // as a pattern for QString::arg(), it would lose its "%1" to the number put in.
        const Updater::Info info = package("new package", QStringLiteral("pkg%251_0.3.0.deb"));
        QCOMPARE(Updater::packageFileName(info.url), QStringLiteral("pkg%1_0.3.0.deb"));
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.text(), QDir(downloads()).filePath(QStringLiteral("pkg%1_0.3.0-1.deb")));
        QCOMPARE(readFile(out.text()), QByteArray("new package"));
        QCOMPARE(readFile(path), QByteArray("an older file of the same name"));
        delete u;
    }

    void cannotSave() {
        // The download folder is a file: nothing can be saved in it.
        QVERIFY(writeFile(downloads(), "not a folder"));
        const Updater::Info info = package("pkg");
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        // The reason names the full path that was wanted, unlike the refusal of a bad name, which
        // shows the name alone.
        QCOMPARE(out.text(), QStringLiteral("Cannot save %1")
                                 .arg(QDir(downloads()).filePath("qelmor-client_0.3.0_amd64.deb")));
        QCOMPARE(readFile(downloads()), QByteArray("not a folder"));
        delete u;
    }

    // On a full disk a verified package is not reported saved, and nothing is left behind.
    void fullDiskFailsTheDownload() {
        // An empty string means that a full disk can be staged here; otherwise it holds the reason
        // for skipping.
        const QString unavailable = FullDisk::unavailable();
        if (!unavailable.isEmpty())
            QSKIP(qPrintable(unavailable));
        FullDisk disk;
        QString why;
        QVERIFY2(disk.mount(downloads(), &why), qPrintable(why));
        QVERIFY2(disk.fill(&why), qPrintable(why));
        // Smaller than Qt's file buffer: only the last flush meets the full disk.
        const Updater::Info info = package(QByteArray(10000, 'p'));
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.text(), QStringLiteral("Cannot save %1")
                                 .arg(QDir(downloads()).filePath("qelmor-client_0.3.0_amd64.deb")));
        // The body arrives whole and matches its digest, so success may be reported only once the
        // data has really reached the disk.
        QCOMPARE(out.downloaded.count(), 0);
        // Only the file that takes up the space may be left; a partly written package would show
        // in this list.
        QCOMPARE(downloadedFiles(), QStringList{".filler"});
        delete u;
    }

    void oversizedManifestOrSignature_data() {
        QTest::addColumn<bool>("bigManifest");
        QTest::addColumn<QString>("text");
        // The same limit is worded in two ways: for the manifest as a server error, for the
        // signature as the reason why the manifest counts as unsigned.
        QTest::newRow("manifest") << true
                                  << QStringLiteral(
                                         "Update server: answer larger than 65536 bytes");
        QTest::newRow("signature") << false
                                   << QStringLiteral("The update manifest is not signed by QELMOR "
                                                     "(answer larger than 65536 bytes). Nothing "
                                                     "was downloaded.");
    }

    // Both are small texts: beyond 64 KiB they are refused, even when the signature holds.
    void oversizedManifestOrSignature() {
        QFETCH(bool, bigManifest);
        QFETCH(QString, text);
        // 70000 characters of notes alone push the manifest past 65536 bytes. publish() signs the
        // whole of it, so the size is the only thing wrong.
        QJsonObject notes{{"en", QString(bigManifest ? 70000 : 10, QLatin1Char('n'))}};
        publish(manifest("0.3.0", server.url("/pool/qelmor-client_0.3.0_amd64.deb").toString(),
                         sha("x"), notes));
        if (!bigManifest)
            server.set(QStringLiteral("/client/latest.json.sig"),
                       {200, QByteArray(70000, 's'), false});
        Updater* u = updater();
        Outcome out(u);
        u->check();
        QVERIFY(out.wait());
        QCOMPARE(out.failed.count(), 1);
        QCOMPARE(out.text(), text);
        QCOMPARE(u->busy, false);
        delete u;
    }

    void packageSizeFromTheManifest_data() {
        QTest::addColumn<QJsonValue>("size");
        QTest::addColumn<qint64>("expected"); // -2: no package offered
        // A null value means that the entry gets no size at all. The updater then reports -1, size
        // unknown, and still offers the package.
        QTest::newRow("absent") << QJsonValue() << qint64(-1);
        QTest::newRow("named") << QJsonValue(300000) << qint64(300000);
        QTest::newRow("beyond the cap")
            << QJsonValue(double(Updater::kMaxPackageBytes + 1)) << qint64(-2);
        QTest::newRow("negative") << QJsonValue(-1) << qint64(-2);
        // Digits in a string do not count as a number. A bad size makes the package unusable
        // instead of being taken as unknown.
        QTest::newRow("not a number") << QJsonValue("300000") << qint64(-2);
    }

    void packageSizeFromTheManifest() {
        QFETCH(QJsonValue, size);
        QFETCH(qint64, expected);
        QJsonObject root = QJsonDocument::fromJson(
                               manifest("0.3.0", server.url("/pool/a.deb").toString(), sha("x")))
                               .object();
        if (!size.isNull()) {
            // toObject() returns copies, so the changed entry has to be put back into files, and
            // files into root, for the size to reach the manifest.
            QJsonObject files = root.value("files").toObject();
            QJsonObject entry = files.value(QString::fromLatin1(kKey)).toObject();
            entry.insert("size", size);
            files.insert(QString::fromLatin1(kKey), entry);
            root.insert("files", files);
        }
        // Signed after the size has been put in; the signature of the earlier text would not
        // match.
        publish(QJsonDocument(root).toJson());
        Updater* u = updater();
        Outcome out(u);
        u->check();
        QVERIFY(out.wait());
        if (expected == -2) {
            QCOMPARE(out.failed.count(), 1);
            QVERIFY(out.text().startsWith("Version 0.3.0 exists, but there is no package"));
        } else {
            QCOMPARE(out.available.count(), 1);
            QCOMPARE(out.available.first().first().value<Updater::Info>().size, expected);
        }
        delete u;
    }

    // A package larger than the manifest says is refused as it arrives, and nothing is saved.
    void packageLargerThanTheManifestSays() {
        const QByteArray body(300000, 'p');
        Updater::Info info = package(body);
        // The digest fits all 300000 bytes, so only the stated size can stop this download. The
        // limit in the message is this 1000, not the general cap.
        info.size = 1000;
        Updater* u = updater();
        Outcome out(u);
        u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.text(), QStringLiteral("Download failed: answer larger than 1000 bytes"));
        QVERIFY(downloadedFiles().isEmpty());
        QCOMPARE(u->busy, false);
        delete u;
    }

    void deadline_data() {
        QTest::addColumn<bool>("check");
        QTest::addColumn<QString>("text");
        QTest::newRow("check") << true
                               << QStringLiteral("Update server: no complete answer within 0.3 s");
        QTest::newRow("download") << false
                                  << QStringLiteral(
                                         "Download failed: no complete answer within 0.3 s");
    }

    // A server that sends a byte now and then never trips the silence time-out: every request
    // has a deadline of its own.
    void deadline() {
        QFETCH(bool, check);
        QFETCH(QString, text);
        const Updater::Info info = package(QByteArray(100000, 'p'));
        // The fourth field makes the server send the body slowly, far too slowly for 100000 bytes
        // to arrive within the deadline.
        server.set(QStringLiteral("/pool/") + info.url.fileName(),
                   {200, QByteArray(100000, 'p'), false, 50});
        const QByteArray m = manifest("0.3.0", info.url.toString(), info.sha256);
        server.set(QStringLiteral("/client/latest.json"), {200, m, false, 50});
        // The signature comes at full speed, so it is the manifest that runs into the deadline.
        server.set(QStringLiteral("/client/latest.json.sig"),
                   {200, sign(QStringLiteral("release"), m), false});
        Updater* u = updater();
        // Shortened to keep the test quick, and set before the request starts. 300 ms appears in
        // the message as 0.3 s.
        u->checkDeadlineMs = 300;
        u->downloadDeadlineMs = 300;
        Outcome out(u);
        if (check)
            u->check();
        else
            u->download(info);
        QVERIFY(out.wait());
        QCOMPARE(out.failed.count(), 1);
        QCOMPARE(out.text(), text);
        QCOMPARE(u->busy, false);
        QVERIFY(downloadedFiles().isEmpty());
        delete u;
    }

    void requestsWhileBusyAreDropped() {
        const Updater::Info info = package("slow package");
        server.set(QStringLiteral("/pool/") + info.url.fileName(), {200, "slow package", true});
        publish(manifest("0.3.0", info.url.toString(), info.sha256));
        Updater* u = updater();
        Outcome out(u);
        QSignalSpy requested(&server, &HttpsStandIn::requested);
        u->download(info);
        // Makes sure that the first download is under way and held by the server before further
        // calls are made.
        QVERIFY(requested.wait(kWaitMs));
        u->check();
        u->download(info);
        QTest::qWait(200);
        // The complete list holds one request: the check asked for no manifest, and the second
        // download did not ask for the package again.
        QCOMPARE(server.requests, QStringList{"/pool/qelmor-client_0.3.0_amd64.deb"});
        // Calls that are dropped stay silent. A failure reported for them would look like the end
        // of the download still running.
        QCOMPARE(out.count(), 0);
        server.release();
        QVERIFY(out.wait());
        QCOMPARE(out.downloaded.count(), 1);
        QTest::qWait(50);
        QCOMPARE(out.count(), 1);
        delete u;
    }

    void russianCatalogueCarriesEveryText() {
        QTranslator ru;
        QVERIFY(ru.load(QStringLiteral(":/i18n/qelmor-client_ru.qm")));
        // The catalogue is searched by the exact source text, so these must match the updater's
        // own strings to the letter, placeholders and line breaks included. A text reworded there
        // has to be changed here and in the catalogue.
        const char* texts[] = {
            "No client version is published on the update server (%1).",
            "Update server: %1",
            "The update manifest is not signed by QELMOR (%1). Nothing was downloaded.",
            "The update manifest has no version",
            "Version %1 exists, but there is no package for this system (%2)",
            "Download failed: %1",
            "The downloaded package does not match its checksum; it was discarded.",
            "Cannot save %1",
            "The package is verified and saved:\n%1\n\nInstall it and restart the client:",
        };
        for (const char* text : texts) {
            // translate() gives an empty string for an unknown text. A result equal to the source
            // is an entry that was not translated, and is refused as well.
            const QString translated = ru.translate("Updater", text);
            QVERIFY2(!translated.isEmpty() && translated != QLatin1String(text), text);
        }
    }

    void installHint_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("command");
        QTest::newRow("plain")
            << "/home/ann/Downloads/qelmor-client_0.3.0_amd64.deb"
            << "sudo apt install '/home/ann/Downloads/qelmor-client_0.3.0_amd64.deb'";
        // Within single quotes the shell expands nothing, so $(x) stays plain text. A single quote
        // cannot stand inside them: it is written as '\'', which closes the quotes, adds an
        // escaped one and opens them again.
        QTest::newRow("blanks and quotes")
            << "/home/o'neil/My Downloads/q $(x).deb"
            << "sudo apt install '/home/o'\\''neil/My Downloads/q $(x).deb'";
    }

    // Both functions are static and work on the path alone, so neither an updater nor the server
    // is needed.
    void installHint() {
        QFETCH(QString, path);
        QFETCH(QString, command);
        // The command goes on a line of its own, apart from the text.
        QCOMPARE(Updater::installHint(path),
                 QStringLiteral("The package is verified and saved:\n%1\n\nInstall it and "
                                "restart the client:")
                     .arg(path));
        QCOMPARE(Updater::installCommand(path), command);
    }
};

// Runs on a QCoreApplication: the event loop that network and signals need is there, but no
// display is required.
QTEST_GUILESS_MAIN(TstUpdater)
#include "tst_updater.moc"
