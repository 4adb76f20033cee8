// The X11 backend of screen sharing, through XCB: one output from RandR (the whole root window
// without RandR), pictures by MIT-SHM into one shared segment per capture
// (a plain GetImage where the server cannot attach it, as a remote server cannot), and input by
// XTEST. XCB rather than Xlib because its errors come back with the request that caused them: the
// client shares its process with the user interface, and Xlib's default handlers end the process
// on an X error or a lost display.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/screen.h"
#include "platform/vk_keysym.h"

namespace {

// Read by each capture's open; x11_capture_use_shared_memory sets it, and it is atomic so any
// thread may do so.
std::atomic<bool> g_shared_memory{true};

// XCB replies are malloc'd and are released with free.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// A rectangle in root-window pixels.
struct Rect {
    int32_t x, y, width, height;
};

// One connection to the display in $DISPLAY.
class Connection {
  public:
    Connection() = default;
    ~Connection() {
        if (c_) xcb_disconnect(c_);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Connects, refuses a Wayland desktop and picks the output to share; false with a reason.
    bool open(const ScreenPoint* near, std::string* reason) {
        int screen_number = 0;
        c_ = xcb_connect(nullptr, &screen_number);
        if (!c_ || xcb_connection_has_error(c_)) {
            // The reason quotes $DISPLAY, empty when unset.
            const char* name = getenv("DISPLAY");
            *reason = std::string("no X display (DISPLAY=") + (name ? name : "") + ")";
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        // Steps the roots iterator to the screen the display name asked for.
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            *reason = "the X display has no such screen";
            return false;
        }
        screen_ = it.data;
        bool xwayland = false;
        // Read before the Wayland check because an output named after XWayland is one of its
        // signs.
        const std::vector<ScreenOutput> outputs = read_outputs(&xwayland);
        if (screen_is_wayland(getenv("XDG_SESSION_TYPE"), getenv("WAYLAND_DISPLAY"),
                              xwayland || has_xwayland_extension())) {
            *reason = "a Wayland desktop: pictures and input through X would reach only X clients";
            return false;
        }
        // -1, no output to show, falls back to the whole root window.
        const int chosen = screen_choose_output(outputs, near);
        area_ = chosen < 0 ? Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels}
                           : Rect{outputs[chosen].x, outputs[chosen].y, outputs[chosen].width,
                                  outputs[chosen].height};
        return true;
    }

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return screen_->root; }
    const xcb_screen_t* screen() const { return screen_; }
    // The shared output's rectangle on the root window.
    const Rect& area() const { return area_; }
    // xcb_get_extension_data queries the server the first time and caches the answer for the
    // connection.
    bool has_extension(xcb_extension_t* extension) const {
        const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, extension);
        return r && r->present;
    }

  private:
    // sizeof counts the NUL, hence the "- 1" where the name's length is sent.
    static constexpr char kXWayland[] = "XWAYLAND";

    bool has_xwayland_extension() {
        Reply<xcb_query_extension_reply_t> r(xcb_query_extension_reply(
            c_, xcb_query_extension(c_, sizeof kXWayland - 1, kXWayland), nullptr));
        return r && r->present;
    }

    // Every output of the screen with its picture's place (RandR 1.3); none without RandR.
    // *xwayland is set when an output has XWayland's name.
    std::vector<ScreenOutput> read_outputs(bool* xwayland) {
        std::vector<ScreenOutput> outputs;
        // Without RandR the list is empty and open shares the whole root window.
        if (!has_extension(&xcb_randr_id)) return outputs;
        Reply<xcb_randr_query_version_reply_t> version(
            xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 3), nullptr));
        // 1.3 is needed for the primary output and for the current screen resources.
        if (!version || (version->major_version == 1 && version->minor_version < 3)) return outputs;
        // May be null; then no output is primary.
        Reply<xcb_randr_get_output_primary_reply_t> primary(xcb_randr_get_output_primary_reply(
            c_, xcb_randr_get_output_primary(c_, screen_->root), nullptr));
        Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
            xcb_randr_get_screen_resources_current_reply(
                c_, xcb_randr_get_screen_resources_current(c_, screen_->root), nullptr));
        if (!resources) return outputs;
        const xcb_randr_output_t* ids =
            xcb_randr_get_screen_resources_current_outputs(resources.get());
        const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
        for (int i = 0; i < count; ++i) {
            Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
                c_, xcb_randr_get_output_info(c_, ids[i], resources->config_timestamp), nullptr));
            if (!info) continue;
            const std::string name(
                reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
            // rfind from position 0 is a prefix test: "XWAYLAND0" sets the flag.
            if (name.rfind(kXWayland, 0) == 0) *xwayland = true;
            // An output without a CRTC keeps a zero rectangle, which screen_choose_output's shows
            // rejects.
            ScreenOutput out{};
            out.connected = info->connection == XCB_RANDR_CONNECTION_CONNECTED;
            out.primary = primary && primary->output == ids[i];
            if (info->crtc != XCB_NONE) {
                Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(
                    c_, xcb_randr_get_crtc_info(c_, info->crtc, resources->config_timestamp),
                    nullptr));
                if (crtc)
                    out = ScreenOutput{crtc->x,      crtc->y,       crtc->width,
                                       crtc->height, out.connected, out.primary};
            }
            outputs.push_back(out);
        }
        return outputs;
    }

    xcb_connection_t* c_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
    Rect area_{};
};

