/*
 * Checks the journal tab against a real LogStore: how a stored entry turns into a coloured line of
 * text, what the Copy and Clear buttons touch, and when the view scrolls along. The store is built
 * anew before each test and data row, and handed to a LogTab that lives inside the test function.
 * Entries go in through the store's add() and are read back straight away from the QPlainTextEdit
 * found inside the tab, so the tests rely on the tab updating within the add() call.
 */
#include "LogTab.h"

#include "Theme.h"

#include <QApplication>
#include <QClipboard>
#include <QLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

namespace {

// One fixed time for all entries. The view leaves the year out and puts the day first, so this is
// expected as "19.12 07:10:51".
const QDateTime kTime(QDate(2026, 12, 19), QTime(7, 10, 51));

// Matches the exact label, so a renamed button gives nullptr. layoutAndView() checks for that;
// copyAndClear() passes the result straight to mouseClick().
QPushButton* button(QWidget* tab, const QString& text) {
    for (QPushButton* b : tab->findChildren<QPushButton*>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// The colour of the last fragment of a block: the message's.
QColor messageColour(const QTextBlock& block) {
    // Each valid fragment overwrites the one before, so the last one wins. A block without
    // fragments leaves the colour invalid, which equals none of the theme colours expected below.
    QColor colour;
    for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().isValid())
            colour = it.fragment().charFormat().foreground().color();
    return colour;
}

} // namespace

class TstLogTab : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void layoutAndView();
    void lines_data();
    void lines();
    void existingEntriesFirst();
    void copyAndClear();
    void followsOnlyAtBottom();

private:
    QTemporaryDir home;
    // Lent to each tab as a plain pointer. The tabs are locals of the test functions, so they are
    // gone before cleanup() resets the store.
    std::unique_ptr<LogStore> store;
};

void TstLogTab::initTestCase() {
    QVERIFY(home.isValid());
    // Has to be set before init() builds the first LogStore, so that a data folder looked up
    // through this variable lies in the temporary directory and not in the user's home.
    qputenv("XDG_DATA_HOME", home.filePath("share").toLocal8Bit());
    theme::apply(*qApp);
}

void TstLogTab::init() {
    store = std::make_unique<LogStore>();
}

void TstLogTab::cleanup() {
    // Copied first because the path goes away with the store. The file is removed after the store
    // is destroyed, and the next test then starts without old entries.
    const QString path = store->path;
    store.reset();
    QFile::remove(path);
}

