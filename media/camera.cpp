// The camera thread of video calls and the settings window's camera lists, over whichever capture
// devices are installed: the size choice, pacing, preview, rotation into portrait, conversion,
// encoding and the type-1 and type-2 packets; plus the test pattern device.
#include "media/camera.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "calls/call_state.h"
#include "core/app_state.h"
#include "core/bytes.h"
#include "core/events.h"
#include "core/log.h"
#include "core/util.h"
#include "media/codec.h"
#include "media/stream.h"

namespace {

// Runs one call's camera from device choice to sent packets, and supplies the camera and size
// lists the settings window shows. run_camera copies the settings under the app lock, opens a
// source from camera_devices(), picks the nearest usable size, starts it, opens a portrait encoder
// and sends one config packet with the parameter sets. After that, each picture that passes the
// pacing check is copied, published for preview, turned a quarter, converted to I420, encoded and
// sent as a frame packet. Capture owns every resource, so its destructor undoes each way out,
// including the call's reference in call->camera. MediaSource's eventfd lets shutdown from another
// thread wake a waiting read; the test pattern device and a settable clock stand in for hardware
// and time.
constexpr int32_t kMaxCaptureWidth = 1920;
constexpr int32_t kMaxCaptureHeight = 1080;
// Config packet: type byte, then height and width as big-endian 32-bit values, so 1 + 4 + 4 bytes
// come before the parameter sets.
constexpr uint32_t kConfigHeaderBytes = 9;
// Frame packet: type byte, 64-bit timestamp and 32-bit keyframe flag, 1 + 8 + 4 bytes before the
// encoded data.
constexpr uint32_t kFrameHeaderBytes = 13;

std::atomic<CameraDevices*> g_devices{nullptr};
// Null means tick_ms; camera_set_clock replaces it.
std::atomic<uint64_t (*)()> g_clock{nullptr};

uint64_t camera_now() {
    uint64_t (*clock)() = g_clock.load();
    return clock ? clock() : tick_ms();
}

// Rejects odd sides and anything above 1920 x 1080; choose_capture_size, fill_resolution_list and
// run_camera all filter sizes through this.
bool usable_size(const CameraSize& s) {
    return s.width >= 1 && s.height >= 1 && s.width <= kMaxCaptureWidth &&
           s.height <= kMaxCaptureHeight && s.width % 2 == 0 && s.height % 2 == 0;
}

// Null instead of an exception on allocation failure, which callers turn into kCameraOutOfMemory.
std::unique_ptr<uint8_t[]> new_bytes(size_t n) {
    return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[n]);
}

// ---- The test pattern ----------------------------------------------------------------------

constexpr int32_t kPatternFps = 30;
const CameraSize kPatternMin{16, 16};
const CameraSize kPatternMax{kMaxCaptureWidth, kMaxCaptureHeight};

class TestPatternSource : public MediaSource {
  public:
    std::vector<CameraSize> native_sizes(int32_t want_width, int32_t want_height) override {
        std::vector<CameraSize> sizes;
        add_camera_size_range(&sizes, kPatternMin, kPatternMax, {2, 2}, want_width, want_height);
        return sizes;
    }

