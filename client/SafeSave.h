#pragma once

#include <QByteArray>

class QFileDevice;
class QSaveFile;

// Saving a file so that a full disk never passes for success: Qt 6.4's QSaveFile::commit() does
// not check its final flush, so a write smaller than Qt's buffer fails unseen and an empty file
// replaces the old one.
namespace safesave {

// Flushes, checks that the open file holds exactly size bytes and syncs it: true only when every
// byte is on the disk.
bool onDisk(QFileDevice& file, qint64 size);

// Flushes, checks that the file holds exactly size bytes, then commits; otherwise the writing is
// cancelled and the old file stays. True only when the new file is in place whole.
bool commit(QSaveFile& file, qint64 size);

// Writes data whole into an open file and commits it as above.
bool writeAndCommit(QSaveFile& file, const QByteArray& data);

} // namespace safesave
