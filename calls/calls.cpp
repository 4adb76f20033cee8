#include "calls/calls.h"

#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "calls/call_state.h"
#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "core/workers.h"
#include "media/codec.h"
#include "media/screen.h"
#include "media/session.h"
#include "protocol/dispatch.h"
#include "protocol/requests.h"
#include "storage/peer_store.h"
#include "transport/channel.h"

namespace {

constexpr const char* kReplyOk = "{\"ok\":true}";
constexpr size_t kBodyCap = 256;

std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t now_ms() {
    auto clock = g_clock.load();
    return clock ? clock() : tick_ms();
}

bool is_kind(const char* kind, const char* name) {
    return strcmp(kind, name) == 0;
}

// The body of "call" and "accept" (both carry the same three members) or of "media".
bool signalling_body(const CallState* call, bool with_kind, char (&body)[kBodyCap]) {
    if (with_kind) {
        return format_text(body, sizeof body, "\"id\":\"%s\",\"kind\":\"%s\",\"token\":\"%s\"",
                           call->id, call->kind, call->token);
    }
    return format_text(body, sizeof body, "\"id\":\"%s\",\"token\":\"%s\"", call->id, call->token);
}

// Runs the stream of a connected call on this thread until it ends; afterwards the call has no
// media channel any more.
void run_media(CallState* call) {
    if (is_kind(call->kind, "screen")) {
        screen_session_run(call);
        return;
    }
    media_session_run(call);
}

// Waits until "call" or "accept" of call has had its answer (or failed), so that what is sent
// next for the call reaches the peer after it: each request goes on its own connection, and the
// peer serves connections side by side.
void wait_signalling(CallState* call) EXCLUDES(g_app.lock) {
    for (uint32_t v = call->signalling.load(); v != 0; v = call->signalling.load())
        call->signalling.wait(v);
}

// Worker: "call" from the caller or "accept" from the callee. Owns one reference.
void signalling_worker(void* arg) EXCLUDES(g_app.lock) {
    auto* call = static_cast<CallState*>(arg);
    char peer[65];
    char body[kBodyCap];
    bool outgoing = false;
    bool formatted = false;
    {
        AppLock g(g_app.lock);
        copy_text(peer, sizeof peer, call->peer);
        outgoing = call->outgoing != 0;
        formatted = signalling_body(call, true, body);
    }
    // A call hung up before its request left is not announced to the peer at all.
    HeapText request(formatted && !call->ended.load()
                         ? build_request(outgoing ? "call" : "accept", body)
                         : nullptr);
    HeapText reply(request ? send_request(peer, request.get()) : nullptr);
    call->signalling.store(0);
    call->signalling.notify_all();
    if (!reply) {
        if (!call->ended.load()) post_status("Call refused or connection failed");
        end_call(call);
    }
    call_release(call);
}

// Starts the signalling worker for call, which is then on its way until the worker has its
// reply; false (nothing started) when the worker cannot start. The caller holds the reference
// the worker takes over.
bool start_signalling(CallState* call) REQUIRES(g_app.lock) {
    call->signalling.store(1);
    if (spawn_worker(signalling_worker, call)) return true;
    call->signalling.store(0);
    return false;
}

// Worker: tells the peer of an ended call. Owns one reference.
void hangup_worker(void* arg) EXCLUDES(g_app.lock) {
    auto* call = static_cast<CallState*>(arg);
    char peer[65];
    char body[kBodyCap];
    bool formatted = false;
    {
        AppLock g(g_app.lock);
        copy_text(peer, sizeof peer, call->peer);
        formatted = format_text(body, sizeof body, "\"id\":\"%s\"", call->id);
    }
    wait_signalling(call);
    HeapText request(formatted ? build_request("hangup", body) : nullptr);
    HeapText reply(send_request(peer, request.get()));
    call_release(call);
}

// Worker on the caller once the callee accepted: dials the media connection, proves the call
// with "media" and runs the session on it. Owns one reference.
void media_dialer(void* arg) EXCLUDES(g_app.lock) {
    auto* call = static_cast<CallState*>(arg);
    char peer[65];
    char ip[64];
    char body[kBodyCap];
    bool formatted = false;
    {
        AppLock g(g_app.lock);
        copy_text(peer, sizeof peer, call->peer);
        copy_text(ip, sizeof ip, call->peer_ip);
        formatted = signalling_body(call, false, body);
    }
    bool handed = false;
    if (!call->ended.load() && formatted) {
        ChannelPtr channel(channel_connect(ip, peer));
        HeapText request(channel ? build_request("media", body) : nullptr);
        HeapText reply(request ? request_exchange(channel.get(), request.get()) : nullptr);
        if (reply) {
            AppLock g(g_app.lock);
            if (!call->ended.load()) {
                call->media_connected = 1;
                call->media = channel.release();
                handed = true;
            }
        }
    }
    if (handed) {
        post_call_changed();
        run_media(call);
    }
    bool connected = false;
    {
        AppLock g(g_app.lock);
        connected = call->media_connected != 0;
    }
    if (!call->ended.load() && !connected) post_status("Media connection failed");
    end_call(call);
    call_release(call);
}

// Worker on the callee once the caller's "media" was accepted: the call's media channel is the
// request's connection. Owns one reference.
void callee_media_worker(void* arg) EXCLUDES(g_app.lock) {
    auto* call = static_cast<CallState*>(arg);
    run_media(call);
    end_call(call);
    call_release(call);
}

// Ends the current call locally and starts the worker that tells the peer, when the current
// call is expected (or any call, for null).
bool hang_up_call(CallState* expected) EXCLUDES(g_app.lock) {
    CallState* call = nullptr;
    {
        AppLock g(g_app.lock);
        call = g_app.active_call;
        if (!call || (expected && call != expected)) return false;
        call_retain(call);
        end_call_locked(call);
    }
    post_call_changed();
    // While the client stops, running is 0 and the worker is refused: the call only ends here.
    if (!spawn_worker(hangup_worker, call)) call_release(call);
    return true;
}

bool refuse(SecureChannel* channel, const char* text) EXCLUDES(g_app.lock) {
    // Every refusal text is plain ASCII, so send_reply's quoting gives exactly the bytes of
    // {"ok":false,"error":"<text>"}.
    send_reply(channel, false, text);
    log_event("CALL_REFUSED", "%s", text);
    post_call_changed();
    return false;
}

bool serve_call(SecureChannel* channel, const char* sender, const char* id, const char* kind,
                const char* token) EXCLUDES(g_app.lock) {
    const bool needs_codec = is_kind(kind, "video") || is_kind(kind, "screen");
    // Loading the library takes a while; its answer is only used below, under the lock.
    const bool codec_ok = needs_codec && codec_probe();
    const char* refusal = nullptr;
    {
        AppLock g(g_app.lock);
        if (g_app.active_call) {
            refusal = "Busy";
        } else if (is_kind(kind, "view")) {
            refusal = "CAMERA_NOT_ARMED";
        } else if (!(is_kind(kind, "audio") || needs_codec) || !is_hex_id(token, 64)) {
            refusal = "Bad call";
        } else if (needs_codec && !codec_ok) {
            refusal = "Video codec unavailable";
        } else {
            const Peer* known = peer_find(sender);
            CallState* call = call_make(id, sender, known ? known->ip : "", token, kind, false, 1);
            if (!call) {
                refusal = "Out of memory";
            } else {
                g_app.active_call = call;
                // The balloon says what answering gives away, as the ringing window does.
                post_status(is_kind(kind, "screen")
                                ? "Incoming screen share: wants to see and control your screen"
                            : is_kind(kind, "audio") ? "Incoming audio call"
                                                     : "Incoming video call");
            }
        }
    }
    if (refusal) return refuse(channel, refusal);
    channel_send_text(channel, kReplyOk);
    post_call_changed();
    return false;
}

void serve_hangup(SecureChannel* channel, const char* sender, const char* id) EXCLUDES(g_app.lock) {
    {
        AppLock g(g_app.lock);
        CallState* call = g_app.active_call;
        if (call && strcmp(call->peer, sender) == 0 && strcmp(call->id, id) == 0)
            end_call_locked(call);
    }
    post_call_changed();
    channel_send_text(channel, kReplyOk);
}

// The current call when it is the sender's call with this id and token and still going; else
// null.
CallState* take_matching_call(const char* sender, const char* id, const char* token)
    REQUIRES(g_app.lock) {
    CallState* call = g_app.active_call;
    if (!call || strcmp(call->peer, sender) != 0 || strcmp(call->id, id) != 0 ||
        strcmp(call->token, token) != 0 || call->ended.load()) {
        return nullptr;
    }
    return call;
}

// The common start of "accept" and "media": under the lock, the sender's matching call, when
// claim (which may change it) takes it; the call is then retained for the worker that goes on
// with it. Null, with the refusal text, when no call matches ("No matching call") or claim
// refuses (not_due).
CallState* claim_matching_call(const char* sender, const char* id, const char* token,
                               const char* not_due, const char** refusal,
                               bool (*claim)(CallState* call)) EXCLUDES(g_app.lock) {
    AppLock g(g_app.lock);
    CallState* call = take_matching_call(sender, id, token);
    if (!call) {
        *refusal = "No matching call";
        return nullptr;
    }
    if (!claim(call)) {
        *refusal = not_due;
        return nullptr;
    }
    call_retain(call);  // the worker's
    return call;
}

bool serve_accept(SecureChannel* channel, const char* sender, const char* id, const char* token)
    EXCLUDES(g_app.lock) {
    const char* refusal = nullptr;
    CallState* call =
        claim_matching_call(sender, id, token, "Call already accepted", &refusal, [](CallState* c) {
            if (!c->outgoing || c->accepted) return false;
            c->accepted = 1;
            return true;
        });
    if (!call) return refuse(channel, refusal);
    channel_send_text(channel, kReplyOk);
    // Ended before the worker's reference goes: a hang-up or the ring time-out may meanwhile have
    // dropped the slot's, and this one may be the last.
    if (!spawn_worker(media_dialer, call)) {
        end_call(call);
        call_release(call);
    }
    return false;
}

bool serve_media(SecureChannel* channel, const char* sender, const char* id, const char* token)
    EXCLUDES(g_app.lock) {
    const char* refusal = nullptr;
    CallState* call =
        claim_matching_call(sender, id, token, "Media not authorized", &refusal,
                            [](CallState* c) { return !c->outgoing && c->accepted && !c->media; });
    if (!call) return refuse(channel, refusal);
    bool kept = false;
    if (channel_send_text(channel, kReplyOk)) {
        AppLock g(g_app.lock);
        // The call may have ended, or another "media" won, while the reply was on its way.
        if (!call->ended.load() && !call->media) {
            call->media = channel;
            call->media_connected = 1;
            kept = true;
        }
    }
    if (!kept) {
        call_release(call);
        return false;
    }
    if (spawn_worker(callee_media_worker, call)) {
        post_call_changed();
        return true;
    }
    {
        AppLock g(g_app.lock);
        call->media = nullptr;
        call->media_connected = 0;
    }
    end_call(call);  // before the release, which may free the record (as above)
    call_release(call);
    return false;
}

}  // namespace

