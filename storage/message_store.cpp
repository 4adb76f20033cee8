#include "storage/message_store.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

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

// The table indexed by key, so that finding an item (done under the lock for every received
// request and every new item) costs the same with 10000 items as with 10. Open addressing over
// table positions. Only this file changes the table while the client runs; tests also empty it
// (app_state_init) and fill it by hand, so the index is rebuilt whenever the table no longer
// ends with the record it last covered.
constexpr uint32_t kIndexSlots = 32768;  // a power of two, over three times kMaxMessages
int32_t g_index[kIndexSlots];            // under the application lock: position + 1, 0 = empty
int g_indexed = 0;                       // under the application lock: positions covered
const MessageRecord* g_indexed_last = nullptr;  // under the application lock: the last one,
char g_indexed_last_id[40];                     // with its key (its address may be reused)
char g_indexed_last_peer[65];

uint32_t key_hash(const char* id, const char* peer) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char* p = id; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    h = (h ^ 0xffu) * 16777619u;
    for (const char* p = peer; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    return h;
}

// REQUIRES: app lock held. The slot holding the first table position of the key, or the empty
// slot that ends its probe sequence.
uint32_t index_slot(const char* id, const char* peer) REQUIRES(g_app.lock) {
    uint32_t s = key_hash(id, peer) & (kIndexSlots - 1);
    for (;; s = (s + 1) & (kIndexSlots - 1)) {
        int32_t entry = g_index[s];
        if (entry == 0) return s;
        const MessageRecord* r = entry <= g_app.message_count ? g_app.messages[entry - 1] : nullptr;
        if (r && same_key(r, id, peer)) return s;
    }
}

// REQUIRES: app lock held. Records that the index covers the whole table as it is now.
void index_covered() REQUIRES(g_app.lock) {
    int n = g_app.message_count;
    g_indexed = n;
    g_indexed_last = n > 0 ? g_app.messages[n - 1] : nullptr;
    copy_text(g_indexed_last_id, sizeof g_indexed_last_id,
              g_indexed_last ? g_indexed_last->id : "");
    copy_text(g_indexed_last_peer, sizeof g_indexed_last_peer,
              g_indexed_last ? g_indexed_last->peer : "");
}

// REQUIRES: app lock held.
void index_rebuild() REQUIRES(g_app.lock) {
    memset(g_index, 0, sizeof g_index);
    for (int i = 0; i < g_app.message_count; ++i) {
        const MessageRecord* r = g_app.messages[i];
        if (!r) continue;
        uint32_t s = index_slot(r->id, r->peer);
        if (g_index[s] == 0) g_index[s] = i + 1;  // an earlier copy of the key stays the one found
    }
    index_covered();
}

// REQUIRES: app lock held.
void index_check() REQUIRES(g_app.lock) {
    int n = g_app.message_count;
    const MessageRecord* last = n > 0 ? g_app.messages[n - 1] : nullptr;
    if (g_indexed != n || g_indexed_last != last ||
        (last && !same_key(last, g_indexed_last_id, g_indexed_last_peer))) {
        index_rebuild();
    }
}

// REQUIRES: app lock held. The record at position from moves to position to.
void index_move(const MessageRecord* r, int from, int to) REQUIRES(g_app.lock) {
    uint32_t s = key_hash(r->id, r->peer) & (kIndexSlots - 1);
    for (; g_index[s] != 0; s = (s + 1) & (kIndexSlots - 1)) {
        if (g_index[s] == from + 1) {
            g_index[s] = to + 1;
            return;
        }
    }
}

// Items whose file is being written without the application lock: their keys are reserved here
// (under the lock) for the whole write. For a new item the reservation runs from the check for
// an existing item until the record joins the table or the write failed, so that a second copy
// neither stores another item nor counts as stored before the first is on disk. For a save of an
// existing item it keeps saves of that item from overlapping: a save asked for meanwhile is
// written by the reserving thread once its write ends, so an older copy never lands last. A
// thread that finds every slot taken writes under the lock instead, as all of them once did.
constexpr int kPendingSlots = 64;

struct PendingKey {
    bool used;
    bool create;  // a new item (it counts towards the table's limit)
    bool again;   // the record changed during the write: write it once more
    char id[40];
    char peer[65];
};

