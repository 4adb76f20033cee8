/*
 * Implements the crop window's geometry and output. Free helpers work in source pixels: they find
 * the starting square, fit the picture into kCropBox, clamp and wheel-resize the square, and build
 * the 256 x 256 bitmap by nearest-pixel sampling. The window stores the square in source pixels
 * and converts to screen pixels only when painting or dragging, through display_. Use photo builds
 * the bitmap, writes it to a temporary file in the data folder, hands that path to set_own_photo
 * and removes the file whether or not that worked.
 */
#include "dialogs/crop_window.h"

#include <unistd.h>

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QWheelEvent>
#include <algorithm>
#include <cstring>
#include <new>

#include "core/limits.h"
#include "dialogs/message_box.h"
#include "files/profile_photo.h"
#include "storage/files.h"
#include "storage/paths.h"
#include "ui/theme.h"

namespace {

// Smallest side the wheel can shrink the square to.
constexpr int kMinSide = 16;
// Side of the output bitmap; output pixels step through the square in increments of side / 256
// source pixels.
constexpr int kOutSide = 256;
constexpr size_t kBitmapHeaderBytes = 54;
constexpr const char* kTempFileName = "crop-temp.bmp";
constexpr int kWheelNotch = 120;  // angle units of one wheel notch

// Writes byte by byte, low byte first, so the header bytes do not depend on the host's byte order.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// For 640 x 480 the side is 480 and the corner (80, 0); an odd leftover rounds the corner toward
// the top left, so 641 x 480 also gives x 80.
CropSquare crop_initial_square(int width, int height) {
    const int side = std::min(width, height);
    return {(width - side) / 2, (height - side) / 2, side};
}

QRect crop_display_rect(int width, int height) {
    if (width < 1 || height < 1) return {};
    const int box_w = kCropBox.width();
    const int box_h = kCropBox.height();
    const int left = kCropBox.left();
    const int top = kCropBox.top();
    // For 640 x 480, dh = 480 * 456 / 640 = 342 fits, giving (12, 50, 456, 342); for 480 x 640, dh
    // = 608 is too tall, so dw = 313 and the result is (83, 12, 313, 418). The 64-bit product
    // keeps large pictures from overflowing.
    int dh = static_cast<int>(int64_t{height} * box_w / width);
    if (dh > box_h) {
        const int dw = static_cast<int>(int64_t{width} * box_h / height);
        const int l = (box_w - dw) / 2 + left;
        const int r = (box_w + dw) / 2 + left;
        return QRect(l, top, r - l, box_h);
    }
    const int t = (box_h - dh) / 2 + top;
    const int b = (box_h + dh) / 2 + top;
    return QRect(left, t, box_w, b - t);
}

void crop_clamp(CropSquare* s, int width, int height) {
    s->side = std::max(s->side, kMinSide);
    s->side = std::min(s->side, width);
    s->side = std::min(s->side, height);
    s->x = std::max(s->x, 0);
    s->y = std::max(s->y, 0);
    // Runs after the lower bounds and uses the final side, so the square ends flush with the right
    // or bottom edge instead of overhanging it.
    if (s->x + s->side > width) s->x = width - s->side;
    if (s->y + s->side > height) s->y = height - s->side;
}

void crop_wheel_step(CropSquare* s, int width, int height, bool toward_user) {
    // For a side of 200 the step is 21: shrinking gives 179 and moves the corner in by 10, which
    // keeps the centre within a pixel.
    const int step = s->side / 10 + 1;
    const int sign = toward_user ? 1 : -1;
    s->side += sign * step;
    s->x -= sign * (step / 2);
    s->y -= sign * (step / 2);
    crop_clamp(s, width, height);
}

bool crop_make_bitmap(const DecodedImage& source, const CropSquare& square,
                      std::unique_ptr<uint8_t[]>* out) {
    // nothrow, so a failed allocation returns false instead of throwing out of the slot.
    out->reset(new (std::nothrow) uint8_t[kCropBitmapBytes]);
    if (!*out) return false;
    uint8_t* b = out->get();
    std::memset(b, 0, kBitmapHeaderBytes);
    b[0] = 'B';
    b[1] = 'M';
    put32(b + 2, kCropBitmapBytes);
    put32(b + 10, kBitmapHeaderBytes);
    put32(b + 14, 40);
    put32(b + 18, kOutSide);
    put32(b + 22, static_cast<uint32_t>(-kOutSide));  // negative height: rows top-down
    put16(b + 26, 1);
    put16(b + 28, 32);
    const uint8_t* src = source.pixels.get();
    const size_t src_stride = static_cast<size_t>(source.width) * 4;
    uint8_t* dst = b + kBitmapHeaderBytes;
    for (int i = 0; i < kOutSide; ++i) {
        // Integer sampling: with a side of 512, output row i reads source row y + 2i. i * side /
        // 256 stays below side, so a clamped square never reads outside the picture.
        const size_t row = static_cast<size_t>(square.y + i * square.side / kOutSide);
        for (int j = 0; j < kOutSide; ++j, dst += 4) {
            const size_t column = static_cast<size_t>(square.x + j * square.side / kOutSide);
            std::memcpy(dst, src + row * src_stride + column * 4, 4);
        }
    }
    return true;
}

CropWindow::CropWindow(DecodedImage image, QWidget* settings_window)
    : QDialog(settings_window), image_(std::move(image)) {
    setObjectName(QStringLiteral("OrlixCrop"));
    setWindowTitle(QStringLiteral("Crop profile photo"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_DeleteOnClose);
    setFixedSize(496, 552);
    setCursor(Qt::SizeAllCursor);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base));
    setPalette(palette);
    setAutoFillBackground(true);

