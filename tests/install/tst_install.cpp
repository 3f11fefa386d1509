/*
 * Runs a real `cmake --install` of the configured build tree into a temporary directory, then
 * inspects the result with external tools. The setup slot fills that shared staging folder once,
 * and the remaining slots only read from it, so they depend on setup but not on one another. Paths
 * go through a helper that adds the installation prefix. Tools that may be absent cause a skip,
 * while missing desktop or polkit files cause a failure.
 */
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

// Installs the build tree into a staging folder and checks the desktop files and polkit policy.
class TestInstall : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void menuEntryAndIcon();
    void polkitAction();
    void polkitRule();
    void programs();

private:
    // DESTDIR is put in front of the `/usr` prefix, so `bin/x` is found at `<stage>/usr/bin/x`.
    QString staged(const char* path) const {
        return stage.filePath(QStringLiteral("usr/") + QString::fromLatin1(path));
    }
    QTemporaryDir stage;
};

void TestInstall::initTestCase() {
    QVERIFY(stage.isValid());
    // Starting from the system environment keeps PATH and the rest for cmake; an environment
    // holding only DESTDIR would lose them.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    QProcess install;
    env.insert(QStringLiteral("DESTDIR"), stage.path());
    install.setProcessEnvironment(env);
    install.start(QStringLiteral("cmake"),
                  {QStringLiteral("--install"), QStringLiteral(QELMOR_BINARY_DIR),
                   QStringLiteral("--prefix"), QStringLiteral("/usr")});
    // Allows two minutes. The exit code on the next line means something only once the process has
    // finished.
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitCode() == 0, install.readAllStandardError());
}

void TestInstall::menuEntryAndIcon() {
    const QString entry = staged("share/applications/qelmor-client.desktop");
    QVERIFY(QFile::exists(entry));
    const QString validate =
        testsupport::findSystemProgram(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate is not installed (desktop-file-utils)");
    const testsupport::CommandResult r = testsupport::run({validate, entry});
    // The validator can print warnings and still exit with 0, so its output has to be empty too.
    QVERIFY2(r.ok() && r.out.trimmed().isEmpty(), r.out + r.err);
    const QString icon = staged("share/icons/hicolor/scalable/apps/qelmor-client.svg");
    QVERIFY(QFile::exists(icon));
    const testsupport::CommandResult svg =
        testsupport::run({QStringLiteral("xmllint"), QStringLiteral("--noout"), icon});
    QVERIFY2(svg.ok(), svg.err);
}

void TestInstall::polkitAction() {
    const QString policy = staged("share/polkit-1/actions/org.qelmor.client.helper.policy");
    QVERIFY(QFile::exists(policy));
    const QString xmllint = testsupport::findSystemProgram(QStringLiteral("xmllint"));
    if (xmllint.isEmpty())
        QSKIP("xmllint is not installed (libxml2-utils)");
    // Well-formed, and no network access for the DTD.
    QVERIFY(
        testsupport::run({xmllint, QStringLiteral("--noout"), QStringLiteral("--nonet"), policy})
            .ok());
    // Returns just the trimmed output, without the exit status. A query that yields nothing gives
    // an empty array, which fails the comparisons below.
    const auto xpath = [&](const QString& expression) {
        return testsupport::run({xmllint, QStringLiteral("--nonet"), QStringLiteral("--xpath"),
                                 expression, policy})
            .out.trimmed();
    };
    // With exactly one action, the `string()` queries that follow can't quietly pick the first of
    // several.
    QCOMPARE(xpath(QStringLiteral("count(/policyconfig/action)")), QByteArray("1"));
    QCOMPARE(xpath(QStringLiteral("string(/policyconfig/action/@id)")),
             QByteArray("org.qelmor.client.helper"));
    // The path is the one on the final system, without the staging folder, since pkexec matches
    // the program it is asked to run against this annotation.
    QCOMPARE(
        xpath(QStringLiteral("string(//annotate[@key='org.freedesktop.policykit.exec.path'])")),
        QByteArray("/usr/libexec/qelmor-client-helper"));
    // The prefix test accepts `auth_admin` and `auth_admin_keep` but rejects `yes` and
    // `auth_self`. A missing element reads as empty and fails.
    for (const char* key : {"allow_any", "allow_inactive", "allow_active"})
        QVERIFY(xpath(QStringLiteral("string(//defaults/%1)").arg(QLatin1String(key)))
                    .startsWith("auth_admin"));
}

void TestInstall::polkitRule() {
    const QString rule = staged("share/polkit-1/rules.d/50-qelmor-client.rules");
    QVERIFY(QFile::exists(rule));
    QFile text(rule);
    QVERIFY(text.open(QIODevice::ReadOnly));
    // The quotes are part of the search, so a longer id such as
    // `org.freedesktop.policykit.exec.path` doesn't count as a hit.
    QVERIFY(!text.readAll().contains("\"org.freedesktop.policykit.exec\""));
    const QString node = testsupport::findSystemProgram(QStringLiteral("node"));
    if (node.isEmpty())
        QSKIP("node is not installed; the rule is not parsed");
    const testsupport::CommandResult r =
        testsupport::run({node, QStringLiteral(QELMOR_RULE_CHECK), rule});
    QVERIFY2(r.ok(), r.err);
    // Trimming drops the final newline, which would otherwise produce a fifth, empty entry.
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 4);
    // `toString()` gives an empty string when the answer is absent or not a string, so the last
    // three cases expect no textual answer.
    const QStringList expected{QStringLiteral("yes"), QString(), QString(), QString()};
    for (int i = 0; i < 4; ++i) {
        // A line that isn't a JSON object becomes an empty object, whose `rules` reads as 0 and
        // fails the next check.
        const QJsonObject answer = QJsonDocument::fromJson(lines.at(i)).object();
        QCOMPARE(answer.value("rules").toInt(), 1);
        QCOMPARE(answer.value("answer").toString(), expected.at(i));
    }
}

void TestInstall::programs() {
    if (!QFile::exists(staged("bin/qelmor-client")))
        QSKIP("the programs' install rules are not in this tree");
    // From here both programs are required: `isExecutable()` is also false for a file that doesn't
    // exist.
    QVERIFY(QFileInfo(staged("bin/qelmor-client")).isExecutable());
    QVERIFY(QFileInfo(staged("libexec/qelmor-client-helper")).isExecutable());
}

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
