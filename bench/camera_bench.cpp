// The camera path of a video call at 640 x 480 through the system's H.264 library: each stage of
// one picture (copy out of the capture buffer, quarter turn, BGRA -> I420, encode) and all of them
// together; and the processor share of one core that the camera loop takes when the test pattern
// delivers 30 pictures per second and the call's 15 are used (everything but the send).

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/camera.h"
#include "media/codec.h"
#include "media/session.h"

namespace {

constexpr int32_t kWidth = 640;
constexpr int32_t kHeight = 480;
constexpr int32_t kFps = 15;
constexpr int32_t kBitrate = 4000000;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Camera buffers, one per phase so that the encoder sees motion: the test pattern (flat bars,
// cheap to encode), or camera-like content (gradients, a moving edge and sensor noise).
struct Pictures {
    explicit Pictures(bool camera_like = false) {
        uint32_t seed = 12345;
        for (uint32_t i = 0; i < 30; ++i) {
            frames.emplace_back(size_t(kWidth) * kHeight * 4);
            uint8_t* f = frames.back().data();
            if (!camera_like) {
                draw_test_pattern(f, kWidth, kHeight, i);
                continue;
            }
            for (int32_t y = 0; y < kHeight; ++y)
                for (int32_t x = 0; x < kWidth; ++x, f += 4) {
                    seed = seed * 1664525u + 1013904223u;
                    const int noise = int(seed >> 28) - 8;
                    const int edge = (x + int(i) * 6) % 200 < 100 ? 40 : 0;
                    f[0] = uint8_t(std::clamp(60 + x / 5 + edge + noise, 0, 255));
                    f[1] = uint8_t(std::clamp(80 + y / 4 + noise, 0, 255));
                    f[2] = uint8_t(std::clamp(120 + (x + y) / 8 - edge + noise, 0, 255));
                    f[3] = 255;
                }
        }
    }
    CameraPicture at(size_t i) const {
        const auto& f = frames[i % frames.size()];
        return CameraPicture{f.data(), f.size(), kWidth * 4};
    }
    std::vector<std::vector<uint8_t>> frames;
};

const size_t kPixels = size_t(kWidth) * kHeight;

void BM_CameraCopy(benchmark::State& state) {
    Pictures pictures;
    std::vector<uint8_t> copy(kPixels * 4);
    size_t n = 0;
    for (auto _ : state) {
        copy_picture(pictures.at(n++), kWidth, kHeight, copy.data());
        benchmark::DoNotOptimize(copy.data());
    }
}

void BM_CameraRotate(benchmark::State& state) {
    Pictures pictures;
    size_t n = 0;
    for (auto _ : state) {
        // Allocated per picture, as the camera thread does.
        std::unique_ptr<uint8_t[]> rotated(new uint8_t[kPixels * 4]);
        rotate_quarter_ccw(pictures.at(n++).data, kWidth, kHeight, rotated.get());
        benchmark::DoNotOptimize(rotated.get());
    }
}

void BM_CameraConvert(benchmark::State& state) {
    Pictures pictures;
    std::vector<uint8_t> i420(kPixels * 3 / 2);
    size_t n = 0;
    for (auto _ : state) {
        bgra_to_i420(pictures.at(n++).data, kHeight, kWidth, i420.data());
        benchmark::DoNotOptimize(i420.data());
    }
}

// One picture through everything the camera thread does with it before the send.
struct Path {
    Path() : encoder(codec_open(true, kHeight, kWidth, kFps, kBitrate, nullptr)) {}
    ~Path() { codec_close(encoder); }
    bool picture(const CameraPicture& p) {
        copy_picture(p, kWidth, kHeight, copy.data());
        std::unique_ptr<uint8_t[]> rotated(new uint8_t[kPixels * 4]);
        rotate_quarter_ccw(copy.data(), kWidth, kHeight, rotated.get());
        bgra_to_i420(rotated.get(), kHeight, kWidth, i420.data());
        const uint8_t* out = nullptr;
        int32_t length = 0;
        bool keyframe = false;
        bool ok = codec_encode_frame(encoder, i420.data(), &out, &length, &keyframe);
        bytes += ok ? length : 0;
        return ok;
    }
    VideoCodec* encoder;
    std::vector<uint8_t> copy = std::vector<uint8_t>(kPixels * 4);
    std::vector<uint8_t> i420 = std::vector<uint8_t>(kPixels * 3 / 2);
    int64_t bytes = 0;
};

void BM_CameraEncode(benchmark::State& state) {
    Path path;
    if (!path.encoder) {
        state.SkipWithError("the system's H.264 library could not be opened");
        return;
    }
    Pictures pictures(state.range(0) != 0);
    std::vector<std::vector<uint8_t>> i420(pictures.frames.size(),
                                           std::vector<uint8_t>(kPixels * 3 / 2));
    for (size_t i = 0; i < i420.size(); ++i) {
        rotate_quarter_ccw(pictures.frames[i].data(), kWidth, kHeight, path.copy.data());
        bgra_to_i420(path.copy.data(), kHeight, kWidth, i420[i].data());
    }
    size_t n = 0;
    for (auto _ : state) {
        const uint8_t* out = nullptr;
        int32_t length = 0;
        bool keyframe = false;
        codec_encode_frame(path.encoder, i420[n++ % i420.size()].data(), &out, &length, &keyframe);
        benchmark::DoNotOptimize(out);
    }
}

void BM_CameraPicture(benchmark::State& state) {
    Path path;
    if (!path.encoder) {
        state.SkipWithError("the system's H.264 library could not be opened");
        return;
    }
    Pictures pictures(state.range(0) != 0);
    size_t n = 0;
    for (auto _ : state) benchmark::DoNotOptimize(path.picture(pictures.at(n++)));
    state.counters["kbit_per_s_at_15"] =
        benchmark::Counter(double(path.bytes) * 8 * kFps / 1000 / double(state.iterations()));
}

// The camera loop for a few seconds of real time: the test pattern device at its 30 pictures per
// second, thinned to 15, each used one copied, shown (frame slot 1), turned, converted and encoded.
void BM_CameraShareAt15Fps(benchmark::State& state) {
    Path path;
    if (!path.encoder) {
        state.SkipWithError("the system's H.264 library could not be opened");
        return;
    }
    for (auto _ : state) {
        uint32_t error = 0;
        MediaSource* source = camera_test_pattern_devices()->open(0, &error);
        int32_t width = 0, height = 0;
        if (!source || source->start(kWidth, kHeight, &width, &height) != 0) {
            state.SkipWithError("the test pattern did not start");
            if (source) source->release();
            return;
        }
        const auto begin = std::chrono::steady_clock::now();
        const double cpu_begin = thread_cpu_seconds();
        uint64_t due = 0;
        int used = 0, read = 0;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now - begin >= std::chrono::seconds(state.range(0))) break;
            CameraPicture p{};
            if (source->read(&p, &error) != CameraRead::kPicture) break;
            ++read;
            const uint64_t ms = uint64_t(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count());
            if (ms < due) continue;
            due = ms + 1000 / kFps;
            path.picture(p);
            publish_frame(path.copy.data(), kWidth, kHeight, 1);
            ++used;
        }
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const double cpu = thread_cpu_seconds() - cpu_begin;
        source->shutdown();
        source->release();
        state.SetIterationTime(wall);
        state.counters["cpu_share_percent"] = 100.0 * cpu / wall;
        state.counters["pictures_read"] = read;
        state.counters["pictures_used"] = used;
    }
}

}  // namespace

BENCHMARK(BM_CameraCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraRotate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraConvert)->Unit(benchmark::kMillisecond);
// Argument: 0 the test pattern, 1 camera-like content.
BENCHMARK(BM_CameraEncode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraPicture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraShareAt15Fps)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
