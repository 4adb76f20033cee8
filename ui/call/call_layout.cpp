/*
 * Computes the call window's geometry and state without drawing: button and video positions,
 * fitting or 1:1 placement of a rotated remote picture with caller-owned pan offsets, quarter-turn
 * rotation of 4-byte pixels, mapping a point to fractions of the picture, and which buttons, texts
 * and keys a call's state calls for. place_one_to_one clamps the pan values that edge_pan later
 * steps.
 */
#include "ui/call/call_layout.h"

#include <algorithm>
#include <cstring>

#include "platform/vk_keysym.h"
#include "ui/theme.h"

const int kCallButtonOrder[kCallButtonCount] = {
    kButtonAnswer,    kButtonMuteMicrophone, kButtonMuteSpeaker, kButtonRotate,
    kButtonEndCall,   kButtonRemoteBack,     kButtonRemoteHome,  kButtonRemoteRecents,
    kButtonFitToggle, kButtonFullScreen,
};

namespace {

constexpr int kButtonPitch = 58;
// 580 is ten pitches of 58, one per entry of kCallButtonOrder, so call_button_x can centre the
// whole row.
constexpr int kButtonRowWidth = 580;
constexpr int kButtonRowOffset = 56;

// One axis of 1:1 placement: returns the start, clamps or clears the pan.
int place_axis(int picture, int area_start, int area_size, int32_t* pan) {
    // A picture larger than the area is shifted back by the pan, clamped to 0..picture-area_size:
    // a 1920 picture in a 1000 area from 8 turns pan 1200 into 920 and starts at -912. A smaller
    // picture is centred and its pan reset.
    if (area_size < picture) {
        *pan = std::clamp<int32_t>(*pan, 0, picture - area_size);
        return area_start - *pan;
    }
    *pan = 0;
    return area_start + (area_size - picture) / 2;
}

// One axis of edge panning.
bool pan_axis(int picture, int area_start, int area_size, int cursor, int32_t* pan) {
    // No panning when the picture fits. A cursor within kEdgeZone of an edge steps kEdgeStep
    // toward it; false when the clamped pan did not change, as at a limit.
    if (picture <= area_size) return false;
    int32_t next = *pan;
    if (cursor - area_start < kEdgeZone)
        next -= kEdgeStep;
    else if (area_start + area_size - 1 - cursor < kEdgeZone)
        next += kEdgeStep;
    next = std::clamp<int32_t>(next, 0, picture - area_size);
    if (next == *pan) return false;
    *pan = next;
    return true;
}

}  // namespace

int call_button_x(int index, int client_width) {
    // At width 1000, button 0 starts at 210 and button 9 at 732.
    return (client_width - kButtonRowWidth) / 2 + index * kButtonPitch;
}

int call_button_y(int client_height) {
    return client_height - kButtonRowOffset;
}

Box video_area(int client_width, int client_height, bool full_screen) {
    if (full_screen) return {0, 0, client_width, client_height};
    // Outside full screen the area keeps 8 pixels at each side, 38 above and 66 below.
    return {8, 38, client_width - 8, client_height - 66};
}

Box preview_box(int client_width) {
    return {client_width - 174, 46, client_width - 14, 166};
}

int normalise_rotation(int degrees) {
    // Folds negatives into 0..359, so -90 gives 270; an angle that is not a multiple of 90, such
    // as 45, counts as 0.
    const int r = ((degrees % 360) + 360) % 360;
    return r % 90 == 0 ? r : 0;
}

void displayed_size(int width, int height, int rotation, int* out_width, int* out_height) {
    const int r = normalise_rotation(rotation);
    const bool swap = r == 90 || r == 270;
    *out_width = swap ? height : width;
    *out_height = swap ? width : height;
}

Box place_fit(int width, int height, int rotation, const Box& area) {
    if (width < 1 || height < 1 || area.empty()) return {};
    int dw = 0, dh = 0;
    displayed_size(width, height, rotation, &dw, &dh);
    // The smaller ratio keeps the whole picture inside: 1920x1080 in a 984x700 area scales by
    // 0.5125 to 984x553, centred 73 pixels down.
    const float scale = std::min(static_cast<float>(area.height()) / static_cast<float>(dh),
                                 static_cast<float>(area.width()) / static_cast<float>(dw));
    const int w = static_cast<int>(static_cast<float>(dw) * scale);
    const int h = static_cast<int>(static_cast<float>(dh) * scale);
    const int left = area.left + (area.width() - w) / 2;
    const int top = area.top + (area.height() - h) / 2;
    return {left, top, left + w, top + h};
}

Box place_one_to_one(int width, int height, int rotation, const Box& area, int32_t* pan_x,
                     int32_t* pan_y) {
    if (width < 1 || height < 1 || area.empty()) return {};
    int dw = 0, dh = 0;
    displayed_size(width, height, rotation, &dw, &dh);
    // The box is the unscaled picture and may extend past the area on a panned axis.
    const int left = place_axis(dw, area.left, area.width(), pan_x);
    const int top = place_axis(dh, area.top, area.height(), pan_y);
    return {left, top, left + dw, top + dh};
}

