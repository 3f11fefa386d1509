/*
 * Feeds each stored input file to the fuzz target it belongs to and fails when the target reports
 * a problem. One name ties everything together: the fuzz source file, the entry in kTargets, and
 * the directory under regressions or corpus. The first two cases check that these names agree, and
 * the replay then runs one data row per file.
 */
#include "fuzz/entries.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QTest>

namespace {

const QString kFuzzDir = QStringLiteral(QELMOR_TEST_SOURCE_DIR "/../fuzz");

// Returns null for an unknown name, which the callers use as their test that a target exists.
fuzzentry::Entry entryFor(const QString& target) {
    for (const fuzzentry::Target& t : fuzzentry::kTargets) {
        if (target == QLatin1String(t.name))
            return t.entry;
    }
    return nullptr;
}

QStringList subdirectories(const QString& path) {
    return QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

// Replays the kept crash inputs and the seeds of every fuzz target through its entry code.
class TestFuzzRegressions : public QObject {
    Q_OBJECT
private slots:
    void everyTargetHasAnEntry() {
        QStringList sources;
        // Drops the four characters of ".cpp", leaving the target name.
        for (const QString& file :
             QDir(kFuzzDir).entryList({QStringLiteral("fuzz_*.cpp")}, QDir::Files, QDir::Name))
            sources << file.chopped(4);
        QStringList entries;
        for (const fuzzentry::Target& t : fuzzentry::kTargets)
            entries << QLatin1String(t.name);
        // The directory listing is sorted by name, so the table is sorted too and may be written
        // in any order.
        entries.sort();
        // With a wrong source path and an empty table both lists would be empty and compare equal.
        QVERIFY(!sources.isEmpty());
        QCOMPARE(entries, sources);
    }

    // A misspelled directory is reported here by its path.
    void inputsBelongToTargets() {
        for (const QString& area : {QStringLiteral("regressions"), QStringLiteral("corpus")}) {
            for (const QString& dir : subdirectories(kFuzzDir + QLatin1Char('/') + area))
                QVERIFY2(entryFor(dir), qPrintable(area + QLatin1Char('/') + dir));
        }
    }

    void replay_data() {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("path");
        int rows = 0;
        for (const QString& area : {QStringLiteral("regressions"), QStringLiteral("corpus")}) {
            const QString base = kFuzzDir + QLatin1Char('/') + area;
            for (const QString& target : subdirectories(base)) {
                const QDir dir(base + QLatin1Char('/') + target);
                for (const QString& file : dir.entryList(QDir::Files, QDir::Name)) {
                    // The row name is the path below the fuzz directory, so a failure or crash
                    // names its input.
                    QTest::addRow("%s/%s/%s", qPrintable(area), qPrintable(target),
                                  qPrintable(file))
                        << target << dir.filePath(file);
                    ++rows;
                }
            }
        }
        // Qt Test refuses a data table without rows.
        if (rows == 0)
            QTest::newRow("none") << QString() << QString();
    }
    void replay() {
        QFETCH(QString, target);
        QFETCH(QString, path);
        if (target.isEmpty())
            QSKIP("no kept inputs or seeds under fuzz/regressions and fuzz/corpus");
        const fuzzentry::Entry entry = entryFor(target);
        QVERIFY(entry);
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.errorString()));
        // An entry answers with an empty string when all is well and with a description otherwise.
        const QString problem = entry(file.readAll());
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }
};

QTEST_GUILESS_MAIN(TestFuzzRegressions)
#include "tst_fuzz_regressions.moc"
