#include "storage/message_store.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "storage/files.h"
#include "storage/paths.h"

namespace {

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

struct RecordFree {
    void operator()(MessageRecord* r) const { message_free(r); }
};
using RecordPtr = std::unique_ptr<MessageRecord, RecordFree>;

// Only ids and peer ids that cannot name anything but a file of the "messages" folder.
bool valid_keys(const char* id, const char* peer) {
    return id && peer && is_guid_text(id) && is_hex_id(peer, 64);
}

bool message_file_name(const char* id, const char* peer, char* out, size_t cap) {
    char name[160];
    if (!valid_keys(id, peer) || !format_text(name, sizeof name, "messages/%s_%s.json", peer, id)) {
        return false;
    }
    return data_file_path(name, out, cap);
}

// The file name as other clients' stores keep it: at most 767 bytes and 179 UTF-16 units.
bool filename_fits(const char* name) {
    long units = utf16_length(name);
    return units >= 0 && units <= 179 && strlen(name) <= 767;
}

// True when path names something below folder without "." or ".." parts or empty parts.
bool path_inside(const char* path, const char* folder) {
    size_t n = strlen(folder);
    if (n == 0 || strncmp(path, folder, n) != 0 || path[n] != '/') return false;
    const char* p = path + n + 1;
    for (;;) {
        const char* slash = strchr(p, '/');
        size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
        if (len == 0 || (len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) {
            return false;
        }
        if (!slash) return true;
        p = slash + 1;
    }
}

// Leading decimal digits as an unsigned 64-bit number, saturating; no digits give 0.
uint64_t parse_u64(const char* s) {
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        uint64_t d = static_cast<uint64_t>(*s - '0');
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

bool same_key(const MessageRecord* r, const char* id, const char* peer) {
    return strcmp(r->id, id) == 0 && strcmp(r->peer, peer) == 0;
}

}  // namespace

void message_free(MessageRecord* record) {
    if (!record) return;
    free(record->text);
    free(record);
}

MessageRecord* message_find(const char* id, const char* peer) {
    if (!id || !peer) return nullptr;
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) {
        if (same_key(g_app.messages[i], id, peer)) return g_app.messages[i];
    }
    return nullptr;
}

bool message_save(MessageRecord* record) {
    if (!record) return false;
    AppLock g(g_app.lock);
    char path[kPathCap];
    if (!message_file_name(record->id, record->peer, path, sizeof path)) return false;

    // Kind, state and hash are fixed words and hex digits for every item the client makes, and
    // json_quote writes them unchanged; a hand-edited file can load anything into them, and
    // quoting keeps the rewritten file parseable.
    JsonQuoted text(json_quote(record->text));
    JsonQuoted file_path(json_quote(is_valid_utf8(record->path) ? record->path : ""));
    JsonQuoted filename(json_quote(filename_fits(record->filename) ? record->filename : ""));
    JsonQuoted kind(json_quote(record->kind));
    JsonQuoted state(json_quote(record->state));
    JsonQuoted hash(json_quote(record->hash));
    if (!text || !file_path || !filename || !kind || !state || !hash) return false;

    static const char kFormat[] =
        "{\"id\":\"%s\",\"peer\":\"%s\",\"kind\":%s,\"text\":%s,\"mine\":%s,\"state\":%s,"
        "\"path\":%s,\"filename\":%s,\"size\":%" PRIu32 ",\"hash\":%s,\"created\":\"%" PRIu64 "\"}";
    const char* mine = record->mine ? "true" : "false";
    int n = snprintf(nullptr, 0, kFormat, record->id, record->peer, kind.get(), text.get(), mine,
                     state.get(), file_path.get(), filename.get(), record->size, hash.get(),
                     record->created);
    if (n < 0) return false;
    HeapText buf(static_cast<char*>(malloc(static_cast<size_t>(n) + 1)));
    if (!buf) return false;
    snprintf(buf.get(), static_cast<size_t>(n) + 1, kFormat, record->id, record->peer, kind.get(),
             text.get(), mine, state.get(), file_path.get(), filename.get(), record->size,
             hash.get(), record->created);
    if (!write_file_atomic(path, buf.get(), static_cast<size_t>(n))) {
        log_event("STORE_ERROR", "message write failed %lu", static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

MessageRecord* message_create(const char* id, const char* peer, const char* kind, const char* text,
                              bool mine) {
    AppLock g(g_app.lock);
    if (g_app.message_count >= kMaxMessages || !valid_keys(id, peer) || message_find(id, peer)) {
        return nullptr;
    }
    RecordPtr r(static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord))));
    if (!r) return nullptr;
    r->text = strdup(text ? text : "");
    if (!r->text) return nullptr;
    copy_text(r->id, sizeof r->id, id);
    copy_text(r->peer, sizeof r->peer, peer);
    copy_text(r->kind, sizeof r->kind, kind);
    r->mine = mine ? 1 : 0;
    r->created = system_time_filetime();
    copy_text(r->state, sizeof r->state, mine ? kStateQueued : kStateDelivered);
    if (!message_save(r.get())) return nullptr;
    g_app.messages[g_app.message_count++] = r.get();
    return r.release();
}

MessageRecord* message_parse_file(const char* bytes, const char* data_folder) {
    JsonReader reader;
    if (!json_parse(&reader, bytes)) return nullptr;
    char id[40], peer[65], kind[16];
    if (!json_get_string(&reader, "id", id, sizeof id) ||
        !json_get_string(&reader, "peer", peer, sizeof peer) ||
        !json_get_string(&reader, "kind", kind, sizeof kind) || !valid_keys(id, peer)) {
        return nullptr;
    }
    // The text is unescaped once into a scratch buffer and then copied to its exact size.
    static thread_local char text[kMessageTextCap];
    if (!json_get_string(&reader, "text", text, sizeof text)) return nullptr;

    RecordPtr r(static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord))));
    if (!r) return nullptr;
    r->text = strdup(text);
    if (!r->text) return nullptr;
    copy_text(r->id, sizeof r->id, id);
    copy_text(r->peer, sizeof r->peer, peer);
    copy_text(r->kind, sizeof r->kind, kind);
    r->mine = json_get_true(&reader, "mine") ? 1 : 0;
    json_get_string(&reader, "state", r->state, sizeof r->state);
    if (json_get_string(&reader, "path", r->path, sizeof r->path) &&
        (!is_valid_utf8(r->path) || !path_inside(r->path, data_folder ? data_folder : ""))) {
        r->path[0] = '\0';
    }
    if (json_get_string(&reader, "filename", r->filename, sizeof r->filename) &&
        !filename_fits(r->filename)) {
        r->filename[0] = '\0';
    }
    json_get_string(&reader, "hash", r->hash, sizeof r->hash);
    r->size = static_cast<uint32_t>(json_get_int(&reader, "size", 0));
    char created[32];
    r->created =
        json_get_string(&reader, "created", created, sizeof created) ? parse_u64(created) : 0;
    r->busy = 0;
    return r.release();
}

void messages_load() {
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) message_free(g_app.messages[i]);
    memset(g_app.messages, 0, sizeof g_app.messages);
    g_app.message_count = 0;

    char folder[kPathCap];
    if (!data_file_path("messages", folder, sizeof folder)) return;
    std::unique_ptr<DIR, DirCloser> dir(opendir(folder));
    if (!dir) return;
    while (g_app.message_count < kMaxMessages) {
        const struct dirent* e = readdir(dir.get());
        if (!e) break;
        size_t len = strlen(e->d_name);
        if (len <= 5 || strcmp(e->d_name + len - 5, ".json") != 0) continue;
        char path[kPathCap];
        if (!join_path(path, sizeof path, folder, e->d_name)) continue;
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        if (!read_file_all(path, kMessageFileLimit, &bytes, &size)) continue;
        MessageRecord* r = message_parse_file(bytes.get(), g_app.data_folder);
        if (r) g_app.messages[g_app.message_count++] = r;
    }
    std::stable_sort(
        g_app.messages, g_app.messages + g_app.message_count,
        [](const MessageRecord* a, const MessageRecord* b) { return a->created < b->created; });
}