    square_ = crop_initial_square(image_.width, image_.height);
    display_ = crop_display_rect(image_.width, image_.height);

    usePhoto_ =
        create_child(new QPushButton(QStringLiteral("Use photo"), this), QRect(180, 470, 120, 34));
    usePhoto_->setCursor(Qt::ArrowCursor);
    connect(usePhoto_, &QPushButton::clicked, this, &CropWindow::usePhoto);
}

void CropWindow::usePhoto() {
    std::unique_ptr<uint8_t[]> bitmap;
    // Zeroed so that the unlink below runs only if data_file_path has written a path.
    char path[kPathCap] = {};
    // The && chain stops at the first failing step, so a failed allocation or path lookup skips
    // writing and set_own_photo.
    bool ok = crop_make_bitmap(image_, square_, &bitmap) &&
              data_file_path(kTempFileName, path, sizeof path) &&
              write_file_atomic(path, bitmap.get(), kCropBitmapBytes) && set_own_photo(path);
    // The bitmap is only a hand-over to set_own_photo; it never stays in the data folder.
    if (path[0]) unlink(path);
    bitmap.reset();
    if (ok) {
        close();
        return;
    }
    show_message_box(this, QMessageBox::Critical,
                     QStringLiteral("Could not save the profile photo."));
}

void CropWindow::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(kCropBox, Qt::black);
    // Recomputed on each paint, so the drag code below always divides by the rectangle that is
    // actually shown.
    display_ = crop_display_rect(image_.width, image_.height);
    draw_image(painter, image_, display_, false);

    if (image_.width > 0 && image_.height > 0) {
        const int dw = display_.width();
        const int dh = display_.height();
        // Scales source coordinates to the display: for a 640-wide picture shown 456 wide, x 80
        // becomes 12 + 57 = 69.
        const int l = display_.left() + square_.x * dw / image_.width;
        const int t = display_.top() + square_.y * dh / image_.height;
        const int r = display_.left() + (square_.x + square_.side) * dw / image_.width;
        const int b = display_.top() + (square_.y + square_.side) * dh / image_.height;
        painter.setPen(QPen(QColor(20, 230, 180), 3));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(QRect(l, t, r - l, b - t));
    }

    painter.setFont(small_font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(28, 441, 440, 24), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("Drag square. Mouse wheel changes size."));
}

void CropWindow::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QDialog::mousePressEvent(event);
    dragging_ = true;
    // Remembers where the drag started; moves are measured from here, so rounding does not add up
    // over many events.
    dragMouse_ = event->position().toPoint();
    dragX_ = square_.x;
    dragY_ = square_.y;
}

void CropWindow::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_ || display_.width() < 1 || display_.height() < 1) return;
    const QPoint at = event->position().toPoint();
    // Converts the mouse offset to source pixels: 10 screen pixels across a 456-wide display of a
    // 640-wide picture moves the square 14 pixels.
    square_.x = dragX_ + (at.x() - dragMouse_.x()) * image_.width / display_.width();
    square_.y = dragY_ + (at.y() - dragMouse_.y()) * image_.height / display_.height();
    crop_clamp(&square_, image_.width, image_.height);
    update();
}

void CropWindow::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) dragging_ = false;
    QDialog::mouseReleaseEvent(event);
}

void CropWindow::wheelEvent(QWheelEvent* event) {
    // One step per notch; a high-resolution wheel or touchpad sends notches in pieces.
    wheelRest_ += event->angleDelta().y();
    bool changed = false;
    for (; wheelRest_ >= kWheelNotch; wheelRest_ -= kWheelNotch, changed = true)
        crop_wheel_step(&square_, image_.width, image_.height, false);
    for (; wheelRest_ <= -kWheelNotch; wheelRest_ += kWheelNotch, changed = true)
        crop_wheel_step(&square_, image_.width, image_.height, true);
    if (changed) update();
    event->accept();
}
