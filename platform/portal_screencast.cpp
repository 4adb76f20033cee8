#include "platform/portal_screencast.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/util.h"
#include "platform/portal.h"

namespace {

// Until the stream's format (and so the picture size) is agreed. Pictures come only when the
// screen changes: a still desktop may send its first one much later.
constexpr uint32_t kFormatMs = 5000;
constexpr uint32_t kRestoreTokenVersion = 4;  // the ScreenCast version that has persist_mode
constexpr int32_t kMaxSide = 16384;

bool to_pixels(uint32_t spa_format, PortalPixels* order) {
    switch (spa_format) {
        case SPA_VIDEO_FORMAT_BGRx:
            *order = PortalPixels::kBgrx;
            return true;
        case SPA_VIDEO_FORMAT_RGBx:
            *order = PortalPixels::kRgbx;
            return true;
        case SPA_VIDEO_FORMAT_xRGB:
            *order = PortalPixels::kXrgb;
            return true;
        case SPA_VIDEO_FORMAT_xBGR:
            *order = PortalPixels::kXbgr;
            return true;
        default:
            return false;
    }
}

int on_session_closed(sd_bus_message*, void* userdata, sd_bus_error*) {
    *static_cast<bool*>(userdata) = true;
    return 0;
}

class PortalCapture : public ScreenCapture {
  public:
    ~PortalCapture() override;
    bool open(const PortalCastOptions& options, std::string* new_token, std::string* reason);
    // Reads node on the PipeWire remote fd (owned from here on) until the stream's format came.
    bool open_stream(int fd, uint32_t node, int32_t fps, std::string* reason);
    void size(int32_t* width, int32_t* height) override {
        *width = width_;
        *height = height_;
    }
    bool grab(ScreenImage* image) override;
    bool closed(std::string* reason) override;

  private:
    bool start_session(const PortalCastOptions& options, uint32_t* node, std::string* new_token,
                       std::string* reason);
    bool start_stream(int fd, uint32_t node, int32_t fps, std::string* reason);
    void on_param_changed(uint32_t id, const spa_pod* param);
    void on_state_changed(pw_stream_state state, const char* error);
    void on_process();

    PortalBus bus_;
    std::string session_;  // the session object's path; closed at the end
    sd_bus_slot* closed_slot_ = nullptr;
    bool session_closed_ = false;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    pw_stream_events events_{};

    // Shared with the PipeWire thread.
    std::mutex mutex_;
    std::condition_variable arrived_;
    PortalPixels order_ = PortalPixels::kBgrx;
    int32_t stream_width_ = 0, stream_height_ = 0;  // the negotiated size
    std::vector<uint8_t> latest_;                   // the newest picture, converted
    bool fresh_ = false;                            // latest_ was not grabbed yet
    bool have_format_ = false;
    std::string stream_error_;  // set when the stream failed or was unlinked

    // The capture thread's: the size fixed at open and the picture handed out.
    int32_t width_ = 0, height_ = 0;
    std::vector<uint8_t> shown_;
};

PortalCapture::~PortalCapture() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (core_) pw_core_disconnect(core_);
    if (context_) pw_context_destroy(context_);
    if (loop_) pw_thread_loop_destroy(loop_);
    sd_bus_slot_unref(closed_slot_);
    if (!session_closed_) bus_.close_session(session_);
}

bool PortalCapture::start_session(const PortalCastOptions& options, uint32_t* node,
                                  std::string* new_token, std::string* reason) {
    uint32_t version = 0;
    if (!bus_.property_u32(kPortalScreenCast, "version", &version)) {
        *reason = "no screen-cast portal on the session bus";
        return false;
    }
    uint32_t cursor_modes = 0;
    bus_.property_u32(kPortalScreenCast, "AvailableCursorModes", &cursor_modes);

    if (!bus_.create_session(kPortalScreenCast, &session_, reason)) return false;
    sd_bus_match_signal(bus_.bus(), &closed_slot_, kPortalService, session_.c_str(),
                        "org.freedesktop.portal.Session", "Closed", on_session_closed,
                        &session_closed_);

    // One monitor, the cursor drawn into the picture where the portal can.
    PortalResults results;
    if (!bus_.request(
            kPortalScreenCast, "SelectSources", session_, false,
            [&](sd_bus_message* m) {
                bool built = bus_option_u32(m, "types", kPortalSourceMonitor) &&
                             bus_option_bool(m, "multiple", false);
                if (built && (cursor_modes & kPortalCursorEmbedded))
                    built = bus_option_u32(m, "cursor_mode", kPortalCursorEmbedded);
                if (built && version >= kRestoreTokenVersion) {
                    built = bus_option_u32(m, "persist_mode", kPortalPersistUntilRevoked);
                    if (built && !options.restore_token.empty())
                        built =
                            bus_option_string(m, "restore_token", options.restore_token.c_str());
                }
                return built;
            },
            kPortalCallMs, &results, reason))
        return false;

    // Here the portal may show its dialog.
    if (!bus_.request(kPortalScreenCast, "Start", session_, true, nullptr, kPortalDialogMs,
                      &results, reason))
        return false;
    if (!results.has_stream) {
        *reason = "Start: no stream in the answer";
        return false;
    }
    *node = results.node;
    *new_token = results.restore_token;
    return true;
}

