/*
 * Tests the image codec with in-memory PNG, JPEG and BMP fixtures built by libpng, libjpeg and a
 * hand-written bitmap header. The fixtures are decoded through image_decode_memory, image_decode
 * and the "#id" resource registry and checked for size, premultiplied BGRA pixels and refusal; a
 * failed decode must leave no pixels and zero width and height. The avatar tests check that
 * image_sample_avatar copies the centred square of the source into a 256-pixel BGR buffer by
 * nearest neighbour, using a source whose pixels encode their own coordinates. They also check
 * that image_encode_avatar writes a baseline, non-arithmetic, quality-75 JPEG, read back with
 * libjpeg.
 */
#include "files/image_codec.h"

#include <gtest/gtest.h>

// jpeglib.h uses FILE without including <cstdio> itself.
#include <cstdio>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/testing/fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Field order matches a decoded pixel: expect_decoded reads p[0] as blue through p[3] as alpha.
struct Bgra {
    uint8_t b, g, r, a;
};

// ---------------------------------------------------------------------------------------------
// Fixture writers: the images are made here with libpng, libjpeg and a hand-built bitmap header.

void png_append(png_structp png, png_bytep data, size_t length) {
    // libpng's write callback: appends each block of output to the Bytes given as the io pointer.
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

struct PngSpec {
    int width = 0;
    int height = 0;
    int color_type = PNG_COLOR_TYPE_RGB;
    int bit_depth = 8;
    bool interlaced = false;
    std::vector<png_color> palette;
    Bytes trns;
    int compression = 6;
};

// libpng reports errors by a longjmp back to this setjmp; no local here needs a destructor, so the
// jump skips none and the function returns false.
bool png_write_steps(png_structp png, png_infop info, const PngSpec* s, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_compression_level(png, s->compression);
    png_set_IHDR(png, info, s->width, s->height, s->bit_depth, s->color_type,
                 s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!s->palette.empty())
        png_set_PLTE(png, info, s->palette.data(), static_cast<int>(s->palette.size()));
    if (!s->trns.empty())
        png_set_tRNS(png, info, s->trns.data(), static_cast<int>(s->trns.size()), nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

// raw holds all rows packed at the PNG row size, or a single row used for every row.
Bytes make_png(const PngSpec& s, const Bytes& raw) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, png_append, nullptr);
    // Samples per pixel by colour type; palette and grey take one.
    int channels = s.color_type == PNG_COLOR_TYPE_RGB          ? 3
                   : s.color_type == PNG_COLOR_TYPE_RGBA       ? 4
                   : s.color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                               : 1;
    // Bits rounded up to whole bytes: a 3-pixel 1-bit grey row is (3 + 7) / 8 = 1 byte, and a
    // 2-pixel 16-bit grey row is 4 bytes.
    size_t row_bytes = (static_cast<size_t>(s.width) * channels * s.bit_depth + 7) / 8;
    // When raw is exactly one row, every row pointer aims at it, so large uniform images need only
    // one row of memory; for a one-row image both readings agree.
    bool one_row = raw.size() == row_bytes;
    EXPECT_TRUE(one_row || raw.size() == row_bytes * s.height);
    std::vector<png_bytep> rows(s.height);
    for (int y = 0; y < s.height; ++y)
        rows[y] = const_cast<uint8_t*>(raw.data()) + (one_row ? 0 : y * row_bytes);
    bool ok = png_write_steps(png, info, &s, rows.data());
    png_destroy_write_struct(&png, &info);
    EXPECT_TRUE(ok);
    return out;
}

struct JpegParams {
    int width = 0;
    int height = 0;
    J_COLOR_SPACE in_space = JCS_RGB;
    int components = 3;
    bool progressive = false;
    int quality = 95;
};

// raw holds all rows packed, or a single row used for every row.
Bytes make_jpeg(const JpegParams& s, const Bytes& raw) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // jpeg_std_error installs libjpeg's standard handler, whose error exit ends the process, so
    // these fixtures must encode without error.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    // jpeg_mem_dest allocates the output buffer, which is copied into out and freed below.
    jpeg_mem_dest(&c, &mem, &mem_size);
    c.image_width = s.width;
    c.image_height = s.height;
    c.input_components = s.components;
    c.in_color_space = s.in_space;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, s.quality, TRUE);
    if (s.progressive) jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    size_t row_bytes = static_cast<size_t>(s.width) * s.components;
    bool one_row = raw.size() == row_bytes;
    while (c.next_scanline < c.image_height) {
        JSAMPROW row =
            const_cast<uint8_t*>(raw.data()) + (one_row ? 0 : c.next_scanline * row_bytes);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    Bytes out(mem, mem + mem_size);
    free(mem);
    return out;
}

// Little-endian, the byte order of bitmap header fields.
void put_u16(Bytes& b, size_t at, uint32_t v) {
    b[at] = v & 0xFF;
    b[at + 1] = (v >> 8) & 0xFF;
}
void put_u32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

