#include "protocol/dispatch.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/hooks.h"
#include "protocol/wire.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "transport/channel.h"

namespace {

constexpr int kPollMs = 200;  // how often the accept loop looks at running

// Threads that finished a request and wait in accept for the next connection, and how long one
// waits before it goes back to the pool. The kernel wakes one waiting thread per connection, and
// that thread serves it itself: under load most requests then need no wake of the accept thread
// and no hand-over to a worker.
constexpr int kWaitingServersMax = 4;
constexpr uint64_t kServerWaitMs = 2000;
std::atomic<int> g_waiting_servers{0};

// Whether recording this request must rewrite "peers.jsonl": a new peer, a new name or address
// of an unblocked one (a blocked peer's record is never changed by its requests), or a store
// whose file lags behind the table (discovery changes names and addresses in memory only, and a
// save may have failed). Rewriting the file, with its syncs, for every request of a known peer
// would only cost time.
bool store_would_change(const char* sender, const char* name, const char* ip) EXCLUDES(g_app.lock) {
    if (peers_dirty()) return true;
    Peer known;
    if (!peer_get(sender, &known)) return true;
    if (known.blocked) return false;
    char cut_ip[sizeof known.ip];
    copy_text(cut_ip, sizeof cut_ip, ip);
    return strcmp(known.name, name) != 0 || strcmp(known.ip, cut_ip) != 0;
}

bool sender_blocked(const char* sender) EXCLUDES(g_app.lock) {
    Peer peer;
    return peer_get(sender, &peer) && peer.blocked;
}

void add_unread(const char* sender) REQUIRES(g_app.lock) {
    if (Peer* peer = peer_find(sender)) ++peer->unread;
}

void serve_hello(ServeLink& link) EXCLUDES(g_app.lock) {
    HeapText text;
    {
        AppLock g(g_app.lock);
        text.reset(format_hello_reply(g_app.user_name, g_app.own_id, g_app.own_avatar));
    }
    if (text) link.send_text(text.get());
}

void serve_profile(ServeLink& link, const JsonReader& request) {
    char known[65];
    json_get_string(&request, "known", known, sizeof known);
    auto build = protocol_hooks().build_profile_reply;
    HeapText text(build ? build(known) : nullptr);
    if (text) link.send_text(text.get());
}

void serve_text(ServeLink& link, const JsonReader& request, const char* sender, const char* id)
    EXCLUDES(g_app.lock) {
    HeapText text(static_cast<char*>(malloc(kMessageTextCap)));
    if (!text || !json_get_string(&request, "text", text.get(), kMessageTextCap) ||
        !text_within_limit(text.get())) {
        send_reply(link, false, "Text too long");
        return;
    }
    // Without the lock: the store writes and syncs the file while other requests go on, and two
    // copies of one request arriving together store one item and are both answered ok only once
    // it is on disk.
    bool duplicate = false;
    bool stored =
        message_create_once(id, sender, kKindText, text.get(), false, &duplicate) != nullptr;
    if (stored) {
        AppLock g(g_app.lock);
        add_unread(sender);
    }
    if (duplicate) {
        // Already stored: the sender lost our first reply and asks again.
        send_reply(link, true, "");
        return;
    }
    if (stored) post_status_about("New message", sender);
    send_reply(link, stored, stored ? "" : "Storage full");
    log_event("TEXT_RX", "peer=%.8s", sender);
    if (stored) {
        post_message_changed(sender, id);
        post_contacts_changed();  // the unread count
    }
}

void serve_offer(ServeLink& link, const JsonReader& request, const char* sender, const char* id)
    EXCLUDES(g_app.lock) {
    int32_t size = json_get_int(&request, "size", -1);
    char hash[65];
    char filename[768];
    char kind[16];
    json_get_string(&request, "hash", hash, sizeof hash);
    json_get_string(&request, "filename", filename, sizeof filename);
    json_get_string(&request, "kind", kind, sizeof kind);
    if (!offer_size_valid(size) || !is_hex_id(hash, 64)) {
        send_reply(link, false, "Invalid offer");
        return;
    }
    char shown[768];
    clean_offer_filename(filename, shown, sizeof shown);
    const char* item_kind = strcmp(kind, kKindVoice) == 0 ? kKindVoice : kKindFile;
    // The item is stored with its offer fields from the start, so no other thread sees it without
    // them; two copies of one request store one item, and both are answered once it is on disk.
    MessageFileFields offer = {kStateOffered, shown, hash, "", static_cast<uint32_t>(size)};
    bool duplicate = false;
    MessageRecord* record =
        message_create_file(id, sender, item_kind, filename, false, offer, &duplicate);
    if (record) {
        AppLock g(g_app.lock);
        add_unread(sender);
    }
    if (duplicate) {
        send_reply(link, true, "");
        return;
    }
    if (record) post_status_about("File offered - press Download in the message", sender);
    send_reply(link, record != nullptr, record ? "" : "Storage full");
    if (record) {
        post_message_changed(sender, id);
        post_contacts_changed();  // the unread count
    }
}

void serve_download(ServeLink& link, const char* sender, const char* id) EXCLUDES(g_app.lock) {
    MessageRecord* record = nullptr;
    char path[sizeof record->path];
    uint32_t size = 0;
    bool allowed = false;
    {
        AppLock g(g_app.lock);
        record = message_find(id, sender);
        if (record) {
            allowed = record->mine && strcmp(record->kind, kKindText) != 0;
            copy_text(path, sizeof path, record->path);
            size = record->size;
        }
    }
    if (!allowed) {
        send_reply(link, false, "File not authorized");
        return;
    }
    FilePtr file(path[0] ? fopen(path, "rbe") : nullptr);
    if (!file) {
        send_reply(link, false, "File missing");
        return;
    }
    struct stat st;
    if (fstat(fileno(file.get()), &st) != 0 || static_cast<uint64_t>(st.st_size) != size) return;
    if (!send_reply(link, true, "")) return;

    std::unique_ptr<char[]> piece(new char[kFileChunkBytes]);
    uint64_t left = size;
    while (left > 0) {
        if (!g_app.running.load()) return;
        size_t want = left < kFileChunkBytes ? static_cast<size_t>(left) : kFileChunkBytes;
        if (fread(piece.get(), 1, want, file.get()) != want) return;
        if (!link.send_raw(piece.get(), want)) return;
        left -= want;
    }
    file.reset();

    size_t length = 0;
    HeapText confirmation(link.recv_frame(&length, kMaxJsonBytes));
    JsonReader reader;
    if (!confirmation || !json_parse(&reader, confirmation.get()) ||
        !json_get_true(&reader, "ok")) {
        return;
    }
    {
        AppLock g(g_app.lock);
        copy_text(record->state, sizeof record->state, kStateTransferred);
    }
    message_save(record);
    post_message_changed(record->peer, record->id);
}

// The secure channel as seen by the dispatcher.
class ChannelLink : public ServeLink {
  public:
    explicit ChannelLink(SecureChannel* channel) : channel_(channel) {}
    bool send_text(const char* text) override { return channel_send_text(channel_, text); }
    bool send_raw(const void* bytes, size_t length) override {
        return channel_send_raw(channel_, bytes, length);
    }
    char* recv_frame(size_t* length, size_t max) override {
        uint32_t n = 0;
        char* frame = channel_recv_frame(channel_, &n, static_cast<uint32_t>(max));
        *length = n;
        return frame;
    }
    bool pass_to_calls(const JsonReader& request, const char* type) override {
        auto handle = protocol_hooks().handle_call_request;
        if (handle) return handle(channel_, request, type);
        send_reply(*this, false, "Unknown operation");
        return false;
    }

