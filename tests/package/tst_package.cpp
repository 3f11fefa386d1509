/*
 * Configures, builds and packs the source tree into a temporary directory, then checks the
 * resulting .deb through command-line tools: its file list, its control fields, the text of some
 * packaged files and lintian's verdict. Qt Test runs the slots in the order they are declared, and
 * the checks depend on that: initTestCase sets the paths and the architecture, builds makes the
 * package and stores its path in deb, and the later slots read that path. An empty deb makes them
 * skip, so a failed build is reported once, by builds itself. A new check belongs after builds and
 * needs the same guard.
 */
#include "support/testsupport.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using testsupport::run;

namespace {

// Building the programs from scratch is the long part.
constexpr int kConfigureMs = 120000;
// Milliseconds, so fifteen minutes for a compile that runs four jobs at once.
constexpr int kBuildMs = 900000;
constexpr int kPackMs = 300000;
constexpr int kLintianMs = 300000;

} // namespace

// Builds the Debian package from a fresh release build of this source tree and reads it back.
class TstPackage : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    // Build tree inside dir. It outlives builds because manualPageOptions runs the client from it.
    QString build;
    QString out;
    // Full path of the package, assigned only after configuring, building and packing have all
    // succeeded.
    QString deb;
    QString arch;

    // Returns true when the command succeeds and leaves *why alone. Otherwise *why gets the
    // command line, the exit code and the last 4000 bytes each of stderr and stdout, since a long
    // build log tells of its failure near the end.
    bool runStep(const QStringList& argv, int timeoutMs, QString* why) {
        const auto r = run(argv, timeoutMs);
        if (r.ok())
            return true;
        *why = argv.join(QLatin1Char(' ')) + QStringLiteral(": exit %1\n").arg(r.exitCode) +
               QString::fromLocal8Bit(r.err.right(4000) + r.out.right(4000));
        return false;
    }

    // A file of the package, unpacked when it ends in .gz.
    QByteArray member(const QString& path) {
        const QString unzip =
            path.endsWith(QLatin1String(".gz")) ? QStringLiteral(" | gzip -dc") : QString();
        // The archive names its entries from "./", so the dot before %2 turns "/usr/share/x" into
        // "./usr/share/x". Both names stand inside single quotes in the shell command, so neither
        // may contain one. The three-argument arg() fills the places in one pass, so a percent
        // sign in a path is not taken for another place.
        const auto r = run({QStringLiteral("sh"), QStringLiteral("-c"),
                            QStringLiteral("dpkg-deb --fsys-tarfile '%1' | tar -xO '.%2'%3")
                                .arg(deb, path, unzip)});
        // A failed read gives the same empty array as an empty file, so callers have to check for
        // content.
        return r.ok() ? r.out : QByteArray();
    }

