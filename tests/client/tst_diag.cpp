#include "Diag.h"
#include "LogStore.h"
#include "support/zipinspect.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kKey44 = QStringLiteral("aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");

} // namespace

class TstDiag : public QObject {
    Q_OBJECT

    QTemporaryDir home;

    QString save(const QByteArray& bytes) {
        const QString path = home.filePath(QStringLiteral("diag.zip"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
            return {};
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(home.isValid());
        qputenv("HOME", home.path().toLocal8Bit());
        QStandardPaths::setTestModeEnabled(true);
    }

    void defaultFileName() {
        const QString name = diag::defaultFileName();
        const QRegularExpression re(
            QStringLiteral("^qelmor-client-diag-(.*)-(\\d{8}-\\d{6})\\.zip$"));
        const auto m = re.match(name);
        QVERIFY2(m.hasMatch(), qPrintable(name));
        QCOMPARE(m.captured(1), QSysInfo::machineHostName());
        const QDateTime stamp =
            QDateTime::fromString(m.captured(2), QStringLiteral("yyyyMMdd-HHmmss"));
        QVERIFY(stamp.isValid());
        QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60);
    }

    void maskSecrets_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("masked");
        const QString k19 = kKey44.left(19);
        const QString k20 = kKey44.left(20);
        QTest::newRow("private key line") << "PrivateKey = " + kKey44 << "PrivateKey = (hidden)";
        QTest::newRow("preshared key line, no blanks")
            << "PresharedKey=" + kKey44 << "PresharedKey=(hidden)";
        QTest::newRow("any case, short value") << "privatekey = abc"
                                               << "privatekey = (hidden)";
        QTest::newRow("upper case") << "  PRIVATEKEY=" + k19 << "  PRIVATEKEY=(hidden)";
        QTest::newRow("unicode blanks")
            << QStringLiteral("\u00a0PresharedKey\u2003=\u2003abc")
            << QStringLiteral("\u00a0PresharedKey\u2003=\u2003(hidden)");
        QTest::newRow("comment after the value") << "PrivateKey = " + kKey44 + " # mine"
                                                 << "PrivateKey = (hidden)";
        QTest::newRow("carriage returns kept")
            << "[Peer]\r\nPresharedKey = " + kKey44 + "\r\nEndpoint = h:1\r\n"
            << "[Peer]\r\nPresharedKey = (hidden)\r\nEndpoint = h:1\r\n";
        QTest::newRow("public key untouched") << "PublicKey = " + kKey44 << "PublicKey = " + kKey44;
        QTest::newRow("inside a line, 19 characters")
            << "note PrivateKey=" + k19 << "note PrivateKey=" + k19;
        QTest::newRow("inside a line, 20 characters") << "note PrivateKey=" + k20 + " end"
                                                      << "note PrivateKey=(hidden) end";
        QTest::newRow("inside a line, rest of the value kept apart")
            << "x PresharedKey = " + kKey44 + ", y"
            << "x PresharedKey = (hidden), y";
        QTest::newRow("already hidden") << "PrivateKey = (hidden)"
                                        << "PrivateKey = (hidden)";
        QTest::newRow("url with user and password") << "https://bob:s3cret@enroll.example/api/"
                                                    << "https://enroll.example/api/";
        QTest::newRow("url with a user only") << "server http://bob@10.9.9.9:8080/x and more"
                                              << "server http://10.9.9.9:8080/x and more";
        // Typed by hand, a password may hold a raw "@": the host starts after the last one.
        QTest::newRow("url with an at sign in the password")
            << "https://bob:p@ss@enroll.example/api/"
            << "https://enroll.example/api/";
        QTest::newRow("url with an at sign in the password, path with one")
            << "server=https://bob:a@b@enroll.example/a@b end"
            << "server=https://enroll.example/a@b end";
        QTest::newRow("at sign in the path stays") << "https://enroll.example/a@b"
                                                   << "https://enroll.example/a@b";
        QTest::newRow("at sign in the query after a port stays")
            << "https://enroll.example:8443/a?to=ann@example"
            << "https://enroll.example:8443/a?to=ann@example";
        QTest::newRow("password with a slash") << "at https://bob:pa/ss@host/ now"
                                               << "at https://host/ now";
        QTest::newRow("password with a hash") << "https://bob:pa#ss@host/x"
                                              << "https://host/x";
        QTest::newRow("password with a question mark") << "'https://bob:pa?ss@host/'"
                                                       << "'https://host/'";
        QTest::newRow("two urls, the second with a password")
            << "https://a.example/x then ftp://u:p/w@b.example/y"
            << "https://a.example/x then ftp://b.example/y";
        QTest::newRow("an address literal stays") << "http://[fd00::1]/a@b"
                                                  << "http://[fd00::1]/a@b";
        QTest::newRow("mail address stays") << "ann@example.org"
                                            << "ann@example.org";
        QTest::newRow("key in another form") << "privkey: " + kKey44 << "privkey: (hidden)";
        QTest::newRow("bare key") << "helper: " + kKey44 + " rejected"
                                  << "helper: (hidden) rejected";
        QTest::newRow("key in a json text") << "{\"privateKey\": \"" + kKey44 + "\"}"
                                            << "{\"privateKey\": \"(hidden)\"}";
        QTest::newRow("public key named as such stays")
            << "peer publicKey: " + kKey44 << "peer publicKey: " + kKey44;
        QTest::newRow("public key name does not cover a longer run")
            << "PublicKey = " + kKey44.chopped(1) + kKey44 << "PublicKey = (hidden)";
    }

