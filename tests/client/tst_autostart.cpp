/*
 * Checks the desktop entry that autostart writes, removes and repairs, and the icon the tray shows
 * for each state. initTestCase() points XDG_CONFIG_HOME at a temporary directory, and the tests
 * then compare the entry under its autostart folder byte for byte with what they expect. Qt Test
 * runs the slots in declaration order and that folder is shared, so an entry left by one test is
 * still there for the next unless it is removed. The tray tests touch no files.
 */
#include "Autostart.h"
#include "TrayIcon.h"

#include "Theme.h"

#include "fulldisk.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

class TestAutostart : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void execArgument_data();
    void execArgument();
    void entryIsExactlyTheEightLines();
    void entriesWithOddPathsValidate_data();
    void entriesWithOddPathsValidate();
    void enableDisable();
    void fullDiskKeepsTheOldEntry();
    void followProgram_data();
    void followProgram();
    void trayIconColours_data();
    void trayIconColours();
    void setStateKeepsIconForSameState();

private:
    QTemporaryDir home;
};

void TestAutostart::initTestCase() {
    QVERIFY(home.isValid());
    // This has to come before the first autostart call, or the tests would change the real user's
    // autostart entry.
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
}

// On a full disk enabling fails, and the entry already there stays as it was.
void TestAutostart::fullDiskKeepsTheOldEntry() {
    const QString unavailable = FullDisk::unavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    const QString dir = home.filePath(QStringLiteral("autostart"));
    const QString path = dir + QStringLiteral("/qelmor-client.desktop");
    FullDisk disk;
    QString why;
    QVERIFY2(disk.mount(dir, &why), qPrintable(why));
    // The old entry names another path than this program, so a rewrite by setEnabled() would show
    // up in the comparison below.
    const QByteArray older =
        autostart::entryText(QStringLiteral("/opt/older/qelmor-client")).toUtf8();
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(older), older.size());
    }
    // The old entry is written and closed before the disk is filled, as there would be no room for
    // it afterwards.
    QVERIFY2(disk.fill(&why), qPrintable(why));
    QVERIFY(!autostart::setEnabled(true));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), older);
    // The folder must hold the entry alone, so a failed write may not leave a partial or temporary
    // file beside it.
    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList{"qelmor-client.desktop"});
}

void TestAutostart::execArgument_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/usr/bin/qelmor-client"
                           << "\"/usr/bin/qelmor-client\"";
    QTest::newRow("space") << "/opt/my apps/qelmor-client"
                           << "\"/opt/my apps/qelmor-client\"";
    // Two escapings stack up here: the quoted Exec argument turns " into \", and the desktop
    // file's string rule then doubles that backslash, giving \\" in the file. A backslash in the
    // path goes from one to two to four in the same way.
    QTest::newRow("quote") << "/opt/a\"b/c"
                           << "\"/opt/a\\\\\"b/c\"";
    QTest::newRow("backslash") << "/opt/a\\b/c"
                               << "\"/opt/a\\\\\\\\b/c\"";
    QTest::newRow("dollar and backtick") << "/opt/$x`y`/c"
                                         << "\"/opt/\\\\$x\\\\`y\\\\`/c\"";
    // A single % starts a field code such as %f in an Exec line, so a literal one is doubled.
    QTest::newRow("percent") << "/opt/100%/c"
                             << "\"/opt/100%%/c\"";
    QTest::newRow("cyrillic") << "/opt/клиент/c"
                              << "\"/opt/клиент/c\"";
}

void TestAutostart::execArgument() {
    QFETCH(QString, path);
    QFETCH(QString, exec);
    QCOMPARE(autostart::execArgument(path), exec);
}

void TestAutostart::entryIsExactlyTheEightLines() {
    QVERIFY(autostart::setEnabled(true));
    const QString file = home.filePath(QStringLiteral("autostart/qelmor-client.desktop"));
    QFile entry(file);
    QVERIFY(entry.open(QIODevice::ReadOnly));
    // The path is inserted without escaping, so this comparison holds only while the test
    // program's own path has no character that execArgument() would change.
    const QByteArray expected = QByteArray("[Desktop Entry]\n"
                                           "Type=Application\n"
                                           "Name=QELMOR Client\n"
                                           "Name[ru]=\xD0\x9A\xD0\xBB\xD0\xB8\xD0\xB5\xD0\xBD\xD1"
                                           "\x82 QELMOR\n"
                                           "Exec=\"") +
                                QFile::encodeName(QCoreApplication::applicationFilePath()) +
                                QByteArray("\" --minimized\n"
                                           "Icon=qelmor-client\n"
                                           "X-GNOME-Autostart-enabled=true\n"
                                           "X-GNOME-Autostart-Delay=5\n");
    QCOMPARE(entry.readAll(), expected);
    const QString validate =
        testsupport::findSystemProgram(QStringLiteral("desktop-file-validate"));
    // The exact comparison has already run by now, so a missing validator skips only the second
    // check.
    if (validate.isEmpty())
        QSKIP("desktop-file-validate is not installed (desktop-file-utils)");
    const testsupport::CommandResult r = testsupport::run({validate, file});
    // Output counts as failure too, so an entry that merely draws a warning does not pass.
    QVERIFY2(r.ok() && r.out.trimmed().isEmpty(), r.out + r.err);
}

void TestAutostart::entriesWithOddPathsValidate_data() {
    // The same paths are reused; the exec column is filled but not fetched by this test.
    execArgument_data();
}

