// The Russian catalogue built into the client: every translatable text in the client's sources
// (extracted afresh with lupdate, so that a text added anywhere in client/ counts) has a finished
// translation in the committed catalogue and comes out of the compiled one.

#include "Format.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QXmlStreamReader>

namespace {

// One message element of a .ts file. Context, source and comment together are the key by which
// QTranslator looks a text up.
struct Message {
    QString context;
    QString source;
    QString comment;
    bool numerus = false;
    QString translationType; // "unfinished", "vanished", "obsolete" or empty
    QString translation;     // the first form for numerus messages
};

// Reads a .ts file in one pass. The error is written on failure and otherwise left alone, so
// callers pass an empty string and check it before using the list. After an XML error the list
// holds the messages completed up to that point.
QList<Message> readTs(const QString& path, QString* error) {
    QList<Message> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        *error = path + ": " + f.errorString();
        return out;
    }
    QXmlStreamReader xml(&f);
    QString context;
    Message m;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement()) {
            // A message is stored at its end tag, when its child elements have been read.
            if (xml.isEndElement() && xml.name() == QLatin1String("message"))
                out << m;
            continue;
        }
        const auto name = xml.name();
        if (name == QLatin1String("context")) {
            // Cleared so that a context without a name does not take over the previous one.
            context.clear();
        } else if (name == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (name == QLatin1String("message")) {
            // Starts from a blank message; otherwise a missing translation would keep the text of
            // the message before.
            m = Message();
            m.context = context;
            m.numerus = xml.attributes().value("numerus") == QLatin1String("yes");
        } else if (name == QLatin1String("source")) {
            m.source = xml.readElementText();
        } else if (name == QLatin1String("comment")) {
            m.comment = xml.readElementText();
        } else if (name == QLatin1String("translation")) {
            // The attribute is read first, because readElementText() moves the reader past this
            // element.
            m.translationType = xml.attributes().value("type").toString();
            // A numerus translation holds child elements, on which readElementText() would raise
            // an error. Its text is taken from the numerusform branch instead.
            if (!m.numerus)
                m.translation = xml.readElementText();
        } else if (name == QLatin1String("numerusform") && m.translation.isEmpty()) {
            m.translation = xml.readElementText();
        }
    }
    // The loop also ends on malformed XML, so that case is told apart here.
    if (xml.hasError())
        *error = path + ": " + xml.errorString();
    return out;
}

QString describe(const Message& m) {
    return m.context + ": \"" + m.source + "\"";
}

} // namespace

class TstTranslations : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void committedCatalogueFinished();
    void everySourceTextTranslated();
    void fmtInRussian_data();
    void fmtInRussian();
    void cleanupTestCase();

private:
    // A member because the tests query it directly as well as through the application, and it has
    // to live as long as it is installed.
    QTranslator translator;
};

void TstTranslations::initTestCase() {
    QVERIFY2(translator.load(":/i18n/qelmor-client_ru.qm"), "no :/i18n/qelmor-client_ru.qm");
    QVERIFY(!translator.isEmpty());
    QCOMPARE(translator.language(), QString("ru_RU"));
    QVERIFY(QCoreApplication::installTranslator(&translator));
}

void TstTranslations::committedCatalogueFinished() {
    QString error;
    const QList<Message> messages = readTs(QELMOR_CLIENT_TS, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(!messages.isEmpty());
    QStringList bad;
    // Collects all faulty messages before failing, so one run lists them all. An empty type means
    // finished.
    for (const Message& m : messages)
        if (!m.translationType.isEmpty() || m.translation.isEmpty())
            bad << describe(m) +
                       (m.translationType.isEmpty() ? "" : " (" + m.translationType + ")");
    QVERIFY2(bad.isEmpty(), qPrintable(bad.join('\n')));
}

void TstTranslations::everySourceTextTranslated() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // lupdate can take the target language from the _ru ending. The file is new, so its entries
    // are untranslated and their type is not looked at below.
    const QString ts = dir.filePath("extracted_ru.ts");
    QProcess lupdate;
    lupdate.start(QELMOR_LUPDATE, {"-silent", "-locations", "none", "-no-obsolete", "-extensions",
                                   "cpp,h", QELMOR_CLIENT_SOURCE_DIR, "-ts", ts});
    // Also false when lupdate could not be started, in which case errorString() tells why.
    QVERIFY2(lupdate.waitForFinished(60000), qPrintable(lupdate.errorString()));
    QVERIFY2(lupdate.exitStatus() == QProcess::NormalExit && lupdate.exitCode() == 0,
             lupdate.readAllStandardError().constData());
    QString error;
    const QList<Message> extracted = readTs(ts, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The client's own contexts at least.
    QStringList contexts;
    for (const Message& m : extracted)
        if (!contexts.contains(m.context))
            contexts << m.context;
    // Guards against an extraction that found little or nothing, which would let the loop below
    // pass without testing much.
    for (const char* c : {"fmt", "client", "HelperController", "LogTab"})
        QVERIFY2(contexts.contains(c), c);

    QStringList missing;
    for (const Message& m : extracted) {
        // Asks the translator itself, because tr() would fall back to the source text and hide a
        // gap. The count is -1 for plain texts and 1 for numerus ones. The temporary UTF-8 buffers
        // live until the call ends.
        const QString out = translator.translate(
            m.context.toUtf8().constData(), m.source.toUtf8().constData(),
            m.comment.isEmpty() ? nullptr : m.comment.toUtf8().constData(), m.numerus ? 1 : -1);
        if (out.isEmpty())
            missing << describe(m);
    }
    QVERIFY2(missing.isEmpty(), qPrintable("not in the built catalogue:\n" + missing.join('\n')));
}

void TstTranslations::fmtInRussian_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("russian");
    QTest::newRow("server rule") << fmt::engineText("invalid code (HTTP 404)")
                                 << "Такого кода нет. Проверьте код в личном кабинете.";
    // The role and the number must be carried from the English text into the Russian one, where
    // the number appears twice.
    QTest::newRow("rule with captures")
        << fmt::engineText(
               "This code was issued for a router (role relay, number 12), not for a computer.")
        << "Этот код создан для роутера (роль relay, номер 12), а не для компьютера. Удалите "
           "роутер 12 в панели управления и создайте код для компьютера.";
    // 1536 / 1024 is 1.5, with a point as the decimal sign in Russian too.
    QTest::newRow("size") << fmt::bytes(1536) << "1.5 КиБ";
    // The argument is in milliseconds: 120000 is two minutes.
    QTest::newRow("age") << fmt::ago(120000) << "2 мин";
    QTest::newRow("never") << fmt::seconds(-1) << "никогда";
}

void TstTranslations::fmtInRussian() {
    // The rows are formatted in the _data function, with the catalogue installed.
    QFETCH(QString, text);
    QFETCH(QString, russian);
    QCOMPARE(text, russian);
}

void TstTranslations::cleanupTestCase() {
    // Uninstalled while both the application and the translator still exist.
    QCoreApplication::removeTranslator(&translator);
}

// Needs just a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TstTranslations)
#include "tst_translations.moc"
