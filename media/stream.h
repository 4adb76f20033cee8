#pragma once
// The media packet layer of call streams, shared by the session and its audio and camera threads:
// the packet types, the one send operation, the counters the call commands show, and the two
// video slots the call window paints.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// ---- The two video slots: 0 the remote picture, 1 the local preview ----------------------------
//
// A picture, once published, is never changed: readers share it by reference and keep it as long
// as they like. The slots have their own small lock, which guards only the hand-over of a
// reference; the pixels are copied into a spare buffer outside it, so no thread ever waits on a
// picture copy or on the application lock for a picture.
struct FramePicture {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t serial = 0;          // the slot's count of pictures put in (or cleared) when it was
    std::vector<uint8_t> pixels;  // width * height * 4 bytes of BGRA
};
using FramePtr = std::shared_ptr<const FramePicture>;

// Copies a BGRA picture into slot 0 or 1 and posts post_picture(slot); sides outside
// 1 ... 1920 are ignored, and so is a picture there is no memory for (the slot keeps its last).
// Any thread; takes only the slots' lock, and only to swap.
void publish_frame(const uint8_t* bgra, int32_t width, int32_t height, int slot);

// The slot's latest picture, shared (null when the slot is empty or slot is out of range).
FramePtr frame_latest(int slot);

// The slot's serial: it changes with every picture put in and with every clearing.
uint32_t frame_serial(int slot);

// Empties both slots (a new call shows no picture of an earlier one) and posts post_picture for
// each.
void frames_clear();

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