CallState* call_make(const char* id, const char* peer, const char* peer_ip, const char* token,
                     const char* kind, bool outgoing, int32_t refs) {
    auto* call = new (std::nothrow) CallState();
    if (!call) return nullptr;
    copy_text(call->id, sizeof call->id, id);
    copy_text(call->peer, sizeof call->peer, peer);
    copy_text(call->peer_ip, sizeof call->peer_ip, peer_ip);
    copy_text(call->token, sizeof call->token, token);
    copy_text(call->kind, sizeof call->kind, kind);
    call->outgoing = outgoing ? 1 : 0;
    call->created = now_ms();
    call->refs.store(refs);
    return call;
}

void call_retain(CallState* call) {
    call->refs.fetch_add(1);
}

void call_release(CallState* call) {
    if (call && call->refs.fetch_sub(1) == 1) delete call;
}

bool place_call(const char* peer_id, const char* kind, char* call_id, const char** error) {
    if (call_id) call_id[0] = '\0';
    auto fail = [error](const char* text, bool show) {
        if (show) post_status(text);
        if (error) *error = text;
        return false;
    };
    Peer peer;
    if (!peer_id || !kind || !peer_get(peer_id, &peer) || !peer_is_online(peer, tick_ms())) {
        return fail("Contact is offline or blocked", true);
    }
    if (!is_kind(kind, "audio") && !codec_probe()) {
        return fail("OpenH264 library is missing or incompatible", true);
    }
    char id[40];
    char token[65];
    new_guid_text(id);
    // A call without its random token could be taken over by anyone who guesses it.
    if (!id[0] || !random_hex(token, 32)) return fail("could not start the call", false);
    {
        AppLock g(g_app.lock);
        if (g_app.active_call) return fail("Another call is active", true);
        CallState* call = call_make(id, peer.id, peer.ip, token, kind, true, 2);
        if (!call) return fail("could not start the call", false);
        g_app.active_call = call;
        if (!start_signalling(call)) {
            g_app.active_call = nullptr;
            call_release(call);
            call_release(call);
            return fail("could not start the call", false);
        }
    }
    if (call_id) copy_text(call_id, 40, id);
    post_call_changed();
    return true;
}

