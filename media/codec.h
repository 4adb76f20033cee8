#pragma once
// The H.264 codec library: the system's OpenH264, loaded at run time (never linked), accepted
// only in the release of the header this build was compiled with, behind six plain operations;
// and the two colour conversions between BGRA (capture and display) and I420 (codec), so that
// every stream uses the same integer arithmetic.
//
// A VideoCodec belongs to the thread that opened it; nothing here takes a lock, posts a message
// or writes the log. Every operation reports failure by its result only.

#include <cstddef>
#include <cstdint>

struct VideoCodec;  // one open encoder or decoder (media/codec.cpp)

// Optional settings of an encoder, in this order.
struct EncoderOptions {
    int32_t screen_content;  // non-zero: screen-content coding
    int32_t quality_mode;    // non-zero: quality rate control; zero: bitrate rate control
    int32_t idr_interval;    // frames between IDR frames; 0 or less: the frame rate
    int32_t threads;         // the library's thread count
    int32_t frame_skip;      // non-zero: the encoder may skip frames to hold the bitrate
};

// Largest bitstream handed out: 2 MiB - 13, so that the largest media header still fits one
// 2 MiB framed message.
constexpr int32_t kMaxBitstreamBytes = 2097139;
// Largest decoded picture side.
constexpr int32_t kMaxPictureSide = 1920;

// Loads and version-checks the library, releases it again, and answers whether it is usable.
// Any thread, any time.
bool codec_probe();

// Opens an encoder (width, height even; frame rate in frames per second; bitrate in bits per
// second; options may be null for the camera defaults) or a decoder (is_encoder false, all numbers
// 0, options null). Null on any failure, with nothing left open.
VideoCodec* codec_open(bool is_encoder, int32_t width, int32_t height, int32_t fps, int32_t bitrate,
                       const EncoderOptions* options);

// The stream's sequence and picture parameter sets, the first packet of every outgoing stream.
// *out points into the codec's buffer until its next call or close.
bool codec_encode_parameter_sets(VideoCodec* codec, const uint8_t** out, int32_t* length);

// Encodes one I420 picture of the encoder's size. False for a skipped frame or an output outside
// 1 ... kMaxBitstreamBytes. *out points into the codec's buffer until its next call or close.
bool codec_encode_frame(VideoCodec* codec, const uint8_t* i420, const uint8_t** out,
                        int32_t* length, bool* keyframe);

// Decodes data; true only when a whole picture came out, as BGRA (rows top-down, width * 4 bytes
// each) in *bgra, valid until the next call or close. Sides outside 1 ... 1920 give false.
bool codec_decode_frame(VideoCodec* codec, const uint8_t* data, int32_t length,
                        const uint8_t** bgra, int32_t* width, int32_t* height);

// Closes an encoder or decoder and releases its library reference; null does nothing.
void codec_close(VideoCodec* codec);

// I420 (Y plane, then U and V planes of a quarter each) to BGRA, BT.601 limited range with the
// fixed integer formulas; y_stride for Y, uv_stride for U and V. Any width and height: a decoded
// picture may have odd sides (its last chroma sample then covers one column or row).
void i420_to_bgra(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t y_stride,
                  int32_t uv_stride, int32_t width, int32_t height, uint8_t* bgra);

// BGRA (rows of exactly width * 4 bytes) to one I420 buffer of width * height * 3 / 2 bytes;
// chroma from the top-left pixel of each 2 x 2 block. width, height even.
void bgra_to_i420(const uint8_t* bgra, int32_t width, int32_t height, uint8_t* i420);

// Tests point the loader at another library file (null restores the system's).
void codec_set_library_path(const char* path);
