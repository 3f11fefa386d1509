/*
 * Wraps Qt's stock file choosers, message boxes and tray balloon, turning what the user did into a
 * path or a bool. The modal calls run a nested event loop, so the application's timers and signals
 * are still served before they return. Questions and plain messages share one helper; the box with
 * an extra button is built by hand because it may also carry a command field. Nothing is kept
 * between calls.
 */
#include "Dialogs.h"

#include "Theme.h"

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include <algorithm>

Dialogs::~Dialogs() = default;

QString Dialogs::openFileName(QWidget* parent, const QString& caption, const QString& folder,
                              const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, folder, filter);
}

QString Dialogs::saveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                              const QString& filter) {
    return QFileDialog::getSaveFileName(parent, caption, proposed, filter);
}

namespace {

// The texts name paths, programs and what servers said: a box never reads them as markup.
QMessageBox::StandardButton plainBox(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                     const QString& text, QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, title, text, buttons, parent);
    box.setTextFormat(Qt::PlainText);
    // NoButton matches no button of the box, so the default is then left to Qt.
    box.setDefaultButton(defaultButton);
    box.exec();
    // Esc or closing the window counts as the box's escape button: Cancel for confirm(), No for
    // ask(), so both give false.
    return box.standardButton(box.clickedButton());
}

} // namespace

bool Dialogs::confirm(QWidget* parent, const QString& title, const QString& text) {
    return plainBox(parent, QMessageBox::Question, title, text,
                    QMessageBox::Yes | QMessageBox::Cancel,
                    QMessageBox::Cancel) == QMessageBox::Yes;
}

bool Dialogs::ask(QWidget* parent, const QString& title, const QString& text) {
    return plainBox(parent, QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No,
                    QMessageBox::NoButton) == QMessageBox::Yes;
}

void Dialogs::message(QWidget* parent, Kind kind, const QString& title, const QString& text) {
    plainBox(parent, kind == Kind::Warning ? QMessageBox::Warning : QMessageBox::Information, title,
             text, QMessageBox::Ok, QMessageBox::NoButton);
}

bool Dialogs::messageWithButton(QWidget* parent, const QString& title, const QString& text,
                                const QString& button, const QString& command) {
    QMessageBox box(QMessageBox::Information, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* extra = box.addButton(button, QMessageBox::ActionRole);
    if (!command.isEmpty()) {
        // A read-only field never wraps: the command cannot break inside a file name.
        auto* line = new QLineEdit(command, &box);
        line->setObjectName(QStringLiteral("command"));
        line->setReadOnly(true);
        line->setFont(theme::mono(13, 400));
        // Measured after setFont(), as the width depends on it: a 500 pixel command gets 540, a
        // 1000 pixel one stops at 900 and scrolls.
        line->setMinimumWidth(
            std::min(QFontMetrics(line->font()).horizontalAdvance(command) + 40, 900));
        // Setting the text leaves the cursor at its end, which would hide the start of a long
        // command.
        line->setCursorPosition(0);
        // Between the text and the buttons, which take the last row of the box's grid.
        auto* grid = qobject_cast<QGridLayout*>(box.layout());
        auto* buttons = box.findChild<QDialogButtonBox*>();
        const int at = grid && buttons ? grid->indexOf(buttons) : -1;
        if (at >= 0) {
            int row, column, rows, columns;
            grid->getItemPosition(at, &row, &column, &rows, &columns);
            // With the buttons in row 2, the field takes row 2 across all columns and the buttons
            // return in row 3 with their old column and spans.
            grid->removeWidget(buttons);
            grid->addWidget(line, row, 0, 1, grid->columnCount());
            grid->addWidget(buttons, row + 1, column, rows, columns);
        }
    }
    box.exec();
    // Compared by pointer: an added button has no standard code of its own.
    return box.clickedButton() == extra;
}

// Does not go through plainBox(), so Qt detects the format itself and markup in the text is
// rendered.
void Dialogs::about(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::about(parent, title, text);
}

void Dialogs::notify(QSystemTrayIcon* tray, const QString& title, const QString& text,
                     QSystemTrayIcon::MessageIcon icon, int milliseconds) {
    tray->showMessage(title, text, icon, milliseconds);
}