PendingKey g_pending[kPendingSlots];  // under the application lock
int g_creating = 0;                   // under the application lock: used slots with create set
// Signalled (under the application lock) whenever a reservation ends.
std::condition_variable_any g_pending_done;

// REQUIRES: app lock held. The slot that reserves the key, or -1.
int find_pending(const char* id, const char* peer) REQUIRES(g_app.lock) {
    for (int i = 0; i < kPendingSlots; ++i) {
        const PendingKey& k = g_pending[i];
        if (k.used && strcmp(k.id, id) == 0 && strcmp(k.peer, peer) == 0) return i;
    }
    return -1;
}

// REQUIRES: app lock held. The slot reserved for the key, or -1 when none is free.
int reserve_pending(const char* id, const char* peer, bool create) REQUIRES(g_app.lock) {
    for (int i = 0; i < kPendingSlots; ++i) {
        PendingKey& k = g_pending[i];
        if (k.used) continue;
        k.used = true;
        k.create = create;
        k.again = false;
        copy_text(k.id, sizeof k.id, id);
        copy_text(k.peer, sizeof k.peer, peer);
        if (create) ++g_creating;
        return i;
    }
    return -1;
}

// REQUIRES: app lock held.
void end_pending(int slot) REQUIRES(g_app.lock) {
    if (g_pending[slot].create) --g_creating;
    g_pending[slot].used = false;
    g_pending_done.notify_all();
}

// REQUIRES: app lock held. Puts the record after every item created at or before it, so that the
// table stays ascending by created even when a later item finished its write first.
void insert_by_created(MessageRecord* r) REQUIRES(g_app.lock) {
    index_check();
    int i = g_app.message_count;
    while (i > 0 && g_app.messages[i - 1] && g_app.messages[i - 1]->created > r->created) {
        g_app.messages[i] = g_app.messages[i - 1];
        index_move(g_app.messages[i], i - 1, i);
        --i;
    }
    g_app.messages[i] = r;
    ++g_app.message_count;
    uint32_t s = index_slot(r->id, r->peer);
    if (g_index[s] == 0) g_index[s] = i + 1;
    index_covered();
}

// The content of an item's file.
struct FileBytes {
    HeapText bytes;
    size_t length = 0;
};

// Formats the item's file from the record; the caller makes sure nobody changes the record
// meanwhile (app lock held, or a record no other thread can see yet).
bool format_record(const MessageRecord* record, FileBytes* out) {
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
    out->bytes.reset(static_cast<char*>(malloc(static_cast<size_t>(n) + 1)));
    if (!out->bytes) return false;
    snprintf(out->bytes.get(), static_cast<size_t>(n) + 1, kFormat, record->id, record->peer,
             kind.get(), text.get(), mine, state.get(), file_path.get(), filename.get(),
             record->size, hash.get(), record->created);
    out->length = static_cast<size_t>(n);
    return true;
}

// Writes the file of the item with this id and peer; needs no lock.
bool write_item_file(const char* id, const char* peer, const FileBytes& content) {
    char path[kPathCap];
    if (!message_file_name(id, peer, path, sizeof path)) return false;
    if (!write_file_atomic(path, content.bytes.get(), content.length)) {
        log_event("STORE_ERROR", "message write failed %lu", static_cast<unsigned long>(errno));
        return false;
    }
    return true;
}

// Formats and writes in one go (under the lock, or for a record no other thread can see yet).
bool write_record(const MessageRecord* record) {
    FileBytes content;
    return format_record(record, &content) && write_item_file(record->id, record->peer, content);
}

