#include "storage/peer_store.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/util.h"
#include "storage/contact_keys.h"
#include "storage/files.h"
#include "storage/paths.h"

namespace {

// A growing byte buffer that remembers an allocation failure instead of throwing.
class ByteBuffer {
  public:
    ~ByteBuffer() { free(data_); }
    bool append(const char* p, size_t n) {
        if (!ok_) return false;
        if (size_ + n > cap_) {
            size_t cap = cap_ ? cap_ : 4096;
            while (cap < size_ + n) cap *= 2;
            char* grown = static_cast<char*>(realloc(data_, cap));
            if (!grown) return ok_ = false;
            data_ = grown;
            cap_ = cap;
        }
        memcpy(data_ + size_, p, n);
        size_ += n;
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
    bool ok() const { return ok_; }
    const char* data() const { return data_ ? data_ : ""; }
    size_t size() const { return size_; }

  private:
    char* data_ = nullptr;
    size_t size_ = 0;
    size_t cap_ = 0;
    bool ok_ = true;
};

// Appends one stored line. Id, ip and avatar are plain ids and addresses, but a hand-edited file
// can load any text into ip and avatar: they go through json_quote, which writes the same bytes
// for plain text and keeps the line parseable otherwise. False (line left out) when memory is
// short.
bool append_line(ByteBuffer* out, const Peer& p) {
    JsonQuoted name(json_quote(p.name));
    JsonQuoted ip(json_quote(p.ip));
    JsonQuoted avatar(json_quote(p.avatar));
    if (!name || !ip || !avatar) return false;
    return out->append("{\"id\":\"") && out->append(p.id) && out->append("\",\"name\":") &&
           out->append(name.get()) && out->append(",\"ip\":") && out->append(ip.get()) &&
           out->append(",\"avatar\":") && out->append(avatar.get()) &&
           out->append(",\"blocked\":") && out->append(p.blocked ? "true" : "false") &&
           out->append("}\n");
}

// Whether the table holds a stored field (id, name, ip, avatar, blocked) that "peers.jsonl" may
// lack: set when a change is kept in memory only or a save starts, cleared by a save that wrote
// every record, unless the table was marked again after that save took its copy.
bool g_dirty GUARDED_BY(g_app.lock) = false;
uint64_t g_dirty_marks GUARDED_BY(g_app.lock) = 0;  // how often g_dirty was set

// Saves copy the table under the lock and write it after releasing it, in the order of the copies.
SaveQueue g_peers_saves;
std::atomic<bool> g_peers_save_queued{false};  // a background save waits to start

void save_peers() {
    peers_save();
}

void mark_dirty() REQUIRES(g_app.lock) {
    g_dirty = true;
    ++g_dirty_marks;
}

// Removes slot index: later slots move down, the count drops and the freed slot is zeroed so that
// a peer added later starts clean. True when a record of the contact's key went with it (the
// caller saves those).
bool remove_slot(int index) REQUIRES(g_app.lock) {
    const bool keys = contact_keys_forget_locked(g_app.peers[index].id);
    int later = g_app.peer_count - index - 1;
    if (later > 0) {
        memmove(&g_app.peers[index], &g_app.peers[index + 1],
                static_cast<size_t>(later) * sizeof(Peer));
    }
    --g_app.peer_count;
    memset(&g_app.peers[g_app.peer_count], 0, sizeof(Peer));
    mark_dirty();
    return keys;
}

// The slot a new peer may take in a full table: of the peers that are not blocked, have no unread
// count and no stored item, the one seen longest ago (0, not seen since start, is the oldest; the
// first slot wins a tie). -1 when every peer is kept.
// Announcements from unknown ids can arrive at any rate, so the item table is walked once,
// looking each item's peer up among the candidates sorted by id, instead of once per peer.
int eviction_slot() REQUIRES(g_app.lock) {
    int candidates[kMaxPeers];
    int n = 0;
    for (int i = 0; i < g_app.peer_count; ++i) {
        const Peer& p = g_app.peers[i];
        if (!p.blocked && p.unread == 0) candidates[n++] = i;
    }
    if (n == 0) return -1;
    auto by_id = [](int a, int b) REQUIRES(g_app.lock) {
        return strcmp(g_app.peers[a].id, g_app.peers[b].id) < 0;
    };
    std::sort(candidates, candidates + n, by_id);
    bool has_items[kMaxPeers] = {};
    for (int i = 0; i < g_app.message_count; ++i) {
        const MessageRecord* m = g_app.messages[i];
        if (!m) continue;
        const int* at = std::lower_bound(candidates, candidates + n, m->peer,
                                         [](int slot, const char* id) REQUIRES(g_app.lock) {
                                             return strcmp(g_app.peers[slot].id, id) < 0;
                                         });
        // A duplicated store line puts one id on two slots: both are kept.
        for (; at != candidates + n && strcmp(g_app.peers[*at].id, m->peer) == 0; ++at) {
            has_items[*at] = true;
        }
    }
    int oldest = -1;
    for (int k = 0; k < n; ++k) {
        int slot = candidates[k];
        if (has_items[slot]) continue;
        const Peer& p = g_app.peers[slot];
        if (oldest < 0 || p.last_seen < g_app.peers[oldest].last_seen ||
            (p.last_seen == g_app.peers[oldest].last_seen && slot < oldest)) {
            oldest = slot;
        }
    }
    return oldest;
}

}  // namespace

int peer_index(const char* id) REQUIRES(g_app.lock) {
    if (!id) return -1;
    for (int i = 0; i < g_app.peer_count; ++i) {
        if (strcmp(g_app.peers[i].id, id) == 0) return i;
    }
    return -1;
}

Peer* peer_find(const char* id) REQUIRES(g_app.lock) {
    int index = peer_index(id);
    return index < 0 ? nullptr : &g_app.peers[index];
}

int peer_upsert(const char* id, const char* name, const char* ip, bool persist) {
    if (!id || !is_hex_id(id, 64)) return -1;
    int index;
    bool keys_changed = false;
    bool shown_changed = false;
    {
        AppLock g(g_app.lock);
        if (strcmp(id, g_app.own_id) == 0) return -1;
        index = peer_index(id);
        bool fresh_slot = false;
        if (index < 0) {
            // A full table gives the newcomer the slot of a stranger in place: the other peers
            // keep their slots, so an index or Peer pointer taken under the lock stays theirs.
            index = g_app.peer_count < kMaxPeers ? g_app.peer_count++ : eviction_slot();
            if (index < 0) return -1;
            Peer& fresh = g_app.peers[index];
            // What was known of the evicted stranger's key goes with it.
            if (fresh.id[0]) keys_changed = contact_keys_forget_locked(fresh.id);
            memset(&fresh, 0, sizeof fresh);
            copy_text(fresh.id, sizeof fresh.id, id);
            persist = true;
            fresh_slot = true;
        }
        Peer& p = g_app.peers[index];
        shown_changed = fresh_slot;
        if (!p.blocked) {
            char cut_name[sizeof p.name];
            char cut_ip[sizeof p.ip];
            copy_text(cut_name, sizeof cut_name, name);
            copy_text(cut_ip, sizeof cut_ip, ip);
            const bool renamed = strcmp(p.name, cut_name) != 0;
            const bool moved = strcmp(p.ip, cut_ip) != 0;
            if (renamed || moved) mark_dirty();
            copy_text(p.name, sizeof p.name, cut_name);
            copy_text(p.ip, sizeof p.ip, cut_ip);
            const uint64_t now = tick_ms();
            shown_changed = shown_changed || renamed || moved || !peer_is_online(p, now);
            p.last_seen = now;
            // A name another contact holds is flagged when it is announced, new or renamed.
            if ((fresh_slot || renamed) && contact_keys_note_name_locked(index))
                keys_changed = true;
        }
    }
    // The file is written after the lock is released; the copy it writes includes this change.
    if (persist) peers_save();
    if (keys_changed) contact_keys_save_as(persist ? SaveMode::kNow : SaveMode::kBackground);
    // Every peer on the network is seen again every 4 seconds: a change for each of them made
    // the contacts list rebuild itself many times a second on a large network.
    if (shown_changed || keys_changed || persist) post_contacts_changed();
    return index;
}

bool peer_get(const char* id, Peer* out) {
    if (!id) return false;
    AppLock g(g_app.lock);
    int index = peer_index(id);
    if (index < 0) return false;
    *out = g_app.peers[index];
    return true;
}

bool peers_dirty() {
    AppLock g(g_app.lock);
    return g_dirty;
}

namespace {

// One write of "peers.jsonl" from a copy of the table (g_peers_saves runs one at a time).
bool write_peers() {
    char path[kPathCap];
    char tmp[kPathCap];
    std::unique_ptr<Peer[]> copy(new (std::nothrow) Peer[kMaxPeers]);
    int count;
    uint64_t mark;
    {
        AppLock g(g_app.lock);
        if (!copy || !data_file_path_locked("peers.jsonl", path, sizeof path) ||
            !data_file_path_locked("peers.tmp", tmp, sizeof tmp)) {
            return false;
        }
        count = g_app.peer_count;
        memcpy(copy.get(), g_app.peers, static_cast<size_t>(count) * sizeof(Peer));
        mark = g_dirty_marks;
    }
    ByteBuffer out;
    bool whole = true;
    for (int i = 0; i < count; ++i) {
        ByteBuffer line;
        if (append_line(&line, copy[i])) {
            out.append(line.data(), line.size());
        } else {
            whole = false;
        }
    }
    if (!out.ok() || !write_file_replace(path, tmp, out.data(), out.size())) return false;
    // A record left out for want of memory is still missing from the file, and so is any change
    // made after the copy was taken.
    if (!whole) return false;
    AppLock g(g_app.lock);
    if (g_dirty_marks == mark) g_dirty = false;
    return true;
}

}  // namespace

bool peers_save() {
    {
        // Until a save writes every record, the next request of any peer tries again.
        AppLock g(g_app.lock);
        mark_dirty();
    }
    return g_peers_saves.save(write_peers);
}

bool peer_parse_line(const char* line, Peer* out) {
    memset(out, 0, sizeof *out);
    JsonReader r;
    if (!json_parse(&r, line)) return false;
    if (!json_get_string(&r, "id", out->id, sizeof out->id) || !is_hex_id(out->id, 64)) {
        memset(out, 0, sizeof *out);
        return false;
    }
    json_get_string(&r, "name", out->name, sizeof out->name);
    json_get_string(&r, "ip", out->ip, sizeof out->ip);
    json_get_string(&r, "avatar", out->avatar, sizeof out->avatar);
    out->blocked = json_get_true(&r, "blocked") ? 1 : 0;
    return true;
}

int peers_read(FILE* f, Peer* out, int max) {
    int count = 0;
    char line[kPeerLineCap];
    while (count < max && read_line(f, line, sizeof line)) {
        if (peer_parse_line(line, &out[count])) ++count;
    }
    return count;
}

void peers_load() {
    // Read without the lock, then put in place in one step.
    std::unique_ptr<Peer[]> loaded(new (std::nothrow) Peer[kMaxPeers]);
    int count = 0;
    char path[kPathCap];
    if (loaded && data_file_path("peers.jsonl", path, sizeof path)) {
        FilePtr f(fopen(path, "rbe"));
        if (f) count = peers_read(f.get(), loaded.get(), kMaxPeers);
    }
    AppLock g(g_app.lock);
    memset(g_app.peers, 0, sizeof g_app.peers);
    if (count > 0) memcpy(g_app.peers, loaded.get(), static_cast<size_t>(count) * sizeof(Peer));
    g_app.peer_count = count;
    g_dirty = false;  // the table now holds what the file holds
    ++g_dirty_marks;  // and a save that copied the table before does not speak for it
}

bool peer_remove(int index) {
    bool keys;
    {
        AppLock g(g_app.lock);
        if (index < 0 || index >= g_app.peer_count) return false;
        keys = remove_slot(index);
    }
    peers_save();
    if (keys) contact_keys_save();
    return true;
}

void peers_copy(std::vector<Peer>* out) {
    AppLock g(g_app.lock);
    out->assign(g_app.peers, g_app.peers + g_app.peer_count);
}

bool peer_set_blocked(const char* id, bool blocked, SaveMode mode) {
    if (!id) return false;
    bool found = false;
    {
        AppLock g(g_app.lock);
        // The same id on two slots (a duplicated store line) is still one contact.
        for (int i = 0; i < g_app.peer_count; ++i) {
            if (strcmp(g_app.peers[i].id, id) != 0) continue;
            g_app.peers[i].blocked = blocked ? 1 : 0;
            found = true;
        }
        if (!found) return false;
    }
    run_save(mode, &g_peers_save_queued, save_peers);
    post_contacts_changed();
    return true;
}

bool peer_clear_unread(const char* id) {
    {
        AppLock g(g_app.lock);
        Peer* p = peer_find(id);
        if (!p || p->unread == 0) return false;
        p->unread = 0;
    }
    post_contacts_changed();
    return true;
}

bool peer_delete(const char* id, SaveMode mode) {
    if (!id) return false;
    bool found = false;
    bool keys = false;
    {
        AppLock g(g_app.lock);
        for (int i = g_app.peer_count - 1; i >= 0; --i) {
            if (strcmp(g_app.peers[i].id, id) != 0) continue;
            if (remove_slot(i)) keys = true;
            found = true;
        }
        if (!found) return false;
    }
    run_save(mode, &g_peers_save_queued, save_peers);
    if (keys) contact_keys_save_as(mode);
    post_contacts_changed();
    return true;
}
