// The colour conversions against libyuv's (ARGBToI420, I420ToARGB: libyuv's ARGB is our BGRA byte
// order) at the screen size 1920 x 1080 and the portrait camera size 480 x 640, and one picture
// encoded and decoded through the system's H.264 library with the default screen and camera
// settings. libyuv averages each 2 x 2 block for chroma and uses its own rounding, so the
// comparison is of time only.

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "media/codec.h"

namespace {

// A picture with both smooth areas and sharp edges; phase moves its content between pictures.
std::vector<uint8_t> make_bgra(int width, int height, int phase) {
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
            const int xs = x + phase * 8;
            const bool stroke = (y % 24 >= 6 && y % 24 < 18) && ((xs / 3 + y / 24) % 5 == 0);
            p[0] = uint8_t(stroke ? 20 : 40 + 150 * x / width);
            p[1] = uint8_t(stroke ? 20 : 60 + 120 * y / height);
            p[2] = uint8_t(stroke ? 30 : (xs * 3 + y) & 0xff);
            p[3] = 255;
        }
    }
    return bgra;
}

void set_pixels(benchmark::State& state, int width, int height) {
    state.SetItemsProcessed(int64_t(state.iterations()) * width * height);
}

// The test picture in I420, the input of the conversions back to BGRA.
class I420Picture {
  public:
    I420Picture(int width, int height)
        : bytes_(size_t(width) * height * 3 / 2), plane_(size_t(width) * height) {
        bgra_to_i420(make_bgra(width, height, 0).data(), width, height, bytes_.data());
    }
    const uint8_t* y() const { return bytes_.data(); }
    const uint8_t* u() const { return bytes_.data() + plane_; }
    const uint8_t* v() const { return bytes_.data() + plane_ + plane_ / 4; }

  private:
    std::vector<uint8_t> bytes_;
    size_t plane_;
};

void BM_BgraToI420(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::vector<uint8_t> bgra = make_bgra(width, height, 0);
    std::vector<uint8_t> i420(size_t(width) * height * 3 / 2);
    for (auto _ : state) {
        bgra_to_i420(bgra.data(), width, height, i420.data());
        benchmark::DoNotOptimize(i420.data());
    }
    set_pixels(state, width, height);
}

void BM_LibyuvArgbToI420(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const std::vector<uint8_t> bgra = make_bgra(width, height, 0);
    std::vector<uint8_t> i420(size_t(width) * height * 3 / 2);
    uint8_t* y = i420.data();
    uint8_t* u = y + size_t(width) * height;
    uint8_t* v = u + size_t(width) * height / 4;
    for (auto _ : state) {
        libyuv::ARGBToI420(bgra.data(), width * 4, y, width, u, width / 2, v, width / 2, width,
                           height);
        benchmark::DoNotOptimize(i420.data());
    }
    set_pixels(state, width, height);
}

void BM_I420ToBgra(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const I420Picture picture(width, height);
    const uint8_t *y = picture.y(), *u = picture.u(), *v = picture.v();
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (auto _ : state) {
        i420_to_bgra(y, u, v, width, width / 2, width, height, bgra.data());
        benchmark::DoNotOptimize(bgra.data());
    }
    set_pixels(state, width, height);
}

void BM_LibyuvI420ToArgb(benchmark::State& state) {
    const int width = int(state.range(0)), height = int(state.range(1));
    const I420Picture picture(width, height);
    const uint8_t *y = picture.y(), *u = picture.u(), *v = picture.v();
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (auto _ : state) {
        libyuv::I420ToARGB(y, width, u, width / 2, v, width / 2, bgra.data(), width * 4, width,
                           height);
        benchmark::DoNotOptimize(bgra.data());
    }
    set_pixels(state, width, height);
}

// One picture through encoder and decoder (the time per iteration is the time per picture); the
// content moves from picture to picture so that the encoder has changes to code, and key frames
// come at the settings' interval. Frame skipping is off: the loop runs faster than the frame rate,
// and the rate control would otherwise drop most pictures unencoded.
void encode_decode(benchmark::State& state, int width, int height, int fps, int bitrate,
                   const EncoderOptions* options) {
    constexpr int kPictures = 8;
    std::vector<std::vector<uint8_t>> pictures;
    for (int i = 0; i < kPictures; ++i) {
        pictures.emplace_back(size_t(width) * height * 3 / 2);
        bgra_to_i420(make_bgra(width, height, i).data(), width, height, pictures.back().data());
    }
    VideoCodec* encoder = codec_open(true, width, height, fps, bitrate, options);
    VideoCodec* decoder = codec_open(false, 0, 0, 0, 0, nullptr);
    const uint8_t* stream;
    int32_t length;
    if (!encoder || !decoder || !codec_encode_parameter_sets(encoder, &stream, &length)) {
        state.SkipWithError("the system's H.264 library could not be opened");
        codec_close(encoder);
        codec_close(decoder);
        return;
    }
    const uint8_t* picture;
    int32_t w, h;
    codec_decode_frame(decoder, stream, length, &picture, &w, &h);
    int64_t index = 0, bytes = 0, decoded = 0;
    for (auto _ : state) {
        bool key;
        if (codec_encode_frame(encoder, pictures[index++ % kPictures].data(), &stream, &length,
                               &key)) {
            bytes += length;
            decoded += codec_decode_frame(decoder, stream, length, &picture, &w, &h);
        }
    }
    state.counters["bytes_per_picture"] = double(bytes) / double(state.iterations());
    state.counters["decoded_share"] = double(decoded) / double(state.iterations());
    codec_close(encoder);
    codec_close(decoder);
}

void BM_EncodeDecodeScreen1920x1080(benchmark::State& state) {
    // The screen settings' defaults: 4 pictures a second, 4 Mbit/s, quality control, a key frame
    // every 4 pictures, one thread.
    const EncoderOptions screen = {1, 1, 4, 1, 0};
    encode_decode(state, 1920, 1080, 4, 4000000, &screen);
}

void BM_EncodeDecodeCamera480x640(benchmark::State& state) {
    // A 640 x 480 camera turned to portrait with the camera settings: 15 pictures a second, the
    // default 4 Mbit/s, bitrate control, a key frame a second, one thread.
    const EncoderOptions camera = {0, 0, 15, 1, 0};
    encode_decode(state, 480, 640, 15, 4000000, &camera);
}

}  // namespace

BENCHMARK(BM_BgraToI420)->Args({1920, 1080})->Args({480, 640})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvArgbToI420)->Args({1920, 1080})->Args({480, 640})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_I420ToBgra)->Args({1920, 1080})->Args({480, 640})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibyuvI420ToArgb)->Args({1920, 1080})->Args({480, 640})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeDecodeScreen1920x1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeDecodeCamera480x640)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
