#pragma once
// Discovery: every 4 seconds a small JSON datagram goes to UDP port 45872: one broadcast on each
// network (the limited broadcast address on the interface it leaves by, the directed broadcast
// address on every other interface), to an interface's gateway only where no peer's broadcast is
// heard, and by unicast to every known unblocked peer whose own broadcast has not reached us
// lately (peers added by address on another subnet, networks that filter broadcast). Each
// datagram heard makes its sender a known (or refreshed) peer for 16 seconds and teaches the TLS
// layer its certificate.

#include <cstddef>
#include <cstdint>

#include "core/app_state.h"
#include "protocol/netif.h"

// Sends one cycle of datagrams from the UDP socket of g_app. Send errors are ignored.
void announce() EXCLUDES(g_app.lock);

// Whether a known, unblocked peer gets our announcement by unicast this cycle: when its broadcast
// was never heard (last_broadcast_ms 0) or not in the last 16 s, since then our broadcast most
// likely does not reach it either. With unicast_all every peer gets it, as older clients do.
bool peer_needs_unicast(uint64_t last_broadcast_ms, uint64_t now_ms, bool unicast_all);

// Whether a per-interface destination (protocol/netif.h) gets this cycle's announcement. A
// directed broadcast on the interface the limited broadcast leaves by (limited_ifindex) reaches
// nobody the limited one does not. The gateway is on the network our broadcast reaches: it gets
// a copy of its own only while no peer's broadcast was heard on its interface in the last 16 s
// (last_broadcast_ms, 0 = never), when broadcast may not get through. With unicast_all every
// destination gets it, as older clients do.
bool interface_target_needed(const InterfaceTarget& target, int limited_ifindex,
                             uint64_t last_broadcast_ms, uint64_t now_ms, bool unicast_all);

// The older rule for tests and benchmarks: unicast to every known unblocked peer each cycle and
// no subnet sweep. Set once at network start (DERU_DISCOVERY_UNICAST_ALL=1); off by default.
void discovery_set_unicast_all(bool on);
bool discovery_unicast_all();

// Our announcement into payload (kDatagramMax + 1 bytes); its length, or -1 when there is no
// identity yet or the name cannot be quoted. Takes the lock briefly.
int own_announcement(char* payload, size_t cap) EXCLUDES(g_app.lock);

// Sends one datagram of length bytes to addr (network byte order), discovery port, from sock.
// Errors are ignored: an unreachable address is no reason to stop a cycle.
void send_announcement(int sock, const char* payload, size_t length, uint32_t addr);

// Handles one received payload (NUL-terminated) from source_ip: the checks of the receiver, the
// certificate, the peer store, the announced photo hash and the photo fetch. True when the
// datagram was taken (a well-formed announcement from another client the store accepted). A peer
// that was offline before and is online now gets an outbox pass at once. ifindex is the
// receiving interface (0 when unknown) and broadcast whether the datagram was addressed to a
// broadcast address; both go to the receive record (protocol/heard.h). A datagram byte for byte
// the same as the one before it from source_ip within 16 s is not parsed again: the peer is
// refreshed from what the first one said, and its certificate is not handed over again.
bool handle_announcement(const char* payload, const char* source_ip, int ifindex = 0,
                         bool broadcast = true) EXCLUDES(g_app.lock);

// Forgets the datagrams remembered by handle_announcement (tests).
void discovery_forget_datagrams();

// Body of the discovery receiver thread: receives datagrams until the UDP socket fails or running
// is 0. Empty datagrams and datagrams longer than 2048 bytes are dropped; it goes on after them.
// The socket should have IP_PKTINFO set, so that the receive record learns interface and
// destination; without it every datagram counts as a broadcast on an unknown interface.
void discovery_receiver() EXCLUDES(g_app.lock);
