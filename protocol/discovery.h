#pragma once
// Discovery: every 4 seconds a small JSON datagram goes to UDP port 45872 on the limited
// broadcast address, on every known unblocked peer's last address, on each interface's directed
// broadcast address and on each interface's gateway. Each datagram heard makes its sender a known
// (or refreshed) peer for 16 seconds and teaches the TLS layer its certificate.

#include <cstddef>

#include "core/app_state.h"

// Sends one cycle of datagrams from the UDP socket of g_app. Send errors are ignored.
void announce() EXCLUDES(g_app.lock);

// Handles one received payload (NUL-terminated) from source_ip: the checks of the receiver, the
// certificate, the peer store, the announced photo hash and the photo fetch. True when the
// datagram was taken (a well-formed announcement from another client the store accepted). A peer
// that was offline before and is online now gets an outbox pass at once. ifindex is the
// receiving interface (0 when unknown) and broadcast whether the datagram was addressed to a
// broadcast address; both go to the receive record (protocol/heard.h).
bool handle_announcement(const char* payload, const char* source_ip, int ifindex = 0,
                         bool broadcast = true) EXCLUDES(g_app.lock);

// Body of the discovery receiver thread: receives datagrams until the UDP socket fails or running
// is 0. Empty datagrams and datagrams longer than 2048 bytes are dropped; it goes on after them.
// The socket should have IP_PKTINFO set, so that the receive record learns interface and
// destination; without it every datagram counts as a broadcast on an unknown interface.
void discovery_receiver() EXCLUDES(g_app.lock);
