// The X11 screen backend: the key table both ways, the coordinate and wheel arithmetic, and the
// backend itself against a private Xvfb display that this test starts (skipped without Xvfb).
#include "platform/screen.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/xvfb.h"
#include "platform/vk_keysym.h"

namespace {

struct KeyCase {
    uint32_t vk;
    uint32_t keysym;
};

TEST(VirtualKeyTable, MapsEachGroupOfKeys) {
    const KeyCase cases[] = {
        {0x41, 'a'},    {0x5A, 'z'},     {0x4D, 'm'},     // letters, lower-case keysyms
        {0x30, '0'},    {0x39, '9'},                      // digits
        {0x70, 0xffbe}, {0x7B, 0xffc9},  {0x87, 0xffd5},  // F1, F12, F24
        {0x25, 0xff51}, {0x26, 0xff52},  {0x27, 0xff53},  // Left, Up, Right
        {0x28, 0xff54}, {0x24, 0xff50},  {0x23, 0xff57},  // Down, Home, End
        {0x21, 0xff55}, {0x22, 0xff56},                   // Page Up, Page Down
        {0x2D, 0xff63}, {0x2E, 0xffff},                   // Insert, Delete
        {0xA0, 0xffe1}, {0xA1, 0xffe2},  {0x10, 0xffe1},  // Shift left, right, either
        {0xA2, 0xffe3}, {0xA3, 0xffe4},  {0x11, 0xffe3},  // Control
        {0xA4, 0xffe9}, {0xA5, 0xffea},  {0x12, 0xffe9},  // Alt
        {0x5B, 0xffeb}, {0x5C, 0xffec},  {0x5D, 0xff67},  // Super left, right; Menu
        {0x60, 0xffb0}, {0x69, 0xffb9},  {0x6A, 0xffaa},  // keypad 0, 9, multiply
        {0x6B, 0xffab}, {0x6D, 0xffad},  {0x6E, 0xffae},  // add, subtract, decimal
        {0x6F, 0xffaf}, {0x90, 0xff7f},                   // divide, Num Lock
        {0x0D, 0xff0d}, {0x08, 0xff08},  {0x09, 0xff09},  // Return, BackSpace, Tab
        {0x1B, 0xff1b}, {0x20, ' '},     {0x2C, 0xff61},  // Escape, space, Print
        {0xBA, ';'},    {0xBB, '='},     {0xBC, ','},     // US punctuation
        {0xBD, '-'},    {0xBE, '.'},     {0xBF, '/'},     //
        {0xC0, '`'},    {0xDB, '['},     {0xDC, '\\'},    //
        {0xDD, ']'},    {0xDE, '\''},                     //
        {0x00, 0},      {0x07, 0},       {0x3A, 0},       // unknown codes: none
        {0x88, 0},      {0xFF, 0},       {0x100, 0},      //
        {0x141, 0},     {0xFFFFFFFF, 0},                  // beyond one byte
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(vk_to_keysym(c.vk), c.keysym) << "virtual key 0x" << std::hex << c.vk;
}

TEST(VirtualKeyTable, FindsTheSpecificCodeOfAKeysym) {
    const KeyCase cases[] = {
        {0x41, 'a'},    {0x41, 'A'},    {0x5A, 'Z'},    {0x35, '5'},    {0xA0, 0xffe1},
        {0xA1, 0xffe2}, {0xA2, 0xffe3}, {0xA3, 0xffe4}, {0xA4, 0xffe9}, {0xA5, 0xffea},
        {0x2C, 0xff61}, {0x5B, 0xffeb}, {0x87, 0xffd5}, {0x6F, 0xffaf}, {0xDE, '\''},
        {0, 0xfe03},    {0, 0},         {0, 0x1234567},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(keysym_to_vk(c.keysym), c.vk) << "keysym 0x" << std::hex << c.keysym;
    // Every code that has a keysym comes back from it, except those whose keysym a more specific
    // code shares.
    for (uint32_t vk = 0; vk < 256; ++vk) {
        const uint32_t keysym = vk_to_keysym(vk);
        if (!keysym || vk == 0x10 || vk == 0x11 || vk == 0x12 || vk == 0x2A) continue;
        EXPECT_EQ(keysym_to_vk(keysym), vk) << "virtual key 0x" << std::hex << vk;
    }
}

TEST(ScreenArithmetic, WheelClicksRoundTowardZeroWithOneAtLeast) {
    const struct {
        int32_t amount, clicks;
    } cases[] = {{0, 0},   {1, 1},     {119, 1},   {120, 1},   {239, 1},     {240, 2},
                 {-1, -1}, {-120, -1}, {-359, -2}, {-360, -3}, {32767, 273}, {-32768, -273}};
    for (const auto& c : cases) EXPECT_EQ(wheel_clicks(c.amount), c.clicks) << c.amount;
}

// Wayland scroll axes count down and right as positive; the wheel's amount counts up as positive.
TEST(ScreenArithmetic, WaylandAxisStepsAndButtons) {
    const struct {
        int32_t amount;
        bool horizontal;
        int32_t steps;
    } cases[] = {{120, false, -1}, {-120, false, 1}, {-240, false, 2}, {60, false, -1},
                 {120, true, 1},   {-360, true, -3}, {0, false, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(wheel_axis_steps(c.amount, c.horizontal), c.steps)
            << c.amount << (c.horizontal ? " horizontal" : " vertical");
    EXPECT_EQ(evdev_button_code(PointerButton::kLeft), 0x110);
    EXPECT_EQ(evdev_button_code(PointerButton::kRight), 0x111);
}

TEST(ScreenArithmetic, AbsoluteCoordinatesSpanTheOutput) {
    const struct {
        int32_t absolute, extent, pixel;
    } cases[] = {{0, 1920, 0},      {65535, 1920, 1919}, {32767, 1920, 959}, {32768, 1920, 960},
                 {-5, 1920, 0},     {70000, 1920, 1919}, {65535, 1, 0},      {16383, 640, 159},
                 {32767, 480, 239}, {65535, 480, 479}};
    for (const auto& c : cases)
        EXPECT_EQ(absolute_to_pixel(c.absolute, c.extent), c.pixel)
            << c.absolute << " of " << c.extent;
}

// Without a primary output the whole root window was shared: every monitor at once, where most
// desktops outside GNOME and KDE set no primary.
TEST(ScreenChoice, OneOutputThePrimaryElseTheCallWindowsElseTheFirst) {
    const ScreenOutput left{0, 0, 1920, 1080, true, false};
    const ScreenOutput right{1920, 0, 1280, 1024, true, false};
    const ScreenOutput right_primary{1920, 0, 1280, 1024, true, true};
    const ScreenOutput off{0, 0, 0, 0, false, false};         // disconnected
    const ScreenOutput dark{0, 0, 0, 0, true, false};         // connected, shows nothing
    const ScreenOutput dark_primary{0, 0, 0, 0, true, true};  // primary without a picture
    const ScreenOutput stale{0, 0, 800, 600, false, true};    // disconnected, picture kept
    const ScreenPoint on_right{2500, 500}, on_left{10, 10}, nowhere{-5, 2000};
    const ScreenPoint right_edge{3199, 1023}, past_right{3200, 500};
    const struct {
        const char* what;
        std::vector<ScreenOutput> outputs;
        const ScreenPoint* near;
        int chosen;
    } cases[] = {
        {"no RandR", {}, &on_left, -1},
        {"primary, window elsewhere", {left, right_primary}, &on_left, 1},
        {"no primary, window on the right", {left, right}, &on_right, 1},
        {"no primary, window on the left", {left, right}, &on_left, 0},
        {"no primary, window off every output", {left, right}, &nowhere, 0},
        {"no primary, window unknown", {right, left}, nullptr, 0},
        {"the window's last pixel", {left, right}, &right_edge, 1},
        {"just past it", {off, left, right}, &past_right, 1},
        {"first ones show nothing", {off, dark, right}, nullptr, 2},
        {"a primary without a picture", {dark_primary, left, right}, &on_right, 2},
        {"a disconnected primary", {stale, left}, nullptr, 1},
        {"nothing shows a picture", {off, dark, stale}, &on_left, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screen_choose_output(c.outputs, c.near), c.chosen) << c.what;
}

// XWayland was refused only when XDG_SESSION_TYPE said "wayland", which a session started
// another way (or a terminal that dropped it) does not set.
TEST(ScreenChoice, AWaylandDesktopIsRefusedByAnySign) {
    const struct {
        const char* session;
        const char* wayland_display;
        bool xwayland;
        bool refused;
    } cases[] = {
        {nullptr, nullptr, false, false},  {"x11", nullptr, false, false},
        {"x11", "", false, false},         {"tty", nullptr, false, false},
        {"wayland", nullptr, false, true}, {nullptr, "wayland-0", false, true},
        {"x11", "wayland-1", false, true}, {nullptr, nullptr, true, true},
        {"x11", nullptr, true, true},      {"Wayland", nullptr, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(screen_is_wayland(c.session, c.wayland_display, c.xwayland), c.refused)
            << (c.session ? c.session : "(unset)") << " / "
            << (c.wayland_display ? c.wayland_display : "(unset)") << " / " << c.xwayland;
}

// ---- The backend against a real X server ---------------------------------------------------

class X11ScreenTest : public ::testing::Test {
  protected:
    explicit X11ScreenTest(int depth = 24, int width = 640, int height = 240)
        : xvfb_(width, height, depth) {}
    void SetUp() override {
        if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
        const char* old = getenv("DISPLAY");
        saved_display_ = old ? old : "";
        had_display_ = old != nullptr;
        setenv("DISPLAY", xvfb_.display().c_str(), 1);
        // The desktop these tests run in may be Wayland's; the private X server is not.
        for (const char* name : {"WAYLAND_DISPLAY", "XDG_SESSION_TYPE"}) {
            const char* value = getenv(name);
            if (value) saved_env_.emplace_back(name, value);
            unsetenv(name);
        }
        c_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(c_), 0);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    void TearDown() override {
        if (c_) xcb_disconnect(c_);
        if (had_display_)
            setenv("DISPLAY", saved_display_.c_str(), 1);
        else
            unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("XDG_SESSION_TYPE");
        for (const auto& [name, value] : saved_env_) setenv(name.c_str(), value.c_str(), 1);
    }

    // Paints the root window's left half blue and right half red, in the pixel values of the
    // screen's depth (24: 0xRRGGBB; 16: 5, 6 and 5 bits).
    void paint_halves() {
        const bool deep = screen_->root_depth == 24;
        xcb_gcontext_t gc = xcb_generate_id(c_);
        uint32_t colour = deep ? 0x0000ff : 0x001f;
        xcb_create_gc(c_, gc, screen_->root, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t left{0, 0, 320, 240};
        xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &left);
        colour = deep ? 0xff0000 : 0xf800;
        xcb_change_gc(c_, gc, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t right{320, 0, 320, 240};
        xcb_poly_fill_rectangle(c_, screen_->root, gc, 1, &right);
        xcb_free_gc(c_, gc);
        free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // a round trip
    }

    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&free)> pointer() {
        return {xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr), &free};
    }

    bool key_is_down(uint8_t keycode) {
        std::unique_ptr<xcb_query_keymap_reply_t, decltype(&free)> map(
            xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr), &free);
        return map && (map->keys[keycode / 8] >> (keycode % 8)) & 1;
    }

    Xvfb xvfb_;
    std::vector<std::pair<std::string, std::string>> saved_env_;
    std::string saved_display_;
    bool had_display_ = false;
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Each way to the pixels: shared memory or GetImage, and a display whose pixels are not BGRX.
struct GrabCase {
    int depth;
    bool shared_memory;
};

class X11GrabTest : public X11ScreenTest, public ::testing::WithParamInterface<GrabCase> {
  protected:
    X11GrabTest() : X11ScreenTest(GetParam().depth) {}
    void TearDown() override {
        x11_capture_use_shared_memory(true);
        X11ScreenTest::TearDown();
    }
};

TEST_P(X11GrabTest, GrabsThePrimaryOutput) {
    paint_halves();
    x11_capture_use_shared_memory(GetParam().shared_memory);
    std::string reason;
    std::unique_ptr<ScreenCapture> capture(x11_capture_open(nullptr, &reason));
    ASSERT_NE(capture, nullptr) << reason;
    int32_t width = 0, height = 0;
    capture->size(&width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 240);
    for (int round = 0; round < 2; ++round) {  // the buffers serve more than one grab
        ScreenImage image{};
        ASSERT_TRUE(capture->grab(&image));
        ASSERT_GE(image.stride, 640 * 4);
        const struct {
            int x, y;
            uint8_t b, g, r;
        } samples[] = {
            {0, 0, 255, 0, 0}, {319, 239, 255, 0, 0}, {320, 0, 0, 0, 255}, {639, 239, 0, 0, 255}};
        for (const auto& s : samples) {
            const uint8_t* p = image.pixels + s.y * image.stride + s.x * 4;
            EXPECT_EQ(p[0], s.b) << s.x << "," << s.y;
            EXPECT_EQ(p[1], s.g) << s.x << "," << s.y;
            EXPECT_EQ(p[2], s.r) << s.x << "," << s.y;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, X11GrabTest,
                         ::testing::Values(GrabCase{24, true}, GrabCase{24, false},
                                           GrabCase{16, true}),
                         [](const auto& info) {
                             return "Depth" + std::to_string(info.param.depth) +
                                    (info.param.shared_memory ? "SharedMemory" : "GetImage");
                         });

// A screen of 1280 x 480 whose one output shows only its top-left 640 x 240, as a screen with
// a second monitor, or a virtual desktop, leaves the root window larger than any output.
class X11WideScreenTest : public X11ScreenTest {
  protected:
    X11WideScreenTest() : X11ScreenTest(24, 1280, 480) {}

    // Gives the server's output a 640 x 240 picture at the root window's corner.
    bool narrow_the_output() {
        using ResourcesReply = xcb_randr_get_screen_resources_current_reply_t;
        std::unique_ptr<ResourcesReply, decltype(&free)> res(
            xcb_randr_get_screen_resources_current_reply(
                c_, xcb_randr_get_screen_resources_current(c_, screen_->root), nullptr),
            &free);
        if (!res || xcb_randr_get_screen_resources_current_outputs_length(res.get()) < 1 ||
            xcb_randr_get_screen_resources_current_crtcs_length(res.get()) < 1)
            return false;
        xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res.get())[0];
        const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res.get())[0];
        static const char kName[] = "640x240";
        xcb_randr_mode_info_t info{};
        info.width = 640;
        info.height = 240;
        info.htotal = 640;
        info.vtotal = 240;
        info.dot_clock = 640 * 240 * 60;
        info.name_len = sizeof kName - 1;
        std::unique_ptr<xcb_randr_create_mode_reply_t, decltype(&free)> mode(
            xcb_randr_create_mode_reply(
                c_, xcb_randr_create_mode(c_, screen_->root, info, sizeof kName - 1, kName),
                nullptr),
            &free);
        if (!mode) return false;
        std::unique_ptr<xcb_generic_error_t, decltype(&free)> added(
            xcb_request_check(c_, xcb_randr_add_output_mode_checked(c_, output, mode->mode)),
            &free);
        std::unique_ptr<xcb_randr_set_crtc_config_reply_t, decltype(&free)> set(
            xcb_randr_set_crtc_config_reply(
                c_,
                xcb_randr_set_crtc_config(c_, crtc, XCB_CURRENT_TIME, res->config_timestamp, 0, 0,
                                          mode->mode, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
                nullptr),
            &free);
        return !added && set && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    }
};

// Without a primary output the whole root window was shared and driven, every monitor at once.
TEST_F(X11WideScreenTest, SharesTheOutputNotTheWholeRootWindow) {
    if (!narrow_the_output()) GTEST_SKIP() << "this X server does not change its outputs";
    paint_halves();
    std::string reason;
    const ScreenPoint far{1000, 400};  // the call window off the output: still the only one
    std::unique_ptr<ScreenCapture> capture(x11_capture_open(&far, &reason));
    ASSERT_NE(capture, nullptr) << reason;
    int32_t width = 0, height = 0;
    capture->size(&width, &height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 240);
    ScreenImage image{};
    ASSERT_TRUE(capture->grab(&image));
    EXPECT_EQ(image.pixels[639 * 4 + 2], 255) << "the red half's right edge";
    std::unique_ptr<ScreenInput> input(x11_input_open(nullptr, &reason));
    ASSERT_NE(input, nullptr) << reason;
    input->move(65535, 65535);
    auto p = pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->root_x, 639);
    EXPECT_EQ(p->root_y, 239);
}

TEST_F(X11ScreenTest, RefusesTheDisplayInsideAWaylandDesktop) {
    setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    std::string reason;
    EXPECT_EQ(std::unique_ptr<ScreenCapture>(x11_capture_open(nullptr, &reason)), nullptr);
    EXPECT_NE(reason.find("Wayland"), std::string::npos) << reason;
    reason.clear();
    EXPECT_EQ(std::unique_ptr<ScreenInput>(x11_input_open(nullptr, &reason)), nullptr);
    EXPECT_NE(reason.find("Wayland"), std::string::npos) << reason;
}

TEST_F(X11ScreenTest, InjectsPointerAndKeys) {
    std::string reason;
    std::unique_ptr<ScreenInput> input(x11_input_open(nullptr, &reason));
    ASSERT_NE(input, nullptr) << reason;
    input->move(32767, 16383);
    auto p = pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->root_x, 319);
    EXPECT_EQ(p->root_y, 59);
    input->set_cursor(700, -3);
    p = pointer();
    EXPECT_EQ(p->root_x, 639);
    EXPECT_EQ(p->root_y, 0);

    input->button(PointerButton::kLeft, true);
    EXPECT_TRUE(pointer()->mask & XCB_KEY_BUT_MASK_BUTTON_1);
    input->button(PointerButton::kLeft, false);
    input->button(PointerButton::kRight, true);
    EXPECT_FALSE(pointer()->mask & XCB_KEY_BUT_MASK_BUTTON_1);
    EXPECT_TRUE(pointer()->mask & XCB_KEY_BUT_MASK_BUTTON_3);
    input->button(PointerButton::kRight, false);
    EXPECT_FALSE(pointer()->mask & XCB_KEY_BUT_MASK_BUTTON_3);

    const uint8_t q = xvfb_keycode(c_, 'q');
    const uint8_t shift_r = xvfb_keycode(c_, 0xffe2);
    ASSERT_NE(q, 0);
    ASSERT_NE(shift_r, 0);
    input->key(0x51, true, false);
    input->key(0xA1, true, false);
    pointer();  // a round trip: the server has handled both
    EXPECT_TRUE(key_is_down(q));
    EXPECT_TRUE(key_is_down(shift_r));
    input->key(0x51, false, false);
    input->key(0xA1, false, false);
    input->key(0x07, true, false);  // no keysym: nothing happens
    pointer();
    EXPECT_FALSE(key_is_down(q));
    EXPECT_FALSE(key_is_down(shift_r));
}

}  // namespace
