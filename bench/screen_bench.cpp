// The sharer's capture path on a 1920 x 1080 screen under a private Xvfb that this benchmark
// starts: each stage of one picture (grab through the X backend, stretch, BGRA -> I420, encode
// with the screen settings' defaults) and all of them together; and the processor share of one
// core that the capture loop takes at the default 4 pictures per second while another client
// keeps changing part of the screen (a moving window and a line of "typing"). The share is the
// loop thread's own CPU time; the X server's time for the same grabs is reported beside it.
//
// Run: build/bench/bench/screen_bench  (needs /usr/bin/Xvfb; uses no display of the session)

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/codec.h"
#include "media/screen.h"
#include "platform/screen.h"
#include "platform/tests/xvfb.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;
// The screen settings' defaults.
constexpr int32_t kFps = 4;
constexpr int32_t kBitrate = 4000000;
const EncoderOptions kOptions{1, 1, kFps, 1, 1};

pid_t g_xvfb = -1;  // the private X server, whose processor time is reported

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char buf[1024] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    const char* p = std::strrchr(buf, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime,
                          &stime) != 2)
        return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Draws on the root window from a connection of its own, as the desktop's programs would.
class Painter {
  public:
    Painter() {
        c_ = xcb_connect(nullptr, nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(c_); }

    // A desktop: a gradient background and four windows with lines of dark "text".
    void desktop() {
        uint32_t seed = 7;
        const int32_t band = 32;  // rows per request, well under the plain request limit
        std::vector<uint8_t> rows(size_t(kWidth) * band * 4);
        for (int32_t y0 = 0; y0 < kHeight; y0 += band) {
            for (int32_t dy = 0; dy < band; ++dy) {
                const int32_t y = y0 + dy;
                for (int32_t x = 0; x < kWidth; ++x) {
                    uint8_t* p = &rows[(size_t(dy) * kWidth + x) * 4];
                    const bool window = (x / 480) % 2 != (y / 540) % 2 && x % 480 > 20 &&
                                        x % 480 < 460 && y % 540 > 30 && y % 540 < 520;
                    if (window) {
                        seed = seed * 1664525u + 1013904223u;
                        const bool ink = y % 18 < 12 && x % 480 < 400 && (seed >> 28) < 6;
                        const uint8_t v = ink ? 30 : 250;
                        p[0] = p[1] = p[2] = v;
                    } else {
                        p[0] = uint8_t(120 + y / 12);
                        p[1] = uint8_t(60 + x / 16);
                        p[2] = uint8_t(40);
                    }
                    p[3] = 0;
                }
            }
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, gc_, kWidth, band, 0,
                          int16_t(y0), 0, screen_->root_depth, uint32_t(rows.size()), rows.data());
        }
        sync();
    }

    // One step of activity: a window moved by 8 pixels and one more character "typed".
    void step(int n) {
        fill(0x606060, 200 + (n - 1) * 8, 600, 320, 200);
        fill(0x3050a0, 200 + n * 8, 600, 320, 200);
        fill(0x202020, 520 + (n % 40) * 10, 80, 8, 12);
        sync();
    }

  private:
    void fill(uint32_t colour, int x, int y, int w, int h) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &colour);
        xcb_rectangle_t r{int16_t(x % 1500), int16_t(y), uint16_t(w), uint16_t(h)};
        xcb_poly_fill_rectangle(c_, screen_->root, gc_, 1, &r);
    }
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t* c_;
    xcb_screen_t* screen_;
    xcb_gcontext_t gc_;
};

struct Capture {
    Capture() {
        std::string reason;
        capture.reset(x11_capture_open(nullptr, &reason));
        if (!capture) std::fprintf(stderr, "capture: %s\n", reason.c_str());
    }
    std::unique_ptr<ScreenCapture> capture;
};

const size_t kPixels = size_t(kWidth) * kHeight;

void BM_ScreenGrab(benchmark::State& state) {
    Capture c;
    if (!c.capture) return state.SkipWithError("no capture");
    ScreenImage image{};
    for (auto _ : state) {
        if (!c.capture->grab(&image)) return state.SkipWithError("grab failed");
        benchmark::DoNotOptimize(image.pixels);
    }
}

