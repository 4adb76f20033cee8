/*
 * Text and identifier helpers over fixed caller buffers: strict UTF-8 and UTF-16 conversion,
 * bounded copies and formatting, path joining, random GUIDs and hex tokens, SHA-256 as hex, and
 * two millisecond and 100-nanosecond clocks. decode_utf8 is the single validator: to_utf16,
 * utf16_length and is_valid_utf8 all walk text through it, and encode_utf8 serves to_utf8. Each
 * writer reserves room for the terminating NUL and, on failure, leaves the destination empty
 * rather than partly written.
 */
#include "core/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Digit tables indexed by a nibble, 0 to 15; GUIDs use upper case, tokens and digests lower case.
const char kHexLower[] = "0123456789abcdef";
const char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

size_t decode_utf8(const unsigned char* s, uint32_t* cp) {
    unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len;
    uint32_t v;
    uint32_t min;
    // The lead byte fixes the length and the smallest value that length may carry, so overlong
    // forms are refused: C0 80 decodes to 0, below 0x80, and returns 0.
    if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        // Continuation bytes (10xxxxxx) and F8..FF cannot start a sequence.
        return 0;
    }
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the NUL
        v = (v << 6) | (s[i] & 0x3F);
    }
    // ED A0 80 decodes to U+D800 and F4 90 80 80 to 0x110000; both are refused here.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

// The caller keeps cp at or below U+10FFFF; U+20AC becomes E2 82 AC (2 | E0, 0x02 | 80, 0x2C |
// 80).
size_t encode_utf8(uint32_t cp, char* out) {
    unsigned char* b = reinterpret_cast<unsigned char*>(out);
    if (cp < 0x80) {
        b[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        b[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        b[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        b[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        b[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        return 3;
    }
    b[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    b[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 4;
}

void copy_text(char* dst, size_t cap, const char* src) {
    if (cap == 0) return;
    if (!src) src = "";
    // strnlen stops at cap - 1, so a longer src is cut and the NUL always fits.
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool to_utf8(const char16_t* src, char* dst, size_t cap) {
    if (cap == 0) return false;
    size_t o = 0;
    for (size_t i = 0; src && src[i]; ++i) {
        uint32_t cp = src[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate at the end reads the terminating 0, which is below 0xDC00 and
            // fails.
            uint32_t lo = src[i + 1];
            if (lo < 0xDC00 || lo > 0xDFFF) goto fail;
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            goto fail;
        }
        char b[4];
        size_t n = encode_utf8(cp, b);
        // The + 1 keeps room for the NUL after the bytes written so far.
        if (o + n + 1 > cap) goto fail;
        memcpy(dst + o, b, n);
        o += n;
    }
    dst[o] = '\0';
    return true;
fail:
    dst[0] = '\0';
    return false;
}

bool to_utf16(const char* src, char16_t* dst, size_t cap_units) {
    if (cap_units == 0) return false;
    size_t o = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
    while (*s) {
        uint32_t cp;
        size_t n = decode_utf8(s, &cp);
        if (n == 0) goto fail;
        s += n;
        if (cp >= 0x10000) {
            // A pair needs two units plus the NUL, so a cap of 3 still fits one astral character.
            if (o + 3 > cap_units) goto fail;
            cp -= 0x10000;
            dst[o++] = static_cast<char16_t>(0xD800 + (cp >> 10));
            dst[o++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            if (o + 2 > cap_units) goto fail;
            dst[o++] = static_cast<char16_t>(cp);
        }
    }
    dst[o] = 0;
    return true;
fail:
    dst[0] = 0;
    return false;
}

long utf16_length(const char* src) {
    long units = 0;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src ? src : "");
    while (*s) {
        uint32_t cp;
        size_t n = decode_utf8(s, &cp);
        if (n == 0) return -1;
        s += n;
        // Code points above U+FFFF take a surrogate pair, so "€" counts 1 and U+1F600 counts 2.
        units += cp >= 0x10000 ? 2 : 1;
    }
    return units;
}

bool is_valid_utf8(const char* src) {
    return utf16_length(src) >= 0;
}

bool join_path(char* dst, size_t cap, const char* folder, const char* name) {
    if (cap == 0) return false;
    int n = snprintf(dst, cap, "%s/%s", folder ? folder : "", name ? name : "");
    // snprintf returns the full length it wanted; with cap 8, "ab" and "cdefg" need 8 characters
    // plus NUL, so n = 8 is refused.
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        dst[0] = '\0';
        return false;
    }
    return true;
}

void new_guid_text(char* dst) {
    unsigned char b[16];
    dst[0] = '\0';
    // dst stays empty when no random bytes could be drawn.
    if (RAND_bytes(b, sizeof b) != 1) return;
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
    size_t o = 0;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 digits, 4 hyphens and
        // the NUL make 37 bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) dst[o++] = '-';
        dst[o++] = kHexUpper[b[i] >> 4];
        dst[o++] = kHexUpper[b[i] & 15];
    }
    dst[o] = '\0';
}

bool random_hex(char* dst, size_t n) {
    if (n > 64) return false;
    unsigned char b[64];
    // n = 0 draws nothing and yields an empty string.
    if (n > 0 && RAND_bytes(b, static_cast<int>(n)) != 1) return false;
    for (size_t i = 0; i < n; ++i) {
        dst[2 * i] = kHexLower[b[i] >> 4];
        dst[2 * i + 1] = kHexLower[b[i] & 15];
    }
    dst[2 * n] = '\0';
    return true;
}

bool is_hex_id(const char* text, size_t n) {
    if (!text) return false;
    // The loop stops at an earlier NUL, since NUL is not a hex digit, so a short text never reads
    // past its end.
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // The byte after n must end the text, so longer texts are refused.
    return text[n] == '\0';
}

bool is_guid_text(const char* text) {
    if (!text) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = text[i];
        bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
        if (!ok) return false;
    }
    return text[36] == '\0';
}

bool hash_to_hex(evp_md_ctx_st* ctx, char* dst) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Finishing consumes the digest state; the 32-byte check refuses contexts for other digests.
    if (!ctx || EVP_DigestFinal_ex(ctx, md, &len) != 1 || len != 32) return false;
    for (unsigned i = 0; i < 32; ++i) {
        dst[2 * i] = kHexLower[md[i] >> 4];
        dst[2 * i + 1] = kHexLower[md[i] & 15];
    }
    dst[64] = '\0';
    return true;
}

bool sha256_hex(const void* bytes, size_t length, char* dst) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (!ctx) return false;
    // Short-circuiting skips later steps after a failure, and the context is freed on every path
    // once created.
    bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
              EVP_DigestUpdate(ctx, bytes, length) == 1 && hash_to_hex(ctx, dst);
    EVP_MD_CTX_free(ctx);
    return ok;
}

uint64_t tick_ms() {
    struct timespec ts {};
    // A monotonic clock ignores changes to the wall clock.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Offset by one day so that 0 ("never") and small differences never collide with real ticks.
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000 +
           86400000ULL;
}

uint64_t system_time_filetime() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    // 11644473600 s lie between 1601-01-01 and 1970-01-01.
    return (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
           static_cast<uint64_t>(ts.tv_nsec) / 100;
}

bool format_text(char* dst, size_t cap, const char* fmt, ...) {
    if (cap == 0) return false;
    va_list ap;
    va_start(ap, fmt);
    // A result cut to fit is still terminated by vsnprintf; only the return value reports it.
    int n = vsnprintf(dst, cap, fmt, ap);
    va_end(ap);
    if (n < 0) {
        dst[0] = '\0';
        return false;
    }
    return static_cast<size_t>(n) < cap;
}
