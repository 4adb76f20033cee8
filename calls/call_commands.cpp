/*
 * Turns command-socket text arguments into call operations and JSON answers. Each registered
 * handler first checks its argument count with command_takes, then calls a command_ function. That
 * function validates the text, runs one call operation (place_call, accept_call, hang_up,
 * call_copy, call_set_muted, the screen-control senders or frame_latest) and appends one JSON
 * object to out. On failure, fail overwrites out with a short reason and returns false, so out
 * holds either the answer or the reason.
 */
#include "calls/call_commands.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "calls/calls.h"
#include "core/json.h"
#include "core/util.h"
#include "media/screen.h"
#include "media/screen_control.h"
#include "media/session.h"
#include "media/stream.h"
#include "platform/command_socket.h"
#include "protocol/control.h"

namespace {

// Assigns rather than appends, so any half-built JSON already in out is replaced by the reason.
bool fail(std::string* out, const char* reason) {
    *out = reason;
    return false;
}

bool answer_ok(std::string* out) {
    // The JSON helpers return false when they cannot grow out; the whole answer then becomes "out
    // of memory".
    if (json_object_begin(out) && json_member_bool(out, "ok", true) && json_object_end(out)) {
        return true;
    }
    return fail(out, "out of memory");
}

bool is_call_kind(const char* kind) {
    // Exact, case-sensitive match: "Audio" is refused.
    for (const char* k : {"audio", "video", "view", "screen"})
        if (strcmp(kind, k) == 0) return true;
    return false;
}

// A fraction of the screen: a finite number.
bool parse_fraction(const std::string& text, float* out) {
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text.c_str(), &end);
    // Trailing text such as "0.5x" leaves end off the terminator, ERANGE flags overflow like
    // "1e99", and isfinite rejects "inf" and "nan", which strtof accepts; empty text is checked
    // separately because it would otherwise pass the end test.
    if (text.empty() || *end != 0 || errno != 0 || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// A 32-bit number, decimal or 0x hexadecimal; negative ones only where signed is true.
bool parse_number(const std::string& text, bool is_signed, int64_t* out) {
    char* end = nullptr;
    errno = 0;
    // Base 0 lets strtoll read a 0x prefix as hexadecimal, so "0x1B" gives 27.
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || *end != 0 || errno != 0) return false;
    // Signed accepts -2147483648 to 2147483647, unsigned 0 to 4294967295, so "-1" fails for a key
    // code and the narrowing casts at the call sites keep the value.
    if (is_signed ? (v < INT32_MIN || v > INT32_MAX) : (v < 0 || v > UINT32_MAX)) return false;
    *out = v;
    return true;
}

struct PointerAction {
    const char* name;
    uint8_t subtype;
};
// Each named action takes X Y and sends exactly one pointer event of its subtype.
constexpr PointerAction kPointerActions[] = {
    {"down", kControlLeftDown},   {"move", kControlMove},   {"up", kControlLeftUp},
    {"rdown", kControlRightDown}, {"rup", kControlRightUp},
};

constexpr const char* kNoScreenCall = "no screen call of ours to control";

// Sends one control action; false with the reason in *error.
bool control_action(const std::vector<std::string>& args, const char** error) {
    // args[0] exists because command_control refuses an empty list; n counts only the operands
    // after the action.
    const std::string& action = args[0];
    const size_t n = args.size() - 1;
    float x = 0, y = 0;
    int64_t number = 0;
    // Computed once for every action; short-circuiting reads args[2] only when n >= 2, e.g. "move
    // 0.5 0.25" gives n = 2, x = 0.5, y = 0.25.
    const bool has_point = n >= 2 && parse_fraction(args[1], &x) && parse_fraction(args[2], &y);
    if (action == "tap") {
        // The comma expression stores the usage text and then yields false.
        if (n != 2 || !has_point) return (*error = "usage: --control tap X Y"), false;
        *error = kNoScreenCall;
        // Press then release at the same point; if the press fails, && skips the release.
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
        // The value was range-checked as signed 32-bit, so the cast keeps it; "hwheel" selects the
        // horizontal wheel.
        return send_wheel(x, y, static_cast<int32_t>(number), action == "hwheel");
    }
    if (action == "key") {
        // "key 13" has n = 1 and sends press and release; "key 0x0D down" sends only the press;
        // any other second word makes this false and fails the check below.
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
    // resolve_peer fills id from a full id or a unique prefix, or leaves its reason in error.
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    char call_id[40];
    const char* refusal = nullptr;
    if (!place_call(id, kind, call_id, &refusal)) {
        // place_call may leave refusal null, so a generic reason stands in.
        return fail(out, refusal ? refusal : "could not start the call");
    }
    if (!json_object_begin(out) || !json_member_string(out, "id", call_id) ||
        !json_object_end(out)) {
        return fail(out, "out of memory");
    }
    return true;
}

bool command_answer(std::string* out) {
    // Null arguments accept whichever incoming call is ringing and skip copying its kind.
    if (!accept_call(nullptr, nullptr)) return fail(out, "no incoming call is ringing");
    return answer_ok(out);
}

bool command_hangup(std::string* out) {
    if (!hang_up()) return fail(out, "no call");
    return answer_ok(out);
}

bool command_call_status(std::string* out) {
    CallInfo line;
    if (!call_copy(&line)) {
        // No current call is a successful answer, not a failure.
        out->append("{\"call\":null}\n");
        return true;
    }
    uint64_t now = tick_ms();
    // Avoids an unsigned wrap when now is not past began; 2500 ms elapsed gives 2 seconds by
    // truncation.
    uint64_t seconds = now > line.began ? (now - line.began) / 1000 : 0;
    // Packets by type: keep-alive, video configuration, video frame, audio, any other.
    uint64_t sent[5];
    uint64_t received[5];
    for (int i = 0; i < 5; ++i) {
        // Each counter is loaded separately, so the two arrays are not one snapshot taken at a
        // single moment.
        sent[i] = g_media_counters.sent[i].load();
        received[i] = g_media_counters.received[i].load();
    }
    int32_t pictures = g_media_counters.frames_5s.load();
    // pictures5s is reported only while the media connection is up, else 0.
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
    // Only the exact words "on" and "off" pass; a null state is refused.
    bool on = state && strcmp(state, "on") == 0;
    if (!on && !(state && strcmp(state, "off") == 0)) return fail(out, "say on or off");
    if (!call_set_muted(speaker, on)) return fail(out, "no call");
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
    // Both fractions must lie in 0 to 1 inclusive.
    if (!x || !y || !parse_fraction(x, &fx) || !parse_fraction(y, &fy) || fx < 0 || fx > 1 ||
        fy < 0 || fy > 1)
        return fail(out, "usage: --remote-pixel X Y (fractions of the picture, 0 ... 1)");
    // A shared reference: the picture stays as it is while it is read, without any lock.
    const FramePtr picture = frame_latest(0);
    const int32_t width = picture ? picture->width : 0;
    const int32_t height = picture ? picture->height : 0;
    uint8_t bgr[3] = {};
    if (width > 0 && height > 0) {
        // fx = 1 would give width, so the index is clamped: width 640 gives 640 for fx = 1,
        // clamped to 639, and 320 for fx = 0.5.
        const int32_t px =
            std::min(static_cast<int32_t>(fx * static_cast<float>(width)), width - 1);
        const int32_t py =
            std::min(static_cast<int32_t>(fy * static_cast<float>(height)), height - 1);
        // Four bytes per pixel, rows packed, first three bytes blue, green, red; px 320, py 10,
        // width 640 reads at (6400 + 320) * 4 = 26880, computed in size_t.
        std::memcpy(bgr, &picture->pixels[(static_cast<size_t>(py) * width + px) * 4], 3);
    }
    // Tested after the read, which the same condition already skipped.
    if (width <= 0 || height <= 0) return fail(out, "no remote picture");
    bool ok = json_object_begin(out) && json_member_int(out, "width", width) &&
              json_member_int(out, "height", height) && json_member_int(out, "blue", bgr[0]) &&
              json_member_int(out, "green", bgr[1]) && json_member_int(out, "red", bgr[2]) &&
              json_object_end(out);
    return ok || fail(out, "out of memory");
}

namespace {

using Args = std::vector<std::string>;

bool on_call(const Args& args, std::string* out) {
    // command_takes runs first, so args[1] and args[2] are read only when the count is right.
    return command_takes(args, 2, " PEER KIND", out) &&
           command_call(args[1].c_str(), args[2].c_str(), out);
}

bool on_answer(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_answer(out);
}

bool on_hangup(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_hangup(out);
}

bool on_call_status(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_call_status(out);
}

bool on_mute_mic(const Args& args, std::string* out) {
    return command_takes(args, 1, " on|off", out) && command_mute(false, args[1].c_str(), out);
}

bool on_mute_speaker(const Args& args, std::string* out) {
    return command_takes(args, 1, " on|off", out) && command_mute(true, args[1].c_str(), out);
}

bool on_control(const Args& args, std::string* out) {
    // Drops the command name; control checks its own arguments, so no command_takes is used.
    return command_control(Args(args.begin() + 1, args.end()), out);
}

bool on_remote_pixel(const Args& args, std::string* out) {
    return command_takes(args, 2, " X Y", out) &&
           command_remote_pixel(args[1].c_str(), args[2].c_str(), out);
}

}  // namespace

void call_commands_install() {
    command_register("call", on_call);
    command_register("answer", on_answer);
    command_register("hangup", on_hangup);
    command_register("call-status", on_call_status);
    command_register("mute-mic", on_mute_mic);
    command_register("mute-speaker", on_mute_speaker);
    command_register("control", on_control);
    command_register("remote-pixel", on_remote_pixel);
}
