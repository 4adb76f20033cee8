#pragma once
// A decoder for the session tests, linked in place of the codec library: the test writes the
// pictures it wants into the stream. An access unit "PIC", width (2 bytes), height (2 bytes), fill
// byte decodes to a picture of that size filled with the byte; anything else decodes to nothing.

#include <atomic>
#include <cstdint>
#include <string>

extern std::atomic<bool> g_fake_decoder_opens;  // codec_open of a decoder succeeds
extern std::atomic<int> g_fake_decode_calls;    // codec_decode_frame calls since the last reset
extern std::atomic<int> g_fake_open_codecs;     // opened and not yet closed

std::string fake_picture(int width, int height, uint8_t fill);
