// Full-screen of the call window on a real X server: a private Xvfb that this test starts and
// stops, a stand-in window manager that grabs Alt+Tab, Super and Escape on the root window the
// way desktops do, and keys typed through XTest. Skipped where Xvfb is missing.
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QTest>
#include <QThread>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/testing/fakes.h"
#include "media/stream.h"
#include "platform/tests/xvfb.h"
#include "ui/call/call_window.h"
#include "ui/call/full_screen.h"
#include "ui/tests/wait_until.h"
#include "ui/theme.h"

namespace {

constexpr uint32_t kAltL = 0xffe9, kTab = 0xff09, kEscape = 0xff1b, kSuperL = 0xffeb;

// Set by main only when an Xvfb display was started; SetUp skips every test while it is false.
bool g_have_display = false;
// What the send_key hook recorded, in the order the call window sent it. SetUp clears it, and the
// first test clears it again before it starts comparing.
std::vector<std::string> g_keys;

// A second and third client of the same server: the desktop's window manager and the keyboard.
class X11FullScreenTest : public ::testing::Test {
  protected:
    // The order matters: the hooks go in before update_call_window creates the window, the call is
    // marked accepted and media-connected under the lock, a frame is published, and only then is
    // the window shown and focused.
    void SetUp() override {
        if (!g_have_display) GTEST_SKIP() << "Xvfb is not available";
        app_state_init();
        g_app.main_window = &sink_;
        g_keys.clear();
        CallWindowHooks& h = call_window_hooks();
        // Records instead of sending and reports success, so the window behaves as if every key
        // reached the remote side.
        h.send_key = [](uint32_t vk, bool down) {
            g_keys.push_back(std::to_string(vk) + (down ? " down" : " up"));
            return true;
        };
        h.send_pointer = [](uint8_t, float, float) { return true; };
        h.ring = [] {};
        h.stop_ring = [] {};

        // A second client of the same server, reached through the DISPLAY that main set. It plays
        // the desktop's window manager and also types through XTest.
        wm_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(wm_), 0);
        // The root window of the first screen, where desktops hold their shortcut grabs.
        root_ = xcb_setup_roots_iterator(xcb_get_setup(wm_)).data->root;

