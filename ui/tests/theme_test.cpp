#include <QApplication>
#include <QColor>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QString>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "core/app_state.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace {

QImage paint(int w, int h, const std::function<void(QPainter&)>& draw, double ratio = 1) {
    QImage image(static_cast<int>(w * ratio), static_cast<int>(h * ratio),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::white);
    QPainter painter(&image);
    draw(painter);
    return image;
}

uint32_t fnv1a(const void* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(data)[i]) * 16777619u;
    return h;
}

// Each channel within one step (blending rounds differently from the exact formula).
bool near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 1 && std::abs(qGreen(a) - qGreen(b)) <= 1 &&
           std::abs(qBlue(a) - qBlue(b)) <= 1;
}

class ThemeTest : public ::testing::Test {
  protected:
    void SetUp() override { app_state_init(); }
    void TearDown() override {
        g_app.active_call = nullptr;
        app_state_init();
    }
    static void setTheme(int theme) {
        AppLock lock(g_app.lock);
        g_app.settings.theme = theme;
    }
};

}  // namespace

// Theme 1 is petrol blue; 0 and every other value (2 or more, negative) is green, in the
// palette itself and in everything painted with it.
TEST_F(ThemeTest, ThemeSelectsThePaletteAndOtherValuesPaintLikeGreen) {
    EXPECT_EQ(theme_palette(0)[kColourPanel], QColor(246, 250, 248));
    EXPECT_EQ(theme_palette(0)[kColourAccent], QColor(26, 108, 98));
    EXPECT_EQ(theme_palette(0)[kColourUnread], QColor(15, 120, 95));
    EXPECT_EQ(theme_palette(1)[kColourPanel], QColor(244, 248, 250));
    EXPECT_EQ(theme_palette(1)[kColourAccent], QColor(18, 94, 122));
    EXPECT_EQ(theme_palette(1)[kColourUnread], QColor(14, 110, 140));

    auto scene = [] {
        return paint(100, 50, [](QPainter& p) {
            draw_button(p, kButtonEmoji, QRect(0, 0, 48, 42), true);
            draw_avatar(p, "", QRect(50, 0, 46, 46));
        });
    };
    setTheme(0);
    const QImage green = scene();
    setTheme(1);
    const QImage blue = scene();
    EXPECT_EQ(current_palette().rgb, theme_palette(1).rgb);
    EXPECT_NE(green, blue);
    for (int theme : {2, 3, 255, -1}) {
        setTheme(theme);
        EXPECT_EQ(current_palette().rgb, theme_palette(0).rgb) << theme;
        EXPECT_EQ(scene(), green) << theme;
    }
}

TEST_F(ThemeTest, FontsAreTheDesktopFamilyAtPixelSizes) {
    const QString family = QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    struct Case {
        const QFont& font;
        int pixels;
        int weight;
    };
    for (const Case& c :
         {Case{normal_font(), 17, 400}, Case{small_font(), 13, 400}, Case{bold_font(), 17, 600}}) {
        EXPECT_EQ(c.font.family(), family);
        EXPECT_EQ(c.font.pixelSize(), c.pixels);
        EXPECT_EQ(c.font.weight(), c.weight);
    }
}

