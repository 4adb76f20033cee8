#pragma once
// The application icon of the window and the tray: the PNGs of ui/icon/, compiled in, the same
// artwork the package installs into the desktop's icon theme.

#include <QIcon>

QIcon appIcon();

// The tray's sign that this client shares its screen: the application icon with a red dot in its
// lower right quarter, the colour of a recording light.
QIcon sharingIcon();
