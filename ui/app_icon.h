#pragma once
// The application icon of the window and the tray: the PNGs of ui/icon/, compiled in, the same
// artwork the package installs into the desktop's icon theme.

#include <QIcon>

QIcon appIcon();
