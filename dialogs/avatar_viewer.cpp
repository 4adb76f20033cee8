/*
 * Shows a contact's profile photo large in a tool window that deletes itself on close. A QPointer
 * holds the single open viewer and becomes null once the widget is deleted, so
 * show_profile_picture can delete a previous viewer before it opens a new one. Painting fills
 * black and stretches the photo into a centred square.
 */
#include "dialogs/avatar_viewer.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <algorithm>

#include "core/limits.h"
#include "core/util.h"
#include "dialogs/message_box.h"
#include "files/profile_photo.h"
#include "ui/theme.h"

namespace {

// The open viewer, if any; it becomes null when the viewer deletes itself on close.
QPointer<AvatarViewer> g_viewer;

}  // namespace

AvatarViewer::AvatarViewer(DecodedImage image, QWidget* owner)
    : QWidget(owner, Qt::Tool), image_(std::move(image)) {
    setObjectName(QStringLiteral("OrlixAvatar"));
    setWindowTitle(QStringLiteral("Profile photo - click or Escape to close"));
    setAttribute(Qt::WA_DeleteOnClose);
    // Every pixel is painted; nothing to clear first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::ArrowCursor);
    resize(460, 490);
}

void AvatarViewer::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    const int w = width();
    const int h = height();
    // At the starting size of 460 × 490 the side is 412, drawn at (24, 39).
    const int side = std::min(w, h) - 48;
    if (side < 1) return;
    // A photo that is not square is stretched into the square.
    draw_image(painter, image_, QRect((w - side) / 2, (h - side) / 2, side, side), false);
}

void AvatarViewer::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) close();
}

void AvatarViewer::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

void show_profile_picture(QWidget* owner, const char* hash) {
    // Deleting a null pointer does nothing.
    delete g_viewer.data();
    if (!is_hex_id(hash, 64)) {
        show_message_box(owner, QMessageBox::NoIcon,
                         QStringLiteral("This contact has no profile photo."));
        return;
    }
    char path[kPathCap];
    DecodedImage image;
    // A missing or undecodable photo opens no viewer and shows no message.
    if (!avatar_file_path(hash, path, sizeof path) || !image_decode(path, &image)) return;
    g_viewer = new AvatarViewer(std::move(image), owner);
    g_viewer->show();
}
