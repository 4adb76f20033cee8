#pragma once
// The JSON subset every request, reply, datagram and stored record uses: one flat object.
// JsonReader validates a whole text against the JSON grammar in one pass, records a fixed table
// of tokens and answers lookups of the root object's own members. It never allocates and never
// copies the text. Texts are written with printf-style formats; every free text goes in through
// json_quote. Command answers are built with the writer at the end of this file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/fd.h"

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

// Appends text as a JSON string literal, the same bytes json_quote makes; false when memory is
// short.
bool json_append_quoted(std::string* out, const char* text);

// Decodes the JSON string literal that starts at *pos (on its opening quote) and must end before
// end, appending its UTF-8 text to out. The escapes are those of json_get_string (\u0000 and
// lone surrogates refused). On success *pos is just past the closing quote; on failure the result
// is false and out holds an unspecified prefix.
bool json_decode_string(const char** pos, const char* end, std::string* out);

// Owns a json_quote result.
using JsonQuoted = HeapText;

// The writer of command answers: one flat object per line, appended to *out. json_object_begin
// opens it, each json_member_* appends one member in call order (the comma between members is
// written for the caller), json_object_end closes it and ends the line with a line feed.
// Strings, keys included, are written with the json_quote rules, byte for byte; numbers are
// plain decimal. Each returns false when memory is short; *out then holds a partial line that
// the caller replaces with its error.
bool json_object_begin(std::string* out);
bool json_member_string(std::string* out, const char* key, const char* text);
bool json_member_int(std::string* out, const char* key, int64_t value);
bool json_member_uint64(std::string* out, const char* key, uint64_t value);
bool json_member_bool(std::string* out, const char* key, bool value);
// An array of count unsigned numbers.
bool json_member_uint64_array(std::string* out, const char* key, const uint64_t* values,
                              size_t count);
// An array of strings, each written like json_member_string's.
bool json_member_string_array(std::string* out, const char* key,
                              const std::vector<std::string>& items);
bool json_object_end(std::string* out);
