/*
 * Checks what theme::apply does to the application and what the theme's helpers return, partly by
 * reading properties and partly by looking at the pixels of icons and grabbed widgets.
 * initTestCase applies the theme once, and many later tests read the style sheet, fonts, palette
 * and icon it left behind, so it has to run first, as Qt Test ensures. Warnings that Qt logs while
 * the theme is applied or a widget is polished are gathered in one global list through a temporary
 * message handler. The two combo box tests need exposed windows and also save their pictures under
 * the build folder.
 */
#include "Theme.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QHeaderView>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QStyle>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTest>
#include <QTextDocument>
#include <QXmlStreamReader>

#include <cmath>

namespace {

// Shared by the tests that install the handler, so each of them clears it first.
QStringList g_warnings;

// While installed it replaces Qt's normal output, so a warning shows up only through the list.
// Debug and info messages are dropped.
void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
}

// The logo's extent as fractions of the square: pixels clearly lighter than the background.
QRectF logoExtent(const QImage& image) {
    // The bounds start inside out, so the first matching pixel sets all four. With no match at all
    // a square image gives left 1 and right 0, which no real drawing can produce.
    int left = image.width(), top = image.height(), right = -1, bottom = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The alpha limit leaves out the soft, half-transparent rim, and the margin of 40 in
            // green leaves out the background and faint blends with it.
            if (c.alpha() > 200 && c.green() > theme::bgBase.green() + 40) {
                left = qMin(left, x);
                right = qMax(right, x);
                top = qMin(top, y);
                bottom = qMax(bottom, y);
            }
        }
    // Heights are divided by the width too, which gives correct fractions because the icons are
    // square. The + 1 counts the last pixel in full: a last column of 227 in 256 gives 228 / 256 =
    // 0.891.
    const qreal s = image.width();
    return QRectF(QPointF(left / s, top / s), QPointF((right + 1) / s, (bottom + 1) / s));
}

} // namespace

class TstTheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void styleSheetFilled();
    void styleSheetParses();
    void fontsFallBack();
    void dotTextEscapes_data();
    void dotTextEscapes();
    void noUnderlinedMnemonics();
    void palette();
    void icon();
    void ringBusRestoresPainter();
    void iconFile();
    void table();
    void contrast_data();
    void contrast();
    void comboBoxShowsArrow();
    void openComboListSelection();

private:
    // The application font as it was before the theme, which fontsFallBack expects to find again
    // as the family.
    QFont platformFont;
};

void TstTheme::initTestCase() {
    // Must be read before theme::apply, which sets the application font.
    platformFont = QApplication::font();
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    theme::apply(*qApp);
    // The old handler goes back before the check, because a failing QVERIFY2 returns at once and
    // would leave the collector installed for later tests.
    qInstallMessageHandler(previous);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
}

void TstTheme::styleSheetFilled() {
    const QString sheet = theme::styleSheet();
    QVERIFY(!sheet.isEmpty());
    QCOMPARE(qApp->styleSheet(), sheet);
    // A percent sign followed by a digit is a placeholder that QString::arg did not fill. On
    // failure the message shows the sheet around it.
    const QRegularExpressionMatch marker = QRegularExpression("%\\d").match(sheet);
    QVERIFY2(!marker.hasMatch(), qPrintable(sheet.mid(marker.capturedStart() - 40, 80)));

    const QList<QColor> used{theme::textHi,    theme::bgBase,      theme::bgSurface,
                             theme::border,    theme::bgElevated,  theme::borderHover,
                             theme::textMid,   theme::accent,      theme::textLo,
                             theme::bgOverlay, theme::accentHover, theme::danger};
    QSet<QString> names;
    for (const QColor& c : used)
        names.insert(c.name());
    // The danger colour with alpha written first: 0x22, 0x33 and 0x44 are 34, 51 and 68 of 255.
    // The comparison is case-sensitive, so the upper-case spelling matters.
    const QSet<QString> dangerForms{"#22EF4444", "#33EF4444", "#44EF4444"};
    QSet<QString> seen;
    // The word boundary keeps object names out: in "#cardTitle" the hex digits end at "ca" with a
    // letter following, so nothing matches.
    QRegularExpressionMatchIterator it = QRegularExpression("#[0-9A-Fa-f]+\\b").globalMatch(sheet);
    while (it.hasNext()) {
        const QString colour = it.next().captured();
        // Finds a colour that is in the sheet but not in the theme. The set comparison after the
        // loop finds the opposite, a theme colour the sheet does not use.
        QVERIFY2(names.contains(colour) || dangerForms.contains(colour), qPrintable(colour));
        seen.insert(colour);
    }
    // Every colour of the sheet's table is used, each in the lower-case form QColor::name gives.
    QCOMPARE(seen, names + dangerForms);
    // Spot checks that each number became its own colour.
    QVERIFY(sheet.contains("QToolTip { background: " + theme::bgOverlay.name()));
    QVERIFY(
        sheet.contains("QPushButton[link=\"true\"]:hover { color: " + theme::accentHover.name()));
    QVERIFY(sheet.contains("QLabel[role=\"error\"] { color: " + theme::danger.name()));
    QVERIFY(sheet.contains("QLabel[role=\"empty\"] { color: " + theme::textLo.name()));
}