bool accept_call(const char* expected_id, char* kind) {
    if (kind) kind[0] = '\0';
    bool accepted = false;
    {
        AppLock g(g_app.lock);
        CallState* call = g_app.active_call;
        if (call && !call->outgoing && !call->accepted &&
            (!expected_id || strcmp(call->id, expected_id) == 0)) {
            call->accepted = 1;
            call_retain(call);
            accepted = start_signalling(call);
            if (accepted) {
                if (kind) copy_text(kind, 16, call->kind);
            } else {
                call_release(call);
                end_call_locked(call);
            }
        }
    }
    post_call_changed();
    return accepted;
}

bool hang_up() {
    return hang_up_call(nullptr);
}

void end_call_locked(CallState* call) {
    if (!call) return;
    call->ended.exchange(1);
    if (call->media) shutdown(call->media->socket, SHUT_RDWR);
    // Inside the lock: a caller holding it may still read the record until it unlocks.
    if (g_app.active_call == call) {
        g_app.active_call = nullptr;
        call_release(call);
    }
}

void end_call(CallState* call) {
    if (!call) return;
    {
        AppLock g(g_app.lock);
        end_call_locked(call);
    }
    post_call_changed();
}

void check_ring_timeout() {
    CallState* due = nullptr;
    {
        AppLock g(g_app.lock);
        CallState* call = g_app.active_call;
        if (call && !call->media_connected && now_ms() - call->created > kRingTimeoutMs) {
            due = call;
            call_retain(due);  // so that no later record at the same address is taken for it
        }
    }
    if (!due) return;
    hang_up_call(due);
    call_release(due);
}

