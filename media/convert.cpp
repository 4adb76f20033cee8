// The two colour conversions between BGRA and I420 (BT.601, limited range), written as plain
// integer loops over narrow values so that the compiler turns them into vector code without
// intrinsics, while every result stays bit-exact to the formulas. Each is built twice, for AVX2 and
// for the baseline, and the loader picks the one the processor runs: twice the lanes for the
// pictures of every call.

#include <bit>
#include <cstdint>
#include <cstring>

#include "media/codec.h"

static_assert(std::endian::native == std::endian::little, "pixels are assembled as little-endian");

// x86 with GCC only (clang 14 cannot link clones of functions with external linkage): other
// processors and compilers get the one build their compiler makes.
#if (defined(__x86_64__) || defined(__i386__)) && !defined(__clang__)
#define CONVERT_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CONVERT_CLONES
#endif

namespace {

inline uint8_t clamp_byte(int16_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// I420 -> BGRA. The formulas' sums (up to about 130000) do not fit 16 bits, so each is split at a
// multiple of 256 that the arithmetic shift passes through unchanged (C = Y - 16):
//   (298C + 516D + 128) >> 8        = C + 2D + ((42C + 4D + 128) >> 8)
//   (298C - 100D - 208E + 128) >> 8 = C - E + ((42C - 100D + 48E + 128) >> 8)
//   (298C + 409E + 128) >> 8        = C + 2E + ((42C - 103E + 128) >> 8)
// With Y in 0 ... 255 and D, E in -128 ... 127 every remainder term stays within -19388 ... 29062,
// so 16-bit lanes hold them exactly (42 * -16 + 128 = -544 is folded in).

// Pixels per pass: the chroma samples of one pass, one per pixel, live on the stack.
constexpr int32_t kChunk = 512;

void bgra_pixels(const uint8_t* __restrict y, const uint8_t* __restrict u,
                 const uint8_t* __restrict v, int32_t count, uint8_t* __restrict out) {
    for (int32_t x = 0; x < count; ++x) {
        const int16_t luma = y[x];
        const int16_t d = static_cast<int16_t>(u[x] - 128);
        const int16_t e = static_cast<int16_t>(v[x] - 128);
        const int16_t l42 = static_cast<int16_t>(42 * luma - 544);
        const int16_t b =
            static_cast<int16_t>(luma - 16 + 2 * d + (static_cast<int16_t>(l42 + 4 * d) >> 8));
        const int16_t g = static_cast<int16_t>(luma - 16 - e +
                                               (static_cast<int16_t>(l42 + 48 * e - 100 * d) >> 8));
        const int16_t r =
            static_cast<int16_t>(luma - 16 + 2 * e + (static_cast<int16_t>(l42 - 103 * e) >> 8));
        // Blue and green, then red and alpha, as two 16-bit halves: no lane wider than 16 bits.
        const uint16_t blue_green = static_cast<uint16_t>(clamp_byte(b) | clamp_byte(g) << 8);
        const uint16_t red_alpha = static_cast<uint16_t>(clamp_byte(r) | 0xff00);
        memcpy(out + 4 * static_cast<size_t>(x), &blue_green, 2);
        memcpy(out + 4 * static_cast<size_t>(x) + 2, &red_alpha, 2);
    }
}

// Each chroma sample twice, so that the pixel loop reads every plane in step.
void widen(const uint8_t* __restrict in, int32_t samples, uint8_t* __restrict out) {
    for (int32_t j = 0; j < samples; ++j) {
        out[2 * j] = in[j];
        out[2 * j + 1] = in[j];
    }
}

}  // namespace

CONVERT_CLONES void i420_to_bgra(const uint8_t* y, const uint8_t* u, const uint8_t* v,
                                 int32_t y_stride, int32_t uv_stride, int32_t width, int32_t height,
                                 uint8_t* bgra) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    uint8_t wide_u[kChunk], wide_v[kChunk];
    // Two rows at a time share one row of chroma; an odd last row goes alone.
    for (int32_t row = 0; row < height; row += 2) {
        const int32_t rows = row + 1 < height ? 2 : 1;
        const size_t chroma = static_cast<size_t>(row / 2) * static_cast<size_t>(uv_stride);
        for (int32_t x = 0; x < width; x += kChunk) {
            const int32_t count = width - x < kChunk ? width - x : kChunk;
            widen(u + chroma + x / 2, (count + 1) / 2, wide_u);
            widen(v + chroma + x / 2, (count + 1) / 2, wide_v);
            for (int32_t r = 0; r < rows; ++r) {
                bgra_pixels(
                    y + static_cast<size_t>(row + r) * static_cast<size_t>(y_stride) + x, wide_u,
                    wide_v, count,
                    bgra + static_cast<size_t>(row + r) * row_bytes + 4 * static_cast<size_t>(x));
            }
        }
    }
}

CONVERT_CLONES void bgra_to_i420(const uint8_t* bgra, int32_t width, int32_t height,
                                 uint8_t* i420) {
    // Luma of every pixel.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const uint8_t* __restrict in = bgra;
    uint8_t* __restrict luma = i420;
    for (size_t i = 0; i < pixels; ++i) {
        uint32_t p;
        memcpy(&p, in + 4 * i, 4);
        // 66R + 25B with one multiply: R and B sit 16 bits apart, and (B + R * 2^16) * (66 +
        // 25 * 2^16) holds 25B + 66R in its upper half (66B < 2^16 carries nothing into it).
        const uint32_t rb = ((p & 0x00ff00ffu) * (66u + (25u << 16))) >> 16;
        const uint32_t g = (p >> 8) & 0xffu;
        luma[i] = static_cast<uint8_t>(((rb + 129u * g + 128u) >> 8) + 16u);
    }
    // Chroma from the top-left pixel of each 2 x 2 block; both sums lie within -28432 ... 28688.
    const size_t half = static_cast<size_t>(width / 2);
    uint8_t* __restrict u = i420 + pixels;
    uint8_t* __restrict v = u + pixels / 4;
    for (int32_t row = 0; row + 1 < height; row += 2) {
        const uint8_t* __restrict line =
            bgra + static_cast<size_t>(row) * static_cast<size_t>(width) * 4;
        uint8_t* __restrict u_row = u + static_cast<size_t>(row / 2) * half;
        uint8_t* __restrict v_row = v + static_cast<size_t>(row / 2) * half;
        for (size_t i = 0; i < half; ++i) {
            uint32_t p;
            memcpy(&p, line + 8 * i, 4);
            const int16_t b = static_cast<int16_t>(p & 0xffu);
            const int16_t g = static_cast<int16_t>((p >> 8) & 0xffu);
            const int16_t r = static_cast<int16_t>((p >> 16) & 0xffu);
            u_row[i] = static_cast<uint8_t>(
                (static_cast<int16_t>(-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            v_row[i] = static_cast<uint8_t>(
                (static_cast<int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}
