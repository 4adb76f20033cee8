#pragma once
// The media session of a connected call ("audio", "video", "view"): it opens what the kind needs,
// receives and dispatches the stream, keeps it alive and tears it down. The packet layer it shares
// with the audio and camera threads is media/stream.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "media/stream.h"

struct CallState;

// Runs the session on the media thread for kinds "audio", "video" and "view"; returns when the
// stream has ended and everything is torn down (the channel closed and cleared from the call).
void media_session_run(CallState* call) EXCLUDES(g_app.lock);

// Keep-alive thread body: a type-0 packet every 2 s until the call ends or the client stops.
void media_keepalive(CallState* call);

// Shuts the call's camera source down (if it has one yet) so that a blocked camera read returns.
void camera_abort(CallState* call) EXCLUDES(g_app.lock);

// Tests shorten the receive time-out (15000 ms), the keep-alive period (2000 ms) and the
// "VIDEO_RX" report period (5000 ms) of streams started afterwards; 0 restores a default.
void media_set_timeouts(uint32_t receive_ms, uint32_t keepalive_ms, uint32_t report_ms);

// The steps of a stream's life that every session kind (this one and media/screen.h) shares.
//
// The call's channel, made ready for a stream: the counters zeroed and the receive and send
// time-outs set. Null when the call has no channel, or has already ended (the channel is then
// closed and cleared from the call).
SecureChannel* media_stream_open(CallState* call) EXCLUDES(g_app.lock);
// Starts the keep-alive thread; when it cannot start, the call is marked ended instead (without
// keep-alives the peer drops the stream after its time-out anyway).
std::thread media_keepalive_start(CallState* call);
// Acts on one received message (p[0] is its type); adds the pictures it published to *frames.
// False ends the stream.
using MediaDispatch = std::function<bool(const uint8_t* p, uint32_t length, int32_t* frames)>;
// Receives until the call or the client stops, a receive fails or dispatch returns false: counts
// every message by type, and every report period logs "VIDEO_RX" with the pictures published in
// it and shows their number in the counters.
void media_receive_loop(CallState* call, SecureChannel* channel, const MediaDispatch& dispatch);
// The start of the teardown: marks the call ended and shuts the socket down both ways, which
// wakes every thread blocked on it.
void media_stream_stop(CallState* call, SecureChannel* channel);
// The end of the teardown: closes the channel, clears it from the call and logs "MEDIA_STOP".
void media_stream_close(CallState* call) EXCLUDES(g_app.lock);