bool PortalCapture::open(const PortalCastOptions& options, std::string* new_token,
                         std::string* reason) {
    new_token->clear();
    if (!bus_.open(reason)) return false;
    uint32_t node = 0;
    if (!start_session(options, &node, new_token, reason)) return false;
    UniqueFd fd;
    if (!bus_.open_pipewire_remote(session_, &fd, reason)) return false;
    return open_stream(fd.release(), node, options.fps, reason);
}

bool PortalCapture::open_stream(int fd, uint32_t node, int32_t fps, std::string* reason) {
    if (!start_stream(fd, node, fps, reason)) return false;

    std::unique_lock<std::mutex> g(mutex_);
    if (!arrived_.wait_for(g, std::chrono::milliseconds(kFormatMs),
                           [this] { return have_format_ || !stream_error_.empty(); }) ||
        !have_format_) {
        *reason = stream_error_.empty() ? "the screen cast agreed on no format" : stream_error_;
        return false;
    }
    width_ = stream_width_;
    height_ = stream_height_;
    return true;
}

// The SPA builder macros are C with a GNU extension (statement expressions), which clang's
// pedantic C++ names.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-statement-expression"
#endif
bool PortalCapture::start_stream(int fd, uint32_t node, int32_t fps, std::string* reason) {
    static std::once_flag init;
    std::call_once(init, [] { pw_init(nullptr, nullptr); });
    loop_ = pw_thread_loop_new("deru-screen", nullptr);
    if (!loop_) {
        close(fd);
        *reason = "PipeWire: no loop";
        return false;
    }
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    if (!context_) {
        close(fd);
        *reason = "PipeWire: no context";
        return false;
    }
    if (pw_thread_loop_start(loop_) < 0) {
        close(fd);
        *reason = "PipeWire: the loop did not start";
        return false;
    }
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect_fd(context_, fd, nullptr, 0);  // owns fd, also on failure
    if (!core_) {
        pw_thread_loop_unlock(loop_);
        *reason = "PipeWire: the portal's remote refused the connection";
        return false;
    }
    stream_ = pw_stream_new(core_, "deru-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                              "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    if (!stream_) {
        pw_thread_loop_unlock(loop_);
        *reason = "PipeWire: no stream";
        return false;
    }
    events_.version = PW_VERSION_STREAM_EVENTS;
    events_.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                               const char* error) {
        static_cast<PortalCapture*>(data)->on_state_changed(state, error);
    };
    events_.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        static_cast<PortalCapture*>(data)->on_param_changed(id, param);
    };
    events_.process = [](void* data) { static_cast<PortalCapture*>(data)->on_process(); };
    pw_stream_add_listener(stream_, &listener_, &events_, this);

    uint8_t buffer[1024];
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    spa_rectangle size_default{1280, 800}, size_min{1, 1},
        size_max{static_cast<uint32_t>(kMaxSide), static_cast<uint32_t>(kMaxSide)};
    spa_fraction rate_default{static_cast<uint32_t>(std::max(fps, 1)), 1}, rate_min{0, 1},
        rate_max{1000, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                               SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
        SPA_FORMAT_VIDEO_framerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
    const int r = pw_stream_connect(
        stream_, PW_DIRECTION_INPUT, node,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
        params, 1);
    pw_thread_loop_unlock(loop_);
    if (r < 0) {
        *reason = std::string("PipeWire: connecting the stream failed: ") + std::strerror(-r);
        return false;
    }
    return true;
}

// On the PipeWire thread.
void PortalCapture::on_state_changed(pw_stream_state state, const char* error) {
    if (state != PW_STREAM_STATE_ERROR && state != PW_STREAM_STATE_UNCONNECTED) return;
    std::lock_guard<std::mutex> g(mutex_);
    stream_error_ =
        std::string("the screen cast stream ended") + (error ? ": " : "") + (error ? error : "");
    arrived_.notify_all();
}

