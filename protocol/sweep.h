#pragma once
// The subnet sweep. Where a router or a mesh Wi-Fi drops broadcast or isolates its clients, no
// peer's broadcast is ever heard on an interface. After 30 s without one, one announcement goes
// by unicast to every host address of the interface's IPv4 subnets; a client that receives it
// knows us from then on and announces itself to us by unicast. While broadcast stays silent the
// sweep is repeated once a minute: a peer that only some others have found (it was swept before
// its own sweep was due) is still found by everyone. Paced so that even a /22 never floods the
// network.

#include <cstdint>

#include "core/app_state.h"
#include "protocol/netif.h"

constexpr uint64_t kSweepQuietMs = 30000;     // silence on an interface before it is swept
constexpr uint64_t kSweepIntervalMs = 60000;  // at most one sweep per interface in this time
constexpr uint32_t kSweepMaxSubnet = 1024;    // addresses of the largest subnet swept
constexpr int kSweepBatch = 20;               // datagrams of one batch,
constexpr uint64_t kSweepBatchMs = 200;       // at most one batch in this time: 100 per second
constexpr int kSweepTargetMax = kInterfaceAddressMax * static_cast<int>(kSweepMaxSubnet);

// The host addresses to sweep on an interface with count addresses: for each subnet of at most
// kSweepMaxSubnet addresses, every address but its network and broadcast address (a /31 has
// neither: both of its addresses are hosts), leaving out all of the interface's own addresses;
// ascending and each once. Writes up to cap addresses (network byte order) to out and returns
// their number.
int sweep_targets(const SubnetAddress* addrs, int count, uint32_t* out, int cap);

// Whether an interface is to be swept at now_ms: no peer's broadcast heard on it for
// kSweepQuietMs, counted from the later of last_broadcast_ms (0 = never) and since_ms (when we
// began watching it), and its last sweep (0 = never) at least kSweepIntervalMs ago.
bool sweep_due(uint64_t now_ms, uint64_t since_ms, uint64_t last_broadcast_ms,
               uint64_t last_sweep_ms);

// Periodic thread only, about every 200 ms: sends the next batch of the sweep in progress, or
// starts the sweep of an interface that is due. Does nothing while the older unicast-to-all rule
// is on (discovery_unicast_all) or without a UDP socket. Send errors are ignored.
void sweep_tick(uint64_t now_ms) EXCLUDES(g_app.lock);

// Forgets the watched interfaces and any sweep in progress (network start and tests).
void sweep_reset();