// How the root window's pixels are laid out in a Z-format image.
struct PixelFormat {
    int bits_per_pixel = 0;
    int row_pad_bits = 32;
    uint32_t red_mask = 0, green_mask = 0, blue_mask = 0;
    bool msb_first = false;

    // Blue, green, red, unused in memory: the image can be handed out as it is.
    bool is_bgrx() const {
        return bits_per_pixel == 32 && red_mask == 0xff0000 && green_mask == 0xff00 &&
               blue_mask == 0xff && !msb_first;
    }
};

// Takes bits per pixel and scanline pad from the pixmap format of the root depth and the masks
// from the root visual; false for anything but 16, 24 or 32 bits with three nonzero masks, so
// visuals without colour masks are refused.
bool find_format(const Connection& c, PixelFormat* out) {
    const xcb_setup_t* setup = xcb_get_setup(c.get());
    const uint8_t depth = c.screen()->root_depth;
    xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup);
    for (; f.rem; xcb_format_next(&f))
        if (f.data->depth == depth) {
            out->bits_per_pixel = f.data->bits_per_pixel;
            out->row_pad_bits = f.data->scanline_pad;
        }
    xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(c.screen());
    for (; d.rem; xcb_depth_next(&d)) {
        xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data);
        for (; v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == c.screen()->root_visual) {
                out->red_mask = v.data->red_mask;
                out->green_mask = v.data->green_mask;
                out->blue_mask = v.data->blue_mask;
            }
    }
    out->msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const int bpp = out->bits_per_pixel;
    return (bpp == 16 || bpp == 24 || bpp == 32) && out->red_mask && out->green_mask &&
           out->blue_mask && out->row_pad_bits >= 8;
}

// One colour channel of a pixel value, scaled to 8 bits.
uint8_t channel(uint32_t value, uint32_t mask) {
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    return static_cast<uint8_t>(((value & mask) >> shift) * 255u / max);
}

// grab returns a picture that points into the shared segment, into reply_ or into converted_,
// valid until the next grab or the capture's end.
class X11Capture : public ScreenCapture {
  public:
    // The server's attachment is dropped before this process unmaps the segment.
    ~X11Capture() override {
        if (segment_ != XCB_NONE) xcb_shm_detach(conn_.get(), segment_);
        if (shared_) shmdt(shared_);
    }

    bool open(const ScreenPoint* near, std::string* reason) {
        if (!conn_.open(near, reason)) return false;
        area_ = conn_.area();
        if (!find_format(conn_, &format_)) {
            *reason = "unsupported pixel format of the X display";
            return false;
        }
        // Rows are padded to the scanline pad. Example: width 1366 at 24 bits is 32784 bits,
        // rounded up to 32800 bits, a stride of 4100 bytes.
        const int32_t row_bits = area_.width * format_.bits_per_pixel;
        stride_ =
            (row_bits + format_.row_pad_bits - 1) / format_.row_pad_bits * format_.row_pad_bits / 8;
        // Only formats that need conversion get a buffer, with tightly packed rows of width*4
        // bytes.
        if (!format_.is_bgrx()) {
            converted_.reset(new (std::nothrow)
                                 uint8_t[static_cast<size_t>(area_.width) * area_.height * 4]);
            if (!converted_) {
                *reason = "out of memory";
                return false;
            }
        }
        // A failed attach is no error: grabs then use GetImage.
        attach_shared_memory();
        return true;
    }

