#pragma once

// What the client's view tests share: status fixtures and pixels of widgets never shown.

#include <QApplication>
#include <QColor>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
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

// Counts the paints and layout passes of every widget inside one tab.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* root)
        : m_root(root) {
        qApp->installEventFilter(this);
    }
    ~PaintCounter() override { qApp->removeEventFilter(this); }
    int count = 0;
    QStringList what;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint || event->type() == QEvent::LayoutRequest) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && (w == m_root || m_root->isAncestorOf(w))) {
                ++count;
                what << QString::fromLatin1(w->metaObject()->className());
            }
        }
        return false;
    }

private:
    QWidget* m_root;
};

// Runs the event loop until a pass paints and lays out nothing inside root (at most 20 passes):
// layouts and paints of a change come over several passes.
inline bool settle(QWidget* root) {
    for (int pass = 0; pass < 20; ++pass) {
        PaintCounter counter(root);
        QCoreApplication::processEvents();
        if (counter.count == 0)
            return true;
    }
    return false;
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
