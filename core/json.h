#pragma once
// The JSON subset every request, reply, datagram and stored record uses: one flat object.
// JsonReader validates a whole text against the JSON grammar in one pass, records a fixed table
// of tokens and answers lookups of the root object's own members. It never allocates and never
// copies the text. Texts are written with printf-style formats; every free text goes in through
// json_quote.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

constexpr int kJsonMaxTokens = 256;
constexpr int kJsonMaxDepth = 16;  // levels of nesting below the root object

// One value of the document.
struct JsonToken {
    uint32_t start;  // index of the value's first character (the opening quote of a string)
    uint32_t end;    // index just past the value (for a number or literal: its delimiter)
    uint32_t next;   // index of the first token after this value and everything inside it
    uint32_t type;   // the first character: '"' string, '{' object, '[' array; else a literal
};

struct JsonReader {
    const char* text;  // borrowed: the caller's NUL-terminated text, unchanged while in use
    JsonToken tokens[kJsonMaxTokens];
    int32_t count;   // tokens in use, 0 .. 256
    uint32_t valid;  // 1 after a successful parse; lookups on an invalid reader find nothing
};

// Resets the reader and parses text. True only when text is a single object, optionally with
// white space around it, of at most 256 values nested at most 16 levels below the root. A null
// text gives false.
bool json_parse(JsonReader* reader, const char* text);

// Copies the unescaped string value of the root member key into out as NUL-terminated UTF-8.
// False when cap is 0 (out untouched), and with out empty when the key is absent, its value is
// not a string, an escape is malformed (a lone or wrong surrogate, \u0000), or the result with
// its NUL does not fit cap bytes. Keys match their raw text byte for byte; the first of
// duplicate keys wins; nested objects are never searched.
bool json_get_string(const JsonReader* reader, const char* key, char* out, size_t cap);

// The decimal integer at the start of the value of key (stops at the first non-digit, so 12.9
// gives 12 and true or a string gives 0; saturates at the int32 range), or def when the key is
// absent.
int32_t json_get_int(const JsonReader* reader, const char* key, int32_t def);

// True only when key exists and its value is the literal true (not the string "true").
bool json_get_true(const JsonReader* reader, const char* key);

// A new heap (malloc) JSON string literal for text, quotes included: '"' and '\' get a
// backslash, bytes below 0x20 become \u00xx, every other byte is copied. The caller frees it
// with free(); null when memory is short. A null text quotes as "".
char* json_quote(const char* text);

// Appends text as a JSON string literal, the same bytes json_quote makes.
void json_append_quoted(std::string* out, const char* text);

// Decodes the JSON string literal that starts at *pos (on its opening quote) and must end before
// end, appending its UTF-8 text to out. The escapes are those of json_get_string (\u0000 and
// lone surrogates refused). On success *pos is just past the closing quote; on failure the result
// is false and out holds an unspecified prefix.
bool json_decode_string(const char** pos, const char* end, std::string* out);

struct JsonFree {
    void operator()(char* p) const;
};
// Owns a json_quote result.
using JsonQuoted = std::unique_ptr<char, JsonFree>;
