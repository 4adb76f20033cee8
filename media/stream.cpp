#include "media/stream.h"

#include <sys/socket.h>

#include <cstring>
#include <new>

#include "calls/call_state.h"
#include "media/codec.h"
#include "transport/channel.h"

FrameSlots g_frames;
MediaCounters g_media_counters;

SecureChannel* call_channel(CallState* call) {
    AppLock g(g_app.lock);
    return call->media;
}

bool media_send(CallState* call, const void* bytes, size_t length) {
    if (call->ended.load()) return false;
    SecureChannel* channel = call_channel(call);
    if (!channel) return false;
    if (channel_send_frame(channel, bytes, length)) {
        ++g_media_counters.sent[counter_index(*static_cast<const uint8_t*>(bytes))];
        return true;
    }
    // A stream that lost a message is out of step with its peer: end it, and wake the session's
    // blocked receive so that it tears down.
    call->ended.exchange(1);
    shutdown(channel->socket, SHUT_RDWR);
    return false;
}

void publish_frame(const uint8_t* bgra, int32_t width, int32_t height, int slot) {
    if (!bgra || slot < 0 || slot > 1) return;
    if (width < 1 || width > kMaxPictureSide || height < 1 || height > kMaxPictureSide) return;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    AppLock g(g_app.lock);
    FrameSlot& s = g_frames.slot[slot];
    // The pan offsets belong to the remote picture: a new size there makes them meaningless, while
    // the local preview never moves them.
    if (slot == 0 && (s.width != width || s.height != height)) {
        g_frames.pan_x = 0;
        g_frames.pan_y = 0;
    }
    try {
        s.pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        return;  // the slot keeps its previous picture
    }
    std::memcpy(s.pixels.data(), bgra, bytes);
    s.width = width;
    s.height = height;
    ++s.serial;
}