    // Accepts the asked size only if it is at least 16 x 16 and usable, and delivers exactly that
    // size; due_ starts at now, so the first read returns a picture at once.
    uint32_t start(int32_t width, int32_t height, int32_t* out_width,
                   int32_t* out_height) override {
        if (width < kPatternMin.width || height < kPatternMin.height ||
            !usable_size({width, height}))
            return kCameraNoFormat;
        pixels_ = new_bytes(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        if (!pixels_) return kCameraOutOfMemory;
        width_ = *out_width = width;
        height_ = *out_height = height;
        due_ = std::chrono::steady_clock::now();
        return 0;
    }

    // Paces pictures at kPatternFps, one every 1000000 / 30 = 33333 us. Before the due time it
    // waits with fd -1, so only the wake descriptor is polled and the wait acts as an
    // interruptible sleep; rounding up keeps it from waking just short of due_.
    CameraRead read(CameraPicture* picture, uint32_t* error) override {
        if (!pixels_) {
            *error = kCameraFail;
            return CameraRead::kError;
        }
        auto now = std::chrono::steady_clock::now();
        if (now < due_) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(due_ - now).count();
            Wait w = wait(-1, static_cast<int>(ms));
            if (w == Wait::kShutDown || w == Wait::kFailed) {
                *error = kCameraShutDown;
                return CameraRead::kError;
            }
            now = std::chrono::steady_clock::now();
        }
        if (is_shut_down()) {
            *error = kCameraShutDown;
            return CameraRead::kError;
        }
        // A camera that fell behind (a stalled reader) does not deliver a burst afterwards.
        due_ += std::chrono::microseconds(1000000 / kPatternFps);
        // A reader that comes back late restarts the schedule from now instead of catching up:
        // after a 200 ms stall the next picture is due at once, not six back to back.
        if (due_ < now) due_ = now;
        // counter_ drives both the bar shift and the number drawn in the corner.
        draw_test_pattern(pixels_.get(), width_, height_, counter_++);
        picture->data = pixels_.get();
        picture->length = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
        picture->stride = width_ * 4;
        return CameraRead::kPicture;
    }

  private:
    std::unique_ptr<uint8_t[]> pixels_;
    int32_t width_ = 0;
    int32_t height_ = 0;
    uint32_t counter_ = 0;
    std::chrono::steady_clock::time_point due_;
};

class TestPatternDevices : public CameraDevices {
  public:
    std::vector<std::string> names() override { return {"Test pattern"}; }
    // Only index 0 exists; any other index fails with kCameraBadIndex.
    MediaSource* open(int32_t index, uint32_t* error) override {
        if (index != 0) {
            *error = kCameraBadIndex;
            return nullptr;
        }
        MediaSource* source = new (std::nothrow) TestPatternSource;
        if (!source) *error = kCameraOutOfMemory;
        return source;
    }
};

// 3 x 5 digit glyphs, one row per 3 bits (most significant bit leftmost).
const uint8_t kDigitRows[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7},
};

// Clips the rectangle to the picture, so a rectangle partly or wholly outside it draws only its
// inside part or nothing.
void fill_rect(uint8_t* bgrx, int32_t width, int32_t height, int32_t x0, int32_t y0, int32_t w,
               int32_t h, uint32_t colour) {
    for (int32_t y = std::max(y0, 0); y < std::min(y0 + h, height); ++y) {
        uint8_t* row = bgrx + (static_cast<size_t>(y) * width) * 4;
        for (int32_t x = std::max(x0, 0); x < std::min(x0 + w, width); ++x)
            std::memcpy(row + static_cast<size_t>(x) * 4, &colour, 4);
    }
}

// ---- The camera thread ---------------------------------------------------------------------

