#include "protocol/control.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/app_state.h"
#include "core/events.h"
#include "core/json.h"
#include "core/util.h"
#include "protocol/requests.h"
#include "storage/peer_store.h"

namespace {

constexpr size_t kMinPrefix = 8;

// Appends text as a JSON string literal; false when memory is short.
bool append_quoted(std::string* out, const char* text) {
    JsonQuoted quoted(json_quote(text));
    if (!quoted) return false;
    out->append(quoted.get());
    return true;
}

const char* json_bool(bool value) {
    return value ? "true" : "false";
}

bool fail(std::string* out, const char* reason) {
    *out = reason;
    return false;
}

}  // namespace

bool resolve_peer(const char* arg, char* id, std::string* error) {
    id[0] = '\0';
    size_t len = arg ? strlen(arg) : 0;
    if (len < kMinPrefix || len > 64) {
        *error = "PEER must be a contact id or a prefix of at least 8 characters";
        return false;
    }
    int matches = 0;
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.peer_count; ++i) {
        if (strncmp(g_app.peers[i].id, arg, len) != 0) continue;
        if (matches == 0) copy_text(id, 65, g_app.peers[i].id);
        // The same id on two slots (a duplicated store line) is still one contact.
        if (matches == 0 || strcmp(id, g_app.peers[i].id) != 0) ++matches;
    }
    if (matches == 1) return true;
    id[0] = '\0';
    *error = matches == 0 ? "no such contact" : "ambiguous contact prefix";
    return false;
}

bool command_contacts(std::string* out) {
    uint64_t now = tick_ms();
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.peer_count; ++i) {
        const Peer& p = g_app.peers[i];
        out->append("{\"id\":\"").append(p.id).append("\",\"name\":");
        if (!append_quoted(out, p.name)) return fail(out, "out of memory");
        out->append(",\"ip\":");
        if (!append_quoted(out, p.ip)) return fail(out, "out of memory");
        char tail[160];
        snprintf(tail, sizeof tail, ",\"online\":%s,\"blocked\":%s,\"unread\":%d,\"avatar\":\"",
                 json_bool(peer_is_online(p, now)), json_bool(p.blocked != 0), p.unread);
        out->append(tail).append(p.avatar).append("\"}\n");
    }
    return true;
}

bool command_messages(const char* peer, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) {
        // The history of a removed contact stays readable by its full id.
        if (!peer || !is_hex_id(peer, 64)) return fail(out, error.c_str());
        copy_text(id, sizeof id, peer);
    }
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) {
        const MessageRecord* m = g_app.messages[i];
        if (!m || strcmp(m->peer, id) != 0) continue;
        out->append("{\"id\":\"").append(m->id).append("\",\"kind\":\"").append(m->kind);
        out->append("\",\"state\":\"").append(m->state).append("\",\"mine\":");
        out->append(json_bool(m->mine != 0)).append(",\"text\":");
        if (!append_quoted(out, m->text ? m->text : "")) return fail(out, "out of memory");
        out->append(",\"filename\":");
        if (!append_quoted(out, m->filename)) return fail(out, "out of memory");
        char tail[64];
        snprintf(tail, sizeof tail, ",\"size\":%" PRIu32 ",\"hash\":\"", m->size);
        out->append(tail).append(m->hash).append("\",\"path\":");
        if (!append_quoted(out, m->path)) return fail(out, "out of memory");
        snprintf(tail, sizeof tail, ",\"created\":%" PRIu64 "}\n", m->created);
        out->append(tail);
    }
    return true;
}

bool command_send(const char* peer, const char* text, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    long units = utf16_length(text);
    if (units < 1 || units > 8000) return fail(out, "Message exceeds 8000 characters");
    const MessageRecord* record = send_text(id, text);
    if (!record) return fail(out, "Could not save message");
    AppLock g(g_app.lock);
    out->append("{\"id\":\"").append(record->id).append("\"}\n");
    return true;
}

bool command_add_ip(const char* address, std::string* out) {
    char dotted[16];
    if (!normalize_ipv4(address, dotted, sizeof dotted)) {
        return fail(out, "Enter a valid IPv4 address");
    }
    if (!add_by_ip(dotted)) return fail(out, "could not start the hello");
    out->append("{\"ok\":true}\n");
    return true;
}

bool command_block(const char* peer, bool blocked, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    {
        AppLock g(g_app.lock);
        for (int i = 0; i < g_app.peer_count; ++i) {
            if (strcmp(g_app.peers[i].id, id) == 0) g_app.peers[i].blocked = blocked ? 1 : 0;
        }
        peers_save();
    }
    post_refresh();
    out->append("{\"ok\":true}\n");
    return true;
}

bool command_remove(const char* peer, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    {
        AppLock g(g_app.lock);
        for (int i = g_app.peer_count - 1; i >= 0; --i) {
            if (strcmp(g_app.peers[i].id, id) == 0) peer_remove(i);
        }
    }
    post_refresh();
    out->append("{\"ok\":true}\n");
    return true;
}
