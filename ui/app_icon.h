#pragma once
// The application icon (compiled-in PNGs at the usual sizes).

#include <QIcon>

QIcon appIcon();
