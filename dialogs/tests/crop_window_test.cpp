// The crop window: fitting, the initial square, wheel and drag with clamping, the bitmap handed
// to set_own_photo, and what "Use photo" leaves behind when it works and when it fails.
#include "dialogs/crop_window.h"

#include <sys/stat.h>

#include <QPushButton>
#include <QTest>
#include <QWheelEvent>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>

#include "dialogs/settings_window.h"
#include "dialogs/tests/dialog_fixture.h"
#include "files/profile_photo.h"

// Found by argument lookup from the assertions (CropSquare lives outside any namespace).
inline bool operator==(const CropSquare& a, const CropSquare& b) {
    // Needed by EXPECT_EQ on CropSquare values.
    return a.x == b.x && a.y == b.y && a.side == b.side;
}

// Lets failure messages and SCOPED_TRACE print a square.
inline std::ostream& operator<<(std::ostream& os, const CropSquare& s) {
    return os << "(" << s.x << ", " << s.y << ", side " << s.side << ")";
}

namespace {

// A picture whose columns left of split are red and the rest blue.
QImage two_colour_picture(int width, int height, int split) {
    // Fills the picture blue, then paints columns 0 to split - 1 red.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < split; ++x) image.setPixel(x, y, qRgb(255, 0, 0));
    return image;
}

// Four bytes per pixel, row by row: x, y, x ^ y and 255, each truncated to a byte. A sample taken
// from the wrong place therefore usually differs from the expected one.
DecodedImage decoded(int width, int height) {
    DecodedImage image;
    image.width = width;
    image.height = height;
    image.pixels.reset(new uint8_t[static_cast<size_t>(width) * height * 4]);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = image.pixels.get() + (static_cast<size_t>(y) * width + x) * 4;
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = static_cast<uint8_t>(x ^ y);
            p[3] = 255;
        }
    return image;
}

// Reads a little-endian 32-bit value. The top byte is widened to uint32_t first so that shifting
// it by 24 cannot reach the sign bit of an int.
uint32_t le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

class CropWindowTest : public DialogTest {
  protected:
    // Opens the settings window and, through it, the crop window for a picture file.
    CropWindow* cropFor(const QImage& picture) {
        // The crop window is a child of the settings window, so findChild returns null when none
        // opened.
        writePicture(dir.file("picked.png"), picture);
        open_settings_window(main.get());
        settings_window()->cropPhoto(QString::fromStdString(dir.file("picked.png")));
        return settings_window()->findChild<CropWindow*>();
    }
    // Sends an angle delta of (0, delta) synchronously. Positive values turn away from the user
    // and 120 is one notch.
    static void wheel(QWidget* w, int delta) {
        QWheelEvent event(QPointF(200, 200), QPointF(200, 200), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &event);
    }
    // Reads own_avatar under the application lock.
    std::string ownAvatar() {
        AppLock g(g_app.lock);
        return g_app.own_avatar;
    }
};

// For 640 by 480, the square takes the full height of 480 and is centred at x = (640 - 480) / 2 =
// 80. Equal minimum and maximum sizes make the window 496 by 552 and fixed. Escape closes only the
// crop window.
TEST_F(CropWindowTest, ChoosingA640x480PictureStartsWithTheCentredSquare) {
    CropWindow* crop = cropFor(two_colour_picture(640, 480, 320));
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(crop->objectName(), "OrlixCrop");
    EXPECT_EQ(crop->windowTitle(), "Crop profile photo");
    EXPECT_EQ(crop->minimumSize(), QSize(496, 552));
    EXPECT_EQ(crop->maximumSize(), QSize(496, 552));
    EXPECT_EQ(crop->windowModality(), Qt::WindowModal);
    EXPECT_EQ(crop->square(), (CropSquare{80, 0, 480}));
    EXPECT_EQ(crop->usePhotoButton()->geometry(), QRect(180, 470, 120, 34));

    QTest::keyClick(crop, Qt::Key_Escape);
    flush();
    EXPECT_EQ(settings_window()->findChild<CropWindow*>(), nullptr);
    EXPECT_NE(settings_window(), nullptr) << "the settings window stays";
}

TEST_F(CropWindowTest, AnUnreadablePictureSaysSoAndOpensNoCropWindow) {
    write_file_bytes(dir.file("broken.png"), "\x89PNG\r\n\x1a\nnot really");
    open_settings_window(main.get());
    settings_window()->cropPhoto(QString::fromStdString(dir.file("broken.png")));
    EXPECT_EQ(settings_window()->findChild<CropWindow*>(), nullptr);
    ASSERT_EQ(boxes().size(), 1u);
    EXPECT_EQ(boxes()[0]->text(), "Could not open that image.");
    EXPECT_EQ(boxes()[0]->icon(), QMessageBox::Critical);
}

