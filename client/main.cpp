#include "LogStore.h"
#include "LogTab.h"
#include "Theme.h"

#include "core/version.h"

#include <QApplication>

// Until the main window exists: the journal tab in a window of its own.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
    QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
    QGuiApplication::setDesktopFileName(QStringLiteral("qelmor-client"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(qelmor::kVersion));
    theme::apply(app);
    LogStore store;
    LogTab tab(&store);
    tab.setWindowTitle(QStringLiteral("qelmor-client"));
    tab.resize(720, 480);
    tab.show();
    store.add(QStringLiteral("info"), QStringLiteral("app"),
              QStringLiteral("qelmor-client %1").arg(QCoreApplication::applicationVersion()));
    return app.exec();
}
