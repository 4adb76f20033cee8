#pragma once
// The crop-photo window (object name "OrlixCrop"): the chosen picture fitted into a box with a
// square frame that the mouse drags and the wheel resizes; "Use photo" cuts the square out,
// scales it to 256 x 256 and makes it the own profile photo. Modal over the settings window that
// opens it; main thread only.

#include <QDialog>
#include <QRect>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "files/image_codec.h"

class QPushButton;

// The crop square in source pixels: top-left corner and side.
struct CropSquare {
    int x = 0;
    int y = 0;
    int side = 0;
};

// The box the picture is fitted into, in window coordinates.
constexpr QRect kCropBox(12, 12, 456, 418);

// The largest centred square of a width x height picture.
CropSquare crop_initial_square(int width, int height);

// Where a width x height picture is drawn: the full box width when the scaled height fits the
// box, else the full box height, centred the other way (integer divisions toward zero).
QRect crop_display_rect(int width, int height);

// Keeps the square inside the picture: side at least 16, then at most the shorter picture side
// (so a picture below 16 pixels gets a smaller square), x and y not below 0, and the square
// moved back inside at the right and bottom.
void crop_clamp(CropSquare* square, int width, int height);

// One wheel step: the side shrinks (toward_user false, the wheel turned away) or grows by
// side / 10 + 1, the corner moves by half of that the other way so that the centre stays, then
// the square is clamped.
void crop_wheel_step(CropSquare* square, int width, int height, bool toward_user);

// "crop-temp.bmp": a 32-bit top-down Windows bitmap of 256 x 256 (54-byte header, 262198 bytes
// in all) whose pixel (row i, column j) is the source pixel at (x + j * side / 256,
// y + i * side / 256). False when the memory cannot be had.
constexpr size_t kCropBitmapBytes = 262198;
bool crop_make_bitmap(const DecodedImage& source, const CropSquare& square,
                      std::unique_ptr<uint8_t[]>* out);

class CropWindow : public QDialog {
    Q_OBJECT

  public:
    // Takes the decoded picture (which must hold pixels) and starts with the largest centred
    // square. Deletes itself when closed.
    CropWindow(DecodedImage image, QWidget* settings_window);

    const CropSquare& square() const { return square_; }
    const QRect& displayRect() const { return display_; }
    QPushButton* usePhotoButton() const { return usePhoto_; }

  public slots:
    // Writes "crop-temp.bmp" to the data folder, hands it to set_own_photo and deletes it again;
    // closes on success, otherwise says "Could not save the profile photo." and stays open.
    void usePhoto();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    DecodedImage image_;
    CropSquare square_;
    QRect display_;
    bool dragging_ = false;
    QPoint dragMouse_;
    int dragX_ = 0;
    int dragY_ = 0;
    int wheelRest_ = 0;  // wheel angle not yet turned into a step (high-resolution wheels)
    QPushButton* usePhoto_ = nullptr;
};