struct BmpSpec {
    int width = 0;
    int height = 0;  // negative: rows stored top-down
    int bits = 24;
    uint32_t header_size = 40;
    uint32_t compression = 0;
    uint32_t alpha_mask = 0;  // written with bit fields in a header of 56 bytes or more
};

// pixel(x, y) gives the stored value of the pixel at row y from the top.
Bytes make_bmp(const BmpSpec& s, const std::function<Bgra(int, int)>& pixel) {
    int rows = s.height < 0 ? -s.height : s.height;
    // Rows are padded to a multiple of 4 bytes: 3 pixels at 24 bits need 9 bytes, so stride is (72
    // + 31) / 32 * 4 = 12, leaving 3 bytes of padding.
    size_t stride = (static_cast<size_t>(s.width) * s.bits + 31) / 32 * 4;
    // With compression 3 and a 40-byte header, the three 4-byte masks follow the header and move
    // the pixel data 12 bytes later; with a larger header they lie inside it at the same offsets
    // 54, 58 and 62.
    bool masks_after_header = s.compression == 3 && s.header_size == 40;
    // The 14-byte file header comes first, then the info header.
    size_t offset = 14 + s.header_size + (masks_after_header ? 12 : 0);
    Bytes b(offset + stride * rows, 0);
    b[0] = 'B';
    b[1] = 'M';
    put_u32(b, 2, static_cast<uint32_t>(b.size()));
    put_u32(b, 10, static_cast<uint32_t>(offset));
    put_u32(b, 14, s.header_size);
    put_u32(b, 18, static_cast<uint32_t>(s.width));
    put_u32(b, 22, static_cast<uint32_t>(s.height));
    put_u16(b, 26, 1);
    put_u16(b, 28, s.bits);
    put_u32(b, 30, s.compression);
    if (s.compression == 3) {
        put_u32(b, 54, 0x00FF0000);
        put_u32(b, 58, 0x0000FF00);
        put_u32(b, 62, 0x000000FF);
        // Offset 66 lies inside the header only when the header is 56 bytes or larger.
        if (s.header_size >= 56) put_u32(b, 66, s.alpha_mask);
    }
    for (int y = 0; y < rows; ++y) {
        // Bottom-up files store the top row last: with 2 rows, y = 0 goes to stored row 1.
        int stored = s.height < 0 ? y : rows - 1 - y;
        uint8_t* row = b.data() + offset + stride * stored;
        for (int x = 0; x < s.width; ++x) {
            Bgra p = pixel(x, y);
            uint8_t* d = row + static_cast<size_t>(x) * (s.bits / 8);
            d[0] = p.b;
            d[1] = p.g;
            d[2] = p.r;
            // Only 32-bit pixels get a fourth byte; 24-bit pixels are three bytes.
            if (s.bits == 32) d[3] = p.a;
        }
    }
    return b;
}

// ---------------------------------------------------------------------------------------------
// The 3 x 2 pattern: distinct colours per position so swapped rows, columns or channels show.
//   row 0: red, green, blue (opaque)
//   row 1: white, red at half alpha, transparent grey

const Bgra kPattern[2][3] = {
    {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}},
    {{255, 255, 255, 255}, {0, 0, 200, 128}, {90, 90, 90, 0}},
};
// Premultiplied: 200 * 128 / 255 rounds to 100; a transparent pixel has no colour left.
const Bgra kPatternDecoded[2][3] = {
    {{0, 0, 255, 255}, {0, 255, 0, 255}, {255, 0, 0, 255}},
    {{255, 255, 255, 255}, {0, 0, 100, 128}, {0, 0, 0, 0}},
};

// libpng takes R, G, B, A order, the reverse of the Bgra fields.
Bytes pattern_rgba_rows() {
    Bytes raw;
    for (auto& row : kPattern) {
        for (const Bgra& p : row) raw.insert(raw.end(), {p.r, p.g, p.b, p.a});
    }
    return raw;
}

Bytes pattern_rgb_rows() {
    Bytes raw;
    for (auto& row : kPattern) {
        for (const Bgra& p : row) raw.insert(raw.end(), {p.r, p.g, p.b});
    }
    return raw;
}

struct PixelCheck {
    int x, y;
    Bgra expected;
};

struct DecodeCase {
    std::string name;
    Bytes bytes;
    bool ok;
    int width;
    int height;
    std::vector<PixelCheck> checks;
    int tolerance;  // per channel; JPEG is lossy
};

// For formats without alpha, the half-alpha and transparent pixels are expected opaque in their
// stored colours rather than premultiplied.
std::vector<PixelCheck> pattern_checks(bool with_alpha) {
    std::vector<PixelCheck> checks;
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            Bgra e = with_alpha ? kPatternDecoded[y][x] : kPattern[y][x];
            if (!with_alpha) e.a = 255;
            checks.push_back({x, y, e});
        }
    }
    return checks;
}

// Both take the bytes by value and return a changed copy, so one fixture serves several damaged
// cases.
Bytes cut(Bytes b, size_t keep) {
    b.resize(keep);
    return b;
}

