// libFuzzer entry: any bytes handed to the decoder must give a clean true or false. A decoded
// image is read whole so that a wrong size or a short buffer shows up under AddressSanitizer.

#include <cstddef>
#include <cstdint>

#include "files/image_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodedImage img;
    if (!image_decode_memory(data, size, &img)) return 0;
    if (!img.pixels || img.width < 1 || img.height < 1) __builtin_trap();
    unsigned sum = 0;
    size_t bytes = static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4;
    for (size_t i = 0; i < bytes; i += 61) sum += img.pixels[i];
    sum += img.pixels[bytes - 1];
    // Premultiplied pixels never have a colour above their alpha.
    const uint8_t* p = img.pixels.get();
    for (size_t i = 0; i < bytes; i += 4) {
        if (p[i] > p[i + 3] || p[i + 1] > p[i + 3] || p[i + 2] > p[i + 3]) __builtin_trap();
    }
    return static_cast<int>(sum & 0);
}