// Everything one call's camera holds; the destructor is the clean-up of every way out.
struct Capture {
    explicit Capture(CallState* c) : call(c) {}
    // The encoder closes first. The call's reference is taken back only if call->camera still
    // holds this source, and it is released after the lock is left. Then this thread's own
    // reference: shutdown before release.
    ~Capture() {
        codec_close(encoder);
        MediaSource* stored = nullptr;
        {
            AppLock g(g_app.lock);
            if (call->camera == source) {
                stored = call->camera;
                call->camera = nullptr;
            }
        }
        if (stored) stored->release();  // the call's reference
        if (source) {
            source->shutdown();
            source->release();
        }
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    CallState* call;
    MediaSource* source = nullptr;
    VideoCodec* encoder = nullptr;
    std::unique_ptr<uint8_t[]> copy;
    std::unique_ptr<uint8_t[]> i420;
    std::unique_ptr<uint8_t[]> packet;
};

// Runs the camera until the call or the application stops; 0 for a quiet end, else the result
// code to report.
uint32_t run_camera(Capture* cap) EXCLUDES(g_app.lock) {
    CallState* call = cap->call;
    int32_t index, want_width, want_height, fps, bitrate;
    {
        AppLock g(g_app.lock);
        index = g_app.settings.camera;
        want_width = g_app.settings.width;
        want_height = g_app.settings.height;
        fps = g_app.settings.fps;
        bitrate = g_app.settings.bitrate;
    }
    fps = std::max(fps, 1);

    uint32_t error = 0;
    cap->source = camera_devices()->open(index, &error);
    // A device may fail without setting error; kCameraFail is reported then.
    if (!cap->source) return error ? error : kCameraFail;
    {
        // The call holds its own reference, so that camera_abort can shut the source down while
        // this thread still uses it.
        AppLock g(g_app.lock);
        // Published only after add_ref, so the call's pointer always carries its own reference.
        cap->source->add_ref();
        call->camera = cap->source;
    }

    const std::vector<CameraSize> sizes = cap->source->native_sizes(want_width, want_height);
    const int chosen = choose_capture_size(sizes, want_width, want_height);
    // -1 means no listed size was usable.
    if (chosen < 0) return kCameraNoFormat;
    int32_t width = 0, height = 0;
    error = cap->source->start(sizes[chosen].width, sizes[chosen].height, &width, &height);
    if (error) return error;
    // start reports the size it really delivers, which is checked again before buffers are sized
    // from it.
    if (!usable_size({width, height})) return kCameraNoFormat;

    // The stream is portrait: the encoder gets the picture turned a quarter.
    cap->encoder = codec_open(true, height, width, fps, bitrate, nullptr);
    if (!cap->encoder) return kCameraFail;

    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    // I420 takes 1.5 bytes per pixel (a full luma plane and two quarter chroma planes): 640 x 480
    // needs 460800 bytes, against 1228800 for the 4-byte copy.
    cap->i420 = new_bytes(pixels * 3 / 2);
    cap->copy = new_bytes(pixels * 4);
    cap->packet = new_bytes(kMaxMediaMessage);
    if (!cap->i420 || !cap->copy || !cap->packet) return kCameraOutOfMemory;
    uint8_t* packet = cap->packet.get();

    const uint8_t* out = nullptr;
    int32_t length = 0;
    // The parameter sets must fit in kMaxMediaMessage after the 9-byte header.
    if (!codec_encode_parameter_sets(cap->encoder, &out, &length) || length < 1 ||
        static_cast<uint32_t>(length) > kMaxMediaMessage - kConfigHeaderBytes)
        return kCameraFail;
    packet[0] = kPacketVideoConfig;
    // Height goes first as the portrait stream's width: a 640 x 480 camera announces 480 wide and
    // 640 tall.
    store_be32(packet + 1, static_cast<uint32_t>(height));
    store_be32(packet + 5, static_cast<uint32_t>(width));
    std::memcpy(packet + kConfigHeaderBytes, out, static_cast<size_t>(length));
    // A failed send ends the call, so this counts as a quiet end and returns 0.
    if (!media_send(call, packet, kConfigHeaderBytes + static_cast<size_t>(length))) return 0;

    log_event("CAMERA", "width=%d height=%d targetFPS=%d bitrate=%d", width, height, fps, bitrate);

    // 0 lets the first picture through.
    uint64_t due = 0;
    while (g_app.running.load() && !call->ended.load()) {
        CameraPicture picture{};
        switch (cap->source->read(&picture, &error)) {
            case CameraRead::kError:
                return error ? error : kCameraFail;
            case CameraRead::kEndOfStream:
                return 0;
            case CameraRead::kNoPicture:
                continue;
            case CameraRead::kPicture:
                break;
        }
        // The camera runs at its own rate; pictures beyond the target rate are dropped before
        // any work is spent on them.
        const uint64_t now = camera_now();
        // With fps 15 the step is 66 ms: a picture at 1000 ms sets due to 1066, and pictures
        // before that are dropped. Integer division makes fps 30 a 33 ms step, slightly above the
        // target rate.
        if (now < due) continue;
        due = now + static_cast<uint64_t>(1000 / fps);

        // The stride's magnitude covers bottom-up pictures; a picture with short rows or fewer
        // than height rows of data is skipped without an error.
        const size_t row_bytes = static_cast<size_t>(std::abs(picture.stride));
        if (!picture.data || row_bytes < static_cast<size_t>(width) * 4 ||
            picture.length < row_bytes * static_cast<size_t>(height))
            continue;
        // The copy is always top-down with rows of exactly width * 4 bytes, whatever the source's
        // stride.
        copy_picture(picture, width, height, cap->copy.get());
        publish_frame(cap->copy.get(), width, height, 1);

        // Allocated per picture and freed right after conversion; a failed allocation ends the
        // camera.
        std::unique_ptr<uint8_t[]> rotated = new_bytes(pixels * 4);
        if (!rotated) return kCameraOutOfMemory;
        rotate_quarter_ccw(cap->copy.get(), width, height, rotated.get());
        // After the turn the picture is height wide and width tall, matching the encoder.
        bgra_to_i420(rotated.get(), height, width, cap->i420.get());
        rotated.reset();

        bool keyframe = false;
        if (codec_encode_frame(cap->encoder, cap->i420.get(), &out, &length, &keyframe)) {
            packet[0] = kPacketVideoFrame;
            // The clock's milliseconds times 1000 give the timestamp in microseconds.
            store_be64(packet + 1, camera_now() * 1000);
            store_be32(packet + 9, keyframe ? 1 : 0);
            std::memcpy(packet + kFrameHeaderBytes, out, static_cast<size_t>(length));
            // A failed send ends the call, and with it this loop.
            media_send(call, packet, kFrameHeaderBytes + static_cast<size_t>(length));
        }
    }
    return 0;
}

}  // namespace

