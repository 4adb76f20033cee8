#pragma once
// The per-interface destinations of one announcement cycle: for each IPv4 interface (loopback
// excluded) in the order the system lists them, the directed broadcast address of each of its
// addresses, then its first gateway from the kernel routing table.

#include <cstddef>
#include <cstdint>

// Neither 0.0.0.0 nor 255.255.255.255 (addresses in network byte order).
bool is_usable_target(uint32_t addr);

// The first gateway of interface ifname in the text of /proc/net/route (network byte order), or 0
// when that interface has no route with a gateway. Lines that do not parse are skipped.
uint32_t first_gateway(const char* route_text, const char* ifname);

// Fills out (network byte order) with up to cap destinations and returns their number; 0 when the
// interface list cannot be obtained. A routing table that cannot be read only drops gateways.
int interface_targets(uint32_t* out, int cap);
