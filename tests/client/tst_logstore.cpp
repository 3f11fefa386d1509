/*
 * Checks the journal that LogStore keeps from three sides: the entries in memory, the added
 * signal, and the bytes in client.log and its rotated copies. The journal lives under a temporary
 * XDG_DATA_HOME that initTestCase sets before a store is built, and init wipes that tree so that
 * no test row sees another's files. A typical test builds a store, which creates the folder,
 * prepares a file at store.path, calls add with a fixed time and compares the file byte for byte.
 * Functions ending in _data supply the rows for the test of the same name.
 */
#include "LogStore.h"
#include "fulldisk.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

namespace {

// A file that cannot be opened and an empty file both give an empty array, so a test that must
// tell them apart asks QFile::exists as well.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Replaces the whole content, and closes the file on return so the bytes are there before the
// caller's next add. A failed check returns from this helper alone; the calling test runs on with
// the failure recorded.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Masks off the file type, so a plain rw------- file gives exactly 0600. The -1 for a failed stat
// matches no mode, and since stat follows links a link reports its target's mode.
int modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// A local time: the journal writes no zone offset, so the expected lines do not depend on the
// machine's time zone.
const QDateTime kTime(QDate(2026, 12, 19), QTime(7, 10, 51));
const QString kKey = QStringLiteral("aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=");

} // namespace

class TstLogStore : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void location();
    void lineFormat_data();
    void lineFormat();
    void memoryKeepsNewest();
    void rotation_data();
    void rotation();
    void rotationShiftsCopies();
    void ownerOnly();
    void unwritableFileStillAdds();
    void longMessagesAreCut_data();
    void longMessagesAreCut();
    void keysAreHidden_data();
    void keysAreHidden();
    void fullDiskLeavesNoHalfLine();
    void archiveTakesABoundedTail();
    void controlsMadeVisible_data();
    void controlsMadeVisible();
    void plantedFiles_data();
    void plantedFiles();

private:
    QTemporaryDir home;
    // The journal folder spelled out by hand, so location() compares against something LogStore
    // did not compute. The full-disk test also mounts its small disk here.
    QString dir;
};

void TstLogStore::initTestCase() {
    QVERIFY(home.isValid());
    // Never the user's own data directory.
    qputenv("XDG_DATA_HOME", home.filePath("share").toLocal8Bit());
    QCoreApplication::setOrganizationName("QELMOR");
    QCoreApplication::setApplicationName("qelmor-client");
    dir = home.filePath("share/QELMOR/qelmor-client");
}

// Runs before each data row too. A journal left by the row before would add lines to the byte
// comparisons and could bring on a rotation.
void TstLogStore::init() {
    QDir(home.filePath("share")).removeRecursively();
}

void TstLogStore::location() {
    LogStore store;
    QCOMPARE(store.path, dir + "/client.log");
    QVERIFY(QFileInfo(dir).isDir());
    QVERIFY(store.entries.isEmpty());
}

void TstLogStore::lineFormat_data() {
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("plain") << kTime << "Tunnel up"
                           << QByteArray("2026-12-19T07:10:51 warn engine Tunnel up\n");
    // An invalid QDateTime prints as nothing, so the line starts with the space that separates the
    // time from the level.
    QTest::newRow("invalid time: empty first field")
        << QDateTime() << "no time" << QByteArray(" warn engine no time\n");
    // A line break inside a message must not forge another entry in the file.
    QTest::newRow("line breaks escaped")
        << kTime << "server said:\n2026-12-19T07:00:00 info app forged\r\nend"
        << QByteArray("2026-12-19T07:10:51 warn engine server said:\\n2026-12-19T07:00:00 info "
                      "app forged\\r\\nend\n");
    // Backslashes are doubled, so the text C:\new in a message cannot be read back as C: followed
    // by an escaped line break.
    QTest::newRow("backslash kept apart from escapes")
        << kTime << "C:\\new" << QByteArray("2026-12-19T07:10:51 warn engine C:\\\\new\n");
    QTest::newRow("utf-8")
        << kTime << "Туннель → 10.0.0.201"
        << QString("2026-12-19T07:10:51 warn engine Туннель → 10.0.0.201\n").toUtf8();
    // The message must not serve as a pattern: with chained arg() calls, a %1 inside it would be
    // replaced by a later value.
    QTest::newRow("markers stay") << kTime << "%1 %2"
                                  << QByteArray("2026-12-19T07:10:51 warn engine %1 %2\n");
}