    void maskSecrets() {
        QFETCH(QString, text);
        QFETCH(QString, masked);
        QCOMPARE(diag::maskSecrets(text), masked);
    }

    void archive() {
        const QString missing = testsupport::zipToolsMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));

        LogStore log;
        QFile::remove(log.path);
        log.add(QStringLiteral("info"), QStringLiteral("app"), QStringLiteral("Client started"));
        log.add(QStringLiteral("warn"), QStringLiteral("app"),
                QStringLiteral("Imported:\n[Interface]\nprivatekey = ") + kKey44 +
                    QStringLiteral("\nAddress = 10.0.0.201/32 \\ done"));
        log.add(QStringLiteral("info"), QStringLiteral("engine"), QStringLiteral("Журнал"));

        const QJsonObject engine{
            {"evt", "diag"},
            {"config", "[Interface]\nPrivateKey = (hidden)\n[Peer]\nPublicKey = " + kKey44 +
                           "\npresharedkey\u00a0=\u00a0" + kKey44.left(10) + "\n"},
            {"status",
             QJsonObject{{"enroll", QJsonObject{{"server", "https://bob:pw@enroll.example/"}}}}},
            {"engineLog", QJsonArray{"2024-05-01T10:00:00 info PrivateKey=" + kKey44}},
        };
        const QJsonObject app{
            {"version", "0.2.3"},
            {"settings", QJsonObject{{"server", "https://ann:pw@enroll.example/api/"}}},
            {"name", QStringLiteral("Рабочий ПК")},
        };
        const QString path = save(diag::buildArchive(engine, log, app));
        QVERIFY(!path.isEmpty());

        QString why;
        QVERIFY2(testsupport::unzipTests(path, &why), qPrintable(why));
        const QJsonObject seen = testsupport::inspectZip(path, &why);
        QVERIFY2(!seen.isEmpty(), qPrintable(why));
        QVERIFY(seen.value("testzip").isNull());
        const QJsonArray members = seen.value("members").toArray();
        QStringList names;
        for (const QJsonValue& m : members) {
            names.append(m["name"].toString());
            QCOMPARE(m["method"].toInt(), 0);
            QCOMPARE(m["flags"].toInt() & 0x0800, 0x0800);
            QCOMPARE(m["date"].toArray(), members.first()["date"].toArray());
        }
        QCOMPARE(names, (QStringList{"README.txt", "engine.json", "app.json", "client.log"}));

        auto text = [&](int i) {
            return QString::fromUtf8(
                QByteArray::fromHex(members.at(i)["data"].toString().toLatin1()));
        };
        const QString readme = text(0);
        QCOMPARE(readme.toUtf8().size(), 255);
        QCOMPARE(readme.split('\n').at(2),
                 QStringLiteral("app.json     - application and system information"));

        const QString engineText = text(1);
        QVERIFY(!engineText.contains(kKey44.left(10) + "\n") &&
                !engineText.contains("PrivateKey=" + kKey44));
        const QJsonObject engineJson = QJsonDocument::fromJson(engineText.toUtf8()).object();
        QVERIFY(!engineJson.isEmpty());
        QCOMPARE(engineJson.value("config").toString(),
                 "[Interface]\nPrivateKey = (hidden)\n[Peer]\nPublicKey = " + kKey44 +
                     "\npresharedkey\u00a0=\u00a0(hidden)\n");
        QCOMPARE(engineJson["status"]["enroll"]["server"].toString(),
                 QStringLiteral("https://enroll.example/"));
        QCOMPARE(engineJson["engineLog"][0].toString(),
                 QStringLiteral("2024-05-01T10:00:00 info PrivateKey=(hidden)"));
        // Indented JSON without the event's envelope.
        QVERIFY(engineText.contains("\n    \"config\""));
        QVERIFY(!engineJson.contains("evt"));

        const QJsonObject appJson = QJsonDocument::fromJson(text(2).toUtf8()).object();
        QCOMPARE(appJson["settings"]["server"].toString(),
                 QStringLiteral("https://enroll.example/api/"));
        QCOMPARE(appJson["name"].toString(), QStringLiteral("Рабочий ПК"));

        const QStringList journal = text(3).split('\n');
        const QStringList original = QString::fromUtf8(log.fileContents()).split('\n');
        QCOMPARE(journal.size(), original.size());
        QCOMPARE(journal.at(0), original.at(0));
        QCOMPARE(journal.at(2), original.at(2));
        QVERIFY(journal.at(1).endsWith(
            "warn app Imported:\\n[Interface]\\nprivatekey = (hidden)\\nAddress = 10.0.0.201/32 "
            "\\\\ done"));
        QVERIFY(!journal.join('\n').contains(kKey44));
    }

    // Whatever reads as a key is hidden in every member, in any form and any JSON string.
    void everyFormOfAKeyIsHidden() {
        LogStore log;
        QFile::remove(log.path);
        {
            // Written by an older client, before the journal masked its entries.
            QFile f(log.path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("2024-05-01T10:00:00 warn engine helper: privkey: " + kKey44.toLatin1() + "\n");
        }
        const QJsonObject engine{
            {"privateKey", kKey44},
            {"note", "privkey: " + kKey44},
            {"list", QJsonArray{kKey44, QJsonObject{{"deep", "x" + kKey44}}}},
            {kKey44, "a key as a member name"},
        };
        const QJsonObject app{{"lastStatus", QJsonObject{{"error", "bad key " + kKey44}}}};
        const QByteArray zip = diag::buildArchive(engine, log, app);
        QVERIFY(!zip.contains(kKey44.left(20).toLatin1()));
        QVERIFY(zip.contains("\"privateKey\": \"(hidden)\""));
    }

    void archiveOfAnEngineThatDoesNotRun() {
        LogStore log;
        QFile::remove(log.path);
        const QByteArray zip =
            diag::buildArchive(QJsonObject{{"error", "engine not running"}}, log, QJsonObject());
        // Four stored members: the headers, names and data, nothing else.
        const QByteArray readme(255, ' ');
        const QByteArray engine = QJsonDocument(QJsonObject{{"error", "engine not running"}})
                                      .toJson(QJsonDocument::Indented);
        const QByteArray app = QJsonDocument(QJsonObject()).toJson(QJsonDocument::Indented);
        const int names = 10 + 11 + 8 + 10;
        QCOMPARE(zip.size(),
                 4 * (30 + 46) + 2 * names + readme.size() + engine.size() + app.size() + 22);
        QVERIFY(zip.contains(engine));
    }
};

QTEST_MAIN(TstDiag)
#include "tst_diag.moc"
