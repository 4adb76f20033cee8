#pragma once
// What discovery has heard, per receiving interface and per peer: the subnet sweep asks whether
// an interface has gone quiet, the unicast rule asks whether a peer's broadcast still reaches us,
// and the connection help reads both to explain an empty contact list. Kept apart from the
// application lock (its own mutex) because the receiver records every datagram.

#include <cstddef>
#include <cstdint>

constexpr int kHeardInterfaceMax = 32;      // receiving interfaces remembered
constexpr int kHeardPeerMax = 1024;         // peers remembered (oldest forgotten first)
constexpr uint64_t kHeardWindowMs = 60000;  // "in the last minute"

struct InterfaceHeard {
    char name[16];              // interface name ("wlan0"), empty when unknown
    int index;                  // kernel interface index; 0 = unknown
    uint64_t last_heard_ms;     // tick_ms of the last datagram from another host; 0 = never
    uint32_t datagrams_minute;  // datagrams of the last kHeardWindowMs
    uint32_t peers_minute;      // distinct peers taken on it in the last kHeardWindowMs
};

struct PeerHeard {
    char interface_name[16];     // interface its last datagram came in on; empty when unknown
    uint64_t last_heard_ms;      // tick_ms of its last taken datagram; 0 = never
    uint64_t last_broadcast_ms;  // tick_ms of its last datagram sent to a broadcast address
};

// Records one announcement of another client (our own echoes and datagrams that do not parse are
// left out) received on interface ifindex at now_ms; broadcast when it was addressed to a
// broadcast address.
void heard_datagram(int ifindex, uint64_t now_ms, bool broadcast = true);

// Records a taken announcement of peer_id (64 hex characters) received on ifindex; broadcast
// when the datagram was addressed to a broadcast address rather than to us.
void heard_peer(const char* peer_id, int ifindex, bool broadcast, uint64_t now_ms);

// Copies the interfaces heard on (or set up by heard_datagram) into out; returns their number.
int heard_interfaces(InterfaceHeard* out, int cap, uint64_t now_ms);

// What was heard from peer_id; false (and *out zeroed) when nothing was.
bool heard_peer_info(const char* peer_id, PeerHeard* out);

// Forgets everything (start-up and tests).
void heard_reset();

// tick_ms of the last broadcast datagram from another host on interface ifindex; 0 when none
// was heard. Unicast from peers that know us says nothing about whether broadcast gets through.
uint64_t heard_interface_last_broadcast(int ifindex);
