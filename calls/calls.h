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

// The call window's answer: accepts a ringing incoming call (sends "accept"). False when there
// is none to accept.
bool accept_call();

// Ends the current call locally and tells the peer on a worker. False when there is no call.
bool hang_up();

// The local end of a call: sets ended, shuts its media socket down both ways (the media session
// then returns) and empties the slot when it holds this call. Sends nothing. The lock may be
// held.
void end_call(CallState* call);

// Periodic worker, once per cycle: hangs up a current call that still has no media connection
// more than kRingTimeoutMs after it was made.
void check_ring_timeout();

// The dispatcher's hook for "call", "accept", "media", "hangup" and unknown types on the server
// side of channel (the sender is the channel's peer). True only when the channel went to a media
// session; the dispatcher then neither closes nor frees it.
bool handle_call_request(SecureChannel* channel, const JsonReader& request, const char* type)
    EXCLUDES(g_app.lock);

// Test seam: the millisecond clock of the call records and the ring time-out (null restores
// tick_ms).
void calls_set_clock(uint64_t (*now)());

// ---- What windows use -----------------------------------------------------------------------

// True while a call is current, with its microphone and speaker mute flags (either pointer may
// be null); false (flags false) with no call. Takes the application lock.
bool call_mute_flags(bool* mic_muted, bool* speaker_muted);
