#pragma once
// Decoding PNG, JPEG and uncompressed BMP images into 32-bit pixels, and encoding the 256 x 256
// JPEG of a profile picture. Every function is thread-safe and never throws; hostile input
// (truncated, corrupt, absurd sizes) gives false, never a crash or a huge allocation.

#include <cstddef>
#include <cstdint>
#include <memory>

// Limits of a decoded image, checked before any pixel memory is allocated.
constexpr int kImageMaxSide = 8192;
constexpr int64_t kImageMaxPixels = 24000000;
// Files above this are refused unread: the largest image within the pixel limit (an uncompressed
// 32-bit bitmap of 24000000 pixels) is about 96 MB, leave room for stored-only PNG overhead.
constexpr size_t kImageMaxFileBytes = 192u * 1024 * 1024;

// The profile picture: a square JPEG of this side, from 24-bit BGR rows.
constexpr int kAvatarSide = 256;
constexpr int kAvatarQuality = 75;
constexpr size_t kAvatarRowBytes = kAvatarSide * 3;                  // 768
constexpr size_t kAvatarPixelBytes = kAvatarRowBytes * kAvatarSide;  // 196608

struct DecodedImage {
    // Owned: height rows from top to bottom, each exactly width * 4 bytes, every pixel blue,
    // green, red, alpha with the colours premultiplied by alpha. Null when nothing is decoded.
    std::unique_ptr<uint8_t[]> pixels;
    int width = 0;
    int height = 0;
};

// Decodes the image a name refers to. A name starting with "#" is an embedded image: the rest is
// its decimal number as given to image_resource_register ("#101"). Any other name is a file path.
// Returns true and fills out; on failure returns false and out holds no pixels.
bool image_decode(const char* name, DecodedImage* out);

// Decodes a PNG, JPEG or BMP image held in memory (the format is told by its first bytes).
// Same result rules as image_decode; the bytes are only read during the call.
bool image_decode_memory(const void* bytes, size_t size, DecodedImage* out);

// Registers the bytes of an embedded image under a number from 0 to 65535, so that the name
// "#<number>" decodes them. The bytes are copied; registering a number again replaces its image,
// and null bytes (or size 0) remove it. Returns false for a number out of range or no memory.
// Meant for start-up, when the user interface hands over the images compiled into it.
bool image_resource_register(int number, const void* bytes, size_t size);

// Fills bgr (kAvatarPixelBytes bytes, rows of kAvatarRowBytes) with the centred square of src,
// nearest-neighbour sampled to kAvatarSide x kAvatarSide: with side the shorter of width and
// height, output row y takes source row y * side / 256 + (height - side) / 2 and column x takes
// source column x * side / 256 + (width - side) / 2. Blue, green and red are copied as decoded
// (premultiplied) and alpha is dropped. src must hold pixels.
void image_sample_avatar(const DecodedImage& src, uint8_t* bgr);

// Decodes the image named by source (as image_decode) and writes its centred square as a
// baseline JPEG of kAvatarSide x kAvatarSide at quality kAvatarQuality to out_path, replacing the
// file. True only when the whole file was written and synced; on failure a partial file may
// remain at out_path and the caller removes it.
bool image_encode_avatar(const char* source, const char* out_path);
