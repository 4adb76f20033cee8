#include "media/screen_control.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/bytes.h"
#include "core/log.h"
#include "platform/screen.h"

namespace {

// Virtual keys the system-key messages use.
constexpr uint32_t kVkTab = 9;
constexpr uint32_t kVkLeft = 37;
constexpr uint32_t kVkLeftWindows = 91;
constexpr uint32_t kVkLeftControl = 162;
constexpr uint32_t kVkLeftAlt = 164;

constexpr int32_t kDragMaxSteps = 50;
constexpr int32_t kDragStepMs = 16;

// What the viewer holds pressed on this desktop, and whether it may act on it at all. Every
// event of a replay passes through here under the one lock, so that another thread (the sharing
// bar, the panic key) can take control away between two events and release what is held.
struct HeldState {
    std::mutex mutex;
    bool left = false;
    bool right = false;
    std::vector<uint32_t> keys;  // in the order pressed, each once
    bool allowed = true;
};
HeldState g_held;

// More keys than a keyboard can hold down at once; beyond it a press is sent but not tracked.
constexpr size_t kHeldKeysMax = 256;

void record_key(uint32_t vk, bool down) {
    std::vector<uint32_t>& keys = g_held.keys;
    const auto at = std::find(keys.begin(), keys.end(), vk);
    if (!down) {
        if (at != keys.end()) keys.erase(at);
    } else if (at == keys.end() && keys.size() < kHeldKeysMax) {
        keys.push_back(vk);
    }
}

// Releases everything held on input, buttons first (a drop happens where the viewer let go of
// it), then the keys in the reverse order of their presses. REQUIRES: g_held.mutex held.
void release_all(ScreenInput* input, const char* when) {
    if (g_held.left) {
        input->button(PointerButton::kLeft, false);
        g_held.left = false;
        log_event("CTRL_EXEC", "safety-leftup %s", when);
    }
    if (g_held.right) {
        input->button(PointerButton::kRight, false);
        g_held.right = false;
        log_event("CTRL_EXEC", "safety-rightup %s", when);
    }
    if (g_held.keys.empty()) return;
    const size_t count = g_held.keys.size();
    for (auto it = g_held.keys.rbegin(); it != g_held.keys.rend(); ++it)
        input->key(*it, false, control_key_is_extended(*it));
    g_held.keys.clear();
    // The count only: which keys were held is the user's typing.
    log_event("CTRL_EXEC", "safety-keyup count=%zu %s", count, when);
}

int32_t saturate(float v) {
    // Out of range, a float-to-int conversion is undefined; the edges are what a pointer gets.
    if (!(v >= -2147483648.0f)) return INT32_MIN;  // NaN too
    if (v >= 2147483648.0f) return INT32_MAX;
    return static_cast<int32_t>(v);
}

// The only ways a replay reaches input: each sends nothing once control was taken away, and the
// presses and releases keep the record of what is held.
void key(ScreenInput* input, uint32_t vk, bool down) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    if (!g_held.allowed) return;
    input->key(vk, down, control_key_is_extended(vk));
    record_key(vk, down);
}

void press(ScreenInput* input, PointerButton which, bool down) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    if (!g_held.allowed) return;
    input->button(which, down);
    (which == PointerButton::kLeft ? g_held.left : g_held.right) = down;
}

void move(ScreenInput* input, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    if (g_held.allowed) input->move(x, y);
}

void set_cursor(ScreenInput* input, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    if (g_held.allowed) input->set_cursor(x, y);
}

void turn_wheel(ScreenInput* input, int32_t amount, bool horizontal) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    if (g_held.allowed) input->wheel(amount, horizontal);
}

void pointer(ScreenInput* input, const uint8_t* fields) {
    move(input, control_absolute(load_be_float(fields)),
         control_absolute(load_be_float(fields + 4)));
}

void drag(ScreenInput* input, const uint8_t* f, const std::function<void(uint32_t)>& sleep) {
    const float x1 = load_be_float(f), y1 = load_be_float(f + 4), x2 = load_be_float(f + 8),
                y2 = load_be_float(f + 12);
    const int32_t duration = static_cast<int32_t>(load_be32(f + 16));
    move(input, control_absolute(x1), control_absolute(y1));
    sleep(10);
    press(input, PointerButton::kLeft, true);
    const int32_t steps =
        duration < kDragStepMs ? 1 : std::min(duration / kDragStepMs, kDragMaxSteps);
    const uint32_t pause = static_cast<uint32_t>(std::max(duration / steps, 1));
    for (int32_t i = 1; i <= steps; ++i) {
        // The last step lands on the end point itself, free of rounding on the way.
        const float t = static_cast<float>(i) / static_cast<float>(steps);
        const float x = i == steps ? x2 : x1 + (x2 - x1) * t;
        const float y = i == steps ? y2 : y1 + (y2 - y1) * t;
        move(input, control_absolute(x), control_absolute(y));
        sleep(pause);
    }
    press(input, PointerButton::kLeft, false);
}

