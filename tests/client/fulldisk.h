#pragma once

#include "support/testsupport.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

// A small tmpfs mounted on a folder and then filled to the last byte, so that every later write
// there meets a full disk. Only inside the private mount namespace that support/in-netns.sh gives
// a root test: the mount never reaches the machine's own.
class FullDisk {
public:
    ~FullDisk() {
        if (!m_target.isEmpty())
            umount2(m_target.constData(), MNT_DETACH);
    }

    // Empty when a full disk can be made here, else why not.
    static QString unavailable() {
        if (!testsupport::isRoot())
            return QStringLiteral("a full disk needs root (a tmpfs of its own)");
        if (!testsupport::inPrivateNetns())
            return QStringLiteral("a full disk is made only in the namespace of in-netns.sh");
        QFile f(QStringLiteral("/proc/self/mountinfo"));
        if (!f.open(QIODevice::ReadOnly) || f.readAll().contains(" shared:"))
            return QStringLiteral("mounts here would reach another namespace");
        return {};
    }

    // Mounts the tmpfs on dir (made when missing).
    bool mount(const QString& dir, QString* why) {
        QDir().mkpath(dir);
        const QByteArray target = QFile::encodeName(dir);
        if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
            *why = QStringLiteral("mount: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        m_target = target;
        return true;
    }

    // Fills what is left with one file of its own.
    bool fill(QString* why) {
        const QByteArray path = m_target + "/.filler";
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = QStringLiteral("open filler: %1").arg(QString::fromLocal8Bit(strerror(errno)));
            return false;
        }
        const QByteArray block(4096, 'f');
        int rounds = 0;
        // At most 1 MiB in 4 KiB blocks, and then byte by byte into the last page.
        while (rounds++ < 1024 && ::write(fd, block.constData(), block.size()) > 0) {
        }
        while (rounds++ < 1024 + 4096 && ::write(fd, block.constData(), 1) > 0) {
        }
        const bool full = ::write(fd, block.constData(), 1) < 0 && errno == ENOSPC;
        ::close(fd);
        if (!full)
            *why = QStringLiteral("the tmpfs did not fill up");
        return full;
    }

private:
    QByteArray m_target;
};
