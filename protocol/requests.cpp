/*
 * Each request travels on a fresh channel. send_request looks up a stored, unblocked peer and
 * connects with its id pinned, then request_exchange sends the text and request_read_reply judges
 * the framed reply by its "ok" field. build_request copies and quotes the own name under the app
 * lock and formats the envelope outside it. add_by_ip checks a typed address on the calling thread
 * and hands a heap copy to hello_by_ip on a worker, which stores the answering peer under the id
 * the channel reports.
 */
#include "protocol/requests.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/sync.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/wire.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "transport/channel.h"

char* request_read_reply(SecureChannel* channel) {
    uint32_t length = 0;
    // The frame is capped at kMaxJsonBytes, and HeapText frees the reply on every path except the
    // accepted one, where release passes ownership to the caller.
    HeapText reply(channel_recv_frame(channel, &length, kMaxJsonBytes));
    if (!reply) return nullptr;
    JsonReader reader;
    if (!json_parse(&reader, reply.get())) {
        // A reply that does not parse is logged as the same REFUSED event as a refusal, with an
        // empty reason.
        log_event("REFUSED", "%s", "");
        return nullptr;
    }
    // Any parsed reply without a true "ok" counts as refused, whatever else it holds.
    if (json_get_true(&reader, "ok")) return reply.release();
    char error[256];
    json_get_string(&reader, "error", error, sizeof error);
    log_event("REFUSED", "%s", error);
    return nullptr;
}

char* request_exchange(SecureChannel* channel, const char* request) {
    // A failed send returns null without reading, so nothing is logged for it.
    return channel_send_text(channel, request) ? request_read_reply(channel) : nullptr;
}

char* build_request(const char* type, const char* body) {
    HeapText quoted;
    {
        AppLock g(g_app.lock);
        // Only the quoting happens under the lock, so format_envelope runs after the guard has
        // been released.
        quoted.reset(json_quote(g_app.user_name));
    }
    if (!quoted) return nullptr;
    return format_envelope(type, quoted.get(), body);
}

char* send_request(const char* peer_id, const char* request) {
    if (!request || !peer_id) return nullptr;
    Peer peer;
    // A copy of the record is taken so the address can be used without the lock, and blocked peers
    // are never dialled.
    if (!peer_get(peer_id, &peer) || peer.blocked) return nullptr;
    ChannelPtr channel(channel_connect(peer.ip, peer_id));
    if (!channel) return nullptr;
    return request_exchange(channel.get(), request);
}

void hello_by_ip(void* arg) {
    // Owns the strdup'd text from add_by_ip and frees it on every return path.
    HeapText address(static_cast<char*>(arg));
    // No id is pinned here, so whichever peer answers at the address is accepted and its id is
    // read from the channel afterwards.
    ChannelPtr channel(channel_connect(address.get(), nullptr));
    if (!channel) {
        post_status("Could not connect to that IP");
        return;
    }
    HeapText request(build_request(kRequestHello, ""));
    HeapText reply(request ? request_exchange(channel.get(), request.get()) : nullptr);
    if (!reply) {
        post_status("Peer did not answer");
        return;
    }
    JsonReader reader;
    char name[256];
    if (!json_parse(&reader, reply.get())) return;
    json_get_string(&reader, "name", name, sizeof name);
    peer_upsert(channel->peer_id, name, address.get(), true);
}

bool normalize_ipv4(const char* text, char* dst, size_t cap) {
    // dst is emptied first, so a caller reading it after a false return finds an empty text.
    if (cap > 0) dst[0] = '\0';
    if (!text) return false;
    in_addr_t addr = inet_addr(text);
    if (addr == INADDR_NONE) return false;
    in_addr a;
    a.s_addr = addr;
    char buf[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) return false;
    copy_text(dst, cap, buf);
    return true;
}

bool add_by_ip(const char* text) {
    char dotted[INET_ADDRSTRLEN];
    if (!normalize_ipv4(text, dotted, sizeof dotted)) {
        post_status("Enter a valid IPv4 address");
        return false;
    }
    // On success the worker frees the copy, and on a failed spawn it is freed here.
    char* copy = strdup(dotted);
    if (!copy) return false;
    if (!spawn_worker(hello_by_ip, copy)) {
        free(copy);
        return false;
    }
    return true;
}
