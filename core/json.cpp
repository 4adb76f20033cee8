/*
 * Validates a flat JSON object in one recursive pass, answers lookups of its root members, and
 * writes JSON string literals and single-line objects. Parser::parse_value claims a token slot
 * before scanning a value's contents, so tokens sit in document order with each container ahead of
 * its children, and each token's next is the count once its subtree is done. find_value uses next
 * to step from one root member to the following one without visiting nested tokens. string_close
 * is the one grammar check for string literals, used by the parser and by json_decode_string, and
 * unescape relies on it having passed. quoted_length and put_quoted must agree byte for byte,
 * since callers size their buffers with the first and write with the second.
 */
#include "core/json.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "core/util.h"

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Ends a number or literal.
bool is_delimiter(char c) {
    // The NUL is included so a literal that runs to the end of the text stops there.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ']' || c == '}' ||
           c == '\0';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (stops at a NUL, which is not a digit).
int hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// The closing quote of the string literal whose opening quote is at p, checking every byte and
// escape against the grammar; null when the literal is malformed or does not close before end
// (null end: the text is NUL-terminated, and the NUL, a control byte, ends it).
const char* string_close(const char* p, const char* end) {
    for (const char* q = p + 1;;) {
        if (end && q >= end) return nullptr;
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '"') return q;
        if (c < 0x20) return nullptr;  // control byte or the end of the text
        if (c != '\\') {
            ++q;
            continue;
        }
        // room counts bytes from the backslash to end; with no end the bound is the NUL, where the
        // escape-letter check and hex4 both stop.
        size_t room = end ? static_cast<size_t>(end - q) : SIZE_MAX;
        char e = room >= 2 ? q[1] : '\0';
        if (e == 'u') {
            if (room < 6 || hex4(q + 2) < 0) return nullptr;
            q += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
            q += 2;
        } else {
            return nullptr;
        }
    }
}

// State of one parse: the reader receiving tokens, the NUL-terminated text and the read position,
// which every scan leaves just past what it consumed.
struct Parser {
    JsonReader* r;
    const char* s;
    size_t pos;

    void skip_space() {
        while (is_space(s[pos])) ++pos;
    }

    bool scan_string() {
        const char* close = string_close(s + pos, nullptr);
        if (!close) return false;
        pos = static_cast<size_t>(close - s) + 1;
        return true;
    }

