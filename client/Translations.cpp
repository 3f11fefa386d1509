/*
 * Loads up to two catalogues into translators that the application owns.
 */
#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace translations {

void install(QCoreApplication& app) {
    auto* qtTranslator = new QTranslator(&app);
    if (qtTranslator->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qtTranslator);
    else
        delete qtTranslator;
    // Installed after Qt's catalogue and therefore searched first: a text found in both takes the
    // client's translation. A failed load leaves the source texts in place.
    auto* ownTranslator = new QTranslator(&app);
    if (ownTranslator->load(QLocale(), QStringLiteral("qelmor-client"), QStringLiteral("_"),
                            QStringLiteral(":/i18n")))
        QCoreApplication::installTranslator(ownTranslator);
    else
        delete ownTranslator;
}

} // namespace translations
