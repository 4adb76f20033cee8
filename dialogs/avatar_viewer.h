#pragma once
// The profile picture viewer (object name "OrlixAvatar"): a contact's photo shown large in a
// small resizable tool window that one click or Escape closes. At most one exists. Main thread.

#include <QWidget>

#include "files/image_codec.h"

class AvatarViewer : public QWidget {
    Q_OBJECT

  public:
    // Takes the decoded photo (which must hold pixels). Deletes itself when closed.
    AvatarViewer(DecodedImage image, QWidget* owner);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    DecodedImage image_;
};

// The ui_hooks().show_avatar entry: closes an open viewer, then shows the photo of hash (the
// contact's avatar hash) in a new one. A hash that is not 64 lower-case hexadecimal characters
// says "This contact has no profile photo."; a photo file that is missing or cannot be decoded
// opens nothing.
void show_profile_picture(QWidget* owner, const char* hash);
