#include "calls/call_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/json.h"
#include "core/util.h"
#include "media/screen.h"
#include "media/screen_control.h"
#include "media/session.h"
#include "media/stream.h"
#include "protocol/control.h"

namespace {

bool fail(std::string* out, const char* reason) {
    *out = reason;
    return false;
}

bool answer_ok(std::string* out) {
    if (json_object_begin(out) && json_member_bool(out, "ok", true) && json_object_end(out)) {
        return true;
    }
    return fail(out, "out of memory");
}

bool is_call_kind(const char* kind) {
    for (const char* k : {"audio", "video", "view", "screen"})
        if (strcmp(kind, k) == 0) return true;
    return false;
}

// What --call-status shows, copied under the lock.
struct CallLine {
    char id[40];
    char peer[65];
    char kind[16];
    bool outgoing;
    bool accepted;
    bool media;
    bool ended;
    uint64_t created;
};

// A fraction of the screen: a finite number.
bool parse_fraction(const std::string& text, float* out) {
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    if (text.empty() || *end != 0 || errno != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A 32-bit number, decimal or 0x hexadecimal; negative ones only where signed is true.
bool parse_number(const std::string& text, bool is_signed, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0) return false;
    if (is_signed ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX)) return false;
    *out = v;
    return true;
}

struct PointerAction {
    const char* name;
    uint8_t subtype;
};
constexpr PointerAction kPointerActions[] = {
    {"down", kControlLeftDown},   {"move", kControlMove},   {"up", kControlLeftUp},
    {"rdown", kControlRightDown}, {"rup", kControlRightUp},
};

constexpr const char* kNoScreenCall = "no screen call of ours to control";

// Sends one control action; false with the reason in *error.
bool control_action(const std::vector<std::string>& args, const char** error) {
    const std::string& action = args[0];
    const size_t n = args.size() - 1;
    float x = 0, y = 0;
    int64_t number = 0;
    const bool has_point = n >= 2 && parse_fraction(args[1], &x) && parse_fraction(args[2], &y);
    if (action == "tap") {
        if (n != 2 || !has_point) return (*error = "usage: --control tap X Y"), false;
        *error = kNoScreenCall;
        return send_pointer(kControlLeftDown, x, y) && send_pointer(kControlLeftUp, x, y);
    }
    for (const PointerAction& p : kPointerActions) {
        if (action != p.name) continue;
        if (n != 2 || !has_point) return (*error = "usage: --control ACTION X Y"), false;
        *error = kNoScreenCall;
        return send_pointer(p.subtype, x, y);
    }
    if (action == "wheel" || action == "hwheel") {
        if (n != 3 || !has_point || !parse_number(args[3], true, &number))
            return (*error = "usage: --control wheel|hwheel X Y DELTA"), false;
        *error = kNoScreenCall;
        return send_wheel(x, y, static_cast<int32_t>(number), action == "hwheel");
    }
    if (action == "key") {
        const bool direction = n == 2 && (args[2] == "down" || args[2] == "up");
        if ((n != 1 && !direction) || !parse_number(args[1], false, &number))
            return (*error = "usage: --control key VK [down|up]"), false;
        *error = kNoScreenCall;
        const auto vk = static_cast<uint32_t>(number);
        if (direction) return send_key(vk, args[2] == "down");
        return send_key(vk, true) && send_key(vk, false);
    }
    if (action == "syskey") {
        if (n != 1 || !parse_number(args[1], true, &number))
            return (*error = "usage: --control syskey CODE"), false;
        *error = kNoScreenCall;
        return send_system_key(static_cast<int32_t>(number));
    }
    *error = "ACTION must be tap, down, move, up, rdown, rup, wheel, hwheel, key or syskey";
    return false;
}

}  // namespace

bool command_call(const char* peer, const char* kind, std::string* out) {
    if (!kind || !is_call_kind(kind)) return fail(out, "KIND must be audio, video, view or screen");
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    char call_id[40];
    const char* refusal = nullptr;
    if (!place_call(id, kind, call_id, &refusal)) {
        return fail(out, refusal ? refusal : "could not start the call");
    }
    if (!json_object_begin(out) || !json_member_string(out, "id", call_id) ||
        !json_object_end(out)) {
        return fail(out, "out of memory");
    }
    return true;
}

