#pragma once
// A decoder for the session tests, linked in place of the codec library: the test writes the
// pictures it wants into the stream. An access unit "PIC", width (2 bytes), height (2 bytes), fill
// byte decodes to a picture of that size filled with the byte; anything else decodes to nothing.
// The encoder (for the camera) refuses to open unless a test lets it; its parameter sets are
// "SPS", and each picture encodes to "FRM" and the 4-byte big-endian picture number, the first one
// a keyframe.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "media/codec.h"

extern std::atomic<bool> g_fake_decoder_opens;  // codec_open of a decoder succeeds
extern std::atomic<int> g_fake_decode_calls;    // codec_decode_frame calls since the last reset
extern std::atomic<int> g_fake_open_codecs;     // opened and not yet closed

std::string fake_picture(int width, int height, uint8_t fill);

extern std::atomic<bool> g_fake_probe;            // codec_probe's answer
extern std::atomic<bool> g_fake_encoder_opens;    // codec_open of an encoder succeeds
extern std::atomic<bool> g_fake_parameter_sets;   // codec_encode_parameter_sets succeeds
extern std::atomic<int> g_fake_encoded_pictures;  // codec_encode_frame calls since the last reset

// What the last encoder was opened with, and the last I420 picture it was given.
struct FakeEncoderRecord {
    int32_t width, height, fps, bitrate;
    bool had_options;
    std::vector<uint8_t> last_i420;
    EncoderOptions options;  // as given, when there were any
};
FakeEncoderRecord fake_encoder_record();
