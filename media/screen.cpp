// The screen session on both sides, the sharer's capture thread and the viewer's control senders.
#include "media/screen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "calls/call_state.h"
#include "core/bytes.h"
#include "core/events.h"
#include "core/log.h"
#include "core/util.h"
#include "media/codec.h"
#include "media/screen_control.h"
#include "media/session.h"
#include "media/stream.h"
#include "platform/panic_key.h"
#include "platform/portal_input.h"
#include "platform/portal_screencast.h"
#include "platform/screen.h"
#include "platform/wlr_input.h"
#include "storage/settings.h"

namespace {

constexpr uint32_t kPollMs = 10;  // the capture pacing and the replay pauses wait in such slices
constexpr uint64_t kTxReportMs = 4999;
constexpr int32_t kFallbackWidth = 320;
constexpr int32_t kFallbackHeight = 240;

std::atomic<ScreenDevices*> g_devices{nullptr};

// The viewer's control messages on their way to the sharer. The window thread only queues them;
// the session's sender thread sends them, so a slow or stalled sharer never holds the window up.
// While the link is slow, a pointer move queued behind another move replaces it (only the latest
// position matters); every other message is kept, in order.
constexpr size_t kControlMessageMax = 14;
// A bound that input at human speed cannot reach before a stalled send times out and ends the
// call; beyond it a message is refused rather than memory grown without end.
constexpr size_t kControlQueueMax = 4096;

struct ControlMessage {
    uint8_t bytes[kControlMessageMax];
    uint8_t length;
};

struct ControlQueue {
    std::mutex mutex;
    std::condition_variable wake;
    CallState* call = nullptr;  // the viewer's running session, or null
    bool stop = false;          // the session is ending: the sender thread returns
    std::deque<ControlMessage> messages;
};
ControlQueue g_control;

bool is_move(const ControlMessage& m) {
    return m.length >= 2 && m.bytes[0] == kScreenPacketControl && m.bytes[1] == kControlMove;
}

// The viewer session's sender thread: sends what is queued until the session ends or a send
// fails (media_send then ends the call).
void control_sender(CallState* call) {
    std::unique_lock<std::mutex> g(g_control.mutex);
    for (;;) {
        g_control.wake.wait(g, [] { return g_control.stop || !g_control.messages.empty(); });
        if (g_control.stop) return;
        const ControlMessage m = g_control.messages.front();
        g_control.messages.pop_front();
        g.unlock();
        const bool sent = media_send(call, m.bytes, m.length);
        g.lock();
        if (!sent) {
            g_control.messages.clear();
            g_control.call = nullptr;
            return;
        }
    }
}

// The sharer's running session, so that the local user can take control back from another
// thread (the window's, the panic key's) and release what the viewer holds on its input. The
// session leaves it before its input goes.
struct ShareSession {
    std::mutex mutex;
    CallState* call = nullptr;     // borrowed: the session's call while it runs
    ScreenInput* input = nullptr;  // borrowed from the session, or null without a display
};
ShareSession g_share;

// The call window's point (screen_set_window_point), set by the window thread.
std::mutex g_window_point_mutex;
bool g_window_point_known = false;
ScreenPoint g_window_point{};

bool window_point(ScreenPoint* point) {
    std::lock_guard<std::mutex> g(g_window_point_mutex);
    *point = g_window_point;
    return g_window_point_known;
}

// The portal's restore token kept from the last share, for the next session to hand back.
std::string kept_restore_token() EXCLUDES(g_app.lock) {
    char token[sizeof g_app.screen_restore_token];
    settings_screen_restore_token(token, sizeof token);
    return token;
}

int32_t screen_fps_setting() EXCLUDES(g_app.lock) {
    Settings s;
    settings_copy(&s);
    return s.screen_fps;
}

// A Wayland desktop shows its screen to other programs only through the portal, which asks the
// user unless the token of an earlier share is still good; the token it gives now is kept for
// the next share.
ScreenCapture* portal_open(std::string* reason) EXCLUDES(g_app.lock) {
    PortalCastOptions options;
    options.restore_token = kept_restore_token();
    options.fps = screen_fps_setting();
    std::string new_token;
    const uint64_t start = tick_ms();
    ScreenCapture* capture = portal_capture_open(options, &new_token, reason);
    if (!capture) return nullptr;
    log_event("SCREEN", "portal cast open in %llu ms, restore token %s",
              static_cast<unsigned long long>(tick_ms() - start),
              options.restore_token.empty() ? "asked for" : "handed back");
    settings_set_screen_restore_token(new_token.c_str());
    return capture;
}

// Input through the RemoteDesktop portal, whose one session (one dialog) also casts the screen
// for the capture; its token is kept like the cast's. Null where the desktop has no such portal.
PortalInput* portal_remote_open(std::string* reason) EXCLUDES(g_app.lock) {
    const std::string token = kept_restore_token();
    const uint64_t start = tick_ms();
    PortalInput* input = portal_input_open(token, reason);
    if (!input) return nullptr;
    log_event("SCREEN", "portal remote desktop open in %llu ms, restore token %s",
              static_cast<unsigned long long>(tick_ms() - start),
              token.empty() ? "asked for" : "handed back");
    settings_set_screen_restore_token(input->restore_token().c_str());
    return input;
}

bool wayland_session() {
    return screen_is_wayland(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"),
                             false);
}

// The desktop's own devices: pictures through the portal on Wayland, the X display otherwise.
class DesktopDevices : public ScreenDevices {
  public:
    ScreenCapture* open_capture(ScreenInput* input, std::string* reason) override {
        if (!wayland_session()) {
            ScreenPoint near{};
            return x11_capture_open(window_point(&near) ? &near : nullptr, reason);
        }
        // The input's portal session casts the screen already: a second session would show the
        // user a second dialog.
        if (auto* remote = dynamic_cast<PortalInput*>(input)) {
            const int fd = remote->take_pipewire_remote();
            if (fd < 0) {
                *reason = "the remote desktop session opened no PipeWire remote";
                return nullptr;
            }
            return portal_capture_open_stream(fd, remote->stream_node(), screen_fps_setting(),
                                              reason);
        }
        return portal_open(reason);
    }
    ScreenInput* open_input(bool control, std::string* reason) override {
        // On Wayland, XTEST would reach only the X clients: the desktop portal drives the
        // compositor's own input instead (GNOME, KDE), or on wlroots compositors, which have no
        // such portal, their virtual input devices (granted without a dialog).
        if (wayland_session()) {
            std::string portal_reason = "control stopped: the portal was not asked";
            if (control) {
                if (ScreenInput* input = portal_remote_open(&portal_reason)) return input;
            }
            if (ScreenInput* input = wlr_input_open(reason)) return input;
            *reason = portal_reason + "; " + *reason;
            return nullptr;
        }
        ScreenPoint near{};
        return x11_input_open(window_point(&near) ? &near : nullptr, reason);
    }
    PanicKey* open_panic_key(std::function<void()> pressed, std::string* reason) override {
        return x11_panic_key_open(std::move(pressed), reason);
    }
};

ScreenDevices* devices() {
    ScreenDevices* d = g_devices.load();
    return d ? d : screen_desktop_devices();
}

bool stopping(const CallState* call) {
    return call->ended.load() || !g_app.running.load();
}

// A pause of the capture pacing or of a replay, cut short when the call or the client stops (and,
// for a replay, when the local user took control back: a long drag must not hold the release up).
void pause_unless_stopping(const CallState* call, uint32_t ms, bool replay = false) {
    for (uint32_t waited = 0; waited < ms && !stopping(call) && !(replay && call->control_off);) {
        const uint32_t slice = std::min(kPollMs, ms - waited);
        std::this_thread::sleep_for(std::chrono::milliseconds(slice));
        waited += slice;
    }
}

struct CodecCloser {
    void operator()(VideoCodec* c) const { codec_close(c); }
};
using CodecPtr = std::unique_ptr<VideoCodec, CodecCloser>;

std::unique_ptr<uint8_t[]> new_bytes(size_t n) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

// The capture thread's work; every way out frees what it holds through the owners above.
void run_capture(CallState* call, ScreenCapture* capture) EXCLUDES(g_app.lock) {
    int32_t source_width = 0, source_height = 0;
    capture->size(&source_width, &source_height);
    if (source_width < 2 || source_height < 2) return;

    Settings s;
    {
        AppLock g(g_app.lock);
        s = g_app.settings;
    }
    int32_t width = 0, height = 0;
    screen_encode_size(source_width, source_height, s.screen_width, s.screen_height, &width,
                       &height);
    const EncoderOptions options{1, s.screen_quality, s.screen_iframe, s.screen_threads,
                                 s.screen_frame_skip};
    CodecPtr encoder(codec_open(true, width, height, s.screen_fps, s.screen_bitrate, &options));
    if (!encoder) {
        log_event("SCREEN_ERROR", "codec_open failed");
        post_status(kScreenCodecUnavailable);
        return;
    }

    // A picture of the encode size needs no stretch: it is converted where the display put it.
    const bool same_size = width == source_width && height == source_height;
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::unique_ptr<uint8_t[]> stretched = new_bytes(pixels * 4);
    std::unique_ptr<uint8_t[]> i420 = new_bytes(pixels * 3 / 2);
    std::unique_ptr<uint8_t[]> packet = new_bytes(kMaxMediaMessage);
    if (!stretched || !i420 || !packet) return;
    uint8_t* p = packet.get();

    const uint8_t* out = nullptr;
    int32_t length = 0;
    if (codec_encode_parameter_sets(encoder.get(), &out, &length) && length > 0 &&
        static_cast<uint32_t>(length) <= kMaxMediaMessage - kScreenHeaderBytes) {
        p[0] = kScreenPacketConfig;
        p[1] = 1;
        store_be32(p + 2, static_cast<uint32_t>(width));
        store_be32(p + 6, static_cast<uint32_t>(height));
        std::memcpy(p + kScreenHeaderBytes, out, static_cast<size_t>(length));
        if (!media_send(call, p, kScreenHeaderBytes + static_cast<size_t>(length))) return;
    }

    log_event("SCREEN", "source=%dx%d encode=%dx%d fps=%d bitrate=%d rc=%s iframe=%d", source_width,
              source_height, width, height, s.screen_fps, s.screen_bitrate,
              s.screen_quality ? "quality" : "bitrate", s.screen_iframe);
    if (stopping(call)) return;

    const uint64_t period = s.screen_fps > 0 ? static_cast<uint64_t>(1000 / s.screen_fps) : 100;
    uint64_t due = 0;
    uint64_t report_start = tick_ms();
    int32_t sent = 0;
    int32_t sum = 0;
    while (!stopping(call)) {
        const uint64_t now = tick_ms();
        if (now < due) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        due = now + period;
        ScreenImage image{};
        if (!capture->grab(&image)) {
            // The picture is skipped; a capture the desktop ended brings no more of them.
            std::string reason;
            if (!capture->closed(&reason)) continue;
            log_event("SCREEN_ERROR", "capture ended: %s", reason.c_str());
            post_status(kScreenCaptureUnavailable);
            return;
        }
        const uint8_t* bgra = image.pixels;
        if (!same_size || image.stride != width * 4) {
            screen_stretch(image.pixels, image.stride, source_width, source_height, stretched.get(),
                           width, height);
            bgra = stretched.get();
        }
        sum = screen_capture_sum(bgra, width * 4, width, height);
        bgra_to_i420(bgra, width, height, i420.get());
        bool keyframe = false;
        if (codec_encode_frame(encoder.get(), i420.get(), &out, &length, &keyframe)) {
            p[0] = kScreenPacketFrame;
            p[1] = keyframe ? 1 : 0;
            store_be64(p + 2, tick_ms() * 1000);
            std::memcpy(p + kScreenHeaderBytes, out, static_cast<size_t>(length));
            if (!media_send(call, p, kScreenHeaderBytes + static_cast<size_t>(length))) break;
            ++sent;
        }
        const uint64_t after = tick_ms();
        if (after - report_start > kTxReportMs) {
            log_event("SCREEN_TX", "frames5s=%d capSum=%d", sent, sum);
            sent = 0;
            report_start = after;
        }
    }
}

// Acts on one received message. Nothing here ends the stream: pictures at the sharer, control
// messages at the viewer and unknown types are ignored.
void dispatch(CallState* call, bool viewer, VideoCodec* decoder, ScreenInput* input,
              const uint8_t* p, uint32_t length, int32_t* frames) {
    const uint8_t* bgra = nullptr;
    int32_t width = 0, height = 0;
    switch (p[0]) {
        case kScreenPacketFrame:
            if (!viewer || !decoder || length < kScreenHeaderBytes + 1) return;
            if (codec_decode_frame(decoder, p + kScreenHeaderBytes,
                                   static_cast<int32_t>(length - kScreenHeaderBytes), &bgra, &width,
                                   &height)) {
                publish_frame(bgra, width, height, 0);
                ++*frames;
            }
            return;
        case kScreenPacketConfig:
            // The size fields are not checked; a picture the parameter sets yield is not shown.
            if (!viewer || !decoder || length < kScreenHeaderBytes) return;
            codec_decode_frame(decoder, p + kScreenHeaderBytes,
                               static_cast<int32_t>(length - kScreenHeaderBytes), &bgra, &width,
                               &height);
            return;
        case kScreenPacketControl:
            if (viewer || !input || length < 2 || call->control_off) return;
            control_replay(p, length, input,
                           [call](uint32_t ms) { pause_unless_stopping(call, ms, true); });
            return;
        default:
            return;
    }
}

bool send_message(const uint8_t* bytes, size_t length) {
    return screen_send_control(bytes, length);
}

}  // namespace