// Every owner-drawn button carries the tooltip of its id as tooltip and accessible name (screen
// readers read the window); create_child gives a child the normal font and its place.
TEST_F(ThemeTest, ChildrenGetTheFontAndButtonsTheirTooltip) {
    QWidget parent;
    struct Case {
        int id;
        const char* tooltip;
        int icon;
    };
    const Case kCases[] = {
        {kButtonSend, "Send (Enter)", kIconSend},
        {kButtonAttach, "Attach file", kIconAttach},
        {kButtonSettings, "Settings", kIconSettings},
        {kButtonAnswer, "Answer call", kIconCall},
        {kButtonMuteSpeaker, "Mute playback", kIconSpeaker},
        {kButtonScreenShare, "Screen share", kIconScreen},
        {kButtonRemoteRecents, "Recents (remote phone)", kIconRecents},
        {kButtonFitToggle, "", kIconSquareInSquare},
        {kButtonFullScreen, "", kIconCorners},
        {109, "", kIconDisc},
        {300, "", kIconDisc},
    };
    for (const Case& c : kCases) {
        auto* button = create_child(new IconButton(c.id, &parent), QRect(10, 20, 48, 42));
        EXPECT_EQ(button->toolTip(), QString(c.tooltip)) << c.id;
        EXPECT_EQ(button->accessibleName(), QString(c.tooltip)) << c.id;
        EXPECT_EQ(QString(button_tooltip(c.id)), QString(c.tooltip)) << c.id;
        EXPECT_EQ(button_icon(c.id), c.icon) << c.id;
        EXPECT_EQ(button->geometry(), QRect(10, 20, 48, 42)) << c.id;
        EXPECT_EQ(button->font(), normal_font()) << c.id;
    }
    auto* label = create_child(new QLabel("ORLIX Deru", &parent), QRect(0, 0, 300, 40));
    EXPECT_EQ(label->font(), normal_font());
    EXPECT_FALSE(label->isHidden());
}

// A round button reached by Tab showed nothing, so a keyboard user could not see which button
// Space would press; focus from a mouse click must keep the button as drawn.
TEST_F(ThemeTest, KeyboardFocusRingsAButtonAndMouseFocusDoesNot) {
    QWidget window;
    auto* attach = create_child(new IconButton(kButtonAttach, &window), QRect(0, 0, 40, 42));
    auto* emoji = create_child(new IconButton(kButtonEmoji, &window), QRect(50, 0, 40, 42));
    window.resize(100, 50);
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const QImage plain = emoji->grab().toImage();

    emoji->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(emoji->hasFocus());
    EXPECT_EQ(emoji->grab().toImage(), plain);

    attach->setFocus(Qt::MouseFocusReason);
    QTest::keyClick(attach, Qt::Key_Tab);
    ASSERT_TRUE(emoji->hasFocus());
    EXPECT_NE(emoji->grab().toImage(), plain);
}

// Light buttons: panel background, the icon in the accent colour, a pressed disc behind it; the
// send button always sits on an accent disc that darkens while pressed.
TEST_F(ThemeTest, LightButtonsFollowThePalette) {
    const ThemePalette& pal = theme_palette(0);
    // A 48 x 42 button at (0, 0): centre (24, 21). (24, 38) lies on a disc of 38 but below every
    // glyph; (2, 2) is outside every disc.
    struct Case {
        int id;
        bool pressed;
        QColor disc;
    };
    const Case kCases[] = {
        {kButtonEmoji, false, pal[kColourPanel]},
        {kButtonEmoji, true, pal[kColourPressedDisc]},
        {kButtonSettings, true, pal[kColourPressedDisc]},
        {kButtonSend, false, pal[kColourAccent]},
        {kButtonSend, true, pal[kColourAccentPressed]},
    };
    for (const Case& c : kCases) {
        const QImage image = paint(
            48, 42, [&](QPainter& p) { draw_button(p, c.id, QRect(0, 0, 48, 42), c.pressed); });
        EXPECT_EQ(image.pixel(2, 2), pal.rgb[kColourPanel]) << c.id;
        EXPECT_TRUE(near(image.pixel(24, 38), c.disc.rgb())) << c.id << " " << c.pressed;
    }
    // The glyphs: the emoji face's outline in the accent colour; the send arrow in white.
    const QImage emoji = paint(
        48, 42, [](QPainter& p) { draw_button(p, kButtonEmoji, QRect(0, 0, 48, 42), false); });
    EXPECT_EQ(emoji.pixel(24, 10), pal.rgb[kColourAccent]);
    const QImage send =
        paint(48, 42, [](QPainter& p) { draw_button(p, kButtonSend, QRect(0, 0, 48, 42), false); });
    EXPECT_EQ(send.pixel(21, 17), qRgb(255, 255, 255));  // upper wing, design (8, 8)
}