    // A complete number exactly filling [b, e).
    static bool is_number(const char* b, const char* e) {
        const char* p = b;
        if (p < e && *p == '-') ++p;
        if (p == e) return false;
        // A leading 0 may not be followed by more digits: for "01" p stops on '1', which is
        // neither '.' nor an exponent, so p != e and it fails.
        if (*p == '0') {
            ++p;
        } else if (*p >= '1' && *p <= '9') {
            while (p < e && is_digit(*p)) ++p;
        } else {
            return false;
        }
        if (p < e && *p == '.') {
            ++p;
            // A fraction and an exponent each need at least one digit, so "1." and "1e+" fail.
            if (p == e || !is_digit(*p)) return false;
            while (p < e && is_digit(*p)) ++p;
        }
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < e && (*p == '+' || *p == '-')) ++p;
            if (p == e || !is_digit(*p)) return false;
            while (p < e && is_digit(*p)) ++p;
        }
        return p == e;
    }

    bool scan_literal() {
        size_t b = pos;
        while (!is_delimiter(s[pos])) ++pos;
        size_t n = pos - b;
        // n is 0 when a value is missing, as in [1,,2] or {"a":}, where the scan starts on a
        // delimiter.
        if (n == 0) return false;
        const char* t = s + b;
        // The keyword must fill the whole span, so "trueish" fails here and again as a number.
        if ((n == 4 && memcmp(t, "true", 4) == 0) || (n == 5 && memcmp(t, "false", 5) == 0) ||
            (n == 4 && memcmp(t, "null", 4) == 0)) {
            return true;
        }
        return is_number(t, t + n);
    }

    bool scan_container(char close, bool object, int depth) {
        ++pos;  // the opening bracket
        skip_space();
        // An empty container is accepted at once.
        if (s[pos] == close) {
            ++pos;
            return true;
        }
        for (;;) {
            if (object) {
                if (s[pos] != '"') return false;
                // The key is parsed as a value of its own, so an object's tokens alternate key and
                // value; find_value depends on this order.
                if (parse_value(depth + 1) < 0) return false;
                skip_space();
                if (s[pos] != ':') return false;
                ++pos;
            }
            if (parse_value(depth + 1) < 0) return false;
            skip_space();
            if (s[pos] == close) {
                ++pos;
                return true;
            }
            if (s[pos] != ',') return false;
            ++pos;
            skip_space();
            if (s[pos] == close) return false;  // trailing comma
        }
    }

    // Parses one value; returns its token index or -1.
    int parse_value(int depth) {
        // Depth counts levels below the root (root 0, its members 1), so a value at depth 17
        // fails; the count is checked before a slot is taken, so exactly 256 values fit.
        if (depth > kJsonMaxDepth || r->count >= kJsonMaxTokens) return -1;
        skip_space();
        // The slot is claimed before scanning, so a container's index precedes its children's; t
        // stays valid because tokens is a fixed array.
        int index = r->count++;
        JsonToken& t = r->tokens[index];
        char c = s[pos];
        t.start = static_cast<uint32_t>(pos);
        // type is only the first byte: '"', '{', '[', or for a literal 't', 'f', 'n', '-' or a
        // digit.
        t.type = static_cast<unsigned char>(c);
        bool ok;
        if (c == '"') {
            ok = scan_string();
        } else if (c == '{') {
            ok = scan_container('}', true, depth);
        } else if (c == '[') {
            ok = scan_container(']', false, depth);
        } else {
            ok = scan_literal();
        }
        // Token positions are 32-bit; a text beyond that is not a message of this system.
        if (!ok || pos > UINT32_MAX) return -1;
        // For a number or keyword pos rests on its delimiter, which is not consumed.
        t.end = static_cast<uint32_t>(pos);
        // next is the count after this value's whole subtree: in {"a":[1,2],"b":3} the array is
        // token 2 and its next is 5, the key "b".
        t.next = static_cast<uint32_t>(r->count);
        return index;
    }
};

// Token index of the value of the root member key, or -1.
int find_value(const JsonReader* r, const char* key) {
    // The root object is token 0; its members follow as key at i and value at i + 1.
    if (!r || !r->valid || !key) return -1;
    size_t klen = strlen(key);
    int i = 1;
    while (i + 1 < r->count) {
        const JsonToken& k = r->tokens[i];
        // Keys are compared in their escaped form; end - start - 2 drops the two quotes.
        if (k.type == '"' && k.end - k.start - 2 == klen &&
            memcmp(r->text + k.start + 1, key, klen) == 0) {
            return i + 1;
        }
        // The value's next skips its subtree to the following key: in the example above i goes
        // from 1 to 5, and "b" yields 6.
        int n = static_cast<int>(r->tokens[i + 1].next);
        // Ends the walk if next does not move forward, so the loop terminates.
        if (n <= i) break;
        i = n;
    }
    return -1;
}

// Appends code point cp as UTF-8, keeping room for the NUL.
bool put_utf8(char* out, size_t cap, size_t* o, uint32_t cp) {
    char b[4];
    size_t n = encode_utf8(cp, b);
    if (*o + n + 1 > cap) return false;
    memcpy(out + *o, b, n);
    *o += n;
    return true;
}

