#pragma once

#include <QWidget>

// Whether a view is out of the user's sight, so that it may keep its inputs for the moment it is
// shown: a hidden page of a shown window, or any hidden view of a window that lives on in the
// tray. A view whose window was never shown and has no tray to live in (a command-line archive,
// a test) stays up to date, since it is read without being shown.
namespace sight {

inline bool outOfSight(const QWidget* view, bool windowInTray) {
    return !view->isVisible() && (windowInTray || view->window()->isVisible());
}

} // namespace sight