    void size(int32_t* width, int32_t* height) override {
        *width = area_.width;
        *height = area_.height;
    }

    // Fails on a lost connection or a refused request; the picture is skipped and the capture goes
    // on.
    bool grab(ScreenImage* image) override {
        xcb_connection_t* c = conn_.get();
        if (xcb_connection_has_error(c)) return false;
        const uint8_t* data = nullptr;
        if (shared_) {
            // The plane mask ~0u asks for every plane; the picture lands at offset 0 of the
            // segment.
            Reply<xcb_shm_get_image_reply_t> r(xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, conn_.root(), static_cast<int16_t>(area_.x),
                                  static_cast<int16_t>(area_.y), static_cast<uint16_t>(area_.width),
                                  static_cast<uint16_t>(area_.height), ~0u,
                                  XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0),
                nullptr));
            if (!r) return false;
            // Once the reply has arrived the segment holds the picture.
            data = static_cast<const uint8_t*>(shared_);
        } else {
            // Kept in a member so the data stays valid after grab returns, until the next grab
            // replaces it.
            reply_.reset(xcb_get_image_reply(
                c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, conn_.root(),
                              static_cast<int16_t>(area_.x), static_cast<int16_t>(area_.y),
                              static_cast<uint16_t>(area_.width),
                              static_cast<uint16_t>(area_.height), ~0u),
                nullptr));
            // A reply shorter than stride times height would let convert read past its end.
            if (!reply_ || xcb_get_image_data_length(reply_.get()) <
                               static_cast<int>(static_cast<size_t>(stride_) * area_.height))
                return false;
            data = xcb_get_image_data(reply_.get());
        }
        // A BGRX picture goes out with the server's padded stride.
        if (format_.is_bgrx()) {
            *image = ScreenImage{data, stride_};
            return true;
        }
        convert(data);
        *image = ScreenImage{converted_.get(), area_.width * 4};
        return true;
    }

    // A grab the display refuses skips that picture; the capture itself lasts until the close.
    bool closed(std::string*) override { return false; }

  private:
    // One segment of the picture's size; without it (no extension, or a server that cannot see
    // this machine's memory) every grab goes through GetImage.
    void attach_shared_memory() {
        xcb_connection_t* c = conn_.get();
        // The flag and the extension are checked on each open, so a changed flag holds for the
        // next capture.
        if (!g_shared_memory.load() || !conn_.has_extension(&xcb_shm_id)) return;
        const size_t bytes = static_cast<size_t>(stride_) * static_cast<size_t>(area_.height);
        // A private segment of one picture's size, readable and writable by this user only.
        const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (id < 0) return;
        void* addr = shmat(id, nullptr, 0);
        // shmat reports failure as (void*)-1, not null; the unused segment is removed.
        if (addr == reinterpret_cast<void*>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(c);
        // Checked so the attach's error comes back here; a server on another machine cannot see
        // the segment and refuses it.
        xcb_generic_error_t* error =
            xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<uint32_t>(id), 0));
        // Marked for removal at once: it goes when both sides have detached, even after a crash.
        shmctl(id, IPC_RMID, nullptr);
        // On refusal shared_ stays null, so every grab uses GetImage.
        if (error) {
            free(error);
            shmdt(addr);
            return;
        }
        shared_ = addr;
        segment_ = segment;
    }

    // Builds each pixel value from its bytes in the server's byte order. Example: 24 bits, LSB
    // first, bytes 0x10 0x20 0x30 give 0x302010.
    void convert(const uint8_t* data) {
        const int bytes = format_.bits_per_pixel / 8;
        for (int32_t y = 0; y < area_.height; ++y) {
            const uint8_t* in = data + static_cast<size_t>(y) * stride_;
            uint8_t* out = converted_.get() + static_cast<size_t>(y) * area_.width * 4;
            for (int32_t x = 0; x < area_.width; ++x, in += bytes, out += 4) {
                uint32_t v = 0;
                for (int i = 0; i < bytes; ++i)
                    v |= static_cast<uint32_t>(in[format_.msb_first ? i : bytes - 1 - i])
                         << (8 * (bytes - 1 - i));
                out[0] = channel(v, format_.blue_mask);
                out[1] = channel(v, format_.green_mask);
                out[2] = channel(v, format_.red_mask);
                // Alpha is always opaque.
                out[3] = 255;
            }
        }
    }

    Connection conn_;
    Rect area_{};
    PixelFormat format_;
    int32_t stride_ = 0;
    void* shared_ = nullptr;
    xcb_shm_seg_t segment_ = XCB_NONE;
    Reply<xcb_get_image_reply_t> reply_;
    std::unique_ptr<uint8_t[]> converted_;
};