// The call window's mute buttons show the slashed glyph on a light disc while muted and the
// plain glyph on a dark disc otherwise; without a call the flags are not looked at.
TEST_F(ThemeTest, MuteButtonsAreSlashedOnALightDiscWhileMuted) {
    CallState call{};
    // A 48 x 42 button: centre (24, 21), glyph of 24 at (12, 9), disc of 40 at (4, 1). Design
    // point (6, 6) of the glyph is on the slash but off both the microphone and the loudspeaker;
    // (24, 39) is on the disc below every glyph.
    const QPoint slashPixel(12 + 6, 9 + 6), discPixel(24, 39);
    const QRgb light = qRgb(236, 244, 241), dark = qRgb(52, 68, 74), red = qRgb(203, 57, 67);
    struct Case {
        int id;
        bool haveCall;
        bool micMuted, speakerMuted;
        QRgb disc, atSlash;
    };
    const Case kCases[] = {
        {kButtonMuteMicrophone, true, true, false, light, red},
        {kButtonMuteMicrophone, true, false, true, dark, dark},
        {kButtonMuteSpeaker, true, false, true, light, red},
        {kButtonMuteSpeaker, true, true, false, dark, dark},
        {kButtonMuteMicrophone, false, true, true, dark, dark},
    };
    for (const Case& c : kCases) {
        call.mic_muted = c.micMuted;
        call.speaker_muted = c.speakerMuted;
        g_app.active_call = c.haveCall ? &call : nullptr;
        const QImage image =
            paint(48, 42, [&](QPainter& p) { draw_button(p, c.id, QRect(0, 0, 48, 42), false); });
        SCOPED_TRACE(testing::Message() << c.id << " call " << c.haveCall << " mic " << c.micMuted
                                        << " speaker " << c.speakerMuted);
        EXPECT_TRUE(near(image.pixel(discPixel), c.disc));
        EXPECT_TRUE(near(image.pixel(slashPixel), c.atSlash));
    }
    g_app.active_call = nullptr;
}

TEST_F(ThemeTest, CallButtonsAreDark) {
    struct Case {
        int id;
        bool pressed;
        QRgb disc, glyph;
        QPoint glyphPixel;
    };
    // Glyph points (centre (24, 21), glyph of 24 at (12, 9)): the handset's earpiece near design
    // (5.5, 5.5); the arrow's shaft at design (16.5, 11.5).
    const Case kCases[] = {
        {kButtonAnswer, false, qRgb(38, 166, 96), qRgb(255, 255, 255), QPoint(17, 14)},
        {kButtonAnswer, true, qRgb(28, 134, 76), qRgb(255, 255, 255), QPoint(17, 14)},
        {kButtonEndCall, false, qRgb(214, 62, 72), qRgb(255, 255, 255), QPoint(17, 14)},
        {kButtonEndCall, true, qRgb(168, 40, 50), qRgb(255, 255, 255), QPoint(17, 14)},
        {kButtonRemoteBack, false, qRgb(52, 68, 74), qRgb(236, 244, 241), QPoint(28, 20)},
        {kButtonRemoteBack, true, qRgb(78, 98, 106), qRgb(236, 244, 241), QPoint(28, 20)},
    };
    for (const Case& c : kCases) {
        const QImage image = paint(
            48, 42, [&](QPainter& p) { draw_button(p, c.id, QRect(0, 0, 48, 42), c.pressed); });
        SCOPED_TRACE(testing::Message() << c.id << " pressed " << c.pressed);
        EXPECT_EQ(image.pixel(0, 0), qRgb(20, 30, 34));
        EXPECT_TRUE(near(image.pixel(24, 39), c.disc));
        EXPECT_TRUE(near(image.pixel(c.glyphPixel), c.glyph));
    }
}