void BM_ScreenStretchTo1280x720(benchmark::State& state) {
    Capture c;
    ScreenImage image{};
    if (!c.capture || !c.capture->grab(&image)) return state.SkipWithError("no capture");
    std::vector<uint8_t> out(1280 * 720 * 4);
    for (auto _ : state) {
        screen_stretch(image.pixels, image.stride, kWidth, kHeight, out.data(), 1280, 720);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_ScreenConvert(benchmark::State& state) {
    Capture c;
    ScreenImage image{};
    if (!c.capture || !c.capture->grab(&image)) return state.SkipWithError("no capture");
    std::vector<uint8_t> i420(kPixels * 3 / 2);
    for (auto _ : state) {
        bgra_to_i420(image.pixels, kWidth, kHeight, i420.data());
        benchmark::DoNotOptimize(i420.data());
    }
}

// Everything the capture thread does with one picture before the send, at the encode size of
// the default settings (the screen's own).
struct Path {
    Path() : encoder(codec_open(true, kWidth, kHeight, kFps, kBitrate, &kOptions)) {}
    ~Path() { codec_close(encoder); }
    bool picture(ScreenCapture* capture) {
        ScreenImage image{};
        if (!capture->grab(&image)) return false;
        const uint8_t* bgra = image.pixels;
        if (image.stride != kWidth * 4) {
            screen_stretch(image.pixels, image.stride, kWidth, kHeight, stretched.data(), kWidth,
                           kHeight);
            bgra = stretched.data();
        }
        sum = screen_capture_sum(bgra, kWidth * 4, kWidth, kHeight);
        bgra_to_i420(bgra, kWidth, kHeight, i420.data());
        const uint8_t* out = nullptr;
        int32_t length = 0;
        bool keyframe = false;
        const bool ok = codec_encode_frame(encoder, i420.data(), &out, &length, &keyframe);
        bytes += ok ? length : 0;
        keyframes += ok && keyframe;
        return ok;
    }
    VideoCodec* encoder;
    std::vector<uint8_t> stretched = std::vector<uint8_t>(kPixels * 4);
    std::vector<uint8_t> i420 = std::vector<uint8_t>(kPixels * 3 / 2);
    int32_t sum = 0;
    int64_t bytes = 0;
    int64_t keyframes = 0;
};

// Argument: 0 a still screen, 1 a screen that changes between pictures (the painter's time is
// paused out of the figure).
void BM_ScreenPicture(benchmark::State& state) {
    Capture c;
    Path path;
    if (!c.capture || !path.encoder) return state.SkipWithError("no capture or no encoder");
    Painter painter;
    int n = 0;
    for (auto _ : state) {
        if (state.range(0)) {
            state.PauseTiming();
            painter.step(++n);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(path.picture(c.capture.get()));
    }
    state.counters["keyframes"] = double(path.keyframes);
    state.counters["kbit_per_s_at_4"] =
        benchmark::Counter(double(path.bytes) * 8 * kFps / 1000 / double(state.iterations()));
}

// The capture loop for some seconds of real time at 4 pictures per second, paced as the capture
// thread paces it (a 10 ms poll), with the screen changing between pictures.
void BM_ScreenShareAt4Fps(benchmark::State& state) {
    Capture c;
    Path path;
    if (!c.capture || !path.encoder) return state.SkipWithError("no capture or no encoder");
    for (auto _ : state) {
        std::atomic<bool> painting{true};
        std::thread painter_thread([&painting] {
            Painter painter;
            for (int n = 1; painting; ++n) {
                painter.step(n);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = thread_cpu_seconds();
        const double server_begin = process_cpu_seconds(g_xvfb);
        uint64_t due = 0;
        int pictures = 0;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now - begin >= std::chrono::seconds(state.range(0))) break;
            const uint64_t ms = uint64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count());
            if (ms < due) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            due = ms + 1000 / kFps;
            pictures += path.picture(c.capture.get());
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = thread_cpu_seconds() - cpu_begin;
        const double server = process_cpu_seconds(g_xvfb) - server_begin;
        painting = false;
        painter_thread.join();
        state.SetIterationTime(wall);
        state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
        state.counters["ms_per_picture"] = 1000.0 * cpu / std::max(pictures, 1);
        state.counters["pictures"] = pictures;
        state.counters["xserver_cpu_percent"] = 100.0 * server / wall;
    }
}

}  // namespace

BENCHMARK(BM_ScreenGrab)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenStretchTo1280x720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenConvert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenShareAt4Fps)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Xvfb xvfb(kWidth, kHeight);
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "screen_bench: Xvfb did not start\n");
        return 1;
    }
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    g_xvfb = xvfb.pid();
    {
        Painter painter;
        painter.desktop();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