// On the PipeWire thread: takes the negotiated format and asks for buffers in memory.
void PortalCapture::on_param_changed(uint32_t id, const spa_pod* param) {
    if (!param || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    PortalPixels order = PortalPixels::kBgrx;
    if (spa_format_video_raw_parse(param, &info) < 0 || !to_pixels(info.format, &order) ||
        info.size.width < 1 || info.size.height < 1 ||
        info.size.width > static_cast<uint32_t>(kMaxSide) ||
        info.size.height > static_cast<uint32_t>(kMaxSide)) {
        std::lock_guard<std::mutex> g(mutex_);
        stream_error_ = "the screen cast offered no usable format";
        arrived_.notify_all();
        return;
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        order_ = order;
        stream_width_ = static_cast<int32_t>(info.size.width);
        stream_height_ = static_cast<int32_t>(info.size.height);
        have_format_ = true;
        arrived_.notify_all();
    }
    uint8_t buffer[256];
    spa_pod_builder b;
    spa_pod_builder_init(&b, buffer, sizeof buffer);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    pw_stream_update_params(stream_, params, 1);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

// On the PipeWire thread: converts the newest buffer into latest_.
void PortalCapture::on_process() {
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream_)) {
        if (newest) pw_stream_queue_buffer(stream_, newest);
        newest = b;
    }
    if (!newest) return;
    const spa_buffer* buf = newest->buffer;
    const spa_data* d = buf->n_datas > 0 ? &buf->datas[0] : nullptr;
    if (d && d->data && d->chunk && d->chunk->size > 0 &&
        !(d->chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) {
        std::lock_guard<std::mutex> g(mutex_);
        const int32_t w = stream_width_, h = stream_height_;
        const int32_t stride = d->chunk->stride > 0 ? d->chunk->stride : w * 4;
        const uint32_t offset = d->chunk->offset % d->maxsize;
        const uint64_t needed = offset + static_cast<uint64_t>(stride) * (h - 1) + uint64_t{4} * w;
        if (w > 0 && h > 0 && stride >= w * 4 && needed <= d->maxsize) {
            latest_.resize(static_cast<size_t>(w) * h * 4);
            const uint8_t* in = static_cast<const uint8_t*>(d->data) + offset;
            for (int32_t y = 0; y < h; ++y)
                portal_pixels_to_bgrx(in + static_cast<size_t>(stride) * y, order_, w,
                                      latest_.data() + static_cast<size_t>(w) * 4 * y);
            fresh_ = true;
            arrived_.notify_all();
        }
    }
    pw_stream_queue_buffer(stream_, newest);
}

bool PortalCapture::grab(ScreenImage* image) {
    std::string ignored;
    if (closed(&ignored)) return false;
    std::lock_guard<std::mutex> g(mutex_);
    // A cast whose size changed since the open keeps the opened size: the part that fits.
    if (fresh_) {
        shown_.assign(static_cast<size_t>(width_) * height_ * 4, 0);
        const int32_t w = std::min(width_, stream_width_), h = std::min(height_, stream_height_);
        for (int32_t y = 0; y < h; ++y)
            std::memcpy(shown_.data() + static_cast<size_t>(width_) * 4 * y,
                        latest_.data() + static_cast<size_t>(stream_width_) * 4 * y,
                        static_cast<size_t>(w) * 4);
        fresh_ = false;
    }
    if (shown_.empty()) return false;
    image->pixels = shown_.data();
    image->stride = width_ * 4;
    return true;
}

bool PortalCapture::closed(std::string* reason) {
    bus_.dispatch();
    if (session_closed_) {
        *reason = "the portal closed the screen cast session";
        return true;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (stream_error_.empty()) return false;
    *reason = stream_error_;
    return true;
}

}  // namespace

void portal_pixels_to_bgrx(const uint8_t* in, PortalPixels order, int32_t count, uint8_t* out) {
    const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
    switch (order) {
        case PortalPixels::kBgrx:
            std::memcpy(out, in, n * 4);
            return;
        case PortalPixels::kRgbx:
            for (size_t i = 0; i < n; ++i, in += 4, out += 4) {
                out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 0;
            }
            return;
        case PortalPixels::kXrgb:
            for (size_t i = 0; i < n; ++i, in += 4, out += 4) {
                out[0] = in[3], out[1] = in[2], out[2] = in[1], out[3] = 0;
            }
            return;
        case PortalPixels::kXbgr:
            for (size_t i = 0; i < n; ++i, in += 4, out += 4) {
                out[0] = in[1], out[1] = in[2], out[2] = in[3], out[3] = 0;
            }
            return;
    }
}

ScreenCapture* portal_capture_open(const PortalCastOptions& options, std::string* new_restore_token,
                                   std::string* reason) {
    std::unique_ptr<PortalCapture> capture(new PortalCapture);
    if (!capture->open(options, new_restore_token, reason)) return nullptr;
    return capture.release();
}

ScreenCapture* portal_capture_open_stream(int pipewire_fd, uint32_t node, int32_t fps,
                                          std::string* reason) {
    std::unique_ptr<PortalCapture> capture(new PortalCapture);
    if (!capture->open_stream(pipewire_fd, node, fps, reason)) return nullptr;
    return capture.release();
}
