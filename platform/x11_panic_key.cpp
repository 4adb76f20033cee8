// The panic key on X11, through XCB like the rest of the screen backend: a connection of its own
// whose only events are the grabbed key presses, and a thread that waits on its descriptor and
// on an event descriptor that the destructor signals.
#include <poll.h>
#include <sys/eventfd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fd.h"
#include "platform/panic_key.h"

namespace {

// The keysym searched for in the keyboard map by find_end_keys.
constexpr uint32_t kKeysymEnd = 0xff57;
// Caps Lock and Num Lock (Mod2 on every common layout) change the modifier state without making
// another combination of it.
constexpr uint16_t kLockMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                   XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
// Mod1 is where Alt sits on common layouts.
constexpr uint16_t kCtrlAlt = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;

// Grabs Ctrl+Alt with each key that carries End, once per lock combination, and calls pressed_ on
// its own thread for every press.
class X11PanicKey : public PanicKey {
  public:
    // The thread is stopped first so it no longer uses the connection; then every combination open
    // could have grabbed is released before the disconnect.
    ~X11PanicKey() override {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            // An eventfd takes an 8-byte counter value; any nonzero value wakes the poll.
            if (write(wake_.get(), &one, sizeof one) < 0) {
                // An eventfd write fails only on overflow, which one write cannot reach.
            }
            thread_.join();
        }
        if (c_) {
            for (xcb_keycode_t code : codes_)
                for (uint16_t lock : kLockMasks)
                    xcb_ungrab_key(c_, code, root_, static_cast<uint16_t>(kCtrlAlt | lock));
            xcb_flush(c_);
            xcb_disconnect(c_);
        }
    }

    // pressed_ is set before the thread starts, as watch calls it from there.
    bool open(std::function<void()> pressed, std::string* reason) {
        pressed_ = std::move(pressed);
        int screen_number = 0;
        // A null name connects to the display in $DISPLAY and reports the screen number it names.
        c_ = xcb_connect(nullptr, &screen_number);
        if (!c_ || xcb_connection_has_error(c_)) {
            *reason = "no X display";
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Steps the roots iterator to the screen the display name asked for.
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            *reason = "the X display has no such screen";
            return false;
        }
        root_ = it.data->root;
        find_end_keys();
        if (codes_.empty()) {
            *reason = "no End key in the keyboard map";
            return false;
        }
        // All grabs are sent before any is checked, so the waits for their errors overlap.
        // Example: two End keys give eight grabs.
        std::vector<xcb_void_cookie_t> cookies;
        for (xcb_keycode_t code : codes_)
            for (uint16_t lock : kLockMasks)
                cookies.push_back(xcb_grab_key_checked(c_, 1, root_,
                                                       static_cast<uint16_t>(kCtrlAlt | lock), code,
                                                       XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        // Any single refusal fails the open; the grabs that did succeed are released by the
        // destructor.
        bool refused = false;
        for (xcb_void_cookie_t cookie : cookies)
            if (xcb_generic_error_t* e = xcb_request_check(c_, cookie)) {
                refused = true;
                free(e);
            }
        if (refused) {
            *reason = "Ctrl+Alt+End is grabbed by another client";
            return false;
        }
        // A counter starting at zero; the destructor's write makes it readable.
        wake_.reset(eventfd(0, EFD_CLOEXEC));
        if (!wake_.valid()) {
            *reason = "no event descriptor";
            return false;
        }
        try {
            // std::thread throws std::system_error when no thread can be started.
            thread_ = std::thread([this] { watch(); });
        } catch (const std::system_error&) {
            *reason = "no thread";
            return false;
        }
        return true;
    }

  private:
    // Every keycode that carries End at any level: a keyboard may have it on more than one key.
    void find_end_keys() {
        // One GetKeyboardMapping request over the server's whole keycode range.
        const xcb_setup_t* setup = xcb_get_setup(c_);
        const int first = setup->min_keycode;
        const int count = setup->max_keycode - first + 1;
        std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&free)> map(
            xcb_get_keyboard_mapping_reply(
                c_,
                xcb_get_keyboard_mapping(c_, static_cast<xcb_keycode_t>(first),
                                         static_cast<uint8_t>(count)),
                nullptr),
            &free);
        // A failed request or an empty map leaves codes_ empty, which open reports.
        if (!map || map->keysyms_per_keycode == 0) return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const int per = map->keysyms_per_keycode;
        // The number of keycodes the reply actually covers.
        const int keys = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
        for (int k = 0; k < keys; ++k)
            for (int level = 0; level < per; ++level)
                if (syms[k * per + level] == kKeysymEnd) {
                    codes_.push_back(static_cast<xcb_keycode_t>(first + k));
                    // One entry per keycode, even when End sits at several of its levels.
                    break;
                }
    }

    // Queued events are drained before each poll, since XCB may already have read them from the
    // socket and poll would not report them.
    void watch() {
        pollfd fds[2] = {{xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        for (;;) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
                // Masking with 0x7f clears the bit XCB sets on events another client sent, so
                // those count as presses too.
                const bool press = (e->response_type & 0x7f) == XCB_KEY_PRESS;
                free(e);
                // The callback runs on this thread, not the caller's.
                if (press) pressed_();
            }
            if (xcb_connection_has_error(c_)) return;
            // Waits without a timeout; an interrupted poll is simply retried.
            if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
            // The event descriptor is readable only after the destructor's write.
            if (fds[1].revents) return;
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    std::vector<xcb_keycode_t> codes_;
    std::function<void()> pressed_;
    UniqueFd wake_;
    std::thread thread_;
};

}  // namespace

// The caller owns the returned object; a failed open deletes it, and its destructor undoes the
// grabs.
PanicKey* x11_panic_key_open(std::function<void()> pressed, std::string* reason) {
    auto* key = new (std::nothrow) X11PanicKey;
    if (!key) {
        *reason = "out of memory";
        return nullptr;
    }
    if (!key->open(std::move(pressed), reason)) {
        delete key;
        return nullptr;
    }
    return key;
}
