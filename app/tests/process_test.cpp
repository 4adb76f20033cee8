// Runs the real client binary on the offscreen platform with a private HOME, data folder and
// runtime folder, and talks to it through its command socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/options.h"
#include "app/tests/hold_port.h"
#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "platform/tests/xvfb.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartWaitMs = 20000;
constexpr int kExitWaitMs = 30000;
constexpr const char* kFailureText =
    "Could not start local receiver. See debug.log in Settings > Open data folder.";
// How the tests run the client: on Qt's offscreen platform, with no display server.
const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

struct Output {
    int code = -1;  // exit code, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// The --window answer without its last member, the count of window events waiting, which depends
// on timing; empty when that member is missing.
std::string windowState(const Output& o) {
    const std::string key = ",\"pending_events\":";
    const size_t at = o.out.rfind(key);
    if (at == std::string::npos) return {};
    size_t end = at + key.size();
    while (end < o.out.size() && o.out[end] >= '0' && o.out[end] <= '9') ++end;
    if (end == at + key.size()) return {};
    return o.out.substr(0, at) + o.out.substr(end);
}

int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Waits for pid to end; its exit code, or -1 on time-out or a death by signal.
int wait_exit(pid_t pid, int timeout_ms) {
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 || Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

class ClientProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        data_home = home.file("data");
        runtime = home.file("run");
        ASSERT_EQ(mkdir(data_home.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    }

    void TearDown() override {
        for (pid_t pid : started) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    }

    std::string dataFolder() const { return data_home + "/ORLIX-Deru"; }

    // The test's own environment with a private home, data and runtime folder, display the only
    // graphical settings, and a session bus that does not exist: no desktop service (a tray, the
    // notifications) answers the client.
    std::vector<std::string> environment(const std::string& data,
                                         const std::vector<std::string>& display) const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 ||
                v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
                v.rfind("WAYLAND_DISPLAY=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + home.file("no-session-bus"));
        env.push_back("HOME=" + home.path());
        env.push_back("XDG_DATA_HOME=" + data);
        if (!runtime.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtime);
        env.insert(env.end(), display.begin(), display.end());
        return env;
    }

    // Starts the client with its output in log files of the temporary home.
    pid_t spawn(const std::vector<std::string>& args, int out_fd, int err_fd,
                const std::string& data, const std::vector<std::string>& display = kOffscreen) {
        std::vector<std::string> argv_s = launcher;
        argv_s.push_back(DERU_CLIENT_BINARY);
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s = environment(data, display);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        if (pid > 0) started.push_back(pid);
        return pid;
    }

    pid_t startClient(const std::vector<std::string>& args,
                      const std::vector<std::string>& display = kOffscreen) {
        std::string log = home.file("client" + std::to_string(started.size()) + ".out");
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid_t pid = spawn(args, fd, fd, data_home, display);
        close(fd);
        return pid;
    }

    // Runs the binary to its end and collects what it printed.
    Output run(const std::vector<std::string>& args, const std::string& data = "",
               int timeout_ms = kStartWaitMs,
               const std::vector<std::string>& display = kOffscreen) {
        int out[2], err[2];
        Output o;
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return o;
        pid_t pid = spawn(args, out[1], err[1], data.empty() ? data_home : data, display);
        close(out[1]);
        close(err[1]);
        if (pid < 0) return o;
        pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
        int open_pipes = 2;
        auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (open_pipes > 0 && Clock::now() < deadline) {
            if (poll(p, 2, 100) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (p[i].fd < 0 || !p[i].revents) continue;
                char buf[4096];
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? o.out : o.err).append(buf, static_cast<size_t>(n));
                } else {
                    close(p[i].fd);
                    p[i].fd = -1;
                    --open_pipes;
                }
            }
        }
        for (auto& q : p)
            if (q.fd >= 0) close(q.fd);
        o.code = wait_exit(pid, 1000);
        return o;
    }

