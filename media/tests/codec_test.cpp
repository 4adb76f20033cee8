// The codec library: which library files are accepted (fakes of other releases and with missing
// entry points), what is handed to the encoder and decoder and what comes back (the fake records
// and scripts it), and round trips through the system's real library.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "media/codec.h"
#include "media/tests/fake_openh264.h"

namespace {

// Points the codec at one fake library and holds a reference of its own, so that the fake's state
// lives across the codec's loads and unloads.
class FakeLibrary : public ::testing::Test {
  protected:
    // Called from SetUp and again by tests that switch fakes. The library is opened with RTLD_NOW
    // | RTLD_LOCAL as a second reference. A failed ASSERT returns only from use, but gtest then
    // skips the test body because SetUp ended with a fatal failure.
    void use(const char* path) {
        codec_set_library_path(path);
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
        auto state_fn = reinterpret_cast<FakeH264* (*)()>(dlsym(handle_, "fake_h264_state"));
        ASSERT_NE(state_fn, nullptr);
        fake_ = state_fn();
        // Every test starts from a zeroed fake. data_format is then set to -1 so that a later
        // check for videoFormatI420 can tell a value the codec set from one left by the memset.
        memset(fake_, 0, sizeof *fake_);
        fake_->data_format = -1;
    }
    void SetUp() override { use(FAKE_H264_OK); }
    void TearDown() override {
        // Clears the path set in use before this fixture's own reference is dropped, so the next
        // test does not inherit this fake.
        codec_set_library_path(nullptr);
        if (handle_) dlclose(handle_);
    }
    // One layer of one NAL unit of the given length.
    void script_output(int length, EVideoFrameType type = videoFrameTypeP) {
        fake_->frame_type = type;
        fake_->layer_count = 1;
        // The FakeLayer fields are the NAL count, the NAL lengths and the fill byte. So this is
        // one NAL unit of length bytes, each 0x11.
        fake_->layers[0] = {1, {length}, 0x11};
    }

    void* handle_ = nullptr;
    FakeH264* fake_ = nullptr;
};

// The probe only reports whether the release matches. Opening also needs every entry point, so a
// library missing one probes true but opens neither kind. A file that does not exist fails both.
TEST_F(FakeLibrary, OnlyTheHeadersReleaseWithAllEntryPointsOpens) {
    struct Case {
        const char* name;
        const char* path;
        bool probe;
        bool opens;
    } cases[] = {
        {"same release", FAKE_H264_OK, true, true},
        {"older revision", FAKE_H264_OLDER_REVISION, false, false},
        {"newer minor", FAKE_H264_NEWER_MINOR, false, false},
        {"newer major", FAKE_H264_NEWER_MAJOR, false, false},
        {"no WelsGetCodecVersionEx", FAKE_H264_NO_VERSION_EX, false, false},
        // The probe only checks the release; opening needs all four entry points, for an encoder
        // and a decoder alike.
        {"no WelsCreateSVCEncoder", FAKE_H264_NO_CREATE_ENCODER, true, false},
        {"no WelsCreateDecoder", FAKE_H264_NO_CREATE_DECODER, true, false},
        {"no WelsDestroySVCEncoder", FAKE_H264_NO_DESTROY_ENCODER, true, false},
        {"no WelsDestroyDecoder", FAKE_H264_NO_DESTROY_DECODER, true, false},
        {"missing file", "/nonexistent/libopenh264.so.7", false, false},
    };
    for (const Case& c : cases) {
        codec_set_library_path(c.path);
        EXPECT_EQ(codec_probe(), c.probe) << c.name;
        // Both kinds are opened on every row, and both are closed even when null;
        // codec_close(nullptr) is accepted, as the close test shows.
        VideoCodec* encoder = codec_open(true, 64, 48, 15, 100000, nullptr);
        VideoCodec* decoder = codec_open(false, 0, 0, 0, 0, nullptr);
        EXPECT_EQ(encoder != nullptr, c.opens) << c.name;
        EXPECT_EQ(decoder != nullptr, c.opens) << c.name;
        codec_close(encoder);
        codec_close(decoder);
    }
}

// With null options the frame rate also sets the intra period: 15 fps gives uiIntraPeriod 15.
// iLtrMarkPeriod is not set by the codec, so it must keep the fake's default rather than be
// cleared.
TEST_F(FakeLibrary, EncoderWithoutOptionsUsesCameraSettings) {
    VideoCodec* codec = codec_open(true, 240, 320, 15, 500000, nullptr);
    ASSERT_NE(codec, nullptr);
    const SEncParamExt& p = fake_->init_params;
    EXPECT_EQ(p.iUsageType, CAMERA_VIDEO_REAL_TIME);
    EXPECT_EQ(p.iPicWidth, 240);
    EXPECT_EQ(p.iPicHeight, 320);
    EXPECT_EQ(p.iTargetBitrate, 500000);
    EXPECT_EQ(p.iRCMode, RC_BITRATE_MODE);
    EXPECT_EQ(p.fMaxFrameRate, 15.0f);
    EXPECT_EQ(p.iTemporalLayerNum, 1);
    EXPECT_EQ(p.iSpatialLayerNum, 1);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoWidth, 240);
    EXPECT_EQ(p.sSpatialLayers[0].iVideoHeight, 320);
    EXPECT_EQ(p.sSpatialLayers[0].fFrameRate, 15.0f);
    EXPECT_EQ(p.sSpatialLayers[0].iSpatialBitrate, 500000);
    EXPECT_EQ(p.sSpatialLayers[0].iMaxSpatialBitrate, 500000);
    EXPECT_EQ(p.sSpatialLayers[0].uiProfileIdc, PRO_BASELINE);
    EXPECT_EQ(p.sSpatialLayers[0].sSliceArgument.uiSliceMode, SM_SINGLE_SLICE);
    EXPECT_EQ(p.uiIntraPeriod, 15u);
    EXPECT_EQ(p.iMultipleThreadIdc, 1);
    EXPECT_TRUE(p.bEnableFrameSkip);
    EXPECT_EQ(p.iLtrMarkPeriod, kFakeDefaultLtrMarkPeriod) << "a library default was overwritten";
    EXPECT_EQ(fake_->data_format, videoFormatI420);
    codec_close(codec);
}