void TstLogStore::lineFormat() {
    QFETCH(QDateTime, time);
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    LogStore store;
    // Attached before add, because a spy records just the emissions that come after it was built.
    QSignalSpy added(&store, &LogStore::added);
    store.add("warn", "engine", message, time);
    QCOMPARE(readAll(store.path), line);
    QCOMPARE(added.count(), 1);
    const LogEntry entry = added.first().first().value<LogEntry>();
    // Memory and the view keep the message as it came.
    QCOMPARE(entry.message, message);
    QCOMPARE(entry.time, time);
    QCOMPARE(entry.level, QString("warn"));
    QCOMPARE(entry.source, QString("engine"));
    QCOMPARE(store.entries.size(), 1);
    QCOMPARE(store.entries.first().message, message);
}

// Adds 5001 entries against a memory limit of 5000, so entry 0 drops out of memory while the file
// keeps it. At 34 bytes or less a line, the file stays near 170 KB, far below the rotation size,
// so the lines are all in one file.
void TstLogStore::memoryKeepsNewest() {
    LogStore store;
    for (int i = 0; i < 5001; ++i)
        store.add("info", "app", QString::number(i), kTime);
    QCOMPARE(store.entries.size(), 5000);
    QCOMPARE(store.entries.first().message, QString("1"));
    QCOMPARE(store.entries.last().message, QString("5000"));
    const QList<QByteArray> lines = readAll(store.path).split('\n');
    QCOMPARE(lines.size(), 5002); // the last is the empty rest after the final newline
    QCOMPARE(lines.first(), QByteArray("2026-12-19T07:10:51 info app 0"));
    QCOMPARE(lines.at(5000), QByteArray("2026-12-19T07:10:51 info app 5000"));
}

// The limit is 1 MiB, 1048576 bytes, and it is the size before the new line that counts: 1048575
// bytes stay in place although the 34 bytes added take the file to 1048609.
void TstLogStore::rotation_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("rotated");
    QTest::newRow("1048575 bytes stays") << 1048575 << false;
    QTest::newRow("1048576 bytes rotates") << 1048576 << true;
    QTest::newRow("larger rotates") << 1048577 << true;
    QTest::newRow("empty stays") << 0 << false;
}

void TstLogStore::rotation() {
    QFETCH(int, size);
    QFETCH(bool, rotated);
    LogStore store;
    const QByteArray old(size, 'x');
    // Written after the store was built, for two reasons: the constructor makes the folder, and
    // add has to look at the file's size now, not remember it from the start.
    writeFile(store.path, old);
    store.add("info", "app", "next", kTime);
    const QByteArray line = "2026-12-19T07:10:51 info app next\n";
    if (rotated) {
        QCOMPARE(readAll(store.path + ".1"), old);
        QCOMPARE(readAll(store.path), line);
    } else {
        QVERIFY(!QFile::exists(store.path + ".1"));
        QCOMPARE(readAll(store.path), old + line);
    }
    QVERIFY(!QFile::exists(store.path + ".2"));
    // Copies are joined from the oldest on, so the result is the same with and without a rotation.
    // It also needs kTailBytes to be at least 1048609, or the single unrotated file would come
    // back without its start.
    QCOMPARE(store.fileContents(), old + line);
}

// One rotation moves .2 to .3, .1 to .2 and the current file to .1. The former .3 is lost and no
// .4 appears, so three copies are the most that are kept.
void TstLogStore::rotationShiftsCopies() {
    LogStore store;
    writeFile(store.path + ".3", "three\n");
    writeFile(store.path + ".2", "two\n");
    writeFile(store.path + ".1", "one\n");
    writeFile(store.path, QByteArray(1048576, 'c'));
    store.add("info", "app", "new", kTime);
    QCOMPARE(readAll(store.path + ".3"), QByteArray("two\n"));
    QCOMPARE(readAll(store.path + ".2"), QByteArray("one\n"));
    QCOMPARE(readAll(store.path + ".1"), QByteArray(1048576, 'c'));
    QVERIFY(!QFile::exists(store.path + ".4"));
    QCOMPARE(store.fileContents(),
             "two\none\n" + QByteArray(1048576, 'c') + "2026-12-19T07:10:51 info app new\n");
    // A missing copy is left out.
    QFile::remove(store.path + ".2");
    QCOMPARE(store.fileContents(),
             "two\n" + QByteArray(1048576, 'c') + "2026-12-19T07:10:51 info app new\n");
}

void TstLogStore::ownerOnly() {
    LogStore store;
    store.add("info", "app", "first", kTime);
    QCOMPARE(modeOf(store.path), 0600);
    // A journal left more open by an earlier run is closed down on the next entry.
    QVERIFY(QFile::setPermissions(store.path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                  QFileDevice::ReadGroup | QFileDevice::ReadOther));
    // Confirms that the file really was open to others, so the 0600 below must come from the next
    // add.
    QCOMPARE(modeOf(store.path), 0644);
    store.add("info", "app", "second", kTime);
    QCOMPARE(modeOf(store.path), 0600);
    // And the new file after a rotation.
    writeFile(store.path, QByteArray(1048576, 'r'));
    // The file is exactly at the limit, so this add moves it away and the mode checked next
    // belongs to a newly created file.
    store.add("info", "app", "third", kTime);
    QCOMPARE(modeOf(store.path), 0600);
}