// dst needs w*h*4 bytes without row padding; after a quarter turn its rows are h pixels wide.
void rotate_picture(const uint8_t* src, int w, int h, int stride, int rotation, uint8_t* dst) {
    const int r = normalise_rotation(rotation);
    auto in = [&](int y) {
        return reinterpret_cast<const uint32_t*>(src + size_t(y) * size_t(stride));
    };
    auto* out = reinterpret_cast<uint32_t*>(dst);
    if (r == 0) {
        for (int y = 0; y < h; ++y) std::memcpy(out + size_t(y) * w, in(y), size_t(w) * 4);
        return;
    }
    if (r == 180) {
        for (int y = 0; y < h; ++y) {
            const uint32_t* row = in(y);
            uint32_t* o = out + size_t(h - 1 - y) * w;
            for (int x = 0; x < w; ++x) o[w - 1 - x] = row[x];
        }
        return;
    }
    // Quarter turns move rows into columns; blocks keep both sides in the cache.
    constexpr int kBlock = 32;
    const int out_w = h;  // displayed width
    for (int by = 0; by < h; by += kBlock) {
        const int ey = std::min(h, by + kBlock);
        for (int bx = 0; bx < w; bx += kBlock) {
            const int ex = std::min(w, bx + kBlock);
            for (int y = by; y < ey; ++y) {
                const uint32_t* row = in(y);
                if (r == 90) {
                    // A 90-degree turn sends (x,y) to row x, column h-1-y: the top-left pixel
                    // lands top right, a clockwise turn.
                    for (int x = bx; x < ex; ++x) out[size_t(x) * out_w + (h - 1 - y)] = row[x];
                } else {
                    // Otherwise 270: (x,y) goes to row w-1-x, column y, so the top-left pixel
                    // lands bottom left.
                    for (int x = bx; x < ex; ++x) out[size_t(w - 1 - x) * out_w + y] = row[x];
                }
            }
        }
    }
}

bool map_point(const Box& placed, int px, int py, float* x, float* y) {
    // Points outside the placed box give false and leave x and y untouched; the centre gives 0.5,
    // 0.5.
    if (placed.empty() || !placed.contains(px, py)) return false;
    *x = std::clamp(static_cast<float>(px - placed.left) / static_cast<float>(placed.width()), 0.0f,
                    1.0f);
    *y = std::clamp(static_cast<float>(py - placed.top) / static_cast<float>(placed.height()), 0.0f,
                    1.0f);
    return true;
}

bool edge_pan(const Box& area, int displayed_width, int displayed_height, int cursor_x,
              int cursor_y, int32_t* pan_x, int32_t* pan_y) {
    if (!area.contains(cursor_x, cursor_y)) return false;
    // Both axes are always evaluated before combining, so a cursor in a corner pans diagonally in
    // one call.
    const bool moved_x = pan_axis(displayed_width, area.left, area.width(), cursor_x, pan_x);
    const bool moved_y = pan_axis(displayed_height, area.top, area.height(), cursor_y, pan_y);
    return moved_x || moved_y;
}

bool is_control_viewer(const CallView& call) {
    return call.exists && call.screen && call.outgoing && call.connected;
}

bool is_ringing(const CallView& call) {
    return call.exists && !call.outgoing && !call.accepted;
}

bool is_sharing(const CallView& call) {
    return call.exists && call.screen && !call.outgoing && call.accepted;
}

DueButtons due_buttons(const CallView& call) {
    // An outgoing call sets only the second flag, and only for a screen call; an unanswered
    // incoming call sets the first for an ordinary call and the third for a screen request; an
    // answered incoming call sets none.
    if (!call.exists) return {};
    if (call.outgoing) return {false, call.screen, false};
    if (!call.accepted) return {!call.screen, false, call.screen};
    return {};
}

bool VisibilityLatch::changed(const DueButtons& due, bool full_screen) {
    // True on the first call, then only when the due buttons or the full-screen flag differ from
    // the pair last reported.
    if (applied_ && due == due_ && full_screen == full_screen_) return false;
    applied_ = true;
    due_ = due;
    full_screen_ = full_screen;
    return true;
}

bool RingClock::due(uint64_t now_ms) {
    // The first call is always due; later ones only once more than kRingIntervalMs has passed
    // since the last due call.
    if (rung_ && now_ms - last_ <= kRingIntervalMs) return false;
    rung_ = true;
    last_ = now_ms;
    return true;
}

const char* phase_text(const CallView& call) {
    // Checks run from the latest phase back, so a connected call reads as connected whichever side
    // placed it.
    if (!call.exists) return "Call ended";
    if (call.connected) return "Connected - TLS / H.264";
    if (call.accepted) return "Connecting...";
    if (call.outgoing) return "Calling...";
    if (call.screen) return "wants to see and control your screen";
    return call.video ? "Incoming video call" : "Incoming audio call";
}

std::string title_line(const std::string& name, const CallView& call, bool one_to_one) {
    // An incoming screen request's phase text reads on from the name as one sentence, so it gets a
    // single space.
    const char* gap = is_ringing(call) && call.screen ? " " : "   ";
    return name + gap + phase_text(call) + (one_to_one ? "   [1:1]" : "   [Fit]");
}

std::string sharing_text(const std::string& name) {
    return "Sharing your screen with " + name;
}

uint32_t virtual_key_of(uint32_t event_keysym, uint32_t base_keysym, int qt_key) {
    // Tries the event's keysym, then the base keysym, then a Qt key in 0x20..0xff reused as a
    // keysym; 0 when none maps.
    if (uint32_t vk = keysym_to_vk(event_keysym)) return vk;
    if (uint32_t vk = keysym_to_vk(base_keysym)) return vk;
    if (qt_key >= 0x20 && qt_key <= 0xff) return keysym_to_vk(static_cast<uint32_t>(qt_key));
    return 0;
}

bool is_system_key(uint32_t virtual_key, bool alt_held, bool ctrl_held) {
    constexpr uint32_t kF10 = 0x79;
    // F10 always counts; otherwise Alt, held or pressed as this key, makes it a system key unless
    // Ctrl is held too.
    const bool alt_key = virtual_key == 0x12 || virtual_key == 0xA4 || virtual_key == 0xA5;
    if (virtual_key == kF10) return true;
    return (alt_held || alt_key) && !ctrl_held;
}
