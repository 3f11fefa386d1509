/*
 * Gives the application one dark look and hands out the pieces that widgets style themselves with.
 * apply() installs the style, palette, font, icon, style sheet and balloon filter together. ui()
 * and caption() build on the font it sets, so they give the intended family only after it has run.
 * The palette, the style sheet and the painted icon share the colour constants of the header.
 * appIcon() paints its pixmaps with paintRingBus(), which can draw on other painters and in other
 * colours too.
 */
#include "Theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTableWidget>

#include <algorithm>
#include <cmath>

namespace theme {

namespace {

// Overrides two hints and leaves all drawing and every other hint to the base style.
class Style : public QProxyStyle {
public:
    explicit Style(QStyle* base)
        : QProxyStyle(base) {}
    ~Style() override = default;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override {
        // No underlined mnemonics, and no generic pictures on dialog buttons beside the flat look.
        if (hint == QStyle::SH_UnderlineShortcut ||
            hint == QStyle::SH_DialogButtonBox_ButtonsHaveIcons)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Qt's own tray balloon (shown where the tray has no notification service) sets its own pale
// yellow background, which the style sheet's light text cannot be read on, and paints it into a
// pixmap before it is shown. Setting its contents margins is the last thing it does before that,
// so the balloon takes the tool-tip colours there.
class BalloonTint : public QObject {
public:
    using QObject::QObject;

protected:
    // Installed on the application object, so it sees the events of every object in the main
    // thread; the cheap type test therefore comes first and the class-name lookup last.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::ContentsRectChange && watched->isWidgetType() &&
            watched->inherits("QBalloonTip")) {
            // The balloon's class is private to Qt, hence the test by name; isWidgetType() has
            // already made this cast valid.
            auto* balloon = static_cast<QWidget*>(watched);
            QPalette palette = balloon->palette();
            // Later margin changes can bring the same balloon here again, so one that is already
            // tinted is left alone.
            if (palette.color(QPalette::Window) != bgOverlay) {
                palette.setColor(QPalette::Window, bgOverlay);
                palette.setColor(QPalette::WindowText, textHi);
                balloon->setPalette(palette);
            }
        }
        // The base returns false, so the balloon still receives the event.
        return QObject::eventFilter(watched, event);
    }
};

// Takes the first candidate that is installed, so the list is in order of preference. The match is
// exact: "IBM Plex Sans Condensed" does not count as "IBM Plex Sans". An empty result means none
// is installed, and the callers then keep the font they started from.
QString firstFamily(const QStringList& candidates) {
    const QStringList families = QFontDatabase::families();
    for (const QString& candidate : candidates) {
        if (families.contains(candidate, Qt::CaseSensitive))
            return candidate;
    }
    return QString();
}

// Relative luminance, from 0 for black to 1 for white; alpha plays no part.
double luminance(const QColor& c) {
    // Undoes the sRGB gamma of one channel, because the weights below hold for linear light only.
    // 0x0B is 0.043, just above the threshold, and becomes about 0.0033.
    const auto linear = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

} // namespace

// The lighter colour goes on top whichever argument it is, so their order does not matter: black
// and white give 1.05 / 0.05 = 21, a colour with itself gives 1.
double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void apply(QApplication& app) {
    // QApplication takes ownership of the style, which in turn owns the Fusion base. Fusion draws
    // from the palette, which a desktop's native style may ignore.
    QApplication::setStyle(new Style(QStyleFactory::create(QStringLiteral("Fusion"))));

    QPalette palette;
    const auto set = [&palette](QPalette::ColorRole role, const QColor& colour) {
        // QPalette::All writes the active, inactive and disabled groups alike, so a window without
        // focus keeps its colours.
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
    // Must follow the calls above: they fill the disabled group too and would put textHi back over
    // the dimmed text.
    for (QPalette::ColorRole role : {QPalette::Text, QPalette::ButtonText, QPalette::WindowText})
        palette.setBrush(QPalette::Disabled, role, QBrush(textLo));
    QApplication::setPalette(palette);

    // Starts from the system font, so without IBM Plex Sans only the size changes.
    QFont font = QApplication::font();
    const QString family = firstFamily({QStringLiteral("IBM Plex Sans")});
    if (!family.isEmpty())
        font.setFamily(family);
    font.setPixelSize(14);
    QApplication::setFont(font);

    QGuiApplication::setWindowIcon(appIcon());
    app.setStyleSheet(styleSheet());
    // A child of the application, which deletes it at the end.
    app.installEventFilter(new BalloonTint(&app));
}

// Colours go in as #rrggbb (accent is #5ba8a0) without a percent sign, so the second pass cannot
// take inserted text for a marker. Qt reads two digits after a percent sign, so no further digit
// may directly follow a one-digit marker. Object names and properties in the selectors must match
// those set on the widgets, or a rule silently does nothing. A new danger colour must also be
// written into the literal EF4444 fills.
QString styleSheet() {
    // Colours by number: %1 textHi, %2 bgBase, %3 bgSurface, %4 border, %5 bgElevated,
    // %6 borderHover, %7 textMid, %8 accent, %9 textLo, %10 bgOverlay, %11 accentHover,
    // %12 danger. The danger fills are fixed translucent forms (alpha byte first).
    static const char kTemplate[] = R"css(
QWidget { color: %1; }
QMainWindow, QDialog, QScrollArea, QScrollArea > QWidget > QWidget { background: %2; }

QWidget#topbar { background: %5; border-bottom: 1px solid %4; }
QLabel#brand { font-family: "JetBrains Mono"; font-size: 16px; font-weight: 700; }
QToolButton#menuButton { background: transparent; border: none; border-radius: 16px; padding: 0px; }
QToolButton#menuButton:hover, QToolButton#menuButton:pressed { background: %10; }
QToolButton#menuButton::menu-indicator { image: none; width: 0px; }

QFrame#bannerBox { background: #22EF4444; border: 1px solid #44EF4444; border-radius: 12px; }
QFrame#bannerBox QLabel { color: %12; background: transparent; }

QTabWidget::pane { border: none; background: %2; }
QTabBar { background: %2; }
QTabBar::tab { background: transparent; color: %7; padding: 11px 4px 9px 4px; margin: 0px; border: none; border-bottom: 2px solid %4; font-size: 13px; }
QTabBar::tab:selected { color: %8; border-bottom-color: %8; font-weight: 600; }
QTabBar::tab:hover:!selected { color: %1; }

QWidget#mapHost, QFrame#card { background: %3; border: 1px solid %4; border-radius: 12px; }
QFrame#card QLabel { background: transparent; color: %7; }
QFrame#card QLabel[role="value"] { color: %1; }
QFrame#card QLabel#caption { color: %7; }

QPushButton { background: %5; border: 1px solid %4; border-radius: 18px; min-height: 34px; max-height: 34px; padding: 0px 20px; color: %1; }
QPushButton:hover { border-color: %6; background: %10; }
QPushButton:pressed { background: %3; }
QPushButton:focus { border-color: %8; }
QPushButton[primary="true"] { background: %8; color: %2; border-color: %8; font-weight: 600; min-height: 38px; max-height: 38px; border-radius: 20px; padding: 0px 20px; }
QPushButton[primary="true"]:hover { background: %11; border-color: %11; }
QPushButton[primary="true"]:pressed { background: %8; }
QPushButton[danger="true"] { background: #22EF4444; color: %12; border-color: #44EF4444; }
QPushButton[danger="true"]:hover { border-color: %12; background: #33EF4444; }
QPushButton[small="true"] { min-height: 26px; max-height: 26px; border-radius: 14px; padding: 0px 14px; font-size: 13px; }
QPushButton[link="true"] { background: transparent; border: none; border-radius: 0px; min-height: 0px; max-height: 1000px; color: %8; padding: 4px 8px; font-size: 13px; }
QPushButton[link="true"]:hover { color: %11; }
QPushButton:disabled { color: %9; border-color: %4; background: transparent; }
QPushButton[primary="true"]:disabled { background: %5; color: %9; border-color: %4; }

QToolButton[pill="true"] { background: transparent; border: 1px solid %4; border-radius: 15px; padding: 0px; color: %7; font-size: 13px; }
QToolButton[pill="true"]:hover { border-color: %6; color: %1; }
QToolButton[pill="true"]:checked { background: %8; border-color: %8; color: %2; font-weight: 600; }
QToolButton[pill="true"]:disabled { color: %9; border-color: %4; }

QLineEdit, QComboBox { background: %5; border: 1px solid %4; border-radius: 12px; padding: 8px 12px; selection-background-color: %8; selection-color: %2; }
QLineEdit:hover, QComboBox:hover { border-color: %6; }
QLineEdit:focus, QComboBox:focus { border-color: %8; }
QLineEdit:disabled, QComboBox:disabled { color: %9; background: %3; }
QLineEdit#code { padding: 10px 12px; }
QComboBox { selection-background-color: %5; selection-color: %1; }
QComboBox::drop-down { border: none; width: 28px; }
QComboBox::down-arrow { image: url(:/resources/combo-arrow.png); width: 10px; height: 6px; }
QComboBox QAbstractItemView { background: %10; border: 1px solid %4; selection-background-color: %5; selection-color: %1; outline: 0; padding: 4px; }
QPlainTextEdit { background: %3; border: 1px solid %4; border-radius: 12px; padding: 8px; selection-background-color: %8; selection-color: %2; }

QTableWidget, QTableView { background: transparent; border: none; gridline-color: transparent; outline: 0; selection-background-color: %10; selection-color: %1; }
QTableView::item { border-bottom: 1px solid %4; padding: 0px 6px; }
QTableView::item:selected { background: %10; color: %1; }
QHeaderView { background: transparent; }
QHeaderView::section { background: transparent; color: %7; border: none; border-bottom: 1px solid %4; padding: 8px 6px; font-size: 11px; font-weight: 600; }
QTableCornerButton::section { background: transparent; border: none; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: %4; border-radius: 3px; min-height: 24px; }
QScrollBar::handle:vertical:hover { background: %6; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: %4; border-radius: 3px; min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QToolTip { background: %10; color: %1; border: 1px solid %4; padding: 6px 8px; }
QMenu { background: %10; border: 1px solid %4; padding: 6px; }
QMenu::item { padding: 7px 24px 7px 12px; border-radius: 8px; }
QMenu::item:selected { background: %5; }
QMenu::item:disabled { color: %9; }
QMenu::separator { height: 1px; background: %4; margin: 6px 8px; }
QMessageBox, QInputDialog { background: %10; }

QLabel[role="muted"], QLabel[role="label"], QLabel[role="legend"] { color: %7; }
QLabel[role="value"] { color: %1; }
QLabel[role="empty"] { color: %9; }
QLabel[role="error"] { color: %12; }
)css";
    // Two passes: the colours %1 to %9, then %10 to %12.
    return QString::fromUtf8(kTemplate)
        .arg(textHi.name(), bgBase.name(), bgSurface.name(), border.name(), bgElevated.name(),
             borderHover.name(), textMid.name(), accent.name(), textLo.name())
        .arg(bgOverlay.name(), accentHover.name(), danger.name());
}

// Copies the application font as it is at the time of the call; a later change does not reach
// fonts already handed out. The weight is on Qt 6's scale, where 400 is normal and 700 bold.
QFont ui(int pixelSize, int weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(weight));
    return font;
}

QFont caption() {
    QFont font = ui(11, 600);
    // Percent of each character's normal advance: one that is 8 px wide takes 8.8 px.
    font.setLetterSpacing(QFont::PercentageSpacing, 110);
    return font;
}

QFont mono(int pixelSize, int weight) {
    // The fallback is the system's fixed-width font, not the application font, so columns still
    // line up where neither family is installed.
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
    // All three values go in with one arg() call, which does not scan inserted text again, so a
    // text holding "%1" stays as it is. Escaping makes a "<" show as typed instead of opening a
    // tag.
    return QStringLiteral("<span style='color:%1'>●</span>&nbsp;&nbsp;<span "
                          "style='color:%2'>%3</span>")
        .arg(colour.name(), textHi.name(), text.toHtmlEscaped());
}

void setupTable(QTableWidget* table, const QStringList& headers) {
    QStringList upper;
    upper.reserve(headers.size());
    for (const QString& header : headers)
        upper.append(header.toUpper());
    // Comes before the labels, since the table labels only columns it already has.
    table->setColumnCount(int(headers.size()));
    table->setHorizontalHeaderLabels(upper);
    // The style sheet draws a line under each row in place of the grid.
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->setFrameShape(QFrame::NoFrame);
    table->setFocusPolicy(Qt::NoFocus);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(32);
    QHeaderView* header = table->horizontalHeader();
    // The style sheet has no rule for letter spacing; that comes with this font.
    header->setFont(caption());
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    header->setHighlightSections(false);
    // Columns fit their contents, but never go below the 56 px set below, and the user cannot drag
    // them; the last one takes the width that is left.
    header->setSectionResizeMode(QHeaderView::ResizeToContents);
    header->setStretchLastSection(true);
    header->setMinimumSectionSize(56);
}

QIcon appIcon() {
    QIcon icon;
    // Each size is painted by itself rather than scaled from one picture, which keeps the small
    // ones sharp.
    for (int s : {16, 24, 32, 48, 64, 128, 256}) {
        QPixmap pixmap(s, s);
        // A new pixmap holds undefined pixels, which would show outside the rounded corners.
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(bgBase);
        painter.drawRoundedRect(QRectF(0, 0, s, s), 0.2 * s, 0.2 * s);
        paintRingBus(painter, QRectF(0, 0, s, s), accent);
        // The painter must let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap, QIcon::Normal, QIcon::Off);
    }
    return icon;
}

// Draws on a grid of 40 by 40 units stretched to rect, so the numbers below are grid units: a 64
// px icon has the factor 1.6, and its ring of 3.4 is 5.44 px wide. A rect that is not square
// distorts the logo. Later shapes cover earlier ones, so the order from ring to core matters.
void paintRingBus(QPainter& painter, const QRectF& rect, const QColor& colour) {
    // Replaces the alpha of the caller's colour rather than multiplying it, so a translucent
    // colour paints like an opaque one.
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

    // Paired with restore() at the end, so the caller's pen, brush, transform and hints survive.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Moved before scaling, so that the offset stays in the caller's units.
    painter.translate(rect.topLeft());
    painter.scale(rect.width() / 40.0, rect.height() / 40.0);

    painter.setBrush(Qt::NoBrush);
    painter.setPen(pen(3.4, 0.6));
    painter.drawRoundedRect(QRectF(8, 8, 24, 24), 3, 3);

    // Each spoke starts on the ring and ends at radius 4 from the centre (20, 20). The core's
    // outline, painted later, spans radius 3.7 to 6.3 and covers that end.
    painter.setPen(pen(2.2, 0.45));
    painter.drawLine(QPointF(8, 14), QPointF(16, 20));
    painter.drawLine(QPointF(20, 8), QPointF(20, 16));
    painter.drawLine(QPointF(32, 20), QPointF(24, 20));
    painter.drawLine(QPointF(20, 32), QPointF(20, 24));

    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(0.75));
    // These are the outer ends of the spokes above; both sets of points must change together.
    for (QPointF p : {QPointF(8, 14), QPointF(20, 8), QPointF(32, 20), QPointF(20, 32)})
        painter.drawEllipse(circle(p, 3.5));

    // Two smaller, fainter dots sit on the ring without a spoke.
    painter.setBrush(tinted(0.41));
    painter.drawEllipse(circle(QPointF(8, 26), 2.4));
    painter.drawEllipse(circle(QPointF(32, 12), 2.4));

    painter.setPen(pen(2.6, 1.0));
    painter.setBrush(tinted(0.12));
    painter.drawEllipse(QRectF(15, 15, 10, 10));

    // The inner dot has radius 2.8, which leaves a gap of 0.9 to the outline's inner edge.
    painter.setPen(Qt::NoPen);
    painter.setBrush(tinted(1.0));
    painter.drawEllipse(QRectF(17.2, 17.2, 5.6, 5.6));
    painter.restore();
}

} // namespace theme