// Options are listed as screen_content, quality_mode, idr_interval, threads, frame_skip, with a
// frame rate of 4. An idr_interval of 0 or -3 gives an intra period of 4, the frame rate, while 30
// and 1 pass through. threads 7 is expected to arrive as 0, while 0, 2, 4 and 16 arrive unchanged.
// Any nonzero frame_skip turns skipping on.
TEST_F(FakeLibrary, EncoderOptionsReachTheLibrary) {
    struct Case {
        EncoderOptions options;
        EUsageType usage;
        RC_MODES rc;
        unsigned intra_period;
        unsigned short threads;
        bool frame_skip;
    } cases[] = {
        {{1, 1, 30, 4, 0}, SCREEN_CONTENT_REAL_TIME, RC_QUALITY_MODE, 30, 4, false},
        {{1, 0, 0, 2, 1}, SCREEN_CONTENT_REAL_TIME, RC_BITRATE_MODE, 4, 2, true},
        {{0, 1, -3, 0, 7}, CAMERA_VIDEO_REAL_TIME, RC_QUALITY_MODE, 4, 0, true},
        {{0, 0, 1, 16, 0}, CAMERA_VIDEO_REAL_TIME, RC_BITRATE_MODE, 1, 16, false},
    };
    for (const Case& c : cases) {
        VideoCodec* codec = codec_open(true, 1280, 720, 4, 4000000, &c.options);
        ASSERT_NE(codec, nullptr);
        const SEncParamExt& p = fake_->init_params;
        const EncoderOptions& o = c.options;
        // Built once per row so that every failed expectation names the option values that
        // produced it.
        const testing::Message row = testing::Message() << "options " << o.screen_content << " "
                                                        << o.quality_mode << " " << o.idr_interval
                                                        << " " << o.threads << " " << o.frame_skip;
        EXPECT_EQ(p.iUsageType, c.usage) << row;
        EXPECT_EQ(p.iRCMode, c.rc) << row;
        EXPECT_EQ(p.uiIntraPeriod, c.intra_period) << row;
        EXPECT_EQ(p.iMultipleThreadIdc, c.threads) << row;
        EXPECT_EQ(p.bEnableFrameSkip, c.frame_skip) << row;
        EXPECT_EQ(p.iTargetBitrate, 4000000) << row;
        codec_close(codec);
    }
}

