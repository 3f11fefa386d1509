#include "SafeSave.h"

#include <QSaveFile>

#include <unistd.h>

namespace safesave {

bool onDisk(QFileDevice& file, qint64 size) {
    // Some file systems place the data only at the sync, and report a full disk there.
    return file.isOpen() && file.flush() && file.error() == QFileDevice::NoError &&
           file.size() == size && ::fdatasync(file.handle()) == 0;
}

bool commit(QSaveFile& file, qint64 size) {
    if (!onDisk(file, size)) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return file.commit();
}

bool writeAndCommit(QSaveFile& file, const QByteArray& data) {
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        file.commit();
        return false;
    }
    return commit(file, data.size());
}

} // namespace safesave