private slots:
    void initTestCase() {
        // A skip in initTestCase skips the whole class, so this list holds what the build and the
        // basic checks need. lintian is looked up by its own test, and its absence costs just that
        // one.
        for (const char* tool : {"cmake", "cpack", "ninja", "dpkg-deb", "dpkg-shlibdeps"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
        QVERIFY(dir.isValid());
        build = dir.filePath(QStringLiteral("build"));
        out = dir.filePath(QStringLiteral("out"));
        const auto a = run({QStringLiteral("dpkg"), QStringLiteral("--print-architecture")});
        QVERIFY(a.ok());
        // The output ends in a newline, which would otherwise end up in the package's file name
        // and in the Architecture pattern.
        arch = QString::fromLatin1(a.out.trimmed());
    }

    void builds() {
        QString why;
        QVERIFY2(runStep({QStringLiteral("cmake"), QStringLiteral("-S"),
                          QStringLiteral(QELMOR_SOURCE_DIR), QStringLiteral("-B"), build,
                          QStringLiteral("-G"), QStringLiteral("Ninja"),
                          QStringLiteral("-DCMAKE_BUILD_TYPE=Release"),
                          QStringLiteral("-DQELMOR_BUILD_TESTS=OFF")},
                         kConfigureMs, &why),
                 qPrintable(why));
        QVERIFY2(runStep({QStringLiteral("cmake"), QStringLiteral("--build"), build,
                          QStringLiteral("-j4")},
                         kBuildMs, &why),
                 qPrintable(why));
        // cpack reads the configuration that the configure step left in the build tree and packs
        // what the build step made, so it has to come last of the three.
        QVERIFY2(runStep({QStringLiteral("cpack"), QStringLiteral("--config"),
                          build + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-G"),
                          QStringLiteral("DEB"), QStringLiteral("-B"), out},
                         kPackMs, &why),
                 qPrintable(why));
        // The version is also written in the changelog check of contents and in the Version row of
        // controlFields_data; a new release has to change all three together.
        deb = QDir(out).filePath(QStringLiteral("qelmor-client_0.2.3_%1.deb").arg(arch));
        QVERIFY2(QFileInfo::exists(deb), qPrintable(QDir(out).entryList().join(' ')));
    }

    void contents() {
        if (deb.isEmpty())
            QSKIP("the package was not built");
        const auto r = run({QStringLiteral("dpkg-deb"), QStringLiteral("-c"), deb});
        QVERIFY(r.ok());
        QMap<QString, QByteArray> files;
        for (const QByteArray& line : r.out.split('\n')) {
            // A line such as "-rw-r--r-- root/root 512 2024-01-01 00:00 ./usr/x" gives six fields:
            // mode, owner, size, date, time and path. simplified() first folds the padding that
            // aligns the columns, which would otherwise give empty fields.
            const QList<QByteArray> f = line.simplified().split(' ');
            // Passes over the empty piece after the last newline, and directories, whose mode
            // starts with "d".
            if (f.size() < 6 || line.startsWith('d'))
                continue;
            QCOMPARE(f.at(1), QByteArray("root/root"));
            files.insert(QString::fromUtf8(f.last()), f.at(0));
        }
        // The leading "-" demands a regular file, so a symbolic link in one of these places fails
        // too.
        const QByteArray program("-rwxr-xr-x");
        const QByteArray data("-rw-r--r--");
        const QMap<QString, QByteArray> expected{
            {QStringLiteral("./usr/bin/qelmor-client"), program},
            {QStringLiteral("./usr/libexec/qelmor-client-helper"), program},
            {QStringLiteral("./usr/share/applications/qelmor-client.desktop"), data},
            {QStringLiteral("./usr/share/doc/qelmor-client/changelog.gz"), data},
            {QStringLiteral("./usr/share/doc/qelmor-client/copyright"), data},
            {QStringLiteral("./usr/share/man/man1/qelmor-client.1.gz"), data},
            {QStringLiteral("./usr/share/man/man8/qelmor-client-helper.8.gz"), data},
            {QStringLiteral("./usr/share/icons/hicolor/scalable/apps/qelmor-client.svg"), data},
            {QStringLiteral("./usr/share/polkit-1/actions/org.qelmor.client.helper.policy"), data},
            {QStringLiteral("./usr/share/polkit-1/rules.d/50-qelmor-client.rules"), data}};
        // Comparing whole maps catches an unexpected file as well as a missing one or a wrong
        // mode, so each newly installed file needs its entry above.
        QCOMPARE(files, expected);
        // The packaged policy names the packaged helper.
        QVERIFY(
            member(QStringLiteral("/usr/share/polkit-1/actions/org.qelmor.client.helper.policy"))
                .contains("<annotate key=\"org.freedesktop.policykit.exec.path\">"
                          "/usr/libexec/qelmor-client-helper</annotate>"));
        // lintian reads the changelog but does not hold its version against the package's.
        const QByteArray changelog =
            member(QStringLiteral("/usr/share/doc/qelmor-client/changelog.gz"));
        QVERIFY2(changelog.startsWith("qelmor-client (0.2.3) "), changelog.left(200));
    }

    // The client's manual page names every option its --help shows.
    void manualPageOptions() {
        // The program run below comes from the build tree, not from the package; a set deb also
        // means that it was built.
        if (deb.isEmpty())
            QSKIP("the package was not built");
        // --help needs no display, only a platform for the application object made before it.
        const auto help =
            run({QStringLiteral("env"), QStringLiteral("QT_QPA_PLATFORM=offscreen"),
                 build + QStringLiteral("/client/qelmor-client"), QStringLiteral("--help")});
        QVERIFY2(help.ok(), help.err);
        const QByteArray page = member(QStringLiteral("/usr/share/man/man1/qelmor-client.1.gz"));
        QVERIFY(!page.isEmpty());
        QStringList options;
        // From "-?, -h, --help" this takes "-h" and "--help": a name has to start the text or
        // follow a space or comma, and its dashes must be followed by a lowercase letter.
        const QRegularExpression option(QStringLiteral("(^|[ ,])(--?[a-z][a-z-]*)"));
        for (const QByteArray& line : help.out.split('\n')) {
            // Only the names at the start of each option's line, not the words of its text.
            const QString names =
                QString::fromUtf8(line).trimmed().section(QStringLiteral("  "), 0, 0);
            // Usage text, headings and wrapped description lines do not start with a dash.
            if (!names.startsWith(QLatin1Char('-')))
                continue;
            for (const auto& m : option.globalMatch(names))
                options << m.captured(2);
        }
        // Without one option known to exist, a help text that yielded no names would let the loop
        // below pass without checking anything.
        QVERIFY2(options.contains(QStringLiteral("--server")), help.out);
        for (const QString& name : std::as_const(options)) {
            QString roff = name;
            // The page's source writes a literal dash as "\-", so "--server" is looked for as
            // "\-\-server".
            roff.replace(QLatin1Char('-'), QLatin1String("\\-"));
            QVERIFY2(page.contains(roff.toUtf8()), qPrintable(name));
        }
    }

    // Debian's own checks: any error or warning fails.
    void lintian() {
        if (deb.isEmpty())
            QSKIP("the package was not built");
        const QString program = testsupport::findSystemProgram(QStringLiteral("lintian"));
        if (program.isEmpty())
            QSKIP("lintian is not installed");
        // The package was built here from this tree, so running as root reads nothing foreign.
        const auto r = run({program, QStringLiteral("--fail-on"), QStringLiteral("error,warning"),
                            QStringLiteral("--info"), deb},
                           kLintianMs);
        QVERIFY2(r.ok(), qPrintable(QStringLiteral("lintian: exit %1\n").arg(r.exitCode) +
                                    QString::fromUtf8(r.out + r.err)));
    }

    void controlFields_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("Package") << "Package"
                                 << "^qelmor-client$";
        QTest::newRow("Version") << "Version"
                                 << "^0\\.2\\.3$";
        // ARCH is a placeholder that controlFields replaces with the machine's architecture,
        // giving for example "^amd64$".
        QTest::newRow("Architecture") << "Architecture"
                                      << "^ARCH$";
        QTest::newRow("Maintainer") << "Maintainer"
                                    << "^.+ <.+@.+>$";
        QTest::newRow("Section") << "Section"
                                 << "^net$";
        // Asks for a synopsis and, after a newline, at least one line of long description, which
        // starts with a single space.
        QTest::newRow("Description") << "Description"
                                     << "^\\S.*\\n \\S";
        // Matches a whole entry of the comma-separated list, so a longer package name or a version
        // condition after the name would not pass.
        QTest::newRow("pkexec") << "Depends"
                                << "(^|, )pkexec(,|$)";
        // The library has to come with a lower version bound, such as "(>= 6.4.0)"; the bare name
        // is not enough.
        QTest::newRow("Qt widgets") << "Depends"
                                    << "(^|, )libqt6widgets6 \\(>= [0-9.]+\\)";
        QTest::newRow("Qt network") << "Depends"
                                    << "(^|, )libqt6network6 \\(>= [0-9.]+\\)";
        QTest::newRow("Qt D-Bus") << "Depends"
                                  << "(^|, )libqt6dbus6 \\(>= [0-9.]+\\)";
        QTest::newRow("libsodium") << "Depends"
                                   << "(^|, )libsodium23 \\(>= [0-9.]+\\)";
        QTest::newRow("Qt's Russian texts") << "Recommends"
                                            << "^qt6-translations-l10n$";
        QTest::newRow("userspace WireGuard") << "Suggests"
                                             << "^wireguard-go$";
        // The lookahead fails the match if either name occurs anywhere in the value; it consumes
        // nothing, so any other list passes.
        QTest::newRow("no sanitizer runtime") << "Depends"
                                              << "^(?!.*(libasan|libubsan))";
    }

    void controlFields() {
        QFETCH(QString, field);
        QFETCH(QString, pattern);
        if (deb.isEmpty())
            QSKIP("the package was not built");
        const auto r = run({QStringLiteral("dpkg-deb"), QStringLiteral("-f"), deb, field});
        QVERIFY(r.ok());
        const QString value = QString::fromUtf8(r.out).trimmed();
        // Applied to every row, so no other pattern may contain these capital letters.
        pattern.replace(QLatin1String("ARCH"), arch);
        // match() searches anywhere in the value, so a pattern that must cover the whole field
        // needs its own ^ and $.
        QVERIFY2(QRegularExpression(pattern).match(value).hasMatch(),
                 qPrintable(field + QStringLiteral(": ") + value));
    }
};

QTEST_GUILESS_MAIN(TstPackage)
#include "tst_package.moc"
