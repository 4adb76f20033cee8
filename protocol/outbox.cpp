#include "protocol/outbox.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "transport/channel.h"

namespace {

constexpr size_t kBodyCap = 65536;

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

char* build_delivery_body(MessageRecord* record, const char** type) {
    HeapText quoted;
    char id[40];
    char kind[16];
    char hash[65];
    uint32_t size;
    {
        AppLock g(g_app.lock);
        copy_text(id, sizeof id, record->id);
        copy_text(kind, sizeof kind, record->kind);
        copy_text(hash, sizeof hash, record->hash);
        size = record->size;
        bool is_text = strcmp(record->kind, kKindText) == 0;
        quoted.reset(json_quote(is_text ? record->text : record->filename));
    }
    if (!quoted) return nullptr;
    HeapText body(static_cast<char*>(malloc(kBodyCap)));
    if (!body) return nullptr;
    if (strcmp(kind, kKindText) == 0) {
        if (strlen(quoted.get()) + 100 > 65535) return nullptr;
        *type = kRequestText;
        if (!format_text(body.get(), kBodyCap, "\"id\":\"%s\",\"text\":%s", id, quoted.get())) {
            return nullptr;
        }
    } else {
        *type = kRequestOffer;
        if (!format_text(
                body.get(), kBodyCap,
                "\"id\":\"%s\",\"kind\":\"%s\",\"filename\":%s,\"size\":%lu,\"hash\":\"%s\","
                "\"mime\":\"application/octet-stream\"",
                id, kind, quoted.get(), static_cast<unsigned long>(size), hash)) {
            return nullptr;
        }
    }
    return body.release();
}

namespace {

// Worker body (arg: MessageRecord*): writes the item's file from the record.
void save_item(void* record) {
    message_save(static_cast<MessageRecord*>(record));
}

// A connection to a peer, dialled by a worker of its own.
struct Dial {
    char ip[64];
    char peer[65];
    SecureChannel* channel = nullptr;  // written by the worker before done is set
    ManualResetEvent done;
};

// Worker body (arg: Dial*, owned by the thread that waits for done).
void dial_peer(void* arg) {
    auto* d = static_cast<Dial*>(arg);
    d->channel = channel_connect(d->ip, d->peer);
    d->done.set();
}

// Starts dialling peer at ip on a worker; null when no worker starts.
std::unique_ptr<Dial> start_dial(const char* ip, const char* peer) {
    std::unique_ptr<Dial> d(new (std::nothrow) Dial);
    if (!d) return nullptr;
    copy_text(d->ip, sizeof d->ip, ip);
    copy_text(d->peer, sizeof d->peer, peer);
    if (!spawn_worker(dial_peer, d.get())) return nullptr;
    return d;
}

// The connection a started dial made (null when it failed), once the dial is over.
SecureChannel* finish_dial(Dial* d) {
    while (!d->done.wait_for(1000)) {
    }
    return d->channel;
}

// Sends one item; true when the peer accepted it. *channel is the connection to use, dialled here
// when empty. While the peer stores the item, the connection for its next queued item is dialled
// on another worker: the next handshake overlaps the peer's write and syncs instead of following
// them. After a success that connection is left in *channel; otherwise it is closed.
bool deliver_one(MessageRecord* record, char* peer_out, ChannelPtr* channel) EXCLUDES(g_app.lock) {
    {
        AppLock g(g_app.lock);
        copy_text(peer_out, 65, record->peer);
    }
    ChannelPtr current(channel->release());
    const char* type = nullptr;
    HeapText body(build_delivery_body(record, &type));
    HeapText request(body ? build_request(type, body.get()) : nullptr);
    Peer peer;
    bool ok = false;
    // As send_request: only a known, unblocked peer, dialled at its stored address.
    if (request && peer_get(peer_out, &peer) && !peer.blocked) {
        bool dialled_before = current != nullptr;
        if (!current) current.reset(channel_connect(peer.ip, peer_out));
        bool sent = current && channel_send_text(current.get(), request.get());
        if (!sent && dialled_before) {
            // The peer may have dropped the waiting connection: one fresh try, as without it.
            current.reset(channel_connect(peer.ip, peer_out));
            sent = current && channel_send_text(current.get(), request.get());
        }
        if (sent) {
            std::unique_ptr<Dial> next;
            if (outbox_has_next_for_peer(peer_out, record)) next = start_dial(peer.ip, peer_out);
            HeapText reply(request_read_reply(current.get()));
            ok = reply != nullptr;
            if (next) {
                ChannelPtr opened(finish_dial(next.get()));
                if (ok) *channel = std::move(opened);
            }
        }
    }
    current.reset();
    bool moved_on = false;
    {
        AppLock g(g_app.lock);
        // Only a still-queued item moves on: the peer may have downloaded an offer (and the
        // listener marked it "transferred") before this worker got to read the reply.
        if (ok && strcmp(record->state, kStateQueued) == 0) {
            copy_text(record->state, sizeof record->state,
                      strcmp(type, kRequestText) == 0 ? kStateDelivered : kStateOffered);
            moved_on = true;
        }
        record->busy = 0;
    }
    // The new state is written and synced without the lock, by a worker of its own while this
    // one goes on with the peer's next item (or here when no worker starts): a backlog then
    // drains at the pace of the handshakes and the peer's syncs, without ours in between.
    if (moved_on && !spawn_worker(save_item, record)) message_save(record);
    post_message_changed(record->peer, record->id);
    return ok;
}

}  // namespace

void deliver_message(void* arg) {
    auto* record = static_cast<MessageRecord*>(arg);
    char peer[65];
    ChannelPtr channel;  // dialled for the next item; closed unused when there is none after all
    while (record) {
        bool ok = deliver_one(record, peer, &channel);
        record = ok && g_app.running.load() ? outbox_next_for_peer(peer, tick_ms()) : nullptr;
    }
}

MessageRecord* send_text(const char* peer_id, const char* text) {
    long units = utf16_length(text);
    if (!text || units < 1 || units > kMaxTextUnits) {
        post_status("Message exceeds 8000 characters");
        return nullptr;
    }
    char id[40];
    new_guid_text(id);
    MessageRecord* record = message_create(id, peer_id, kKindText, text, true);
    if (!record) {
        post_status("Could not save message");
        return nullptr;
    }
    post_message_changed(peer_id, id);
    outbox_pass();
    return record;
}