    // Asks the running client for its status until it answers.
    Output waitForStatus() {
        auto deadline = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
        Output o;
        while (Clock::now() < deadline) {
            o = run({"--status"});
            if (o.code == 0) return o;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return o;
    }

    // Everything below the temporary home, as relative paths in order.
    std::vector<std::string> homeContents() const {
        std::vector<std::string> paths;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path()))
            paths.push_back(std::filesystem::relative(entry.path(), home.path()).string());
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    TempDir home;
    std::string data_home;
    std::string runtime;                // empty: XDG_RUNTIME_DIR is not set
    std::vector<std::string> launcher;  // runs the client (empty: started directly)
    std::vector<pid_t> started;
};

}  // namespace

TEST_F(ClientProcessTest, RunsAnswersCommandsAndEndsOnSigterm) {
    Output none = run({"--status"});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "error: ORLIX Deru is not running\n");

    pid_t pid = startClient({});
    ASSERT_GT(pid, 0);
    Output status = waitForStatus();
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(count_of(status.out, "\n"), 1);
    EXPECT_EQ(status.out.rfind("{\"id\":", 0), 0u) << status.out;
    EXPECT_NE(status.out.find(",\"networking\":true,\"version\":\"0.1.7 (build 8)\"}\n"),
              std::string::npos)
        << status.out;

    Output window = run({"--window"});
    EXPECT_EQ(window.code, 0);
    EXPECT_EQ(windowState(window), "{\"visible\":true,\"minimized\":false,\"dialogs\":[]}\n");

    const struct {
        std::vector<std::string> args;
        int code;
        std::string err;
    } refused[] = {
        // Names the client does not know are refused before the request is sent.
        {{"--bogus"}, 2, "orlix-deru: unknown option '--bogus' (see orlix-deru --help)\n"},
        {{"--status", "extra"}, 1, "error: status takes no arguments\n"},
        {{"--Show"}, 2, "orlix-deru: unknown option '--Show' (see orlix-deru --help)\n"},
        // A command argument containing "--tray" made the command a second start that only
        // showed the window and reported success.
        {{"--status", "x--tray"}, 1, "error: status takes no arguments\n"},
    };
    for (const auto& r : refused) {
        Output o = run(r.args);
        EXPECT_EQ(o.code, r.code) << r.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, r.err);
    }

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);

    for (const char* name : {"messages", "sent", "received"}) {
        struct stat st {};
        EXPECT_EQ(stat((dataFolder() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
    }
    // Every setting was written back at start-up, in the fixed order.
    std::istringstream settings(read_file_bytes(dataFolder() + "/settings.ini"));
    std::vector<std::string> keys;
    for (std::string line; std::getline(settings, line);)
        if (line.find('=') != std::string::npos) keys.push_back(line.substr(0, line.find('=')));
    const std::vector<std::string> expected = {
        "name",          "avatar",         "camera",
        "width",         "height",         "fps",
        "bitrate",       "screen_width",   "screen_height",
        "screen_fps",    "screen_bitrate", "screen_quality",
        "screen_iframe", "screen_threads", "screen_frame_skip",
        "rx_rotate",     "theme",          "minimize_screen_share"};
    EXPECT_EQ(keys, expected);
    std::string log = read_file_bytes(dataFolder() + "/debug.log");
    EXPECT_EQ(count_of(log, " START Linux client 0.1.7 (build 8)\n"), 1) << log;
    EXPECT_EQ(count_of(log, " EXIT signal=15\n"), 1) << log;

    Output after = run({"--status"});
    EXPECT_EQ(after.code, 1);
    EXPECT_EQ(after.err, "error: ORLIX Deru is not running\n");
}

TEST_F(ClientProcessTest, SecondStartShowsTheHiddenFirstAndLeavesItsDataAlone) {
    pid_t first = startClient({"--tray"});
    ASSERT_GT(first, 0);
    ASSERT_EQ(waitForStatus().code, 0);
    EXPECT_EQ(windowState(run({"--window"})),
              "{\"visible\":true,\"minimized\":true,\"dialogs\":[]}\n");

    std::string other_data = home.file("other-data");
    Output second = run({}, other_data, 15000);
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_FALSE(std::filesystem::exists(other_data));
    EXPECT_EQ(windowState(run({"--window"})),
              "{\"visible\":true,\"minimized\":false,\"dialogs\":[]}\n");

    Output quit = run({"--quit"});
    EXPECT_EQ(quit.code, 0);
    EXPECT_EQ(quit.out, "{\"ok\":true}\n");
    EXPECT_EQ(wait_exit(first, kExitWaitMs), 0);
}

namespace {

// The property of window as text; empty when it has none.
std::string property_text(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    std::unique_ptr<xcb_get_property_reply_t, decltype(&free)> reply(
        xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
            nullptr),
        &free);
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&free)> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name),
                              nullptr),
        &free);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The top-level windows titled title that the X server shows (mapped and viewable).
