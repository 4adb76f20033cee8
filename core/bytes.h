#pragma once
// Big-endian integers and floats in byte buffers, as the wire formats of the media streams carry
// them. The caller makes sure the bytes are there.

#include <cstdint>
#include <cstring>

inline uint32_t load_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

inline void store_be64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// An IEEE 754 single as its four bytes, most significant first.
inline float load_be_float(const uint8_t* p) {
    const uint32_t bits = load_be32(p);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

inline void store_be_float(uint8_t* p, float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    store_be32(p, bits);
}
