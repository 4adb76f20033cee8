// Input on wlroots compositors (sway and its kin), which have no RemoteDesktop portal but let a
// client create a virtual pointer and a virtual keyboard on their seat. One pair serves the whole
// share: a device created per event would change the seat's devices under the user and lose the
// first events. The keyboard brings its own keymap (the default rules', as libxkbcommon builds
// it), keys are found in it by keysym, and the client tracks and sends the modifier state, which
// the compositor does not work out for a virtual keyboard. Debian 12 ships neither protocol's
// description, so their two interfaces are declared here as wayland-scanner would have.
#include "platform/wlr_input.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "core/fd.h"
#include "platform/vk_keysym.h"

namespace {

// zwlr_virtual_pointer_v1 (version 2) and its manager; zwp_virtual_keyboard_v1 (version 1) and
// its manager. Requests only: none of them has events.
extern const wl_interface kPointerInterface;
extern const wl_interface kKeyboardInterface;

// Each types array lists, per argument of a request in order, the interface of an object argument
// or null for any other; "?on" is a nullable seat followed by the new pointer, so two entries.
const wl_interface* const kCreatePointerTypes[] = {&wl_seat_interface, &kPointerInterface};
const wl_interface* const kCreatePointerWithOutputTypes[] = {
    &wl_seat_interface, &wl_output_interface, &kPointerInterface};
const wl_interface* const kCreateKeyboardTypes[] = {&wl_seat_interface, &kKeyboardInterface};
// Five nulls cover the longest request without object arguments, motion_absolute with its five "u"
// arguments.
const wl_interface* const kNoTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};