TEST_F(FakeLibrary, EncodeHandsOverThePlanesOfOneBuffer) {
    VideoCodec* codec = codec_open(true, 64, 48, 15, 100000, nullptr);
    ASSERT_NE(codec, nullptr);
    // A 64x48 I420 buffer is 4608 bytes: 3072 of Y, then 768 each of U and V. That is why the V
    // plane is expected at offset 3840 and the chroma strides are 32.
    std::vector<uint8_t> i420(64 * 48 * 3 / 2);
    script_output(10);
    const uint8_t* out;
    int32_t length;
    bool key;
    ASSERT_TRUE(codec_encode_frame(codec, i420.data(), &out, &length, &key));
    const SSourcePicture& pic = fake_->last_picture;
    EXPECT_EQ(pic.iColorFormat, videoFormatI420);
    EXPECT_EQ(pic.iPicWidth, 64);
    EXPECT_EQ(pic.iPicHeight, 48);
    EXPECT_EQ(pic.iStride[0], 64);
    EXPECT_EQ(pic.iStride[1], 32);
    EXPECT_EQ(pic.iStride[2], 32);
    EXPECT_EQ(pic.iStride[3], 0);
    EXPECT_EQ(pic.pData[0], i420.data());
    EXPECT_EQ(pic.pData[1], i420.data() + 64 * 48);
    EXPECT_EQ(pic.pData[2], i420.data() + 64 * 48 + 64 * 48 / 4);
    EXPECT_EQ(pic.pData[3], nullptr);
    // Only a positive timestamp is required, so its exact value is left to the codec.
    EXPECT_GT(pic.uiTimeStamp, 0);
    codec_close(codec);
}

// Each row runs once through frame encoding and once through parameter-set encoding, so both must
// gather output the same way. The output is the NAL units of every layer, in layer order. "layers
// in order" gives 3+4 bytes of 0xa1, 5 of 0xb2 and 1+0+2 of 0xc3, 15 bytes in all. A total of 0
// bytes fails. The two cap rows total 2097139 bytes, which is accepted, and 2097140 bytes, which
// is refused.
TEST_F(FakeLibrary, BitstreamIsGatheredWithinTheCap) {
    struct Case {
        const char* name;
        int layer_count;
        FakeLayer layers[3];
        bool ok;
    } cases[] = {
        {"one NAL", 1, {{1, {100}, 0xa1}}, true},
        {"layers in order", 3, {{2, {3, 4}, 0xa1}, {1, {5}, 0xb2}, {3, {1, 0, 2}, 0xc3}}, true},
        {"skipped frame, no layers", 0, {}, false},
        {"only empty NAL units", 2, {{1, {0}, 0xa1}, {2, {0, 0}, 0xb2}}, false},
        {"exactly the cap", 2, {{1, {2000000}, 0xa1}, {1, {97139}, 0xb2}}, true},
        {"one byte over the cap", 2, {{1, {2000000}, 0xa1}, {1, {97140}, 0xb2}}, false},
    };
    VideoCodec* codec = codec_open(true, 64, 48, 15, 100000, nullptr);
    ASSERT_NE(codec, nullptr);
    std::vector<uint8_t> i420(64 * 48 * 3 / 2);
    for (bool parameter_sets : {false, true}) {
        for (const Case& c : cases) {
            // Only the first layer_count layers are rewritten; layer_count bounds what the codec
            // may read.
            fake_->layer_count = c.layer_count;
            fake_->frame_type = videoFrameTypeP;
            std::vector<uint8_t> expected;
            for (int l = 0; l < c.layer_count; ++l) {
                fake_->layers[l] = c.layers[l];
                for (int n = 0; n < c.layers[l].nal_count; ++n) {
                    expected.insert(expected.end(), size_t(c.layers[l].nal_lengths[n]),
                                    c.layers[l].fill);
                }
            }
            // The outputs start at values the codec would not produce: null, -1 and true. A failed
            // row's outputs are never read.
            const uint8_t* out = nullptr;
            int32_t length = -1;
            bool key = true;
            const bool ok = parameter_sets
                                ? codec_encode_parameter_sets(codec, &out, &length)
                                : codec_encode_frame(codec, i420.data(), &out, &length, &key);
            ASSERT_EQ(ok, c.ok) << c.name << (parameter_sets ? " (parameter sets)" : "");
            // Rows expected to fail check only the return value.
            if (!ok) continue;
            ASSERT_EQ(length, int32_t(expected.size())) << c.name;
            EXPECT_EQ(memcmp(out, expected.data(), expected.size()), 0) << c.name;
        }
    }
    codec_close(codec);
}

