#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

// Where one user's client keeps its single-instance lock and socket: a folder that only this user
// can write, so that no other account can create either of them first.
namespace instance {

// $XDG_RUNTIME_DIR when it is this user's and mode 0700; else the first of
// "<temp>/qelmor-client-<uid>", "…-1", "…-2", … that is, or can be made, such a folder. A name
// that another account holds is passed over, never used. Empty when none is found.
QString folder();

// True for a folder (not a link) owned by this user with mode 0700.
bool isPrivateFolder(const QString& path);

// "qelmor-client-<uid>" and "qelmor-client-<uid>.lock" inside folder.
QString socketPath(const QString& folder);
QString lockPath(const QString& folder);

// Why nothing at path can serve as the client's socket ("not a socket", "no such file"), or
// empty when a socket is there.
QString socketProblem(const QString& path);

// Why the lock file at path cannot be a lock ("not a regular file"), or empty.
QString lockProblem(const QString& path);

// The single-instance socket. Unlike QLocalServer, which closes and removes its socket for good
// when an accept fails, it pauses and keeps listening: a client out of descriptors stays
// reachable once some are free again. Only this user may connect (mode 0700).
class Listener : public QObject {
public:
    explicit Listener(QObject* parent = nullptr);
    ~Listener() override;

    // Replaces a socket file left behind, never anything else at path; false with the reason.
    bool listen(const QString& path, QString* error);
    // Each accepted connection, parented to the listener.
    std::function<void(QLocalSocket*)> onConnection;

private:
    void acceptAll();

    QString path;
    int fd = -1;
    quint64 inode = 0;
    QSocketNotifier* notifier = nullptr;
    QTimer* pause = nullptr;
};

} // namespace instance
