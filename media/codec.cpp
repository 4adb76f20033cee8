// The H.264 codec library: OpenH264 loaded with dlopen, its entry points resolved into one table,
// and the encoder and decoder driven with the fixed settings every peer expects.

#include "media/codec.h"

#include <dlfcn.h>
#include <wels/codec_api.h>
#include <wels/codec_ver.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/fd.h"
#include "core/util.h"

namespace {

// Tried in this order: the run-time name of the packaged library, then the development link.
const char* const kSystemLibraries[] = {"libopenh264.so.7", "libopenh264.so"};

// Set only by tests, before any codec is opened; empty means the system's library.
char g_library_path[4096];

struct CodecApi {
    void (*get_version_ex)(OpenH264Version*);
    int (*create_encoder)(ISVCEncoder**);
    long (*create_decoder)(ISVCDecoder**);
    void (*destroy_encoder)(ISVCEncoder*);
    void (*destroy_decoder)(ISVCDecoder*);
};

struct LibraryCloser {
    void operator()(void* handle) const {
        if (handle) dlclose(handle);
    }
};
using LibraryHandle = std::unique_ptr<void, LibraryCloser>;

template <typename Fn>
bool resolve(void* handle, const char* name, Fn* out) {
    void* symbol = dlsym(handle, name);
    if (!symbol) return false;
    *out = reinterpret_cast<Fn>(symbol);
    return true;
}

// Loads the library and accepts it only in the release of the header we were compiled with: the
// interface classes are laid out by that header, so any other release could disagree on them.
LibraryHandle load_checked(CodecApi* api) {
    LibraryHandle handle;
    if (g_library_path[0]) {
        // A test's library only: falling back to the system's would hide the test's library.
        handle.reset(dlopen(g_library_path, RTLD_NOW | RTLD_LOCAL));
    } else {
        for (const char* name : kSystemLibraries) {
            handle.reset(dlopen(name, RTLD_NOW | RTLD_LOCAL));
            if (handle) break;
        }
    }
    if (!handle) return nullptr;
    if (!resolve(handle.get(), "WelsGetCodecVersionEx", &api->get_version_ex)) return nullptr;
    OpenH264Version version;
    memset(&version, 0, sizeof version);
    api->get_version_ex(&version);
    if (version.uMajor != OPENH264_MAJOR || version.uMinor != OPENH264_MINOR ||
        version.uRevision != OPENH264_REVISION) {
        return nullptr;
    }
    return handle;
}

using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

}  // namespace

struct VideoCodec {
    LibraryHandle library;  // owned: one load per codec, released last
    CodecApi api;
    ISVCEncoder* encoder;  // owned through api.destroy_encoder, or null
    ISVCDecoder* decoder;  // owned through api.destroy_decoder, or null
    int32_t width;         // encoder picture size; 0 for a decoder
    int32_t height;
    Buffer bitstream;  // grows on demand, never shrinks
    int32_t bitstream_capacity;
    Buffer picture;  // BGRA of the last decoded picture
    size_t picture_bytes;
};

namespace {

// Concatenates the layers' NAL units into the codec's buffer exactly as the library wrote them.
bool gather(VideoCodec* codec, const SFrameBSInfo& info, const uint8_t** out, int32_t* length) {
    int64_t total = 0;
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        for (int nal = 0; nal < l.iNalCount; ++nal) total += l.pNalLengthInByte[nal];
    }
    if (total < 1 || total > kMaxBitstreamBytes) return false;
    if (codec->bitstream_capacity < total) {
        void* grown = realloc(codec->bitstream.get(), static_cast<size_t>(total));
        if (!grown) return false;
        codec->bitstream.release();
        codec->bitstream.reset(static_cast<uint8_t*>(grown));
        codec->bitstream_capacity = static_cast<int32_t>(total);
    }
    uint8_t* at = codec->bitstream.get();
    for (int layer = 0; layer < info.iLayerNum; ++layer) {
        const SLayerBSInfo& l = info.sLayerInfo[layer];
        size_t bytes = 0;
        for (int nal = 0; nal < l.iNalCount; ++nal)
            bytes += static_cast<size_t>(l.pNalLengthInByte[nal]);
        if (bytes) memcpy(at, l.pBsBuf, bytes);
        at += bytes;
    }
    *out = codec->bitstream.get();
    *length = static_cast<int32_t>(total);
    return true;
}

bool init_encoder(VideoCodec* codec, int32_t width, int32_t height, int32_t fps, int32_t bitrate,
                  const EncoderOptions* options) {
    ISVCEncoder* encoder = nullptr;
    if (codec->api.create_encoder(&encoder) != 0 || !encoder) return false;
    codec->encoder = encoder;

    SEncParamExt p;
    memset(&p, 0, sizeof p);
    encoder->GetDefaultParams(&p);
    p.iUsageType =
        options && options->screen_content ? SCREEN_CONTENT_REAL_TIME : CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = bitrate;
    p.iRCMode = options && options->quality_mode ? RC_QUALITY_MODE : RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(fps);
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = width;
    layer.iVideoHeight = height;
    layer.fFrameRate = static_cast<float>(fps);
    layer.iSpatialBitrate = bitrate;
    layer.iMaxSpatialBitrate = bitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    p.uiIntraPeriod = static_cast<unsigned int>(
        options && options->idr_interval > 0 ? options->idr_interval : fps);
    p.iMultipleThreadIdc = static_cast<unsigned short>(options ? options->threads : 1);
    p.bEnableFrameSkip = options ? options->frame_skip != 0 : true;
    if (encoder->InitializeExt(&p) != 0) return false;

    int format = videoFormatI420;
    if (encoder->SetOption(ENCODER_OPTION_DATAFORMAT, &format) != 0) return false;
    codec->width = width;
    codec->height = height;
    return true;
}

