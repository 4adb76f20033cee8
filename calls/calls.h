#pragma once
// Call signalling: the one current call (g_app.active_call), the requests "call", "accept",
// "media" and "hangup" on both sides, the ring time-out, and the workers that act for a call
// (signalling, hang-up, media dialer, the callee's media worker).
//
// Signalling runs on short request connections (protocol/requests.h); the media flows over one
// dedicated connection that the caller dials after the callee accepted, and that both sides hand
// to the media session. Every later request of a call carries the token fixed when it was placed.
//
// Life of a record: the current-call slot holds one reference and every worker acting for the
// call holds one; call_release frees the record when the last one goes. All fields except the
// atomics are read and written under the app lock.

#include <cstdint>

#include "core/app_state.h"

struct CallState;
struct JsonReader;
struct SecureChannel;

// Ends a call with no media connection this long after it was made (both sides).
constexpr uint64_t kRingTimeoutMs = 45000;

// A new zeroed record holding refs references, created now. Texts are cut to their fields. Null
// when memory is short.
CallState* call_make(const char* id, const char* peer, const char* peer_ip, const char* token,
                     const char* kind, bool outgoing, int32_t refs);
void call_retain(CallState* call);
// Drops one reference; the last one frees the record. Null does nothing.
void call_release(CallState* call);

// The call buttons: places a call of kind "audio", "video", "view" or "screen" to peer_id.
// Problems are posted as user texts; the same text is stored in *error (may be null) and false
// returned. On success the new call id goes to call_id (40 bytes, may be null).
bool place_call(const char* peer_id, const char* kind, char* call_id, const char** error)
    EXCLUDES(g_app.lock);

// Answer: accepts the ringing incoming call (sends "accept" on a worker), in one step with the
// check that it is the call the caller means: expected_id is that call's id, or null for
// whichever call rings. On success the accepted call's kind goes to kind (16 bytes, may be null).
// False, with kind empty, when no such call is ringing.
bool accept_call(const char* expected_id, char* kind) EXCLUDES(g_app.lock);

// Ends the current call locally and tells the peer on a worker. False when there is no call.
bool hang_up() EXCLUDES(g_app.lock);

// The local end of a call: sets ended, shuts its media socket down both ways (the media session
// then returns), empties the slot when it holds this call and posts the change. Sends nothing.
// Null does nothing.
void end_call(CallState* call) EXCLUDES(g_app.lock);
// The same for a caller that holds the lock; the caller posts post_call_changed() after it.
void end_call_locked(CallState* call) REQUIRES(g_app.lock);

// Periodic worker, once per cycle: hangs up a current call that still has no media connection
// more than kRingTimeoutMs after it was made.
void check_ring_timeout() EXCLUDES(g_app.lock);

// The dispatcher's hook for "call", "accept", "media", "hangup" and unknown types on the server
// side of channel (the sender is the channel's peer). True only when the channel went to a media
// session; the dispatcher then neither closes nor frees it.
bool handle_call_request(SecureChannel* channel, const JsonReader& request, const char* type)
    EXCLUDES(g_app.lock);

// Test seam: the millisecond clock of the call records and the ring time-out (null restores
// tick_ms).
void calls_set_clock(uint64_t (*now)());

// ---- What windows use: a copy of the current call and named operations -----------------------

// The current call as a window shows it, copied under the lock.
struct CallInfo {
    char id[40];
    char peer[65];  // PeerId
    char kind[16];  // "audio", "video", "view" or "screen"
    bool outgoing;
    bool accepted;
    bool media;  // the media connection is up
    bool ended;
    bool mic_muted;
    bool speaker_muted;
    bool control_off;  // sharer of a screen call: the viewer's control is stopped
    uint64_t began;    // tick_ms when the call was made
};
// True with *out filled while there is a current call; false with *out zeroed otherwise.
bool call_copy(CallInfo* out) EXCLUDES(g_app.lock);

// Turns the current call's microphone (or speaker) mute on or off. False without a call.
bool call_set_muted(bool speaker, bool on) EXCLUDES(g_app.lock);
// Flips it. False without a call.
bool call_toggle_muted(bool speaker) EXCLUDES(g_app.lock);
