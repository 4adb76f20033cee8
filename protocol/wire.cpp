/*
 * Builds and checks the protocol's JSON texts: request envelopes, status and hello replies, and
 * the discovery datagram. It also parses peers' announcements, measures message text in UTF-16
 * units and turns an offered file name into one safe to show and store. Names are always passed
 * through json_quote before they are inserted. Heap results come from format_heap and are freed by
 * the caller. Writers into caller buffers leave an empty string whenever they fail.
 */
#include "protocol/wire.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fd.h"
#include "core/json.h"
#include "core/util.h"

namespace {

// Formats into a new heap buffer of exactly cap bytes; null when memory is short or the output
// did not fit (callers size cap so that it always fits).
char* format_heap(size_t cap, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
char* format_heap(size_t cap, const char* fmt, ...) {
    char* out = static_cast<char*>(malloc(cap));
    if (!out) return nullptr;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(out, cap, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it would have written, so n >= cap means the output was cut
    // short. Such output is dropped rather than returned.
    if (n < 0 || static_cast<size_t>(n) >= cap) {
        free(out);
        return nullptr;
    }
    return out;
}

bool is_forbidden_name_unit(char16_t u) {
    // Works on UTF-16 units, so only control characters below 0x20 and the nine reserved ASCII
    // characters are refused, and every non-ASCII unit passes.
    if (u < 0x20) return true;
    switch (u) {
        case u'<':
        case u'>':
        case u':':
        case u'"':
        case u'/':
        case u'\\':
        case u'|':
        case u'?':
        case u'*':
            return true;
        default:
            return false;
    }
}

}  // namespace

char* format_envelope(const char* type, const char* quoted_name, const char* body) {
    if (!type || !quoted_name) return nullptr;
    if (!body) body = "";
    // 160 bytes cover the fixed skeleton and the optional comma. For example, "hello" with
    // "\"Ann\"" and no body gets cap 5 + 0 + 5 + 160 = 170 for a 35-byte text.
    size_t cap = strlen(quoted_name) + strlen(body) + strlen(type) + 160;
    // The comma is added only for a non-empty body, so a bodiless request ends right after the
    // name.
    return format_heap(cap, "{\"v\":1,\"type\":\"%s\",\"name\":%s%s%s}", type, quoted_name,
                       body[0] ? "," : "", body);
}

bool format_reply(char (&dst)[kReplyCap], bool ok, const char* error) {
    HeapText quoted(json_quote(error ? error : ""));
    if (!quoted) {
        dst[0] = '\0';
        return false;
    }
    format_text(dst, sizeof dst, "{\"ok\":%s,\"error\":%s}", ok ? "true" : "false", quoted.get());
    return true;
}

char* format_hello_reply(const char* name, const char* own_id, const char* own_avatar) {
    HeapText quoted(json_quote(name ? name : ""));
    if (!quoted) return nullptr;
    // Sized to the name so that a name full of escapes still gives a whole JSON text.
    size_t cap = strlen(quoted.get()) + 1024;
    return format_heap(cap, "{\"ok\":true,\"name\":%s,\"id\":\"%s\",\"avatar\":\"%s\"}",
                       quoted.get(), own_id ? own_id : "", own_avatar ? own_avatar : "");
}

int format_datagram(char* dst, size_t cap, const char* own_id, const char* name, const char* avatar,
                    const char* cert_base64) {
    // With no room even for the terminator, dst is not touched at all.
    if (cap == 0) return -1;
    // Emptied first, so that every later failure leaves "" in dst.
    dst[0] = '\0';
    HeapText quoted(json_quote(name ? name : ""));
    if (!quoted) return -1;
    if (!format_text(
            dst, cap,
            "{\"app\":\"%s\",\"v\":1,\"id\":\"%s\",\"name\":%s,\"avatar\":\"%s\",\"cert\":\"%s\"}",
            kDiscoveryApp, own_id ? own_id : "", quoted.get(), avatar ? avatar : "",
            cert_base64 ? cert_base64 : "")) {
        dst[0] = '\0';
        return -1;
    }
    size_t len = strlen(dst);
    // The buffer may be larger than a datagram may be, so the length is checked on its own.
    if (len > kDatagramMax) {
        dst[0] = '\0';
        return -1;
    }
    return static_cast<int>(len);
}

bool parse_announcement(const char* payload, Announcement* out) {
    // Zeroed first, so any member that is missing or too long reads as empty.
    memset(out, 0, sizeof *out);
    JsonReader reader;
    if (!json_parse(&reader, payload)) return false;
    char app[32];
    // A missing or non-numeric "v" gives the default 0 and is refused, as is any version other
    // than 1.
    if (json_get_int(&reader, "v", 0) != 1) return false;
    if (!json_get_string(&reader, "app", app, sizeof app) || strcmp(app, kDiscoveryApp) != 0) {
        return false;
    }
    // The results are ignored on purpose: these members are optional, and a failed read leaves the
    // zeroed field empty.
    json_get_string(&reader, "id", out->id, sizeof out->id);
    json_get_string(&reader, "name", out->name, sizeof out->name);
    json_get_string(&reader, "avatar", out->avatar, sizeof out->avatar);
    json_get_string(&reader, "cert", out->cert, sizeof out->cert);
    return true;
}

bool text_within_limit(const char* text) {
    // A negative length marks text that is not valid UTF-8, and it is refused like text that is
    // too long.
    long units = utf16_length(text);
    return units >= 0 && units <= kMaxTextUnits;
}

void clean_offer_filename(const char* received, char* dst, size_t cap) {
    char16_t units[180];
    // When conversion into the 180 units fails, for invalid UTF-8 or a name too long, the name is
    // treated as empty.
    if (!to_utf16(received ? received : "", units, 180)) units[0] = 0;
    for (size_t i = 0; units[i]; ++i) {
        if (is_forbidden_name_unit(units[i])) units[i] = u'_';
    }
    // An empty name, or one that cannot be converted back into dst, falls back to "attachment".
    if (!units[0] || !to_utf8(units, dst, cap)) copy_text(dst, cap, "attachment");
}