// message_create, message_create_once and message_create_file. wait: a copy of the same key that
// another thread is writing is waited for (the caller does not hold the lock); otherwise it counts
// as existing. The analysis cannot follow the lock through std::unique_lock and its condition
// wait; every table access below happens while g holds it.
MessageRecord* create_item(const char* id, const char* peer, const char* kind, const char* text,
                           bool mine, const MessageFileFields* file, bool wait,
                           bool* existed) NO_THREAD_SAFETY_ANALYSIS {
    if (existed) *existed = false;
    if (!valid_keys(id, peer)) return nullptr;
    // Everything but the creation time is filled before the lock: nobody can see the record yet.
    RecordPtr r(static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord))));
    if (!r) return nullptr;
    r->text = strdup(text ? text : "");
    if (!r->text) return nullptr;
    copy_text(r->id, sizeof r->id, id);
    copy_text(r->peer, sizeof r->peer, peer);
    copy_text(r->kind, sizeof r->kind, kind);
    r->mine = mine ? 1 : 0;
    copy_text(r->state, sizeof r->state, mine ? kStateQueued : kStateDelivered);
    if (file) {
        if (file->state) copy_text(r->state, sizeof r->state, file->state);
        copy_text(r->filename, sizeof r->filename, file->filename ? file->filename : "");
        copy_text(r->hash, sizeof r->hash, file->hash ? file->hash : "");
        copy_text(r->path, sizeof r->path, file->path ? file->path : "");
        r->size = file->size;
    }

    std::unique_lock<AppMutex> g(g_app.lock);
    int slot;
    for (;;) {
        if (wait) {
            g_pending_done.wait(
                g, [&]() NO_THREAD_SAFETY_ANALYSIS { return find_pending(id, peer) < 0; });
        }
        if (message_find(id, peer) || find_pending(id, peer) >= 0) {
            if (existed) *existed = true;
            return nullptr;
        }
        // Reserved items count: the table must have room for every one of them.
        if (g_app.message_count + g_creating >= kMaxMessages) return nullptr;
        slot = reserve_pending(id, peer, true);
        if (slot >= 0) break;
        // Every reservation is in use by a write in progress: the next one to end frees one.
        g_pending_done.wait(g);
    }
    r->created = system_time_filetime();
    // The file write and its syncs, the slow part, leave the lock free for everyone else.
    g.unlock();
    bool written = write_record(r.get());
    g.lock();
    end_pending(slot);
    if (!written) return nullptr;
    insert_by_created(r.get());
    return r.release();
}

}  // namespace

void message_free(MessageRecord* record) {
    if (!record) return;
    free(record->text);
    free(record);
}

MessageRecord* message_find(const char* id, const char* peer) {
    if (!id || !peer) return nullptr;
    index_check();
    int32_t entry = g_index[index_slot(id, peer)];
    return entry == 0 ? nullptr : g_app.messages[entry - 1];
}

// As in create_item, g holds the lock wherever the record or the table is touched.
bool message_save(MessageRecord* record) NO_THREAD_SAFETY_ANALYSIS {
    if (!record) return false;
    std::unique_lock<AppMutex> g(g_app.lock);
    char id[sizeof record->id];
    char peer[sizeof record->peer];
    copy_text(id, sizeof id, record->id);
    copy_text(peer, sizeof peer, record->peer);
    if (!valid_keys(id, peer)) return false;
    int slot;
    for (;;) {
        int writing = find_pending(id, peer);
        if (writing >= 0 && !g_pending[writing].create) {
            // Another thread is writing this item: it writes it again from the record once done,
            // and a second writer meanwhile would race it for the same files.
            g_pending[writing].again = true;
            return true;
        }
        slot = writing < 0 ? reserve_pending(id, peer, false) : -1;
        if (slot >= 0) break;
        g_pending_done.wait(g);
    }
    bool written;
    do {
        g_pending[slot].again = false;
        FileBytes content;
        bool formatted = format_record(record, &content);
        g.unlock();
        written = formatted && write_item_file(id, peer, content);
        g.lock();
    } while (g_pending[slot].again);
    end_pending(slot);
    return written;
}

MessageRecord* message_create(const char* id, const char* peer, const char* kind, const char* text,
                              bool mine) {
    return create_item(id, peer, kind, text, mine, nullptr, false, nullptr);
}

MessageRecord* message_create_once(const char* id, const char* peer, const char* kind,
                                   const char* text, bool mine, bool* existed) {
    return create_item(id, peer, kind, text, mine, nullptr, true, existed);
}

