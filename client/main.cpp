#include "LogStore.h"
#include "Theme.h"

#include "core/version.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("QELMOR"));
    QCoreApplication::setApplicationName(QStringLiteral("qelmor-client"));
    QGuiApplication::setDesktopFileName(QStringLiteral("qelmor-client"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(qelmor::kVersion));
    theme::apply(app);
    LogStore store;
    return 0;
}