void TstTheme::styleSheetParses() {
    // Qt reports a sheet it cannot parse only when a widget is polished with it.
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    QPushButton button("&Connect");
    // The property has to be set before polishing, since selectors such as the one for primary
    // buttons are matched then and a later change would need a new polish.
    button.setProperty("primary", true);
    button.ensurePolished();
    QTableWidget table(2, 2);
    table.ensurePolished();
    qInstallMessageHandler(previous);
    QVERIFY2(g_warnings.isEmpty(), qPrintable(g_warnings.join('\n')));
    // The primary rule applies: 38 px against the ordinary 34 px.
    QPushButton plain("Plain");
    // Comparing two buttons rather than checking a fixed height lets whatever both have in common
    // cancel out: 38 - 34 = 4.
    QCOMPARE(button.sizeHint().height() - plain.sizeHint().height(), 4);
}

void TstTheme::fontsFallBack() {
    const QStringList families = QFontDatabase::families();
    // One installed family is enough to skip, because the fallback checked below could then not be
    // taken.
    if (families.contains("IBM Plex Sans") || families.contains("JetBrains Mono") ||
        families.contains("JetBrainsMono Nerd Font"))
        QSKIP("a preferred font family is installed here");
    QCOMPARE(QApplication::font().family(), platformFont.family());
    // Sizes are set in pixels. Had the theme used points, pixelSize() would return -1.
    QCOMPARE(QApplication::font().pixelSize(), 14);
    const QFont mono = theme::mono(12, 600);
    QCOMPARE(mono.family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    QCOMPARE(mono.pixelSize(), 12);
    // The numeric weights passed to the helpers are those of QFont: 600 is DemiBold and 700 is
    // Bold.
    QCOMPARE(mono.weight(), QFont::DemiBold);
    const QFont ui = theme::ui(20, 700);
    QCOMPARE(ui.family(), platformFont.family());
    QCOMPARE(ui.pixelSize(), 20);
    QCOMPARE(ui.weight(), QFont::Bold);
    const QFont caption = theme::caption();
    QCOMPARE(caption.pixelSize(), 11);
    QCOMPARE(caption.weight(), QFont::DemiBold);
    QCOMPARE(caption.letterSpacingType(), QFont::PercentageSpacing);
    // Percentage spacing counts from 100 as normal, so 110 widens the advance of each letter by a
    // tenth.
    QCOMPARE(caption.letterSpacing(), 110.0);
}

void TstTheme::dotTextEscapes_data() {
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << "Connected";
    QTest::newRow("markup") << "<b>bold</b>";
    QTest::newRow("ampersand") << "R&D & co";
    QTest::newRow("quotes") << "a 'b' \"c\"";
    // The hardest row: the four characters must appear as typed, so the ampersand itself has to be
    // escaped. Passed through unchanged, the text would show as "<".
    QTest::newRow("entity") << "&lt;";
}

void TstTheme::dotTextEscapes() {
    QFETCH(QString, text);
    const QString html = theme::dotText(theme::success, text);
    QVERIFY(html.startsWith("<span style='color:" + theme::success.name() + "'>●</span>"));
    QVERIFY(html.contains("<span style='color:" + theme::textHi.name() + "'>"));
    QTextDocument doc;
    doc.setHtml(html);
    // The text shows as characters, whatever it holds, after the dot and two spaces.
    QVERIFY(html.contains("●</span>&nbsp;&nbsp;<span"));
    // toPlainText turns the non-breaking spaces into ordinary ones, which is why the expected text
    // has two plain spaces after the dot.
    QCOMPARE(doc.toPlainText(), "●  " + text);
}

void TstTheme::noUnderlinedMnemonics() {
    QStyle* style = QApplication::style();
    QCOMPARE(style->styleHint(QStyle::SH_UnderlineShortcut), 0);
    QPushButton button("&File");
    // Asked again with a widget passed, since a style may answer differently for a particular
    // widget.
    QCOMPARE(button.style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, &button), 0);
    // Other hints are Fusion's own.
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    // The reference is a separate Fusion instance that the theme has not touched, so an override
    // that swallowed other hints would show as a difference.
    for (QStyle::StyleHint hint : {QStyle::SH_DialogButtonLayout, QStyle::SH_Menu_SubMenuPopupDelay,
                                   QStyle::SH_ToolTip_WakeUpDelay})
        QCOMPARE(style->styleHint(hint), fusion->styleHint(hint));
}

