#include "protocol/outbox.h"

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/requests.h"
#include "storage/peer_store.h"

namespace {

bool is_pending_own(const MessageRecord* m) {
    return m->mine && strcmp(m->state, kStateQueued) == 0;
}

}  // namespace

int outbox_pick(uint64_t now_ms, MessageRecord** out, int cap) {
    // Slot of every peer; a peer is erased once its oldest queued item has been looked at, so
    // that later items of the same peer wait for it to leave "queued".
    std::unordered_map<std::string_view, int> waiting;
    waiting.reserve(static_cast<size_t>(g_app.peer_count) * 2);
    for (int i = 0; i < g_app.peer_count; ++i) waiting.emplace(g_app.peers[i].id, i);

    int count = 0;
    for (int i = 0; i < g_app.message_count && !waiting.empty(); ++i) {
        MessageRecord* m = g_app.messages[i];
        if (!m || !is_pending_own(m)) continue;
        auto it = waiting.find(m->peer);
        if (it == waiting.end()) continue;
        const Peer& peer = g_app.peers[it->second];
        waiting.erase(it);
        if (m->busy || !peer_is_online(peer, now_ms) || count >= cap) continue;
        m->busy = 1;
        out[count++] = m;
    }
    return count;
}

void outbox_pass() {
    uint64_t now = tick_ms();
    AppLock g(g_app.lock);
    std::vector<MessageRecord*> picked(static_cast<size_t>(kMaxPeers));
    int n = outbox_pick(now, picked.data(), kMaxPeers);
    for (int i = 0; i < n; ++i) {
        if (!spawn_worker(deliver_message, picked[i])) picked[i]->busy = 0;
    }
}

MessageRecord* outbox_next_for_peer(const char* peer, uint64_t now_ms) {
    AppLock g(g_app.lock);
    const Peer* p = peer_find(peer);
    if (!p || !peer_is_online(*p, now_ms)) return nullptr;
    for (int i = 0; i < g_app.message_count; ++i) {
        MessageRecord* m = g_app.messages[i];
        if (!m || !is_pending_own(m) || strcmp(m->peer, peer) != 0) continue;
        if (m->busy) return nullptr;
        m->busy = 1;
        return m;
    }
    return nullptr;
}

bool outbox_has_next_for_peer(const char* peer, const MessageRecord* current) {
    AppLock g(g_app.lock);
    for (int i = 0; i < g_app.message_count; ++i) {
        const MessageRecord* m = g_app.messages[i];
        if (!m || m == current || !is_pending_own(m) || strcmp(m->peer, peer) != 0) continue;
        return !m->busy;
    }
    return false;
}
