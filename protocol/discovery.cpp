#include "protocol/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/app_state.h"
#include "core/events.h"
#include "core/util.h"
#include "protocol/heard.h"
#include "protocol/hooks.h"
#include "protocol/netif.h"
#include "protocol/outbox.h"
#include "protocol/wire.h"
#include "storage/peer_store.h"
#include "transport/tls.h"

namespace {

constexpr int kSleepMs = 200;
constexpr int kMaxInterfaceTargets = 64;
// Senders whose last datagram is remembered: more than the peer table holds, so that a full
// network of peers stays remembered; a spoofed flood only churns this fixed table.
constexpr int kRecentSendersMax = 256;

std::atomic<bool> g_unicast_all{false};

// The last datagram of one sender and what it said, so that the same bytes again cost a hash
// and a table look-up instead of the JSON reader and the certificate checks.
struct RecentDatagram {
    char source[64];
    char digest[65];  // SHA-256 of the payload, hex
    size_t length;
    uint64_t at_ms;  // when it last arrived
    char id[65];
    char name[256];
    char avatar[65];
};

struct RecentDatagrams {
    std::mutex lock;
    RecentDatagram entries[kRecentSendersMax];
    int count = 0;
};

RecentDatagrams& recent() {
    static RecentDatagrams r;
    return r;
}

// True (with id, name and avatar in *out, no certificate) when source_ip's last datagram had this
// digest and length and came less than 16 s before now; that datagram then counts as now.
bool recall_datagram(const char* source_ip, size_t length, const char* digest, uint64_t now,
                     Announcement* out) {
    RecentDatagrams& r = recent();
    std::lock_guard<std::mutex> g(r.lock);
    for (int i = 0; i < r.count; ++i) {
        RecentDatagram& e = r.entries[i];
        if (std::strcmp(e.source, source_ip) != 0) continue;
        if (e.length != length || now - e.at_ms >= kOnlineWindowMs ||
            std::strcmp(e.digest, digest) != 0) {
            return false;
        }
        e.at_ms = now;
        copy_text(out->id, sizeof out->id, e.id);
        copy_text(out->name, sizeof out->name, e.name);
        copy_text(out->avatar, sizeof out->avatar, e.avatar);
        out->cert[0] = '\0';
        return true;
    }
    return false;
}

// Remembers a parsed datagram as source_ip's last one, in its slot or in the slot heard from
// longest ago.
void remember_datagram(const char* source_ip, size_t length, const char* digest, uint64_t now,
                       const Announcement& a) {
    RecentDatagrams& r = recent();
    std::lock_guard<std::mutex> g(r.lock);
    RecentDatagram* slot = nullptr;
    for (int i = 0; i < r.count && !slot; ++i) {
        if (std::strcmp(r.entries[i].source, source_ip) == 0) slot = &r.entries[i];
    }
    if (!slot && r.count < kRecentSendersMax) slot = &r.entries[r.count++];
    if (!slot) {
        slot = &r.entries[0];
        for (int i = 1; i < r.count; ++i) {
            if (r.entries[i].at_ms < slot->at_ms) slot = &r.entries[i];
        }
    }
    copy_text(slot->source, sizeof slot->source, source_ip);
    copy_text(slot->digest, sizeof slot->digest, digest);
    slot->length = length;
    slot->at_ms = now;
    copy_text(slot->id, sizeof slot->id, a.id);
    copy_text(slot->name, sizeof slot->name, a.name);
    copy_text(slot->avatar, sizeof slot->avatar, a.avatar);
}

struct PeerTarget {
    char id[65];
    in_addr_t addr;
};

}  // namespace

bool peer_needs_unicast(uint64_t last_broadcast_ms, uint64_t now_ms, bool unicast_all) {
    return unicast_all || last_broadcast_ms == 0 || now_ms - last_broadcast_ms >= kOnlineWindowMs;
}

bool interface_target_needed(const InterfaceTarget& target, int limited_ifindex,
                             uint64_t last_broadcast_ms, uint64_t now_ms, bool unicast_all) {
    if (unicast_all) return true;
    if (!target.gateway) return target.ifindex != limited_ifindex;
    // The same test as for a peer: where broadcast is heard, ours reaches the gateway too.
    return peer_needs_unicast(last_broadcast_ms, now_ms, false);
}

void discovery_set_unicast_all(bool on) {
    g_unicast_all = on;
}

bool discovery_unicast_all() {
    return g_unicast_all.load();
}

