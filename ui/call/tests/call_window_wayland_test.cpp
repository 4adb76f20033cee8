// Full-screen of the call window on a real Wayland compositor: a private headless sway that this
// test starts as an unprivileged user (sway refuses root) and stops again, whose key bindings stand
// for the desktop's shortcuts (each touches a file), and one virtual keyboard kept for the whole
// run (a keyboard made per key changes the seat and loses the first keys). The window runs on
// Qt's Wayland platform. Skipped where sway or Qt's Wayland platform is missing.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ui/call/full_screen.h"
#include "ui/call/tests/full_screen_fixture.h"
#include "ui/theme.h"

namespace fs = std::filesystem;

namespace {

// Linux input event codes (linux/input-event-codes.h), what a virtual keyboard sends.
constexpr uint32_t kEsc = 1, kTab = 15, kEnter = 28, kLeftAlt = 56, kLeftMeta = 125;

// ---- The compositor ------------------------------------------------------------------------

// sway on the headless backend with software rendering and no XWayland, one output, and bindings
// for Super+Return, Alt+Tab and Escape that each touch a file in marks.
class Sway {
  public:
    ~Sway() { stop(); }

    bool start(bool refuse_inhibitors) {
        const std::string sway = find_program("sway");
        const passwd* nobody = getpwnam("nobody");
        if (sway.empty() || !nobody) return false;
        char tmpl[] = "/tmp/deru-sway-XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir_ = tmpl;
        const std::string run = dir_ + "/run", client = dir_ + "/client",
                          conf = dir_ + "/sway.conf";
        marks_ = dir_ + "/marks";
        chmod(dir_.c_str(), 0755);
        mkdir(run.c_str(), 0700);
        mkdir(client.c_str(), 0700);
        mkdir(marks_.c_str(), 0777);
        chmod(marks_.c_str(), 0777);
        if (chown(run.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
        std::ofstream(conf) << "output HEADLESS-1 resolution 1024x768 bg #204060 solid_color\n"
                            << "xwayland disable\n"
                            << "bindsym Mod4+Return exec touch " << marks_ << "/super-return\n"
                            << "bindsym Mod1+Tab exec touch " << marks_ << "/alt-tab\n"
                            << "bindsym Escape exec touch " << marks_ << "/escape\n"
                            << (refuse_inhibitors ? "seat * shortcuts_inhibitor disable\n" : "");

        const uid_t uid = nobody->pw_uid;
        const gid_t gid = nobody->pw_gid;
        const std::string log = run + "/sway.log";
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            // Its own process group, so that stopping it also stops what its bindings run; the
            // death signal is set after the change of user, which would clear it.
            setsid();
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(126);
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(126);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            clearenv();
            setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
            setenv("HOME", run.c_str(), 1);
            setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
            setenv("WLR_BACKENDS", "headless", 1);
            setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
            setenv("WLR_RENDERER", "pixman", 1);
            execl(sway.c_str(), "sway", "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Both sockets appear once sway is ready for clients.
        std::string socket, ipc;
        for (int i = 0; i < 1000 && (socket.empty() || ipc.empty()); ++i) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(run, ec)) {
                const std::string name = entry.path().filename();
                if (name.rfind("wayland-", 0) == 0 && name.find(".lock") == std::string::npos)
                    socket = name;
                if (name.rfind("sway-ipc.", 0) == 0) ipc = entry.path();
            }
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(10 * 1000);
        }
        if (socket.empty() || ipc.empty()) return false;
        // A root client finds the socket in its own runtime folder.
        fs::create_symlink(run + "/" + socket, client + "/" + socket);
        setenv("XDG_RUNTIME_DIR", client.c_str(), 1);
        setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
        return true;
    }

    void stop() {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            int status = 0;
            bool gone = false;
            for (int i = 0; i < 300 && !gone; ++i) {
                gone = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!gone) usleep(10 * 1000);
            }
            if (!gone) {
                kill(-pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    bool marked(const char* name) const { return fs::exists(marks_ + "/" + name); }
    void clear_marks() const {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(marks_, ec)) fs::remove(entry.path(), ec);
    }

  private:
    static std::string find_program(const char* name) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string candidate = dirs.substr(start, end - start) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return {};
    }

    pid_t pid_ = -1;
    std::string dir_, marks_;
};

// ---- The virtual keyboard ------------------------------------------------------------------

// zwp_virtual_keyboard_v1 (wlroots' virtual-keyboard-unstable-v1), which no Debian package ships
// as XML: the interface tables the scanner would write, for the three requests used here.
extern const wl_interface kVirtualKeyboardInterface;
const wl_interface* kVkTypes[] = {
    nullptr, nullptr, nullptr, nullptr, &wl_seat_interface, &kVirtualKeyboardInterface};
const wl_message kVkManagerRequests[] = {{"create_virtual_keyboard", "on", kVkTypes + 4}};
const wl_interface kVirtualKeyboardManagerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, kVkManagerRequests, 0, nullptr};
const wl_message kVkRequests[] = {{"keymap", "uhu", kVkTypes},
                                  {"key", "uuu", kVkTypes},
                                  {"modifiers", "uuuu", kVkTypes},
                                  {"destroy", "", kVkTypes}};
const wl_interface kVirtualKeyboardInterface = {
    "zwp_virtual_keyboard_v1", 1, 4, kVkRequests, 0, nullptr};

// A keyboard with the US layout on a connection of its own, for the whole run.
class VirtualKeyboard {
  public:
    ~VirtualKeyboard() {
        if (state_) xkb_state_unref(state_);
        if (keyboard_) wl_proxy_marshal_flags(keyboard_, 3, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
        if (manager_) wl_proxy_destroy(manager_);
        if (seat_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }

    bool open() {
        display_ = wl_display_connect(nullptr);
        if (!display_) return false;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {on_global,
                                                      [](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry_, &listener, this);
        if (wl_display_roundtrip(display_) < 0 || !seat_ || !manager_) return false;
        keyboard_ =
            wl_proxy_marshal_flags(manager_, 0, &kVirtualKeyboardInterface, 1, 0, seat_, nullptr);
        if (!keyboard_) return false;

        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        xkb_keymap* keymap =
            context ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                    : nullptr;
        char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
        bool ok = false;
        if (text) {
            const size_t size = std::strlen(text) + 1;
            const int fd = memfd_create("keymap", MFD_CLOEXEC);
            if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
                wl_proxy_marshal_flags(keyboard_, 0, nullptr, 1, 0,
                                       WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<uint32_t>(size));
                ok = wl_display_roundtrip(display_) >= 0;
            }
            if (fd >= 0) close(fd);
            free(text);
        }
        state_ = keymap ? xkb_state_new(keymap) : nullptr;
        xkb_keymap_unref(keymap);
        xkb_context_unref(context);
        return ok && state_;
    }

    // Presses (true) and releases (false) keys in this order. The compositor leaves the
    // modifiers of a virtual keyboard to its client, so each key is followed by them.
    void type(std::initializer_list<std::pair<uint32_t, bool>> keys) {
        for (const auto& [code, down] : keys) {
            const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now().time_since_epoch());
            wl_proxy_marshal_flags(
                keyboard_, 1, nullptr, 1, 0, static_cast<uint32_t>(now.count()), code,
                down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
            xkb_state_update_key(state_, code + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
            wl_proxy_marshal_flags(keyboard_, 2, nullptr, 1, 0,
                                   xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
                                   xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
                                   xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
                                   xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
        }
        wl_display_roundtrip(display_);
    }

  private:
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t) {
        auto* self = static_cast<VirtualKeyboard*>(data);
        if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
            self->seat_ =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        if (!self->manager_ && std::strcmp(interface, kVirtualKeyboardManagerInterface.name) == 0)
            self->manager_ = static_cast<wl_proxy*>(
                wl_registry_bind(registry, name, &kVirtualKeyboardManagerInterface, 1));
    }

    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
    xkb_state* state_ = nullptr;
};

Sway* g_sway = nullptr;
VirtualKeyboard* g_keyboard = nullptr;
bool g_on_wayland = false;
bool g_refusing = false;

class WaylandFullScreenTest : public FullScreenFixture {
  protected:
    void SetUp() override {
        if (!g_on_wayland) GTEST_SKIP() << "sway or Qt's Wayland platform is not available";
        g_sway->clear_marks();
        start_call();
        if (HasFatalFailure()) return;
        wait_for_focus();
    }
    void TearDown() override {
        if (call_) end_call();
    }

    // The window holds the keyboard focus again (it is mapped anew on entering and leaving).
    void wait_for_focus() {
        ASSERT_TRUE(show_focused());
        wait_until([] { return false; }, 200);
    }
};

TEST_F(WaylandFullScreenTest, TheCompositorsShortcutsGoToTheRemoteSideOnlyWhileFullScreen) {
    if (g_refusing) GTEST_SKIP() << "the compositor refuses inhibitors in this run";
    // Outside full-screen the compositor keeps its shortcuts (this also shows the bindings work).
    g_keyboard->type({{kLeftMeta, true}, {kEnter, true}, {kEnter, false}, {kLeftMeta, false}});
    ASSERT_TRUE(wait_until([] { return g_sway->marked("super-return"); }));
    g_sway->clear_marks();
    keys().clear();

    window()->button(kButtonFullScreen)->click();
    ASSERT_TRUE(is_full_screen(window()));
    EXPECT_TRUE(sink_.status_texts().empty());
    wait_for_focus();
    g_keyboard->type({{kLeftAlt, true},
                      {kTab, true},
                      {kTab, false},
                      {kLeftAlt, false},
                      {kLeftMeta, true},
                      {kEnter, true},
                      {kEnter, false},
                      {kLeftMeta, false},
                      {kEsc, true},
                      {kEsc, false}});
    const std::vector<std::string> expected = {"164 down", "9 down", "9 up",  "164 up",  "91 down",
                                               "13 down",  "13 up",  "91 up", "27 down", "27 up"};
    EXPECT_TRUE(wait_until([] { return keys().size() >= 10; })) << keys().size();
    EXPECT_EQ(keys(), expected);
    EXPECT_FALSE(g_sway->marked("alt-tab"));
    EXPECT_FALSE(g_sway->marked("super-return"));
    EXPECT_FALSE(g_sway->marked("escape"));
    EXPECT_TRUE(is_full_screen(window()));  // Escape went to the remote side

    // Leaving hands the shortcuts back to the compositor.
    leave_full_screen(window());
    ASSERT_FALSE(is_full_screen(window()));
    wait_for_focus();
    g_keyboard->type({{kLeftMeta, true}, {kEnter, true}, {kEnter, false}, {kLeftMeta, false}});
    EXPECT_TRUE(wait_until([] { return g_sway->marked("super-return"); }));
    g_keyboard->type({{kEsc, true}, {kEsc, false}});
    EXPECT_TRUE(wait_until([] { return g_sway->marked("escape"); }));
}

// sway never grants an inhibitor when its seat is told so (set from the start: changing the
// seat's settings later drops the virtual keyboard). Run as a process of its own, with
// --refusing-compositor.
TEST_F(WaylandFullScreenTest, ACompositorThatRefusesLeavesTheWindowAndSaysSo) {
    if (!g_refusing) GTEST_SKIP() << "needs --refusing-compositor";
    window()->button(kButtonFullScreen)->click();
    EXPECT_FALSE(is_full_screen(window()));
    EXPECT_EQ(sink_.status_texts(),
              (std::vector<std::string>{"Full-screen keyboard capture unavailable"}));
    EXPECT_FALSE(window()->windowState().testFlag(Qt::WindowFullScreen));

    // With the window back as it was, the compositor's shortcuts work as before.
    wait_for_focus();
    g_keyboard->type({{kLeftMeta, true}, {kEnter, true}, {kEnter, false}, {kLeftMeta, false}});
    EXPECT_TRUE(wait_until([] { return g_sway->marked("super-return"); }));
}

}  // namespace

// Qt's Wayland platform leaks a few objects (tests/lsan.supp); the protocol library between them
// and the allocator has no frame pointers, so only the slow unwinder shows whose they are.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) g_refusing |= std::strcmp(argv[i], "--refusing-compositor") == 0;
    Sway sway;
    VirtualKeyboard keyboard;
    // The keyboard exists before the window's connection, so that the seat already has one.
    const bool desktop = sway.start(g_refusing) && keyboard.open();
    g_sway = &sway;
    g_keyboard = &keyboard;
    qputenv("QT_QPA_PLATFORM", desktop ? "wayland;offscreen" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        app.setQuitOnLastWindowClosed(false);
        g_on_wayland = desktop && QGuiApplication::platformName() == QLatin1String("wayland");
        result = RUN_ALL_TESTS();
    }
    return result;
}
