#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class LogStore;

// The support archive: README, the engine's diagnostics, the client's own information and the
// journal, with every secret the archive could carry hidden.
namespace diag {

// "qelmor-client-diag-<host>-<yyyyMMdd-HHmmss>.zip", offered in the save dialog.
QString defaultFileName();

// The whole archive; the caller writes it to its file.
QByteArray buildArchive(const QJsonObject& engine, const LogStore& log, const QJsonObject& app);

// One text with its secrets hidden: every line the configuration parser would take as a private
// or preshared key, every "PrivateKey=" or "PresharedKey=" value of 20 or more base64
// characters, and the user name and password of every URL.
QString maskSecrets(const QString& text);

} // namespace diag