        call_ = call_make("11111111-2222-3333-4444-555555555555",
                          "ab12000000000000000000000000000000000000000000000000000000000000",
                          "10.0.0.2", "00", "screen", true, 1);
        ASSERT_NE(call_, nullptr);
        {
            AppLock g(g_app.lock);
            call_->accepted = 1;
            call_->media_connected = 1;
            g_app.active_call = call_;
        }
        update_call_window(nullptr);
        ASSERT_NE(window(), nullptr);
        // A 640x360 picture at 4 bytes a pixel, every byte 0x80, so the window has a frame to
        // show.
        std::vector<uint8_t> picture(640 * 360 * 4, 0x80);
        publish_frame(picture.data(), 640, 360, 0);
        window()->move(50, 40);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window()));
        window()->activateWindow();
        // Waits up to one second for the window to become Qt's active window, so typed keys land
        // in it.
        wait_until([this] { return QApplication::activeWindow() == window(); }, 1000);
    }
    // The active call is cleared and the window updated before call_release, so the window goes
    // away while the call is still held.
    void TearDown() override {
        {
            AppLock g(g_app.lock);
            g_app.active_call = nullptr;
        }
        update_call_window(nullptr);
        call_release(call_);
        if (wm_) xcb_disconnect(wm_);
        g_app.main_window = nullptr;
    }

    CallWindow* window() { return static_cast<CallWindow*>(call_window()); }

    // What desktops do for their shortcuts: passive grabs on the root window.
    void grab_shortcuts() {
        // Tab is grabbed only with Mod1 held, while Super and Escape are grabbed with any
        // modifiers. Alt on its own is never grabbed, so one Alt+Tab counts as a single press
        // here.
        xcb_grab_key(wm_, 1, root_, XCB_MOD_MASK_1, xvfb_keycode(wm_, kTab), XCB_GRAB_MODE_ASYNC,
                     XCB_GRAB_MODE_ASYNC);
        xcb_grab_key(wm_, 1, root_, XCB_MOD_MASK_ANY, xvfb_keycode(wm_, kSuperL),
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_grab_key(wm_, 1, root_, XCB_MOD_MASK_ANY, xvfb_keycode(wm_, kEscape),
                     XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        // The input-focus round trip ensures the server has processed the grabs before any key is
        // typed; the reply is freed unused.
        free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
    }
    // Key presses the stand-in window manager received so far.
    int wm_presses() {
        // The same round trip first, so that events caused by earlier typing are queued before
        // polling. The count keeps growing across calls.
        free(xcb_get_input_focus_reply(wm_, xcb_get_input_focus(wm_), nullptr));
        while (xcb_generic_event_t* e = xcb_poll_for_event(wm_)) {
            // Masking with 0x7f clears the flag X sets on events sent with SendEvent.
            if ((e->response_type & 0x7f) == XCB_KEY_PRESS) ++wm_presses_;
            free(e);
        }
        return wm_presses_;
    }

    // Each pair is a keysym and press (true) or release (false), sent in order and flushed once at
    // the end.
    void type(std::initializer_list<std::pair<uint32_t, bool>> keys) {
        for (const auto& [keysym, down] : keys)
            xcb_test_fake_input(wm_, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                                xvfb_keycode(wm_, keysym), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(wm_);
    }
    void pointer_to(int x, int y) {
        // Moves the pointer to absolute root coordinates.
        xcb_test_fake_input(wm_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root_,
                            static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
        xcb_flush(wm_);
    }
    void click() {
        // Button 1 pressed and released at the pointer's current position.
        xcb_test_fake_input(wm_, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_test_fake_input(wm_, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(wm_);
    }

    RecordingSink sink_;
    xcb_connection_t* wm_ = nullptr;
    xcb_window_t root_ = 0;
    CallState* call_ = nullptr;
    int wm_presses_ = 0;
};

TEST_F(X11FullScreenTest, EveryKeyGoesToTheRemoteSideAndOnlyTheOverlayLeaves) {
    grab_shortcuts();
    // Outside full-screen the desktop keeps its shortcuts (this also shows the stand-in works).
    type({{kAltL, true}, {kTab, true}, {kTab, false}, {kAltL, false}});
    // One press means the Alt+Tab grab works outside full-screen.
    ASSERT_TRUE(wait_until([this] { return wm_presses() == 1; }));
    // Drops keys the window sent before full-screen, so only the full-screen keys are compared.
    g_keys.clear();

    const QRect before = window()->geometry();
    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    EXPECT_EQ(window()->geometry(), window()->screen()->geometry());

    type({{kAltL, true},
          {kTab, true},
          {kTab, false},
          {kAltL, false},
          {kSuperL, true},
          {kSuperL, false},
          {kEscape, true},
          {kEscape, false}});
    // One entry for each of the eight typed events, in the same order.
    const std::vector<std::string> expected = {"164 down", "9 down", "9 up",    "164 up",
                                               "91 down",  "91 up",  "27 down", "27 up"};
    EXPECT_TRUE(wait_until([] { return g_keys.size() >= 8; })) << g_keys.size();
    EXPECT_EQ(g_keys, expected);
    // Still one: while full-screen, none of the grabbed shortcuts reached the other client.
    EXPECT_EQ(wm_presses(), 1);             // nothing more reached the window manager
    EXPECT_TRUE(is_full_screen(window()));  // Escape went to the remote side

    // The exit button appears at the top-right corner and leaves when clicked.
    const QRect screen = window()->screen()->geometry();
    pointer_to(screen.right(), screen.top());
    ASSERT_TRUE(wait_until([this] { return overlay_visible(window()); }));
    // overlay_rect is relative to the window's width; the pointer goes 20 px inside its top-left
    // corner.
    const Box exit = overlay_rect(window()->width());
    pointer_to(screen.left() + exit.left + 20, screen.top() + exit.top + 20);
    // The predicate is always false, so this simply pauses 150 ms before clicking.
    wait_until([] { return false; }, 150);
    click();
    ASSERT_TRUE(wait_until([this] { return !is_full_screen(window()); }));
    // The old geometry may come back some time after leaving full-screen, so this waits up to two
    // seconds and prints the actual geometry on failure.
    EXPECT_TRUE(wait_until([&] { return window()->geometry() == before; }, 2000))
        << window()->geometry().x() << "," << window()->geometry().y() << " "
        << window()->geometry().width() << "x" << window()->geometry().height();

    // The grab is gone: the desktop has its shortcuts back.
    type({{kAltL, true}, {kTab, true}, {kTab, false}, {kAltL, false}});
    // A second press: the desktop's grab works again.
    EXPECT_TRUE(wait_until([this] { return wm_presses() == 2; }));
    EXPECT_TRUE(sink_.status_texts().empty());
}

TEST_F(X11FullScreenTest, AGrabHeldElsewhereLeavesTheWindowAndSaysSo) {
    // The other client holds an active grab on the whole keyboard first; the reply is freed by the
    // unique_ptr.
    std::unique_ptr<xcb_grab_keyboard_reply_t, decltype(&free)> held(
        xcb_grab_keyboard_reply(wm_,
                                xcb_grab_keyboard(wm_, 0, root_, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr),
        &free);
    ASSERT_TRUE(held && held->status == XCB_GRAB_STATUS_SUCCESS);
    const QRect before = window()->geometry();
    window()->button(kButtonFullScreen)->click();
    // Full-screen is refused when the keyboard cannot be captured.
    EXPECT_FALSE(is_full_screen(window()));
    EXPECT_EQ(sink_.status_texts(),
              (std::vector<std::string>{"Full-screen keyboard capture unavailable"}));
    EXPECT_TRUE(wait_until([&] { return window()->geometry() == before; }, 2000));
    // The refused attempt leaves no stays-on-top flag behind.
    EXPECT_FALSE(window()->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Releases the grab so later tests start with a free keyboard.
    xcb_ungrab_keyboard(wm_, XCB_CURRENT_TIME);
    xcb_flush(wm_);
}

// Ending the call while full-screen gives the keyboard back to the desktop.
TEST_F(X11FullScreenTest, EndingTheCallReleasesTheGrab) {
    grab_shortcuts();
    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    {
        AppLock g(g_app.lock);
        g_app.active_call = nullptr;
    }
    update_call_window(nullptr);
    // Without an active call the window is gone.
    EXPECT_EQ(call_window(), nullptr);
    type({{kAltL, true}, {kTab, true}, {kTab, false}, {kAltL, false}});
    // The first Alt+Tab after the call ended reaches the other client.
    EXPECT_TRUE(wait_until([this] { return wm_presses() == 1; }));
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A 1280x720 server; display() is empty when it could not be started.
    Xvfb xvfb(1280, 720);
    if (!xvfb.display().empty()) {
        // Set before QApplication exists, so Qt and each fixture's xcb_connect use the private
        // server.
        setenv("DISPLAY", xvfb.display().c_str(), 1);
        qputenv("QT_QPA_PLATFORM", "xcb");
        g_have_display = true;
    } else {
        // Lets QApplication start without any display; the fixture then skips each test.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    int result = 0;
    {
        // Scoped so the application is destroyed before xvfb, which was declared earlier.
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    return result;
}
