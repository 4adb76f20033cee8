// Screen capture through the desktop portal: the pixel orders the stream may carry, and a real
// screen cast of the headless Wayland desktop that tests/wayland/desktop.py starts (the tests
// named PortalDesktop skip outside it).
#include "platform/portal_screencast.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/util.h"

namespace {

TEST(PortalPixels, EachOrderBecomesBlueGreenRedUnused) {
    struct Case {
        PortalPixels order;
        uint8_t in[4];
    };
    // One pixel of blue 0x11, green 0x22, red 0x33, unused byte 0xee, in each order.
    const Case cases[] = {
        {PortalPixels::kBgrx, {0x11, 0x22, 0x33, 0xee}},
        {PortalPixels::kRgbx, {0x33, 0x22, 0x11, 0xee}},
        {PortalPixels::kXrgb, {0xee, 0x33, 0x22, 0x11}},
        {PortalPixels::kXbgr, {0xee, 0x11, 0x22, 0x33}},
    };
    for (const Case& c : cases) {
        // Three pixels, the last one outside the count: it is left alone.
        uint8_t in[12], out[12];
        for (int i = 0; i < 3; ++i) std::memcpy(in + 4 * i, c.in, 4);
        std::memset(out, 0x5a, sizeof out);
        portal_pixels_to_bgrx(in, c.order, 2, out);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(out[4 * i + 0], 0x11) << static_cast<int>(c.order);
            EXPECT_EQ(out[4 * i + 1], 0x22) << static_cast<int>(c.order);
            EXPECT_EQ(out[4 * i + 2], 0x33) << static_cast<int>(c.order);
        }
        EXPECT_EQ(out[8], 0x5a) << static_cast<int>(c.order);
    }
}

// The desktop's output size and colour, as tests/CMakeLists.txt starts it.
constexpr int32_t kWidth = 640, kHeight = 480;
constexpr uint8_t kBlue = 0x99, kGreen = 0x66, kRed = 0x33;

bool on_test_desktop() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return bus && *bus && wayland && *wayland && std::getenv("SWAYSOCK");
}

// The cast sends a picture when the screen changes, and a cast started after another one gets
// none from a still screen: the desktop switches between two empty workspaces (the background
// stays) while a test waits for one.
class Repaint {
  public:
    Repaint()
        : thread_([this] {
              for (int i = 0; !stop_.load(); ++i) {
                  std::system(i % 2 ? "swaymsg -q 'workspace 2'" : "swaymsg -q 'workspace 1'");
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~Repaint() {
        stop_.store(true);
        thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool shows_background(const ScreenImage& image, int32_t w, int32_t h) {
    // Corners and the top middle: the pointer is elsewhere.
    const int32_t points[][2] = {{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {w / 2, 5}};
    for (const auto& p : points) {
        const uint8_t* px = image.pixels + static_cast<size_t>(image.stride) * p[1] + 4 * p[0];
        if (px[0] != kBlue || px[1] != kGreen || px[2] != kRed) {
            std::printf("pixel %d,%d: blue %02x green %02x red %02x\n", p[0], p[1], px[0], px[1],
                        px[2]);
            return false;
        }
    }
    return true;
}

// Grabs until a picture shows the background (at most 5 s: the desktop may still be painting
// it when the cast starts); false when none did.
bool grab_background(ScreenCapture* capture, int32_t w, int32_t h) {
    for (uint64_t start = tick_ms(); tick_ms() - start < 5000;) {
        ScreenImage image{};
        if (capture->grab(&image) && image.stride >= w * 4 && shows_background(image, w, h))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Opens a cast and checks its pictures show the output's colour; the restore token it gives.
std::string cast_shows_background(const std::string& restore_token) {
    PortalCastOptions options;
    options.restore_token = restore_token;
    std::string token, reason;
    Repaint repaint;
    const uint64_t start = tick_ms();
    std::unique_ptr<ScreenCapture> capture(portal_capture_open(options, &token, &reason));
    EXPECT_TRUE(capture) << reason;
    if (!capture) return "";
    int32_t w = 0, h = 0;
    capture->size(&w, &h);
    EXPECT_EQ(w, kWidth);
    EXPECT_EQ(h, kHeight);
    EXPECT_TRUE(grab_background(capture.get(), w, h));
    std::printf("portal set-up to a picture of the background: %llu ms\n",
                static_cast<unsigned long long>(tick_ms() - start));
    std::string closed_reason;
    EXPECT_FALSE(capture->closed(&closed_reason)) << closed_reason;
    return token;
}

TEST(PortalDesktop, CastShowsTheOutputAndRestoresWithItsToken) {
    if (!on_test_desktop()) GTEST_SKIP() << "not on the test desktop (tests/wayland/desktop.py)";
    const std::string token = cast_shows_background("");
    EXPECT_FALSE(token.empty()) << "the portal gave no restore token";
    // The next share hands the token back, and is granted again.
    cast_shows_background(token);
}

TEST(PortalDesktop, NoPortalOnTheBusIsAReason) {
    if (!on_test_desktop()) GTEST_SKIP() << "not on the test desktop (tests/wayland/desktop.py)";
    // A bus of nobody: the address of a socket that does not exist.
    const std::string saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
    std::string token, reason;
    std::unique_ptr<ScreenCapture> capture(
        portal_capture_open(PortalCastOptions{}, &token, &reason));
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_FALSE(capture);
    EXPECT_FALSE(reason.empty());
}

}  // namespace
