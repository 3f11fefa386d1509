#include "SafeSave.h"

#include <QSaveFile>

#include <unistd.h>

namespace safesave {

bool commit(QSaveFile& file, qint64 size) {
    // Some file systems place the data only at the sync, and report a full disk there.
    if (!file.isOpen() || !file.flush() || file.error() != QFileDevice::NoError ||
        file.size() != size || ::fdatasync(file.handle()) != 0) {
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
