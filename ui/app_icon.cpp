/*
 * Builds the window and tray icons from compiled-in resources: appIcon gathers every file under
 * :/icons into one QIcon, and sharingIcon draws a rimmed dot onto a copy of each size that icon
 * offers.
 */
#include "ui/app_icon.h"

#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <algorithm>

namespace {

const QColor kSharingDot(220, 40, 48);
const QColor kSharingDotRim(255, 255, 255);

}  // namespace

QIcon appIcon() {
    // Every size the build compiled in (ui/CMakeLists.txt lists them once).
    QIcon icon;
    for (const QString& name : QDir(QStringLiteral(":/icons")).entryList(QDir::Files))
        icon.addFile(QStringLiteral(":/icons/") + name);
    return icon;
}

QIcon sharingIcon() {
    const QIcon base = appIcon();
    QIcon icon;
    for (const QSize& size : base.availableSizes()) {
        QPixmap pixmap = base.pixmap(size);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        // The dot spans half the side: a 32-pixel icon gets a 16-pixel dot with a 2-pixel rim,
        // inset by one pixel.
        const qreal d = size.width() * 0.5;
        const QRectF dot(size.width() - d, size.height() - d, d, d);
        p.setPen(QPen(kSharingDotRim, std::max<qreal>(1.0, d / 8)));
        p.setBrush(kSharingDot);
        p.drawEllipse(dot.adjusted(1, 1, -1, -1));
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}
