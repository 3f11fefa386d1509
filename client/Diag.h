#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class LogStore;
class QIODevice;

// The support archive: README, the engine's diagnostics, the client's own information and the
// journal, with every secret the archive could carry hidden.
namespace diag {

// "qelmor-client-diag-<host>-<yyyyMMdd-HHmmss>.zip", offered in the save dialog.
QString defaultFileName();

// The whole archive in memory.
QByteArray buildArchive(const QJsonObject& engine, const LogStore& log, const QJsonObject& app);
// The archive written to a device member by member; false when a write failed.
bool writeArchive(QIODevice* out, const QJsonObject& engine, const LogStore& log,
                  const QJsonObject& app);
// The archive saved at path, owner-only, replacing an older file only once every byte of the
// new one is on the disk.
bool saveArchive(const QString& path, const QJsonObject& engine, const LogStore& log,
                 const QJsonObject& app);

// One text with its secrets hidden: every line the configuration parser would take as a private
// or preshared key, whatever else reads as a key (but a public key named as such), every
// "PrivateKey=" or "PresharedKey=" value of 20 or more base64 characters, and the user name and
// password of every URL.
QString maskSecrets(const QString& text);
// Every string of an object masked, member names included.
QJsonObject maskJson(const QJsonObject& object);

} // namespace diag
