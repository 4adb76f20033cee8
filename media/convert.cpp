// The two colour conversions between BGRA and I420 (BT.601, limited range), written as plain
// integer loops over 16-bit values so that the compiler turns them into vector code (eight or
// sixteen pixels at a time) without intrinsics, while every result stays bit-exact to the formulas.

#include <bit>
#include <cstdint>
#include <cstring>

#include "media/codec.h"

static_assert(std::endian::native == std::endian::little, "pixels are assembled as little-endian");

namespace {

inline uint8_t clamp_byte(int16_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// One row of I420 -> BGRA. The formulas' sums (up to about 130000) do not fit 16 bits, so each is
// split at a multiple of 256 that the arithmetic shift passes through unchanged:
//   (298C + 516D + 128) >> 8        = C + 2D + ((42C + 4D + 128) >> 8)
//   (298C - 100D - 208E + 128) >> 8 = C - E + ((42C - 100D + 48E + 128) >> 8)
//   (298C + 409E + 128) >> 8        = C + 2E + ((42C - 103E + 128) >> 8)
// With C in -16 ... 239 and D, E in -128 ... 127 every remainder term stays within
// -19388 ... 29062, so 16-bit lanes hold them exactly.
inline uint32_t bgra_pixel(uint8_t luma, int16_t d, int16_t e) {
    const int16_t c = static_cast<int16_t>(luma - 16);
    const int16_t c42 = static_cast<int16_t>(42 * c + 128);
    const int16_t blue = static_cast<int16_t>(c + 2 * d + (static_cast<int16_t>(c42 + 4 * d) >> 8));
    const int16_t green =
        static_cast<int16_t>(c - e + (static_cast<int16_t>(c42 - 100 * d + 48 * e) >> 8));
    const int16_t red =
        static_cast<int16_t>(c + 2 * e + (static_cast<int16_t>(c42 - 103 * e) >> 8));
    return static_cast<uint32_t>(clamp_byte(blue)) | static_cast<uint32_t>(clamp_byte(green)) << 8 |
           static_cast<uint32_t>(clamp_byte(red)) << 16 | 0xff000000u;
}

void i420_row(const uint8_t* __restrict y, const uint8_t* __restrict u, const uint8_t* __restrict v,
              int32_t width, uint8_t* __restrict out) {
    // Pixels in pairs that share one chroma sample.
    const size_t pairs = static_cast<size_t>(width / 2);
    for (size_t i = 0; i < pairs; ++i) {
        const int16_t d = static_cast<int16_t>(u[i] - 128);
        const int16_t e = static_cast<int16_t>(v[i] - 128);
        const uint32_t first = bgra_pixel(y[2 * i], d, e);
        const uint32_t second = bgra_pixel(y[2 * i + 1], d, e);
        memcpy(out + 8 * i, &first, 4);
        memcpy(out + 8 * i + 4, &second, 4);
    }
    if (width % 2) {
        const uint32_t last = bgra_pixel(y[2 * pairs], static_cast<int16_t>(u[pairs] - 128),
                                         static_cast<int16_t>(v[pairs] - 128));
        memcpy(out + 8 * pairs, &last, 4);
    }
}

}  // namespace

void i420_to_bgra(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                  int32_t uv_stride, int32_t width, int32_t height, uint8_t* bgra) {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    for (int32_t row = 0; row < height; ++row) {
        const size_t chroma = static_cast<size_t>(row / 2) * static_cast<size_t>(uv_stride);
        i420_row(y + static_cast<size_t>(row) * static_cast<size_t>(y_stride), u + chroma,
                 v + chroma, width, bgra + static_cast<size_t>(row) * row_bytes);
    }
}

void bgra_to_i420(const uint8_t* bgra, int32_t width, int32_t height, uint8_t* i420) {
    // Luma of every pixel: 66R + 129G + 25B + 128 is at most 56228, so unsigned 16 bits hold it.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    const uint8_t* __restrict in = bgra;
    uint8_t* __restrict luma = i420;
    for (size_t i = 0; i < pixels; ++i) {
        const uint16_t b = in[4 * i];
        const uint16_t g = in[4 * i + 1];
        const uint16_t r = in[4 * i + 2];
        luma[i] = static_cast<uint8_t>(
            (static_cast<uint16_t>(66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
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
            const int16_t b = line[8 * i];
            const int16_t g = line[8 * i + 1];
            const int16_t r = line[8 * i + 2];
            u_row[i] = static_cast<uint8_t>(
                (static_cast<int16_t>(-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            v_row[i] = static_cast<uint8_t>(
                (static_cast<int16_t>(112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}