void TstLogStore::unwritableFileStillAdds() {
    LogStore store;
    // A directory where the file should be: it cannot be opened.
    QVERIFY(QDir().mkpath(store.path));
    // A directory stops the open even for root, whom permission bits would not stop. The failed
    // write must cost neither the signal nor the entry in memory.
    QSignalSpy added(&store, &LogStore::added);
    store.add("error", "network", "lost", kTime);
    QCOMPARE(added.count(), 1);
    QCOMPARE(store.entries.size(), 1);
    QCOMPARE(store.fileContents(), QByteArray());
}

void TstLogStore::longMessagesAreCut_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("cut");
    QTest::newRow("at the limit") << LogStore::kMaxMessageChars << false;
    QTest::newRow("one beyond") << LogStore::kMaxMessageChars + 1 << true;
    // The two fixed sizes expect a cut, so kMaxMessageChars has to stay below 65536.
    QTest::newRow("a chunk of standard error") << 64 * 1024 << true;
    QTest::newRow("a megabyte") << 1024 * 1024 << true;
}

// Cut as stored, as the view gets it and as written, with a mark that says so.
void TstLogStore::longMessagesAreCut() {
    QFETCH(int, size);
    QFETCH(bool, cut);
    LogStore store;
    QSignalSpy added(&store, &LogStore::added);
    const QString message(size, QLatin1Char('m'));
    store.add("warn", "engine", message, kTime);
    // Taken from memory and then compared with the signal and the file, which shows that one and
    // the same cut text goes to all three.
    const QString kept = store.entries.last().message;
    QCOMPARE(added.first().first().value<LogEntry>().message, kept);
    const QByteArray line = readAll(store.path);
    QCOMPARE(line, "2026-12-19T07:10:51 warn engine " + kept.toUtf8() + "\n");
    if (!cut) {
        QCOMPARE(kept, message);
        return;
    }
    QVERIFY(kept.startsWith(QString(LogStore::kMaxMessageChars, QLatin1Char('m')) + " "));
    QVERIFY(!kept.contains(QString(LogStore::kMaxMessageChars + 1, QLatin1Char('m'))));
    QVERIFY2(kept.endsWith(QStringLiteral("[cut: %1 characters in all]").arg(size)),
             qPrintable(kept.right(60)));
    // The space and the mark checked above take 33 characters for the megabyte row, so 64 leaves
    // some room but not enough for much of the dropped text.
    QVERIFY(kept.size() < LogStore::kMaxMessageChars + 64);
}

void TstLogStore::keysAreHidden_data() {
    QTest::addColumn<QString>("message");
    QTest::newRow("configuration line") << "PrivateKey = " + kKey;
    QTest::newRow("another form") << "privkey: " + kKey;
    QTest::newRow("bare key") << "helper: " + kKey;
    QTest::newRow("json field") << "{\"privateKey\":\"" + kKey + "\"}";
    // The key starts 10 characters before the limit and so lies across the cut. A cut made first
    // would leave a piece too short for the 20-character search, so for this row the check for the
    // mark is the one that counts.
    QTest::newRow("cut message") << QString(LogStore::kMaxMessageChars - 10, 'x') + kKey;
}

void TstLogStore::keysAreHidden() {
    QFETCH(QString, message);
    LogStore store;
    store.add("info", "engine", message, kTime);
    QVERIFY2(!store.entries.last().message.contains(kKey.left(20)),
             qPrintable(store.entries.last().message.right(80)));
    // Looks for the start of the mark alone, so a mark that is itself cut short still passes.
    QVERIFY(store.entries.last().message.contains("(hid"));
    QVERIFY(!readAll(store.path).contains(kKey.left(20).toLatin1()));
}

// On a full disk an entry that does not fit leaves no part of itself: the journal keeps whole
// lines, and the entry still reaches memory.
void TstLogStore::fullDiskLeavesNoHalfLine() {
    const QString unavailable = FullDisk::unavailable();
    if (!unavailable.isEmpty())
        QSKIP(qPrintable(unavailable));
    FullDisk disk;
    QString why;
    // Mounted before the store is built, so that the journal is created on the small disk.
    QVERIFY2(disk.mount(dir, &why), qPrintable(why));
    LogStore store;
    // Whole lines that end a few bytes before a page does: a longer line fits only in part.
    const QByteArray earlier = QByteArray(4000, 'e') + "\n";
    writeFile(store.path, earlier);
    QVERIFY2(disk.fill(&why), qPrintable(why));
    // This line takes 330 bytes, while 4001 bytes leave 95 free in a 4096-byte page. A plain
    // append could store those 95 and then fail; they must be gone again afterwards.
    store.add("info", "app", QString(300, 'n'), kTime);
    QCOMPARE(store.entries.size(), 1);
    QCOMPARE(readAll(store.path), earlier);
}