// Builds the list for a device that accepts a stepped range: the candidates are min, max, the
// wanted size and seven common sizes, kept only if inside the range and on the step grid counted
// from min. With min 16 x 16 and step 2, 640 x 480 fits and 641 x 480 does not. A step below 1
// counts as 1.
void add_camera_size_range(std::vector<CameraSize>* out, const CameraSize& min,
                           const CameraSize& max, const CameraSize& step, int32_t want_width,
                           int32_t want_height) {
    static const CameraSize kCommon[] = {{160, 120}, {320, 240},  {640, 360},  {640, 480},
                                         {800, 600}, {1280, 720}, {1920, 1080}};
    auto fits = [&](const CameraSize& s) {
        return s.width >= min.width && s.width <= max.width && s.height >= min.height &&
               s.height <= max.height && (s.width - min.width) % std::max(step.width, 1) == 0 &&
               (s.height - min.height) % std::max(step.height, 1) == 0;
    };
    std::vector<CameraSize> sizes{min, max, {want_width, want_height}};
    sizes.insert(sizes.end(), std::begin(kCommon), std::end(kCommon));
    // Ordered by area, then width; equal area and width mean equal height, so duplicates end up
    // adjacent and the check against last removes them.
    std::sort(sizes.begin(), sizes.end(), [](const CameraSize& a, const CameraSize& b) {
        int64_t area_a = int64_t{a.width} * a.height, area_b = int64_t{b.width} * b.height;
        return area_a != area_b ? area_a < area_b : a.width < b.width;
    });
    const CameraSize* last = nullptr;
    for (const CameraSize& s : sizes) {
        if (!fits(s) || (last && last->width == s.width && last->height == s.height)) continue;
        out->push_back(s);
        last = &s;
    }
}

// Keeps errno's low 16 bits under a fixed high half: errno 16 gives 0x80070010.
uint32_t camera_error_from_errno(int error) {
    return 0x80070000u | (static_cast<uint32_t>(error) & 0xFFFFu);
}

// The eventfd is non-blocking; when it cannot be made, shutdown only sets the flag, which wait
// checks before and after each poll.
MediaSource::MediaSource() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

MediaSource::~MediaSource() = default;

void MediaSource::shutdown() {
    shut_down_.store(true);
    if (wake_.valid()) {
        uint64_t one = 1;
        // The counter only grows, so the descriptor stays readable: a read that starts waiting
        // after the shutdown returns at once too.
        (void)!::write(wake_.get(), &one, sizeof one);
    }
}

// fetch_sub returns the count before the decrement, so only the holder of the last reference
// deletes.
void MediaSource::release() {
    if (refs_.fetch_sub(1) == 1) delete this;
}

