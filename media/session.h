#pragma once
// The media session of a connected call ("audio", "video", "view"): it opens what the kind needs,
// receives and dispatches the stream, keeps it alive and tears it down. The packet layer it shares
// with the audio and camera threads is media/stream.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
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
void camera_abort(CallState* call);

// Tests shorten the receive time-out (15000 ms), the keep-alive period (2000 ms) and the
// "VIDEO_RX" report period (5000 ms) of streams started afterwards; 0 restores a default.
void media_set_timeouts(uint32_t receive_ms, uint32_t keepalive_ms, uint32_t report_ms);
// The receive time-out and the "VIDEO_RX" report period in force, which screen streams share.
uint32_t media_receive_timeout_ms();
uint32_t media_report_period_ms();