void TestAutostart::entriesWithOddPathsValidate() {
    QFETCH(QString, path);
    const QString validate =
        testsupport::findSystemProgram(QStringLiteral("desktop-file-validate"));
    if (validate.isEmpty())
        QSKIP("desktop-file-validate is not installed (desktop-file-utils)");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("qelmor-client.desktop"));
    QFile entry(file);
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write(autostart::entryText(path).toUtf8());
    // Closing flushes the entry, which the validator reads as a separate process.
    entry.close();
    const testsupport::CommandResult r = testsupport::run({validate, file});
    QVERIFY2(r.ok() && r.out.trimmed().isEmpty(), r.out + r.err);
}

void TestAutostart::enableDisable() {
    QVERIFY(autostart::setEnabled(false));
    QVERIFY(!autostart::isEnabled());
    // Disabling with no entry present must succeed, just as enabling twice must succeed and still
    // leave one file.
    QVERIFY(autostart::setEnabled(false));
    QVERIFY(autostart::setEnabled(true));
    QVERIFY(autostart::setEnabled(true));
    QVERIFY(autostart::isEnabled());
    QCOMPARE(QDir(home.filePath(QStringLiteral("autostart"))).entryList(QDir::Files),
             QStringList{QStringLiteral("qelmor-client.desktop")});
    QVERIFY(autostart::setEnabled(false));
    QVERIFY(!autostart::isEnabled());
}

// Each row is an entry found on disk and whether followProgram() should replace it. An empty entry
// stands for no file at all, which must not cause one to be created.
void TestAutostart::followProgram_data() {
    const QByteArray self =
        autostart::execArgument(QCoreApplication::applicationFilePath()).toUtf8();
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<bool>("rewritten");
    QTest::newRow("none") << QByteArray() << false;
    QTest::newRow("this program") << "[Desktop Entry]\nExec=" + self + " --minimized\n" << false;
    // An entry that already starts this program is kept as it is, even without --minimized.
    QTest::newRow("this program, no options") << "[Desktop Entry]\nExec=" + self + "\n" << false;
    QTest::newRow("a build tree's") << QByteArray("[Desktop Entry]\nExec=\"/old/build/client/"
                                                  "qelmor-client\" --minimized\n")
                                    << true;
    // Dropping the closing quote and adding -old" turns "/x/app" into "/x/app-old". This program's
    // path is then only a prefix of the command, so a plain prefix comparison would wrongly accept
    // it.
    QTest::newRow("a longer name")
        << "[Desktop Entry]\nExec=" + self.chopped(1) + "-old\" --minimized\n"
        << true;
    QTest::newRow("no Exec line") << QByteArray("[Desktop Entry]\nType=Application\n") << true;
}

void TestAutostart::followProgram() {
    QFETCH(QByteArray, entry);
    QFETCH(bool, rewritten);
    const QString file = home.filePath(QStringLiteral("autostart/qelmor-client.desktop"));
    // Removes what the previous row or test left, so that the first row really starts without a
    // file.
    QVERIFY(autostart::setEnabled(false));
    if (!entry.isEmpty()) {
        // QFile creates the file but not its folder, so autostart must already exist here. The
        // block closes the file before followProgram() reads it.
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(entry);
    }
    QCOMPARE(autostart::followProgram(), rewritten);
    QFile f(file);
    if (entry.isEmpty()) {
        QVERIFY(!f.exists());
        return;
    }
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A rewritten entry must equal the full text for this program, not just have its Exec line
    // patched; otherwise the bytes stay untouched.
    QCOMPARE(f.readAll(),
             rewritten ? autostart::entryText(QCoreApplication::applicationFilePath()).toUtf8()
                       : entry);
}

void TestAutostart::trayIconColours_data() {
    QTest::addColumn<int>("state");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("idle") << 0 << theme::textMid;
    QTest::newRow("vpn") << 1 << theme::success;
    QTest::newRow("radio") << 2 << theme::info;
    QTest::newRow("error") << 3 << theme::danger;
    // 9 matches none of the states above and must fall back to the idle colour.
    QTest::newRow("unknown") << 9 << theme::textMid;
}

void TestAutostart::trayIconColours() {
    QFETCH(int, state);
    QFETCH(QColor, colour);
    QCOMPARE(TrayIcon::colourFor(TrayIcon::State(state)), colour);
    const QIcon icon = TrayIcon::iconFor(TrayIcon::State(state));
    QCOMPARE(icon.availableSizes().size(), 6);
    // The centre dot is the state colour at full strength.
    const QImage image = icon.pixmap(64, 64).toImage();
    const QColor centre = image.pixelColor(32, 32);
    // Each channel may be off by up to 7, so 100 against 107 passes and 108 does not.
    QVERIFY2(qAbs(centre.red() - colour.red()) < 8 && qAbs(centre.green() - colour.green()) < 8 &&
                 qAbs(centre.blue() - colour.blue()) < 8,
             qPrintable(centre.name()));
    // The corner must be fully transparent, so the icon has no background square.
    QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
}

void TestAutostart::setStateKeepsIconForSameState() {
    TrayIcon tray;
    QCOMPARE(tray.state, TrayIcon::State::Idle);
    // A QIcon's cache key changes when its contents are replaced, so an equal key shows that
    // setState() kept the same icon. The tooltip must still be updated when the state is
    // unchanged.
    const qint64 key = tray.icon().cacheKey();
    tray.setState(TrayIcon::State::Idle, QStringLiteral("a"));
    QCOMPARE(tray.icon().cacheKey(), key);
    QCOMPARE(tray.toolTip(), QStringLiteral("a"));
    tray.setState(TrayIcon::State::Vpn, QStringLiteral("b"));
    QVERIFY(tray.icon().cacheKey() != key);
    QCOMPARE(tray.state, TrayIcon::State::Vpn);
}

// The generated main() creates the application object first, which applicationFilePath() and the
// pixmaps need. The moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_MAIN(TestAutostart)
#include "tst_autostart.moc"