void TstLogTab::layoutAndView() {
    LogTab tab(store.get());
    auto* view = tab.findChild<QPlainTextEdit*>();
    QVERIFY(view);
    QVERIFY(view->isReadOnly());
    QCOMPARE(view->maximumBlockCount(), 5000);
    QCOMPARE(view->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    // Together with WidgetWidth this also breaks a long word without spaces, such as a path, so no
    // line needs sideways scrolling.
    QCOMPARE(view->wordWrapMode(), QTextOption::WrapAtWordBoundaryOrAnywhere);
    QCOMPARE(view->font().pixelSize(), 12);
    for (const char* text : {"Copy", "Clear"}) {
        QPushButton* b = button(&tab, text);
        QVERIFY2(b, qPrintable(text));
        QCOMPARE(b->property("small").toBool(), true);
        QCOMPARE(b->cursor().shape(), Qt::PointingHandCursor);
    }
    QCOMPARE(tab.layout()->contentsMargins(), QMargins(16, 12, 16, 16));
    QCOMPARE(tab.layout()->spacing(), 12);
}

void TstLogTab::lines_data() {
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QColor>("colour");
    QTest::newRow("info") << "info"
                          << "engine"
                          << "Tunnel up" << kTime << "19.12 07:10:51 · engine · Tunnel up"
                          << theme::textHi;
    QTest::newRow("warn") << "warn"
                          << "network"
                          << "slow" << kTime << "19.12 07:10:51 · network · slow" << theme::warning;
    QTest::newRow("error") << "error"
                           << "app"
                           << "failed" << kTime << "19.12 07:10:51 · app · failed" << theme::danger;
    // A level other than the three above falls back to the colour of "info".
    QTest::newRow("other level") << "debug"
                                 << "engine"
                                 << "x" << kTime << "19.12 07:10:51 · engine · x" << theme::textHi;
    // Source and message must come out character for character: tags stay visible and "&amp;" is
    // not turned into "&".
    QTest::newRow("markup shown literally")
        << "info"
        << "<i>src</i>"
        << "<b>bold</b> & <a href='x'>link</a> &amp;" << kTime
        << "19.12 07:10:51 · <i>src</i> · <b>bold</b> & <a href='x'>link</a> &amp;"
        << theme::textHi;
    // Without a valid time the line begins at the first separator instead of showing a placeholder
    // date.
    QTest::newRow("invalid time shows none")
        << "info"
        << "engine"
        << "no time" << QDateTime() << "· engine · no time" << theme::textHi;
}

void TstLogTab::lines() {
    QFETCH(QString, level);
    QFETCH(QString, source);
    QFETCH(QString, message);
    QFETCH(QDateTime, time);
    QFETCH(QString, shown);
    QFETCH(QColor, colour);
    LogTab tab(store.get());
    auto* view = tab.findChild<QPlainTextEdit*>();
    store->add(level, source, message, time);
    // An empty document also counts one block, so this rules out a blank line before or after the
    // entry, and the text check below proves the entry is there. trimmed() leaves spaces at the
    // ends out of the comparison.
    QCOMPARE(view->blockCount(), 1);
    QCOMPARE(view->toPlainText().trimmed(), shown);
    QCOMPARE(messageColour(view->document()->firstBlock()), colour);
}

void TstLogTab::existingEntriesFirst() {
    store->add("info", "app", "one", kTime);
    store->add("info", "app", "two", kTime);
    // Two entries exist before the tab and one comes after, so the expected text covers both the
    // initial fill and the live update, in order and without duplicates.
    LogTab tab(store.get());
    store->add("info", "app", "three", kTime);
    auto* view = tab.findChild<QPlainTextEdit*>();
    QCOMPARE(view->toPlainText(), QString("19.12 07:10:51 · app · one\n19.12 07:10:51 · app · "
                                          "two\n19.12 07:10:51 · app · three"));
}

void TstLogTab::copyAndClear() {
    LogTab tab(store.get());
    auto* view = tab.findChild<QPlainTextEdit*>();
    store->add("info", "app", "old", kTime);
    QTest::mouseClick(button(&tab, "Copy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("19.12 07:10:51 · app · old"));

    QTest::mouseClick(button(&tab, "Clear"), Qt::LeftButton);
    QVERIFY(view->toPlainText().isEmpty());
    // An entry added after Clear must stand alone: neither the view nor the next Copy may bring
    // "old" back.
    store->add("warn", "engine", "new", kTime);
    QCOMPARE(view->toPlainText(), QString("19.12 07:10:51 · engine · new"));
    QTest::mouseClick(button(&tab, "Copy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("19.12 07:10:51 · engine · new"));
    // The store keeps everything.
    QCOMPARE(store->entries.size(), 2);
    QVERIFY(store->fileContents().contains("old"));
}

void TstLogTab::followsOnlyAtBottom() {
    LogTab tab(store.get());
    tab.resize(500, 300);
    tab.show();
    // The scroll range depends on the real size of the viewport, so the window has to be on screen
    // before the bar is read.
    QVERIFY(QTest::qWaitForWindowExposed(&tab));
    auto* view = tab.findChild<QPlainTextEdit*>();
    QScrollBar* bar = view->verticalScrollBar();
    for (int i = 0; i < 100; ++i)
        store->add("info", "app", QString("line %1").arg(i), kTime);
    // Guards the next check: with nothing to scroll, value and maximum would both be 0 and would
    // match without any following.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Scrolled up: new lines do not pull the view down.
    bar->setValue(10);
    // Kept to show that the 20 lines really made the document longer while the position stayed at
    // 10.
    const int max = bar->maximum();
    for (int i = 0; i < 20; ++i)
        store->add("info", "app", QString("more %1").arg(i), kTime);
    QVERIFY(bar->maximum() > max);
    QCOMPARE(bar->value(), 10);

    // Back at the bottom: it follows again.
    bar->setValue(bar->maximum());
    store->add("info", "app", "last", kTime);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(view->toPlainText().endsWith("· app · last"));
}

QTEST_MAIN(TstLogTab)
#include "tst_logtab.moc"
