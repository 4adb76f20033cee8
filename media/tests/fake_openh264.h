#pragma once
// The controls of the fake codec library (fake_openh264.cpp): a test loads the same file the codec
// loads, finds fake_h264_state with dlsym, sets what the fake encoder and decoder hand out and
// reads what the codec passed in.

#include <wels/codec_api.h>

struct FakeLayer {
    int nal_count;
    int nal_lengths[4];
    unsigned char fill;  // every byte of the layer's NAL units
};

struct FakeH264 {
    // Counts of calls, to see the order of opening and closing.
    int encoders_created;
    int encoders_destroyed;
    int encoders_uninitialized;
    int decoders_created;
    int decoders_destroyed;
    int decoders_uninitialized;

    // Encoder: what the codec asked for.
    SEncParamExt init_params;
    int data_format;  // the value given with ENCODER_OPTION_DATAFORMAT, -1 before
    SSourcePicture last_picture;
    // Encoder: what the next EncodeFrame or EncodeParameterSets writes.
    int encode_result;
    EVideoFrameType frame_type;
    int layer_count;
    FakeLayer layers[4];

    // Decoder: what the codec asked for, and the next picture.
    SDecodingParam decode_params;
    int decode_calls;
    DECODING_STATE decode_state;
    int picture_ready;
    int picture_width;
    int picture_height;
    int y_stride;
    int uv_stride;
    unsigned char y_value, u_value, v_value;
};

// A non-default value GetDefaultParams writes, to see that the codec keeps the library's defaults.
constexpr int kFakeDefaultLtrMarkPeriod = 77;

extern "C" FakeH264* fake_h264_state();