std::vector<xcb_window_t> viewable_windows(xcb_connection_t* c, const std::string& title) {
    std::vector<xcb_window_t> found;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const xcb_atom_t net_wm_name = intern(c, "_NET_WM_NAME");
    std::unique_ptr<xcb_query_tree_reply_t, decltype(&free)> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr), &free);
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&free)> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr),
            &free);
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            property_text(c, children[i], net_wm_name) == title)
            found.push_back(children[i]);
    }
    return found;
}

}  // namespace

// Where the desktop has no tray (GNOME), --tray gave neither a window nor an icon: the client
// could not be found until it was started again. On an X server without a tray the window is now
// mapped and minimised (without a window manager the server keeps it viewable; the client asked
// for the iconic state in its hints); with a tray (a selection owner stands in for one) it stays
// hidden, and a second start shows it.
TEST_F(ClientProcessTest, TrayStartWithoutATrayIsAMinimisedMappedWindow) {
    Xvfb xvfb(1024, 768);
    if (xvfb.display().empty()) GTEST_SKIP() << "Xvfb is missing";
    xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const std::string title = "ORLIX Deru 0.1.7 (build 8)";
    const std::vector<std::string> display = {"QT_QPA_PLATFORM=xcb", "DISPLAY=" + xvfb.display()};
    for (bool tray : {false, true}) {
        if (tray) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            const xcb_window_t owner = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, owner, root, 0, 0, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_set_selection_owner(c, owner, intern(c, "_NET_SYSTEM_TRAY_S0"), XCB_CURRENT_TIME);
            xcb_flush(c);
        }
        pid_t pid = startClient({"--tray"}, display);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitForStatus().code, 0) << tray;
        if (tray) {
            EXPECT_EQ(windowState(run({"--window"})),
                      "{\"visible\":false,\"minimized\":false,\"dialogs\":[]}\n");
            EXPECT_TRUE(viewable_windows(c, title).empty());
            EXPECT_EQ(run({}, "", kStartWaitMs, display).code, 0);
            EXPECT_EQ(windowState(run({"--window"})),
                      "{\"visible\":true,\"minimized\":false,\"dialogs\":[]}\n");
        } else {
            EXPECT_EQ(windowState(run({"--window"})),
                      "{\"visible\":true,\"minimized\":true,\"dialogs\":[]}\n");
            std::vector<xcb_window_t> shown;
            for (int i = 0; i < 100 && shown.empty(); ++i) {
                shown = viewable_windows(c, title);
                if (shown.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_EQ(shown.size(), 1u);
            // WM_HINTS: flags, input, initial_state (3: iconic), ...
            const std::string hints = property_text(c, shown[0], XCB_ATOM_WM_HINTS);
            ASSERT_GE(hints.size(), 3 * sizeof(uint32_t));
            uint32_t words[3];
            memcpy(words, hints.data(), sizeof words);
            EXPECT_TRUE(words[0] & 2u) << "no initial state";  // StateHint
            EXPECT_EQ(words[2], 3u);
        }
        EXPECT_EQ(run({"--quit"}).code, 0);
        EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);
    }
    xcb_disconnect(c);
}