// draw_image stretches into the rectangle; with alpha it blends premultiplied pixels, without it
// copies them opaque; missing pixels, sizes below 1 and empty rectangles draw nothing.
TEST_F(ThemeTest, DrawImageBlendsOrCopiesAndIgnoresEmptyInput) {
    // One pixel: premultiplied red 128 at alpha 128 (half-transparent full red).
    const uint8_t halfRed[4] = {0, 0, 128, 128};
    struct Case {
        const uint8_t* pixels;
        int width, height;
        QRect rect;
        bool alpha;
        QRgb inside;  // white when nothing is drawn
    };
    const Case kCases[] = {
        {halfRed, 1, 1, QRect(3, 4, 10, 6), true, qRgb(255, 127, 127)},
        {halfRed, 1, 1, QRect(3, 4, 10, 6), false, qRgb(128, 0, 0)},
        {nullptr, 1, 1, QRect(3, 4, 10, 6), true, qRgb(255, 255, 255)},
        {halfRed, 0, 1, QRect(3, 4, 10, 6), false, qRgb(255, 255, 255)},
        {halfRed, 1, 0, QRect(3, 4, 10, 6), false, qRgb(255, 255, 255)},
        {halfRed, 1, 1, QRect(3, 4, 0, 6), false, qRgb(255, 255, 255)},
    };
    for (const Case& c : kCases) {
        const QImage image = paint(16, 12, [&](QPainter& p) {
            draw_image(p, c.pixels, c.width, c.height, c.rect, c.alpha);
        });
        SCOPED_TRACE(testing::Message() << "alpha " << c.alpha << " size " << c.width << "x"
                                        << c.height << " rect " << c.rect.width());
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QRgb want = c.rect.contains(x, y) ? c.inside : qRgb(255, 255, 255);
                ASSERT_TRUE(near(image.pixel(x, y), want)) << x << "," << y;
            }
        }
    }
}

// The silhouette's 16 samples per pixel, pinned for the two tile sizes the windows use, plus what
// it must look like: background in the corners, the figure solid in the middle of the head and
// of the chest, the gap round the head, and blended edges.
TEST_F(ThemeTest, SilhouetteSamples) {
    const QRgb bg = theme_palette(0).rgb[kColourPill], fg = theme_palette(0).rgb[kColourAccent];
    struct Case {
        int side;
        uint32_t fnv;
    };
    for (const Case& c : {Case{46, 0x3aaf50e5}, Case{44, 0xced26e25}}) {
        std::vector<uint32_t> px(static_cast<size_t>(c.side) * c.side);
        silhouette_render(c.side, bg, fg, px.data());
        auto at = [&](double fx, double fy) {  // a point given as a fraction of the side
            return px[static_cast<size_t>(fy * c.side) * c.side + static_cast<size_t>(fx * c.side)];
        };
        EXPECT_EQ(fnv1a(px.data(), px.size() * 4), c.fnv) << c.side;
        EXPECT_EQ(at(0, 0), bg);
        EXPECT_EQ(at(0.99, 0.99), bg);  // below the right shoulder's rounded end
        EXPECT_EQ(at(0.5, 0.29), fg);   // head: design (256, 124) -> 0.1 + 0.8 * 124 / 512
        EXPECT_EQ(at(0.5, 0.85), fg);   // chest
        EXPECT_EQ(at(0.5, 0.5), bg);    // the gap between head and shoulders
        EXPECT_EQ(at(0.5, 0.08), bg);   // above the head
        int blended = 0;
        for (uint32_t p : px) blended += p != bg && p != fg;
        EXPECT_GT(blended, c.side) << c.side;
    }
}