void TstTheme::palette() {
    // The roles are sampled across the active, inactive and disabled groups, because a colour set
    // for one group alone would leave the others with their old value.
    const QPalette p = QApplication::palette();
    QCOMPARE(p.color(QPalette::Active, QPalette::Window), theme::bgBase);
    QCOMPARE(p.color(QPalette::Inactive, QPalette::Highlight), theme::bgOverlay);
    QCOMPARE(p.color(QPalette::Active, QPalette::Text), theme::textHi);
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Text), theme::textLo);
    QCOMPARE(p.color(QPalette::Disabled, QPalette::WindowText), theme::textLo);
    QCOMPARE(p.color(QPalette::Disabled, QPalette::Base), theme::bgSurface);
    QCOMPARE(p.color(QPalette::Active, QPalette::BrightText), theme::danger);
}

void TstTheme::icon() {
    const QIcon icon = theme::appIcon();
    // The comparison below covers the order too, so the sizes have to come out from small to
    // large.
    const QList<QSize> sizes = icon.availableSizes(QIcon::Normal, QIcon::Off);
    QCOMPARE(
        sizes,
        QList<QSize>({{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    QCOMPARE(QGuiApplication::windowIcon().availableSizes(), sizes);

    const QImage big = icon.pixmap(QSize(256, 256)).toImage();
    QCOMPARE(big.size(), QSize(256, 256));
    // The rounded square leaves the corners clear; the centre dot is the accent on the base.
    QCOMPARE(big.pixelColor(0, 0).alpha(), 0);
    // Pixel 128 is the middle of 256. Row 3 lies inside the square but above the top node, which
    // starts near 4.5 / 40 * 256 = 29, so plain background must show there.
    QCOMPARE(big.pixelColor(128, 128).rgb(), theme::accent.rgb());
    QCOMPARE(big.pixelColor(128, 3).rgb(), theme::bgBase.rgb());
    // The 256 px icon is first checked against the design and then serves as the measure for the
    // other sizes. In its pixels, 4.5 and 35.5 units are 28.8 and 227.2, and the tolerance of 0.01
    // is about 2.6.
    const QRectF reference = logoExtent(big);
    // Nodes reach from 4.5 to 35.5 of the 40 design units.
    QVERIFY2(qAbs(reference.left() - 4.5 / 40) < 0.01,
             qPrintable(QString::number(reference.left())));
    QVERIFY2(qAbs(reference.right() - 35.5 / 40) < 0.01,
             qPrintable(QString::number(reference.right())));
    for (const QSize& size : sizes) {
        const QImage image = icon.pixmap(size).toImage();
        QCOMPARE(image.size(), size);
        const QRectF extent = logoExtent(image);
        // Within one and a half pixels of the large icon's proportions at every size.
        const qreal slack = 1.5 / size.width();
        // The slack is a fraction, so it shrinks as the icon grows: 1.5 / 16 = 0.094 for the
        // smallest, 1.5 / 256 = 0.006 for the largest.
        QVERIFY2(qAbs(extent.left() - reference.left()) <= slack &&
                     qAbs(extent.top() - reference.top()) <= slack &&
                     qAbs(extent.right() - reference.right()) <= slack &&
                     qAbs(extent.bottom() - reference.bottom()) <= slack,
                 qPrintable(QStringLiteral("%1 px: %2,%3 - %4,%5")
                                .arg(size.width())
                                .arg(extent.left())
                                .arg(extent.top())
                                .arg(extent.right())
                                .arg(extent.bottom())));
    }
}

void TstTheme::ringBusRestoresPainter() {
    QImage image(80, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // An unusual pen, so that one left behind by the drawing code cannot be mistaken for it.
    const QPen pen(Qt::red, 5);
    painter.setPen(pen);
    // The target is the right half of the image. Its offset of 40 shows whether the drawing
    // follows the rectangle's position: the centre dot must land at 40 + 20 = 60.
    theme::paintRingBus(painter, QRectF(40, 0, 40, 40), theme::accent);
    QCOMPARE(painter.transform(), QTransform());
    QCOMPARE(painter.pen(), pen);
    painter.end();
    // Drawn into the given rectangle only: its centre dot, nothing on the left half.
    QCOMPARE(image.pixelColor(60, 20).rgb(), theme::accent.rgb());
    for (int x = 0; x < 40; ++x)
        QCOMPARE(image.pixelColor(x, 20).alpha(), 0);
}

void TstTheme::iconFile() {
    // The icon file the desktop entry shows is the same drawing in the same colours.
    QFile f(":/resources/qelmor-client.svg");
    QVERIFY(f.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&f);
    QStringList circles;
    QSet<QString> colours;
    // atEnd() is also true after a parse error, so the loop ends on a broken file as well, and
    // hasError() afterwards tells the two apart.
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        // "none" switches painting off and is not a colour, so it must stay out of the set.
        for (const char* key : {"fill", "stroke"})
            if (a.hasAttribute(key) && a.value(key) != QLatin1String("none"))
                colours.insert(a.value(key).toString());
        if (xml.name() == QLatin1String("circle"))
            circles << QString("%1,%2 r%3").arg(a.value("cx"), a.value("cy"), a.value("r"));
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QCOMPARE(colours, QSet<QString>({theme::bgBase.name(), theme::accent.name()}));
    // The circles are compared as text and in file order, so writing 3.50 for 3.5 would fail too.
    // The outer nodes agree with the icon test: 8 - 3.5 = 4.5 and 32 + 3.5 = 35.5.
    QCOMPARE(circles, QStringList({"8,14 r3.5", "20,8 r3.5", "32,20 r3.5", "20,32 r3.5",
                                   "8,26 r2.4", "32,12 r2.4", "20,20 r5", "20,20 r2.8"}));
}

void TstTheme::table() {
    QTableWidget table;
    // The titles go in with mixed case and must come back in capitals, so the change is made by
    // setupTable and not by its callers.
    theme::setupTable(&table, {"Prefix", "Path"});
    QCOMPARE(table.columnCount(), 2);
    QCOMPARE(table.horizontalHeaderItem(0)->text(), QString("PREFIX"));
    QCOMPARE(table.horizontalHeaderItem(1)->text(), QString("PATH"));
    QVERIFY(!table.showGrid());
    QVERIFY(!table.verticalHeader()->isVisible());
    QCOMPARE(table.verticalHeader()->defaultSectionSize(), 32);
    QCOMPARE(table.horizontalHeader()->minimumSectionSize(), 56);
    QVERIFY(table.horizontalHeader()->stretchLastSection());
    QCOMPARE(table.editTriggers(), QAbstractItemView::NoEditTriggers);
    QCOMPARE(table.focusPolicy(), Qt::NoFocus);
}

void TstTheme::contrast_data() {
    QTest::addColumn<QColor>("a");
    QTest::addColumn<QColor>("b");
    QTest::addColumn<double>("ratio");
    // The ratio adds 0.05 to both luminances: (1 + 0.05) / (0 + 0.05) = 21, the largest possible
    // value. Equal colours give 1, the smallest.
    QTest::newRow("black on white") << QColor(Qt::black) << QColor(Qt::white) << 21.0;
    QTest::newRow("the same colour") << theme::accent << theme::accent << 1.0;
    QTest::newRow("either order") << QColor(Qt::white) << QColor(Qt::black) << 21.0;
    // 0x77 has a luminance of about 0.184, so 1.05 / 0.234 gives 4.48.
    QTest::newRow("grey on white") << QColor(0x77, 0x77, 0x77) << QColor(Qt::white) << 4.48;
    QTest::newRow("light text on Qt's balloon yellow")
        << theme::textHi << QColor(0xFF, 0xFF, 0xE1) << 1.20;
}

void TstTheme::contrast() {
    QFETCH(QColor, a);
    QFETCH(QColor, b);
    QFETCH(double, ratio);
    QVERIFY2(std::abs(theme::contrast(a, b) - ratio) < 0.01,
             qPrintable(QString::number(theme::contrast(a, b))));
}

namespace {

// Pixels of the image inside r that stand out from the background by at least 3:1.
int standingOut(const QImage& image, const QRect& r, const QColor& background) {
    int count = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence the <= in both
    // loops. The rectangle must lie within the image.
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            count += theme::contrast(image.pixelColor(x, y), background) >= 3 ? 1 : 0;
    return count;
}

} // namespace

void TstTheme::comboBoxShowsArrow() {
    // The drop-down part at the right end carries an arrow a person can see.
    QComboBox combo;
    combo.addItems({QStringLiteral("a"), QStringLiteral("b")});
    combo.resize(200, combo.sizeHint().height());
    combo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&combo));
    const QImage image = combo.grab().toImage();
    // At one image pixel per unit the 200 px box gives columns 172 to 195. The 4 px left out at
    // the right, top and bottom keep the border from being counted as arrow.
    const QRect dropDown(image.width() - 28, 4, 24, image.height() - 8);
    const int arrow = standingOut(image, dropDown, theme::bgElevated);
    QVERIFY2(arrow >= 6, qPrintable(QString::number(arrow)));
    // Drawn in the theme's colours: no pixel of the arrow is brighter than the text.
    for (int y = dropDown.top(); y <= dropDown.bottom(); ++y)
        for (int x = dropDown.left(); x <= dropDown.right(); ++x)
            QVERIFY(image.pixelColor(x, y).lightness() <= theme::textHi.lightness() + 2);
    // Made here as well, because a test may be run on its own and saving an image does not create
    // folders.
    QVERIFY(QDir().mkpath(QStringLiteral(QELMOR_BINARY_DIR "/screenshots")));
    QVERIFY(image.save(QStringLiteral(QELMOR_BINARY_DIR "/screenshots/combo-closed.png")));
}

void TstTheme::openComboListSelection() {
    QWidget window;
    window.resize(260, 240);
    auto* combo = new QComboBox(&window);
    combo->addItems({QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")});
    // The current entry is the one the list marks when it opens. The middle one is chosen, so the
    // row measured below is neither first nor last.
    combo->setCurrentIndex(1);
    combo->setGeometry(10, 10, 220, combo->sizeHint().height());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    combo->showPopup();
    QAbstractItemView* view = combo->view();
    QTRY_VERIFY(view->isVisible());
    // The list opens in a top-level window of its own, so grabbing the outer window would not show
    // it.
    QWidget* popup = view->window();
    QVERIFY(QTest::qWaitForWindowExposed(popup));
    const QImage image = popup->grab().toImage();
    // The row's rectangle is moved into the popup's coordinates, since the image is of the popup
    // and not of the view.
    const QRect current =
        QRect(view->mapTo(popup, view->visualRect(view->model()->index(1, 0)).topLeft()),
              view->visualRect(view->model()->index(1, 0)).size());
    // The row's background, beside its text: the most common colour of the row.
    QHash<QRgb, int> counts;
    for (int y = current.top(); y <= current.bottom(); ++y)
        for (int x = current.left(); x <= current.right(); ++x)
            ++counts[image.pixel(x, y)];
    // A colour that was not counted has the value 0, so the first one met replaces this start
    // value. On a tie the one met first stays.
    QRgb most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(most))
            most = it.key();
    QCOMPARE(QColor(most).name(), theme::bgElevated.name());
    QVERIFY(QDir().mkpath(QStringLiteral(QELMOR_BINARY_DIR "/screenshots")));
    QVERIFY(image.save(QStringLiteral(QELMOR_BINARY_DIR "/screenshots/combo-open.png")));
    // The popup is closed before the window, which owns the combo box, goes out of scope.
    combo->hidePopup();
}

// Supplies main with a QApplication, which must exist before initTestCase uses qApp.
QTEST_MAIN(TstTheme)
#include "tst_theme.moc"