bool init_decoder(VideoCodec* codec) {
    ISVCDecoder* decoder = nullptr;
    if (codec->api.create_decoder(&decoder) != 0 || !decoder) return false;
    codec->decoder = decoder;
    SDecodingParam p;
    memset(&p, 0, sizeof p);
    p.eEcActiveIdc = ERROR_CON_SLICE_COPY;
    return decoder->Initialize(&p) == 0;
}

}  // namespace

bool codec_probe() {
    CodecApi api;
    return load_checked(&api) != nullptr;
}

VideoCodec* codec_open(bool is_encoder, int32_t width, int32_t height, int32_t fps, int32_t bitrate,
                       const EncoderOptions* options) {
    auto* codec = new (std::nothrow) VideoCodec{};
    if (!codec) return nullptr;
    codec->library = load_checked(&codec->api);
    // A decoder needs the encoder's entry points too: a library missing any of them is not the
    // complete release, whatever it reports.
    bool ok = codec->library &&
              resolve(codec->library.get(), "WelsCreateSVCEncoder", &codec->api.create_encoder) &&
              resolve(codec->library.get(), "WelsCreateDecoder", &codec->api.create_decoder) &&
              resolve(codec->library.get(), "WelsDestroySVCEncoder", &codec->api.destroy_encoder) &&
              resolve(codec->library.get(), "WelsDestroyDecoder", &codec->api.destroy_decoder);
    if (ok) {
        ok = is_encoder ? init_encoder(codec, width, height, fps, bitrate, options)
                        : init_decoder(codec);
    }
    if (!ok) {
        codec_close(codec);
        return nullptr;
    }
    return codec;
}

bool codec_encode_parameter_sets(VideoCodec* codec, const uint8_t** out, int32_t* length) {
    if (!codec || !codec->encoder) return false;
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    if (codec->encoder->EncodeParameterSets(&info) != 0) return false;
    return gather(codec, info, out, length);
}

bool codec_encode_frame(VideoCodec* codec, const uint8_t* i420, const uint8_t** out,
                        int32_t* length, bool* keyframe) {
    if (!codec || !codec->encoder) return false;
    const size_t luma = static_cast<size_t>(codec->width) * static_cast<size_t>(codec->height);
    auto* base = const_cast<uint8_t*>(i420);  // the library's picture type is not const
    SSourcePicture picture;
    memset(&picture, 0, sizeof picture);
    picture.iColorFormat = videoFormatI420;
    picture.iStride[0] = codec->width;
    picture.iStride[1] = codec->width / 2;
    picture.iStride[2] = codec->width / 2;
    picture.pData[0] = base;
    picture.pData[1] = base + luma;
    picture.pData[2] = base + luma + luma / 4;
    picture.iPicWidth = codec->width;
    picture.iPicHeight = codec->height;
    picture.uiTimeStamp = static_cast<long long>(tick_ms());
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    if (codec->encoder->EncodeFrame(&picture, &info) != 0) return false;
    if (!gather(codec, info, out, length)) return false;
    *keyframe = info.eFrameType == videoFrameTypeIDR;
    return true;
}

bool codec_decode_frame(VideoCodec* codec, const uint8_t* data, int32_t length,
                        const uint8_t** bgra, int32_t* width, int32_t* height) {
    if (!codec || !codec->decoder || !data || length < 1) return false;
    uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    DECODING_STATE state = codec->decoder->DecodeFrameNoDelay(data, length, planes, &info);
    // Other error bits are left to the library's concealment: a damaged picture still shows.
    if (state & dsOutOfMemory) return false;
    if (info.iBufferStatus == 0) return false;
    const SSysMEMBuffer& pic = info.UsrData.sSystemBuffer;
    if (pic.iWidth < 1 || pic.iWidth > kMaxPictureSide || pic.iHeight < 1 ||
        pic.iHeight > kMaxPictureSide) {
        return false;
    }
    if (!planes[0] || !planes[1] || !planes[2]) return false;
    const size_t bytes = static_cast<size_t>(pic.iWidth) * static_cast<size_t>(pic.iHeight) * 4;
    if (bytes != codec->picture_bytes) {
        void* resized = realloc(codec->picture.get(), bytes);
        if (!resized) return false;
        codec->picture.release();
        codec->picture.reset(static_cast<uint8_t*>(resized));
        codec->picture_bytes = bytes;
    }
    i420_to_bgra(planes[0], planes[1], planes[2], pic.iStride[0], pic.iStride[1], pic.iWidth,
                 pic.iHeight, codec->picture.get());
    *bgra = codec->picture.get();
    *width = pic.iWidth;
    *height = pic.iHeight;
    return true;
}

void codec_close(VideoCodec* codec) {
    if (!codec) return;
    if (codec->encoder) {
        codec->encoder->Uninitialize();
        codec->api.destroy_encoder(codec->encoder);
    }
    if (codec->decoder) {
        codec->decoder->Uninitialize();
        codec->api.destroy_decoder(codec->decoder);
    }
    delete codec;  // the library goes last: the buffers and interfaces are released before it
}

void codec_set_library_path(const char* path) {
    copy_text(g_library_path, sizeof g_library_path, path);
}
