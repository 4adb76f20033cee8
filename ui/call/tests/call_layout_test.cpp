// The plain parts of the call window: placement, turning, mapping, edge panning, button rules,
// texts and keys.
#include "ui/call/call_layout.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "ui/call/full_screen.h"
#include "ui/theme.h"

// Prints a Box as (left, top, right, bottom), so a failing EXPECT_EQ on boxes shows the four edges
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Box& b) {
    return os << "(" << b.left << ", " << b.top << ", " << b.right << ", " << b.bottom << ")";
}

namespace {

// Fixed geometry of the 760 x 610 call window and a 1920-wide full screen; the numbers here are
// the ones the window tests check against real widgets.
TEST(CallLayout, PartsOfTheWindow) {
    // The row is 580 wide and centred; each button 58 right of the previous one.
    EXPECT_EQ(call_button_x(0, 760), 90);
    // The tenth and last button, index 9, starts at 90 + 522 = 612.
    EXPECT_EQ(call_button_x(9, 760), 90 + 9 * 58);
    // The button row sits 56 above the bottom of a 610-high window.
    EXPECT_EQ(call_button_y(610), 554);
    EXPECT_EQ(kCallButtonOrder[0], kButtonAnswer);
    EXPECT_EQ(kCallButtonOrder[4], kButtonEndCall);
    EXPECT_EQ(kCallButtonOrder[9], kButtonFullScreen);
    // Windowed, the video area is inset 8 on the sides, 38 at the top and 66 at the bottom;
    // full-screen, it is the whole screen.
    EXPECT_EQ(video_area(760, 610, false), (Box{8, 38, 752, 544}));
    EXPECT_EQ(video_area(1920, 1080, true), (Box{0, 0, 1920, 1080}));
    // The preview is 160 x 120, 14 in from the right edge and 8 below the top of the video area.
    EXPECT_EQ(preview_box(760), (Box{586, 46, 746, 166}));
    // The overlay button is 178 x 44, ending 12 from the right edge of the screen.
    EXPECT_EQ(overlay_rect(1920), (Box{1730, 12, 1908, 56}));
}

// One placement case; pan_x and pan_y are read and written only by place_one_to_one, so fit cases
// expect the same pans back.
struct PlaceCase {
    const char* what;
    int width, height, rotation;
    Box area;
    bool one_to_one;
    int32_t pan_x, pan_y;  // before
    Box placed;
    int32_t pan_x_after, pan_y_after;
};

// Worked fit case: 1920 x 1080 turned 90 is 1080 x 1920 upright, and the scale is 720 / 1920 =
// 0.375, giving 405 wide. It is centred at (1280 - 405) / 2 = 437.5, truncated to 437. In the call
// window, 480 x 640 scales by 506 / 640 to 379 wide, and the left edge is 8 + 182 = 190.
TEST(CallLayout, PlacesPicturesFitAndOneToOne) {
    const Box big{0, 0, 1280, 720};
    const Box call{8, 38, 752, 544};  // the video area of a 760 x 610 window
    const PlaceCase cases[] = {
        {"fit, turned a quarter: shown upright and tall",
         1920,
         1080,
         90,
         big,
         false,
         7,
         7,
         {437, 0, 842, 720},
         7,
         7},
        {"fit, 270 like 90", 1920, 1080, 270, big, false, 0, 0, {437, 0, 842, 720}, 0, 0},
        {"fit, -90 like 270", 1920, 1080, -90, big, false, 0, 0, {437, 0, 842, 720}, 0, 0},
        {"fit, 180 keeps the shape", 1920, 1080, 180, big, false, 0, 0, {0, 0, 1280, 720}, 0, 0},
        {"fit, smaller picture grows",
         160,
         120,
         0,
         Box{0, 0, 800, 600},
         false,
         0,
         0,
         {0, 0, 800, 600},
         0,
         0},
        {"fit, 640 x 480 turned in the call window",
         640,
         480,
         90,
         call,
         false,
         0,
         0,
         {190, 38, 569, 544},
         0,
         0},
        {"fit, 45 degrees shows unturned",
         400,
         300,
         45,
         Box{0, 0, 800, 600},
         false,
         0,
         0,
         {0, 0, 800, 600},
         0,
         0},
        {"1:1, smaller: centred, pans cleared",
         320,
         240,
         0,
         Box{0, 0, 800, 600},
         true,
         50,
         -3,
         {240, 180, 560, 420},
         0,
         0},
        {"1:1, larger: pans clamped to picture - area",
         1920,
         1080,
         0,
         Box{10, 20, 810, 620},
         true,
         5000,
         -10,
         {10 - 1120, 20, 10 - 1120 + 1920, 20 + 1080},
         1120,
         0},
        {"1:1, larger: pan inside the range stays",
         1920,
         1080,
         0,
         Box{0, 0, 800, 600},
         true,
         300,
         200,
         {-300, -200, 1620, 880},
         300,
         200},
        {"1:1, turned: axes swap",
         640,
         480,
         90,
         Box{0, 0, 800, 600},
         true,
         99,
         99,
         {160, -40, 640, 600},
         0,
         40},
        {"empty picture", 0, 480, 0, big, true, 5, 5, {}, 5, 5},
        {"empty area", 640, 480, 0, Box{10, 10, 10, 50}, false, 0, 0, {}, 0, 0},
    };
    // Each case works on its own copy of the pans, so the expected pans after placement can be
    // compared.
    for (const PlaceCase& c : cases) {
        int32_t px = c.pan_x, py = c.pan_y;
        // For a larger 1:1 picture the pan range is picture size minus area size: 1920 - 800 gives
        // 0 to 1120, so 5000 becomes 1120 and -10 becomes 0. Turned 640 x 480 is 480 x 640; x is
        // centred at 160 with its pan cleared, and y may pan 0 to 40.
        const Box b = c.one_to_one
                          ? place_one_to_one(c.width, c.height, c.rotation, c.area, &px, &py)
                          : place_fit(c.width, c.height, c.rotation, c.area);
        EXPECT_EQ(b, c.placed) << c.what;
        EXPECT_EQ(px, c.pan_x_after) << c.what;
        EXPECT_EQ(py, c.pan_y_after) << c.what;
    }
}

// A 3 x 2 picture (values are the source positions) turned each way.
TEST(CallLayout, TurnsPicturesClockwise) {
    // Each uint32_t holds one 4-byte pixel, so the row stride is 3 x 4 = 12 bytes with no padding.
    const std::vector<uint32_t> src = {0,  1,  2,  //
                                       10, 11, 12};
    struct {
        int rotation;
        std::vector<uint32_t> out;  // rows of the displayed picture
    } cases[] = {
        {0, {0, 1, 2, 10, 11, 12}},
        {90, {10, 0, 11, 1, 12, 2}},  // 2 wide, 3 high: the left column becomes the top row
        {180, {12, 11, 10, 2, 1, 0}},
        {270, {2, 12, 1, 11, 0, 10}},
    };
    // The output is prefilled with a marker value, so any pixel the rotation leaves unwritten
    // fails the comparison.
    for (const auto& c : cases) {
        std::vector<uint32_t> out(6, 0xdeadbeef);
        // For 90 the output is 2 wide and 3 high: the bottom-left source pixel, 10, becomes the
        // top-left.
        rotate_picture(reinterpret_cast<const uint8_t*>(src.data()), 3, 2, 12, c.rotation,
                       reinterpret_cast<uint8_t*>(out.data()));
        EXPECT_EQ(out, c.out) << c.rotation;
    }
    // Larger than one block, with a padded stride: every pixel lands where the rule says.
    const int w = 70, h = 45, stride = (w + 3) * 4;
    // A row holds 73 pixels, of which the last 3 are padding that stays zero and must never be
    // copied.
    std::vector<uint32_t> big(static_cast<size_t>(stride / 4) * h);
    // Each value, y * 1000 + x, is unique because w is below 1000, so any misplaced pixel is
    // caught.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) big[static_cast<size_t>(y) * (stride / 4) + x] = y * 1000 + x;
    // The output has no padding: after a quarter turn its rows are h = 45 pixels wide.
    std::vector<uint32_t> out(static_cast<size_t>(w) * h);
    rotate_picture(reinterpret_cast<const uint8_t*>(big.data()), w, h, stride, 90,
                   reinterpret_cast<uint8_t*>(out.data()));
    // At 90, source (x, y) lands in row x, column h - 1 - y; for example (0, 0) goes to out[44],
    // the top-right.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(out[static_cast<size_t>(x) * h + (h - 1 - y)], uint32_t(y * 1000 + x));
    rotate_picture(reinterpret_cast<const uint8_t*>(big.data()), w, h, stride, 270,
                   reinterpret_cast<uint8_t*>(out.data()));
    // At 270, source (x, y) lands in row w - 1 - x, column y; for example (0, 0) goes to the start
    // of row 69, the bottom-left.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_EQ(out[static_cast<size_t>(w - 1 - x) * h + y], uint32_t(y * 1000 + x));
}

// The box is half-open: left and top edges are inside, right and bottom are not. The point (639,
// 360) maps to (639 - 437) / 405 across and 360 / 720 = 0.5 down.
TEST(CallLayout, MapsPointsInsideThePlacedPicture) {
    const Box placed{437, 0, 842, 720};
    struct {
        int x, y;
        bool inside;
        float fx, fy;
    } cases[] = {
        {437, 0, true, 0.0f, 0.0f},  // left and top edges are inside
        {100, 300, false, 0, 0},     // letterbox bar on the left
        {900, 300, false, 0, 0},     // and on the right
        {842, 300, false, 0, 0},     // the right edge column is outside
        {437, 720, false, 0, 0},     // so is the bottom edge row
        {639, 360, true, 202.0f / 405, 0.5f},
    };
    for (const auto& c : cases) {
        float x = -1, y = -1;
        EXPECT_EQ(map_point(placed, c.x, c.y, &x, &y), c.inside) << c.x << "," << c.y;
        // Outputs are only checked when the point is inside.
        if (!c.inside) continue;
        EXPECT_FLOAT_EQ(x, c.fx);
        EXPECT_FLOAT_EQ(y, c.fy);
    }
    // The last column and row inside map below 1.0.
    float x = 0, y = 0;
    // 841 maps to 404 / 405, about 0.9975: above 0.99 but never reaching 1.0.
    ASSERT_TRUE(map_point(placed, 841, 719, &x, &y));
    EXPECT_LT(x, 1.0f);
    EXPECT_LT(y, 1.0f);
    EXPECT_GT(x, 0.99f);
    // An empty box rejects every point.
    EXPECT_FALSE(map_point(Box{}, 0, 0, &x, &y));
}

// A picture 200 wider than the 800 x 600 area may pan 0 to 200. The cursor at 780 is 27 from the
// last column, 807, and inside the right zone.
TEST(CallLayout, EdgePanningStepsAndStopsAtThePictureEdge) {
    const Box area{8, 38, 808, 638};  // 800 x 600
    // Resting near the right edge of a picture 200 wider than the area: steps of 36 up to 200.
    int32_t px = 0, py = 0;
    std::vector<int32_t> seen;
    for (int i = 0; i < 8; ++i)
        if (edge_pan(area, 1000, 400, 807 - 27, 300, &px, &py)) seen.push_back(px);
    EXPECT_EQ(seen, (std::vector<int32_t>{36, 72, 108, 144, 180, 200}));
    EXPECT_EQ(py, 0);  // not taller than the area: the vertical pan stays
    // Near the left edge back down to 0.
    seen.clear();
    // 8 + 27 = 35 still pans, while 36 (the second case below) does not, so the zone is 28 columns
    // deep.
    for (int i = 0; i < 8; ++i)
        if (edge_pan(area, 1000, 400, 8 + 27, 300, &px, &py)) seen.push_back(px);
    EXPECT_EQ(seen, (std::vector<int32_t>{164, 128, 92, 56, 20, 0}));

    // Each case takes one step from (40, 40). A 1000-high picture may pan 0 to 400 vertically, so
    // the bottom edge gives 76. The top-left corner steps both axes down by 36. A 500-wide picture
    // has no horizontal range.
    struct {
        const char* what;
        int dw, dh, cx, cy;
        int32_t px, py;  // after one step from (40, 40)
    } cases[] = {
        {"middle of the area", 1000, 1000, 400, 300, 40, 40},
        {"just outside the left zone", 1000, 1000, 8 + 28, 300, 40, 40},
        {"cursor outside the area", 1000, 1000, 4, 300, 40, 40},
        {"bottom edge of a tall picture", 1000, 1000, 400, 637, 40, 76},
        {"top-left corner: both axes", 1000, 1000, 8, 38, 4, 4},
        {"narrow picture does not pan", 500, 1000, 8, 300, 40, 40},
    };
    // Each case starts again from (40, 40).
    for (const auto& c : cases) {
        int32_t x = 40, y = 40;
        edge_pan(area, c.dw, c.dh, c.cx, c.cy, &x, &y);
        EXPECT_EQ(x, c.px) << c.what;
        EXPECT_EQ(y, c.py) << c.what;
    }
}

TEST(CallLayout, ButtonsDueTitlesAndViewer) {
    struct {
        CallView call;
        DueButtons due;
        const char* phase;
        bool viewer;
    } cases[] = {
        {CallView{}, {false, false}, "Call ended", false},
        {CallView{true, true, false, false, true, ""}, {false, true}, "Calling...", false},
        {CallView{true, true, true, false, true, ""}, {false, true}, "Connecting...", false},
        {CallView{true, true, true, true, true, ""},
         {false, true},
         "Connected - TLS / H.264",
         true},
        {CallView{true, true, true, true, false, ""},
         {false, false},
         "Connected - TLS / H.264",
         false},
        // Ringing says what the call asks for; a screen call is answered by "Share screen".
        {CallView{true, false, false, false, true, ""},
         {false, false, true},
         "wants to see and control your screen",
         false},
        {CallView{true, false, false, false, false, "", true},
         {true, false, false},
         "Incoming video call",
         false},
        {CallView{true, false, false, false, false, ""},
         {true, false, false},
         "Incoming audio call",
         false},
        {CallView{true, false, true, true, true, ""},
         {false, false},
         "Connected - TLS / H.264",
         false},
    };
    // Each view is checked by three functions; the phase text doubles as the failure label.
    for (const auto& c : cases) {
        EXPECT_EQ(due_buttons(c.call), c.due) << c.phase;
        EXPECT_STREQ(phase_text(c.call), c.phase);
        EXPECT_EQ(is_control_viewer(c.call), c.viewer) << c.phase;
    }
    // title_line joins the name, the phase and the mode tag with three spaces, and the flag picks
    // [1:1] or [Fit].
    EXPECT_EQ(title_line("Ana", CallView{}, true), "Ana   Call ended   [1:1]");
    // An empty name still leaves the three spaces in front.
    EXPECT_EQ(title_line("", CallView{true, false, false, false, false, ""}, false),
              "   Incoming audio call   [Fit]");
    // A ringing screen call joins the name into one sentence with a single space.
    EXPECT_EQ(title_line("Ana", CallView{true, false, false, false, true, ""}, false),
              "Ana wants to see and control your screen   [Fit]");
    EXPECT_EQ(title_line("Ana", CallView{true, false, true, true, true, ""}, false),
              "Ana   Connected - TLS / H.264   [Fit]");
    // The sharing bar: from the answer of a screen call on, on the answering side only.
    EXPECT_FALSE(is_sharing(CallView{true, false, false, false, true, ""}));
    EXPECT_TRUE(is_sharing(CallView{true, false, true, false, true, ""}));
    EXPECT_TRUE(is_sharing(CallView{true, false, true, true, true, ""}));
    EXPECT_FALSE(is_sharing(CallView{true, true, true, true, true, ""}));
    EXPECT_FALSE(is_sharing(CallView{true, false, true, true, false, ""}));
    EXPECT_EQ(sharing_text("Ana"), "Sharing your screen with Ana");
}

// changed reports true on the first call and whenever the pair or the flag differs from the last
// call; forget makes the next call report true again.
TEST(CallLayout, VisibilityIsAppliedOnlyWhenAnInputChanges) {
    VisibilityLatch latch;
    EXPECT_TRUE(latch.changed({true, false}, false));
    EXPECT_FALSE(latch.changed({true, false}, false));
    EXPECT_TRUE(latch.changed({false, false}, false));
    EXPECT_TRUE(latch.changed({false, true}, false));
    EXPECT_TRUE(latch.changed({false, true}, true));
    EXPECT_FALSE(latch.changed({false, true}, true));
    latch.forget();
    EXPECT_TRUE(latch.changed({false, true}, true));
}

// Ticks come every 100 ms for 8 s; it rings at once, then every 2600 ms.
TEST(CallLayout, RingsAtOnceThenAboutEveryTwoPointSixSecondsOfTicks) {
    RingClock ring;
    std::vector<uint64_t> rang;
    for (uint64_t t = 50000; t < 50000 + 8000; t += 100)
        if (ring.due(t)) rang.push_back(t - 50000);
    EXPECT_EQ(rang, (std::vector<uint64_t>{0, 2600, 5200, 7800}));
    ring.reset();
    // After reset it rings at once, although 57900 is only 100 after the last ring at 57800.
    EXPECT_TRUE(ring.due(57900));
}

// At width 1920 the corner zone is x from 1896 and y up to 23. Once shown, the overlay stays while
// the cursor is within 16 of the rect (1730, 12)-(1908, 56): x 1714 and y 71 are inside, x 1713
// and y 72 are not.
TEST(CallLayout, OverlayHover) {
    struct {
        bool shown;
        int x, y;
        bool after;
    } cases[] = {
        {false, 1896, 0, true},        // the corner zone
        {false, 1919, 23, true},       //
        {false, 1895, 0, false},       // one pixel left of it
        {false, 1900, 24, false},      // one pixel below it
        {false, 1800, 30, false},      // on the button, not shown yet
        {true, 1800, 30, true},        // shown: stays over the button
        {true, 1730 - 16, 71, true},   // and within 16 pixels of it
        {true, 1730 - 17, 40, false},  // beyond
        {true, 1800, 72, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(overlay_shown_after(c.shown, 1920, c.x, c.y), c.after) << c.x << "," << c.y;
}

TEST(CallLayout, KeysMapToVirtualKeys) {
    struct {
        const char* what;
        uint32_t keysym, base;
        int qt_key;
        uint32_t vk;
    } cases[] = {
        {"letter", 'a', 'a', 'A', 0x41},
        {"shifted letter", 'A', 'a', 'A', 0x41},
        {"shifted digit: the key's own symbol", '!', '1', '!', 0x31},
        {"shifted punctuation", ':', ';', ':', 0xBA},
        {"left Alt", 0xffe9, 0xffe9, 0x01000023, 0xA4},
        {"right Alt", 0xffea, 0xffea, 0x01000023, 0xA5},
        {"Tab", 0xff09, 0xff09, 0x01000001, 0x09},
        {"Escape", 0xff1b, 0xff1b, 0x01000000, 0x1B},
        {"left Super", 0xffeb, 0xffeb, 0x01000053, 0x5B},
        {"keypad 1 with Num Lock", 0xffb1, 0xff9c, 0x31, 0x61},
        {"no native data: Latin-1 Qt key", 0, 0, 'Q', 0x51},
        {"no native data: special Qt key", 0, 0, 0x01000012, 0},
        {"a symbol without a key here", 0xf6, 0xf6, 0xd6, 0},
    };
    // Without a keysym the Qt key decides, and a key with no mapping gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(virtual_key_of(c.keysym, c.base, c.qt_key), c.vk) << c.what;

    // Alt without Ctrl makes any key a system key; 0xA4 and 0x79 are system keys even without Alt,
    // and Ctrl cancels this for 0xA4.
    struct {
        uint32_t vk;
        bool alt, ctrl, system;
    } system[] = {
        {0x41, false, false, false}, {0x41, true, false, true},   {0x41, true, true, false},
        {0xA4, false, false, true},  {0xA4, false, true, false},  {0x79, false, false, true},
        {0x09, true, false, true},   {0x1B, false, false, false},
    };
    for (const auto& c : system)
        EXPECT_EQ(is_system_key(c.vk, c.alt, c.ctrl), c.system) << std::hex << c.vk;
}

}  // namespace
