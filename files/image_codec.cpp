#include "files/image_codec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// jpeglib.h uses FILE without including <cstdio> itself.
#include <cstdio>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <map>
#include <mutex>
#include <new>

#include "core/io.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Shared helpers

bool size_allowed(int64_t width, int64_t height) {
    return width >= 1 && width <= kImageMaxSide && height >= 1 && height <= kImageMaxSide &&
           width * height <= kImageMaxPixels;
}

// Allocates the output buffer once the size is known to be within the limits.
bool alloc_pixels(DecodedImage* out, int width, int height) {
    size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
    out->pixels.reset(new (std::nothrow) uint8_t[bytes]);
    if (!out->pixels) return false;
    out->width = width;
    out->height = height;
    return true;
}

void clear_image(DecodedImage* out) {
    out->pixels.reset();
    out->width = 0;
    out->height = 0;
}

// Straight alpha to premultiplied, rounding to nearest, in place over BGRA rows.
void premultiply(uint8_t* p, size_t pixel_count) {
    for (size_t i = 0; i < pixel_count; ++i, p += 4) {
        unsigned a = p[3];
        if (a == 255) continue;
        p[0] = static_cast<uint8_t>((p[0] * a + 127) / 255);
        p[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
        p[2] = static_cast<uint8_t>((p[2] * a + 127) / 255);
    }
}

uint16_t read_u16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// ---------------------------------------------------------------------------------------------
// PNG through libpng. libpng reports errors by longjmp to the jmp_buf of its read structure, so
// each step that calls into it sets that jump point in a small function with no locals that
// outlive the jump; everything that must survive lives in PngDecoder.

struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

struct PngDecoder {
    png_structp png = nullptr;  // owned
    png_infop info = nullptr;   // owned
    PngSource source{};
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    ~PngDecoder() {
        if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
};

[[noreturn]] void png_error_jump(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void png_warning_quiet(png_structp, png_const_charp) {}

void png_read_memory(png_structp png, png_bytep dst, size_t length) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (length > src->size - src->pos) png_error(png, "truncated");
    memcpy(dst, src->data + src->pos, length);
    src->pos += length;
}

// Reads the header and sets the transforms that turn every PNG colour type into 8-bit BGRA.
bool png_read_header(PngDecoder* d) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    png_set_user_limits(d->png, kImageMaxSide, kImageMaxSide);
    // libpng keeps ancillary chunks (text, colour profiles) in memory: cap what one may claim.
    png_set_chunk_malloc_max(d->png, 8u << 20);
    png_set_read_fn(d->png, &d->source, png_read_memory);
    png_read_info(d->png, d->info);
    d->width = png_get_image_width(d->png, d->info);
    d->height = png_get_image_height(d->png, d->info);
    if (!size_allowed(d->width, d->height)) return false;

    int color_type = png_get_color_type(d->png, d->info);
    int bit_depth = png_get_bit_depth(d->png, d->info);
    bool has_alpha = (color_type & PNG_COLOR_MASK_ALPHA) != 0;
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(d->png);
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(d->png);
    if (png_get_valid(d->png, d->info, PNG_INFO_tRNS)) {
        png_set_tRNS_to_alpha(d->png);
        has_alpha = true;
    }
    if (bit_depth == 16) png_set_strip_16(d->png);
    if (!(color_type & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(d->png);
    png_set_bgr(d->png);
    if (!has_alpha) png_set_filler(d->png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(d->png);
    png_read_update_info(d->png, d->info);
    return png_get_rowbytes(d->png, d->info) == static_cast<size_t>(d->width) * 4;
}

bool png_read_pixels(PngDecoder* d, png_bytepp rows) {
    if (setjmp(png_jmpbuf(d->png))) return false;
    png_read_image(d->png, rows);
    return true;
}

bool decode_png(const uint8_t* data, size_t size, DecodedImage* out) {
    PngDecoder d;
    d.source = PngSource{data, size, 0};
    d.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_quiet);
    if (!d.png) return false;
    d.info = png_create_info_struct(d.png);
    if (!d.info) return false;
    if (!png_read_header(&d)) return false;

    int width = static_cast<int>(d.width), height = static_cast<int>(d.height);
    if (!alloc_pixels(out, width, height)) return false;
    std::unique_ptr<png_bytep[]> rows(new (std::nothrow) png_bytep[height]);
    if (!rows) return false;
    for (int y = 0; y < height; ++y)
        rows[y] = out->pixels.get() + static_cast<size_t>(y) * width * 4;
    if (!png_read_pixels(&d, rows.get())) return false;
    premultiply(out->pixels.get(), static_cast<size_t>(width) * height);
    return true;
}

// ---------------------------------------------------------------------------------------------
// JPEG through libjpeg-turbo. Its default error handler ends the process; ours jumps back to the
// step that called the library instead, with the same layout rules as for PNG above.

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

[[noreturn]] void jpeg_error_jump(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void jpeg_emit_message_quiet(j_common_ptr cinfo, int level) {
    // Data that ends early would be filled with grey and reported only as a warning; a cut-off
    // picture is refused instead, the same as a cut-off PNG or bitmap.
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_error_jump(cinfo);
}

void jpeg_output_message_quiet(j_common_ptr) {}

// A progressive file can hold thousands of tiny scans that each cost a pass over the picture.
constexpr int kJpegMaxScans = 500;

void jpeg_limit_scans(j_common_ptr cinfo) {
    if (cinfo->is_decompressor &&
        reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kJpegMaxScans) {
        jpeg_error_jump(cinfo);
    }
}

struct JpegDecoder {
    jpeg_decompress_struct cinfo{};
    JpegError err{};
    jpeg_progress_mgr progress{};
    bool created = false;
    ~JpegDecoder() {
        if (created) jpeg_destroy_decompress(&cinfo);
    }
};

void jpeg_setup_errors(jpeg_error_mgr* pub) {
    jpeg_std_error(pub);
    pub->error_exit = jpeg_error_jump;
    pub->emit_message = jpeg_emit_message_quiet;
    pub->output_message = jpeg_output_message_quiet;
}

bool jpeg_read_head(JpegDecoder* d, const uint8_t* data, size_t size) {
    if (setjmp(d->err.jump)) return false;
    jpeg_create_decompress(&d->cinfo);
    d->created = true;
    d->progress.progress_monitor = jpeg_limit_scans;
    d->cinfo.progress = &d->progress;
    jpeg_mem_src(&d->cinfo, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(&d->cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (!size_allowed(d->cinfo.image_width, d->cinfo.image_height)) return false;
    bool cmyk = d->cinfo.jpeg_color_space == JCS_CMYK || d->cinfo.jpeg_color_space == JCS_YCCK;
    d->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    return true;
}

bool jpeg_read_pixels(JpegDecoder* d, uint8_t* pixels) {
    if (setjmp(d->err.jump)) return false;
    jpeg_start_decompress(&d->cinfo);
    j_decompress_ptr c = &d->cinfo;
    if (c->output_width != c->image_width || c->output_height != c->image_height ||
        c->output_components != 4) {
        return false;
    }
    size_t stride = static_cast<size_t>(c->output_width) * 4;
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = pixels + static_cast<size_t>(c->output_scanline) * stride;
        if (jpeg_read_scanlines(c, &row, 1) != 1) return false;
    }
    return true;
}

// CMYK as stored by the common writers: inverted when an Adobe marker is present (255 = no ink).
void cmyk_to_bgra(uint8_t* p, size_t pixel_count, bool inverted) {
    for (size_t i = 0; i < pixel_count; ++i, p += 4) {
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) {
            c = 255 - c;
            m = 255 - m;
            y = 255 - y;
            k = 255 - k;
        }
        p[0] = static_cast<uint8_t>((y * k + 127) / 255);
        p[1] = static_cast<uint8_t>((m * k + 127) / 255);
        p[2] = static_cast<uint8_t>((c * k + 127) / 255);
        p[3] = 255;
    }
}

bool decode_jpeg(const uint8_t* data, size_t size, DecodedImage* out) {
    JpegDecoder d;
    d.cinfo.err = &d.err.pub;
    jpeg_setup_errors(&d.err.pub);
    if (!jpeg_read_head(&d, data, size)) return false;
    int width = static_cast<int>(d.cinfo.image_width),
        height = static_cast<int>(d.cinfo.image_height);
    if (!alloc_pixels(out, width, height)) return false;
    if (!jpeg_read_pixels(&d, out->pixels.get())) return false;
    if (d.cinfo.out_color_space == JCS_CMYK) {
        cmyk_to_bgra(out->pixels.get(), static_cast<size_t>(width) * height,
                     d.cinfo.saw_Adobe_marker);
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// BMP: uncompressed 24- and 32-bit bitmaps with an info header of 40 bytes or one of its later,
// longer versions. 32-bit pixels are opaque unless bit fields name the top byte as alpha.

constexpr size_t kBmpFileHeader = 14;
constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;
constexpr uint32_t kBiAlphaBitfields = 6;

bool decode_bmp(const uint8_t* data, size_t size, DecodedImage* out) {
    if (size < kBmpFileHeader + 40) return false;
    uint32_t pixel_offset = read_u32(data + 10);
    uint32_t header_size = read_u32(data + 14);
    if (header_size < 40 || header_size > size - kBmpFileHeader) return false;
    int64_t width = static_cast<int32_t>(read_u32(data + 18));
    int64_t signed_height = static_cast<int32_t>(read_u32(data + 22));
    unsigned bits = read_u16(data + 28);
    uint32_t compression = read_u32(data + 30);
    bool top_down = signed_height < 0;
    int64_t height = top_down ? -signed_height : signed_height;
    if (!size_allowed(width, height)) return false;

    bool use_alpha = false;
    if (bits == 24) {
        if (compression != kBiRgb) return false;
    } else if (bits == 32) {
        if (compression == kBiBitfields || compression == kBiAlphaBitfields) {
            // The masks follow the 40-byte header or sit inside a longer one: same offsets.
            bool has_alpha_mask = compression == kBiAlphaBitfields || header_size >= 56;
            if (size < (has_alpha_mask ? 70u : 66u)) return false;
            if (read_u32(data + 54) != 0x00FF0000u || read_u32(data + 58) != 0x0000FF00u ||
                read_u32(data + 62) != 0x000000FFu) {
                return false;
            }
            uint32_t alpha_mask = has_alpha_mask ? read_u32(data + 66) : 0;
            if (alpha_mask != 0 && alpha_mask != 0xFF000000u) return false;
            use_alpha = alpha_mask != 0;
        } else if (compression != kBiRgb) {
            return false;
        }
    } else {
        return false;
    }

    size_t bytes_per_pixel = bits / 8;
    size_t stride = (static_cast<size_t>(width) * bits + 31) / 32 * 4;
    // The last row may omit its padding.
    uint64_t needed = static_cast<uint64_t>(pixel_offset) +
                      stride * static_cast<uint64_t>(height - 1) +
                      static_cast<uint64_t>(width) * bytes_per_pixel;
    if (needed > size) return false;

    if (!alloc_pixels(out, static_cast<int>(width), static_cast<int>(height))) return false;
    for (int64_t y = 0; y < height; ++y) {
        int64_t src_row = top_down ? y : height - 1 - y;
        const uint8_t* s = data + pixel_offset + static_cast<size_t>(src_row) * stride;
        uint8_t* d = out->pixels.get() + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
        for (int64_t x = 0; x < width; ++x, s += bytes_per_pixel, d += 4) {
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            d[3] = use_alpha ? s[3] : 255;
        }
    }
    if (use_alpha)
        premultiply(out->pixels.get(), static_cast<size_t>(width) * static_cast<size_t>(height));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Embedded images and files

struct Resource {
    std::unique_ptr<uint8_t[]> bytes;
    size_t size = 0;
};

// Registered images; the lock is held while one is decoded, so a replacement never frees bytes
// in use. The images are small, so other decoders of embedded images wait only briefly.
std::mutex g_resource_lock;
std::map<int, Resource>& resources() {
    static std::map<int, Resource> table;
    return table;
}

constexpr int kMaxResourceNumber = 65535;

// "#" then 1 to 5 decimal digits naming a number up to kMaxResourceNumber; -1 otherwise.
int parse_resource_number(const char* name) {
    const char* p = name + 1;
    size_t digits = strlen(p);
    if (digits == 0 || digits > 5) return -1;
    int value = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9') return -1;
        value = value * 10 + (*p - '0');
    }
    return value <= kMaxResourceNumber ? value : -1;
}

// ---------------------------------------------------------------------------------------------
// JPEG encoding of the profile picture

struct JpegEncoder {
    jpeg_compress_struct cinfo{};
    JpegError err{};
    bool created = false;
    FILE* file = nullptr;  // owned
    ~JpegEncoder() {
        if (created) jpeg_destroy_compress(&cinfo);
        if (file) fclose(file);
    }
};

// Compresses the rows into e->file; libjpeg's stdio destination reports short writes as errors.
bool jpeg_compress_avatar(JpegEncoder* e, const uint8_t* bgr) {
    if (setjmp(e->err.jump)) return false;
    jpeg_create_compress(&e->cinfo);
    e->created = true;
    jpeg_stdio_dest(&e->cinfo, e->file);
    e->cinfo.image_width = kAvatarSide;
    e->cinfo.image_height = kAvatarSide;
    e->cinfo.input_components = 3;
    e->cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&e->cinfo);
    jpeg_set_quality(&e->cinfo, kAvatarQuality, TRUE);
    jpeg_start_compress(&e->cinfo, TRUE);
    while (e->cinfo.next_scanline < e->cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(bgr) +
                       static_cast<size_t>(e->cinfo.next_scanline) * kAvatarRowBytes;
        if (jpeg_write_scanlines(&e->cinfo, &row, 1) != 1) return false;
    }
    jpeg_finish_compress(&e->cinfo);
    return true;
}

}  // namespace

bool image_decode_memory(const void* bytes, size_t size, DecodedImage* out) {
    clear_image(out);
    if (!bytes) return false;
    const auto* data = static_cast<const uint8_t*>(bytes);
    static const uint8_t kPngMagic[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bool ok = false;
    if (size >= 8 && memcmp(data, kPngMagic, 8) == 0) {
        ok = decode_png(data, size, out);
    } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        ok = decode_jpeg(data, size, out);
    } else if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        ok = decode_bmp(data, size, out);
    }
    if (!ok) clear_image(out);
    return ok;
}

bool image_resource_register(int number, const void* bytes, size_t size) {
    if (number < 0 || number > kMaxResourceNumber) return false;
    std::lock_guard<std::mutex> g(g_resource_lock);
    if (!bytes || size == 0) {
        resources().erase(number);
        return true;
    }
    Resource r;
    r.bytes.reset(new (std::nothrow) uint8_t[size]);
    if (!r.bytes) return false;
    memcpy(r.bytes.get(), bytes, size);
    r.size = size;
    resources()[number] = std::move(r);
    return true;
}

bool image_decode(const char* name, DecodedImage* out) {
    clear_image(out);
    if (!name || !*name) return false;
    if (name[0] == '#') {
        int number = parse_resource_number(name);
        if (number < 0) return false;
        std::lock_guard<std::mutex> g(g_resource_lock);
        auto it = resources().find(number);
        if (it == resources().end()) return false;
        return image_decode_memory(it->second.bytes.get(), it->second.size, out);
    }
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
    if (!read_file_all(name, kImageMaxFileBytes, &bytes, &size) || size == 0) return false;
    return image_decode_memory(reinterpret_cast<const uint8_t*>(bytes.get()), size, out);
}

void image_sample_avatar(const DecodedImage& src, uint8_t* bgr) {
    int side = src.width < src.height ? src.width : src.height;
    int top = (src.height - side) / 2;
    int left = (src.width - side) / 2;
    size_t src_stride = static_cast<size_t>(src.width) * 4;
    for (int y = 0; y < kAvatarSide; ++y) {
        const uint8_t* row =
            src.pixels.get() + static_cast<size_t>(y * side / kAvatarSide + top) * src_stride;
        uint8_t* d = bgr + static_cast<size_t>(y) * kAvatarRowBytes;
        for (int x = 0; x < kAvatarSide; ++x, d += 3) {
            const uint8_t* s = row + static_cast<size_t>(x * side / kAvatarSide + left) * 4;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
        }
    }
}

bool image_encode_avatar(const char* source, const char* out_path) {
    if (!out_path || !*out_path) return false;
    DecodedImage image;
    if (!image_decode(source, &image)) return false;
    std::unique_ptr<uint8_t[]> bgr(new (std::nothrow) uint8_t[kAvatarPixelBytes]);
    if (!bgr) return false;
    image_sample_avatar(image, bgr.get());
    image.pixels.reset();

    JpegEncoder e;
    e.cinfo.err = &e.err.pub;
    jpeg_setup_errors(&e.err.pub);
    e.file = fopen(out_path, "wbe");
    if (!e.file) return false;
    if (!jpeg_compress_avatar(&e, bgr.get())) return false;
    // The file is complete only once it is flushed, on disk, and closed without error.
    FILE* file = e.file;
    e.file = nullptr;
    bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0;
    return fclose(file) == 0 && ok;
}
