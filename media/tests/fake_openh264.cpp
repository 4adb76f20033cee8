// A stand-in for the codec library, built in several variants: FAKE_MAJOR, FAKE_MINOR and
// FAKE_REVISION set the release it reports (expressions of the header's release), and
// FAKE_NO_<ENTRY> leaves that entry point out. Its encoder and decoder do no coding; they hand out
// what the test put in fake_h264_state().

#include <wels/codec_ver.h>

#include <cstring>
#include <vector>

#include "media/tests/fake_openh264.h"

namespace {

// Namespace-scope storage, so every field starts zeroed until a test sets it.
FakeH264 g_state;
// Shared by every fake encoder. Pointers handed out into it are valid only until the next
// write_output.
std::vector<unsigned char> g_bitstream;
std::vector<unsigned char> g_planes;

// Sizes the buffer from all NAL lengths before filling it, so the pBsBuf pointers of earlier
// layers stay valid. For example, layer 0 with NALs of 5 and 3 bytes and layer 1 with one of 4
// give 12 bytes, with layer 1 starting at offset 8. layer_count must not exceed the 4 entries of
// layers.
void write_output(SFrameBSInfo* info) {
    size_t total = 0;
    for (int l = 0; l < g_state.layer_count; ++l) {
        for (int n = 0; n < g_state.layers[l].nal_count; ++n) {
            total += static_cast<size_t>(g_state.layers[l].nal_lengths[n]);
        }
    }
    g_bitstream.assign(total, 0);
    size_t at = 0;
    info->iLayerNum = g_state.layer_count;
    info->eFrameType = g_state.frame_type;
    for (int l = 0; l < g_state.layer_count; ++l) {
        const FakeLayer& in = g_state.layers[l];
        SLayerBSInfo& out = info->sLayerInfo[l];
        out.iNalCount = in.nal_count;
        // Points into g_state rather than a copy, so the codec reads the test's lengths directly.
        out.pNalLengthInByte = g_state.layers[l].nal_lengths;
        out.pBsBuf = g_bitstream.data() + at;
        for (int n = 0; n < in.nal_count; ++n) {
            memset(g_bitstream.data() + at, in.fill, static_cast<size_t>(in.nal_lengths[n]));
            at += static_cast<size_t>(in.nal_lengths[n]);
        }
    }
}

class FakeEncoder : public ISVCEncoder {
  public:
    // Returns nonzero, while InitializeExt returns 0 and records its parameters.
    int Initialize(const SEncParamBase*) override { return 1; }
    int InitializeExt(const SEncParamExt* p) override {
        g_state.init_params = *p;
        return 0;
    }
    int GetDefaultParams(SEncParamExt* p) override {
        // Values the codec must overwrite, and one it must leave alone.
        memset(p, 0x5a, sizeof *p);
        // A value other than the fill, which the codec is expected to keep.
        p->iLtrMarkPeriod = kFakeDefaultLtrMarkPeriod;
        return 0;
    }
    int Uninitialize() override {
        ++g_state.encoders_uninitialized;
        return 0;
    }
    int EncodeFrame(const SSourcePicture* picture, SFrameBSInfo* info) override {
        // Recorded before the result check, so a failing encode still shows the picture it got.
        // The copy is shallow, so its plane pointers are the caller's.
        g_state.last_picture = *picture;
        if (g_state.encode_result != 0) return g_state.encode_result;
        write_output(info);
        return 0;
    }
    int EncodeParameterSets(SFrameBSInfo* info) override {
        if (g_state.encode_result != 0) return g_state.encode_result;
        write_output(info);
        return 0;
    }
    int ForceIntraFrame(bool, int) override { return 0; }
    int SetOption(ENCODER_OPTION id, void* value) override {
        // Only the data format is recorded. Other options are accepted and ignored.
        if (id == ENCODER_OPTION_DATAFORMAT) g_state.data_format = *static_cast<int*>(value);
        return 0;
    }
    int GetOption(ENCODER_OPTION, void*) override { return 1; }
};

class FakeDecoder : public ISVCDecoder {
  public:
    long Initialize(const SDecodingParam* p) override {
        g_state.decode_params = *p;
        return 0;
    }
    long Uninitialize() override {
        ++g_state.decoders_uninitialized;
        return 0;
    }
    // These decode entries have no effect on the state and answer dsInitialOptExpected.
    DECODING_STATE DecodeFrame(const unsigned char*, const int, unsigned char**, int*, int&,
                               int&) override {
        return dsInitialOptExpected;
    }
    DECODING_STATE DecodeFrameNoDelay(const unsigned char*, const int, unsigned char** planes,
                                      SBufferInfo* info) override {
        // Counts every call, with or without a picture.
        ++g_state.decode_calls;
        if (g_state.picture_ready) {
            // Planes of the reported strides, tall enough for the reported height.
            const size_t rows = static_cast<size_t>(g_state.picture_height);
            const size_t y_bytes = static_cast<size_t>(g_state.y_stride) * rows;
            const size_t uv_bytes = static_cast<size_t>(g_state.uv_stride) * ((rows + 1) / 2);
            g_planes.assign(y_bytes + 2 * uv_bytes, 0);
            memset(g_planes.data(), g_state.y_value, y_bytes);
            memset(g_planes.data() + y_bytes, g_state.u_value, uv_bytes);
            memset(g_planes.data() + y_bytes + uv_bytes, g_state.v_value, uv_bytes);
            planes[0] = g_planes.data();
            planes[1] = g_planes.data() + y_bytes;
            planes[2] = g_planes.data() + y_bytes + uv_bytes;
            // Only a ready picture fills planes and info. Otherwise both are left as the caller
            // passed them.
            info->iBufferStatus = 1;
            info->UsrData.sSystemBuffer.iWidth = g_state.picture_width;
            info->UsrData.sSystemBuffer.iHeight = g_state.picture_height;
            info->UsrData.sSystemBuffer.iFormat = videoFormatI420;
            info->UsrData.sSystemBuffer.iStride[0] = g_state.y_stride;
            info->UsrData.sSystemBuffer.iStride[1] = g_state.uv_stride;
        }
        // The state is independent of picture_ready, so a test can pair a picture with any state.
        return g_state.decode_state;
    }
    DECODING_STATE DecodeFrame2(const unsigned char*, const int, unsigned char**,
                                SBufferInfo*) override {
        return dsInitialOptExpected;
    }
    DECODING_STATE FlushFrame(unsigned char**, SBufferInfo*) override {
        return dsInitialOptExpected;
    }
    DECODING_STATE DecodeParser(const unsigned char*, const int, SParserBsInfo*) override {
        return dsInitialOptExpected;
    }
    DECODING_STATE DecodeFrameEx(const unsigned char*, const int, unsigned char*, int, int&, int&,
                                 int&, int&) override {
        return dsInitialOptExpected;
    }
    long SetOption(DECODER_OPTION, void*) override { return 0; }
    long GetOption(DECODER_OPTION, void*) override { return 1; }
};

}  // namespace