Bytes flip(Bytes b, size_t at) {
    b[at] ^= 0xFF;
    return b;
}

// A two-colour JPEG: left half red, right half blue, in blocks that chroma subsampling keeps apart.
Bytes two_colour_jpeg(JpegParams params) {
    // Each row is one colour left of width / 2 and the other from there on; with width 32 the
    // split at column 16 falls on a block edge.
    Bytes raw;
    for (int y = 0; y < params.height; ++y) {
        for (int x = 0; x < params.width; ++x) {
            if (params.in_space == JCS_GRAYSCALE) {
                raw.push_back(x < params.width / 2 ? 40 : 220);
            } else if (params.in_space == JCS_CMYK) {
                // Inverted CMYK as the common writers store it: red is no cyan, full magenta and
                // yellow; blue is full cyan and magenta, no yellow; no black in either.
                if (x < params.width / 2) {
                    raw.insert(raw.end(), {255, 0, 0, 255});
                } else {
                    raw.insert(raw.end(), {0, 0, 255, 255});
                }
            } else if (x < params.width / 2) {
                raw.insert(raw.end(), {255, 0, 0});
            } else {
                raw.insert(raw.end(), {0, 0, 255});
            }
        }
    }
    return make_jpeg(params, raw);
}

std::vector<DecodeCase> decode_cases() {
    std::vector<DecodeCase> cases;
    auto pattern_pixel = [](int x, int y) { return kPattern[y][x]; };

    // Aggregate order is width, height, colour type.
    PngSpec rgba{3, 2, PNG_COLOR_TYPE_RGBA};
    Bytes png_rgba = make_png(rgba, pattern_rgba_rows());
    cases.push_back({"png rgba", png_rgba, true, 3, 2, pattern_checks(true), 0});
    PngSpec rgb{3, 2, PNG_COLOR_TYPE_RGB};
    cases.push_back(
        {"png rgb", make_png(rgb, pattern_rgb_rows()), true, 3, 2, pattern_checks(false), 0});
    PngSpec rgba_interlaced = rgba;
    rgba_interlaced.interlaced = true;
    cases.push_back({"png rgba interlaced", make_png(rgba_interlaced, pattern_rgba_rows()), true, 3,
                     2, pattern_checks(true), 0});

    // Indexed colour with a transparency table, the format of the embedded emoji pictures.
    PngSpec palette{3, 2, PNG_COLOR_TYPE_PALETTE};
    palette.bit_depth = 8;
    palette.palette = {{255, 0, 0}, {0, 0, 255}, {10, 20, 30}};
    // Index 2 is fully transparent by the tRNS table, so pixels using it decode as all zeros;
    // indices 0 and 1 stay opaque red and blue, so pixel 0,0 (index 0) is Bgra{0, 0, 255, 255}.
    palette.trns = {255, 255, 0};
    cases.push_back({"png palette with tRNS",
                     make_png(palette, Bytes{0, 1, 2, 2, 1, 0}),
                     true,
                     3,
                     2,
                     {{0, 0, {0, 0, 255, 255}},
                      {1, 0, {255, 0, 0, 255}},
                      {2, 0, {0, 0, 0, 0}},
                      {0, 1, {0, 0, 0, 0}}},
                     0});

    // 16-bit grey: the high byte is kept. 1-bit grey: expanded to 0 and 255.
    PngSpec gray16{2, 1, PNG_COLOR_TYPE_GRAY};
    gray16.bit_depth = 16;
    cases.push_back({"png gray 16-bit",
                     make_png(gray16, Bytes{0x12, 0x34, 0xAB, 0xCD}),
                     true,
                     2,
                     1,
                     {{0, 0, {0x12, 0x12, 0x12, 255}}, {1, 0, {0xAB, 0xAB, 0xAB, 255}}},
                     0});
    PngSpec gray1{3, 1, PNG_COLOR_TYPE_GRAY};
    gray1.bit_depth = 1;
    // 0xA0 is the bits 1010 0000: the first three bits 1, 0, 1 give white, black and white, and
    // the rest is row padding.
    cases.push_back(
        {"png gray 1-bit",
         make_png(gray1, Bytes{0xA0}),
         true,
         3,
         1,
         {{0, 0, {255, 255, 255, 255}}, {1, 0, {0, 0, 0, 255}}, {2, 0, {255, 255, 255, 255}}},
         0});

    // Pixel 4,4 lies in the red left half and 27,11 in the blue right half; a tolerance of 12
    // absorbs JPEG loss.
    std::vector<PixelCheck> halves = {{4, 4, {0, 0, 255, 255}}, {27, 11, {255, 0, 0, 255}}};
    Bytes jpeg_rgb = two_colour_jpeg({32, 16});
    cases.push_back({"jpeg baseline", jpeg_rgb, true, 32, 16, halves, 12});
    JpegParams progressive{32, 16};
    progressive.progressive = true;
    cases.push_back({"jpeg progressive", two_colour_jpeg(progressive), true, 32, 16, halves, 12});
    JpegParams gray{32, 16, JCS_GRAYSCALE, 1};
    cases.push_back({"jpeg grey",
                     two_colour_jpeg(gray),
                     true,
                     32,
                     16,
                     {{4, 4, {40, 40, 40, 255}}, {27, 11, {220, 220, 220, 255}}},
                     6});
    // CMYK input must come out as the same red and blue halves as the RGB cases.
    JpegParams cmyk{32, 16, JCS_CMYK, 4};
    cases.push_back({"jpeg cmyk", two_colour_jpeg(cmyk), true, 32, 16, halves, 12});

    // Three columns leave 3 padding bytes per 24-bit row, which a reader must skip.
    BmpSpec bmp24{3, 2, 24};
    Bytes bmp_bottom_up = make_bmp(bmp24, pattern_pixel);
    cases.push_back({"bmp 24 bottom-up", bmp_bottom_up, true, 3, 2, pattern_checks(false), 0});
    BmpSpec bmp24_top = bmp24;
    bmp24_top.height = -2;
    cases.push_back({"bmp 24 top-down", make_bmp(bmp24_top, pattern_pixel), true, 3, 2,
                     pattern_checks(false), 0});
    // Plain 32-bit pixels carry no alpha: the fourth byte is ignored.
    BmpSpec bmp32{3, -2, 32};
    cases.push_back(
        {"bmp 32 top-down", make_bmp(bmp32, pattern_pixel), true, 3, 2, pattern_checks(false), 0});
    BmpSpec bmp32_up{3, 2, 32};
    cases.push_back({"bmp 32 bottom-up", make_bmp(bmp32_up, pattern_pixel), true, 3, 2,
                     pattern_checks(false), 0});
    BmpSpec bmp_fields{3, 2, 32, 40, 3};
    cases.push_back({"bmp 32 bit fields", make_bmp(bmp_fields, pattern_pixel), true, 3, 2,
                     pattern_checks(false), 0});
    // A 124-byte header with bit fields and alpha mask 0xFF000000 is the one bitmap case whose
    // alpha is read, so it is expected premultiplied.
    BmpSpec bmp_v5_alpha{3, 2, 32, 124, 3, 0xFF000000};
    cases.push_back({"bmp 32 v5 with alpha", make_bmp(bmp_v5_alpha, pattern_pixel), true, 3, 2,
                     pattern_checks(true), 0});

    // Refused: cut short, damaged, unknown or unsupported.
    cases.push_back({"png cut in IDAT", cut(png_rgba, png_rgba.size() - 20), false, 0, 0, {}, 0});
    cases.push_back({"png cut in header", cut(png_rgba, 20), false, 0, 0, {}, 0});
    cases.push_back({"png signature only", cut(png_rgba, 8), false, 0, 0, {}, 0});
    // 8 signature bytes, 4 length bytes, 4 type bytes and 13 IHDR data bytes put the IHDR CRC at
    // offset 29; flipping its first byte breaks the check.
    cases.push_back({"png IHDR crc", flip(png_rgba, 29), false, 0, 0, {}, 0});
    // Without care libjpeg fills a cut-off scan with grey and only warns.
    Bytes noise(64 * 64 * 3);
    // Deterministic varied bytes, so the scan data takes up most of the file and a cut at three
    // quarters falls inside it.
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    Bytes jpeg_noise = make_jpeg({64, 64}, noise);
    cases.push_back(
        {"jpeg cut in scan", cut(jpeg_noise, jpeg_noise.size() * 3 / 4), false, 0, 0, {}, 0});
    // The decoder reads ahead of the last block, so even a cut end marker alone counts as cut.
    cases.push_back(
        {"jpeg without end marker", cut(jpeg_noise, jpeg_noise.size() - 2), false, 0, 0, {}, 0});
    cases.push_back({"jpeg cut in header", cut(jpeg_rgb, 100), false, 0, 0, {}, 0});
    cases.push_back({"jpeg magic only", Bytes{0xFF, 0xD8, 0xFF}, false, 0, 0, {}, 0});
    cases.push_back(
        {"bmp last row short", cut(bmp_bottom_up, bmp_bottom_up.size() - 4), false, 0, 0, {}, 0});
    // 54 bytes is the file header plus the 40-byte info header, with no pixel data.
    cases.push_back({"bmp header only", cut(bmp_bottom_up, 54), false, 0, 0, {}, 0});
    BmpSpec bmp16{3, 2, 16};
    cases.push_back({"bmp 16-bit", make_bmp(bmp16, pattern_pixel), false, 0, 0, {}, 0});
    Bytes rle = bmp_bottom_up;
    // The compression field at offset 30 is set to 1 on an otherwise valid 24-bit file.
    put_u32(rle, 30, 1);
    cases.push_back({"bmp compressed", rle, false, 0, 0, {}, 0});
    BmpSpec odd_masks{3, 2, 32, 40, 3};
    Bytes bgr_masks = make_bmp(odd_masks, pattern_pixel);
    // The red and blue masks are swapped, a channel order the decoder refuses.
    put_u32(bgr_masks, 54, 0x000000FF);
    put_u32(bgr_masks, 62, 0x00FF0000);
    cases.push_back({"bmp 32 swapped masks", bgr_masks, false, 0, 0, {}, 0});
    // GIF is not among the decoded formats.
    cases.push_back(
        {"gif", Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}, false, 0, 0, {}, 0});
    cases.push_back({"empty", Bytes{}, false, 0, 0, {}, 0});
    cases.push_back({"one byte", Bytes{0x89}, false, 0, 0, {}, 0});
    return cases;
}

