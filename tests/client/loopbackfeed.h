#pragma once

#include <QSettings>
#include <QString>

// The hub feed defaults to 10.0.0.1; a window that reaches a connected or standby status polls
// it, so every test that lets it poll points both URLs at a closed port on loopback first.
inline void pointFeedAtLoopback(QSettings& settings) {
    settings.setValue(QStringLiteral("network/url"),
                      QStringLiteral("http://127.0.0.1:9/api/client/network"));
    settings.setValue(QStringLiteral("boards/url"),
                      QStringLiteral("http://127.0.0.1:9/api/client/boards"));
}