// Photo tiles: a tile below 8 pixels is only the background colour; a hash that is not exactly 64
// lower-case hexadecimal characters never reaches the disk; photos are cached in 24 slots
// replaced in turn, so 25 photos keep cycling and each still draws right.
class AvatarTest : public ThemeTest {
  protected:
    void SetUp() override {
        ThemeTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        AppLock lock(g_app.lock);
        std::strncpy(g_app.data_folder, dir.path().toUtf8().constData(),
                     sizeof g_app.data_folder - 1);
    }
    // A photo file of one colour (the decoder tells the format by content).
    void writePhoto(const std::string& hash, QRgb colour) {
        QImage image(16, 16, QImage::Format_RGB32);
        image.fill(colour);
        ASSERT_TRUE(
            image.save(dir.filePath(QString::fromStdString("avatar_" + hash + ".jpg")), "PNG"));
    }
    void removePhoto(const std::string& hash) {
        ASSERT_TRUE(QFile::remove(dir.filePath(QString::fromStdString("avatar_" + hash + ".jpg"))));
    }
    static QRgb tileCentre(const char* hash) {
        return paint(46, 46, [&](QPainter& p) { draw_avatar(p, hash, QRect(0, 0, 46, 46)); })
            .pixel(23, 23);
    }
    // A fresh lower-case hash: unique per test run so that no earlier test's slot answers.
    static std::string freshHash(int n) {
        static int serial = 0;
        char text[65];
        std::snprintf(text, sizeof text, "%032x%016x%016x", ++serial, n, 0xabcdefu);
        return text;
    }
    QTemporaryDir dir;
};

TEST_F(AvatarTest, SmallTilesAreOnlyTheBackground) {
    const QRgb bg = theme_palette(0).rgb[kColourPill];
    for (QSize size : {QSize(7, 7), QSize(7, 40), QSize(40, 5), QSize(1, 1)}) {
        const QImage image =
            paint(48, 48, [&](QPainter& p) { draw_avatar(p, "", QRect(QPoint(1, 1), size)); });
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                ASSERT_EQ(image.pixel(x, y),
                          QRect(QPoint(1, 1), size).contains(x, y) ? bg : qRgb(255, 255, 255))
                    << size.width() << "x" << size.height() << " at " << x << "," << y;
    }
    // From 8 pixels on the figure is drawn.
    const QImage eight = paint(8, 8, [](QPainter& p) { draw_avatar(p, "", QRect(0, 0, 8, 8)); });
    EXPECT_NE(eight.pixel(4, 2), bg);
}

TEST_F(AvatarTest, MalformedHashesDrawTheSilhouetteWithoutReadingTheFile) {
    const QRgb silhouetteCentre = tileCentre("");
    const std::string good = freshHash(1);
    std::string upper = good;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string shortHash = good.substr(0, 63);
    const std::string longHash = good + "0";
    // Files exist under every one of those names: only the well-formed hash may use its file.
    for (const std::string& h : {good, upper, shortHash, longHash}) writePhoto(h, qRgb(200, 0, 0));
    for (const std::string& h : {upper, shortHash, longHash})
        EXPECT_EQ(tileCentre(h.c_str()), silhouetteCentre) << h;
    EXPECT_TRUE(near(tileCentre(good.c_str()), qRgb(200, 0, 0)));
    EXPECT_EQ(tileCentre(nullptr), silhouetteCentre);
}

TEST_F(AvatarTest, TwentyFivePhotosCycleTheCache) {
    std::vector<std::string> hashes;
    std::vector<QRgb> colours;
    for (int i = 0; i < 25; ++i) {
        hashes.push_back(freshHash(i));
        colours.push_back(qRgb(10 * i, 255 - 10 * i, (i * 37) % 256));
        writePhoto(hashes[i], colours[i]);
    }
    for (int round = 0; round < 3; ++round)
        for (int i = 0; i < 25; ++i)
            EXPECT_TRUE(near(tileCentre(hashes[i].c_str()), colours[i])) << round << " " << i;

    // A cached photo is drawn without its file ...
    const std::string kept = freshHash(100);
    writePhoto(kept, qRgb(0, 0, 200));
    EXPECT_TRUE(near(tileCentre(kept.c_str()), qRgb(0, 0, 200)));
    removePhoto(kept);
    EXPECT_TRUE(near(tileCentre(kept.c_str()), qRgb(0, 0, 200)));
    // ... until 24 other photos have taken every slot in turn.
    for (int i = 0; i < 23; ++i) tileCentre(freshHash(200 + i).c_str());
    EXPECT_TRUE(near(tileCentre(kept.c_str()), qRgb(0, 0, 200)));
    tileCentre(freshHash(300).c_str());
    EXPECT_EQ(tileCentre(kept.c_str()), tileCentre(""));
}

