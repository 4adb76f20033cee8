/*
 * Keeps discovery's receive record in one process-wide table guarded by its own mutex.
 * heard_datagram and heard_peer fill fixed arrays of interface and peer records as datagrams
 * arrive, and heard_interfaces, heard_peer_info and heard_interface_last_broadcast copy from them.
 * Each interface counts datagrams in a ring of one-second buckets, so the last-minute total is
 * summed on read. Peers refer to interfaces by index, and a peer's interface name is filled only
 * when heard_datagram has already recorded that interface.
 */
#include "protocol/heard.h"

#include <net/if.h>

#include <cstring>
#include <mutex>

#include "core/util.h"

namespace {

constexpr int kBuckets = 60;  // one per second of the window
// 60000 / 60 = 1000 ms, so each bucket holds one second and a bucket's second is now_ms / 1000.
constexpr uint64_t kBucketMs = kHeardWindowMs / kBuckets;

struct InterfaceRecord {
    InterfaceHeard shown;
    uint64_t last_broadcast_ms;
    uint32_t counts[kBuckets];
    uint64_t bucket_second[kBuckets];  // which second each count belongs to
};

struct PeerRecord {
    char id[65];
    int ifindex;
    PeerHeard heard;
};

struct Heard {
    std::mutex lock;
    InterfaceRecord interfaces[kHeardInterfaceMax];
    int interface_count = 0;
    PeerRecord peers[kHeardPeerMax];
    int peer_count = 0;
};

Heard& heard() {
    static Heard h;
    return h;
}

InterfaceRecord* find_interface(Heard& h, int ifindex) {
    for (int i = 0; i < h.interface_count; ++i) {
        if (h.interfaces[i].shown.index == ifindex) return &h.interfaces[i];
    }
    // When the table is full this returns nullptr, and heard_datagram then drops the datagram
    // without counting it.
    if (h.interface_count == kHeardInterfaceMax) return nullptr;
    InterfaceRecord& r = h.interfaces[h.interface_count++];
    // Clears counts left in a slot from before heard_reset, which only lowers interface_count.
    r = InterfaceRecord{};
    r.shown.index = ifindex;
    char name[IF_NAMESIZE] = "";
    if (ifindex > 0 && if_indextoname(static_cast<unsigned>(ifindex), name)) {
        copy_text(r.shown.name, sizeof r.shown.name, name);
    }
    return &r;
}

uint32_t count_window(const InterfaceRecord& r, uint64_t now_ms) {
    uint64_t second = now_ms / kBucketMs;
    uint32_t total = 0;
    for (int i = 0; i < kBuckets; ++i) {
        // Sums the 60 seconds up to and including the current one. At second 125, a bucket tagged
        // 66 counts (66 + 60 > 125), but one tagged 65 does not (65 + 60 = 125). A tag later than
        // the current second is skipped.
        if (r.bucket_second[i] + kBuckets > second && r.bucket_second[i] <= second) {
            total += r.counts[i];
        }
    }
    return total;
}

}  // namespace

void heard_datagram(int ifindex, uint64_t now_ms, bool broadcast) {
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    InterfaceRecord* r = find_interface(h, ifindex);
    if (!r) return;
    uint64_t second = now_ms / kBucketMs;
    int slot = static_cast<int>(second % kBuckets);
    // Slot second % 60 last held second - 60 or earlier, so its old count is dropped before
    // counting starts again.
    if (r->bucket_second[slot] != second) {
        r->bucket_second[slot] = second;
        r->counts[slot] = 0;
    }
    ++r->counts[slot];
    r->shown.last_heard_ms = now_ms;
    if (broadcast) r->last_broadcast_ms = now_ms;
}

void heard_peer(const char* peer_id, int ifindex, bool broadcast, uint64_t now_ms) {
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    PeerRecord* rec = nullptr;
    for (int i = 0; i < h.peer_count && !rec; ++i) {
        if (std::strcmp(h.peers[i].id, peer_id) == 0) rec = &h.peers[i];
    }
    if (!rec) {
        if (h.peer_count < kHeardPeerMax) {
            rec = &h.peers[h.peer_count++];
        } else {
            // A full table forgets the peer heard from longest ago.
            rec = &h.peers[0];
            for (int i = 1; i < h.peer_count; ++i) {
                if (h.peers[i].heard.last_heard_ms < rec->heard.last_heard_ms) rec = &h.peers[i];
            }
        }
        *rec = PeerRecord{};
        copy_text(rec->id, sizeof rec->id, peer_id);
    }
    // Only the latest interface is kept, so a peer that moves is counted in peers_minute on its
    // newest interface only.
    rec->ifindex = ifindex;
    rec->heard.last_heard_ms = now_ms;
    if (broadcast) rec->heard.last_broadcast_ms = now_ms;
    // The name is copied from the interface table and stays empty when heard_datagram has never
    // recorded this ifindex, because heard_peer adds no interface record.
    rec->heard.interface_name[0] = '\0';
    for (int i = 0; i < h.interface_count; ++i) {
        if (h.interfaces[i].shown.index == ifindex) {
            copy_text(rec->heard.interface_name, sizeof rec->heard.interface_name,
                      h.interfaces[i].shown.name);
        }
    }
}

int heard_interfaces(InterfaceHeard* out, int cap, uint64_t now_ms) {
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    int n = 0;
    for (int i = 0; i < h.interface_count && n < cap; ++i) {
        InterfaceHeard shown = h.interfaces[i].shown;
        shown.datagrams_minute = count_window(h.interfaces[i], now_ms);
        shown.peers_minute = 0;
        for (int p = 0; p < h.peer_count; ++p) {
            const PeerRecord& rec = h.peers[p];
            if (rec.ifindex == shown.index && rec.heard.last_heard_ms + kHeardWindowMs > now_ms) {
                ++shown.peers_minute;
            }
        }
        out[n++] = shown;
    }
    return n;
}

bool heard_peer_info(const char* peer_id, PeerHeard* out) {
    *out = PeerHeard{};
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    for (int i = 0; i < h.peer_count; ++i) {
        if (std::strcmp(h.peers[i].id, peer_id) == 0) {
            *out = h.peers[i].heard;
            return true;
        }
    }
    return false;
}

void heard_reset() {
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    // Only the counts are reset; old records are cleared when find_interface or heard_peer reuse
    // their slots.
    h.interface_count = 0;
    h.peer_count = 0;
}

uint64_t heard_interface_last_broadcast(int ifindex) {
    Heard& h = heard();
    std::lock_guard<std::mutex> g(h.lock);
    for (int i = 0; i < h.interface_count; ++i) {
        if (h.interfaces[i].shown.index == ifindex) return h.interfaces[i].last_broadcast_ms;
    }
    return 0;
}
