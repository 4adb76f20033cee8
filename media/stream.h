#pragma once
// The media packet layer of call streams, shared by the session and its audio and camera threads:
// the packet types, the one send operation, the counters the call commands show, and the two
// frame slots the call window paints.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/app_state.h"

struct CallState;
struct SecureChannel;

// Media packet types of call streams (the first payload byte).
constexpr uint8_t kPacketKeepAlive = 0;
constexpr uint8_t kPacketVideoConfig = 1;  // type, width (4), height (4), parameter sets
constexpr uint8_t kPacketVideoFrame = 2;   // type, capture time us (8), keyframe (4), access unit
constexpr uint8_t kPacketAudio = 3;
constexpr uint32_t kMaxMediaMessage = 2097152;

// Sends one media message (1 ... 2 MiB). Fails at once when the call has ended or has no channel;
// a failed send sets the ended flag and shuts the socket down both ways.
bool media_send(CallState* call, const void* bytes, size_t length) EXCLUDES(g_app.lock);

// Copies a BGRA picture into frame slot 0 (remote) or 1 (local preview); sides outside
// 1 ... 1920 are ignored. A new size of slot 0 resets the pan offsets. Takes the app lock.
void publish_frame(const uint8_t* bgra, int32_t width, int32_t height, int slot);

// One frame slot and the call window's pan offsets, guarded by the app lock.
struct FrameSlot {
    int32_t width;
    int32_t height;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes of BGRA
    uint32_t serial;  // changes with every picture put in (or cleared), so that the call window
                      // turns and scales a picture only once
};
struct FrameSlots {
    FrameSlot slot[2];
    int32_t pan_x;
    int32_t pan_y;
};
extern FrameSlots g_frames GUARDED_BY(g_app.lock);

// What the call commands show of the current (or last) stream. Atomics, read without the lock;
// media_session_run zeroes them when a stream starts. Index 4 of the packet counts gathers the
// types 4 ... 255.
struct MediaCounters {
    std::atomic<int32_t> frames_5s;     // pictures published to slot 0 in the last report period
    std::atomic<uint64_t> sent[5];      // whole messages sent through media_send, by type
    std::atomic<uint64_t> received[5];  // messages received by the session, by type
};
extern MediaCounters g_media_counters;

// The counter slot of a packet type: types 4 ... 255 share the last one.
inline int counter_index(uint8_t type) {
    return type < 4 ? type : 4;
}

// The call's media channel, read under the app lock (null when it has none).
SecureChannel* call_channel(CallState* call) EXCLUDES(g_app.lock);