bool command_answer(std::string* out) {
    if (!accept_call()) return fail(out, "no incoming call is ringing");
    return answer_ok(out);
}

bool command_hangup(std::string* out) {
    if (!hang_up()) return fail(out, "no call");
    return answer_ok(out);
}

bool command_call_status(std::string* out) {
    CallLine line;
    bool present = false;
    {
        AppLock g(g_app.lock);
        if (const CallState* call = g_app.active_call) {
            present = true;
            copy_text(line.id, sizeof line.id, call->id);
            copy_text(line.peer, sizeof line.peer, call->peer);
            copy_text(line.kind, sizeof line.kind, call->kind);
            line.outgoing = call->outgoing != 0;
            line.accepted = call->accepted != 0;
            line.media = call->media_connected != 0;
            line.ended = call->ended.load() != 0;
            line.created = call->created;
        }
    }
    if (!present) {
        out->append("{\"call\":null}\n");
        return true;
    }
    uint64_t now = tick_ms();
    uint64_t seconds = now > line.created ? (now - line.created) / 1000 : 0;
    // Packets by type: keep-alive, video configuration, video frame, audio, any other.
    uint64_t sent[5];
    uint64_t received[5];
    for (int i = 0; i < 5; ++i) {
        sent[i] = g_media_counters.sent[i].load();
        received[i] = g_media_counters.received[i].load();
    }
    int32_t pictures = g_media_counters.frames_5s.load();
    bool ok =
        json_object_begin(out) && json_member_string(out, "id", line.id) &&
        json_member_string(out, "peer", line.peer) && json_member_string(out, "kind", line.kind) &&
        json_member_bool(out, "outgoing", line.outgoing) &&
        json_member_bool(out, "accepted", line.accepted) &&
        json_member_bool(out, "media", line.media) && json_member_bool(out, "ended", line.ended) &&
        json_member_uint64(out, "seconds", seconds) &&
        json_member_int(out, "pictures5s", line.media ? pictures : 0) &&
        json_member_uint64_array(out, "sent", sent, 5) &&
        json_member_uint64_array(out, "received", received, 5) && json_object_end(out);
    return ok || fail(out, "out of memory");
}

bool command_mute(bool speaker, const char* state, std::string* out) {
    bool on = state && strcmp(state, "on") == 0;
    if (!on && !(state && strcmp(state, "off") == 0)) return fail(out, "say on or off");
    {
        AppLock g(g_app.lock);
        CallState* call = g_app.active_call;
        if (!call) return fail(out, "no call");
        (speaker ? call->speaker_muted : call->mic_muted).store(on ? 1 : 0);
    }
    return answer_ok(out);
}

bool command_control(const std::vector<std::string>& args, std::string* out) {
    if (args.empty()) return fail(out, "usage: --control ACTION ...");
    const char* error = nullptr;
    if (!control_action(args, &error)) return fail(out, error);
    return answer_ok(out);
}

bool command_remote_pixel(const char* x, const char* y, std::string* out) {
    float fx = 0, fy = 0;
    if (!x || !y || !parse_fraction(x, &fx) || !parse_fraction(y, &fy) || fx < 0 || fx > 1 ||
        fy < 0 || fy > 1)
        return fail(out, "usage: --remote-pixel X Y (fractions of the picture, 0 ... 1)");
    int32_t width = 0, height = 0;
    uint8_t bgr[3] = {};
    {
        AppLock g(g_app.lock);
        const FrameSlot& slot = g_frames.slot[0];
        width = slot.width;
        height = slot.height;
        if (width > 0 && height > 0) {
            const int32_t px =
                std::min(static_cast<int32_t>(fx * static_cast<float>(width)), width - 1);
            const int32_t py =
                std::min(static_cast<int32_t>(fy * static_cast<float>(height)), height - 1);
            std::memcpy(bgr, &slot.pixels[(static_cast<size_t>(py) * width + px) * 4], 3);
        }
    }
    if (width <= 0 || height <= 0) return fail(out, "no remote picture");
    bool ok = json_object_begin(out) && json_member_int(out, "width", width) &&
              json_member_int(out, "height", height) && json_member_int(out, "blue", bgr[0]) &&
              json_member_int(out, "green", bgr[1]) && json_member_int(out, "red", bgr[2]) &&
              json_object_end(out);
    return ok || fail(out, "out of memory");
}
