#pragma once
// Bounded text copies, strict encoding conversions, path joining, identifiers,
// random tokens, SHA-256 and the two clocks. None of these allocate for the caller;
// failure is an empty destination or a false result, never a partial one.

#include <cstddef>
#include <cstdint>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

// Copies at most cap - 1 bytes of src (null copies "") and always terminates; cap 0 does nothing.
void copy_text(char* dst, size_t cap, const char* src);

// Strict UTF-16 -> UTF-8 of the whole NUL-terminated text. On any failure (unpaired surrogate,
// result does not fit cap bytes with its NUL) dst becomes empty and the result is false.
bool to_utf8(const char16_t* src, char* dst, size_t cap);

// Strict UTF-8 -> UTF-16 (overlong forms, surrogates and values above U+10FFFF refused).
// On any failure, including a result that does not fit cap units with its NUL, dst becomes empty.
bool to_utf16(const char* src, char16_t* dst, size_t cap_units);

// Number of UTF-16 units of a strict UTF-8 text, or -1 when it is not valid UTF-8.
// Text limits shared with other clients (8000 characters, file names) are counted this way.
long utf16_length(const char* src);

// Decodes one strict UTF-8 sequence (the rules of to_utf16) at s, which is NUL-terminated;
// returns its length in bytes with the code point in *cp, or 0 for an invalid sequence.
size_t decode_utf8(const unsigned char* s, uint32_t* cp);

// Writes code point cp (at most U+10FFFF) as 1 to 4 UTF-8 bytes into out; returns the count.
size_t encode_utf8(uint32_t cp, char* out);

// True for a bidirectional control (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069):
// invisible itself, it reorders the text around it.
inline bool is_bidi_control(uint32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// True when the NUL-terminated text is valid UTF-8 by the rules of to_utf16.
bool is_valid_utf8(const char* src);

// Joins folder and name with '/'. Returns false and leaves dst empty when the result does not fit
// cap bytes: a path is never cut, since a cut path would name another file.
bool join_path(char* dst, size_t cap, const char* folder, const char* name);

// A new random GUID as 36 upper-case hexadecimal characters in the groups 8-4-4-4-12 with
// hyphens, no braces. dst must hold 40 bytes; it is empty when no random bytes could be drawn.
void new_guid_text(char* dst);

// n random bytes as 2n lower-case hexadecimal characters plus NUL into dst (2n + 1 bytes).
// Refuses n above 64 without writing anything.
bool random_hex(char* dst, size_t n);

// Exactly n characters, each of "0123456789abcdef".
bool is_hex_id(const char* text, size_t n);

// Exactly 36 characters, each of "0123456789abcdefABCDEF-" (hyphen positions not checked).
bool is_guid_text(const char* text);

// SHA-256 of a memory block as 64 lower-case hexadecimal characters into dst (65 bytes).
bool sha256_hex(const void* bytes, size_t length, char* dst);

// Finishes an open SHA-256 digest context and writes its value as hex into dst (65 bytes).
bool hash_to_hex(evp_md_ctx_st* ctx, char* dst);

// Milliseconds of a monotonic clock (never 0 after start-up, never goes back).
uint64_t tick_ms();

// Wall clock in 100-nanosecond units since 1601-01-01 UTC, the unit stored in message files.
uint64_t system_time_filetime();

// snprintf into a fixed buffer that always terminates; returns false when the output was cut.
bool format_text(char* dst, size_t cap, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
