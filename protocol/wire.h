#pragma once
// Byte layouts of the peer protocol that do not need a connection: the request envelope, the
// status and hello replies, the discovery datagram, and the checks on received texts, offers and
// file names. Everything here is pure so that the exact bytes can be tested.

#include <cstddef>
#include <cstdint>

#include "core/limits.h"

// `{"v":1,"type":"<type>","name":<quoted_name>[,<body>]}` as a new heap text (free()), or null
// when memory is short. quoted_name is a json_quote literal; body is a member list without
// braces, possibly empty (then no comma follows the name).
char* format_envelope(const char* type, const char* quoted_name, const char* body);

// Status reply `{"ok":true|false,"error":<quoted error>}` into dst (kReplyCap bytes). Returns
// false when memory is short (dst empty); an overlong text is cut like any fixed buffer.
bool format_reply(char (&dst)[kReplyCap], bool ok, const char* error);

// Hello reply `{"ok":true,"name":<quoted>,"id":"<id>","avatar":"<hash>"}`; heap text or null.
char* format_hello_reply(const char* name, const char* own_id, const char* own_avatar);

// Discovery datagram `{"app":"ORLIX_VURE","v":1,"id":..,"name":..,"avatar":..,"cert":..}` into
// dst (kDatagramMax + 1 bytes). Returns the payload length, or -1 when the name cannot be quoted
// or the datagram would not fit (a cut datagram is not JSON; it is better not sent at all).
int format_datagram(char* dst, size_t cap, const char* own_id, const char* name, const char* avatar,
                    const char* cert_base64);

// What a receiver takes from a discovery datagram. Every text is empty when absent or too long.
struct Announcement {
    char id[65];
    char name[256];
    char avatar[65];
    char cert[1200];
};

// Parses one datagram payload (NUL-terminated). True only for a JSON object whose "app" is exactly
// "ORLIX_VURE" and whose "v" is 1; the id is not checked here (the peer store refuses bad ones).
bool parse_announcement(const char* payload, Announcement* out);

// A received text is acceptable when it is valid UTF-8 of at most 8000 UTF-16 units.
bool text_within_limit(const char* text);

// A received offer's size as read with json_get_int (-1 when absent): 0 .. 104857600, compared
// as an unsigned number so that negative values fail.
inline bool offer_size_valid(int32_t size) {
    return static_cast<uint32_t>(size) <= kMaxFileBytes;
}

// The name under which a received offer is shown and saved: decoded strictly into at most 179
// UTF-16 units (else empty), every control unit and every one of < > : " / \ | ? * replaced by
// an underscore, empty becoming "attachment". dst receives UTF-8 (cap of at least 768 bytes).
void clean_offer_filename(const char* received, char* dst, size_t cap);
