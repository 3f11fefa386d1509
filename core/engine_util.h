#pragma once

// Constants and helpers shared by several of the engine's files (engine*.cpp); internal to them.

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace qelmor::engine_detail {

inline constexpr qint64 kLongAgo = -1000000;
inline constexpr int kSilenceSeconds = 180;

inline const QString kClientConf = QStringLiteral("client.conf");
inline const QString kStateJson = QStringLiteral("state.json");
inline const QString kPreviousJson = QStringLiteral("previous.json");
inline const QString kRuntimeJson = QStringLiteral("runtime.json");

inline QByteArray jsonBytes(const QJsonObject& o) {
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

inline QString vpnSilentText() {
    return QStringLiteral("No answer from the VPN server for %1 s").arg(kSilenceSeconds);
}

} // namespace qelmor::engine_detail
