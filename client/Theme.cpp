#include "Theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTableWidget>

namespace theme {

namespace {

class Style : public QProxyStyle {
public:
    explicit Style(QStyle* base)
        : QProxyStyle(base) {}
    ~Style() override = default;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        if (hint == QStyle::SH_UnderlineShortcut)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

QString firstFamily(const QStringList& candidates) {
    const QStringList families = QFontDatabase::families();
    for (const QString& candidate : candidates) {
        if (families.contains(candidate, Qt::CaseSensitive))
            return candidate;
    }
    return QString();
}

} // namespace

void apply(QApplication& app) {
    Q_UNUSED(app);
    QApplication::setStyle(new Style(QStyleFactory::create(QStringLiteral("Fusion"))));

    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const QColor& colour) {
        palette.setBrush(QPalette::All, role, QBrush(colour));
    };
    set(QPalette::Window, bgBase);
    set(QPalette::WindowText, textHi);
    set(QPalette::Base, bgSurface);
    set(QPalette::AlternateBase, bgElevated);
    set(QPalette::ToolTipBase, bgOverlay);
    set(QPalette::ToolTipText, textHi);
    set(QPalette::PlaceholderText, textLo);
    set(QPalette::Text, textHi);
    set(QPalette::Button, bgElevated);
    set(QPalette::ButtonText, textHi);
    set(QPalette::BrightText, danger);
    set(QPalette::Highlight, bgOverlay);
    set(QPalette::HighlightedText, textHi);
    set(QPalette::Link, accent);
    set(QPalette::Mid, border);
    set(QPalette::Dark, bgBase);
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
        palette.setBrush(QPalette::Disabled, role, QBrush(textLo));
    QApplication::setPalette(palette);

    QFont font = QApplication::font();
    const QString family = firstFamily({QStringLiteral("IBM Plex Sans")});
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(14);
    QApplication::setFont(font);

    QGuiApplication::setWindowIcon(appIcon());
    qApp->setStyleSheet(styleSheet());
}

QString styleSheet() {
    // Filled in with the full rules by the theme work.
    return QString();
}

QFont ui(int pixelSize, int weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont caption() {
    QFont font = ui(11, 600);
    font.setLetterSpacing(QFont::PercentageSpacing, 110);
    return font;
}

QFont mono(int pixelSize, int weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const QString family =
        firstFamily({QStringLiteral("JetBrains Mono"), QStringLiteral("JetBrainsMono Nerd Font")});
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

QString dotText(const QColor& colour, const QString& text) {
    return QStringLiteral("<span style='color:%1'>●</span>&nbsp;&nbsp;<span "
                          "style='color:%2'>%3</span>")
        .arg(colour.name(), textHi.name(), text.toHtmlEscaped());
}

void setupTable(QTableWidget* table, const QStringList& headers) {
    QStringList upper;
    upper.reserve(headers.size());
    for (const QString& header : headers)
        upper.append(header.toUpper());
    table->setColumnCount(int(headers.size()));
    table->setHorizontalHeaderLabels(upper);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setFocusPolicy(Qt::NoFocus);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(32);
    QHeaderView* header = table->horizontalHeader();
    header->setFont(caption());
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(56);
}

QIcon appIcon() {
    QIcon icon;
    for (int s : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(s, s);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bgBase);
        painter.drawRoundedRect(QRectF(0, 0, s, s), 0.2 * s, 0.2 * s);
        paintRingBus(painter, QRectF(0, 0, s, s), accent);
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return icon;
}

void paintRingBus(QPainter& painter, const QRectF& rect, const QColor& colour) {
    const auto tinted = [&colour](qreal alpha) {
        QColor c = colour;
        c.setAlphaF(float(alpha));
        return c;
    };
    const auto pen = [&tinted](qreal width, qreal alpha) {
        return QPen(tinted(alpha), width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    };
    const auto circle = [](QPointF centre, qreal radius) {
        return QRectF(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
    };

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(rect.topLeft());
    painter.scale(rect.width() / 40.0, rect.height() / 40.0);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen(3.4, 0.6));
    painter.drawRoundedRect(QRectF(8, 8, 24, 24), 3, 3);

    painter.setPen(pen(2.2, 0.45));
    painter.drawLine(QPointF(8, 14), QPointF(16, 20));
    painter.drawLine(QPointF(20, 8), QPointF(20, 16));
    painter.drawLine(QPointF(32, 20), QPointF(24, 20));
    painter.drawLine(QPointF(20, 32), QPointF(20, 24));

    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(0.75));
    for (QPointF p : {QPointF(8, 14), QPointF(20, 8), QPointF(32, 20), QPointF(20, 32)})
        painter.drawEllipse(circle(p, 3.5));

    painter.setBrush(tinted(0.41));
    painter.drawEllipse(circle(QPointF(8, 26), 2.4));
    painter.drawEllipse(circle(QPointF(32, 12), 2.4));

    painter.setPen(pen(2.6, 1.0));
    painter.setBrush(tinted(0.12));
    painter.drawEllipse(QRectF(15, 15, 10, 10));

    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(1.0));
    painter.drawEllipse(QRectF(17.2, 17.2, 5.6, 5.6));
    painter.restore();
}

} // namespace theme