// Pixels are row-major at 4 bytes each; colour channels may differ by the case's tolerance, but
// alpha must match exactly.
void expect_decoded(const DecodedImage& img, const DecodeCase& c) {
    ASSERT_EQ(img.width, c.width);
    ASSERT_EQ(img.height, c.height);
    ASSERT_NE(img.pixels, nullptr);
    for (const PixelCheck& k : c.checks) {
        const uint8_t* p = img.pixels.get() + (static_cast<size_t>(k.y) * img.width + k.x) * 4;
        SCOPED_TRACE("pixel " + std::to_string(k.x) + "," + std::to_string(k.y));
        EXPECT_NEAR(p[0], k.expected.b, c.tolerance);
        EXPECT_NEAR(p[1], k.expected.g, c.tolerance);
        EXPECT_NEAR(p[2], k.expected.r, c.tolerance);
        EXPECT_EQ(p[3], k.expected.a);
    }
}

class ImageCodecTest : public ::testing::Test {
  protected:
    void SetUp() override { app_state_init(); }

    // Writes the bytes to a file in the temp folder and returns its path, for the file-based
    // calls.
    std::string write(const std::string& name, const Bytes& bytes) {
        std::string path = dir.file(name);
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    TempDir dir;
};

TEST_F(ImageCodecTest, DecodesSupportedFormatsAndRefusesBadInput) {
    for (const DecodeCase& c : decode_cases()) {
        SCOPED_TRACE(c.name);
        DecodedImage img;
        img.width = 77;  // a failed decode must not leave stale values behind
        bool ok = image_decode_memory(c.bytes.data(), c.bytes.size(), &img);
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            expect_decoded(img, c);
        } else {
            EXPECT_EQ(img.pixels, nullptr);
            EXPECT_EQ(img.width, 0);
            EXPECT_EQ(img.height, 0);
        }
    }
}