// "--test-camera" as the first argument was taken for a command to a running client, so the
// client never started.
TEST_F(ClientProcessTest, TestCameraSwitchStartsTheClient) {
    pid_t pid = startClient({"--test-camera", "--tray"});
    ASSERT_GT(pid, 0);
    Output status = waitForStatus();
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(windowState(run({"--window"})),
              "{\"visible\":true,\"minimized\":true,\"dialogs\":[]}\n");
    EXPECT_EQ(run({"--quit"}).code, 0);
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);
}

TEST_F(ClientProcessTest, TakenPortShowsTheMessageOnceAndTheClientStaysUsable) {
    const struct {
        int type;
        int port;
        const char* logged;
        int signal;
    } cases[] = {
        {SOCK_STREAM, kTcpPort, " NET_ERROR tcp bind port=45871 errno=98\n", SIGINT},
        {SOCK_DGRAM, kUdpPort, " NET_ERROR udp bind port=45872 errno=98\n", 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dataFolder());
        int holder = hold_port(c.type, c.port);
        ASSERT_GE(holder, 0) << c.port;
        pid_t pid = startClient({});
        ASSERT_GT(pid, 0);
        Output status = waitForStatus();
        ASSERT_EQ(status.code, 0) << status.err;
        EXPECT_NE(status.out.find("\"networking\":false"), std::string::npos) << status.out;
        EXPECT_EQ(windowState(run({"--window"})),
                  std::string("{\"visible\":true,\"minimized\":false,\"dialogs\":[\"") +
                      kFailureText + "\"]}\n");
        EXPECT_EQ(run({"--show"}).code, 0);  // the window still answers
        std::string log = read_file_bytes(dataFolder() + "/debug.log");
        EXPECT_EQ(count_of(log, c.logged), 1) << log;
        EXPECT_EQ(count_of(log, " START "), 0) << log;

        if (c.signal)
            ASSERT_EQ(kill(pid, c.signal), 0);
        else
            EXPECT_EQ(run({"--quit"}).code, 0);
        EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0) << c.port;
        close(holder);
    }
}

// "--help" and "--version" were sent to the running client as commands: "error: ORLIX Deru is
// not running" without one, "unknown command" with one, and "-h" raised its window.
TEST_F(ClientProcessTest, HelpAndVersionAnswerWithAndWithoutARunningClient) {
    const std::string version = std::string(kProductName) + " " + kVersionText + "\n";
    auto check_help_and_version = [&](const char* when) {
        for (const char* arg : {"--help", "-h"}) {
            Output help = run({arg});
            EXPECT_EQ(help.code, 0) << when;
            EXPECT_EQ(help.err, "") << when;
            for (const CommandLineEntry& o : program_options())
                EXPECT_NE(help.out.find(std::string("--") + o.name + " "), std::string::npos)
                    << when << " " << o.name;
            for (const CommandLineEntry& c : client_commands())
                EXPECT_NE(help.out.find(std::string("\n  --") + c.name + " "), std::string::npos)
                    << when << " " << c.name;
        }
        Output v = run({"--version"});
        EXPECT_EQ(v.code, 0) << when;
        EXPECT_EQ(v.out, version) << when;
        EXPECT_EQ(v.err, "") << when;
    };

    check_help_and_version("without a client");
    EXPECT_EQ(homeContents(), (std::vector<std::string>{"data", "run"}));

    pid_t pid = startClient({"--tray"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitForStatus().code, 0);
    check_help_and_version("with a client");
    EXPECT_EQ(windowState(run({"--window"})),
              "{\"visible\":true,\"minimized\":true,\"dialogs\":[]}\n");
    // Every command that --help lists reaches its handler (too many arguments for any of them,
    // so none runs).
    for (const CommandLineEntry& c : client_commands()) {
        Output o = run({std::string("--") + c.name, "x", "y", "z"});
        EXPECT_EQ(o.code, 1) << c.name;
        EXPECT_EQ(o.err.find("error: unknown command"), std::string::npos) << o.err;
    }
    EXPECT_EQ(run({"--quit"}).code, 0);
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);
}

