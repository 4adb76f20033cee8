// A Wayland window that writes down the input it gets, one line each on standard output:
//   ready                     once it is shown
//   devices                   once the seat has a pointer and a keyboard (a seat without
//                             devices gets them when a client creates virtual ones)
//   keyboard                  when the window gets the keyboard's focus
//   motion X Y                the pointer's entry and moves, in whole pixels of the window
//   button CODE 1|0           evdev code, pressed or released
//   discrete AXIS STEPS       wheel notches (axis 0 vertical, positive down)
//   key NAME 1|0              the keysym the key gives with the modifiers as they are
// The window is plain grey; a tiling compositor makes it fill the output. Ends when the
// compositor goes or on SIGTERM.
//
// Usage: wayland_input_log [--stamp]   (the display is $WAYLAND_DISPLAY)
// --stamp puts the seconds of CLOCK_MONOTONIC, the clock of the whole machine, and a space
// before each line, so that a script can time what it sent against what arrived.
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

struct Window {
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_seat* seat = nullptr;
    wl_surface* surface = nullptr;
    int32_t width = 640, height = 480;
    bool announced = false;
    xkb_context* xkb = nullptr;
    xkb_keymap* keymap = nullptr;
    xkb_state* state = nullptr;
};

bool g_stamp = false;

// Writes one line, stamped when asked, and flushes it at once.
__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    if (g_stamp) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        printf("%lld.%06ld ", static_cast<long long>(ts.tv_sec), ts.tv_nsec / 1000);
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    fflush(stdout);
}

wl_buffer* grey_buffer(Window* w) {
    const int32_t stride = w->width * 4;
    const size_t size = static_cast<size_t>(stride) * w->height;
    const int fd = memfd_create("input-log", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return nullptr;
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data != MAP_FAILED) {
        memset(data, 0x80, size);
        munmap(data, size);
    }
    wl_shm_pool* pool = wl_shm_create_pool(w->shm, fd, static_cast<int32_t>(size));
    wl_buffer* buffer =
        wl_shm_pool_create_buffer(pool, 0, w->width, w->height, stride, WL_SHM_FORMAT_XRGB8888);
    wl_shm_pool_destroy(pool);
    close(fd);
    return buffer;
}

const xdg_wm_base_listener kWmListener = {
    [](void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }};

const xdg_surface_listener kSurfaceListener = {
    [](void* data, xdg_surface* surface, uint32_t serial) {
        auto* w = static_cast<Window*>(data);
        xdg_surface_ack_configure(surface, serial);
        wl_surface_attach(w->surface, grey_buffer(w), 0, 0);
        wl_surface_damage(w->surface, 0, 0, w->width, w->height);
        wl_surface_commit(w->surface);
        if (!w->announced) say("ready");
        w->announced = true;
    }};

const xdg_toplevel_listener kToplevelListener = {
    [](void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array*) {
        auto* w = static_cast<Window*>(data);
        if (width > 0 && height > 0) {
            w->width = width;
            w->height = height;
        }
    },
    [](void*, xdg_toplevel*) {}};

const wl_pointer_listener kPointerListener = {
    [](void*, wl_pointer*, uint32_t, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
        say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
    },
    [](void*, wl_pointer*, uint32_t, wl_surface*) {},
    [](void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
        say("motion %d %d", wl_fixed_to_int(x), wl_fixed_to_int(y));
    },
    [](void*, wl_pointer*, uint32_t, uint32_t, uint32_t button, uint32_t state) {
        say("button %u %u", button, state);
    },
    [](void*, wl_pointer*, uint32_t, uint32_t, wl_fixed_t) {},
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, uint32_t) {},
    [](void*, wl_pointer*, uint32_t, uint32_t) {},
    [](void*, wl_pointer*, uint32_t axis, int32_t steps) { say("discrete %u %d", axis, steps); }};

const wl_keyboard_listener kKeyboardListener = {
    [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        auto* w = static_cast<Window*>(data);
        void* text = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        close(fd);
        if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || text == MAP_FAILED) return;
        xkb_keymap* keymap =
            xkb_keymap_new_from_string(w->xkb, static_cast<const char*>(text),
                                       XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
        munmap(text, size);
        if (!keymap) return;
        xkb_state_unref(w->state);
        xkb_keymap_unref(w->keymap);
        w->keymap = keymap;
        w->state = xkb_state_new(keymap);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) { say("keyboard"); },
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void* data, wl_keyboard*, uint32_t, uint32_t, uint32_t key, uint32_t state) {
        auto* w = static_cast<Window*>(data);
        if (!w->state) return;
        char name[64] = "?";
        xkb_keysym_get_name(xkb_state_key_get_one_sym(w->state, key + 8), name, sizeof name);
        say("key %s %u", name, state);
    },
    [](void* data, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
       uint32_t group) {
        auto* w = static_cast<Window*>(data);
        if (w->state) xkb_state_update_mask(w->state, depressed, latched, locked, 0, 0, group);
    },
    [](void*, wl_keyboard*, int32_t, int32_t) {}};

const wl_seat_listener kSeatListener = {
    [](void* data, wl_seat* seat, uint32_t caps) {
        static bool pointer = false, keyboard = false;
        if ((caps & WL_SEAT_CAPABILITY_POINTER) && !pointer) {
            pointer = true;
            wl_pointer_add_listener(wl_seat_get_pointer(seat), &kPointerListener, data);
        }
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !keyboard) {
            keyboard = true;
            wl_keyboard_add_listener(wl_seat_get_keyboard(seat), &kKeyboardListener, data);
        }
        static bool said = false;
        if (pointer && keyboard && !said) say("devices");
        said = pointer && keyboard;
    },
    [](void*, wl_seat*, const char*) {}};

const wl_registry_listener kRegistryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* w = static_cast<Window*>(data);
        if (strcmp(interface, wl_compositor_interface.name) == 0)
            w->compositor = static_cast<wl_compositor*>(
                wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        else if (strcmp(interface, wl_shm_interface.name) == 0)
            w->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
            w->wm = static_cast<xdg_wm_base*>(
                wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
        else if (strcmp(interface, wl_seat_interface.name) == 0 && !w->seat)
            w->seat =
                static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
    },
    [](void*, wl_registry*, uint32_t) {}};

}  // namespace

int main(int argc, char** argv) {
    g_stamp = argc > 1 && strcmp(argv[1], "--stamp") == 0;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    Window w;
    w.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    wl_registry_add_listener(wl_display_get_registry(display), &kRegistryListener, &w);
    wl_display_roundtrip(display);
    if (!w.compositor || !w.shm || !w.wm || !w.seat || !w.xkb) return 1;
    xdg_wm_base_add_listener(w.wm, &kWmListener, &w);
    wl_seat_add_listener(w.seat, &kSeatListener, &w);
    w.surface = wl_compositor_create_surface(w.compositor);
    xdg_surface* surface = xdg_wm_base_get_xdg_surface(w.wm, w.surface);
    xdg_surface_add_listener(surface, &kSurfaceListener, &w);
    xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
    xdg_toplevel_add_listener(toplevel, &kToplevelListener, &w);
    xdg_toplevel_set_title(toplevel, "input log");
    wl_surface_commit(w.surface);
    while (wl_display_dispatch(display) >= 0) {
    }
    return 0;
}
