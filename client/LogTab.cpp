/*
 * Shows the journal as coloured text. The constructor builds the view and its buttons, then
 * replays the stored entries through the same method that later receives each new one from the
 * store's signal. Display limits and clearing act on the view alone, so it can hold less than the
 * store.
 */
#include "LogTab.h"

#include "Theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextOption>
#include <QVBoxLayout>

LogTab::LogTab(LogStore* store, QWidget* parent)
    : QWidget(parent)
    , store(store)
    , view(new QPlainTextEdit(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 16);
    layout->setSpacing(12);

    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    auto* copy = new QPushButton(tr("Copy"), this);
    auto* clear = new QPushButton(tr("Clear"), this);
    for (QPushButton* button : {copy, clear}) {
        button->setProperty("small", true);
        button->setCursor(Qt::PointingHandCursor);
        row->addWidget(button);
    }
    layout->addLayout(row);

    view->setReadOnly(true);
    view->setFont(theme::mono(12, 400));
    // The same limit as the store's list; beyond it the view drops its oldest lines.
    view->setMaximumBlockCount(LogStore::kMaxEntries);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->addWidget(view, 1);

    connect(copy, &QPushButton::clicked, this,
            [this] { QGuiApplication::clipboard()->setText(view->toPlainText()); });
    // Only the view forgets: the store and the file keep everything.
    connect(clear, &QPushButton::clicked, view, &QPlainTextEdit::clear);

    connect(store, &LogStore::added, this, &LogTab::append);
    for (const LogEntry& entry : store->entries)
        append(entry);
}

void LogTab::append(const LogEntry& entry) {
    // Levels other than "error" and "warn" keep the normal text colour.
    QColor colour = theme::textHi;
    if (entry.level == QLatin1String("error"))
        colour = theme::danger;
    else if (entry.level == QLatin1String("warn"))
        colour = theme::warning;
    const QString separator =
        QStringLiteral(" <span style='color:%1'>·</span> ").arg(theme::textLo.name());

    QScrollBar* bar = view->verticalScrollBar();
    // Must be read before the append, which raises the maximum and would make a view at the bottom
    // look scrolled up.
    const bool atBottom = bar->value() == bar->maximum();
    // Source and message are escaped, so that markup characters in them appear as text. The
    // multi-argument arg() also leaves a marker such as %1 inside a message unfilled.
    view->appendHtml(
        QStringLiteral("<span style='color:%1'>%2</span>%3<span style='color:%1'>%4</span>%3"
                       "<span style='color:%5'>%6</span>")
            .arg(theme::textMid.name(), entry.time.toString(QStringLiteral("dd.MM HH:mm:ss")),
                 separator, entry.source.toHtmlEscaped(), colour.name(),
                 entry.message.toHtmlEscaped()));
    // Follow new lines only while the user is at the bottom.
    if (atBottom)
        bar->setValue(bar->maximum());
}