void screen_set_window_point(bool known, int32_t x, int32_t y) {
    std::lock_guard<std::mutex> g(g_window_point_mutex);
    g_window_point_known = known;
    g_window_point = ScreenPoint{x, y};
}

void screen_set_devices(ScreenDevices* d) {
    g_devices.store(d);
}

ScreenDevices* screen_desktop_devices() {
    static DesktopDevices desktop;
    return &desktop;
}

void screen_capture_thread(CallState* call, ScreenCapture* capture) {
    std::unique_ptr<ScreenCapture> owned(capture);
    run_capture(call, owned.get());
}

void screen_session_run(CallState* call) {
    SecureChannel* channel = media_stream_open(call);
    if (!channel) return;
    bool viewer = false;
    {
        AppLock g(g_app.lock);
        viewer = call->outgoing != 0;
    }

    // Keep-alives from the start: on a Wayland desktop the devices below open only once the user
    // has answered the desktop's dialog, which may take longer than the far side waits in silence.
    std::thread keepalive_thread = media_keepalive_start(call);
    CodecPtr decoder;
    std::unique_ptr<ScreenInput> input;
    std::unique_ptr<PanicKey> panic_key;
    std::thread capture_thread;
    if (viewer) {
        decoder.reset(codec_open(false, 0, 0, 0, 0, nullptr));
    } else {
        std::string reason;
        input.reset(devices()->open_input(!call->control_off, &reason));
        if (!input) log_event("SCREEN_ERROR", "input unavailable: %s", reason.c_str());
        {
            std::lock_guard<std::mutex> g(g_share.mutex);
            g_share.call = call;
            g_share.input = input.get();
            // Stopped before the stream came up (the bar shows from the answer on): it stays so.
            control_set_allowed(!call->control_off, nullptr);
        }
        reason.clear();
        panic_key.reset(devices()->open_panic_key([] { screen_set_control(false); }, &reason));
        if (!panic_key) log_event("SCREEN_ERROR", "panic key unavailable: %s", reason.c_str());
        // Without the codec there is no picture to send, and no notice either (call signalling
        // tells the caller); control still works.
        if (codec_probe()) {
            reason.clear();
            ScreenCapture* capture = devices()->open_capture(input.get(), &reason);
            if (!capture) log_event("SCREEN_ERROR", "capture unavailable: %s", reason.c_str());
            try {
                if (capture) capture_thread = std::thread(screen_capture_thread, call, capture);
            } catch (const std::system_error&) {
                delete capture;
            }
            if (!capture_thread.joinable()) post_status(kScreenCaptureUnavailable);
        }
    }
    std::thread control_thread;
    if (viewer) {
        {
            std::lock_guard<std::mutex> g(g_control.mutex);
            g_control.call = call;
            g_control.stop = false;
            g_control.messages.clear();
        }
        try {
            control_thread = std::thread(control_sender, call);
        } catch (const std::system_error&) {
            std::lock_guard<std::mutex> g(g_control.mutex);
            g_control.call = nullptr;  // no control, the picture still shows
        }
    }

    post_call_changed();
    log_event("MEDIA_START", "kind=%s outgoing=%d", call->kind, viewer ? 1 : 0);

    media_receive_loop(call, channel, [&](const uint8_t* p, uint32_t length, int32_t* frames) {
        dispatch(call, viewer, decoder.get(), input.get(), p, length, frames);
        return true;
    });

    // Teardown. The shutdown wakes every thread blocked on the socket and the ended flag stops
    // their loops; the senders are cut off before the channel goes.
    media_stream_stop(call, channel);
    if (viewer) {
        {
            std::lock_guard<std::mutex> g(g_control.mutex);
            g_control.stop = true;
            g_control.messages.clear();
            if (g_control.call == call) g_control.call = nullptr;
        }
        g_control.wake.notify_all();
        if (control_thread.joinable()) control_thread.join();
    }
    // No more replays: the panic key's thread ends, the session leaves the shared record, and
    // only then is what the viewer still holds released.
    panic_key.reset();
    if (!viewer) {
        std::lock_guard<std::mutex> g(g_share.mutex);
        if (g_share.call == call) {
            g_share.call = nullptr;
            g_share.input = nullptr;
        }
    }
    if (input) control_release_held(input.get());
    if (capture_thread.joinable()) capture_thread.join();
    if (keepalive_thread.joinable()) keepalive_thread.join();
    decoder.reset();
    input.reset();
    media_stream_close(call);
}