// Each image is complete and valid, so only its size decides; at the limit it decodes, one pixel
// over it is refused.
TEST_F(ImageCodecTest, SizeLimitsAtAndOverTheBoundary) {
    struct LimitCase {
        const char* format;
        int width;
        int height;
        bool ok;
    };
    // The PNG rows show a limit on the pixel count besides the 8192 per side: 4800 x 5000 =
    // 24,000,000 decodes while 4900 x 4900 = 24,010,000 is refused.
    const LimitCase cases[] = {
        {"bmp", 8192, 1, true},    {"bmp", 8193, 1, false},    {"bmp", 1, 8193, false},
        {"jpeg", 8192, 8, true},   {"jpeg", 8193, 8, false},   {"jpeg", 8, 8193, false},
        {"png", 8192, 2, true},    {"png", 8193, 2, false},    {"png", 2, 8193, false},
        {"png", 4800, 5000, true}, {"png", 4900, 4900, false}, {"png", 5000, 5000, false},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        // Uniform images built from one row each; PNG uses compression level 1 to keep the large
        // cases quick.
        Bytes bytes;
        if (std::string(c.format) == "bmp") {
            bytes = make_bmp({c.width, c.height, 24}, [](int, int) { return Bgra{1, 2, 3, 255}; });
        } else if (std::string(c.format) == "jpeg") {
            bytes = make_jpeg({c.width, c.height}, Bytes(static_cast<size_t>(c.width) * 3, 128));
        } else {
            PngSpec s{c.width, c.height, PNG_COLOR_TYPE_RGB};
            s.compression = 1;
            bytes = make_png(s, Bytes(static_cast<size_t>(c.width) * 3, 7));
        }
        DecodedImage img;
        ASSERT_EQ(image_decode_memory(bytes.data(), bytes.size(), &img), c.ok);
        if (c.ok) {
            EXPECT_EQ(img.width, c.width);
            EXPECT_EQ(img.height, c.height);
        }
    }
}

