/*
 * Reads IPv4 facts from getifaddrs and the text of /proc/net/route to find the announcement
 * destinations, the interface the limited broadcast leaves by, this machine's likely address and
 * its dotted prefix, and a per-interface address table. Each function takes its own interface
 * snapshot and frees it through IfaddrsDeleter on every return, so the functions share no state
 * and can be called in any order. Route text is parsed line by line, and lines that do not match
 * are skipped.
 */
#include "protocol/netif.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/io.h"

namespace {

// Lets unique_ptr free a getifaddrs list; name pointers taken from the list stay valid only while
// it lives.
struct IfaddrsDeleter {
    void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

// Caps the distinct interface names in interface_target_list and, doubled for one broadcast plus
// one gateway each, the stack buffer of interface_targets.
constexpr int kMaxInterfaces = 64;
constexpr size_t kRouteTableMax = 1024 * 1024;

std::string read_route_table() {
    std::string text;
    read_proc_text("/proc/net/route", kRouteTableMax, &text);
    return text;
}

// The interface of the up default route (destination and mask 0.0.0.0) with the lowest metric in
// route_text; false when there is none.
bool default_route_interface(const char* route_text, char* ifname, size_t cap) {
    // Because found guards best_metric, the first default route is taken whatever its metric, and
    // a later one only when its metric is strictly lower, so the earlier line wins a tie.
    bool found = false;
    unsigned long best_metric = 0;
    for (const char* line = route_text; line && *line;) {
        const char* end = strchr(line, '\n');
        const std::string copy(line, end ? static_cast<size_t>(end - line) : strlen(line));
        char iface[IFNAMSIZ + 1];
        unsigned long dest, gateway, flags, refcnt, use, metric, mask;
        // The columns are Iface, Destination, Gateway, Flags, RefCnt, Use, Metric and Mask. The
        // header line fails the first %lx, so it is skipped, and so is any name too long for
        // ifname.
        if (sscanf(copy.c_str(), "%16s %lx %lx %lx %lu %lu %lu %lx", iface, &dest, &gateway, &flags,
                   &refcnt, &use, &metric, &mask) == 8 &&
            dest == 0 && mask == 0 && (flags & RTF_UP) && (!found || metric < best_metric) &&
            strlen(iface) < cap) {
            memcpy(ifname, iface, strlen(iface) + 1);
            best_metric = metric;
            found = true;
        }
        line = end ? end + 1 : nullptr;
    }
    return found;
}

// The first usable IPv4 address of list that is not loopback, of interface ifname when given.
uint32_t first_address(const ifaddrs* list, const char* ifname) {
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
            (ifname && (!a->ifa_name || strcmp(a->ifa_name, ifname) != 0)))
            continue;
        const uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        // An address of 0 or all ones is passed over, so a result of 0 means no address was found.
        if (is_usable_target(addr)) return addr;
    }
    return 0;
}

}  // namespace

bool is_usable_target(uint32_t addr) {
    return addr != 0 && addr != 0xFFFFFFFFu;
}

uint32_t first_gateway(const char* route_text, const char* ifname) {
    const char* line = route_text;
    while (line && *line) {
        const char* end = strchr(line, '\n');
        size_t len = end ? static_cast<size_t>(end - line) : strlen(line);
        char iface[IFNAMSIZ + 1];
        unsigned long dest, gateway, flags;
        std::string copy(line, len);
        // The kernel prints each address as the hexadecimal of its in-memory (network order)
        // value, so the parsed number is already in network byte order.
        if (sscanf(copy.c_str(), "%16s %lx %lx %lx", iface, &dest, &gateway, &flags) == 4 &&
            strcmp(iface, ifname) == 0 && (flags & RTF_GATEWAY) && (flags & RTF_UP) &&
            gateway != 0) {
            return static_cast<uint32_t>(gateway);
        }
        line = end ? end + 1 : nullptr;
    }
    return 0;
}