bool handle_call_request(SecureChannel* channel, const JsonReader& request, const char* type) {
    char id[40];
    char token[65];
    char kind[16];
    json_get_string(&request, "id", id, sizeof id);
    json_get_string(&request, "token", token, sizeof token);
    json_get_string(&request, "kind", kind, sizeof kind);
    const char* sender = channel->peer_id;
    if (strcmp(type, "call") == 0) return serve_call(channel, sender, id, kind, token);
    if (strcmp(type, "hangup") == 0) {
        serve_hangup(channel, sender, id);
        return false;
    }
    if (strcmp(type, "accept") == 0) return serve_accept(channel, sender, id, token);
    if (strcmp(type, "media") == 0) return serve_media(channel, sender, id, token);
    return refuse(channel, "Unknown operation");
}

void calls_set_clock(uint64_t (*now)()) {
    g_clock.store(now);
}

bool call_copy(CallInfo* out) {
    *out = CallInfo{};
    AppLock g(g_app.lock);
    const CallState* call = g_app.active_call;
    if (!call) return false;
    copy_text(out->id, sizeof out->id, call->id);
    copy_text(out->peer, sizeof out->peer, call->peer);
    copy_text(out->kind, sizeof out->kind, call->kind);
    out->outgoing = call->outgoing != 0;
    out->accepted = call->accepted != 0;
    out->media = call->media_connected != 0;
    out->ended = call->ended.load() != 0;
    out->mic_muted = call->mic_muted.load() != 0;
    out->speaker_muted = call->speaker_muted.load() != 0;
    out->control_off = call->control_off.load() != 0;
    out->began = call->created;
    return true;
}

bool call_set_muted(bool speaker, bool on) {
    AppLock g(g_app.lock);
    CallState* call = g_app.active_call;
    if (!call) return false;
    (speaker ? call->speaker_muted : call->mic_muted).store(on ? 1 : 0);
    post_call_changed();  // the mute buttons show the state
    return true;
}

bool call_toggle_muted(bool speaker) {
    AppLock g(g_app.lock);
    CallState* call = g_app.active_call;
    if (!call) return false;
    auto& flag = speaker ? call->speaker_muted : call->mic_muted;
    flag.store(flag.load() ? 0 : 1);
    post_call_changed();
    return true;
}
