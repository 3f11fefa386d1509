#include "InstanceFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace instance {

namespace {

// Names tried in the shared temporary folder before giving up.
constexpr int kMaxNames = 100;
// How long a failed accept (no descriptors left) pauses the listener before it tries again.
constexpr int kAcceptPauseMs = 200;
// How long one connection may stay open: idle ones must not hold descriptors for good.
constexpr int kConnectionMs = 5000;

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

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

QString socketProblem(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return errorText(errno);
    if (!S_ISSOCK(st.st_mode))
        return QCoreApplication::translate("main", "not a socket");
    return {};
}

QString lockProblem(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode))
        return QCoreApplication::translate("main", "not a regular file");
    return {};
}

Listener::Listener(QObject* parent)
    : QObject(parent) {}

Listener::~Listener() {
    if (fd < 0)
        return;
    ::close(fd);
    // Removed only while it is still the socket this listener made.
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0 && quint64(st.st_ino) == inode)
        ::unlink(QFile::encodeName(path).constData());
}

bool Listener::listen(const QString& socketPath, QString* error) {
    const QByteArray name = QFile::encodeName(socketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(name.size()) >= sizeof address.sun_path) {
        *error = errorText(ENAMETOOLONG);
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    struct stat st {};
    if (::lstat(name.constData(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = QCoreApplication::translate("main", "not a socket");
            return false;
        }
        // Only the holder of the lock gets here: a socket there is stale.
        ::unlink(name.constData());
    }
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
        *error = errorText(errno);
        return false;
    }
    // Made 0700 from the start, so no other account can connect in between.
    const mode_t mask = ::umask(077);
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int bindError = errno;
    ::umask(mask);
    if (!bound || ::listen(s, 50) != 0) {
        *error = errorText(bound ? errno : bindError);
        ::close(s);
        return false;
    }
    if (::lstat(name.constData(), &st) == 0)
        inode = quint64(st.st_ino);
    fd = s;
    path = socketPath;
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] { acceptAll(); });
    pause = new QTimer(this);
    pause->setSingleShot(true);
    connect(pause, &QTimer::timeout, this, [this] { notifier->setEnabled(true); });
    return true;
}

void Listener::acceptAll() {
    for (;;) {
        const int connection = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
                return;
            // Out of descriptors or memory: the waiting connection would wake us at once
            // again, so wait a little before the next try; the socket stays.
            notifier->setEnabled(false);
            pause->start(kAcceptPauseMs);
            return;
        }
        auto* socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(connection)) {
            ::close(connection);
            delete socket;
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(kConnectionMs, socket, [socket] { socket->deleteLater(); });
        if (onConnection)
            onConnection(socket);
    }
}

} // namespace instance
