// Remote control on a Wayland desktop through the desktop portal: the replay of control messages
// against a stand-in portal (platform/tests/portal_standin.py) on a private session bus, which
// writes down every call it gets. No GNOME or KDE session runs here; the stand-in answers as
// their portals do by the interface's documentation.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/bytes.h"
#include "core/testing/fakes.h"
#include "gtest/gtest.h"
#include "media/screen.h"
#include "media/screen_control.h"
#include "platform/portal_input.h"
#include "platform/portal_screencast.h"

namespace {

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kPython = "/usr/bin/python3";

// A child process whose first line of output says it is ready; stopped when the object goes.
class Child {
  public:
    Child() = default;
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Starts argv with its output on a pipe and returns the first line, empty when the child
    // ended without one.
    std::string start(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return std::string();
        pid_ = fork();
        if (pid_ == 0) {
            // A test that dies leaves neither the bus nor the portal behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        std::string line;
        char c = 0;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(fds[0]);
        return c == '\n' ? line : std::string();
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

// A session bus of its own (no service folders: nothing starts by itself) with the stand-in
// portal on it, and $DBUS_SESSION_BUS_ADDRESS pointing there for the test's life.
class PortalFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kDbusDaemon, X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
        ASSERT_FALSE(dir_.path().empty());
        const std::string config = dir_.file("bus.conf");
        std::ofstream(config) << "<busconfig><type>session</type>"
                                 "<listen>unix:path="
                              << dir_.file("bus")
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\"/>"
                                 "<allow receive_sender=\"*\"/><allow own=\"*\"/>"
                                 "</policy></busconfig>\n";
        const std::string address =
            bus_.start({kDbusDaemon, "--nofork", "--config-file=" + config, "--print-address=1"});
        ASSERT_FALSE(address.empty());
        const char* old = getenv("DBUS_SESSION_BUS_ADDRESS");
        had_address_ = old != nullptr;
        saved_address_ = old ? old : "";
        setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        control_set_allowed(true, nullptr);
    }

    void TearDown() override {
        portal_.stop();
        bus_.stop();
        if (had_address_)
            setenv("DBUS_SESSION_BUS_ADDRESS", saved_address_.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }

    void start_portal(const char* mode = nullptr) {
        std::vector<std::string> argv{kPython, PORTAL_STANDIN, dir_.file("calls")};
        if (mode) argv.push_back(mode);
        ASSERT_EQ(portal_.start(argv), "ready");
    }

    // The calls the stand-in got so far, in order.
    std::vector<std::string> calls() {
        std::vector<std::string> lines;
        std::ifstream in(dir_.file("calls"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    TempDir dir_;
    Child bus_;
    Child portal_;
    bool had_address_ = false;
    std::string saved_address_;
};

// One session set up with its cast, keyboard and pointer, handing back the token "token-1".
const std::vector<std::string> kSetUpWithToken1 = {
    "RemoteDesktop.CreateSession {handle_token,session_handle_token}",
    "RemoteDesktop.SelectDevices session "
    "{handle_token,persist_mode=2,restore_token=\"token-1\",types=3}",
    "ScreenCast.SelectSources session {cursor_mode=2,handle_token,multiple=false,types=1}",
    "RemoteDesktop.Start session \"\" {handle_token}",
    "ScreenCast.OpenPipeWireRemote session {}",
};

void replay(const std::vector<uint8_t>& packet, ScreenInput* input) {
    control_replay(packet.data(), packet.size(), input, [](uint32_t) {});
}

std::vector<uint8_t> pointer_message(uint8_t subtype, float x, float y) {
    std::vector<uint8_t> p{3, subtype, 0, 0, 0, 0, 0, 0, 0, 0};
    store_be_float(&p[2], x);
    store_be_float(&p[6], y);
    return p;
}

std::vector<uint8_t> wheel_message(float x, float y, uint32_t delta) {
    std::vector<uint8_t> p = pointer_message(kControlWheel, x, y);
    p.resize(14);
    store_be32(&p[10], delta);
    return p;
}

std::vector<uint8_t> key_message(uint32_t vk, bool down) {
    std::vector<uint8_t> p(10);
    p[0] = 3;
    p[1] = kControlKey;
    store_be32(&p[2], vk);
    store_be32(&p[6], down ? 1 : 0);
    return p;
}

// A click, a wheel notch, a capital letter typed with Shift, and a button and Shift still held
// when the session ends: the portal sees one session set up with its cast, the events on the
// cast's stream with evdev buttons and keysyms, the safety release, and the session closed.
TEST_F(PortalFixture, ControlReplaysOnTheSessionInOrder) {
    start_portal();
    std::string reason;
    std::unique_ptr<PortalInput> input(portal_input_open("token-1", &reason));
    ASSERT_NE(input, nullptr) << reason;
    int32_t width = 0, height = 0;
    input->size(&width, &height);
    EXPECT_EQ(width, 1280);
    EXPECT_EQ(height, 800);
    EXPECT_EQ(input->stream_node(), 44u);
    EXPECT_EQ(input->restore_token(), "token-2");
    const int remote = input->take_pipewire_remote();
    EXPECT_GE(remote, 0);
    EXPECT_EQ(input->take_pipewire_remote(), -1);
    if (remote >= 0) close(remote);

    replay(pointer_message(kControlTap, 0.5f, 0.5f), input.get());
    replay(wheel_message(0.25f, 0.75f, 120), input.get());
    replay(key_message(0xA0, true), input.get());  // left Shift
    replay(key_message(0x41, true), input.get());  // A
    replay(key_message(0x41, false), input.get());
    replay(pointer_message(kControlLeftDown, 0.5f, 0.5f), input.get());
    control_release_held(input.get());
    input.reset();

    std::vector<std::string> expected = kSetUpWithToken1;
    expected.insert(expected.end(),
                    {
                        // the tap at the middle: 32767 of 65535 on a 1280 x 800 stream
                        "RemoteDesktop.NotifyPointerMotionAbsolute session {} 44 639 399",
                        "RemoteDesktop.NotifyPointerButton session {} 272 1",
                        "RemoteDesktop.NotifyPointerButton session {} 272 0",
                        // one notch away from the user scrolls up: a negative step
                        "RemoteDesktop.NotifyPointerMotionAbsolute session {} 44 319 599",
                        "RemoteDesktop.NotifyPointerAxisDiscrete session {} 0 -1",
                        "RemoteDesktop.NotifyKeyboardKeysym session {} 65505 1",  // Shift_L
                        "RemoteDesktop.NotifyKeyboardKeysym session {} 97 1",     // a
                        "RemoteDesktop.NotifyKeyboardKeysym session {} 97 0",
                        "RemoteDesktop.NotifyPointerMotionAbsolute session {} 44 639 399",
                        "RemoteDesktop.NotifyPointerButton session {} 272 1",
                        // the safety release: the button first, then the keys still held
                        "RemoteDesktop.NotifyPointerButton session {} 272 0",
                        "RemoteDesktop.NotifyKeyboardKeysym session {} 65505 0",
                        "Session.Close",
                    });
    EXPECT_EQ(calls(), expected);
}

// A user who closes the portal's dialog: no input, a reason for the log, and the session the
// portal had made is closed again.
TEST_F(PortalFixture, RefusedStartClosesTheSession) {
    start_portal("refuse");
    std::string reason;
    std::unique_ptr<PortalInput> input(portal_input_open(std::string(), &reason));
    EXPECT_EQ(input, nullptr);
    EXPECT_NE(reason.find("Start: refused by the user"), std::string::npos) << reason;
    const std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "RemoteDesktop.SelectDevices session {handle_token,persist_mode=2,types=3}");
    EXPECT_EQ(got[3], "RemoteDesktop.Start session \"\" {handle_token}");
    EXPECT_EQ(got[4], "Session.Close");
}

// The desktop's devices of a Wayland share: sets the session's variables (a Wayland display
// that does not exist, so only the portal can serve) and a data folder for the settings.
class DesktopDevicesFixture : public PortalFixture {
  protected:
    void SetUp() override {
        PortalFixture::SetUp();
        if (IsSkipped()) return;
        for (const char* name : {"XDG_SESSION_TYPE", "WAYLAND_DISPLAY"}) {
            const char* old = getenv(name);
            saved_.push_back({name, old != nullptr, old ? old : ""});
        }
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        setenv("WAYLAND_DISPLAY", "/nonexistent/wayland-9", 1);
        app_state_init_in(dir_, "0000000000000000", "test");
        copy_text(g_app.screen_restore_token, sizeof g_app.screen_restore_token, "token-1");
    }
    void TearDown() override {
        for (const Saved& s : saved_) {
            if (s.had)
                setenv(s.name, s.value.c_str(), 1);
            else
                unsetenv(s.name);
        }
        PortalFixture::TearDown();
    }

  private:
    struct Saved {
        const char* name;
        bool had;
        std::string value;
    };
    std::vector<Saved> saved_;
};

// With control on, the share's input and its pictures come from one RemoteDesktop session: one
// CreateSession and one Start (one dialog for the user), the cast selected on that session, and
// the capture reading that session's PipeWire remote instead of opening a ScreenCast session of
// its own. The token the session gave is kept for the next share.
TEST_F(DesktopDevicesFixture, ControlAndCaptureShareOneSession) {
    start_portal();
    ScreenDevices* devices = screen_desktop_devices();
    std::string reason;
    std::unique_ptr<ScreenInput> input(devices->open_input(true, &reason));
    ASSERT_NE(input, nullptr) << reason;
    EXPECT_STREQ(g_app.screen_restore_token, "token-2");
    // The stand-in's remote is no PipeWire server: the stream on it fails, and says so.
    reason.clear();
    std::unique_ptr<ScreenCapture> capture(devices->open_capture(input.get(), &reason));
    EXPECT_EQ(capture, nullptr);
    EXPECT_EQ(reason, "the screen cast stream ended: connection error");
    input.reset();

    std::vector<std::string> expected = kSetUpWithToken1;
    expected.push_back("Session.Close");
    EXPECT_EQ(calls(), expected);
}

// A share that starts with control stopped does not ask the portal for the user's input.
TEST_F(DesktopDevicesFixture, ControlStoppedAsksNoInputOfThePortal) {
    start_portal();
    std::string reason;
    std::unique_ptr<ScreenInput> input(screen_desktop_devices()->open_input(false, &reason));
    EXPECT_EQ(input, nullptr);
    EXPECT_NE(reason.find("control stopped"), std::string::npos) << reason;
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

// A portal that answers a request with an error (the stand-in has no ScreenCast session of its
// own): no capture, and the error's name of the call in the reason, read after the call is gone.
TEST_F(PortalFixture, ErrorAnswerGivesTheCallsName) {
    start_portal();
    std::string token, reason;
    std::unique_ptr<ScreenCapture> capture(
        portal_capture_open(PortalCastOptions{}, &token, &reason));
    EXPECT_EQ(capture, nullptr);
    EXPECT_EQ(reason.rfind("CreateSession failed: ", 0), 0u) << reason;
    EXPECT_EQ(calls(), std::vector<std::string>{});
}

// A desktop without the portal (a bus where nothing owns its name) fails at once.
TEST_F(PortalFixture, NoPortalOnTheBus) {
    std::string reason;
    std::unique_ptr<PortalInput> input(portal_input_open(std::string(), &reason));
    EXPECT_EQ(input, nullptr);
    EXPECT_NE(reason.find("no RemoteDesktop portal"), std::string::npos) << reason;
}

}  // namespace
