// Feeds arbitrary bytes to the peer-store loader as the content of "peers.jsonl" and to the
// key records' loader as "contact_keys.jsonl", and each input as one line to both line parsers and
// as a name to the name comparison.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util.h"
#include "storage/contact_keys.h"
#include "storage/peer_store.h"

namespace {
Peer g_table[kMaxPeers];
ContactKeyRecord g_keys[kMaxContactKeys];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0) {
        FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (!f) return 0;
        int n = peers_read(f, g_table, kMaxPeers);
        fclose(f);
        if (n < 0 || n > kMaxPeers) abort();
        for (int i = 0; i < n; ++i) {
            if (!is_hex_id(g_table[i].id, 64) || g_table[i].last_seen != 0) abort();
        }
        f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
        if (!f) return 0;
        n = contact_keys_read(f, g_keys, kMaxContactKeys);
        fclose(f);
        if (n < 0 || n > kMaxContactKeys) abort();
        for (int i = 0; i < n; ++i) {
            if (!is_hex_id(g_keys[i].id, 64) || (!g_keys[i].verified && !g_keys[i].same_name_as[0]))
                abort();
        }
    }
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    Peer p;
    if (peer_parse_line(line.data(), &p) && !is_hex_id(p.id, 64)) abort();
    ContactKeyRecord k;
    if (contact_key_parse_line(line.data(), &k) && !is_hex_id(k.id, 64)) abort();
    // The comparison form of a stored name is never longer than the name.
    line.resize(std::min<size_t>(line.size() - 1, sizeof p.name - 1));
    line.push_back('\0');
    char key[kNameKeyCap];
    contact_name_key(line.data(), key, sizeof key);
    if (strlen(key) > strlen(line.data())) abort();
    return 0;
}
