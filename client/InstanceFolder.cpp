#include "InstanceFolder.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

namespace instance {

namespace {

// Names tried in the shared temporary folder before giving up.
constexpr int kMaxNames = 100;

QString baseName() {
    return QStringLiteral("qelmor-client-%1").arg(getuid());
}

} // namespace

bool isPrivateFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == getuid() && (st.st_mode & 07777) == 0700;
}

QString folder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && isPrivateFolder(runtime))
        return runtime;
    const QString base = QDir(QDir::tempPath()).filePath(baseName());
    for (int n = 0; n < kMaxNames; ++n) {
        const QString name = n == 0 ? base : QStringLiteral("%1-%2").arg(base).arg(n);
        const QByteArray path = QFile::encodeName(name);
        // The umask may leave less than 0700; a folder just made is ours to widen to it.
        if (::mkdir(path.constData(), 0700) == 0)
            ::chmod(path.constData(), 0700);
        if (isPrivateFolder(name))
            return name;
    }
    return {};
}

QString socketPath(const QString& folder) {
    return QDir(folder).filePath(baseName());
}

QString lockPath(const QString& folder) {
    return QDir(folder).filePath(baseName() + QStringLiteral(".lock"));
}

} // namespace instance