// The picture fits a 456 by 418 box at (12, 12) with its shape kept. For example, 640 by 480
// scales by 0.7125 to 456 by 342, at y = 12 + (418 - 342) / 2 = 50, and 10 by 10 is enlarged to
// 418 square at x = 31. The square is the shorter side, centred, so 456 by 418 gives x = 19.
TEST_F(CropWindowTest, PictureFitsTheBoxAndTheSquareIsTheLargestCentredOne) {
    const struct {
        int width, height;
        QRect shown;
        CropSquare square;
    } cases[] = {
        {640, 480, QRect(12, 50, 456, 342), {80, 0, 480}},
        {2000, 1000, QRect(12, 107, 456, 228), {500, 0, 1000}},
        {480, 640, QRect(83, 12, 313, 418), {0, 80, 480}},
        {10, 10, QRect(31, 12, 418, 418), {0, 0, 10}},
        {456, 418, QRect(12, 12, 456, 418), {19, 0, 418}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(crop_display_rect(c.width, c.height), c.shown);
        EXPECT_EQ(crop_initial_square(c.width, c.height), c.square);
    }
}

// Each notch changes the side by side / 10 + 1 and moves the corner by half of that. For 480 the
// step is 49, giving 431 at (80 + 24, 0 + 24). Half notches add up, so two of 60 make one step.
TEST_F(CropWindowTest, WheelStepsKeepTheCentreAndTheLimits) {
    CropWindow* crop = cropFor(two_colour_picture(640, 480, 320));
    ASSERT_NE(crop, nullptr);
    wheel(crop, 120);  // away from the user: smaller by 480 / 10 + 1 = 49
    EXPECT_EQ(crop->square(), (CropSquare{104, 24, 431}));
    wheel(crop, 60);  // half a notch does nothing yet
    EXPECT_EQ(crop->square().side, 431);
    wheel(crop, 60);
    EXPECT_EQ(crop->square(), (CropSquare{126, 46, 387}));
    wheel(crop, -240);                    // two steps toward the user
    EXPECT_EQ(crop->square().side, 469);  // 387 + 39 + 43
    for (int i = 0; i < 5; ++i) wheel(crop, -120);
    EXPECT_EQ(crop->square().side, 480) << "growth stops at the shorter side";
    for (int i = 0; i < 60; ++i) wheel(crop, 120);
    EXPECT_EQ(crop->square().side, 16) << "16 pixels at least";

    const struct {
        int width, height;
        CropSquare start;
        bool toward_user;
        CropSquare end;
    } cases[] = {
        {640, 480, {100, 100, 16}, false, {101, 101, 16}},
        {640, 480, {0, 0, 100}, true, {0, 0, 111}},  // held inside at the top left
        {640, 480, {600, 440, 40}, true, {595, 435, 45}},
        {640, 480, {590, 430, 50}, true, {584, 424, 56}},
        {10, 10, {0, 0, 10}, false, {0, 0, 10}},  // smaller than 16: the whole picture
        {10, 30, {0, 10, 10}, true, {0, 9, 10}},  // the corner moved, the side held
    };
    for (const auto& c : cases) {
        CropSquare s = c.start;
        crop_wheel_step(&s, c.width, c.height, c.toward_user);
        EXPECT_EQ(s, c.end) << c.start << (c.toward_user ? " grown" : " shrunk");
    }
}

TEST_F(CropWindowTest, DraggingMovesTheSquareUntilItTouchesAnEdge) {
    const struct {
        QPoint move;  // mouse movement from the press
        CropSquare square;
    } cases[] = {
        {{10, 0}, {94, 0, 480}},  // 10 display pixels are 10 * 640 / 456 = 14 picture pixels
        {{400, 50}, {160, 0, 480}},
        {{-400, -50}, {0, 0, 480}},
    };
    for (const auto& c : cases) {
        CropWindow* crop = cropFor(two_colour_picture(640, 480, 320));
        ASSERT_NE(crop, nullptr);
        const QPoint from(240, 220);
        QTest::mousePress(crop, Qt::LeftButton, {}, from);
        QTest::mouseMove(crop, from + c.move / 2);
        QTest::mouseMove(crop, from + c.move);
        QTest::mouseRelease(crop, Qt::LeftButton, {}, from + c.move);
        EXPECT_EQ(crop->square(), c.square) << c.move.x() << ", " << c.move.y();
        // After the release, moving the mouse no longer moves the square.
        QTest::mouseMove(crop, from);  // released: no longer dragging
        EXPECT_EQ(crop->square(), c.square);
        crop->close();
        flush();
    }
}

// 54 header bytes plus 256 x 256 x 4 pixel bytes make 262198 in all. The pixels start at offset
// 54, the info header is 40 bytes, and a height of -256 stores rows top down. The bitmap has one
// plane and 32 bits per pixel, and the remaining header bytes are zero. Output pixel (i, j) copies
// source pixel (x + j * side / 256, y + i * side / 256) byte for byte, so the 10 by 10 case
// repeats pixels and the 256 case copies one to one.
TEST_F(CropWindowTest, BitmapIsA256SquareTopDownBitmapSampledFromTheSquare) {
    const struct {
        int width, height;
        CropSquare square;
    } cases[] = {{10, 10, {0, 0, 10}}, {640, 480, {100, 50, 300}}, {300, 300, {0, 0, 256}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.square);
        const DecodedImage source = decoded(c.width, c.height);
        std::unique_ptr<uint8_t[]> bmp;
        ASSERT_TRUE(crop_make_bitmap(source, c.square, &bmp));
        const uint8_t* b = bmp.get();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(b), 2), "BM");
        EXPECT_EQ(le32(b + 2), 262198u);
        EXPECT_EQ(le32(b + 6), 0u);
        EXPECT_EQ(le32(b + 10), 54u);
        EXPECT_EQ(le32(b + 14), 40u);
        EXPECT_EQ(le32(b + 18), 256u);
        EXPECT_EQ(static_cast<int32_t>(le32(b + 22)), -256);
        EXPECT_EQ(b[26] | b[27] << 8, 1);
        EXPECT_EQ(b[28] | b[29] << 8, 32);
        for (int i = 30; i < 54; ++i) EXPECT_EQ(b[i], 0) << "header byte " << i;
        int wrong = 0;
        for (int i = 0; i < 256; ++i)
            for (int j = 0; j < 256; ++j) {
                const int sx = c.square.x + j * c.square.side / 256;
                const int sy = c.square.y + i * c.square.side / 256;
                const uint8_t* want =
                    source.pixels.get() + (static_cast<size_t>(sy) * c.width + sx) * 4;
                wrong += std::memcmp(b + 54 + (i * 256 + j) * 4, want, 4) != 0;
            }
        EXPECT_EQ(wrong, 0);

        // What set_own_photo reads back.
        DecodedImage again;
        ASSERT_TRUE(image_decode_memory(b, kCropBitmapBytes, &again));
        EXPECT_EQ(again.width, 256);
        EXPECT_EQ(again.height, 256);
    }
}

