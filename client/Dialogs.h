#pragma once

#include <QString>
#include <QSystemTrayIcon>

class QWidget;

// Every modal dialog and tray notification of the main window, so that a test can answer and
// watch them.
class Dialogs {
public:
    enum class Kind { Information, Warning };

    virtual ~Dialogs();

    // Empty when cancelled.
    virtual QString openFileName(QWidget* parent, const QString& caption, const QString& folder,
                                 const QString& filter);
    virtual QString saveFileName(QWidget* parent, const QString& caption, const QString& proposed,
                                 const QString& filter);
    // Yes and Cancel with Cancel the default; true for Yes.
    virtual bool confirm(QWidget* parent, const QString& title, const QString& text);
    // Yes and No; true for Yes.
    virtual bool ask(QWidget* parent, const QString& title, const QString& text);
    virtual void message(QWidget* parent, Kind kind, const QString& title, const QString& text);
    // Ok plus one extra button; true when the extra button was clicked. A command, when given,
    // stands under the text on a line of its own that is selected and copied whole.
    virtual bool messageWithButton(QWidget* parent, const QString& title, const QString& text,
                                   const QString& button, const QString& command = QString());
    virtual void about(QWidget* parent, const QString& title, const QString& text);
    // A tray notification.
    virtual void notify(QSystemTrayIcon* tray, const QString& title, const QString& text,
                        QSystemTrayIcon::MessageIcon icon, int milliseconds);
};