bool screen_set_control(bool allowed) {
    CallState* call = nullptr;
    {
        AppLock a(g_app.lock);
        call = g_app.active_call;
        if (!call || std::strcmp(call->kind, "screen") != 0 || call->outgoing || !call->accepted)
            return false;
        call->control_off.store(allowed ? 0 : 1);
    }
    {
        // The session's input is released under its own lock, outside the application's: the
        // X server is asked to act for each key. A running session holds the call, so equal
        // pointers mean this call.
        std::lock_guard<std::mutex> g(g_share.mutex);
        if (g_share.call == call) control_set_allowed(allowed, g_share.input);
    }
    log_event("SCREEN", "control %s", allowed ? "allowed" : "stopped");
    post_call_changed();
    return true;
}

bool screen_send_control(const uint8_t* bytes, size_t length) {
    if (!bytes || length == 0 || length > kControlMessageMax) return false;
    CallState* call = nullptr;
    {
        AppLock a(g_app.lock);
        call = g_app.active_call;
        if (!call || std::strcmp(call->kind, "screen") != 0 || !call->outgoing || !call->media)
            return false;
    }
    ControlMessage m{};
    std::memcpy(m.bytes, bytes, length);
    m.length = static_cast<uint8_t>(length);
    {
        std::lock_guard<std::mutex> g(g_control.mutex);
        if (call != g_control.call || g_control.stop || call->ended.load()) return false;
        std::deque<ControlMessage>& q = g_control.messages;
        if (is_move(m) && !q.empty() && is_move(q.back())) {
            q.back() = m;
        } else {
            if (q.size() >= kControlQueueMax) return false;
            q.push_back(m);
        }
    }
    g_control.wake.notify_one();
    return true;
}

