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

// One per-interface destination with what it is.
struct InterfaceTarget {
    uint32_t addr;  // network byte order
    int ifindex;    // the interface it belongs to
    bool gateway;   // the interface's gateway; else a directed broadcast address
};

// The destinations of interface_targets, in the same order, with their interface and kind.
int interface_target_list(InterfaceTarget* out, int cap);

// The kernel index of the interface the limited broadcast (255.255.255.255) leaves by, as the
// routing table chooses it for an unbound socket; 0 when it leaves by none.
int limited_broadcast_interface();

struct ifaddrs;

// The IPv4 address (network byte order) this machine most likely reaches its network with: an
// address of the interface that carries the default route in route_text (the text of
// /proc/net/route; of several default routes the one with the lowest metric), else the first
// non-loopback IPv4 address of list. 0 when list holds none. list is borrowed (getifaddrs).
uint32_t default_route_address(const char* route_text, const ifaddrs* list);

// Writes the first three parts of addr (network byte order) with the trailing dot, as "192.0.2.",
// into out (at least 16 bytes); the empty text for 0.
void address_prefix_text(uint32_t addr, char* out, size_t cap);

// The prefix of this machine's own address on its default route (default_route_address of the
// live routing table and interfaces), for a field where the last part is typed; empty when the
// machine has no IPv4 address.
void own_address_prefix(char* out, size_t cap);

// One IPv4 address of an interface with its mask (both in network byte order).
struct SubnetAddress {
    uint32_t addr;
    uint32_t mask;
};

constexpr int kInterfaceAddressMax = 8;  // addresses kept per interface

// An up IPv4 interface (loopback excluded) with its first kInterfaceAddressMax addresses.
struct NetInterface {
    char name[16];
    int index;  // kernel interface index
    SubnetAddress addrs[kInterfaceAddressMax];
    int addr_count;
};

// Fills out with up to cap interfaces in the order of their first IPv4 address; returns their
// number, 0 when the interface list cannot be obtained.
int ipv4_interfaces(NetInterface* out, int cap);
