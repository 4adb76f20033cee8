#include "storage/peer_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/events.h"
#include "core/json.h"
#include "core/util.h"
#include "storage/files.h"
#include "storage/paths.h"

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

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

int find_slot(const char* id) {
    for (int i = 0; i < g_app.peer_count; ++i) {
        if (strcmp(g_app.peers[i].id, id) == 0) return i;
    }
    return -1;
}

}  // namespace

int peer_upsert(const char* id, const char* name, const char* ip, bool persist) {
    if (!id || !is_hex_id(id, 64)) return -1;
    int index;
    {
        AppLock g(g_app.lock);
        if (strcmp(id, g_app.own_id) == 0) return -1;
        index = find_slot(id);
        if (index < 0) {
            if (g_app.peer_count >= kMaxPeers) return -1;
            index = g_app.peer_count++;
            Peer& fresh = g_app.peers[index];
            memset(&fresh, 0, sizeof fresh);
            copy_text(fresh.id, sizeof fresh.id, id);
            persist = true;
        }
        Peer& p = g_app.peers[index];
        if (!p.blocked) {
            copy_text(p.name, sizeof p.name, name);
            copy_text(p.ip, sizeof p.ip, ip);
            p.last_seen = tick_ms();
        }
        if (persist) peers_save();
    }
    post_refresh();
    return index;
}

bool peer_get(const char* id, Peer* out) {
    if (!id) return false;
    AppLock g(g_app.lock);
    int index = find_slot(id);
    if (index < 0) return false;
    *out = g_app.peers[index];
    return true;
}

void peers_save() {
    AppLock g(g_app.lock);
    char path[kPathCap];
    char tmp[kPathCap];
    if (!data_file_path("peers.jsonl", path, sizeof path) ||
        !data_file_path("peers.tmp", tmp, sizeof tmp)) {
        return;
    }
    ByteBuffer out;
    for (int i = 0; i < g_app.peer_count; ++i) {
        ByteBuffer line;
        if (append_line(&line, g_app.peers[i])) out.append(line.data(), line.size());
    }
    if (!out.ok()) return;
    write_file_replace(path, tmp, out.data(), out.size());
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
    while (count < max && fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        if (n == sizeof line - 1 && line[n - 1] != '\n') {
            // The buffer filled up: the line is complete only when its end follows.
            int c = fgetc(f);
            if (c != '\n' && c != EOF) {
                // Overlong: skip the whole line rather than parse pieces of it.
                while (c != '\n' && c != EOF) c = fgetc(f);
                continue;
            }
        }
        if (peer_parse_line(line, &out[count])) ++count;
    }
    return count;
}

void peers_load() {
    AppLock g(g_app.lock);
    memset(g_app.peers, 0, sizeof g_app.peers);
    g_app.peer_count = 0;
    char path[kPathCap];
    if (!data_file_path("peers.jsonl", path, sizeof path)) return;
    std::unique_ptr<FILE, FileCloser> f(fopen(path, "rbe"));
    if (!f) return;
    g_app.peer_count = peers_read(f.get(), g_app.peers, kMaxPeers);
}

bool peer_remove(int index) {
    AppLock g(g_app.lock);
    if (index < 0 || index >= g_app.peer_count) return false;
    int later = g_app.peer_count - index - 1;
    if (later > 0) {
        memmove(&g_app.peers[index], &g_app.peers[index + 1],
                static_cast<size_t>(later) * sizeof(Peer));
    }
    --g_app.peer_count;
    memset(&g_app.peers[g_app.peer_count], 0, sizeof(Peer));
    peers_save();
    return true;
}