// Unescapes the raw string content [p, e) into out.
bool unescape(const char* p, const char* e, char* out, size_t cap) {
    // The input has passed string_close, so every escape is complete and its letter valid; each o
    // + 2 <= cap check keeps one byte free for the NUL.
    size_t o = 0;
    while (p < e) {
        if (*p != '\\') {
            if (o + 2 > cap) return false;
            out[o++] = *p++;
            continue;
        }
        char c = p[1];
        if (c != 'u') {
            char v;
            switch (c) {
                case 'b':
                    v = '\b';
                    break;
                case 'f':
                    v = '\f';
                    break;
                case 'n':
                    v = '\n';
                    break;
                case 'r':
                    v = '\r';
                    break;
                case 't':
                    v = '\t';
                    break;
                default:
                    // '"', '\\' and '/' stand for themselves.
                    v = c;
                    break;
            }
            if (o + 2 > cap) return false;
            out[o++] = v;
            p += 2;
            continue;
        }
        int u = hex4(p + 2);
        if (u < 0) return false;
        p += 6;
        uint32_t cp = static_cast<uint32_t>(u);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (e - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
            int lo = hex4(p + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            p += 6;
            cp = 0x10000 + (cp - 0xD800) * 1024 + (static_cast<uint32_t>(lo) - 0xDC00);
        } else if ((cp >= 0xDC00 && cp <= 0xDFFF) || cp == 0) {
            return false;
        }
        if (!put_utf8(out, cap, &o, cp)) return false;
    }
    // o < cap here, since every write left a byte to spare.
    out[o] = '\0';
    return true;
}

// The bytes put_quoted writes for text[0, len): quotes included, no NUL (kept in step with it).
size_t quoted_length(const char* text, size_t len) {
    size_t n = 2;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Example: a, " and a line feed give 2 + 1 + 2 + 6 = 11.
        n += (c == '"' || c == '\\') ? 2 : c < 0x20 ? 6 : 1;
    }
    return n;
}

// Writes text[0, len) as a JSON string literal at o (no NUL) and returns the end: the quoting
// rules of json_quote and of the writer alike.
char* put_quoted(char* o, const char* text, size_t len) {
    static const char kHex[] = "0123456789abcdef";
    *o++ = '"';
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            *o++ = '\\';
            *o++ = static_cast<char>(c);
        } else if (c < 0x20) {
            memcpy(o, "\\u00", 4);
            o[4] = kHex[c >> 4];
            o[5] = kHex[c & 15];
            o += 6;
        } else {
            *o++ = static_cast<char>(c);
        }
    }
    *o++ = '"';
    return o;
}

