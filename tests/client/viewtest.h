#pragma once

// What the client's view tests share: status fixtures and pixels of widgets never shown.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QTest>
#include <QWidget>

namespace viewtest {

// tests/client/fixtures/NAME.json
inline QJsonObject fixture(const QString& name) {
    QFile file(QStringLiteral(QELMOR_TEST_SOURCE_DIR "/client/fixtures/%1.json").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("no fixture %s", qPrintable(name));
        return {};
    }
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The widget alone (no window background) in an ARGB image at device pixel ratio 1.
inline QImage render(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance && qAbs(a.alpha() - b.alpha()) <= tolerance;
}

inline QString describe(const QColor& c) {
    return QStringLiteral("%1 alpha %2").arg(c.name()).arg(c.alpha());
}

} // namespace viewtest

// Compares a pixel with a colour and names both on failure.
#define QELMOR_COMPARE_PIXEL(image, x, y, colour)                                                  \
    do {                                                                                           \
        const QColor got_ = (image).pixelColor((x), (y));                                          \
        QVERIFY2(viewtest::near(got_, (colour)),                                                   \
                 qPrintable(QStringLiteral("pixel (%1, %2): %3, expected %4")                      \
                                .arg(x)                                                            \
                                .arg(y)                                                            \
                                .arg(viewtest::describe(got_), viewtest::describe(colour))));      \
    } while (0)
