/*
 * Checks the ZIP writer, the streaming writer and the CRC-32 behind them from two sides: fixed
 * bytes and offsets worked out by hand, and outside programs reading the same archive. Qt Test
 * calls the private slots in order, initTestCase first, and runs a slot once per row of the slot
 * with the same name plus _data. The outside programs need a real file, so archives go through
 * save into one temporary directory shared by the cases. Where python3 or unzip is not installed
 * the dependent checks are skipped, while the byte-level ones still run.
 */
#include "core/zip.h"
#include "support/zipinspect.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using namespace qelmor;

namespace {

// Low byte first, so the bytes 50 4B give 0x4B50. The casts to quint8 matter where char is signed:
// a byte such as 0xFF would otherwise widen to -1 and set all the upper bits. The caller must make
// sure that at + 1 is inside the array.
quint16 read16(const QByteArray& b, int at) {
    return static_cast<quint16>(static_cast<quint8>(b.at(at)) |
                                (static_cast<quint8>(b.at(at + 1)) << 8));
}

// The upper half is widened before the shift, since a quint16 promotes to int and a half of 0x8000
// or more, as in 0xCBF43926, would run into the sign bit.
quint32 read32(const QByteArray& b, int at) {
    return read16(b, at) | (static_cast<quint32>(read16(b, at + 2)) << 16);
}

} // namespace