// Headers that declare absurd sizes over almost no data must be refused from the header alone.
TEST_F(ImageCodecTest, RefusesHugeDeclaredSizesWithoutData) {
    auto pixel = [](int, int) { return Bgra{0, 0, 0, 255}; };
    Bytes bmp = make_bmp({1, 1, 24}, pixel);
    std::vector<Bytes> inputs;
    // Twenty headers from a valid 1 x 1 bitmap, none with a size the decoder takes: widths of 0,
    // over 8192 or with the top bit set, and heights of 0 or huge or negative when read as signed.
    for (uint32_t w : {0u, 0x7FFFFFFFu, 0x80000000u, 65536u}) {
        for (uint32_t h : {1u, 0u, 0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu}) {
            Bytes b = bmp;
            put_u32(b, 18, w);
            put_u32(b, 22, h);
            inputs.push_back(b);
        }
    }
    // A JPEG whose frame header claims 65535 x 65535: the size sits at offset 5 of the SOF0
    // segment.
    Bytes jpeg = make_jpeg({8, 8}, Bytes(24, 50));
    // Finds the first 0xFF 0xC0 pair, the baseline frame marker make_jpeg writes, and overwrites
    // the four bytes of height and width.
    for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            for (size_t k = 5; k < 9; ++k) jpeg[i + k] = 0xFF;
            break;
        }
    }
    inputs.push_back(jpeg);
    // A PNG whose IHDR claims 1000000 x 1000000 (CRC fixed up so only the size is wrong).
    Bytes png = make_png({1, 1, PNG_COLOR_TYPE_RGB}, Bytes{1, 2, 3});
    // Width at offset 16 and height at 20 follow the signature, chunk length and chunk type; both
    // get the same four big-endian bytes.
    for (size_t at : {16u, 20u}) {
        png[at] = 0x00;
        png[at + 1] = 0x0F;
        png[at + 2] = 0x42;
        png[at + 3] = 0x40;
    }
    // The CRC covers the chunk type and the 13 data bytes from offset 12, 17 bytes in all, and is
    // stored big-endian at offset 29.
    uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
    for (int i = 0; i < 4; ++i) png[29 + i] = (crc >> (24 - 8 * i)) & 0xFF;
    inputs.push_back(png);
    for (size_t i = 0; i < inputs.size(); ++i) {
        SCOPED_TRACE("input " + std::to_string(i));
        DecodedImage img;
        EXPECT_FALSE(image_decode_memory(inputs[i].data(), inputs[i].size(), &img));
        EXPECT_EQ(img.pixels, nullptr);
    }
}

TEST_F(ImageCodecTest, DecodesFilesAndRegisteredImages) {
    Bytes png = make_png({3, 2, PNG_COLOR_TYPE_RGBA}, pattern_rgba_rows());
    DecodeCase expected{"", png, true, 3, 2, pattern_checks(true), 0};

    DecodedImage img;
    ASSERT_TRUE(image_decode(write("picture.png", png).c_str(), &img));
    expect_decoded(img, expected);
    // A missing file, a folder, an empty file, an empty path and a null path are each refused.
    EXPECT_FALSE(image_decode(dir.file("missing.png").c_str(), &img));
    EXPECT_FALSE(image_decode(dir.path().c_str(), &img));  // a folder
    EXPECT_FALSE(image_decode(write("empty.png", {}).c_str(), &img));
    EXPECT_FALSE(image_decode("", &img));
    EXPECT_FALSE(image_decode(nullptr, &img));

    // "#" followed by decimal digits names a registered resource: 101 decodes the PNG, and 102 is
    // not registered.
    ASSERT_TRUE(image_resource_register(101, png.data(), png.size()));
    ASSERT_TRUE(image_decode("#101", &img));
    expect_decoded(img, expected);
    EXPECT_FALSE(image_decode("#102", &img));
    // Only plain decimal ids are accepted: no empty number, letters, spaces, sign, value over
    // 65535 or leading zeros.
    for (const char* bad : {"#", "#10a", "# 101", "#-1", "#65536", "#0000101"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(image_decode(bad, &img));
    }
    // Ids past 65535 and negative ids are refused at registration as well.
    EXPECT_FALSE(image_resource_register(65536, png.data(), png.size()));
    EXPECT_FALSE(image_resource_register(-1, png.data(), png.size()));

    // The registry keeps its own copy, and a new registration replaces the old image.
    Bytes bmp = make_bmp({5, 4, 24}, [](int, int) { return Bgra{9, 8, 7, 255}; });
    ASSERT_TRUE(image_resource_register(101, bmp.data(), bmp.size()));
    bmp.assign(bmp.size(), 0);
    ASSERT_TRUE(image_decode("#101", &img));
    EXPECT_EQ(img.width, 5);
    EXPECT_EQ(img.height, 4);
    // Registering no data removes the entry, so the name no longer decodes.
    ASSERT_TRUE(image_resource_register(101, nullptr, 0));
    EXPECT_FALSE(image_decode("#101", &img));
}

// ---------------------------------------------------------------------------------------------
// Avatar sampling and encoding

// A source whose every pixel names its own position, so a wrongly chosen pixel cannot pass.
DecodedImage coordinate_image(int width, int height) {
    DecodedImage img;
    img.width = width;
    img.height = height;
    img.pixels.reset(new uint8_t[static_cast<size_t>(width) * height * 4]);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = img.pixels.get() + (static_cast<size_t>(y) * width + x) * 4;
            // Blue holds x's low byte, green y's low byte, and red the high nibbles of x (low) and
            // y (high), for coordinates up to 4095; for example 558,478 becomes blue 46, green
            // 222, red 0x12. Alpha is not carried into the three-byte avatar.
            p[0] = x & 0xFF;
            p[1] = y & 0xFF;
            p[2] = static_cast<uint8_t>((x >> 8) | ((y >> 8) << 4));
            p[3] = 0x5A;
        }
    }
    return img;
}