// An argument the client does not know was ignored (the client started) or sent to the running
// client as a command.
TEST_F(ClientProcessTest, BadCommandLineIsOneLineAndStartsNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"},
        {"x--tray-y"},
        {"--tray", "now"},
        {"-x"},
        {"--tray=1"},
        {"--tray", "--quit"},
        // --help and --version printed and exited 0 whatever followed them.
        {"--version", "extra"},
        {"--help", "extra"},
    };
    for (const auto& args : cases) {
        Output o = run(args);
        std::string label = testing::PrintToString(args);
        EXPECT_EQ(o.code, 2) << label;
        EXPECT_EQ(o.out, "") << label;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
        EXPECT_EQ(o.err.rfind("orlix-deru: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(" (see orlix-deru --help)\n"), std::string::npos) << o.err;
    }
    EXPECT_EQ(homeContents(), (std::vector<std::string>{"data", "run"}));
}

// Without a display the client made its data folder, settings and log, took the lock, opened
// its socket, and then Qt aborted (SIGABRT) and left the socket behind.
TEST_F(ClientProcessTest, NoDisplayIsOneLineAndLeavesNothing) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> display;
        std::string err;
    } cases[] = {
        {{},
         {},
         "orlix-deru: no graphical session (DISPLAY is not set); start it from a desktop "
         "session\n"},
        {{"--tray"},
         {"QT_QPA_PLATFORM=xcb"},
         "orlix-deru: no graphical session (DISPLAY is not "
         "set); start it from a desktop session\n"},
        // Named, but nothing answers there: the platform plugin fails.
        {{},
         {"QT_QPA_PLATFORM=xcb", "DISPLAY=:4093"},
         "orlix-deru: no graphical session (cannot open display :4093); start it from a desktop "
         "session\n"},
    };
    for (const auto& c : cases) {
        Output o = run(c.args, "", kStartWaitMs, c.display);
        EXPECT_EQ(o.code, 1) << c.err;
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(homeContents(), (std::vector<std::string>{"data", "run"})) << c.err;
    }

    // Nor does a second start show the running client; commands need no display.
    pid_t pid = startClient({"--tray"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitForStatus().code, 0);
    Output second = run({}, "", kStartWaitMs, {});
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.err, cases[0].err);
    Output window = run({"--window"}, "", kStartWaitMs, {});
    EXPECT_EQ(window.code, 0) << window.err;
    EXPECT_EQ(windowState(window), "{\"visible\":true,\"minimized\":true,\"dialogs\":[]}\n");
    EXPECT_EQ(run({"--quit"}, "", kStartWaitMs, {}).code, 0);
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);
    // The client removed its socket at exit; the lock file stays (it is free once closed).
    EXPECT_FALSE(std::filesystem::exists(runtime + "/orlix-deru/instance.sock"));
}

// Without a runtime folder, a folder in /tmp that another user had made first (and opened to
// everyone) kept no second client off the data folder: the client only warned and ran on.
TEST_F(ClientProcessTest, RefusesToStartWithoutAPrivateFolder) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to start the client as a user of its own";
    const uid_t uid = 54321;  // a user of this test alone, so its folder in /tmp is too
    const std::string folder = "/tmp/orlix-deru-" + std::to_string(uid);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    for (const std::string& path : {home.path(), data_home})
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
    runtime.clear();
    launcher = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                "--regid=" + std::to_string(uid), "--clear-groups"};
    Output o = run({"--tray"}, "", 5000);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "orlix-deru: " + folder +
                         " is not a private folder of this user (its own, mode 0700); not "
                         "starting\n");
    EXPECT_FALSE(std::filesystem::exists(dataFolder()));
    std::filesystem::remove_all(folder);
}

