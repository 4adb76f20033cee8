#pragma once
// What the full-screen tests on a real display (X11 and Wayland) share: a connected screen call
// in which this side is the viewer, its call window shown, and the keys it sends recorded.

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "media/stream.h"
#include "ui/call/call_window.h"
#include "ui/tests/wait_until.h"

class FullScreenFixture : public ::testing::Test {
  protected:
    // The keys sent to the remote side, as "<virtual key> down" or "<virtual key> up".
    static std::vector<std::string>& keys() {
        static std::vector<std::string> sent;
        return sent;
    }

    // A fresh state with a connected screen call and its window (not yet shown).
    void start_call() {
        app_state_init();
        g_app.main_window = &sink_;
        keys().clear();
        CallWindowHooks& h = call_window_hooks();
        h.send_key = [](uint32_t vk, bool down) {
            keys().push_back(std::to_string(vk) + (down ? " down" : " up"));
            return true;
        };
        h.send_pointer = [](uint8_t, float, float) { return true; };
        h.ring = [] {};
        h.stop_ring = [] {};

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
        std::vector<uint8_t> picture(640 * 360 * 4, 0x80);
        publish_frame(picture.data(), 640, 360, 0);
    }

    // Waits until the window is shown and has the keyboard focus; false when it does not get
    // there within ms.
    bool show_focused(int ms = 3000) {
        if (!QTest::qWaitForWindowExposed(window())) return false;
        window()->activateWindow();
        return wait_until([this] { return QApplication::activeWindow() == window(); }, ms);
    }

    void end_call() {
        {
            AppLock g(g_app.lock);
            g_app.active_call = nullptr;
        }
        update_call_window(nullptr);
        call_release(call_);
        call_ = nullptr;
        g_app.main_window = nullptr;
    }

    CallWindow* window() { return static_cast<CallWindow*>(call_window()); }

    RecordingSink sink_;
    CallState* call_ = nullptr;
};
