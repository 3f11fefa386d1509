#pragma once

#include <QString>

// Where one user's client keeps its single-instance lock and socket: a folder that only this user
// can write, so that no other account can create either of them first.
namespace instance {

// $XDG_RUNTIME_DIR when it is this user's and mode 0700; else the first of
// "<temp>/qelmor-client-<uid>", "…-1", "…-2", … that is, or can be made, such a folder. A name
// that another account holds is passed over, never used. Empty when none is found.
QString folder();

// True for a folder (not a link) owned by this user with mode 0700.
bool isPrivateFolder(const QString& path);

// "qelmor-client-<uid>" and "qelmor-client-<uid>.lock" inside folder.
QString socketPath(const QString& folder);
QString lockPath(const QString& folder);

} // namespace instance