// The archive takes at most a bounded tail of each journal file, from a line start on.
void TstLogStore::archiveTakesABoundedTail() {
    LogStore store;
    QByteArray big;
    const QByteArray line = QByteArray(99, 'o') + "\n";
    while (big.size() < 3 * LogStore::kTailBytes)
        big += line;
    big += "last line\n";
    writeFile(store.path + ".1", big);
    writeFile(store.path, "current\n");
    const QByteArray contents = store.fileContents();
    // The 8 bytes are "current\n", which fits whole; the tail limit applies to the big copy.
    QVERIFY(contents.size() <= LogStore::kTailBytes + 8);
    // Moving on to the next line start costs less than one 100-byte line, so 200 is ample slack.
    QVERIFY(contents.size() > LogStore::kTailBytes - 200);
    QVERIFY(contents.startsWith(line));
    QVERIFY(contents.endsWith("last line\ncurrent\n"));
}

void TstLogStore::controlsMadeVisible_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("NUL") << QString::fromUtf8("a\0b", 3)
                         << QByteArray("2026-12-19T07:10:51 warn engine a\\\\u0000b\n");
    QTest::newRow("escape sequence")
        << "\x1b[2Jgone" << QByteArray("2026-12-19T07:10:51 warn engine \\\\u001B[2Jgone\n");
    QTest::newRow("bidi override")
        << QString::fromUtf8("wlan\u202e0 up")
        << QByteArray("2026-12-19T07:10:51 warn engine wlan\\\\u202E0 up\n");
}

// Control and bidirectional characters from outside become visible escapes, in memory (which
// the view shows) and in the file.
void TstLogStore::controlsMadeVisible() {
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    LogStore store;
    store.add("warn", "engine", message, kTime);
    QCOMPARE(readAll(store.path), line);
    const QString shown = store.entries.first().message;
    // Rebuilds the file's line from the entry in memory: doubling the backslashes must be the
    // whole difference between the two.
    QCOMPARE(
        QString("2026-12-19T07:10:51 warn engine %1\n").arg(shown).toUtf8().replace("\\", "\\\\"),
        line);
    for (const QChar c : shown)
        QVERIFY(c.unicode() >= 0x20 && (c.unicode() < 0x2000 || c.unicode() > 0x206f));
}

void TstLogStore::plantedFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("fifo") << "fifo";
    QTest::newRow("link to a file") << "link";
    QTest::newRow("dangling link") << "dangling";
}

// What another program planted at the journal's path is neither written through nor read.
void TstLogStore::plantedFiles() {
    QFETCH(QString, kind);
    LogStore store;
    QTemporaryDir elsewhere;
    const QString target = elsewhere.filePath("target");
    const QByteArray path = QFile::encodeName(store.path);
    int reader = -1;
    if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(path.constData(), 0600), 0);
        // A reader keeps an old blocking open from hanging; what reaches it shows the fault.
        reader = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // O_NONBLOCK lets the reading end open although there is no writer yet.
        QVERIFY(reader >= 0);
    } else {
        if (kind == QLatin1String("link")) {
            // The 0640 set next differs from the 0600 that add gives a journal, so a mode change
            // made through the link would show as well.
            writeFile(target, "secret\n");
            QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup));
        }
        QVERIFY(QFile::link(target, store.path));
        // The first copy is a link too, so fileContents has to refuse both paths to come back
        // empty.
        QVERIFY(QFile::link(target, store.path + ".1"));
    }
    const auto cleanup = qScopeGuard([&] {
        if (reader >= 0)
            ::close(reader);
    });
    store.add("info", "app", "entry", kTime);
    QCOMPARE(store.entries.size(), 1);
    QCOMPARE(store.fileContents(), QByteArray());
    if (kind == QLatin1String("fifo")) {
        char buffer[64];
        // With no writer read gives 0, and with a silent one -1; a positive count would mean that
        // the entry went into the pipe.
        QVERIFY(::read(reader, buffer, sizeof buffer) <= 0);
    } else if (kind == QLatin1String("link")) {
        QCOMPARE(readAll(target), QByteArray("secret\n"));
        QCOMPARE(modeOf(target), 0640);
    } else {
        // Opening a dangling link for writing would normally create its target, so a missing
        // target shows that the link was not followed.
        QVERIFY(!QFile::exists(target));
    }
}

QTEST_GUILESS_MAIN(TstLogStore)
#include "tst_logstore.moc"
