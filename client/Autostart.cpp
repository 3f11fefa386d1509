#include "Autostart.h"

#include "SafeSave.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

namespace autostart {

namespace {

QString entryPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/autostart/qelmor-client.desktop");
}

} // namespace

QString execArgument(const QString& programPath) {
    // Inside a quoted argument ", `, $ and \ take a backslash; % is a field code unless doubled.
    QString quoted;
    for (QChar c : programPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%')
            quoted += u'%';
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // The Exec value is a string value, whose own escapes come on top.
    QString value;
    for (QChar c : quoted) {
        if (c == u'\\')
            value += QStringLiteral("\\\\");
        else if (c == u'\n')
            value += QStringLiteral("\\n");
        else if (c == u'\r')
            value += QStringLiteral("\\r");
        else if (c == u'\t')
            value += QStringLiteral("\\t");
        else
            value += c;
    }
    return value;
}

QString entryText(const QString& programPath) {
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=QELMOR Client\n"
                          "Name[ru]=Клиент QELMOR\n"
                          "Exec=%1 --minimized\n"
                          "Icon=qelmor-client\n"
                          "X-GNOME-Autostart-enabled=true\n"
                          "X-GNOME-Autostart-Delay=5\n")
        .arg(execArgument(programPath));
}

bool followProgram() {
    QFile file(entryPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // An entry is a few lines; anything far larger is no entry of ours to read whole.
    const QByteArray text = file.read(65536);
    const QByteArray exec =
        "Exec=" + execArgument(QCoreApplication::applicationFilePath()).toUtf8();
    for (const QByteArray& line : text.split('\n')) {
        if (!line.startsWith("Exec="))
            continue;
        if (line == exec || line.startsWith(exec + ' '))
            return false;
        break;
    }
    return setEnabled(true);
}

bool isEnabled() {
    return QFileInfo::exists(entryPath());
}

bool setEnabled(bool enabled) {
    const QString path = entryPath();
    if (!enabled)
        return !QFileInfo::exists(path) || QFile::remove(path);
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Saved whole or not at all: a half-written entry would count as enabled.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    return safesave::writeAndCommit(file,
                                    entryText(QCoreApplication::applicationFilePath()).toUtf8());
}

} // namespace autostart
