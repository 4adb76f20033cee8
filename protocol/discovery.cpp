#include "protocol/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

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

void send_datagram(int sock, const char* payload, size_t length, uint32_t addr) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kUdpPort);
    to.sin_addr.s_addr = addr;
    sendto(sock, payload, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

void announce() {
    int sock = g_app.udp_socket.load();
    if (sock < 0) return;
    char cert[1200];
    if (!own_cert_base64(cert, sizeof cert)) cert[0] = '\0';

    char payload[kDatagramMax + 1];
    int length;
    // The addresses are copied under the lock and the datagrams sent after releasing it.
    in_addr_t peers[kMaxPeers];
    int peer_targets = 0;
    {
        AppLock g(g_app.lock);
        // Without an identity there is nothing to announce: receivers drop datagrams without id.
        if (!g_app.own_id[0]) return;
        length = format_datagram(payload, sizeof payload, g_app.own_id, g_app.user_name,
                                 g_app.own_avatar, cert);
        if (length < 0) return;
        for (int i = 0; i < g_app.peer_count; ++i) {
            const Peer& peer = g_app.peers[i];
            if (peer.blocked) continue;
            in_addr_t addr = inet_addr(peer.ip);
            if (is_usable_target(addr)) peers[peer_targets++] = addr;
        }
    }
    size_t n = static_cast<size_t>(length);
    send_datagram(sock, payload, n, htonl(INADDR_BROADCAST));
    for (int i = 0; i < peer_targets; ++i) send_datagram(sock, payload, n, peers[i]);
    uint32_t targets[kMaxInterfaceTargets];
    int count = interface_targets(targets, kMaxInterfaceTargets);
    for (int i = 0; i < count; ++i) send_datagram(sock, payload, n, targets[i]);
}

bool handle_announcement(const char* payload, const char* source_ip, int ifindex, bool broadcast) {
    Announcement a;
    if (!parse_announcement(payload, &a)) return false;
    uint64_t now = tick_ms();
    heard_datagram(ifindex, now);
    if (a.cert[0]) trust_peer_cert(a.cert, a.id);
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