struct Sampled {
    int x, y;
};

// Undoes that packing at output x,y of the BGR avatar, whose rows are kAvatarRowBytes apart.
Sampled sampled_at(const uint8_t* bgr, int x, int y) {
    const uint8_t* p = bgr + static_cast<size_t>(y) * kAvatarRowBytes + static_cast<size_t>(x) * 3;
    return {p[0] | ((p[2] & 0x0F) << 8), p[1] | ((p[2] >> 4) << 8)};
}

TEST_F(ImageCodecTest, SamplingTakesTheCentredSquareByNearestNeighbour) {
    struct SampleCase {
        int width, height;
        int out_x, out_y;  // output pixel
        int src_x, src_y;  // the source pixel it must copy
    };
    // For 640 x 480 the square side is 480, starting at column 80; output 255 maps to 255 * 480 /
    // 256 = 478 after flooring, so column 558, and output 128 maps to 240, so column 320. For 4000
    // x 3000, 255 * 3000 / 256 = 2988. A 10 x 10 source repeats pixels: 25 * 10 / 256 = 0 and 26 *
    // 10 / 256 = 1.
    const SampleCase cases[] = {
        // 640 x 480: the square is columns 80..559, scaled by 480/256.
        {640, 480, 0, 0, 80, 0},
        {640, 480, 255, 255, 558, 478},
        {640, 480, 128, 1, 320, 1},
        // Portrait 480 x 640: rows 80..559.
        {480, 640, 0, 0, 0, 80},
        {480, 640, 255, 0, 478, 80},
        {480, 640, 3, 255, 5, 558},
        // Odd margin: (1001 - 300) / 2 = 350.
        {1001, 300, 0, 0, 350, 0},
        {1001, 300, 255, 255, 350 + 298, 298},
        // Same size: identity. Smaller: each source pixel repeats.
        {256, 256, 17, 200, 17, 200},
        {10, 10, 25, 26, 0, 1},
        {10, 10, 255, 255, 9, 9},
        {1, 1, 255, 255, 0, 0},
        {4000, 3000, 255, 255, 500 + 2988, 2988},
    };
    std::vector<uint8_t> bgr(kAvatarPixelBytes);
    for (const SampleCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.out_x) + "," + std::to_string(c.out_y));
        DecodedImage src = coordinate_image(c.width, c.height);
        image_sample_avatar(src, bgr.data());
        Sampled s = sampled_at(bgr.data(), c.out_x, c.out_y);
        EXPECT_EQ(s.x, c.src_x);
        EXPECT_EQ(s.y, c.src_y);
    }
}

TEST_F(ImageCodecTest, SamplingFollowsTheRuleAtEveryPixel) {
    DecodedImage src = coordinate_image(777, 1234);
    std::vector<uint8_t> bgr(kAvatarPixelBytes);
    image_sample_avatar(src, bgr.data());
    // The portrait source's square is 777 wide and starts (1234 - 777) / 2 = 228 rows down; each
    // of the 256 x 256 output pixels must follow the floored formula.
    int side = 777, top = (1234 - 777) / 2;
    for (int y = 0; y < kAvatarSide; ++y) {
        for (int x = 0; x < kAvatarSide; ++x) {
            Sampled s = sampled_at(bgr.data(), x, y);
            ASSERT_EQ(s.x, x * side / 256) << x << "," << y;
            ASSERT_EQ(s.y, y * side / 256 + top) << x << "," << y;
        }
    }
}

struct JpegInfo {
    bool ok = false;
    int width = 0, height = 0, components = 0;
    // progressive and arithmetic start true, so a header that was not read cannot pass the checks
    // that expect false.
    bool progressive = true, arithmetic = true;
    bool sof0 = false;  // the frame marker is baseline DCT
    UINT16 luma_quant[DCTSIZE2] = {};
    Bytes bgr;
};

