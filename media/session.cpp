// The media session of a call stream: socket time-outs, the decoder, the receive loop over the
// media packet table, the keep-alive thread and the teardown; plus the send path every media
// thread shares and the frame slots the call window paints.
#include "media/session.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "calls/call_state.h"
#include "core/bytes.h"
#include "core/events.h"
#include "core/log.h"
#include "core/util.h"
#include "media/audio.h"
#include "media/camera.h"
#include "media/codec.h"
#include "transport/channel.h"

namespace {

constexpr uint32_t kDefaultReceiveMs = 15000;
constexpr uint32_t kSendTimeoutMs = 4000;
constexpr uint32_t kDefaultKeepAliveMs = 2000;
constexpr uint32_t kDefaultReportMs = 5000;
// The keep-alive waits in short slices so that a hang-up or shutdown does not wait a whole period.
constexpr uint32_t kKeepAliveSliceMs = 100;
constexpr uint32_t kConfigHeaderBytes = 9;
constexpr uint32_t kFrameHeaderBytes = 13;

std::atomic<uint32_t> g_receive_ms{kDefaultReceiveMs};
std::atomic<uint32_t> g_keepalive_ms{kDefaultKeepAliveMs};
std::atomic<uint32_t> g_report_ms{kDefaultReportMs};

void set_socket_timeout(int fd, int option, uint32_t ms) {
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

// Takes the channel from the call under the lock and closes it after: closing may send the TLS
// close notice.
void close_call_channel(CallState* call) EXCLUDES(g_app.lock) {
    SecureChannel* channel = nullptr;
    {
        AppLock g(g_app.lock);
        channel = call->media;
        call->media = nullptr;
    }
    channel_close(channel);
}

bool side_in_range(uint32_t side) {
    return side >= 1 && side <= static_cast<uint32_t>(kMaxPictureSide);
}

// Acts on one received message; false when it is a protocol error that ends the stream. Without
// a decoder (audio calls, or no usable codec library) video packets are ignored.
bool dispatch_packet(const CallState* call, VideoCodec* decoder, PlaybackSink* playback,
                     const uint8_t* p, uint32_t length, int32_t* frames) {
    const uint8_t* bgra = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    switch (p[0]) {
        case kPacketKeepAlive:
            return true;
        case kPacketVideoConfig:
            if (!decoder || length <= kConfigHeaderBytes) return true;
            if (!side_in_range(load_be32(p + 1)) || !side_in_range(load_be32(p + 5))) return false;
            // The parameter sets only prime the decoder; a picture they yield is not shown.
            codec_decode_frame(decoder, p + kConfigHeaderBytes,
                               static_cast<int32_t>(length - kConfigHeaderBytes), &bgra, &width,
                               &height);
            return true;
        case kPacketVideoFrame:
            if (!decoder || length <= kFrameHeaderBytes) return true;
            if (codec_decode_frame(decoder, p + kFrameHeaderBytes,
                                   static_cast<int32_t>(length - kFrameHeaderBytes), &bgra, &width,
                                   &height)) {
                publish_frame(bgra, width, height, 0);
                ++*frames;
            }
            return true;
        case kPacketAudio:
            return playback->play(call, p, length);
        default:
            return false;
    }
}

}  // namespace

void media_set_timeouts(uint32_t receive_ms, uint32_t keepalive_ms, uint32_t report_ms) {
    g_receive_ms = receive_ms ? receive_ms : kDefaultReceiveMs;
    g_keepalive_ms = keepalive_ms ? keepalive_ms : kDefaultKeepAliveMs;
    g_report_ms = report_ms ? report_ms : kDefaultReportMs;
}

SecureChannel* media_stream_open(CallState* call) {
    SecureChannel* channel = call_channel(call);
    if (!channel) return nullptr;
    if (call->ended.load()) {
        close_call_channel(call);
        return nullptr;
    }
    for (auto& n : g_media_counters.sent) n = 0;
    for (auto& n : g_media_counters.received) n = 0;
    g_media_counters.frames_5s = 0;

    // The receive time-out is what ends a stream whose peer vanished: the peer's keep-alives
    // arrive well within it.
    set_socket_timeout(channel->socket, SO_RCVTIMEO, g_receive_ms.load());
    set_socket_timeout(channel->socket, SO_SNDTIMEO, kSendTimeoutMs);
    return channel;
}

std::thread media_keepalive_start(CallState* call) {
    try {
        return std::thread(media_keepalive, call);
    } catch (const std::system_error&) {
        call->ended.exchange(1);
        return std::thread();
    }
}

void media_receive_loop(CallState* call, SecureChannel* channel, const MediaDispatch& dispatch) {
    const uint32_t report_ms = g_report_ms.load();
    uint64_t report_start = tick_ms();
    int32_t frames = 0;
    while (!call->ended.load() && g_app.running.load()) {
        uint32_t length = 0;
        char* message = channel_recv_frame(channel, &length, kMaxMediaMessage);
        if (!message) break;
        const auto* p = reinterpret_cast<const uint8_t*>(message);
        ++g_media_counters.received[counter_index(p[0])];
        bool keep = dispatch(p, length, &frames);
        free(message);
        if (!keep) break;
        uint64_t now = tick_ms();
        if (now - report_start >= report_ms) {
            log_event("VIDEO_RX", "frames5s=%d", frames);
            g_media_counters.frames_5s = frames;
            frames = 0;
            report_start = now;
        }
    }
}

void media_stream_stop(CallState* call, SecureChannel* channel) {
    call->ended.exchange(1);
    shutdown(channel->socket, SHUT_RDWR);
}

void media_stream_close(CallState* call) {
    close_call_channel(call);
    log_event("MEDIA_STOP", "closed");
}

void media_session_run(CallState* call) {
    SecureChannel* channel = media_stream_open(call);
    if (!channel) return;

    VideoCodec* decoder = nullptr;
    if (std::strcmp(call->kind, "audio") != 0) decoder = codec_open(false, 0, 0, 0, 0, nullptr);

    // The camera ("video") joins the stream here once it exists; its thread takes the place
    // below in the teardown. A "view" stream opens no sound device: its audio is ignored.
    std::thread camera_thread;
    std::thread capture_thread;
    PlaybackSink playback;
    if (std::strcmp(call->kind, "view") != 0) {
        playback.open();
        try {
            capture_thread = std::thread(audio_capture_thread, call);
        } catch (const std::system_error&) {
            // The call goes on without outgoing sound, as without a microphone.
        }
    }
    try {
        // A camera that cannot start only costs the outgoing video, never the call.
        if (std::strcmp(call->kind, "video") == 0)
            camera_thread = std::thread(::camera_thread, call);
    } catch (const std::system_error&) {
        post_status(kCameraUnavailable);
    }
    std::thread keepalive_thread = media_keepalive_start(call);

    post_call_changed();
    log_event("MEDIA_START", "kind=%s", call->kind);

    media_receive_loop(call, channel, [&](const uint8_t* p, uint32_t length, int32_t* frames) {
        return dispatch_packet(call, decoder, &playback, p, length, frames);
    });

    // Teardown. The shutdown wakes every thread blocked on the socket, and the ended flag stops
    // their loops, so the joins below return.
    media_stream_stop(call, channel);
    camera_abort(call);
    if (camera_thread.joinable()) camera_thread.join();
    if (capture_thread.joinable()) capture_thread.join();
    if (keepalive_thread.joinable()) keepalive_thread.join();
    playback.close();
    codec_close(decoder);
    media_stream_close(call);
}

void media_keepalive(CallState* call) {
    static const uint8_t packet = kPacketKeepAlive;
    if (call->ended.load()) return;
    do {
        if (!g_app.running.load()) return;
        if (!media_send(call, &packet, 1)) return;
        const uint32_t period = g_keepalive_ms.load();
        for (uint32_t waited = 0; waited < period;) {
            if (call->ended.load() || !g_app.running.load()) break;
            uint32_t slice = std::min(kKeepAliveSliceMs, period - waited);
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
            waited += slice;
        }
    } while (!call->ended.load());
}

void camera_abort(CallState* call) {
    // The camera thread may drop the call's reference at any moment: hold one of our own while
    // shutting the source down outside the lock.
    MediaSource* source = nullptr;
    {
        AppLock g(g_app.lock);
        source = call->camera;
        if (source) source->add_ref();
    }
    if (!source) return;
    source->shutdown();
    source->release();
}