void system_key(ScreenInput* input, int32_t code) {
    switch (code) {
        case 1:  // back
            key(input, kVkLeftAlt, true);
            key(input, kVkLeft, true);
            key(input, kVkLeft, false);
            key(input, kVkLeftAlt, false);
            return;
        case 2:  // home: the Windows (Super) key alone
            key(input, kVkLeftWindows, true);
            key(input, kVkLeftWindows, false);
            return;
        case 3:  // recent applications
            key(input, kVkLeftAlt, true);
            key(input, kVkTab, true);
            key(input, kVkTab, false);
            key(input, kVkLeftAlt, false);
            return;
        default:
            return;
    }
}

void zoom(ScreenInput* input, const uint8_t* f, const std::function<void(uint32_t)>& sleep) {
    int32_t width = 0, height = 0;
    input->size(&width, &height);
    set_cursor(input, saturate(load_be_float(f) * static_cast<float>(width)),
               saturate(load_be_float(f + 4) * static_cast<float>(height)));
    key(input, kVkLeftControl, true);
    sleep(20);
    turn_wheel(input, load_be_float(f + 8) > 1.0f ? 120 : -120, false);
    sleep(20);
    key(input, kVkLeftControl, false);
}

void button(ScreenInput* input, const uint8_t* fields, PointerButton which, bool down,
            const char* line) {
    log_event("CTRL_EXEC", "%s", line);
    pointer(input, fields);
    press(input, which, down);
}

}  // namespace

size_t control_min_length(uint8_t subtype) {
    switch (subtype) {
        case kControlTap:
        case kControlLeftDown:
        case kControlMove:
        case kControlLeftUp:
        case kControlRightDown:
        case kControlRightUp:
        case kControlKey:
            return 10;
        case kControlDrag:
            return 22;
        case kControlSystemKey:
            return 6;
        case kControlZoom:
        case kControlWheel:
        case kControlHWheel:
            return 14;
        default:
            return 0;
    }
}

bool control_key_is_extended(uint32_t vk) {
    return (vk >= 33 && vk <= 40) || vk == 44 || vk == 45 || vk == 46 || vk == 91 || vk == 92 ||
           vk == 93 || vk == 111 || vk == 144 || vk == 163 || vk == 165;
}

int32_t control_absolute(float fraction) {
    return saturate(fraction * 65535.0f);
}

void control_replay(const uint8_t* packet, size_t length, ScreenInput* input,
                    const std::function<void(uint32_t)>& sleep) {
    if (length < 2) return;
    const uint8_t subtype = packet[1];
    const size_t need = control_min_length(subtype);
    if (need == 0 || length < need) return;
    const uint8_t* f = packet + 2;
    switch (subtype) {
        case kControlTap:
            pointer(input, f);
            sleep(10);
            press(input, PointerButton::kLeft, true);
            sleep(30);
            press(input, PointerButton::kLeft, false);
            return;
        case kControlDrag:
            drag(input, f, sleep);
            return;
        case kControlSystemKey:
            system_key(input, static_cast<int32_t>(load_be32(f)));
            return;
        case kControlZoom:
            zoom(input, f, sleep);
            return;
        case kControlLeftDown:
            button(input, f, PointerButton::kLeft, true, "mouse down");
            return;
        case kControlMove:
            pointer(input, f);
            return;
        case kControlLeftUp:
            button(input, f, PointerButton::kLeft, false, "mouse up");
            return;
        case kControlRightDown:
            button(input, f, PointerButton::kRight, true, "right mouse down");
            return;
        case kControlRightUp:
            button(input, f, PointerButton::kRight, false, "right mouse up");
            return;
        case kControlWheel:
        case kControlHWheel:
            pointer(input, f);
            // The low 16 bits as a signed amount: 0x0000FF88 turns down one notch (-120).
            turn_wheel(input, static_cast<int16_t>(load_be32(f + 8) & 0xFFFFu),
                       subtype == kControlHWheel);
            return;
        case kControlKey: {
            const uint32_t vk = load_be32(f) & 0xFFFFu;
            key(input, vk, load_be32(f + 4) != 0);
            return;
        }
        default:
            return;
    }
}

bool control_left_held() {
    std::lock_guard<std::mutex> g(g_held.mutex);
    return g_held.left;
}

bool control_right_held() {
    std::lock_guard<std::mutex> g(g_held.mutex);
    return g_held.right;
}

std::vector<uint32_t> control_held_keys() {
    std::lock_guard<std::mutex> g(g_held.mutex);
    return g_held.keys;
}

void control_release_held(ScreenInput* input) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    release_all(input, "on session close");
}

void control_set_allowed(bool allowed, ScreenInput* input) {
    std::lock_guard<std::mutex> g(g_held.mutex);
    g_held.allowed = allowed;
    if (!allowed && input) release_all(input, "on control stop");
}

bool control_allowed() {
    std::lock_guard<std::mutex> g(g_held.mutex);
    return g_held.allowed;
}