// With fd below 0 only the wake descriptor is polled. Shutdown takes precedence over readiness, an
// interrupted poll is retried with the full timeout, and an error or invalid descriptor on fd
// counts as failure.
MediaSource::Wait MediaSource::wait(int fd, int timeout_ms) {
    if (shut_down_.load()) return Wait::kShutDown;
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {fd, POLLIN, 0}};
    const nfds_t count = fd >= 0 ? 2 : 1;
    for (;;) {
        int n = poll(fds, count, timeout_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::kFailed;
        if (shut_down_.load() || (fds[0].revents & POLLIN)) return Wait::kShutDown;
        if (n == 0) return Wait::kTimeOut;
        if (fds[1].revents & (POLLERR | POLLNVAL)) return Wait::kFailed;
        return Wait::kReady;
    }
}

CameraDevices* camera_test_pattern_devices() {
    static TestPatternDevices devices;
    return &devices;
}

void camera_set_devices(CameraDevices* devices) {
    g_devices.store(devices);
}

CameraDevices* camera_devices() {
    CameraDevices* devices = g_devices.load();
    return devices ? devices : camera_v4l2_devices();
}

void camera_set_clock(uint64_t (*clock)()) {
    g_clock.store(clock);
}

// Picks the usable size with the smallest sum of width and height differences; the first wins a
// tie. Wanting 640 x 480, 640 x 360 scores 120 and 800 x 600 scores 280.
int choose_capture_size(const std::vector<CameraSize>& sizes, int32_t want_width,
                        int32_t want_height) {
    int best = -1;
    int64_t best_distance = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        if (!usable_size(sizes[i])) continue;
        int64_t distance = std::llabs(int64_t{sizes[i].width} - want_width) +
                           std::llabs(int64_t{sizes[i].height} - want_height);
        if (best < 0 || distance < best_distance) {
            best = static_cast<int>(i);
            best_distance = distance;
        }
    }
    return best;
}

// The caller guarantees data holds height rows of at least width * 4 bytes.
void copy_picture(const CameraPicture& picture, int32_t width, int32_t height, uint8_t* dst) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    const ptrdiff_t stride = picture.stride;
    const uint8_t* row = picture.data;
    // Bottom-up pictures start at their last row in memory.
    if (stride < 0) row += static_cast<ptrdiff_t>(height - 1) * -stride;
    for (int32_t y = 0; y < height; ++y, row += stride)
        std::memcpy(dst + static_cast<size_t>(y) * row_bytes, row, row_bytes);
}

// Source pixel (x, y) lands in output row width - 1 - x, column y, in a picture height pixels
// wide: the source's left column becomes the bottom row.
void rotate_quarter_ccw(const uint8_t* src, int32_t width, int32_t height, uint8_t* dst) {
    // In tiles, so that both the rows read and the rows written stay in the cache.
    constexpr int32_t kTile = 16;
    for (int32_t y0 = 0; y0 < height; y0 += kTile) {
        const int32_t y1 = std::min(y0 + kTile, height);
        for (int32_t x0 = 0; x0 < width; x0 += kTile) {
            const int32_t x1 = std::min(x0 + kTile, width);
            for (int32_t x = x0; x < x1; ++x) {
                uint8_t* out = dst + (static_cast<size_t>(width - 1 - x) * height + y0) * 4;
                const uint8_t* in = src + (static_cast<size_t>(y0) * width + x) * 4;
                for (int32_t y = y0; y < y1; ++y, out += 4, in += static_cast<size_t>(width) * 4)
                    std::memcpy(out, in, 4);
            }
        }
    }
}

