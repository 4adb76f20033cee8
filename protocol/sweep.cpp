#include "protocol/sweep.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/util.h"
#include "protocol/discovery.h"
#include "protocol/heard.h"

namespace {

constexpr int kWatchedMax = 32;
constexpr uint64_t kRelistMs = 4000;  // the interface list is read again after this

struct Watched {
    NetInterface net;
    uint64_t since_ms;       // when it was first listed
    uint64_t last_sweep_ms;  // 0 = never swept
};

// Touched by the periodic thread only (and by tests on theirs).
struct SweepState {
    Watched watched[kWatchedMax];
    int watched_count = 0;
    uint64_t listed_ms = 0;
    // The sweep in progress, if next < target_count.
    uint32_t targets[kSweepTargetMax];
    int target_count = 0;
    int next = 0;
    char payload[kDatagramMax + 1];
    size_t length = 0;
    uint64_t last_batch_ms = 0;
};

SweepState& state() {
    static SweepState s;
    return s;
}

// Reads the interface list again: new interfaces are watched from now on, vanished ones are
// dropped, the others keep their times and take their current addresses.
void relist(SweepState& s, uint64_t now_ms) {
    NetInterface list[kWatchedMax];
    const int count = ipv4_interfaces(list, kWatchedMax);
    Watched next[kWatchedMax];
    for (int i = 0; i < count; ++i) {
        next[i] = Watched{list[i], now_ms, 0};
        for (int j = 0; j < s.watched_count; ++j) {
            if (std::strcmp(s.watched[j].net.name, list[i].name) == 0) {
                next[i].since_ms = s.watched[j].since_ms;
                next[i].last_sweep_ms = s.watched[j].last_sweep_ms;
            }
        }
    }
    std::copy(next, next + count, s.watched);
    s.watched_count = count;
    s.listed_ms = now_ms;
}

void send_batch(SweepState& s, int sock, uint64_t now_ms) {
    const int end = std::min(s.target_count, s.next + kSweepBatch);
    for (; s.next < end; ++s.next) send_announcement(sock, s.payload, s.length, s.targets[s.next]);
    s.last_batch_ms = now_ms;
}

}  // namespace

int sweep_targets(const SubnetAddress* addrs, int count, uint32_t* out, int cap) {
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t mask = ntohl(addrs[i].mask);
        const uint64_t size = static_cast<uint64_t>(~mask) + 1;
        if (size > kSweepMaxSubnet) continue;
        const uint32_t network = ntohl(addrs[i].addr) & mask;
        uint32_t first = network;
        uint32_t last = network | ~mask;
        if (size > 2) {
            ++first;
            --last;
        }
        for (uint64_t host = first; host <= last && n < cap; ++host) {
            const uint32_t addr = htonl(static_cast<uint32_t>(host));
            bool own = false;
            for (int j = 0; j < count && !own; ++j) own = addrs[j].addr == addr;
            if (!own) out[n++] = addr;
        }
    }
    std::sort(out, out + n, [](uint32_t x, uint32_t y) { return ntohl(x) < ntohl(y); });
    return static_cast<int>(std::unique(out, out + n) - out);
}

bool sweep_due(uint64_t now_ms, uint64_t since_ms, uint64_t last_broadcast_ms,
               uint64_t last_sweep_ms) {
    const uint64_t quiet_from = std::max(since_ms, last_broadcast_ms);
    if (now_ms < quiet_from || now_ms - quiet_from < kSweepQuietMs) return false;
    return last_sweep_ms == 0 || now_ms - last_sweep_ms >= kSweepIntervalMs;
}

void sweep_tick(uint64_t now_ms) {
    const int sock = g_app.udp_socket.load();
    if (sock < 0 || discovery_unicast_all()) return;
    SweepState& s = state();
    if (s.next < s.target_count) {
        if (now_ms - s.last_batch_ms >= kSweepBatchMs) send_batch(s, sock, now_ms);
        return;
    }
    if (s.listed_ms == 0 || now_ms - s.listed_ms >= kRelistMs) relist(s, now_ms);
    for (int i = 0; i < s.watched_count; ++i) {
        Watched& w = s.watched[i];
        if (!sweep_due(now_ms, w.since_ms, heard_interface_last_broadcast(w.net.index),
                       w.last_sweep_ms)) {
            continue;
        }
        // Also an interface with nothing to sweep (a /32, a too large subnet) counts as swept,
        // so that it is looked at again only a minute later.
        w.last_sweep_ms = now_ms;
        s.target_count = sweep_targets(w.net.addrs, w.net.addr_count, s.targets, kSweepTargetMax);
        s.next = 0;
        if (s.target_count == 0) continue;
        const int length = own_announcement(s.payload, sizeof s.payload);
        if (length < 0) {
            s.target_count = 0;
            return;
        }
        s.length = static_cast<size_t>(length);
        log_event("DISCOVERY_SWEEP", "interface=%s addresses=%d", w.net.name, s.target_count);
        send_batch(s, sock, now_ms);
        return;
    }
}

void sweep_reset() {
    SweepState& s = state();
    s.watched_count = 0;
    s.listed_ms = 0;
    s.target_count = 0;
    s.next = 0;
}