  private:
    SecureChannel* channel_;  // borrowed: closed by serve_connection
};

// Accept errors after which the listener is still good: signals, and network errors of a
// connection that went away before it was accepted.
bool accept_error_is_transient(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// Out of descriptors or memory: the listener is fine, so wait a moment instead of ending it.
bool accept_error_is_exhaustion(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

bool send_reply(ServeLink& link, bool ok, const char* error) {
    char text[kReplyCap];
    return format_reply(text, ok, error) && link.send_text(text);
}

bool send_reply(SecureChannel* channel, bool ok, const char* error) {
    ChannelLink link(channel);
    return send_reply(link, ok, error);
}

bool serve_request(ServeLink& link, const char* sender, const char* remote_ip,
                   const char* request_text) {
    JsonReader request;
    if (!json_parse(&request, request_text) || json_get_int(&request, "v", 0) != 1) return false;
    char type[32];
    if (!json_get_string(&request, "type", type, sizeof type)) return false;
    char name[256];
    json_get_string(&request, "name", name, sizeof name);
    if (peer_upsert(sender, name, remote_ip, store_would_change(sender, name, remote_ip)) < 0) {
        return false;
    }

    if (strcmp(type, kRequestHello) == 0) {
        serve_hello(link);
        return false;
    }
    if (sender_blocked(sender)) {
        send_reply(link, false, "CONTACT_BLOCKED");
        return false;
    }
    if (strcmp(type, kRequestProfile) == 0) {
        serve_profile(link, request);
        return false;
    }
    char id[40];
    json_get_string(&request, "id", id, sizeof id);
    if (!is_guid_text(id)) {
        send_reply(link, false, "Invalid id");
        return false;
    }
    if (strcmp(type, kRequestText) == 0) {
        serve_text(link, request, sender, id);
        return false;
    }
    if (strcmp(type, kRequestOffer) == 0) {
        serve_offer(link, request, sender, id);
        return false;
    }
    if (strcmp(type, kRequestDownload) != 0) return link.pass_to_calls(request, type);
    serve_download(link, sender, id);
    return false;
}

namespace {

void serve_one(int fd) {
    char ip[64] = "";
    sockaddr_in remote;
    socklen_t remote_len = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_len) == 0 &&
        remote.sin_family == AF_INET) {
        inet_ntop(AF_INET, &remote.sin_addr, ip, sizeof ip);
    }
    SecureChannel* channel = channel_accept(fd);
    if (!channel) return;
    bool kept = false;
    uint32_t length = 0;
    HeapText text(channel_recv_frame(channel, &length, kMaxJsonBytes));
    if (text) {
        ChannelLink link(channel);
        kept = serve_request(link, channel->peer_id, ip, text.get());
    }
    if (!kept) channel_close(channel);
}

// Takes the next connections from the listener and serves them on this thread, until none came
// for kServerWaitMs, the listener ends or enough other threads wait already.
void serve_next_connections() {
    if (g_waiting_servers.fetch_add(1) >= kWaitingServersMax) {
        g_waiting_servers.fetch_sub(1);
        return;
    }
    // A copy of our own, so that the number can never name another file once the listener is
    // closed; it stands for the listener only when the field still held it after the copy was made
    // (the listener is taken out of the field before it is shut down and closed).
    int listener = g_app.tcp_listener.load();
    UniqueFd copy(listener >= 0 ? fcntl(listener, F_DUPFD_CLOEXEC, 0) : -1);
    bool serving = copy.valid() && g_app.tcp_listener.load() == listener;
    uint64_t since = tick_ms();
    while (serving && g_app.running.load() && g_app.tcp_listener.load() == listener) {
        // The listener's receive time-out (set by the accept loop) bounds the wait.
        int fd = accept4(copy.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // A time-out or a signal waits on; errors are the accept loop's to handle.
            serving = (errno == EAGAIN || errno == EINTR) && tick_ms() - since < kServerWaitMs;
            continue;
        }
        g_waiting_servers.fetch_sub(1);
        if (g_app.running.load()) {
            serve_one(fd);
        } else {
            close(fd);
        }
        if (g_waiting_servers.fetch_add(1) >= kWaitingServersMax) break;
        since = tick_ms();
    }
    g_waiting_servers.fetch_sub(1);
}

}  // namespace

void serve_connection(void* arg) {
    serve_one(static_cast<int>(reinterpret_cast<intptr_t>(arg)));
    serve_next_connections();
}

void accept_loop() {
    // A blocking accept whose wait is bounded by the listener's receive time-out: one call per
    // connection (no poll before it), and at least every kPollMs a look at running and at the
    // listener field. Shutting the listener down wakes it at once.
    int prepared = -1;
    while (g_app.running.load()) {
        int listener = g_app.tcp_listener.load();
        if (listener < 0) return;
        if (listener != prepared) {
            timeval wait{0, kPollMs * 1000};
            int flags = fcntl(listener, F_GETFL);
            if (flags >= 0) fcntl(listener, F_SETFL, flags & ~O_NONBLOCK);
            setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            prepared = listener;
        }
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (accept_error_is_transient(err)) continue;
            if (accept_error_is_exhaustion(err)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            return;
        }
        if (!g_app.running.load() ||
            !spawn_worker(serve_connection, reinterpret_cast<void*>(static_cast<intptr_t>(fd)))) {
            close(fd);
        }
    }
}
