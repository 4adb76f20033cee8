// Setting a profile picture from a 4000 x 3000 camera JPEG: decode the whole picture, sample the
// centred square, write the 256 x 256 JPEG. The reference is a bare libjpeg-turbo decode of the
// same bytes into a newly allocated buffer of the same pixel layout (as image_decode returns one),
// so the ratios show what the codec layer and the encoding add.

#include <benchmark/benchmark.h>

// jpeglib.h uses FILE without including <cstdio> itself.
#include <cstdio>

#include <jpeglib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/testing/fakes.h"
#include "files/image_codec.h"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A photo-like picture: smooth gradients with fine texture, so the entropy coder has real work.
std::vector<unsigned char> make_camera_jpeg() {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = kWidth;
    c.image_height = kHeight;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(kWidth * 3);
    uint32_t noise = 12345;
    while (c.next_scanline < c.image_height) {
        unsigned y = c.next_scanline;
        for (unsigned x = 0; x < kWidth; ++x) {
            noise = noise * 1664525u + 1013904223u;
            unsigned n = (noise >> 28) & 0x0F;
            row[x * 3] = static_cast<unsigned char>((x * 255 / kWidth + n) & 0xFF);
            row[x * 3 + 1] = static_cast<unsigned char>((y * 255 / kHeight + n) & 0xFF);
            row[x * 3 + 2] = static_cast<unsigned char>(((x + y) / 28 + n) & 0xFF);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<unsigned char> out(mem, mem + size);
    free(mem);
    return out;
}

struct Fixture {
    TempDir dir;
    std::string source;
    std::vector<unsigned char> bytes;
    Fixture() {
        bytes = make_camera_jpeg();
        source = dir.file("camera.jpg");
        std::ofstream(source, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReferenceLibjpegDecode(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = fixture().bytes;
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> pixels(
            new unsigned char[static_cast<size_t>(kWidth) * kHeight * 4]);
        jpeg_decompress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_decompress(&c);
        jpeg_mem_src(&c, bytes.data(), bytes.size());
        jpeg_read_header(&c, TRUE);
        c.out_color_space = JCS_EXT_BGRA;
        jpeg_start_decompress(&c);
        while (c.output_scanline < c.output_height) {
            JSAMPROW r = pixels.get() + static_cast<size_t>(c.output_scanline) * kWidth * 4;
            jpeg_read_scanlines(&c, &r, 1);
        }
        jpeg_finish_decompress(&c);
        jpeg_destroy_decompress(&c);
        benchmark::DoNotOptimize(pixels.get());
    }
}
BENCHMARK(BM_ReferenceLibjpegDecode)->Unit(benchmark::kMillisecond);

void BM_ImageDecodeJpeg(benchmark::State& state) {
    for (auto _ : state) {
        DecodedImage img;
        if (!image_decode(fixture().source.c_str(), &img)) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(img.pixels.get());
    }
}
BENCHMARK(BM_ImageDecodeJpeg)->Unit(benchmark::kMillisecond);

void BM_ImageEncodeAvatar(benchmark::State& state) {
    std::string out = fixture().dir.file("avatar-new.jpg");
    for (auto _ : state) {
        if (!image_encode_avatar(fixture().source.c_str(), out.c_str())) {
            state.SkipWithError("encode failed");
        }
    }
}
BENCHMARK(BM_ImageEncodeAvatar)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