TEST_F(CropWindowTest, UsePhotoSetsTheOwnPhotoFromTheSquareAndDeletesTheBitmap) {
    // Red left of column 160: only the square dragged to the right edge is all blue.
    CropWindow* crop = cropFor(two_colour_picture(640, 480, 160));
    ASSERT_NE(crop, nullptr);
    QTest::mousePress(crop, Qt::LeftButton, {}, QPoint(200, 200));
    QTest::mouseMove(crop, QPoint(400, 200));
    QTest::mouseRelease(crop, Qt::LeftButton, {}, QPoint(400, 200));
    ASSERT_EQ(crop->square(), (CropSquare{160, 0, 480}));
    QPointer<CropWindow> alive(crop);
    QTest::mouseClick(crop->usePhotoButton(), Qt::LeftButton);
    flush();

    EXPECT_TRUE(alive.isNull()) << "closed on success";
    EXPECT_TRUE(boxes().empty());
    // A successful save leaves no crop-temp.bmp, and the window closes with no message.
    EXPECT_FALSE(std::filesystem::exists(dir.file("crop-temp.bmp")));
    const std::string hash = ownAvatar();
    char path[kPathCap];
    ASSERT_TRUE(avatar_file_path(hash.c_str(), path, sizeof path));
    const QImage photo(QString::fromUtf8(path));
    ASSERT_EQ(photo.size(), QSize(256, 256));
    // The colour checks allow a margin for the stored photo's re-encoding.
    for (QPoint p : {QPoint(2, 2), QPoint(128, 128), QPoint(253, 253)}) {
        const QColor c = photo.pixelColor(p);
        EXPECT_LT(c.red(), 40) << p.x() << ", " << p.y();
        EXPECT_GT(c.blue(), 200) << p.x() << ", " << p.y();
    }
    EXPECT_NE(settings_window(), nullptr);
}

TEST_F(CropWindowTest, AFailedPhotoSaveSaysSoAndStaysOpen) {
    const struct {
        const char* name;
        const char* folder;  // a folder where a file must go
    } cases[] = {
        {"the photo cannot be encoded", "avatar-new.jpg"},
        {"the bitmap cannot be written", "crop-temp.bmp.tmp"},
    };
    // A folder placed where a file must be written makes that step fail. The window stays open
    // with the error, own_avatar stays empty, and no crop-temp.bmp remains.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(mkdir(dir.file(c.folder).c_str(), 0700), 0);
        CropWindow* crop = cropFor(two_colour_picture(64, 48, 10));
        ASSERT_NE(crop, nullptr);
        QPointer<CropWindow> alive(crop);
        crop->usePhotoButton()->click();
        flush();
        ASSERT_FALSE(alive.isNull());
        EXPECT_TRUE(crop->isVisible());
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0]->text(), "Could not save the profile photo.");
        EXPECT_EQ(boxes()[0]->windowTitle(), "ORLIX Deru");
        EXPECT_EQ(boxes()[0]->icon(), QMessageBox::Critical);
        EXPECT_EQ(ownAvatar(), "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("crop-temp.bmp")));
        closeBoxes();

        // Once the obstacle is gone the same window saves.
        std::filesystem::remove(dir.file(c.folder));
        crop->usePhotoButton()->click();
        flush();
        EXPECT_TRUE(alive.isNull());
        EXPECT_EQ(ownAvatar().size(), 64u);
        AppLock g(g_app.lock);
        g_app.own_avatar[0] = '\0';
    }
}

}  // namespace
