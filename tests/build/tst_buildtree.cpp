/*
 * Proves that the build picks up a class with Q_OBJECT that appears after the first build.
 * initTestCase() checks the tools and fills src with a copy of the sources; addedClassIsMocced()
 * configures into build, builds the client library, writes two new files and builds again. The
 * verdict comes from the symbols nm finds in the library, not from the exit code of the build.
 * Both slots share src and build, so the copy must be in place before the test slot runs.
 */
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

using testsupport::run;

namespace {

constexpr int kConfigureMs = 120000;
constexpr int kBuildMs = 600000;

const char kHeader[] = R"(#pragma once

#include <QObject>

class AddedLater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void poked();
};
)";

const char kSource[] = R"(#include "AddedLater.h"

void pokeAddedLater(AddedLater* a) {
    emit a->poked();
}
)";

bool writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

// A copy of the client's part of the tree is built once; then a class with Q_OBJECT is added to
// client/, as a developer does, and the same build tree must moc it on the next build.
class TstBuildTree : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QString src;
    QString build;

    // Runs one command and leaves *why alone unless it fails. Only the last 4000 bytes of each
    // stream are kept, because a long build log has its errors near the end.
    bool step(const QStringList& argv, int timeoutMs, QString* why) {
        const auto r = run(argv, timeoutMs);
        if (r.ok())
            return true;
        *why = argv.join(QLatin1Char(' ')) + QStringLiteral(": exit %1\n").arg(r.exitCode) +
               QString::fromLocal8Bit(r.err.right(4000) + r.out.right(4000));
        return false;
    }

    // The undefined symbols are left out on purpose: AddedLater.cpp refers to poked() itself, so
    // that name would be listed even if moc had never run. Names are demangled so that the test
    // can search for them as written in C++.
    QByteArray definedSymbols(QString* why) {
        const auto r =
            run({QStringLiteral("nm"), QStringLiteral("-C"), QStringLiteral("--defined-only"),
                 build + QStringLiteral("/client/libqelmor_client.a")});
        if (!r.ok())
            *why = QString::fromLocal8Bit(r.err);
        return r.out;
    }

private slots:
    void initTestCase() {
        for (const char* tool : {"cmake", "ninja", "nm", "cp"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(tool)));
        }
        QVERIFY(dir.isValid());
        src = dir.filePath(QStringLiteral("src"));
        build = dir.filePath(QStringLiteral("build"));
        // src must exist before the copying: cp would otherwise make the first part,
        // CMakeLists.txt, a plain file called src.
        QVERIFY(QDir().mkpath(src));
        QString why;
        const QString from = QStringLiteral(QELMOR_SOURCE_DIR);
        for (const char* part : {"CMakeLists.txt", "core", "helper", "client", "packaging"})
            QVERIFY2(step({QStringLiteral("cp"), QStringLiteral("-r"),
                           from + QLatin1Char('/') + QLatin1String(part), src},
                          kConfigureMs, &why),
                     qPrintable(why));
    }

    void addedClassIsMocced() {
        QString why;
        QVERIFY2(step({QStringLiteral("cmake"), QStringLiteral("-S"), src, QStringLiteral("-B"),
                       build, QStringLiteral("-G"), QStringLiteral("Ninja"),
                       QStringLiteral("-DCMAKE_BUILD_TYPE=Debug"),
                       QStringLiteral("-DCMAKE_CXX_FLAGS_DEBUG=-O0"),
                       QStringLiteral("-DQELMOR_BUILD_TESTS=OFF")},
                      kConfigureMs, &why),
                 qPrintable(why));
        const QStringList buildClient{
            QStringLiteral("cmake"),    QStringLiteral("--build"),       build,
            QStringLiteral("--target"), QStringLiteral("qelmor_client"), QStringLiteral("-j4")};
        QVERIFY2(step(buildClient, kBuildMs, &why), qPrintable(why));

        // No configure step is run by hand from here on; the build command alone has to discover
        // the new files.
        QVERIFY(writeFile(src + QStringLiteral("/client/AddedLater.h"), kHeader));
        QVERIFY(writeFile(src + QStringLiteral("/client/AddedLater.cpp"), kSource));
        QVERIFY2(step(buildClient, kBuildMs, &why), qPrintable(why));

        // Making a static library resolves no symbols, so the second build can succeed without the
        // moc output; only the symbol list shows the difference.
        const QByteArray symbols = definedSymbols(&why);
        QVERIFY2(!symbols.isEmpty(), qPrintable(why));
        QVERIFY2(symbols.contains("AddedLater::staticMetaObject"),
                 "the added class was compiled, but its moc output was not");
        QVERIFY(symbols.contains("AddedLater::poked()"));
    }
};

QTEST_GUILESS_MAIN(TstBuildTree)
#include "tst_buildtree.moc"