// A command with no client running made the private runtime folder, so that every mistyped or
// early command left a folder behind.
TEST_F(ClientProcessTest, CommandWithoutAClientCreatesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--status"}, {"--contacts"}, {"--send-file", "abcdef12", "notes.txt"}, {"--quit"}};
    for (const auto& args : cases) {
        Output o = run(args);
        EXPECT_EQ(o.code, 1) << args[0];
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_EQ(o.err, "error: ORLIX Deru is not running\n") << args[0];
        EXPECT_EQ(homeContents(), (std::vector<std::string>{"data", "run"})) << args[0];
    }
}

// With no contact --contacts printed {"ok":true}, as if it were an action: a list with no entry
// prints nothing (and --messages of a conversation without messages the same).
TEST_F(ClientProcessTest, EmptyListsPrintNothing) {
    pid_t pid = startClient({"--tray"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitForStatus().code, 0);
    // A full id: the history of a contact that is gone stays readable by it.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--contacts"}, {"--messages", std::string(64, 'a')}}) {
        Output o = run(args);
        EXPECT_EQ(o.code, 0) << args[0] << ": " << o.err;
        EXPECT_EQ(o.out, "") << args[0];
        EXPECT_EQ(o.err, "") << args[0];
    }
    EXPECT_EQ(run({"--quit"}).code, 0);
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0);
}

// The README's commands, as a reader copies them: --control and --remote-pixel were refused as
// unknown options (exit 2) though the client serves them. Every command line of its scripting
// section goes through the real binary to a running client, placeholders and all; the client may
// refuse the placeholders ("error: ..."), the command line must not.
TEST_F(ClientProcessTest, EveryReadmeCommandReachesTheClient) {
    const std::string readme = read_file_bytes(DERU_README);
    const size_t begin = readme.find("\n## Scripting a running client\n");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = readme.find("\n## ", begin + 1);
    std::istringstream section(readme.substr(begin, end - begin));

    // Each documented line, its alternatives (" | ") apart; --quit last, as it ends the client.
    std::vector<std::pair<std::string, std::vector<std::string>>> commands, last;
    const std::string prefix = "    orlix-deru ";
    for (std::string line; std::getline(section, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string rest = line.substr(prefix.size());
        rest = rest.substr(0, rest.find(" #"));
        for (size_t from = 0; from != std::string::npos;) {
            const size_t bar = rest.find(" | ", from);
            std::istringstream words(
                rest.substr(from, bar == std::string::npos ? bar : bar - from));
            std::vector<std::string> args;
            for (std::string word; words >> word;) args.push_back(word);
            if (!args.empty()) (args[0] == "--quit" ? last : commands).emplace_back(line, args);
            from = bar == std::string::npos ? bar : bar + 3;
        }
    }
    commands.insert(commands.end(), last.begin(), last.end());

    pid_t pid = startClient({"--tray"});
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitForStatus().code, 0);
    std::set<std::string> documented;
    for (const auto& [line, args] : commands) {
        ASSERT_EQ(args[0].rfind("--", 0), 0u) << line;
        documented.insert(args[0].substr(2));
        Output o = run(args);
        const std::string label = line + "\n  ran " + testing::PrintToString(args);
        if (o.code == 0) {
            EXPECT_EQ(o.err, "") << label;
            continue;
        }
        EXPECT_EQ(o.code, 1) << label << "\n" << o.err;
        EXPECT_EQ(o.out, "") << label;
        // The client's own answer: neither the command line's refusal nor a lost client.
        EXPECT_EQ(o.err.rfind("error: ", 0), 0u) << label << "\n" << o.err;
        for (const char* lost : {"unknown command", "is not running", "does not answer"})
            EXPECT_EQ(o.err.find(lost), std::string::npos) << label << "\n" << o.err;
    }
    EXPECT_EQ(wait_exit(pid, kExitWaitMs), 0) << "the README's --quit did not end the client";

    // The README documents every command there is.
    std::set<std::string> served;
    for (const CommandLineEntry& c : client_commands()) served.insert(c.name);
    EXPECT_EQ(documented, served);
}
