#include "calls/call_commands.h"

#include <cstring>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/json.h"
#include "core/util.h"
#include "media/session.h"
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
