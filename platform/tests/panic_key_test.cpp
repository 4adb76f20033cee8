// The panic key against a private Xvfb that this test starts (skipped without Xvfb): keys typed
// through XTEST on another connection, as a keyboard would, reach the watcher through its grab.
#include "platform/panic_key.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/xvfb.h"

namespace {

constexpr uint32_t kControlL = 0xffe3, kAltL = 0xffe9, kEnd = 0xff57, kShiftL = 0xffe1;

class X11PanicKeyTest : public ::testing::Test {
  protected:
    X11PanicKeyTest() : xvfb_(320, 240) {}
    void SetUp() override {
        if (xvfb_.display().empty()) GTEST_SKIP() << "Xvfb is not available";
        display_ = std::make_unique<ScopedDisplay>(xvfb_.display());
        c_ = xcb_connect(nullptr, nullptr);
        ASSERT_EQ(xcb_connection_has_error(c_), 0);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    void TearDown() override {
        if (c_) xcb_disconnect(c_);
        display_.reset();
    }

    void round_trip() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    // Presses the keys in order, then releases them in reverse.
    void chord(std::initializer_list<uint32_t> keysyms) {
        std::vector<uint8_t> codes;
        for (uint32_t k : keysyms) codes.push_back(xvfb_keycode(c_, k));
        for (uint8_t code : codes)
            xcb_test_fake_input(c_, XCB_KEY_PRESS, code, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        for (auto it = codes.rbegin(); it != codes.rend(); ++it)
            xcb_test_fake_input(c_, XCB_KEY_RELEASE, *it, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        round_trip();
    }

    // Whether this client may grab Ctrl+Alt+End itself (it may not while another holds it).
    bool can_grab() {
        const uint8_t end = xvfb_keycode(c_, kEnd);
        const uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
        xcb_generic_error_t* e =
            xcb_request_check(c_, xcb_grab_key_checked(c_, 1, root_, mods, end, XCB_GRAB_MODE_ASYNC,
                                                       XCB_GRAB_MODE_ASYNC));
        if (e) {
            free(e);
            return false;
        }
        xcb_ungrab_key(c_, end, root_, mods);
        round_trip();
        return true;
    }

    static bool wait_for(const std::atomic<int>& n, int value) {
        for (int i = 0; i < 300 && n.load() < value; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return n.load() >= value;
    }

    Xvfb xvfb_;
    std::unique_ptr<ScopedDisplay> display_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
};

TEST_F(X11PanicKeyTest, CtrlAltEndAloneCallsBackOncePerPress) {
    std::atomic<int> presses{0};
    std::string reason;
    std::unique_ptr<PanicKey> key(x11_panic_key_open([&] { ++presses; }, &reason));
    ASSERT_NE(key, nullptr) << reason;
    EXPECT_FALSE(can_grab());

    chord({kEnd});
    chord({kControlL, kEnd});
    chord({kAltL, kEnd});
    chord({kControlL, kAltL, kShiftL, kEnd});
    chord({kControlL, kAltL, kEnd});
    ASSERT_TRUE(wait_for(presses, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(presses.load(), 1);
    chord({kAltL, kControlL, kEnd});
    EXPECT_TRUE(wait_for(presses, 2));

    // A second watcher cannot have it while the first does; the first lets go when it goes.
    std::unique_ptr<PanicKey> second(x11_panic_key_open([] {}, &reason));
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(reason, "Ctrl+Alt+End is grabbed by another client");
    key.reset();
    EXPECT_TRUE(can_grab());
    chord({kControlL, kAltL, kEnd});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(presses.load(), 2);
}

TEST(PanicKeyWithoutDisplay, SaysWhy) {
    ScopedDisplay nowhere(":9999");  // no server there
    std::string reason;
    std::unique_ptr<PanicKey> key(x11_panic_key_open([] {}, &reason));
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(reason, "no X display");
}

}  // namespace
