#include "ui/app_icon.h"

#include <QDir>

QIcon appIcon() {
    // Every size the build compiled in (ui/CMakeLists.txt lists them once).
    QIcon icon;
    for (const QString& name : QDir(QStringLiteral(":/icons")).entryList(QDir::Files))
        icon.addFile(QStringLiteral(":/icons/") + name);
    return icon;
}
