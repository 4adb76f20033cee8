/*
 * Implements the codec.h functions as a fake whose behaviour the tests steer and observe through
 * the atomics. codec_open gates on a flag and records an encoder's arguments in a mutex-guarded
 * record. Encoding copies the I420 input into that record and hands back a per-codec 7-byte unit.
 * Decoding parses an 8-byte "PIC" unit into a one-byte-filled BGRA picture. Output pointers point
 * into the VideoCodec, so they stay valid only until the next call on that codec or codec_close.
 */
#include "media/tests/fake_codec.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "media/codec.h"

// By default decoders open, encoders refuse, and probing and parameter sets succeed.
std::atomic<bool> g_fake_decoder_opens{true};
std::atomic<int> g_fake_decode_calls{0};
std::atomic<int> g_fake_open_codecs{0};
std::atomic<bool> g_fake_probe{true};
std::atomic<bool> g_fake_encoder_opens{false};
std::atomic<bool> g_fake_parameter_sets{true};
std::atomic<int> g_fake_encoded_pictures{0};

namespace {
std::mutex g_record_mutex;
FakeEncoderRecord g_record;
}  // namespace

struct VideoCodec {
    std::vector<uint8_t> picture;
    bool encoder = false;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t encoded = 0;
    // Holds "FRM" and a 4-byte picture number.
    uint8_t unit[7];
};

FakeEncoderRecord fake_encoder_record() {
    std::lock_guard<std::mutex> g(g_record_mutex);
    return g_record;
}

std::string fake_picture(int width, int height, uint8_t fill) {
    std::string out = "PIC";
    out.push_back(static_cast<char>(width >> 8));
    out.push_back(static_cast<char>(width));
    out.push_back(static_cast<char>(height >> 8));
    out.push_back(static_cast<char>(height));
    out.push_back(static_cast<char>(fill));
    return out;
}

bool codec_probe() {
    return g_fake_probe.load();
}

VideoCodec* codec_open(bool is_encoder, int32_t width, int32_t height, int32_t fps, int32_t bitrate,
                       const EncoderOptions* options) {
    if (!(is_encoder ? g_fake_encoder_opens.load() : g_fake_decoder_opens.load())) return nullptr;
    auto* codec = new (std::nothrow) VideoCodec;
    if (!codec) return nullptr;
    ++g_fake_open_codecs;
    codec->encoder = is_encoder;
    codec->width = width;
    codec->height = height;
    if (is_encoder) {
        std::lock_guard<std::mutex> g(g_record_mutex);
        // last_i420 starts empty. Options are copied when given, and left default-constructed
        // otherwise.
        g_record = FakeEncoderRecord{width,
                                     height,
                                     fps,
                                     bitrate,
                                     options != nullptr,
                                     {},
                                     options ? *options : EncoderOptions{}};
    }
    return codec;
}

bool codec_encode_parameter_sets(VideoCodec* codec, const uint8_t** out, int32_t* length) {
    static const uint8_t kSets[] = {'S', 'P', 'S'};
    if (!codec->encoder || !g_fake_parameter_sets.load()) return false;
    *out = kSets;
    *length = 3;
    return true;
}

bool codec_encode_frame(VideoCodec* codec, const uint8_t* i420, const uint8_t** out,
                        int32_t* length, bool* keyframe) {
    if (!codec->encoder) return false;
    ++g_fake_encoded_pictures;
    {
        std::lock_guard<std::mutex> g(g_record_mutex);
        // Copies the full I420 size, width * height * 3 / 2 bytes, so the caller must provide that
        // many.
        g_record.last_i420.assign(i420, i420 + static_cast<size_t>(codec->width) *
                                                   static_cast<size_t>(codec->height) * 3 / 2);
    }
    // Post-increment, so the first picture is number 0, and only that one is a keyframe.
    const uint32_t n = codec->encoded++;
    std::memcpy(codec->unit, "FRM", 3);
    // Big-endian: picture 258 gives the bytes 0, 0, 1, 2.
    for (int i = 0; i < 4; ++i) codec->unit[3 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    *out = codec->unit;
    *length = sizeof codec->unit;
    *keyframe = n == 0;
    return true;
}

bool codec_decode_frame(VideoCodec* codec, const uint8_t* data, int32_t length,
                        const uint8_t** bgra, int32_t* width, int32_t* height) {
    // Counted before any check, so rejected units and calls on an encoder count too.
    ++g_fake_decode_calls;
    if (codec->encoder) return false;
    if (length != 8 || std::memcmp(data, "PIC", 3) != 0) return false;
    // Big-endian, as fake_picture writes it: bytes 0x01 0x40 give 320.
    int32_t w = (data[3] << 8) | data[4];
    int32_t h = (data[5] << 8) | data[6];
    if (w < 1 || w > kMaxPictureSide || h < 1 || h > kMaxPictureSide) return false;
    // Every byte is the fill, alpha included.
    codec->picture.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, data[7]);
    *bgra = codec->picture.data();
    *width = w;
    *height = h;
    return true;
}

void codec_close(VideoCodec* codec) {
    // Closing null is a no-op and leaves the count alone.
    if (!codec) return;
    --g_fake_open_codecs;
    delete codec;
}
