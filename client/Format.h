#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

// Engine numbers and texts as the client shows them.
namespace fmt {

QString metric(int value);
QString bytes(double n);
QString rate(double bytesPerSecond);
// A number from outside as a whole number: truncated, held to qint64's range, ifNaN for NaN.
qint64 clampedInt(double value, qint64 ifNaN);
QString ago(double ms);
QString seconds(qint64 s);
// Text from outside with its control characters (but line breaks and tabs) and its bidirectional
// controls as visible escapes ("\u202E"), so it can neither reorder nor break what surrounds it.
QString visible(const QString& text);
// The same for every string of a JSON value; keys stay as they are.
QJsonValue visible(const QJsonValue& value);
QJsonObject visible(const QJsonObject& object);
int boardNumber(const QString& prefix);
QString boardName(const QString& prefix);
// The user's text for a known engine or enrollment-server message; others come back unchanged.
QString engineText(const QString& message);

} // namespace fmt