extern "C" {

FakeH264* fake_h264_state() {
    return &g_state;
}

#ifndef FAKE_NO_VERSION_EX
// Present unless FAKE_NO_VERSION_EX is defined. It reports the same release as
// WelsGetCodecVersion, with uReserved 1.
void WelsGetCodecVersionEx(OpenH264Version* version) {
    version->uMajor = FAKE_MAJOR;
    version->uMinor = FAKE_MINOR;
    version->uRevision = FAKE_REVISION;
    version->uReserved = 1;
}
#endif

// Always built, whatever FAKE_NO_ macros are set.
OpenH264Version WelsGetCodecVersion() {
    OpenH264Version version = {static_cast<unsigned int>(FAKE_MAJOR),
                               static_cast<unsigned int>(FAKE_MINOR),
                               static_cast<unsigned int>(FAKE_REVISION), 1};
    return version;
}

#ifndef FAKE_NO_CREATE_ENCODER
// Each create allocates with new and is counted. The matching destroy deletes it and counts too,
// so tests can compare created and destroyed.
int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
    ++g_state.encoders_created;
    *encoder = new FakeEncoder;
    return 0;
}
#endif

#ifndef FAKE_NO_DESTROY_ENCODER
void WelsDestroySVCEncoder(ISVCEncoder* encoder) {
    ++g_state.encoders_destroyed;
    delete encoder;
}
#endif

#ifndef FAKE_NO_CREATE_DECODER
long WelsCreateDecoder(ISVCDecoder** decoder) {
    ++g_state.decoders_created;
    *decoder = new FakeDecoder;
    return 0;
}
#endif

#ifndef FAKE_NO_DESTROY_DECODER
void WelsDestroyDecoder(ISVCDecoder* decoder) {
    ++g_state.decoders_destroyed;
    delete decoder;
}
#endif

}  // extern "C"
