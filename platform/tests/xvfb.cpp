/*
 * Starts Xvfb as a child process and learns its display number from the pipe it hands over with
 * -displayfd; the destructor stops and reaps the server and closes that pipe. The other functions
 * look up the keycode whose first keysym matches a given one, and point $DISPLAY elsewhere for one
 * scope, restoring or unsetting it afterwards.
 */
#include "platform/tests/xvfb.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kXvfbPath = "/usr/bin/Xvfb";

}  // namespace

// Each early return leaves pid_ at -1 and display_ empty.
Xvfb::Xvfb(int width, int height, int depth) {
    if (access(kXvfbPath, X_OK) != 0) return;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        const std::string screen =
            std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
        const std::string fd = std::to_string(fds[1]);
        execl(kXvfbPath, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
              "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent drops its write end so that read sees end-of-file if Xvfb exits without writing a
    // number.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return;
    }
    // The number arrives in pieces (digits, then the line break); the pipe stays open until the
    // server ends, which fails a write to a closed pipe.
    reader_ = fds[0];
    std::string number;
    char c = 0;
    while (read(reader_, &c, 1) == 1 && c != '\n') number.push_back(c);
    // Only a complete line sets display_: "1\n" gives ":1", while end-of-file before the break
    // leaves it empty.
    if (c == '\n' && !number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    if (reader_ >= 0) close(reader_);
}

uint8_t xvfb_keycode(xcb_connection_t* c, uint32_t keysym) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> map(
        xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(count)),
            nullptr),
        &free);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    // Each keycode owns keysyms_per_keycode entries, so index k times that is its level-0 keysym.
    for (int k = 0; k < count; ++k)
        if (syms[k * map->keysyms_per_keycode] == keysym)
            return static_cast<uint8_t>(setup->min_keycode + k);
    return 0;
}

ScopedDisplay::ScopedDisplay(const std::string& display) {
    const char* old = getenv("DISPLAY");
    had_ = old != nullptr;
    saved_ = old ? old : "";
    setenv("DISPLAY", display.c_str(), 1);
}

ScopedDisplay::~ScopedDisplay() {
    if (had_)
        setenv("DISPLAY", saved_.c_str(), 1);
    else
        unsetenv("DISPLAY");
}