void send_announcement(int sock, const char* payload, size_t length, uint32_t addr) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUdpPort);
    to.sin_addr.s_addr = addr;
    sendto(sock, payload, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

int own_announcement(char* payload, size_t cap) {
    char cert[1200];
    if (!own_cert_base64(cert, sizeof cert)) cert[0] = '\0';
    AppLock g(g_app.lock);
    // Without an identity there is nothing to announce: receivers drop datagrams without id.
    if (!g_app.own_id[0]) return -1;
    return format_datagram(payload, cap, g_app.own_id, g_app.user_name, g_app.own_avatar, cert);
}

void announce() {
    int sock = g_app.udp_socket.load();
    if (sock < 0) return;
    char payload[kDatagramMax + 1];
    int length = own_announcement(payload, sizeof payload);
    if (length < 0) return;
    // The addresses are copied under the lock and the datagrams sent after releasing it.
    PeerTarget peers[kMaxPeers];
    int peer_count = 0;
    {
        AppLock g(g_app.lock);
        for (int i = 0; i < g_app.peer_count; ++i) {
            const Peer& peer = g_app.peers[i];
            if (peer.blocked) continue;
            in_addr_t addr = inet_addr(peer.ip);
            if (!is_usable_target(addr)) continue;
            copy_text(peers[peer_count].id, sizeof peers[peer_count].id, peer.id);
            peers[peer_count++].addr = addr;
        }
    }
    size_t n = static_cast<size_t>(length);
    send_announcement(sock, payload, n, htonl(INADDR_BROADCAST));
    // A peer whose broadcast reaches us hears ours too: unicast would only repeat it to it.
    const bool all = discovery_unicast_all();
    const uint64_t now = tick_ms();
    for (int i = 0; i < peer_count; ++i) {
        PeerHeard heard;
        heard_peer_info(peers[i].id, &heard);
        if (peer_needs_unicast(heard.last_broadcast_ms, now, all)) {
            send_announcement(sock, payload, n, peers[i].addr);
        }
    }
    InterfaceTarget targets[kMaxInterfaceTargets];
    const int count = interface_target_list(targets, kMaxInterfaceTargets);
    const int limited = all ? 0 : limited_broadcast_interface();
    for (int i = 0; i < count; ++i) {
        const uint64_t heard = heard_interface_last_broadcast(targets[i].ifindex);
        if (interface_target_needed(targets[i], limited, heard, now, all)) {
            send_announcement(sock, payload, n, targets[i].addr);
        }
    }
}

void discovery_forget_datagrams() {
    RecentDatagrams& r = recent();
    std::lock_guard<std::mutex> g(r.lock);
    r.count = 0;
}

bool handle_announcement(const char* payload, const char* source_ip, int ifindex, bool broadcast) {
    const uint64_t now = tick_ms();
    const size_t length = std::strlen(payload);
    char digest[65];
    const bool hashed = sha256_hex(payload, length, digest);
    Announcement a;
    const bool repeated = hashed && recall_datagram(source_ip, length, digest, now, &a);
    if (!repeated) {
        if (!parse_announcement(payload, &a)) return false;
        if (hashed) remember_datagram(source_ip, length, digest, now, a);
    }
    // Our own broadcasts come back to us; they are no sign that anyone else is out there.
    if (std::strcmp(a.id, g_app.own_id) == 0) return false;
    heard_datagram(ifindex, now, broadcast);
    // The same bytes within 16 s carry the certificate already handed over.
    if (!repeated && a.cert[0]) trust_peer_cert(a.cert, a.id);
    Peer before;
    bool was_online = peer_get(a.id, &before) && peer_is_online(before, now);
    if (peer_upsert(a.id, a.name, source_ip, false) < 0) return false;
    heard_peer(a.id, ifindex, broadcast, now);
    // A peer that just came (back) online gets its queued items now rather than at the next
    // periodic pass, up to 4 seconds later.
    if (!was_online) {
        Peer after;
        if (peer_get(a.id, &after) && peer_is_online(after, tick_ms())) outbox_pass();
    }
    if (a.avatar[0] && !is_hex_id(a.avatar, 64)) return true;
    {
        AppLock g(g_app.lock);
        if (Peer* p = peer_find(a.id)) {
            copy_text(p->announced_avatar, sizeof p->announced_avatar, a.avatar);
        }
    }
    if (auto fetch = protocol_hooks().schedule_profile_fetch) fetch(a.id);
    return true;
}

void discovery_receiver() {
    // One byte more than the largest datagram taken, and MSG_TRUNC reporting the real length, so
    // that a longer datagram is recognised and dropped instead of being read cut.
    char buffer[kDatagramMax + 1];
    while (g_app.running.load()) {
        int sock = g_app.udp_socket.load();
        if (sock < 0) return;
        pollfd p = {sock, POLLIN, 0};
        int ready = poll(&p, 1, kSleepMs);
        if (ready < 0 && errno != EINTR) return;
        if (ready <= 0) continue;
        if (p.revents & (POLLNVAL | POLLERR)) return;
        sockaddr_in from{};
        iovec iov = {buffer, kDatagramMax};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(sock, &msg, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0) {
            if (!g_app.running.load()) return;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ||
                errno == ECONNREFUSED) {
                continue;
            }
            return;
        }
        if (n == 0 || static_cast<size_t>(n) > kDatagramMax) continue;
        buffer[n] = '\0';
        char source[64] = "";
        if (from.sin_family == AF_INET) inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        int ifindex = 0;
        bool broadcast = true;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            ifindex = info.ipi_ifindex;
            // For a datagram addressed to one of our addresses the kernel reports that address
            // as both; a broadcast keeps the broadcast address as its destination.
            broadcast = info.ipi_addr.s_addr != info.ipi_spec_dst.s_addr;
        }
        handle_announcement(buffer, source, ifindex, broadcast);
    }
}
