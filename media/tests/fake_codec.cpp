#include "media/tests/fake_codec.h"

#include <cstring>
#include <new>
#include <vector>

#include "media/codec.h"

std::atomic<bool> g_fake_decoder_opens{true};
std::atomic<int> g_fake_decode_calls{0};
std::atomic<int> g_fake_open_codecs{0};

struct VideoCodec {
    std::vector<uint8_t> picture;
};

std::string fake_picture(int width, int height, uint8_t fill) {
    std::string out = "PIC";
    out.push_back(static_cast<char>(width >> 8));
    out.push_back(static_cast<char>(width));
    out.push_back(static_cast<char>(height >> 8));
    out.push_back(static_cast<char>(height));
    out.push_back(static_cast<char>(fill));
    return out;
}

VideoCodec* codec_open(bool is_encoder, int32_t, int32_t, int32_t, int32_t, const EncoderOptions*) {
    if (is_encoder || !g_fake_decoder_opens.load()) return nullptr;
    auto* codec = new (std::nothrow) VideoCodec;
    if (codec) ++g_fake_open_codecs;
    return codec;
}

bool codec_decode_frame(VideoCodec* codec, const uint8_t* data, int32_t length,
                        const uint8_t** bgra, int32_t* width, int32_t* height) {
    ++g_fake_decode_calls;
    if (length != 8 || std::memcmp(data, "PIC", 3) != 0) return false;
    int32_t w = (data[3] << 8) | data[4];
    int32_t h = (data[5] << 8) | data[6];
    if (w < 1 || w > kMaxPictureSide || h < 1 || h > kMaxPictureSide) return false;
    codec->picture.assign(static_cast<size_t>(w) * static_cast<size_t>(h) * 4, data[7]);
    *bgra = codec->picture.data();
    *width = w;
    *height = h;
    return true;
}

void codec_close(VideoCodec* codec) {
    if (!codec) return;
    --g_fake_open_codecs;
    delete codec;
}