// Appends text (null: "") as a string literal. A std::string that cannot grow throws; the
// writer answers false instead, so no exception leaves it.
bool append_quoted(std::string* out, const char* text) {
    if (!text) text = "";
    size_t len = strlen(text);
    try {
        size_t at = out->size();
        // The string grows to the exact quoted length first and is then filled in place; resize is
        // where a length or allocation error is thrown.
        out->resize(at + quoted_length(text, len));
        put_quoted(&(*out)[at], text, len);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool append_raw(std::string* out, const char* bytes) {
    try {
        out->append(bytes);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The separator (none after the opening brace) and the key with its colon.
bool begin_member(std::string* out, const char* key) {
    // No comma on an empty string or right after an opening brace; after an earlier object's
    // closing line feed the next object starts with its own brace.
    if (!out->empty() && out->back() != '{' && !append_raw(out, ",")) return false;
    return append_quoted(out, key) && append_raw(out, ":");
}

}  // namespace

bool json_parse(JsonReader* reader, const char* text) {
    // The reader is reset before any check, so every failure leaves it invalid and its lookups
    // empty.
    reader->text = text;
    reader->count = 0;
    reader->valid = 0;
    if (!text) return false;
    Parser p{reader, text, 0};
    p.skip_space();
    if (text[p.pos] != '{') return false;
    // The count was just reset, so a successful parse returns token 0.
    if (p.parse_value(0) != 0) return false;
    p.skip_space();
    // Anything but white space after the object fails the parse.
    if (text[p.pos] != '\0') return false;
    reader->valid = 1;
    return true;
}

bool json_get_string(const JsonReader* reader, const char* key, char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    int i = find_value(reader, key);
    if (i < 0) return false;
    const JsonToken& t = reader->tokens[i];
    if (t.type != '"') return false;
    // start + 1 and end - 1 drop the quotes; the bytes between passed string_close during the
    // parse.
    if (!unescape(reader->text + t.start + 1, reader->text + t.end - 1, out, cap)) {
        out[0] = '\0';
        return false;
    }
    return true;
}

int32_t json_get_int(const JsonReader* reader, const char* key, int32_t def) {
    int i = find_value(reader, key);
    if (i < 0) return def;
    const char* p = reader->text + reader->tokens[i].start;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    int64_t v = 0;
    // A negative value may reach 2147483648 so that negating it gives INT32_MIN.
    const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
    while (is_digit(*p)) {
        v = v * 10 + (*p++ - '0');
        // v is at most the limit before each multiply, so the int64 cannot overflow: "-3000000000"
        // clamps to -2147483648.
        if (v > limit) {
            v = limit;
            break;
        }
    }
    return static_cast<int32_t>(negative ? -v : v);
}

bool json_get_true(const JsonReader* reader, const char* key) {
    int i = find_value(reader, key);
    if (i < 0) return false;
    const JsonToken& t = reader->tokens[i];
    // The raw span is compared, so the string "true", with type '"' and a span of 6, fails.
    return t.end - t.start == 4 && memcmp(reader->text + t.start, "true", 4) == 0;
}

char* json_quote(const char* text) {
    if (!text) text = "";
    size_t len = strlen(text);
    if (len > (SIZE_MAX - 3) / 6) return nullptr;
    char* out = static_cast<char*>(malloc(6 * len + 3));
    if (!out) return nullptr;
    *put_quoted(out, text, len) = '\0';
    return out;
}

bool json_append_quoted(std::string* out, const char* text) {
    return append_quoted(out, text);
}

bool json_decode_string(const char** pos, const char* end, std::string* out) {
    const char* p = *pos;
    if (p >= end || *p != '"') return false;
    const char* q = string_close(p, end);
    if (!q) return false;
    // Unescaped text is never longer than its escaped form.
    size_t raw = static_cast<size_t>(q - (p + 1));
    size_t at = out->size();
    // raw + 1 leaves room for unescape's NUL; afterwards strlen finds the decoded length, since
    // decoded text holds no NUL.
    out->resize(at + raw + 1);
    if (!unescape(p + 1, q, out->data() + at, raw + 1)) return false;
    out->resize(at + strlen(out->data() + at));
    *pos = q + 1;
    return true;
}

bool json_object_begin(std::string* out) {
    return append_raw(out, "{");
}

bool json_member_string(std::string* out, const char* key, const char* text) {
    return begin_member(out, key) && append_quoted(out, text);
}

bool json_member_int(std::string* out, const char* key, int64_t value) {
    // 24 bytes hold any int64 in decimal with its sign and NUL.
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRId64, value);
    return begin_member(out, key) && append_raw(out, digits);
}

bool json_member_uint64(std::string* out, const char* key, uint64_t value) {
    char digits[24];
    snprintf(digits, sizeof digits, "%" PRIu64, value);
    return begin_member(out, key) && append_raw(out, digits);
}

bool json_member_bool(std::string* out, const char* key, bool value) {
    return begin_member(out, key) && append_raw(out, value ? "true" : "false");
}

bool json_member_string_array(std::string* out, const char* key,
                              const std::vector<std::string>& items) {
    if (!begin_member(out, key) || !append_raw(out, "[")) return false;
    for (size_t i = 0; i < items.size(); ++i) {
        if ((i > 0 && !append_raw(out, ",")) || !append_quoted(out, items[i].c_str())) return false;
    }
    return append_raw(out, "]");
}

bool json_member_uint64_array(std::string* out, const char* key, const uint64_t* values,
                              size_t count) {
    if (!begin_member(out, key) || !append_raw(out, "[")) return false;
    for (size_t i = 0; i < count; ++i) {
        // Each piece carries its own leading comma: at most 1 + 20 digits + NUL fits in 24.
        char number[24];
        snprintf(number, sizeof number, "%s%llu", i > 0 ? "," : "",
                 static_cast<unsigned long long>(values[i]));
        if (!append_raw(out, number)) return false;
    }
    return append_raw(out, "]");
}

bool json_object_end(std::string* out) {
    // The line feed makes each object one line of *out.
    return append_raw(out, "}\n");
}