TEST_F(FakeLibrary, KeyframeFlagAndEncoderFailure) {
    VideoCodec* codec = codec_open(true, 64, 48, 15, 100000, nullptr);
    ASSERT_NE(codec, nullptr);
    std::vector<uint8_t> i420(64 * 48 * 3 / 2);
    const uint8_t* out;
    int32_t length;
    // key starts false, so the true that follows must come from the IDR frame.
    bool key = false;
    script_output(10, videoFrameTypeIDR);
    ASSERT_TRUE(codec_encode_frame(codec, i420.data(), &out, &length, &key));
    EXPECT_TRUE(key);
    for (EVideoFrameType type : {videoFrameTypeI, videoFrameTypeP}) {
        script_output(10, type);
        ASSERT_TRUE(codec_encode_frame(codec, i420.data(), &out, &length, &key));
        EXPECT_FALSE(key) << "frame type " << type;
    }
    script_output(10);
    // A nonzero result from the library's encode fails both frame encoding and parameter-set
    // encoding.
    fake_->encode_result = 1;
    EXPECT_FALSE(codec_encode_frame(codec, i420.data(), &out, &length, &key));
    EXPECT_FALSE(codec_encode_parameter_sets(codec, &out, &length));
    codec_close(codec);
}

TEST_F(FakeLibrary, DecoderIsInitialisedWithSliceCopyConcealmentOnly) {
    VideoCodec* codec = codec_open(false, 0, 0, 0, 0, nullptr);
    ASSERT_NE(codec, nullptr);
    SDecodingParam expected;
    memset(&expected, 0, sizeof expected);
    expected.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    // Compares the whole struct byte for byte against a zeroed one. Any field the codec sets
    // besides eEcActiveIdc fails the test.
    EXPECT_EQ(memcmp(&fake_->decode_params, &expected, sizeof expected), 0);
    codec_close(codec);
}

// Each side must be from 1 to 1920, so 1920x1920 passes but 1921 on either side fails, as do zero
// and negative sides. Odd sides such as 3x5 are accepted.
TEST_F(FakeLibrary, DecodedPictureSides) {
    struct Case {
        int width, height;
        bool ok;
    } cases[] = {
        {1, 1, true},        {1920, 1080, true},  {1080, 1920, true}, {1920, 1920, true},
        {1921, 1080, false}, {1080, 1921, false}, {0, 16, false},     {16, 0, false},
        {-2, 16, false},     {3, 5, true},
    };
    VideoCodec* codec = codec_open(false, 0, 0, 0, 0, nullptr);
    ASSERT_NE(codec, nullptr);
    const uint8_t data[4] = {0, 0, 0, 1};
    for (const Case& c : cases) {
        fake_->picture_ready = 1;
        fake_->picture_width = c.width;
        fake_->picture_height = c.height;
        // Padded strides, as the library hands them out.
        fake_->y_stride = c.width > 0 ? c.width + 32 : 32;
        // Chroma width rounds up: for width 3 the stride is (3+1)/2+16 = 18. The width 0 and
        // negative rows still get positive strides, so only the sides can cause the refusal.
        fake_->uv_stride = c.width > 0 ? (c.width + 1) / 2 + 16 : 16;
        // Y 235 with neutral chroma 128 must come out as 255 in all four BGRA bytes.
        fake_->y_value = 235;
        fake_->u_value = 128;
        fake_->v_value = 128;
        const uint8_t* bgra = nullptr;
        int32_t width = 0, height = 0;
        ASSERT_EQ(codec_decode_frame(codec, data, 4, &bgra, &width, &height), c.ok)
            << c.width << "x" << c.height;
        if (!c.ok) continue;
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
        // White everywhere, including the last pixel.
        const size_t last = (size_t(c.width) * c.height - 1) * 4;
        for (size_t at : {size_t(0), last}) {
            EXPECT_EQ(bgra[at], 255);
            EXPECT_EQ(bgra[at + 1], 255);
            EXPECT_EQ(bgra[at + 2], 255);
            EXPECT_EQ(bgra[at + 3], 255);
        }
    }
    codec_close(codec);
}

