#include "files/file_names.h"

#include <cstdint>
#include <cstring>

#include "core/util.h"
#include "protocol/wire.h"

namespace {

constexpr size_t kNameUnits = 179;  // UTF-16 units of a shown file name

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when s does not start one: strict, as
// the shared conversions are (no overlong forms, surrogates or values above U+10FFFF).
size_t utf8_sequence(const unsigned char* s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && v < 0x10000) ||
        v > 0x10FFFF) {
        return 0;
    }
    return n;
}

// Copies the valid UTF-8 text src into dst, stopping before the first character that would
// exceed max_bytes or max_units UTF-16 units.
void cut_utf8(const char* src, char* dst, size_t max_bytes, size_t max_units) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t bytes = 0, units = 0;
    while (s[bytes]) {
        size_t n = utf8_sequence(s + bytes);
        if (n == 0) break;
        size_t u = n == 4 ? 2 : 1;
        if (bytes + n > max_bytes || units + u > max_units) break;
        bytes += n;
        units += u;
    }
    memcpy(dst, src, bytes);
    dst[bytes] = '\0';
}

// Drops the trailing dots and spaces of name[0..*len): a name that ends in them opens by another
// name than the one shown (and Windows peers cannot even hold it).
void trim_name_end(const char* name, size_t* len) {
    while (*len > 0 && (name[*len - 1] == '.' || name[*len - 1] == ' ')) --*len;
}

}  // namespace

void display_name_of_path(const char* path, char* text, char* filename) {
    const char* slash = strrchr(path, '/');
    const auto* s = reinterpret_cast<const unsigned char*>(slash ? slash + 1 : path);
    // Every invalid byte becomes U+FFFD (3 bytes); a file name has at most 255 bytes, but the
    // path given may be anything, so the result is bounded by kNameBytes.
    size_t out = 0;
    while (*s) {
        size_t n = utf8_sequence(s);
        const char* piece = reinterpret_cast<const char*>(s);
        size_t len = n;
        if (n == 0) {
            piece = "\xEF\xBF\xBD";
            len = 3;
            n = 1;
        }
        if (out + len > kNameBytes - 1) break;
        memcpy(text + out, piece, len);
        out += len;
        s += n;
    }
    text[out] = '\0';
    cut_utf8(text, filename, kNameBytes - 1, kNameUnits);
}

void saved_file_name(const char* filename, char* out, size_t cap) {
    if (cap) out[0] = '\0';
    if (cap <= kSavedNameBytes) return;
    char cleaned[kNameBytes];
    clean_offer_filename(filename ? filename : "", cleaned, sizeof cleaned);
    // The cleaned name is valid UTF-8; the controls go, everything else stays.
    char name[kNameBytes];
    size_t len = 0;
    for (size_t i = 0; cleaned[i];) {
        const auto* s = reinterpret_cast<const unsigned char*>(cleaned + i);
        size_t n = utf8_sequence(s);
        if (n == 0) break;
        uint32_t cp = n == 1 ? s[0] : s[0] & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (s[k] & 0x3F);
        if (!is_bidi_control(cp)) {
            memcpy(name + len, cleaned + i, n);
            len += n;
        }
        i += n;
    }
    trim_name_end(name, &len);
    name[len] = '\0';
    if (len > kSavedNameBytes) {
        // Keep the extension the desktop opens the file by, shortening what comes before it.
        char cut[kNameBytes];
        const char* dot = strrchr(name, '.');
        const size_t ext = dot && dot > name ? strlen(dot) : 0;
        if (ext > 0 && ext < kSavedNameBytes) {
            name[dot - name] = '\0';
            cut_utf8(name, cut, kSavedNameBytes - ext, SIZE_MAX);
            name[dot - name] = '.';
            const size_t stem = strlen(cut);
            memcpy(cut + stem, dot, ext + 1);
        } else {
            cut_utf8(name, cut, kSavedNameBytes, SIZE_MAX);
        }
        len = strlen(cut);
        memcpy(name, cut, len + 1);
        trim_name_end(name, &len);
    }
    if (len == 0) {
        copy_text(out, cap, "attachment");
        return;
    }
    memcpy(out, name, len);
    out[len] = '\0';
}

bool received_file_name(const char* message_id, const char* filename, char* out, size_t cap) {
    if (cap) out[0] = '\0';
    if (!message_id || !is_guid_text(message_id)) return false;
    if (cap <= kReceivedNameBytes) return false;
    char name[kSavedNameBytes + 1];
    saved_file_name(filename, name, sizeof name);
    return format_text(out, cap, "received/%s_%s", message_id, name);
}
