#pragma once

#include <QString>

// Engine numbers and texts as the client shows them.
namespace fmt {

QString metric(int value);
QString bytes(double n);
QString rate(double bytesPerSecond);
QString ago(double ms);
QString seconds(qint64 s);
int boardNumber(const QString& prefix);
QString boardName(const QString& prefix);
// The user's text for a known engine or enrollment-server message; others come back unchanged.
QString engineText(const QString& message);

} // namespace fmt