class TestZip : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString python;

    // Returns the full path, or an empty string when the file cannot be opened. The QFile is
    // closed, and so flushed, as the function returns, which is why a program started afterwards
    // finds the complete archive.
    QString save(const QByteArray& bytes, const QString& name) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        f.write(bytes);
        return path;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    }

    void crc32_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("abc") << QByteArray("abc");
        QTest::newRow("one zero byte") << QByteArray(1, '\0');
        QTest::newRow("all byte values") << [] {
            QByteArray b;
            for (int i = 0; i < 256; ++i)
                b.append(static_cast<char>(i));
            return b;
        }();
        QTest::newRow("check string") << QByteArray("123456789");
        QTest::newRow("long") << QByteArray(100000, '\xa5');
    }

    // Compares against Python's binascii for each row, so the expected values need not be written
    // down here.
    void crc32() {
        QFETCH(QByteArray, data);
        if (python.isEmpty())
            QSKIP("python3 is not installed");
        QProcess p;
        p.start(python, {QStringLiteral("-c"),
                         QStringLiteral("import binascii,sys;"
                                        "print(binascii.crc32(bytes.fromhex(sys.stdin.read())))")});
        QVERIFY(p.waitForStarted(10000));
        // Sent as hex over standard input: the long row becomes 200000 characters, which is more
        // than Linux takes in a single argument.
        p.write(data.toHex());
        // The script's read() returns only at end of input; without this the process would wait
        // until the timeout below.
        p.closeWriteChannel();
        QVERIFY(p.waitForFinished(20000));
        const quint32 expected = p.readAllStandardOutput().trimmed().toUInt();
        // Qualified because this slot has the same name and hides the library function inside the
        // class.
        QCOMPARE(qelmor::crc32(data), expected);
    }

    // Needs no outside program, so the checksum is still tested where the comparison with Python
    // is skipped.
    void crc32KnownValues() {
        QCOMPARE(qelmor::crc32(QByteArray()), 0u);
        QCOMPARE(qelmor::crc32("abc"), 0x352441C2u);
        QCOMPARE(qelmor::crc32("123456789"), 0xCBF43926u);
    }

    void emptyArchiveIsTheEndRecord() {
        const QByteArray zip = ZipWriter().finish();
        QCOMPARE(zip.size(), 22);
        QCOMPARE(zip, QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0'));
        if (!QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty()) {
            QProcess p;
            p.start(QStringLiteral("unzip"), {QStringLiteral("-l"), save(zip, "empty.zip")});
            QVERIFY(p.waitForFinished(20000));
            // unzip reports an empty archive with code 1 and says so.
            QVERIFY2(p.readAll().contains("empty"), "unzip does not read the empty archive");
        }
    }

    void standardToolsReadTheArchive() {
        const QString missing = testsupport::zipToolsMissing();
        if (!missing.isEmpty())
            QSKIP(qPrintable(missing));

        ZipWriter w;
        w.add(QStringLiteral("README.txt"), "first\n");
        w.add(QStringLiteral("engine.json"), QByteArray());
        w.add(QStringLiteral("Журнал ü.log"), QByteArray(70000, 'x'));
        // The length is given explicitly because the data starts with a zero byte, at which a
        // plain C string would end.
        w.add(QStringLiteral("dir/nested.bin"), QByteArray("\x00\xff\x10", 3));
        // An odd second: stored halved, read back one lower.
        const QDateTime stamp(QDate(2024, 5, 17), QTime(13, 45, 31));
        const QByteArray zip = w.finish(stamp);
        const QString path = save(zip, "four.zip");

        QString why;
        QVERIFY2(testsupport::unzipTests(path, &why), qPrintable(why));
        const QJsonObject seen = testsupport::inspectZip(path, &why);
        QVERIFY2(!seen.isEmpty(), qPrintable(why));
        // A missing key would be undefined rather than null, so this also fails if the inspection
        // did not report testzip at all.
        QVERIFY(seen.value(QStringLiteral("testzip")).isNull());
        const QJsonArray members = seen.value(QStringLiteral("members")).toArray();
        // Must come before the loop, which would pass without checking anything if the list were
        // empty.
        QCOMPARE(members.size(), w.entries.size());
        const QStringList names = {QStringLiteral("README.txt"), QStringLiteral("engine.json"),
                                   QStringLiteral("Журнал ü.log"),
                                   QStringLiteral("dir/nested.bin")};
        for (int i = 0; i < members.size(); ++i) {
            const QJsonObject m = members.at(i).toObject();
            QCOMPARE(m.value(QStringLiteral("name")).toString(), names.at(i));
            QCOMPARE(m.value(QStringLiteral("method")).toInt(), 0);
            // Bit 0x0800 marks the name as UTF-8. It is expected on the plain ASCII names too, not
            // just on the Cyrillic one.
            QCOMPARE(m.value(QStringLiteral("flags")).toInt() & 0x0800, 0x0800);
            QCOMPARE(m.value(QStringLiteral("date")).toArray(),
                     QJsonArray({2024, 5, 17, 13, 45, 30}));
            // toInteger, because a CRC above 0x7FFFFFFF does not fit an int and toInt would fall
            // back to 0.
            QCOMPARE(m.value(QStringLiteral("crc")).toInteger(),
                     m.value(QStringLiteral("pycrc")).toInteger());
            QCOMPARE(static_cast<quint32>(m.value(QStringLiteral("crc")).toInteger()),
                     w.entries.at(i).crc);
            QCOMPARE(QByteArray::fromHex(m.value(QStringLiteral("data")).toString().toLatin1()),
                     w.entries.at(i).data);
        }
        // finish leaves the writer as it was: a second call gives the same bytes.
        QCOMPARE(w.finish(stamp), zip);
    }

    // One member with a two-byte name and three bytes of data keeps the offsets easy to follow:
    // the local header takes 30 bytes, the name ends at 32 and the data at 35, where the central
    // directory begins.
    void layoutFields() {
        ZipWriter w;
        w.add(QStringLiteral("é"), "abc");
        const QByteArray zip = w.finish(QDateTime(QDate(1999, 12, 31), QTime(23, 59, 58)));
        const QByteArray name = QStringLiteral("é").toUtf8();
        QCOMPARE(name.size(), 2);
        // Local header.
        QCOMPARE(read32(zip, 0), 0x04034B50u);
        QCOMPARE(read16(zip, 4), quint16(20));
        QCOMPARE(read16(zip, 6), quint16(0x0800));
        QCOMPARE(read16(zip, 8), quint16(0));
        // Hour, minute and halved second packed as 5, 6 and 5 bits: 58 / 2 = 29, and the whole is
        // 49021.
        QCOMPARE(read16(zip, 10), quint16(23 * 2048 + 59 * 32 + 29));
        // Years count from 1980, so 1999 is stored as 19.
        QCOMPARE(read16(zip, 12), quint16(19 * 512 + 12 * 32 + 31));
        QCOMPARE(read32(zip, 14), 0x352441C2u);
        QCOMPARE(read32(zip, 18), 3u);
        QCOMPARE(read32(zip, 22), 3u);
        QCOMPARE(read16(zip, 26), quint16(2));
        QCOMPARE(read16(zip, 28), quint16(0));
        QCOMPARE(zip.mid(30, 2), name);
        QCOMPARE(zip.mid(32, 3), QByteArray("abc"));
        // Central directory, then the end record.
        const int cd = 35;
        QCOMPARE(read32(zip, cd), 0x02014B50u);
        QCOMPARE(read16(zip, cd + 4), quint16(20));
        QCOMPARE(read16(zip, cd + 28), quint16(2));
        QCOMPARE(read32(zip, cd + 42), 0u);
        // The central record is 46 fixed bytes plus the name, 48 in all, so the end record starts
        // at 83 and the archive is 105 bytes long.
        const int end = cd + 46 + 2;
        QCOMPARE(zip.size(), end + 22);
        QCOMPARE(read32(zip, end), 0x06054B50u);
        QCOMPARE(read16(zip, end + 8), quint16(1));
        QCOMPARE(read16(zip, end + 10), quint16(1));
        QCOMPARE(read32(zip, end + 12), 48u);
        QCOMPARE(read32(zip, end + 16), quint32(cd));
    }

    // The year has seven bits, 1980 to 2107. A stamp outside that range moves to the nearest end
    // as a whole, time included: noon in 1970 becomes midnight on 1 January 1980, and 01:02:03 in
    // 2200 becomes 23:59:58 on the last day of 2107.
    void dosStampIsClamped_data() {
        QTest::addColumn<QDateTime>("stamp");
        QTest::addColumn<int>("time");
        QTest::addColumn<int>("date");
        QTest::newRow("first second of 1980")
            << QDateTime(QDate(1980, 1, 1), QTime(0, 0, 0)) << 0 << (1 * 32 + 1);
        QTest::newRow("before 1980")
            << QDateTime(QDate(1970, 6, 1), QTime(12, 0, 0)) << 0 << (1 * 32 + 1);
        QTest::newRow("last day of 2107")
            << QDateTime(QDate(2107, 12, 31), QTime(23, 59, 59)) << (23 * 2048 + 59 * 32 + 29)
            << (127 * 512 + 12 * 32 + 31);
        QTest::newRow("after 2107") << QDateTime(QDate(2200, 1, 1), QTime(1, 2, 3))
                                    << (23 * 2048 + 59 * 32 + 29) << (127 * 512 + 12 * 32 + 31);
        // 5 / 2 = 2 drops the odd second, and 2024 - 1980 = 44.
        QTest::newRow("odd second halved") << QDateTime(QDate(2024, 2, 29), QTime(8, 7, 5))
                                           << (8 * 2048 + 7 * 32 + 2) << (44 * 512 + 2 * 32 + 29);
    }

    void dosStampIsClamped() {
        QFETCH(QDateTime, stamp);
        QFETCH(int, time);
        QFETCH(int, date);
        // The casts match the int columns, as QCOMPARE wants both sides of the same type.
        QCOMPARE(int(ZipWriter::dosTime(stamp)), time);
        QCOMPARE(int(ZipWriter::dosDate(stamp)), date);
    }

    void namesArePlainRelativePaths_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain") << "client.log"
                               << "client.log";
        QTest::newRow("nested") << "a/b.txt"
                                << "a/b.txt";
        QTest::newRow("absolute") << "/etc/passwd"
                                  << "etc/passwd";
        QTest::newRow("parent") << "../../x.txt"
                                << "x.txt";
        // Parent steps are dropped, not resolved: a/../../b keeps its a, where resolving the path
        // would have climbed above the root.
        QTest::newRow("parent inside") << "a/../../b"
                                       << "a/b";
        QTest::newRow("dot and doubled slashes") << "./a//./b"
                                                 << "a/b";
        QTest::newRow("back slashes") << "..\\win\\x.txt"
                                      << "win/x.txt";
        // Only a whole segment of one or two dots is removed; dots that are part of a longer name
        // stay.
        QTest::newRow("dots inside a name stay") << "a..b/.hidden"
                                                 << "a..b/.hidden";
    }

    void namesArePlainRelativePaths() {
        QFETCH(QString, name);
        QFETCH(QString, stored);
        ZipWriter w;
        w.add(name, "x");
        QCOMPARE(QString::fromUtf8(w.entries.at(0).name), stored);
    }

    // Written member by member, the archive is byte for byte the one built in memory; a device
    // that stops taking bytes fails every later call.
    void streamMatchesTheWriter() {
        const QDateTime stamp(QDate(2024, 5, 1), QTime(10, 0, 7));
        qelmor::ZipWriter writer;
        QBuffer buffer;
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        // The stream takes the stamp when it is built, the writer only in finish. Both must get
        // the same one, or the headers would differ.
        qelmor::ZipStream stream(&buffer, stamp);
        for (const auto& [name, data] : {std::pair<QString, QByteArray>{"README.txt", "read me"},
                                         {"журнал/client.log", QByteArray(70000, 'j')},
                                         {"empty", QByteArray()}}) {
            writer.add(name, data);
            QVERIFY(stream.add(name, data));
        }
        QVERIFY(stream.finish());
        QCOMPARE(buffer.data(), writer.finish(stamp));
        QCOMPARE(stream.size(), buffer.data().size());

        // Never opened, so this buffer refuses the first write already.
        QBuffer closed;
        qelmor::ZipStream failing(&closed, stamp);
        QVERIFY(!failing.add("a", "b"));
        QVERIFY(!failing.finish());
    }
};

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestZip)
#include "tst_zip.moc"
