// Feeds arbitrary bytes to the peer-store loader as the content of "peers.jsonl", and each input
// as one line to the line parser.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util.h"
#include "storage/peer_store.h"

namespace {
Peer g_table[kMaxPeers];
}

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
    }
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    Peer p;
    if (peer_parse_line(line.data(), &p) && !is_hex_id(p.id, 64)) abort();
    return 0;
}