// An out-of-memory state fails alone or mixed with other flags. Other error flags still succeed
// when a picture is ready. No ready picture fails whatever the state.
TEST_F(FakeLibrary, DecodeStates) {
    struct Case {
        const char* name;
        int state;
        int ready;
        bool ok;
    } cases[] = {
        {"picture", dsErrorFree, 1, true},
        {"concealed picture", dsBitstreamError | dsRefLost | dsDataErrorConcealed, 1, true},
        {"out of memory", dsOutOfMemory, 1, false},
        {"out of memory among others", dsOutOfMemory | dsBitstreamError, 1, false},
        {"no picture yet", dsErrorFree, 0, false},
        {"no picture, errors", dsNoParamSets, 0, false},
    };
    VideoCodec* codec = codec_open(false, 0, 0, 0, 0, nullptr);
    ASSERT_NE(codec, nullptr);
    const uint8_t data[4] = {0, 0, 0, 1};
    for (const Case& c : cases) {
        fake_->decode_state = DECODING_STATE(c.state);
        fake_->picture_ready = c.ready;
        fake_->picture_width = 16;
        fake_->picture_height = 16;
        fake_->y_stride = 16;
        fake_->uv_stride = 8;
        const uint8_t* bgra = nullptr;
        int32_t width = 0, height = 0;
        EXPECT_EQ(codec_decode_frame(codec, data, 4, &bgra, &width, &height), c.ok) << c.name;
    }
    codec_close(codec);
}

TEST_F(FakeLibrary, CloseUninitialisesThenDestroys) {
    // Closing null must do nothing, before any codec exists.
    codec_close(nullptr);
    VideoCodec* encoder = codec_open(true, 64, 48, 15, 100000, nullptr);
    VideoCodec* decoder = codec_open(false, 0, 0, 0, 0, nullptr);
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
    // An encoder is not a decoder: nothing of the other kind is created or driven.
    EXPECT_FALSE(codec_decode_frame(encoder, nullptr, 0, nullptr, nullptr, nullptr));
    const uint8_t* out;
    int32_t length;
    EXPECT_FALSE(codec_encode_parameter_sets(decoder, &out, &length));
    codec_close(encoder);
    codec_close(decoder);
    // Each kind is created, uninitialised and destroyed exactly once. The calls made across kinds
    // created nothing extra.
    EXPECT_EQ(fake_->encoders_created, 1);
    EXPECT_EQ(fake_->encoders_uninitialized, 1);
    EXPECT_EQ(fake_->encoders_destroyed, 1);
    EXPECT_EQ(fake_->decoders_created, 1);
    EXPECT_EQ(fake_->decoders_uninitialized, 1);
    EXPECT_EQ(fake_->decoders_destroyed, 1);
}

// Round trips through the system's library.

double psnr(const std::vector<uint8_t>& a, const uint8_t* b, size_t pixels) {
    // Sums squared differences over B, G and R only; alpha is ignored. Both buffers must hold at
    // least 4*pixels bytes.
    double sum = 0;
    for (size_t i = 0; i < pixels; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
            const double d = double(a[4 * i + ch]) - double(b[4 * i + ch]);
            sum += d * d;
        }
    }
    const double mse = sum / double(pixels * 3);
    // Identical pictures would divide by zero, so they report 99. An MSE of 1 gives
    // 10*log10(65025), about 48.1 dB.
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A camera-like picture: smooth gradients with a few soft-edged discs.
std::vector<uint8_t> camera_picture(int width, int height) {
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
            const double dx = x - width * 0.6, dy = y - height * 0.4;
            // The disc peaks at (0.6w, 0.4h) and falls to 1/e at a radius of sqrt(3w), about 31
            // pixels for w = 320.
            const double disc = std::exp(-(dx * dx + dy * dy) / (width * 3.0));
            // Integer arithmetic: B runs from 40 to 40+149 = 189 across the row and G from 60 to
            // 179 down the picture. R reaches 200 at the disc's centre.
            p[0] = uint8_t(40 + 150 * x / width);
            p[1] = uint8_t(60 + 120 * y / height);
            p[2] = uint8_t(50 + 150 * disc);
            p[3] = 255;
        }
    }
    return bgra;
}

// A screen-like picture: a light desktop, a dark title bar and rows of glyph-like strokes.
std::vector<uint8_t> screen_picture(int width, int height) {
    std::vector<uint8_t> bgra(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(size_t(y) * width + x) * 4];
            uint8_t shade = 235;
            if (y < 40) {
                shade = 60;
            } else if (y % 24 >= 6 && y % 24 < 18 && (x / 3 + y / 24) % 4 != 0 && x % 400 < 360) {
                shade = (x * 7 + y) % 3 == 0 ? 30 : 200;  // strokes of text
            }
            p[0] = shade;
            p[1] = shade;
            p[2] = uint8_t(y < 40 ? 120 : shade);
            p[3] = 255;
        }
    }
    return bgra;
}

