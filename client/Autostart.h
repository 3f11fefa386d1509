#pragma once

#include <QString>

// The user's XDG autostart entry that starts the client minimised at login.
namespace autostart {

bool isEnabled();
// Creates or removes the entry; true on success.
bool setEnabled(bool enabled);
// An entry that starts another program (a build tree's, a moved one) is written again for this
// one; an absent entry stays absent. True when the entry was rewritten.
bool followProgram();

// The entry's full text for a client at programPath.
QString entryText(const QString& programPath);
// programPath as one quoted argument of an Exec line, escaped for a desktop-entry string value.
QString execArgument(const QString& programPath);

} // namespace autostart