bool send_system_key(int32_t code) {
    uint8_t m[6] = {kScreenPacketControl, kControlSystemKey};
    store_be32(m + 2, static_cast<uint32_t>(code));
    return send_message(m, sizeof m);
}

bool send_pointer(uint8_t subtype, float x, float y) {
    if (subtype < kControlLeftDown || subtype > kControlRightUp) return false;
    uint8_t m[10] = {kScreenPacketControl, subtype};
    store_be_float(m + 2, x);
    store_be_float(m + 6, y);
    return send_message(m, sizeof m);
}

bool send_wheel(float x, float y, int32_t delta, bool horizontal) {
    uint8_t m[14] = {kScreenPacketControl, horizontal ? kControlHWheel : kControlWheel};
    store_be_float(m + 2, x);
    store_be_float(m + 6, y);
    store_be32(m + 10, static_cast<uint32_t>(delta));
    return send_message(m, sizeof m);
}

bool send_key(uint32_t virtual_key, bool down) {
    uint8_t m[10] = {kScreenPacketControl, kControlKey};
    store_be32(m + 2, virtual_key);
    store_be32(m + 6, down ? 1 : 0);
    return send_message(m, sizeof m);
}

void screen_encode_size(int32_t source_width, int32_t source_height, int32_t setting_width,
                        int32_t setting_height, int32_t* width, int32_t* height) {
    int32_t w = source_width, h = source_height;
    const bool set = setting_width != 0 || setting_height != 0;
    if (setting_width != 0) {
        w = setting_width;
        h = setting_height != 0 ? setting_height : source_height;
    } else if (setting_height != 0) {
        h = setting_height;
    }
    w &= ~1;
    h &= ~1;
    if (set && (w < 2 || h < 2)) {
        w = kFallbackWidth;
        h = kFallbackHeight;
    }
    *width = w;
    *height = h;
}