MessageRecord* message_create_file(const char* id, const char* peer, const char* kind,
                                   const char* text, bool mine, const MessageFileFields& file,
                                   bool* existed) {
    return create_item(id, peer, kind, text, mine, &file, true, existed);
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
    // The files are read and parsed without the lock; the table is replaced in one step.
    std::vector<MessageRecord*> loaded;
    char data_folder[kPathCap];
    char folder[kPathCap];
    std::unique_ptr<DIR, DirCloser> dir;
    if (data_folder_copy(data_folder, sizeof data_folder) &&
        data_file_path("messages", folder, sizeof folder)) {
        dir.reset(opendir(folder));
    }
    while (dir && loaded.size() < static_cast<size_t>(kMaxMessages)) {
        const struct dirent* e = readdir(dir.get());
        if (!e) break;
        size_t len = strlen(e->d_name);
        if (len <= 5 || strcmp(e->d_name + len - 5, ".json") != 0) continue;
        char path[kPathCap];
        if (!join_path(path, sizeof path, folder, e->d_name)) continue;
        std::unique_ptr<char[]> bytes;
        size_t size = 0;
        if (!read_file_all(path, kMessageFileLimit, &bytes, &size)) continue;
        MessageRecord* r = message_parse_file(bytes.get(), data_folder);
        if (r) loaded.push_back(r);
    }
    std::stable_sort(
        loaded.begin(), loaded.end(),
        [](const MessageRecord* a, const MessageRecord* b) { return a->created < b->created; });
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) message_free(g_app.messages[i]);
    memset(g_app.messages, 0, sizeof g_app.messages);
    g_app.message_count = static_cast<int32_t>(loaded.size());
    std::copy(loaded.begin(), loaded.end(), g_app.messages);
    index_rebuild();
}

namespace {

void copy_record(const MessageRecord& r, MessageCopy* out) {
    copy_text(out->id, sizeof out->id, r.id);
    copy_text(out->peer, sizeof out->peer, r.peer);
    copy_text(out->kind, sizeof out->kind, r.kind);
    copy_text(out->state, sizeof out->state, r.state);
    copy_text(out->hash, sizeof out->hash, r.hash);
    out->text.assign(r.text ? r.text : "");
    copy_text(out->path, sizeof out->path, r.path);
    copy_text(out->filename, sizeof out->filename, r.filename);
    out->size = r.size;
    out->created = r.created;
    out->mine = r.mine != 0;
    out->busy = r.busy != 0;
}

}  // namespace

void conversation_heads(const char* peer, std::vector<MessageHead>* out) {
    out->clear();
    if (!peer) return;
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) {
        const MessageRecord* r = g_app.messages[i];
        if (!r || strcmp(r->peer, peer) != 0) continue;
        MessageHead h;
        copy_text(h.id, sizeof h.id, r->id);
        copy_text(h.kind, sizeof h.kind, r->kind);
        h.created = r->created;
        h.text_bytes = r->text ? static_cast<uint32_t>(strlen(r->text)) : 0;
        h.mine = r->mine != 0;
        out->push_back(h);
    }
}

bool message_copy(const char* id, const char* peer, MessageCopy* out) {
    AppLock g(g_app.lock);
    const MessageRecord* r = message_find(id, peer);
    if (!r) return false;
    copy_record(*r, out);
    return true;
}

bool message_newest_text(const char* peer, std::string* out) {
    out->clear();
    if (!peer) return false;
    AppLock g(g_app.lock);
    for (int i = g_app.message_count - 1; i >= 0; --i) {
        const MessageRecord* r = g_app.messages[i];
        if (!r || strcmp(r->peer, peer) != 0) continue;
        out->assign(r->text ? r->text : "");
        return true;
    }
    return false;
}

void messages_newest_texts(const std::vector<std::string>& peers, size_t max_bytes,
                           std::vector<NewestText>* out) {
    out->assign(peers.size(), NewestText{});
    std::unordered_map<std::string_view, size_t> wanted;
    wanted.reserve(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) wanted.emplace(peers[i], i);
    size_t left = wanted.size();
    AppLock g(g_app.lock);
    for (int i = g_app.message_count - 1; i >= 0 && left > 0; --i) {
        const MessageRecord* r = g_app.messages[i];
        if (!r) continue;
        const auto it = wanted.find(r->peer);
        if (it == wanted.end()) continue;
        NewestText& n = (*out)[it->second];
        const char* text = r->text ? r->text : "";
        n.found = true;
        n.text.assign(text, strnlen(text, max_bytes));
        wanted.erase(it);
        --left;
    }
}
