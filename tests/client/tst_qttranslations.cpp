// Qt's own texts under a Russian locale: the standard buttons and the file dialog come from Qt's
// qtbase catalogue, which the client installs beside its own.

#include "Translations.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

class TstQtTranslations : public QObject {
    Q_OBJECT
private slots:
    // A failure here makes QtTest skip the other tests, so a missing catalogue is named once and
    // not seen as wrong button texts. The translators are installed before any dialog exists,
    // since the buttons take their texts when they are made.
    void initTestCase() {
        const QString catalogue =
            QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ru.qm");
        QVERIFY2(QFileInfo::exists(catalogue),
                 qPrintable(catalogue + QStringLiteral(" is missing (qt6-translations-l10n)")));
        translations::install(*qApp);
    }

    void standardButtons() {
        QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("x"),
                        QMessageBox::Yes | QMessageBox::Cancel);
        QCOMPARE(box.button(QMessageBox::Cancel)->text(), QStringLiteral("Отмена"));
        // The ampersand marks the shortcut key and is no part of the word.
        QCOMPARE(box.button(QMessageBox::Yes)->text().remove(u'&'), QStringLiteral("Да"));
    }

    void fileDialog() {
        QFileDialog dialog(nullptr, QStringLiteral("t"), QDir::tempPath());
        // A native dialog would have no labels or buttons among its children to read.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setFileMode(QFileDialog::ExistingFile);
        QStringList texts;
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            texts << label->text();
        for (const QPushButton* button : dialog.findChildren<QPushButton*>())
            texts << button->text().remove(u'&');
        // An empty list of texts would pass this loop, so the check after it asks for a Russian
        // text that must be there.
        for (const char* english : {"Look in:", "File name:", "Open", "Cancel"})
            QVERIFY2(!texts.contains(QLatin1String(english)),
                     qPrintable(QStringLiteral("%1 in %2").arg(english, texts.join(u'|'))));
        QVERIFY2(texts.contains(QStringLiteral("Отмена")), qPrintable(texts.join(u'|')));
    }
};

// Written out because QTEST_MAIN leaves no room for a step before the application is made.
int main(int argc, char** argv) {
    // The default locale decides which catalogues load.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    QApplication app(argc, argv);
    TstQtTranslations test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_qttranslations.moc"
