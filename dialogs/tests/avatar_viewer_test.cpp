// The profile picture viewer: which hashes open it, that only one exists, how it paints and how
// it closes.
#include "dialogs/avatar_viewer.h"

#include <QTest>
#include <string>

#include "dialogs/tests/dialog_fixture.h"
#include "files/profile_photo.h"

namespace {

// Hashes of 64 lowercase hex characters; the fixture writes a red picture for kRed and a blue one
// for kBlue.
constexpr const char* kRed = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kBlue = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

// Before each test, stores a 64 by 64 red photo and a blue one at the paths that avatar_file_path
// gives for the two hashes.
class AvatarViewerTest : public DialogTest {
  protected:
    void SetUp() override {
        DialogTest::SetUp();
        QImage red(64, 64, QImage::Format_RGB32);
        red.fill(qRgb(255, 0, 0));
        writePicture(photoPath(kRed), red);
        QImage blue(64, 64, QImage::Format_RGB32);
        blue.fill(qRgb(0, 0, 255));
        writePicture(photoPath(kBlue), blue);
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void.
    static std::string photoPath(const char* hash) {
        char path[kPathCap];
        EXPECT_TRUE(avatar_file_path(hash, path, sizeof path));
        return path;
    }
    // Finds open viewers by their object name "OrlixAvatar".
    static std::vector<AvatarViewer*> viewers() { return windows<AvatarViewer>("OrlixAvatar"); }
};

TEST_F(AvatarViewerTest, AHashThatNamesNoPhotoGivesTheMessage) {
    const std::string upper(64, 'A');
    const std::string short_hash(63, 'a');
    const std::string long_hash(65, 'a');
    // A null hash, an empty hash, uppercase letters, 63 characters and 65 characters are each
    // refused. Every round first opens a red viewer, to check that a refused hash closes it before
    // the message, which has no icon, appears.
    for (const char* hash : {static_cast<const char*>(nullptr), "", upper.c_str(),
                             short_hash.c_str(), long_hash.c_str()}) {
        SCOPED_TRACE(hash ? hash : "null");
        show_profile_picture(main.get(), kRed);
        ASSERT_EQ(viewers().size(), 1u);
        show_profile_picture(main.get(), hash);
        flush();
        EXPECT_TRUE(viewers().empty()) << "the open viewer is closed first";
        ASSERT_EQ(boxes().size(), 1u);
        EXPECT_EQ(boxes()[0]->text(), "This contact has no profile photo.");
        EXPECT_EQ(boxes()[0]->windowTitle(), "ORLIX Deru");
        EXPECT_EQ(boxes()[0]->icon(), QMessageBox::NoIcon);
        closeBoxes();
    }
}

TEST_F(AvatarViewerTest, APhotoFileThatIsMissingOrBrokenOpensNothing) {
    const std::string missing(64, 'c');
    const std::string broken(64, 'd');
    // One hash has no file at all, and the other has a file that does not decode. Neither opens a
    // viewer or a message.
    write_file_bytes(photoPath(broken.c_str()), "\xff\xd8\xff not a picture");
    for (const std::string& hash : {missing, broken}) {
        show_profile_picture(main.get(), hash.c_str());
        flush();
        EXPECT_TRUE(viewers().empty());
        EXPECT_TRUE(boxes().empty());
    }
}

// The red viewer is replaced. The one left is blue at the centre of its 460 by 490 window, at
// (230, 245).
TEST_F(AvatarViewerTest, ASecondViewerReplacesTheFirst) {
    show_profile_picture(main.get(), kRed);
    show_profile_picture(main.get(), kBlue);
    flush();
    ASSERT_EQ(viewers().size(), 1u);
    AvatarViewer* viewer = viewers()[0];
    EXPECT_EQ(viewer->windowTitle(), "Profile photo - click or Escape to close");
    EXPECT_EQ(viewer->size(), QSize(460, 490));
    EXPECT_EQ(viewer->windowType(), Qt::Tool);
    EXPECT_EQ(viewer->parentWidget(), main.get());
    EXPECT_EQ(viewer->grab().toImage().pixel(230, 245), qRgb(0, 0, 255));
}

// The square's side is min(width, height) - 48, centred. For 460 by 490 that is 412 at (24, 39),
// and for 300 by 200 it is 152 at (74, 24). Two pixels outside the square are black, while three
// inside show red at the top left and green at the bottom right. So the wide picture is stretched,
// not letterboxed.
TEST_F(AvatarViewerTest, PaintsBlackAroundThePhotoStretchedIntoTheSquare) {
    // Left half red, right half green: stretched, the halves fill the square's halves.
    QImage wide(100, 40, QImage::Format_RGB32);
    wide.fill(qRgb(0, 255, 0));
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x) wide.setPixel(x, y, qRgb(255, 0, 0));
    const std::string hash(64, 'e');
    writePicture(photoPath(hash.c_str()), wide);
    show_profile_picture(main.get(), hash.c_str());
    ASSERT_EQ(viewers().size(), 1u);
    AvatarViewer* viewer = viewers()[0];

    const struct {
        QSize size;
        QRect square;  // min(width, height) - 48, centred
    } cases[] = {{{460, 490}, {24, 39, 412, 412}}, {{300, 200}, {74, 24, 152, 152}}};
    for (const auto& c : cases) {
        viewer->resize(c.size);
        SCOPED_TRACE(c.size.width());
        ASSERT_EQ(viewer->size(), c.size);
        const QImage shot = viewer->grab().toImage();
        const QRect& s = c.square;
        const int mid_y = s.top() + s.height() / 2;
        EXPECT_EQ(shot.pixel(s.left() - 2, mid_y), qRgb(0, 0, 0));
        EXPECT_EQ(shot.pixel(s.right() + 2, mid_y), qRgb(0, 0, 0));
        EXPECT_EQ(shot.pixel(s.left() + s.width() / 2, s.top() - 2), qRgb(0, 0, 0));
        EXPECT_EQ(shot.pixel(s.left() + 3, s.top() + 3), qRgb(255, 0, 0));
        EXPECT_EQ(shot.pixel(s.right() - 3, s.bottom() - 3), qRgb(0, 255, 0));
    }
}

TEST_F(AvatarViewerTest, AClickOrEscapeClosesIt) {
    // Each round opens a fresh viewer. A right click and Space must leave it open, and only then
    // does a left click or Escape close it.
    for (bool click : {true, false}) {
        show_profile_picture(main.get(), kRed);
        ASSERT_EQ(viewers().size(), 1u);
        // QPointer becomes null once the viewer is deleted, so isNull after flush shows that the
        // close really destroyed it.
        QPointer<AvatarViewer> viewer(viewers()[0]);
        QTest::mouseClick(viewer, Qt::RightButton, {}, QPoint(100, 100));
        QTest::keyClick(viewer, Qt::Key_Space);
        flush();
        ASSERT_FALSE(viewer.isNull()) << "other buttons and keys do nothing";
        if (click)
            QTest::mouseClick(viewer, Qt::LeftButton, {}, QPoint(100, 100));
        else
            QTest::keyClick(viewer, Qt::Key_Escape);
        flush();
        EXPECT_TRUE(viewer.isNull()) << (click ? "click" : "Escape");
    }
}

}  // namespace