// Every event goes through XTEST on its own connection and waits in sync, so each call's input has
// happened when it returns.
class X11Input : public ScreenInput {
  public:
    bool open(const ScreenPoint* near, std::string* reason) {
        if (!conn_.open(near, reason)) return false;
        if (!conn_.has_extension(&xcb_test_id)) {
            *reason = "the X display has no XTEST extension";
            return false;
        }
        area_ = conn_.area();
        return true;
    }

    // The absolute range 0 to 65535 spans the shared output.
    void move(int32_t x, int32_t y) override {
        motion(absolute_to_pixel(x, area_.width), absolute_to_pixel(y, area_.height));
    }

    // Pixel positions are clamped to the output, from 0 to its size minus one.
    void set_cursor(int32_t x, int32_t y) override {
        motion(std::clamp(x, 0, area_.width - 1), std::clamp(y, 0, area_.height - 1));
    }

    void size(int32_t* width, int32_t* height) override {
        *width = area_.width;
        *height = area_.height;
    }

    void button(PointerButton which, bool down) override {
        // Left becomes X button 1; every other button becomes 3.
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, which == PointerButton::kLeft ? 1 : 3);
        sync();
    }

    void wheel(int32_t amount, bool horizontal) override {
        // Example: 240 vertical gives two presses and releases of button 4; -120 horizontal gives
        // one click of button 6.
        const int32_t clicks = wheel_clicks(amount);
        // Buttons 4 and 5 turn the wheel up and down, 6 and 7 tilt it left and right.
        const uint8_t button = horizontal ? (clicks > 0 ? 7 : 6) : (clicks > 0 ? 4 : 5);
        for (int32_t i = 0; i < std::abs(clicks); ++i) {
            fake(XCB_BUTTON_PRESS, button);
            fake(XCB_BUTTON_RELEASE, button);
        }
        sync();
    }

    // The keycode is looked up anew for each key, so a layout switch during the share takes
    // effect.
    void key(uint32_t virtual_key, bool down, bool /*extended*/) override {
        const uint32_t keysym = vk_to_keysym(virtual_key);
        if (!keysym) return;
        const xcb_keycode_t code = keycode_of(keysym);
        if (!code) return;
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code);
        sync();
    }

  private:
    // Waits until the server has handled everything sent so far: when a call returns, its input
    // has happened, in order with the replay's pauses and with other clients' view of it.
    void sync() {
        xcb_connection_t* c = conn_.get();
        // GetInputFocus is answered only after every earlier request has been processed, so its
        // reply marks that the fake input is done.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    void fake(uint8_t type, uint8_t detail, int16_t x = 0, int16_t y = 0,
              xcb_window_t root = XCB_NONE) {
        // Non-motion events pass no root window and coordinates of zero.
        xcb_test_fake_input(conn_.get(), type, detail, XCB_CURRENT_TIME, root, x, y, 0);
    }

    // Pixels of the shared output to the root window.
    void motion(int32_t x, int32_t y) {
        // Example: an output at x=1920 puts pixel 10 at root x 1930.
        fake(XCB_MOTION_NOTIFY, 0, static_cast<int16_t>(area_.x + x),
             static_cast<int16_t>(area_.y + y), conn_.root());
        sync();
    }

    // The keycode that carries keysym in the keyboard map as it is now (the user may switch
    // layouts during a share), searched level by level as Xlib's XKeysymToKeycode does; 0 when
    // no key carries it.
    xcb_keycode_t keycode_of(uint32_t keysym) {
        xcb_connection_t* c = conn_.get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int first = setup->min_keycode;
        const int count = setup->max_keycode - first + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
            c,
            xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first),
                                     static_cast<uint8_t>(count)),
            nullptr));
        // A failed request or an empty map means no key carries the keysym.
        if (!map || map->keysyms_per_keycode == 0) return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
        const int per = map->keysyms_per_keycode;
        const int available = xcb_get_keyboard_mapping_keysyms_length(map.get()) / per;
        // Levels form the outer loop, so an unshifted key wins over a shifted one anywhere in the
        // map.
        for (int level = 0; level < per; ++level)
            for (int k = 0; k < std::min(count, available); ++k)
                if (syms[k * per + level] == keysym) return static_cast<xcb_keycode_t>(first + k);
        return 0;
    }

    Connection conn_;
    Rect area_{};
};

}  // namespace

