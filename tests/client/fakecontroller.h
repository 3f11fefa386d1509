/*
 * Replaces the engine link and the dialogs with recorders that a test can script, and builds
 * matching status objects. Commands pile up in sent while the fake runs, and the test answers by
 * calling emitEvent() or fail(). ScriptedDialogs returns preset answers at once and appends a line
 * to shown for each call, so one list gives the order of dialogs and notifications. statusFor()
 * makes a status for a state name, and allStates() lists the names to loop over.
 */
#pragma once

#include "Dialogs.h"
#include "EngineController.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QStringList>

#include <functional>

// An engine link that records what the window sends and lets the test play the engine.
class FakeController : public EngineController {
    Q_OBJECT
public:
    using EngineController::EngineController;

    // Emits nothing: a test that needs the engine to report after a start has to call emitEvent()
    // itself.
    void start() override {
        running = true;
        ++starts;
    }
    bool isRunning() const override { return running; }
    // A command sent before start(), or after a stop or failure, leaves no trace in sent.
    void send(const QJsonObject& command) override {
        if (running)
            sent << command;
    }
    // Only a stop that ends a running engine counts, so a repeated call leaves stops unchanged.
    void stopBlocking() override {
        if (running)
            ++stops;
        running = false;
    }
    QString kind() const override { return QStringLiteral("fake"); }

    void emitEvent(const QJsonObject& e) { emit event(e); }
    // The flag falls before the signal, so a directly connected slot already sees isRunning() as
    // false and may call start() again.
    void fail(const QString& reason, bool retry) {
        running = false;
        emit failed(reason, retry);
    }
    // Keeps one entry per sent command, in order; a command without a string "cmd" gives an empty
    // name, so the indexes still match sent.
    QStringList commandNames() const {
        QStringList names;
        for (const QJsonObject& c : sent)
            names << c.value(QStringLiteral("cmd")).toString();
        return names;
    }

    bool running = false;
    int starts = 0;
    int stops = 0;
    QList<QJsonObject> sent;
};

// Dialogs answered in advance; every dialog and notification is recorded as "kind|title|text".
class ScriptedDialogs : public Dialogs {
public:
    // The folder is kept apart in openFolder and is not part of the shown line.
    QString openFileName(QWidget*, const QString& caption, const QString& folder,
                         const QString&) override {
        shown << QStringLiteral("open|%1").arg(caption);
        openFolder = folder;
        return openAnswer;
    }
    QString saveFileName(QWidget*, const QString& caption, const QString& proposed,
                         const QString&) override {
        shown << QStringLiteral("save|%1|%2").arg(caption, proposed);
        return saveAnswer;
    }
    bool confirm(QWidget*, const QString& title, const QString& text) override {
        shown << QStringLiteral("confirm|%1|%2").arg(title, text);
        return yes;
    }
    // The line is recorded before onAsk runs and the answer is read after it, so the callback can
    // find the question in shown and can still change yes.
    bool ask(QWidget*, const QString& title, const QString& text) override {
        shown << QStringLiteral("ask|%1|%2").arg(title, text);
        // What happens while the question is open.
        if (onAsk)
            onAsk();
        return yes;
    }
    std::function<void()> onAsk;
    void message(QWidget*, Kind kind, const QString& title, const QString& text) override {
        shown << QStringLiteral("%1|%2|%3")
                     .arg(kind == Kind::Warning ? QStringLiteral("warning")
                                                : QStringLiteral("information"),
                          title, text);
    }
    // Recorded as "information", just like a plain message; what tells them apart is the extra
    // entry in commands. The button's label is not recorded.
    bool messageWithButton(QWidget*, const QString& title, const QString& text, const QString&,
                           const QString& command) override {
        shown << QStringLiteral("information|%1|%2").arg(title, text);
        commands << command;
        return false;
    }
    void about(QWidget*, const QString& title, const QString& text) override {
        shown << QStringLiteral("about|%1|%2").arg(title, text);
    }
    void notify(QSystemTrayIcon*, const QString& title, const QString& text,
                QSystemTrayIcon::MessageIcon icon, int ms) override {
        // The icon goes in as its enum number: a Warning shown for 5000 ms ends in "|2|5000".
        shown << QStringLiteral("notify|%1|%2|%3|%4").arg(title, text).arg(int(icon)).arg(ms);
    }

    QString openAnswer;
    QString openFolder;
    QString saveAnswer;
    bool yes = true;
    QStringList shown;
    QStringList commands; // of messages with a command line
};

// Small status objects of the engine, one per client state.
inline QJsonObject statusFor(const QString& state) {
    // The default for states without an enrolment of their own; "unbound" and "waiting" replace
    // the whole object, so number and endpoint vanish with it.
    QJsonObject enroll{{QStringLiteral("state"), QStringLiteral("enrolled")},
                       {QStringLiteral("number"), 201},
                       {QStringLiteral("endpoint"), QStringLiteral("hub.example:51820")}};
    QJsonObject status{{QStringLiteral("evt"), QStringLiteral("status")},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("connected"), state != QLatin1String("disconnected")},
                       {QStringLiteral("version"), QStringLiteral("0.2.3")}};
    // Both flags are true for "connected" alone; "connecting" has no branch below and differs from
    // it by these flags and the absent boards.
    QJsonObject wg{{QStringLiteral("up"), state == QLatin1String("connected")},
                   {QStringLiteral("vpnAlive"), state == QLatin1String("connected")}};
    if (state == QLatin1String("unbound"))
        enroll = QJsonObject{{QStringLiteral("state"), QStringLiteral("unenrolled")}};
    else if (state == QLatin1String("waiting"))
        enroll = QJsonObject{{QStringLiteral("state"), QStringLiteral("waiting")}};
    else if (state == QLatin1String("standby"))
        status.insert(QStringLiteral("standby"),
                      QJsonObject{{QStringLiteral("router"), 5},
                                  {QStringLiteral("gateway"), QStringLiteral("192.168.5.1")}});
    else if (state == QLatin1String("error"))
        wg.insert(QStringLiteral("error"), QStringLiteral("No handshake with the hub"));
    // Inserting stores a copy, so enroll and wg go in only after the branches above have changed
    // them.
    status.insert(QStringLiteral("enroll"), enroll);
    status.insert(QStringLiteral("wg"), wg);
    if (state == QLatin1String("connected"))
        status.insert(
            QStringLiteral("boards"),
            QJsonArray{QJsonObject{{QStringLiteral("prefix"), QStringLiteral("192.168.3.0/24")},
                                   {QStringLiteral("path"), QStringLiteral("vpn")}}});
    return status;
}

// Every name that statusFor() branches on is here, plus "connecting"; a new state needs adding in
// both places.
inline QStringList allStates() {
    return {QStringLiteral("unbound"), QStringLiteral("waiting"),    QStringLiteral("disconnected"),
            QStringLiteral("standby"), QStringLiteral("connecting"), QStringLiteral("connected"),
            QStringLiteral("error")};
}