JpegInfo read_jpeg(const Bytes& b) {
    JpegInfo info;
    // Walks the marker segments after SOI by their big-endian lengths up to the scan marker,
    // noting whether a baseline SOF0 frame marker appears.
    for (size_t i = 2; i + 1 < b.size();) {
        if (b[i] != 0xFF) break;
        uint8_t marker = b[i + 1];
        if (marker == 0xC0) info.sof0 = true;
        if (marker == 0xDA || i + 3 >= b.size()) break;
        i += 2 + ((b[i + 2] << 8) | b[i + 3]);
    }
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, b.data(), b.size());
    jpeg_read_header(&c, TRUE);
    info.progressive = c.progressive_mode;
    info.arithmetic = c.arith_code;
    // Copies table 0 as read from the header, the one compared with libjpeg's quality-75 luma
    // table below.
    if (c.quant_tbl_ptrs[0])
        memcpy(info.luma_quant, c.quant_tbl_ptrs[0]->quantval, sizeof info.luma_quant);
    // JCS_EXT_BGR, a libjpeg-turbo colour space, makes rows come out in the same B, G, R order as
    // the avatar buffer.
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    info.width = c.output_width;
    info.height = c.output_height;
    info.components = c.num_components;
    info.bgr.resize(static_cast<size_t>(c.output_width) * c.output_height * 3);
    while (c.output_scanline < c.output_height) {
        JSAMPROW row =
            info.bgr.data() + static_cast<size_t>(c.output_scanline) * c.output_width * 3;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
    info.ok = true;
    return info;
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The quantisation table libjpeg's quality scaling gives for a quality, to compare with.
void expected_luma_table(int quality, UINT16* table) {
    // A compressor is built only to run the library's quality scaling, so the comparison holds for
    // whatever base tables this libjpeg uses.
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    memcpy(table, c.quant_tbl_ptrs[0]->quantval, sizeof(UINT16) * DCTSIZE2);
    jpeg_destroy_compress(&c);
}

// A 640 x 480 source: 80-pixel green bands left and right lie outside the centred square, whose
// four quadrants are red, blue, white and black.
Bytes quadrant_source_bmp() {
    // Outside columns 80 to 559 the source is green, so any green in the avatar would mean pixels
    // taken from outside the square.
    return make_bmp({640, 480, 24}, [](int x, int y) {
        if (x < 80 || x >= 560) return Bgra{0, 255, 0, 255};
        bool right = x >= 320, bottom = y >= 240;
        if (!right && !bottom) return Bgra{0, 0, 255, 255};
        if (right && !bottom) return Bgra{255, 0, 0, 255};
        if (!right) return Bgra{255, 255, 255, 255};
        return Bgra{0, 0, 0, 255};
    });
}

TEST_F(ImageCodecTest, EncodesCentreSquareAsBaselineJpeg) {
    std::string src = write("source.bmp", quadrant_source_bmp());
    std::string out = dir.file("avatar-new.jpg");
    ASSERT_TRUE(image_encode_avatar(src.c_str(), out.c_str()));

    Bytes jpeg = read_file(out);
    ASSERT_GT(jpeg.size(), 100u);
    JpegInfo info = read_jpeg(jpeg);
    ASSERT_TRUE(info.ok);
    EXPECT_TRUE(info.sof0);
    EXPECT_FALSE(info.progressive);
    EXPECT_FALSE(info.arithmetic);
    EXPECT_EQ(info.width, 256);
    EXPECT_EQ(info.height, 256);
    EXPECT_EQ(info.components, 3);
    UINT16 q75[DCTSIZE2];
    expected_luma_table(75, q75);
    EXPECT_EQ(0, memcmp(q75, info.luma_quant, sizeof q75)) << "not quality 75";

    struct Probe {
        int x, y;
        Bgra colour;
    };
    // Probe 0,136 maps to source row 136 * 480 / 256 = 255, in the bottom half, and to column 80,
    // on the left, so it is white; probe 255,120 maps to column 558 and row 225, the top right, so
    // it is blue.
    const Probe probes[] = {
        {4, 4, {0, 0, 255, 255}},       {64, 64, {0, 0, 255, 255}},   {251, 4, {255, 0, 0, 255}},
        {4, 251, {255, 255, 255, 255}}, {251, 251, {0, 0, 0, 255}},   {192, 64, {255, 0, 0, 255}},
        {0, 136, {255, 255, 255, 255}}, {255, 120, {255, 0, 0, 255}},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
        const uint8_t* px = info.bgr.data() + (static_cast<size_t>(p.y) * 256 + p.x) * 3;
        EXPECT_NEAR(px[0], p.colour.b, 24);
        EXPECT_NEAR(px[1], p.colour.g,
                    24);  // no green band means nothing outside the square came in
        EXPECT_NEAR(px[2], p.colour.r, 24);
    }
}

TEST_F(ImageCodecTest, EncodeFailuresReturnFalse) {
    std::string src = write("source.bmp", quadrant_source_bmp());
    // A failed encode, here of a missing source, leaves no output file.
    EXPECT_FALSE(image_encode_avatar(dir.file("missing.png").c_str(), dir.file("a.jpg").c_str()));
    EXPECT_FALSE(std::filesystem::exists(dir.file("a.jpg")));
    EXPECT_FALSE(image_encode_avatar(write("bad.png", {0x89, 'P', 'N', 'G'}).c_str(),
                                     dir.file("b.jpg").c_str()));
    EXPECT_FALSE(image_encode_avatar(src.c_str(), dir.file("no-such-folder/c.jpg").c_str()));
    EXPECT_FALSE(image_encode_avatar(src.c_str(), ""));
    // "#4242" names no registered resource.
    EXPECT_FALSE(image_encode_avatar("#4242", dir.file("d.jpg").c_str()));
    // A full disk must fail the write rather than leave a short file reported as written.
    if (std::filesystem::exists("/dev/full")) {
        EXPECT_FALSE(image_encode_avatar(src.c_str(), "/dev/full"));
    }
}

}  // namespace