void draw_test_pattern(uint8_t* bgrx, int32_t width, int32_t height, uint32_t counter) {
    // Eight bars (white, yellow, cyan, green, magenta, red, blue, black) that move left by
    // four pixels per picture, so that a viewer sees motion as well as colour.
    static const uint32_t kBars[8] = {0xFFBFBFBF, 0xFF00BFBF, 0xFFBFBF00, 0xFF00BF00,
                                      0xFFBF00BF, 0xFF0000BF, 0xFFBF0000, 0xFF000000};
    if (width < 1 || height < 1) return;
    // The offset wraps at the width, and (x + shift) * 8 / width maps each column to a bar 0 to 7.
    const int32_t shift = static_cast<int32_t>((counter * 4u) % static_cast<uint32_t>(width));
    uint8_t* first = bgrx;
    for (int32_t x = 0; x < width; ++x) {
        const int32_t bar = static_cast<int32_t>(((x + shift) % width) * int64_t{8} / width);
        std::memcpy(first + static_cast<size_t>(x) * 4, &kBars[bar], 4);
    }
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    // Every row copies the first, so the bars are vertical.
    for (int32_t y = 1; y < height; ++y) std::memcpy(bgrx + y * row_bytes, first, row_bytes);

    // The picture number, white on black in the top-left corner.
    char digits[16];
    std::snprintf(digits, sizeof digits, "%u", counter);
    // At 1080 rows one glyph cell is 18 pixels. Each digit takes 3 cells plus a 1-cell gap, and
    // the black box adds a 1-cell border: 5 digits give a box of 21 by 7 cells.
    const int32_t scale = std::max(1, height / 60);
    const int32_t count = static_cast<int32_t>(std::strlen(digits));
    fill_rect(bgrx, width, height, 0, 0, (count * 4 + 1) * scale, 7 * scale, 0xFF000000);
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* glyph = kDigitRows[digits[i] - '0'];
        for (int32_t gy = 0; gy < 5; ++gy)
            for (int32_t gx = 0; gx < 3; ++gx)
                if (glyph[gy] & (4 >> gx))
                    fill_rect(bgrx, width, height, (1 + i * 4 + gx) * scale, (1 + gy) * scale,
                              scale, scale, 0xFFFFFFFF);
    }
}

void camera_thread(CallState* call) {
    uint32_t error = 0;
    {
        Capture capture(call);
        // The inner scope destroys the Capture, releasing the source and encoder, before any
        // failure is reported.
        error = run_camera(&capture);
    }
    // A source shut down by the call's own teardown fails its read: that is no camera fault.
    if (error && !call->ended.load()) {
        log_event("CAMERA_ERROR", "HRESULT=0x%08lx", static_cast<unsigned long>(error));
        post_status(kCameraUnavailable);
    }
}

std::vector<std::string> fill_camera_list(int32_t* selected) {
    std::vector<std::string> names = camera_devices()->names();
    int32_t index;
    {
        AppLock g(g_app.lock);
        index = g_app.settings.camera;
    }
    *selected = index >= 0 && static_cast<size_t>(index) < names.size() ? index : 0;
    return names;
}

// Opens the device only long enough to list its sizes. Entries with the same text appear once;
// each value packs width into the low 16 bits and height above, so 640 x 480 is 640 + 480 * 65536.
// A device that fails or lists nothing gets a single 320 x 240 entry.
std::vector<ResolutionEntry> fill_resolution_list(int32_t device, int32_t* selected) {
    int32_t want_width, want_height;
    {
        AppLock g(g_app.lock);
        want_width = g_app.settings.width;
        want_height = g_app.settings.height;
    }
    std::vector<ResolutionEntry> list;
    uint32_t error = 0;
    if (MediaSource* source = camera_devices()->open(device, &error)) {
        for (const CameraSize& s : source->native_sizes(want_width, want_height)) {
            if (!usable_size(s)) continue;
            char text[32];
            std::snprintf(text, sizeof text, "%d x %d", s.width, s.height);
            if (std::none_of(list.begin(), list.end(),
                             [&](const ResolutionEntry& e) { return e.text == text; }))
                list.push_back({text, static_cast<uint32_t>(s.width) +
                                          static_cast<uint32_t>(s.height) * 65536u});
        }
        source->shutdown();
        source->release();
    }
    if (list.empty()) list.push_back({"320 x 240", 320u + 240u * 65536u});
    char current[32];
    std::snprintf(current, sizeof current, "%d x %d", want_width, want_height);
    *selected = 0;
    // The last entry matching the saved size is selected, else the first.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].text == current) *selected = static_cast<int32_t>(i);
    return list;
}