// A request's place in this array is its opcode, so the order must stay as is for the request
// numbers below to name the right request.
const wl_message kPointerRequests[] = {
    {"motion", "uff", const_cast<const wl_interface**>(kNoTypes)},
    {"motion_absolute", "uuuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"button", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"axis", "uuf", const_cast<const wl_interface**>(kNoTypes)},
    {"frame", "", const_cast<const wl_interface**>(kNoTypes)},
    {"axis_source", "u", const_cast<const wl_interface**>(kNoTypes)},
    {"axis_stop", "uu", const_cast<const wl_interface**>(kNoTypes)},
    {"axis_discrete", "uufi", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};
// Name, version, 9 requests, the requests, no events: the count must match the array above.
const wl_interface kPointerInterface = {"zwlr_virtual_pointer_v1", 2, 9,
                                        kPointerRequests,          0, nullptr};

// The leading "2" in create_virtual_pointer_with_output's signature marks it as present only from
// version 2, which is why open checks pointer_version_ before using it.
const wl_message kPointerManagerRequests[] = {
    {"create_virtual_pointer", "?on", const_cast<const wl_interface**>(kCreatePointerTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
    {"create_virtual_pointer_with_output", "2?o?on",
     const_cast<const wl_interface**>(kCreatePointerWithOutputTypes)},
};
// Version 2 with three requests, the highest this code binds.
const wl_interface kPointerManagerInterface = {"zwlr_virtual_pointer_manager_v1", 2, 3,
                                               kPointerManagerRequests,           0, nullptr};

const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", const_cast<const wl_interface**>(kNoTypes)},
    {"key", "uuu", const_cast<const wl_interface**>(kNoTypes)},
    {"modifiers", "uuuu", const_cast<const wl_interface**>(kNoTypes)},
    {"destroy", "", const_cast<const wl_interface**>(kNoTypes)},
};
// Version 1 with four requests.
const wl_interface kKeyboardInterface = {"zwp_virtual_keyboard_v1", 1, 4,
                                         kKeyboardRequests,         0, nullptr};

const wl_message kKeyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", const_cast<const wl_interface**>(kCreateKeyboardTypes)},
};
// Version 1 with its single request.
const wl_interface kKeyboardManagerInterface = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                                kKeyboardManagerRequests,          0, nullptr};

// Request numbers.
constexpr uint32_t kPointerMotionAbsolute = 1;
constexpr uint32_t kPointerButton = 2;
constexpr uint32_t kPointerFrame = 4;
constexpr uint32_t kPointerAxisSource = 5;
constexpr uint32_t kPointerAxisDiscrete = 7;
constexpr uint32_t kPointerDestroy = 8;
// These index the manager arrays, not the device arrays, so create requests share numbers with
// device requests.
constexpr uint32_t kManagerCreatePointer = 0;
constexpr uint32_t kManagerCreatePointerWithOutput = 2;
constexpr uint32_t kKeyboardKeymap = 0;
constexpr uint32_t kKeyboardKey = 1;
constexpr uint32_t kKeyboardModifiers = 2;
constexpr uint32_t kKeyboardDestroy = 3;
constexpr uint32_t kManagerCreateKeyboard = 0;

// The wheel value of the axis_source enumeration, sent before every discrete scroll so the
// compositor treats it as a notched wheel.
constexpr uint32_t kAxisSourceWheel = 0;
// The scroll distance of one wheel notch, as libinput reports a real wheel's.
constexpr int32_t kScrollPerNotch = 15;
// Evdev codes are X keycodes less 8.
constexpr uint32_t kEvdevOffset = 8;

// Milliseconds of the steady clock, truncated to 32 bits; the protocol's event times only need to
// rise between events, and the value wraps after about 49 days.
uint32_t now_ms() {
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Deleters for the unique_ptr members, so each resource is released once when its member goes.
struct DisplayCloser {
    void operator()(wl_display* d) const { wl_display_disconnect(d); }
};
struct ContextUnref {
    void operator()(xkb_context* c) const { xkb_context_unref(c); }
};
struct KeymapUnref {
    void operator()(xkb_keymap* k) const { xkb_keymap_unref(k); }
};
struct StateUnref {
    void operator()(xkb_state* s) const { xkb_state_unref(s); }
};
struct TextFree {
    void operator()(char* p) const { free(p); }
};

// PixelGridInput supplies move, set_cursor and size over width_ and height_, which on_mode fills;
// both call the motion below, so every pointer position reaches the compositor as pixels of the
// first output.
class WlrInput : public PixelGridInput {
  public:
    // The destroy requests are sent with WL_MARSHAL_FLAG_DESTROY, which frees each proxy after
    // marshalling it; the members display_ and the xkb objects go after this body, so the
    // disconnect comes last.
    ~WlrInput() override {
        if (pointer_)
            wl_proxy_marshal_flags(pointer_, kPointerDestroy, nullptr, 2, WL_MARSHAL_FLAG_DESTROY);
        if (keyboard_)
            wl_proxy_marshal_flags(keyboard_, kKeyboardDestroy, nullptr, 1,
                                   WL_MARSHAL_FLAG_DESTROY);
        // Waits until the compositor has the destroy requests before the connection closes.
        if (display_) wl_display_roundtrip(display_.get());
        // These objects have no destroy request here, so only the local proxies are freed; each
        // may be null when open stopped early.
        for (wl_proxy* p : {pointer_manager_, keyboard_manager_, seat_, output_, registry_})
            if (p) wl_proxy_destroy(p);
    }

    // The order matters: globals first, then the output's size, then the keymap, then the devices,
    // then the keymap request, which must precede any key. On failure the caller deletes the
    // object and the destructor releases whatever was made.
    bool open(std::string* reason) {
        // A null name connects to the display in $WAYLAND_DISPLAY.
        display_.reset(wl_display_connect(nullptr));
        if (!display_) {
            *reason = "no Wayland display";
            return false;
        }
        registry_ = reinterpret_cast<wl_proxy*>(wl_display_get_registry(display_.get()));
        // Static because libwayland keeps the listener's address for the registry's whole life;
        // this object is the data passed to each callback.
        static const wl_registry_listener listener = {on_global, on_global_remove};
        wl_registry_add_listener(reinterpret_cast<wl_registry*>(registry_), &listener, this);
        // The compositor announces every global before answering the roundtrip's sync, so
        // on_global has seen them all when it returns.
        if (wl_display_roundtrip(display_.get()) < 0) {
            *reason = "the Wayland display does not answer";
            return false;
        }
        // The output is not checked here: without one no mode arrives and the size check below
        // stops the open.
        if (!pointer_manager_ || !keyboard_manager_ || !seat_) {
            *reason = "the compositor offers no virtual pointer and keyboard";
            return false;
        }
        if (output_) {
            // Only mode matters; the geometry, done and scale events are taken and ignored, as a
            // listener needs a handler for each event of the bound version.
            static const wl_output_listener output_listener = {
                [](void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                   const char*, int32_t) {},
                on_mode, [](void*, wl_output*) {}, [](void*, wl_output*, int32_t) {}};
            wl_output_add_listener(reinterpret_cast<wl_output*>(output_), &output_listener, this);
            // Brings the output's mode events in before the size is checked.
            wl_display_roundtrip(display_.get());
        }
        // motion_absolute sends this size as the extent of its coordinates, so open stops without
        // a positive size.
        if (width_ <= 0 || height_ <= 0) {
            *reason = "the compositor names no output size";
            return false;
        }
        if (!make_keymap(reason)) return false;
        // From version 2 the pointer is tied to the chosen output, so absolute moves address that
        // output's pixels; the trailing null is the placeholder for the new object's id.
        pointer_ = pointer_version_ >= 2
                       ? wl_proxy_marshal_flags(pointer_manager_, kManagerCreatePointerWithOutput,
                                                &kPointerInterface, 2, 0, seat_, output_, nullptr)
                       : wl_proxy_marshal_flags(pointer_manager_, kManagerCreatePointer,
                                                &kPointerInterface, 1, 0, seat_, nullptr);
        // The null again stands for the new keyboard's id.
        keyboard_ = wl_proxy_marshal_flags(keyboard_manager_, kManagerCreateKeyboard,
                                           &kKeyboardInterface, 1, 0, seat_, nullptr);
        // wl_proxy_marshal_flags returns null when the new proxy cannot be allocated.
        if (!pointer_ || !keyboard_) {
            *reason = "out of memory";
            return false;
        }
        // The keymap is sent once, before any key request, with the size that counts the
        // terminating NUL.
        wl_proxy_marshal_flags(keyboard_, kKeyboardKeymap, nullptr, 1, 0,
                               WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, keymap_fd_.get(), keymap_size_);
        // A protocol error raised by the compositor over the devices or the keymap makes this
        // roundtrip fail.
        if (wl_display_roundtrip(display_.get()) < 0) {
            *reason = "the compositor refused the virtual devices";
            return false;
        }
        return true;
    }

    // The button is sent as its evdev code and closed by frame, which also waits for the
    // compositor.
    void button(PointerButton which, bool down) override {
        wl_proxy_marshal_flags(
            pointer_, kPointerButton, nullptr, 2, 0, now_ms(),
            static_cast<uint32_t>(evdev_button_code(which)),
            down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
        frame();
    }

    // The scroll goes out as axis_source, axis_discrete and frame in one group. Example: amount
    // 240 vertical gives steps -2, a distance of -30 and a discrete count of -2.
    void wheel(int32_t amount, bool horizontal) override {
        const int32_t steps = wheel_axis_steps(amount, horizontal);
        // steps is zero only for an amount of zero.
        if (steps == 0) return;
        wl_proxy_marshal_flags(pointer_, kPointerAxisSource, nullptr, 2, 0, kAxisSourceWheel);
        wl_proxy_marshal_flags(
            pointer_, kPointerAxisDiscrete, nullptr, 2, 0, now_ms(),
            horizontal ? WL_POINTER_AXIS_HORIZONTAL_SCROLL : WL_POINTER_AXIS_VERTICAL_SCROLL,
            wl_fixed_from_int(steps * kScrollPerNotch), steps);
        frame();
    }

    // Path of a key: virtual-key code to keysym, keysym to a keycode of this object's own keymap,
    // keycode to evdev code; the extended flag plays no part.
    void key(uint32_t virtual_key, bool down, bool /*extended*/) override {
        const uint32_t keysym = vk_to_keysym(virtual_key);
        // keycode_of returns an XKB keycode, which is the evdev code plus 8; 0 means no key of the
        // keymap gives the keysym.
        const xkb_keycode_t code = keysym ? keycode_of(keysym) : 0;
        if (!code) return;
        // Example: XKB keycode 38 goes out as evdev code 30.
        wl_proxy_marshal_flags(
            keyboard_, kKeyboardKey, nullptr, 1, 0, now_ms(), code - kEvdevOffset,
            down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
        // A modifier key changes what the next keys mean: the compositor learns it from us.
        if (xkb_state_update_key(state_.get(), code, down ? XKB_KEY_DOWN : XKB_KEY_UP) &
            (XKB_STATE_MODS_DEPRESSED | XKB_STATE_MODS_LATCHED | XKB_STATE_MODS_LOCKED |
             XKB_STATE_LAYOUT_EFFECTIVE))
            wl_proxy_marshal_flags(
                keyboard_, kKeyboardModifiers, nullptr, 1, 0,
                xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_DEPRESSED),
                xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LATCHED),
                xkb_state_serialize_mods(state_.get(), XKB_STATE_MODS_LOCKED),
                xkb_state_serialize_layout(state_.get(), XKB_STATE_LAYOUT_EFFECTIVE));
        // Returns only once the compositor has handled the key, as frame does for the pointer.
        wl_display_roundtrip(display_.get());
    }

  private:
    // Called once per global during open's first roundtrip; the null checks keep the first
    // instance of each interface and ignore later ones.
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t version) {
        auto* self = static_cast<WlrInput*>(data);
        // Binds at the lower of the compositor's version and the version this code declares, since
        // binding above either is a protocol error.
        auto bind = [&](const wl_interface* type, uint32_t max) {
            return static_cast<wl_proxy*>(
                wl_registry_bind(registry, name, type, std::min(version, max)));
        };
        if (strcmp(interface, kPointerManagerInterface.name) == 0 && !self->pointer_manager_) {
            // Recorded so open can tell whether create_virtual_pointer_with_output exists.
            self->pointer_version_ = std::min(version, 2u);
            self->pointer_manager_ = bind(&kPointerManagerInterface, 2);
        } else if (strcmp(interface, kKeyboardManagerInterface.name) == 0 &&
                   !self->keyboard_manager_) {
            self->keyboard_manager_ = bind(&kKeyboardManagerInterface, 1);
        } else if (strcmp(interface, wl_seat_interface.name) == 0 && !self->seat_) {
            // Version 1 is enough: the seat is only passed as an argument.
            self->seat_ = bind(&wl_seat_interface, 1);
        } else if (strcmp(interface, wl_output_interface.name) == 0 && !self->output_) {
            // The first output: the one the compositor lists first is its first screen.
            self->output_ = bind(&wl_output_interface, 2);
        }
    }

    // Removed globals are ignored; the bound proxies stay until the destructor.
    static void on_global_remove(void*, wl_registry*, uint32_t) {}

    // The compositor sends a mode event per mode of the output; only the one flagged current sets
    // the size, and a later current mode replaces it.
    static void on_mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height,
                        int32_t) {
        auto* self = static_cast<WlrInput*>(data);
        if (flags & WL_OUTPUT_MODE_CURRENT) {
            self->width_ = width;
            self->height_ = height;
        }
    }

    // The keymap of the default rules ($XKB_DEFAULT_* where set), in a sealed memory file.
    bool make_keymap(std::string* reason) {
        // Without a context, keymap_ stays null and the state check below reports the failure.
        context_.reset(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
        if (context_)
            keymap_.reset(
                xkb_keymap_new_from_names(context_.get(), nullptr, XKB_KEYMAP_COMPILE_NO_FLAGS));
        if (keymap_) state_.reset(xkb_state_new(keymap_.get()));
        if (!state_) {
            *reason = "no keyboard map from the default rules";
            return false;
        }
        // The keymap text is malloc'd by xkbcommon and released here with free.
        std::unique_ptr<char, TextFree> text(
            xkb_keymap_get_as_string(keymap_.get(), XKB_KEYMAP_FORMAT_TEXT_V1));
        if (!text) {
            *reason = "no keyboard map from the default rules";
            return false;
        }
        // Includes the terminating NUL, which the write copies along with the text.
        const size_t size = strlen(text.get()) + 1;
        // Close-on-exec so child processes do not inherit it; sealing must be allowed at creation
        // for the seals below.
        keymap_fd_.reset(memfd_create("deru-keymap", MFD_CLOEXEC | MFD_ALLOW_SEALING));
        if (!keymap_fd_.valid() ||
            write(keymap_fd_.get(), text.get(), size) != static_cast<ssize_t>(size)) {
            *reason = "no memory file for the keyboard map";
            return false;
        }
        // After these seals the file can neither change size nor be written, so what the
        // compositor maps stays as sent.
        fcntl(keymap_fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        // The size travels as a 32-bit argument of the keymap request.
        keymap_size_ = static_cast<uint32_t>(size);
        return true;
    }

    // The key of the keymap that gives keysym, at the lowest level that has it (the key alone
    // before Shift); 0 when none does.
    xkb_keycode_t keycode_of(uint32_t keysym) const {
        // XKB keycodes of the keymap, inclusive at both ends.
        const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_.get());
        const xkb_keycode_t last = xkb_keymap_max_keycode(keymap_.get());
        // Levels form the outer loop so that a key giving the keysym unshifted wins over any key
        // giving it only at a higher level; only layout 0 and levels 0 to 3 are searched.
        for (xkb_level_index_t level = 0; level < 4; ++level)
            for (xkb_keycode_t code = first; code <= last; ++code) {
                // Skips keys with fewer levels than the current one, including keycodes with no
                // key at all.
                if (level >= xkb_keymap_num_levels_for_key(keymap_.get(), code, 0)) continue;
                const xkb_keysym_t* syms = nullptr;
                const int n =
                    xkb_keymap_key_get_syms_by_level(keymap_.get(), code, 0, level, &syms);
                for (int i = 0; i < n; ++i)
                    if (syms[i] == keysym) return code;
            }
        return 0;
    }

    // The coordinates are pixels of the output and the extent is its size, so the compositor
    // places x=960 of width 1920 at the middle.
    void motion(int32_t x, int32_t y) override {
        wl_proxy_marshal_flags(pointer_, kPointerMotionAbsolute, nullptr, 2, 0, now_ms(),
                               static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                               static_cast<uint32_t>(width_), static_cast<uint32_t>(height_));
        frame();
    }

    // Ends a pointer event and waits until the compositor has handled it, as the X11 path waits
    // for its server.
    void frame() {
        // frame closes the group of pointer requests sent since the last frame.
        wl_proxy_marshal_flags(pointer_, kPointerFrame, nullptr, 2, 0);
        wl_display_roundtrip(display_.get());
    }

    // Declared first so it is destroyed last, after every member that depends on the connection.
    std::unique_ptr<wl_display, DisplayCloser> display_;
    wl_proxy* registry_ = nullptr;
    wl_proxy* pointer_manager_ = nullptr;
    // The version bound for the pointer manager: 0 until bound, then 1 or 2.
    uint32_t pointer_version_ = 0;
    wl_proxy* keyboard_manager_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* output_ = nullptr;
    wl_proxy* pointer_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
    std::unique_ptr<xkb_context, ContextUnref> context_;
    std::unique_ptr<xkb_keymap, KeymapUnref> keymap_;
    // The modifier state this client keeps and sends for the virtual keyboard, updated by every
    // key.
    std::unique_ptr<xkb_state, StateUnref> state_;
    // Kept open for the object's life.
    UniqueFd keymap_fd_;
    uint32_t keymap_size_ = 0;
};

}  // namespace

// The caller owns the returned object; on a failed open delete runs the destructor, which undoes
// what open managed to make.
ScreenInput* wlr_input_open(std::string* reason) {
    auto* input = new (std::nothrow) WlrInput;
    if (!input) {
        *reason = "out of memory";
        return nullptr;
    }
    if (!input->open(reason)) {
        delete input;
        return nullptr;
    }
    return input;
}
