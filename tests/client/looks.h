#pragma once

// The sizes and languages the client is looked at in: rows for data-driven tests, the client's
// catalogues of a language, and a grab at a device pixel ratio.

#include "Translations.h"

#include <QApplication>
#include <QImage>
#include <QList>
#include <QLocale>
#include <QSize>
#include <QString>
#include <QTest>
#include <QTranslator>
#include <QWidget>

namespace looks {

struct Size {
    const char* name;
    QSize size;
    qreal ratio;
};

// The smallest window a person gets, the default, a full screen and the default at scale 2.
inline QList<Size> sizes() {
    return {{"360x600", {360, 600}, 1.0},
            {"380x640", {380, 640}, 1.0},
            {"1920x1080", {1920, 1080}, 1.0},
            {"380x640@2x", {380, 640}, 2.0}};
}

inline QStringList languages() {
    return {QStringLiteral("en"), QStringLiteral("ru")};
}

// The client's and Qt's catalogues for a language while it lives, as the client loads them
// from the locale; the locale before is set back at the end.
class Language {
public:
    explicit Language(const QString& code)
        : before(QLocale()) {
        QLocale::setDefault(code == QLatin1String("ru")
                                ? QLocale(QLocale::Russian, QLocale::Russia)
                                : QLocale(QLocale::English, QLocale::UnitedStates));
        const QList<QTranslator*> old = qApp->findChildren<QTranslator*>();
        translations::install(*qApp);
        for (QTranslator* t : qApp->findChildren<QTranslator*>())
            if (!old.contains(t))
                added.append(t);
    }
    ~Language() {
        for (QTranslator* t : added) {
            QCoreApplication::removeTranslator(t);
            delete t;
        }
        QLocale::setDefault(before);
    }
    Language(const Language&) = delete;
    Language& operator=(const Language&) = delete;

    QList<QTranslator*> added;

private:
    QLocale before;
};

// Columns "size", "ratio" and "language"; one row per size and language, named "en 380x640".
inline void addRows() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<qreal>("ratio");
    QTest::addColumn<QString>("language");
    for (const QString& language : languages())
        for (const Size& s : sizes())
            QTest::addRow("%s %s", qPrintable(language), s.name) << s.size << s.ratio << language;
}

// "ru-380x640@2x": the part of a file name a row adds.
inline QString suffix(const QString& language, const QSize& size, qreal ratio) {
    QString name = QStringLiteral("%1-%2x%3").arg(language).arg(size.width()).arg(size.height());
    if (ratio != 1.0)
        name += QStringLiteral("@%1x").arg(ratio);
    return name;
}

// The widget as it looks at a device pixel ratio: fonts and lines drawn at that scale.
inline QImage grab(QWidget* widget, qreal ratio) {
    // As the user sees it once the event loop turns: layouts asked for are done before any
    // paint (a wrapped title takes its second line).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QImage image(widget->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    widget->render(&image);
    return image;
}

} // namespace looks