// The caller owns the returned capture; a failed open deletes it.
ScreenCapture* x11_capture_open(const ScreenPoint* near, std::string* reason) {
    auto* capture = new (std::nothrow) X11Capture;
    if (!capture) {
        *reason = "out of memory";
        return nullptr;
    }
    if (!capture->open(near, reason)) {
        delete capture;
        return nullptr;
    }
    return capture;
}

// The caller owns the returned input; a failed open deletes it.
ScreenInput* x11_input_open(const ScreenPoint* near, std::string* reason) {
    auto* input = new (std::nothrow) X11Input;
    if (!input) {
        *reason = "out of memory";
        return nullptr;
    }
    if (!input->open(near, reason)) {
        delete input;
        return nullptr;
    }
    return input;
}

// Picks a connected output with a nonzero size: the primary first, then the one holding near, then
// the first in order; -1 when none shows. near may be null and holds is used only when it is not.
int screen_choose_output(const std::vector<ScreenOutput>& outputs, const ScreenPoint* near) {
    auto shows = [](const ScreenOutput& o) { return o.connected && o.width > 0 && o.height > 0; };
    auto holds = [near](const ScreenOutput& o) {
        // Example: an output at x=1920 with width 1920 holds near->x from 1920 to 3839.
        return near->x >= o.x && near->x - o.x < o.width && near->y >= o.y &&
               near->y - o.y < o.height;
    };
    const int count = static_cast<int>(outputs.size());
    for (int i = 0; i < count; ++i)
        if (shows(outputs[i]) && outputs[i].primary) return i;
    if (near)
        for (int i = 0; i < count; ++i)
            if (shows(outputs[i]) && holds(outputs[i])) return i;
    for (int i = 0; i < count; ++i)
        if (shows(outputs[i])) return i;
    return -1;
}

// Any one of the three signs counts; an empty WAYLAND_DISPLAY does not.
bool screen_is_wayland(const char* session_type, const char* wayland_display, bool xwayland) {
    return (session_type && strcmp(session_type, "wayland") == 0) ||
           (wayland_display && wayland_display[0]) || xwayland;
}

void x11_capture_use_shared_memory(bool use) {
    g_shared_memory.store(use);
}

// Scales 0..65535 to 0..extent-1 in 64 bits, as 65535*extent overflows 32 bits for wide extents.
// Example: 32768 of 1920 gives 960 and 65535 gives 1919.
int32_t absolute_to_pixel(int32_t absolute, int32_t extent) {
    const int64_t a = std::clamp(absolute, 0, 65535);
    return static_cast<int32_t>(a * extent >> 16);
}

// Counts 120 per notch, truncated toward zero; a nonzero amount below one notch still gives one.
// Examples: 250 gives 2, -60 gives -1, 0 gives 0.
int32_t wheel_clicks(int32_t amount) {
    const int32_t clicks = amount / 120;
    if (clicks != 0 || amount == 0) return clicks;
    return amount > 0 ? 1 : -1;
}

// Left gives 0x110, every other button 0x111.
int32_t evdev_button_code(PointerButton which) {
    return which == PointerButton::kLeft ? 0x110 : 0x111;
}

// Vertical steps are negated, as a positive Wayland axis value scrolls down: 120 vertical gives
// -1.
int32_t wheel_axis_steps(int32_t amount, bool horizontal) {
    const int32_t clicks = wheel_clicks(amount);
    return horizontal ? clicks : -clicks;
}

// width_ and height_ are the pixel grid a subclass fills, as WlrInput's on_mode does.
void PixelGridInput::move(int32_t x, int32_t y) {
    motion(absolute_to_pixel(x, width_), absolute_to_pixel(y, height_));
}

void PixelGridInput::set_cursor(int32_t x, int32_t y) {
    motion(std::clamp(x, 0, width_ - 1), std::clamp(y, 0, height_ - 1));
}

void PixelGridInput::size(int32_t* width, int32_t* height) {
    *width = width_;
    *height = height_;
}
