#include "media/stream.h"

#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "calls/call_state.h"
#include "core/events.h"
#include "media/codec.h"
#include "transport/channel.h"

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

namespace {

// One slot: the latest picture and two spare buffers for the next ones. A reader (the call
// window) holds at most one earlier picture at a time, so one spare is always free to reuse.
struct Slot {
    std::shared_ptr<FramePicture> latest;
    std::shared_ptr<FramePicture> spare[2];
    uint32_t serial = 0;
};

std::mutex g_slots_mutex;
Slot g_slots[2];  // under g_slots_mutex

}  // namespace

void publish_frame(const uint8_t* bgra, int32_t width, int32_t height, int slot) {
    if (!bgra || slot < 0 || slot > 1) return;
    if (width < 1 || width > kMaxPictureSide || height < 1 || height > kMaxPictureSide) return;
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    std::shared_ptr<FramePicture> next;
    {
        std::lock_guard<std::mutex> g(g_slots_mutex);
        // Once taken out of the slot a spare is reachable from here only, so a count of 1 means
        // no reader holds it and it may be written.
        for (auto& spare : g_slots[slot].spare) {
            if (spare && spare.use_count() == 1) {
                next = std::move(spare);
                break;
            }
        }
    }
    try {
        if (!next) next = std::make_shared<FramePicture>();
        next->pixels.resize(bytes);
    } catch (const std::bad_alloc&) {
        return;  // the slot keeps its previous picture
    }
    std::memcpy(next->pixels.data(), bgra, bytes);
    next->width = width;
    next->height = height;
    {
        std::lock_guard<std::mutex> g(g_slots_mutex);
        Slot& s = g_slots[slot];
        next->serial = ++s.serial;
        std::swap(s.latest, next);
        // The picture just replaced takes the place of an empty spare or of the older one.
        std::shared_ptr<FramePicture>& keep = !s.spare[0] ? s.spare[0] : s.spare[1];
        std::swap(keep, next);
    }
    // What falls out (a spare's old buffer) is freed here, outside the lock.
    next.reset();
    post_picture(slot);
}

FramePtr frame_latest(int slot) {
    if (slot < 0 || slot > 1) return nullptr;
    std::lock_guard<std::mutex> g(g_slots_mutex);
    return g_slots[slot].latest;
}

uint32_t frame_serial(int slot) {
    if (slot < 0 || slot > 1) return 0;
    std::lock_guard<std::mutex> g(g_slots_mutex);
    return g_slots[slot].serial;
}

void frames_clear() {
    Slot dropped[2];  // freed after the lock: a large picture's memory goes back outside it
    {
        std::lock_guard<std::mutex> g(g_slots_mutex);
        for (int i = 0; i < 2; ++i) {
            const uint32_t serial = g_slots[i].serial + 1;
            std::swap(dropped[i], g_slots[i]);
            g_slots[i].serial = serial;
        }
    }
    post_picture(0);
    post_picture(1);
}