int interface_target_list(InterfaceTarget* out, int cap) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return 0;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

    // Interfaces in the order of their first IPv4 address.
    const char* names[kMaxInterfaces];
    int name_count = 0;
    for (ifaddrs* a = raw; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) {
            continue;
        }
        bool seen = false;
        // An interface appears once per address, so duplicates are dropped by a linear scan; names
        // beyond kMaxInterfaces are ignored.
        for (int i = 0; i < name_count && !seen; ++i) seen = strcmp(names[i], a->ifa_name) == 0;
        if (!seen && name_count < kMaxInterfaces) names[name_count++] = a->ifa_name;
    }

    std::string routes = read_route_table();
    int count = 0;
    auto add = [&](uint32_t addr, int ifindex, bool gateway) {
        if (count < cap && is_usable_target(addr)) out[count++] = {addr, ifindex, gateway};
    };
    for (int i = 0; i < name_count; ++i) {
        const int ifindex = static_cast<int>(if_nametoindex(names[i]));
        for (ifaddrs* a = raw; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask ||
                strcmp(a->ifa_name, names[i]) != 0) {
                continue;
            }
            uint32_t addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
            uint32_t mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
            if (is_usable_target(addr)) add(addr | ~mask, ifindex, false);
        }
        // The gateway follows the interface's broadcasts. A result of 0, meaning no gateway route
        // was found, is rejected by add.
        add(first_gateway(routes.c_str(), names[i]), ifindex, true);
    }
    return count;
}

int interface_targets(uint32_t* out, int cap) {
    InterfaceTarget list[kMaxInterfaces * 2];
    // cap is clamped to the local buffer, so at most 128 addresses are copied, and out must hold
    // min(cap, 128) entries.
    const int count = interface_target_list(list, std::min(cap, kMaxInterfaces * 2));
    for (int i = 0; i < count; ++i) out[i] = list[i].addr;
    return count;
}

int limited_broadcast_interface() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // connect only asks the routing table; nothing is sent
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Connecting a UDP socket sends nothing; it only fixes the source address the routing table
    // picks for 255.255.255.255. SO_BROADCAST must be set first, or the connect to a broadcast
    // address is refused.
    const bool routed = setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
                        connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                        getsockname(fd, reinterpret_cast<sockaddr*>(&from), &length) == 0;
    close(fd);
    if (!routed || from.sin_addr.s_addr == 0) return 0;
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return 0;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    for (ifaddrs* a = raw; a; a = a->ifa_next) {
        // The chosen source address is matched against every IPv4 address, loopback included, and
        // the first match's interface index is returned.
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && a->ifa_name &&
            reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr ==
                from.sin_addr.s_addr) {
            return static_cast<int>(if_nametoindex(a->ifa_name));
        }
    }
    return 0;
}

uint32_t default_route_address(const char* route_text, const ifaddrs* list) {
    char ifname[IFNAMSIZ + 1];
    if (default_route_interface(route_text, ifname, sizeof ifname)) {
        if (const uint32_t addr = first_address(list, ifname)) return addr;
    }
    // No default route (a network without a router): any address of ours is still on it.
    return first_address(list, nullptr);
}

void address_prefix_text(uint32_t addr, char* out, size_t cap) {
    if (cap == 0) return;
    out[0] = '\0';
    if (addr == 0) return;
    const auto* b = reinterpret_cast<const unsigned char*>(&addr);
    const int n = snprintf(out, cap, "%u.%u.%u.", b[0], b[1], b[2]);
    // Truncated output, such as cap 8 for "192.0.2.", leaves the empty text rather than a partial
    // prefix.
    if (n < 0 || static_cast<size_t>(n) >= cap) out[0] = '\0';
}

void own_address_prefix(char* out, size_t cap) {
    ifaddrs* raw = nullptr;
    uint32_t addr = 0;
    if (getifaddrs(&raw) == 0) {
        std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
        addr = default_route_address(read_route_table().c_str(), raw);
    }
    address_prefix_text(addr, out, cap);
}

int ipv4_interfaces(NetInterface* out, int cap) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return 0;
    std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);
    int count = 0;
    for (ifaddrs* a = raw; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask || !a->ifa_name ||
            (a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) {
            continue;
        }
        NetInterface* entry = nullptr;
        // All addresses of one interface gather in the entry created for its first address, which
        // is found by name with a linear scan.
        for (int i = 0; i < count && !entry; ++i) {
            if (strcmp(out[i].name, a->ifa_name) == 0) entry = &out[i];
        }
        if (!entry) {
            // A new interface is skipped when out is full or its name will not fit the 16-byte
            // field; its later addresses fail the same test.
            if (count == cap || strlen(a->ifa_name) >= sizeof out[0].name) continue;
            entry = &out[count++];
            *entry = NetInterface{};
            memcpy(entry->name, a->ifa_name, strlen(a->ifa_name) + 1);
            entry->index = static_cast<int>(if_nametoindex(a->ifa_name));
        }
        // Addresses beyond kInterfaceAddressMax per interface are dropped; the entry was zeroed
        // when created, so addr_count starts at 0.
        if (entry->addr_count == kInterfaceAddressMax) continue;
        SubnetAddress& s = entry->addrs[entry->addr_count++];
        s.addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
        s.mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    }
    return count;
}
