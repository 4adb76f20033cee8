// Input through the virtual pointer and keyboard of a wlroots compositor: a headless sway (run as
// an unprivileged user, which it insists on) with one window that writes down what it receives
// (wayland_input_log). Needs root to change user; skipped without it or without sway.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/fakes.h"
#include "gtest/gtest.h"
#include "platform/wlr_input.h"

namespace {

constexpr const char* kSway = "/usr/bin/sway";
constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr uid_t kNobody = 65534;
constexpr int32_t kWidth = 640, kHeight = 480;

pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (out_fd >= 0) dup2(out_fd, STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class WlrInputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0 || access(kSway, X_OK) != 0 || access(kSetpriv, X_OK) != 0)
            GTEST_SKIP() << "needs root, sway and setpriv";
        ASSERT_FALSE(dir_.path().empty());
        std::ofstream(dir_.file("config"))
            << "output HEADLESS-1 mode " << kWidth << "x" << kHeight
            << " bg #336699 solid_color\nxwayland disable\ndefault_border none\n";
        ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(dir_.file("config").c_str(), kNobody, kNobody), 0);
        sway_ = spawn(
            {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", "-i",
             "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir_.path(), "WLR_BACKENDS=headless",
             "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", kSway, "-c", dir_.file("config")},
            -1);
        const std::string socket = dir_.file("wayland-1");
        for (int i = 0; i < 500 && access(socket.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(access(socket.c_str(), F_OK), 0) << "sway did not start";
        const char* old = getenv("WAYLAND_DISPLAY");
        had_display_ = old != nullptr;
        saved_display_ = old ? old : "";
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);

        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        window_ = spawn({INPUT_LOG}, fds[1]);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string line;
            char c = 0;
            while (read(fd, &c, 1) == 1) {
                if (c != '\n') {
                    line.push_back(c);
                    continue;
                }
                std::lock_guard<std::mutex> g(mutex_);
                lines_.push_back(line);
                line.clear();
                changed_.notify_all();
            }
            close(fd);
        });
        ASSERT_TRUE(wait_for_lines(1));
        ASSERT_EQ(lines()[0], "ready");
    }

    void TearDown() override {
        stop(window_);
        if (reader_.joinable()) reader_.join();
        stop(sway_);
        if (had_display_)
            setenv("WAYLAND_DISPLAY", saved_display_.c_str(), 1);
        else
            unsetenv("WAYLAND_DISPLAY");
    }

    bool wait_for_lines(size_t count) {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::seconds(5),
                                 [&] { return lines_.size() >= count; });
    }

    bool wait_for_keyboard() {
        std::unique_lock<std::mutex> g(mutex_);
        return changed_.wait_for(g, std::chrono::seconds(5), [&] {
            return std::find(lines_.begin(), lines_.end(), "keyboard") != lines_.end();
        });
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mutex_);
        return lines_;
    }

    TempDir dir_;
    pid_t sway_ = -1, window_ = -1;
    bool had_display_ = false;
    std::string saved_display_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A click in the middle, a wheel notch away from the user, and a capital letter typed with Shift
// reach the window as a real pointer and keyboard would deliver them: the Shift state that the
// client sends makes the letter a capital one.
TEST_F(WlrInputTest, PointerWheelAndKeysReachTheWindow) {
    std::string reason;
    std::unique_ptr<ScreenInput> input(wlr_input_open(&reason));
    ASSERT_NE(input, nullptr) << reason;
    // The window's seat gains the devices, and the window the pointer (where the cursor happens
    // to be) and then the keyboard, as the compositor tells it: only then can it hear them.
    ASSERT_TRUE(wait_for_keyboard());
    const size_t before = lines().size();
    int32_t width = 0, height = 0;
    input->size(&width, &height);
    EXPECT_EQ(width, kWidth);
    EXPECT_EQ(height, kHeight);

    input->move(32767, 32767);
    input->button(PointerButton::kLeft, true);
    input->button(PointerButton::kLeft, false);
    input->wheel(120, false);
    input->key(0xA0, true, false);  // left Shift
    input->key(0x41, true, false);  // A
    input->key(0x41, false, false);
    input->key(0xA0, false, false);
    input->set_cursor(10, 20);
    input->button(PointerButton::kRight, true);
    input->button(PointerButton::kRight, false);

    const std::vector<std::string> expected = {
        "motion 319 239", "button 272 1", "button 272 0", "discrete 0 -1",
        "key Shift_L 1",  "key A 1",      "key A 0",      "key Shift_L 0",
        "motion 10 20",   "button 273 1", "button 273 0",
    };
    wait_for_lines(before + expected.size());
    const std::vector<std::string> got = lines();
    EXPECT_EQ(
        std::vector<std::string>(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()),
        expected);
}

// Without the protocols' display there is no input, and a reason.
TEST(WlrInput, NoDisplay) {
    const char* old = getenv("WAYLAND_DISPLAY");
    const std::string saved = old ? old : "";
    setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9", 1);
    std::string reason;
    EXPECT_EQ(std::unique_ptr<ScreenInput>(wlr_input_open(&reason)), nullptr);
    EXPECT_EQ(reason, "no Wayland display");
    if (old)
        setenv("WAYLAND_DISPLAY", saved.c_str(), 1);
    else
        unsetenv("WAYLAND_DISPLAY");
}

}  // namespace