// A photo that is missing at one paint is tried again at the next, so it shows once it arrives.
TEST_F(AvatarTest, AMissingPhotoIsTriedAgainAtEveryPaint) {
    const std::string hash = freshHash(400);
    EXPECT_EQ(tileCentre(hash.c_str()), tileCentre(""));
    writePhoto(hash, qRgb(0, 150, 0));
    EXPECT_TRUE(near(tileCentre(hash.c_str()), qRgb(0, 150, 0)));
}

// Device pixel ratio 2: the silhouette is rendered at the tile's device size, not scaled up.
TEST_F(AvatarTest, SilhouetteIsRenderedAtDevicePixels) {
    const QImage image = paint(
        46, 46, [](QPainter& p) { draw_avatar(p, "", QRect(0, 0, 46, 46)); }, 2);
    std::vector<uint32_t> want(92 * 92);
    silhouette_render(92, theme_palette(0).rgb[kColourPill], theme_palette(0).rgb[kColourAccent],
                      want.data());
    for (int y = 0; y < 92; ++y)
        for (int x = 0; x < 92; ++x)
            ASSERT_EQ(image.pixel(x, y), want[static_cast<size_t>(y) * 92 + x]) << x << "," << y;
}

TEST_F(ThemeTest, EmojiTableHasItsTenPictures) {
    const char* const kNames[] = {"Grin", "Joy",   "Smile",     "Love",   "Thumbs up",
                                  "Wave", "Heart", "Celebrate", "Thanks", "Cry"};
    const char32_t kCodePoints[] = {0x1F600, 0x1F602, 0x1F642, 0x1F60D, 0x1F44D,
                                    0x1F44B, 0x2764,  0x1F389, 0x1F64F, 0x1F622};
    for (int i = 0; i < kEmojiCount; ++i) {
        const EmojiEntry& e = kEmojiTable[i];
        EXPECT_STREQ(e.name, kNames[i]);
        EXPECT_EQ(e.code_point, kCodePoints[i]);
        const QString text = QString::fromUtf16(e.utf16);
        EXPECT_EQ(text.size(), e.code_point > 0xFFFF ? 2 : 1) << e.name;
        EXPECT_EQ(text.toUcs4(), QList<uint>{static_cast<uint>(e.code_point)}) << e.name;
        EXPECT_EQ(QString::fromUtf8(e.utf8), text) << e.name;

        const DecodedImage* image = emoji_image(i);
        ASSERT_NE(image, nullptr) << e.name;
        EXPECT_EQ(image->width, 72);
        EXPECT_EQ(image->height, 72);
        // The picture fills the middle and leaves the corner transparent.
        const uint8_t* centre = image->pixels.get() + (36 * 72 + 36) * 4;
        const uint8_t* corner = image->pixels.get();
        EXPECT_GT(centre[3], 200) << e.name;
        EXPECT_EQ(corner[3], 0) << e.name;
    }
    // The heart is the one red picture: its centre is red, the faces' centres are yellow.
    const uint8_t* heart = emoji_image(6)->pixels.get() + (36 * 72 + 36) * 4;
    EXPECT_GT(heart[2], 2 * heart[1]);
    const uint8_t* grin = emoji_image(0)->pixels.get() + (20 * 72 + 36) * 4;
    EXPECT_GT(grin[1], 2 * grin[0]);
    EXPECT_EQ(emoji_image(-1), nullptr);
    EXPECT_EQ(emoji_image(kEmojiCount), nullptr);
}