void screen_stretch(const uint8_t* src, int32_t stride, int32_t src_width, int32_t src_height,
                    uint8_t* dst, int32_t width, int32_t height) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    // Target column x takes source column x * src_width / width, stepped along as quotient and
    // remainder: no division per pixel.
    const int32_t step = src_width / width;
    const int32_t rest = src_width % width;
    for (int32_t y = 0; y < height; ++y) {
        const int64_t sy = static_cast<int64_t>(y) * src_height / height;
        const uint8_t* in = src + sy * stride;
        uint8_t* out = dst + static_cast<size_t>(y) * row_bytes;
        if (width == src_width) {
            std::memcpy(out, in, row_bytes);
            continue;
        }
        int32_t sx = 0, remainder = 0;
        for (int32_t x = 0; x < width; ++x) {
            std::memcpy(out + static_cast<size_t>(x) * 4, in + static_cast<size_t>(sx) * 4, 4);
            sx += step;
            remainder += rest;
            if (remainder >= width) {
                remainder -= width;
                ++sx;
            }
        }
    }
}

int32_t screen_capture_sum(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height) {
    uint32_t sum = 0;
    for (int32_t y = 0; y < height; y += 8) {
        const uint8_t* row = bgra + static_cast<size_t>(y) * static_cast<size_t>(stride);
        for (int32_t x = 0; x < width; x += 8) {
            const uint8_t* px = row + static_cast<size_t>(x) * 4;
            sum += static_cast<uint32_t>(px[0]) + px[1] + px[2];
        }
    }
    return static_cast<int32_t>(sum);
}