struct RoundTrip {
    bool opened = false;
    // Starts true so that a round trip which never reached the parameter-set decode fails the
    // check that expects false. psnr stays 0 unless a decode with matching sides happened.
    bool parameter_sets_gave_picture = true;
    bool encoded = false;
    bool decoded = false;
    bool keyframe = false;
    int32_t width = 0, height = 0;
    double psnr = 0;
};

RoundTrip round_trip(const std::vector<uint8_t>& bgra, int width, int height, int fps, int bitrate,
                     const EncoderOptions* options) {
    RoundTrip result;
    std::vector<uint8_t> i420(size_t(width) * height * 3 / 2);
    bgra_to_i420(bgra.data(), width, height, i420.data());
    VideoCodec* encoder = codec_open(true, width, height, fps, bitrate, options);
    VideoCodec* decoder = codec_open(false, 0, 0, 0, 0, nullptr);
    result.opened = encoder && decoder;
    const uint8_t* stream;
    int32_t length;
    const uint8_t* picture = nullptr;
    // Parameter sets go to the decoder first, then the frame. The returned sides are those of the
    // last decode.
    if (result.opened && codec_encode_parameter_sets(encoder, &stream, &length)) {
        result.parameter_sets_gave_picture =
            codec_decode_frame(decoder, stream, length, &picture, &result.width, &result.height);
        result.encoded =
            codec_encode_frame(encoder, i420.data(), &stream, &length, &result.keyframe);
        if (result.encoded) {
            result.decoded = codec_decode_frame(decoder, stream, length, &picture, &result.width,
                                                &result.height);
        }
    }
    // psnr reads width*height pixels from the decoded picture, so it runs only when the decoder
    // returned exactly those sides.
    if (result.decoded && result.width == width && result.height == height) {
        result.psnr = psnr(bgra, picture, size_t(width) * height);
    }
    codec_close(encoder);
    codec_close(decoder);
    return result;
}

TEST(SystemLibrary, ProbeAcceptsIt) {
    EXPECT_TRUE(codec_probe());
}

TEST(SystemLibrary, RoundTrips) {
    // Screen content, quality mode, IDR interval 4, one thread and frame skipping on.
    const EncoderOptions screen = {1, 1, 4, 1, 1};
    struct Case {
        const char* name;
        int width, height, fps, bitrate;
        const EncoderOptions* options;
        std::vector<uint8_t> picture;
        double psnr_floor;
    } cases[] = {
        {"camera 320x240", 320, 240, 15, 500000, nullptr, camera_picture(320, 240), 38.0},
        {"screen 1920x1080", 1920, 1080, 4, 4000000, &screen, screen_picture(1920, 1080), 30.0},
    };
    for (const Case& c : cases) {
        const RoundTrip r = round_trip(c.picture, c.width, c.height, c.fps, c.bitrate, c.options);
        ASSERT_TRUE(r.opened) << c.name;
        // Parameter sets alone must not yield a picture, whichever content is used.
        EXPECT_FALSE(r.parameter_sets_gave_picture) << c.name;
        ASSERT_TRUE(r.encoded) << c.name;
        ASSERT_TRUE(r.decoded) << c.name;
        EXPECT_TRUE(r.keyframe) << c.name;
        EXPECT_EQ(r.width, c.width) << c.name;
        EXPECT_EQ(r.height, c.height) << c.name;
        EXPECT_GT(r.psnr, c.psnr_floor) << c.name;
        printf("%s: PSNR %.1f dB\n", c.name, r.psnr);
    }
}

TEST(SystemLibrary, PictureWiderThan1920IsRefused) {
    const int width = 1922, height = 1080;
    const RoundTrip r =
        round_trip(camera_picture(width, height), width, height, 4, 4000000, nullptr);
    // The decoder refusal can only be checked once the library has produced a stream. The decoder
    // must then reject the picture, since its sides are limited to 1920.
    if (!r.encoded) GTEST_SKIP() << "the library does not encode 1922 pixels wide";
    EXPECT_FALSE(r.parameter_sets_gave_picture);
    EXPECT_FALSE(r.decoded);
}

}  // namespace
