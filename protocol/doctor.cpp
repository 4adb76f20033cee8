/*
 * Gathers what the computer and the running client know about the network, judges it, and writes
 * the result as JSON objects. doctor_gather fills one DoctorFacts: the IPv4 interfaces and whether
 * discovery announces on them, which processes hold the UDP and TCP ports (read from /proc), the
 * unblocked contacts with their receive records and, on request, a TCP connect probe to each
 * recently heard contact. doctor_diagnose reads only those facts, so tests can feed it built
 * facts, and doctor_json_lines writes the facts and the diagnoses together. doctor_note_listening
 * stores the start time that gathering reads; while it is 0, diagnosis stops after the port
 * checks.
 */
#include "protocol/doctor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/fd.h"
#include "core/io.h"
#include "core/json.h"
#include "core/limits.h"
#include "core/util.h"
#include "protocol/netif.h"
#include "storage/peer_store.h"

namespace {

// Tick time in ms at which discovery started listening, written by doctor_note_listening and read
// by doctor_gather; 0 means never, which makes doctor_diagnose skip the interface and contact
// checks.
std::atomic<uint64_t> g_listening_since{0};

constexpr size_t kProcNetMax = 4 * 1024 * 1024;  // a /proc/net table read whole
// The cap is shared by the IPv4 and IPv6 table of a port, since the second read only gets the room
// the first one left.
constexpr int kInodeMax = 16;                    // sockets on one port looked for
constexpr const char* kAllowTcp =
    "(on Linux: `sudo ufw allow 45871/tcp`, `sudo firewall-cmd --add-port=45871/tcp`)";
constexpr const char* kAllowUdp =
    "(on Linux: `sudo ufw allow 45872/udp`, `sudo firewall-cmd --add-port=45872/udp`)";

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1023 bytes is cut by vsnprintf, so a diagnosis with a very long name loses
// its end; an encoding error gives an empty string.
std::string format(const char* fmt, ...) {
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return n < 0 ? std::string() : std::string(buf);
}

bool in_subnet(uint32_t ip, const DoctorInterface& i) {
    // A netmask of 0 never matches, so an interface without a mask does not claim every address.
    // The comparison needs no byte-order change, since both sides are masked alike.
    return i.netmask != 0 && (ip & i.netmask) == (i.address & i.netmask);
}

// The contact's address (network byte order), or 0 when it is no IPv4 address.
uint32_t contact_address(const DoctorContact& c) {
    in_addr a{};
    return inet_pton(AF_INET, c.ip, &a) == 1 ? a.s_addr : 0;
}

const char* display_name(const DoctorContact& c) {
    return c.name[0] ? c.name : c.ip;
}

// Clamps to 0 when then is not before now, so the unsigned subtraction never wraps.
uint64_t ago(uint64_t now, uint64_t then) {
    return now > then ? now - then : 0;
}

// Diagnoses of one interface on which discovery is listening.
void diagnose_interface(const DoctorFacts& f, const DoctorInterface& i,
                        std::vector<Diagnosis>* out) {
    // The latest heard time and latest heard broadcast over all contacts whose receive record
    // names this interface.
    uint64_t last_peer = 0, last_broadcast = 0;
    bool unicast_now = false;     // a contact of its subnet heard on it while online
    bool reached_by_tcp = false;  // a contact of its subnet came by a request, not by a datagram
    for (const DoctorContact& c : f.contacts) {
        // Matched by name, so each address of one interface sees the same contacts.
        const bool here = c.was_heard && strcmp(c.heard.interface_name, i.name) == 0;
        const uint32_t ip = contact_address(c);
        if (here) {
            if (c.heard.last_heard_ms > last_peer) last_peer = c.heard.last_heard_ms;
            if (c.heard.last_broadcast_ms > last_broadcast)
                last_broadcast = c.heard.last_broadcast_ms;
            if (in_subnet(ip, i) && ago(f.now_ms, c.heard.last_heard_ms) < kOnlineWindowMs)
                unicast_now = true;
        }
        // Example: a datagram heard at 10 000 ms and last_seen beyond 10 000 plus kOnlineWindowMs
        // means the contact reached us some other way, a request over TCP, well after its last
        // datagram; it counts only when that was within kDoctorQuietMs of now.
        const uint64_t heard_at = c.was_heard ? c.heard.last_heard_ms : 0;
        if (ip && in_subnet(ip, i) && c.last_seen_ms > heard_at + kOnlineWindowMs &&
            ago(f.now_ms, c.last_seen_ms) < kDoctorQuietMs) {
            reached_by_tcp = true;
        }
    }
    // Quiet time runs from the later of the last peer heard and the listening start, so a client
    // that just started is not called quiet. Example: listening since 100 000 ms and nothing heard
    // gives a diagnosis from 100 000 + kDoctorQuietMs on.
    const uint64_t quiet =
        ago(f.now_ms, last_peer > f.listening_since_ms ? last_peer : f.listening_since_ms);
    if (quiet >= kDoctorQuietMs) {
        const std::string span = doctor_duration_text(quiet);
        // Requests arriving while datagrams do not point to this computer dropping UDP; otherwise
        // nothing tells where the datagrams are lost.
        if (reached_by_tcp) {
            out->push_back({DiagnosisKind::kUdpBlockedHere, i.name,
                            format("Contacts connect to us but nothing is heard on %s for %s: a "
                                   "firewall on this computer drops UDP port %d %s",
                                   i.name, span.c_str(), kUdpPort, kAllowUdp)});
        } else {
            out->push_back({DiagnosisKind::kQuietInterface, i.name,
                            format("Nothing heard on %s for %s: the router may drop broadcast or "
                                   "isolate clients — ask the other person for their address and "
                                   "use Add by IPv4",
                                   i.name, span.c_str())});
        }
        // A quiet interface gets no unicast-only diagnosis on top.
        return;
    }
    // Peers still heard, but none of their broadcasts: the network filters broadcast and only
    // unicast (known peers, the subnet sweep) gets through.
    if (!unicast_now) return;
    // Counted like the quiet time, from the later of the last broadcast and the listening start.
    const uint64_t since =
        last_broadcast > f.listening_since_ms ? last_broadcast : f.listening_since_ms;
    const uint64_t without = ago(f.now_ms, since);
    if (without < kDoctorUnicastMs) return;
    out->push_back({DiagnosisKind::kUnicastOnly, i.name,
                    format("On %s others are heard only by unicast for %s: the router may drop "
                           "broadcast or isolate clients — new contacts are found only by the "
                           "subnet sweep; ask the other person for their address and use Add by "
                           "IPv4",
                           i.name, doctor_duration_text(without).c_str())});
}

void diagnose_port(const DoctorPort& p, std::vector<Diagnosis>* out) {
    // A free port and one held only by us give nothing.
    if (p.owner != PortOwner::kOther) return;
    const char* proto = p.udp ? "UDP" : "TCP";
    // Empty when no other process's name could be read, so the text then names no program.
    std::string who = p.program[0] ? format(" (%s)", p.program) : std::string();
    out->push_back({DiagnosisKind::kPortTaken, p.udp ? "udp" : "tcp",
                    format("Our %s port %d is used by another program%s: close it and start "
                           "%s again",
                           proto, p.port, who.c_str(), kProductName)});
}

}  // namespace

const char* diagnosis_code(DiagnosisKind kind) {
    // The codes become the "code" member of the JSON diagnosis objects; the empty string after the
    // switch is only reached for a value outside the enum.
    switch (kind) {
        case DiagnosisKind::kPortTaken:
            return "port_taken";
        case DiagnosisKind::kQuietInterface:
            return "quiet_interface";
        case DiagnosisKind::kUdpBlockedHere:
            return "udp_blocked_here";
        case DiagnosisKind::kUnicastOnly:
            return "unicast_only";
        case DiagnosisKind::kPortRefused:
            return "port_refused";
        case DiagnosisKind::kPortSilent:
            return "port_silent";
        case DiagnosisKind::kOtherSubnet:
            return "other_subnet";
    }
    return "";
}

std::string doctor_duration_text(uint64_t ms) {
    // Truncates, never rounds: 500 ms gives "1 second" (0 is shown as 1), 119 999 ms "119
    // seconds", 120 000 ms "2 minutes", 7 200 000 ms (120 minutes) "2 hours".
    const uint64_t s = ms / 1000;
    if (s < 120) return format("%" PRIu64 " second%s", s ? s : 1, s == 1 || s == 0 ? "" : "s");
    const uint64_t m = s / 60;
    if (m < 120) return format("%" PRIu64 " minutes", m);
    return format("%" PRIu64 " hours", m / 60);
}

std::vector<Diagnosis> doctor_diagnose(const DoctorFacts& f) {
    std::vector<Diagnosis> out;
    // Port diagnoses come first and are made even when the client is not running.
    diagnose_port(f.udp, &out);
    diagnose_port(f.tcp, &out);
    // Without our own discovery socket nothing can be heard: the port says why.
    if (!f.client_running || f.listening_since_ms == 0 || f.udp.owner == PortOwner::kOther)
        return out;
    // Only interfaces whose directed broadcast address is one of discovery's targets are judged.
    for (const DoctorInterface& i : f.interfaces)
        if (i.announced) diagnose_interface(f, i, &out);
    for (const DoctorContact& c : f.contacts) {
        // Connect results are judged only for contacts heard within kHeardWindowMs, which are also
        // the only ones probe_contacts tries.
        const bool heard = c.was_heard && ago(f.now_ms, c.heard.last_heard_ms) < kHeardWindowMs;
        if (heard && c.probe == ProbeResult::kRefused) {
            out.push_back({DiagnosisKind::kPortRefused, c.id,
                           format("Heard from %s but their port %d refuses connections: their "
                                  "firewall rejects it, or %s there could not open it %s",
                                  display_name(c), kTcpPort, kProductName, kAllowTcp)});
        } else if (heard &&
                   (c.probe == ProbeResult::kTimedOut || c.probe == ProbeResult::kUnreachable)) {
            out.push_back({DiagnosisKind::kPortSilent, c.id,
                           format("Heard from %s but their port %d does not answer: their "
                                  "firewall drops connections to it %s",
                                  display_name(c), kTcpPort, kAllowTcp)});
        }
        const uint32_t ip = contact_address(c);
        // Without any known interface every contact would look far away, so the subnet check is
        // skipped.
        if (!ip || f.interfaces.empty()) continue;
        bool near = false;
        // Near when any address of any interface has the contact in its subnet.
        for (const DoctorInterface& i : f.interfaces) near = near || in_subnet(ip, i);
        if (!near) {
            // Its own netmask is not known here; /24 is what home and office networks use.
            out.push_back({DiagnosisKind::kOtherSubnet, c.id,
                           format("%s is on another subnet (%s): they are reached by unicast only",
                                  display_name(c), subnet_text(ip, htonl(0xFFFFFF00)).c_str())});
        }
    }
    return out;
}

// --- Gathering -------------------------------------------------------------------------------

void doctor_note_listening(uint64_t now_ms) {
    // Overwrites any earlier value; the latest listening start is the one gathering reads.
    g_listening_since = now_ms;
}

// Scans a /proc/net tcp or udp table for entries whose local port is port and collects their
// socket inodes into out, at most cap of them; returns how many.
int proc_net_port_inodes(const char* text, int port, bool listening_only, uint64_t* out, int cap) {
    int n = 0;
    const char* line = text;
    while (line && *line && n < cap) {
        const char* end = strchr(line, '\n');
        // A copy of the one line, so that sscanf cannot read on into the next entry.
        const std::string copy(line, end ? static_cast<size_t>(end - line) : strlen(line));
        line = end ? end + 1 : nullptr;
        // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."; the header line and
        // anything else that does not parse is skipped.
        char local[64], remote[64];
        unsigned state;
        unsigned long long inode;
        // Reads the local and remote address, the hex state and the inode, skipping the other
        // columns; exactly four conversions are required.
        if (sscanf(copy.c_str(), " %*[0-9]: %63s %63s %x %*s %*s %*s %*u %*u %llu", local, remote,
                   &state, &inode) != 4) {
            continue;
        }
        // The port is the hex text after the last colon of the local address; for example a port
        // field of 0050 parses as 80.
        const char* colon = strrchr(local, ':');
        if (!colon) continue;
        char* stop = nullptr;
        const unsigned long local_port = strtoul(colon + 1, &stop, 16);
        // Trailing text after the hex digits, another port or an inode of 0 rejects the entry.
        if (*stop || local_port != static_cast<unsigned long>(port) || inode == 0) continue;
        // With listening_only (used for TCP) only entries in the listening state 0x0A count; for
        // UDP every state counts.
        if (listening_only && state != 0x0A) continue;
        out[n++] = inode;
    }
    return n;
}

// Parses a descriptor link such as "socket:[12345]". The %c must read the closing bracket, so a
// cut-off number or a link to a file or pipe fails.
bool socket_link_inode(const char* link, uint64_t* inode) {
    unsigned long long value;
    char close = 0;
    if (sscanf(link, "socket:[%llu%c", &value, &close) != 2 || close != ']') return false;
    *inode = value;
    return true;
}

// Finds the inodes of sockets on the port in the tables under proc_root, then walks every
// process's descriptors to learn who holds them. proc_root can point at a prepared tree instead of
// /proc.
DoctorPort doctor_port_owner(const char* proc_root, bool udp, int port, int own_pid) {
    DoctorPort p;
    p.udp = udp;
    p.port = port;
    uint64_t inodes[kInodeMax];
    int count = 0;
    const char* const tables[2] = {udp ? "udp" : "tcp", udp ? "udp6" : "tcp6"};
    for (const char* table : tables) {
        char path[kPathCap];
        if (!format_text(path, sizeof path, "%s/net/%s", proc_root, table)) continue;
        std::string text;
        if (!read_proc_text(path, kProcNetMax, &text)) continue;
        count += proc_net_port_inodes(text.c_str(), port, !udp, inodes + count, kInodeMax - count);
    }
    // Nothing on the port: p keeps its initial owner and only udp and port are set.
    if (count == 0) return p;
    bool ours[kInodeMax] = {};
    // Only entries named by a positive number are processes; a descriptor folder that cannot be
    // opened (another user's process) yields null and that process is skipped.
    std::unique_ptr<DIR, int (*)(DIR*)> procs(opendir(proc_root), closedir);
    for (dirent* e = procs ? readdir(procs.get()) : nullptr; e; e = readdir(procs.get())) {
        char* stop = nullptr;
        const long pid = strtol(e->d_name, &stop, 10);
        if (*stop || pid <= 0) continue;
        char fd_folder[kPathCap];
        if (!format_text(fd_folder, sizeof fd_folder, "%s/%ld/fd", proc_root, pid)) continue;
        std::unique_ptr<DIR, int (*)(DIR*)> fds(opendir(fd_folder), closedir);
        bool holds = false;
        for (dirent* f = fds ? readdir(fds.get()) : nullptr; f; f = readdir(fds.get())) {
            if (f->d_name[0] == '.') continue;
            char link_path[kPathCap], link[64];
            if (!format_text(link_path, sizeof link_path, "%s/%s", fd_folder, f->d_name)) continue;
            // readlink writes no terminator, hence the one byte left free and the explicit NUL.
            const ssize_t n = readlink(link_path, link, sizeof link - 1);
            if (n <= 0) continue;
            link[n] = '\0';
            uint64_t inode;
            if (!socket_link_inode(link, &inode)) continue;
            for (int i = 0; i < count; ++i) {
                if (inodes[i] != inode) continue;
                holds = true;
                // Marks which of the found sockets our own process holds, index for index with
                // inodes.
                if (pid == own_pid) ours[i] = true;
            }
        }
        // The program name comes from the first other process found holding one of the sockets;
        // later ones do not replace it.
        if (!holds || pid == own_pid || p.program[0]) continue;
        char comm_path[kPathCap];
        std::string comm;
        if (format_text(comm_path, sizeof comm_path, "%s/%ld/comm", proc_root, pid) &&
            read_proc_text(comm_path, 64, &comm)) {
            // The comm file ends in a newline, which is not part of the name.
            if (!comm.empty() && comm.back() == '\n') comm.pop_back();
            copy_text(p.program, sizeof p.program, comm.c_str());
        }
    }
    // Ours only when every socket on the port is ours: one whose process cannot be read (another
    // user's) still takes datagrams or the listen from us.
    p.owner = PortOwner::kUs;
    for (int i = 0; i < count; ++i)
        if (!ours[i]) p.owner = PortOwner::kOther;
    // Another process sharing our very sockets can have set a name; when every socket is ours that
    // name is dropped.
    if (p.owner == PortOwner::kUs) p.program[0] = '\0';
    return p;
}

// Starts a non-blocking connect to every address at once and waits for all of them in one poll
// loop bounded by timeout_ms in total. results stays index-aligned with ips; an address that does
// not parse or a socket that cannot be made stays kNotTried.
void doctor_probe(const std::vector<std::string>& ips, int port, uint32_t timeout_ms,
                  std::vector<ProbeResult>* results) {
    results->assign(ips.size(), ProbeResult::kNotTried);
    std::vector<UniqueFd> sockets(ips.size());
    std::vector<pollfd> waits;
    std::vector<size_t> which;
    for (size_t i = 0; i < ips.size(); ++i) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (inet_pton(AF_INET, ips[i].c_str(), &to.sin_addr) != 1) continue;
        sockets[i].reset(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!sockets[i].valid()) continue;
        // A connect can complete at once, for example to a local address.
        if (connect(sockets[i].get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            (*results)[i] = ProbeResult::kAccepted;
            continue;
        }
        if (errno == ECONNREFUSED) {
            (*results)[i] = ProbeResult::kRefused;
        } else if (errno == EINPROGRESS) {
            // waits and which stay parallel: which[k] is the index in ips of waits[k].
            waits.push_back({sockets[i].get(), POLLOUT, 0});
            which.push_back(i);
        } else {
            (*results)[i] = ProbeResult::kUnreachable;
        }
    }
    // One deadline for all pending connects, not one per address.
    const uint64_t deadline = tick_ms() + timeout_ms;
    size_t open = waits.size();
    while (open > 0) {
        const uint64_t now = tick_ms();
        if (now >= deadline) break;
        const int ready = poll(waits.data(), waits.size(), static_cast<int>(deadline - now));
        // A signal only loops again, with the remaining time recomputed from the deadline.
        if (ready < 0 && errno != EINTR) break;
        for (size_t k = 0; k < waits.size(); ++k) {
            if (waits[k].fd < 0 || !waits[k].revents) continue;
            int error = 0;
            socklen_t len = sizeof error;
            // SO_ERROR gives the connect's outcome for any wake, including error and hang-up
            // events.
            getsockopt(waits[k].fd, SOL_SOCKET, SO_ERROR, &error, &len);
            (*results)[which[k]] = error == 0              ? ProbeResult::kAccepted
                                   : error == ECONNREFUSED ? ProbeResult::kRefused
                                   : error == ETIMEDOUT    ? ProbeResult::kTimedOut
                                                           : ProbeResult::kUnreachable;
            waits[k].fd = -1;  // poll skips negative descriptors
            --open;
        }
    }
    // Connects still pending at the deadline count as timed out; the sockets are closed when the
    // vector goes out of scope.
    for (size_t k = 0; k < waits.size(); ++k)
        if (waits[k].fd >= 0) (*results)[which[k]] = ProbeResult::kTimedOut;
}

namespace {

void gather_interfaces(DoctorFacts* f) {
    uint32_t targets[64];
    const int target_count = interface_targets(targets, 64);
    InterfaceHeard heard[kHeardInterfaceMax];
    // The receive statistics exist only in the running client.
    const int heard_count =
        f->client_running ? heard_interfaces(heard, kHeardInterfaceMax, f->now_ms) : 0;
    NetInterface nets[kHeardInterfaceMax];
    const int net_count = ipv4_interfaces(nets, kHeardInterfaceMax);
    for (int n = 0; n < net_count; ++n) {
        const NetInterface& net = nets[n];
        for (int k = 0; k < net.addr_count; ++k) {
            DoctorInterface i{};
            copy_text(i.name, sizeof i.name, net.name);
            i.address = net.addrs[k].addr;
            i.netmask = net.addrs[k].mask;
            const uint32_t directed = i.address | ~i.netmask;
            for (int t = 0; t < target_count; ++t) {
                i.announced = i.announced || targets[t] == directed;
            }
            for (int h = 0; h < heard_count; ++h) {
                // Receive statistics are matched by interface index, so every address of one
                // interface gets the same counts.
                if (heard[h].index != net.index) continue;
                i.datagrams_minute = heard[h].datagrams_minute;
                i.peers_minute = heard[h].peers_minute;
            }
            f->interfaces.push_back(i);
        }
    }
}

// Copies the peer table, so the lock is not held while each contact is looked up, and skips
// blocked peers. Then sets each interface's last_peer_ms to the latest time a contact was heard on
// an interface of that name.
void gather_contacts(DoctorFacts* f) EXCLUDES(g_app.lock) {
    std::vector<Peer> peers;
    peers_copy(&peers);
    for (const Peer& p : peers) {
        if (p.blocked) continue;
        DoctorContact c{};
        copy_text(c.id, sizeof c.id, p.id);
        copy_text(c.name, sizeof c.name, p.name);
        copy_text(c.ip, sizeof c.ip, p.ip);
        c.online = peer_is_online(p, f->now_ms);
        c.last_seen_ms = p.last_seen;
        c.was_heard = heard_peer_info(p.id, &c.heard);
        f->contacts.push_back(c);
    }
    for (DoctorInterface& i : f->interfaces) {
        for (const DoctorContact& c : f->contacts) {
            if (c.was_heard && strcmp(c.heard.interface_name, i.name) == 0 &&
                c.heard.last_heard_ms > i.last_peer_ms) {
                i.last_peer_ms = c.heard.last_heard_ms;
            }
        }
    }
}

// Chooses up to kDoctorProbeMax contacts heard within kHeardWindowMs, in table order; the others
// keep the probe value they had.
void probe_contacts(DoctorFacts* f) {
    std::vector<std::string> ips;
    std::vector<size_t> which;
    for (size_t i = 0; i < f->contacts.size() && ips.size() < size_t(kDoctorProbeMax); ++i) {
        const DoctorContact& c = f->contacts[i];
        if (!c.was_heard || ago(f->now_ms, c.heard.last_heard_ms) >= kHeardWindowMs) continue;
        ips.emplace_back(c.ip);
        which.push_back(i);
    }
    std::vector<ProbeResult> results;
    doctor_probe(ips, kTcpPort, kDoctorConnectMs, &results);
    // results follows ips, so which maps each result back to its contact.
    for (size_t k = 0; k < which.size(); ++k) f->contacts[which[k]].probe = results[k];
}

}  // namespace

void doctor_gather(DoctorFacts* f, bool client_running, bool probe) {
    *f = DoctorFacts{};
    f->now_ms = tick_ms();
    f->client_running = client_running;
    f->listening_since_ms = client_running ? g_listening_since.load() : 0;
    gather_interfaces(f);
    // With pid -1 no process matches, so when the client is not running any socket on a port
    // counts as another program's.
    const int pid = client_running ? static_cast<int>(getpid()) : -1;
    f->udp = doctor_port_owner("/proc", true, kUdpPort, pid);
    f->tcp = doctor_port_owner("/proc", false, kTcpPort, pid);
    // Contacts and probes need the running client's tables; without it only interfaces and ports
    // are filled.
    if (!client_running) return;
    gather_contacts(f);
    if (probe) probe_contacts(f);
}

// --- Output ----------------------------------------------------------------------------------

std::string subnet_text(uint32_t address, uint32_t netmask) {
    in_addr net{address & netmask};
    char dotted[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &net, dotted, sizeof dotted);
    return format("%s/%d", dotted, __builtin_popcount(netmask));
}

const char* probe_result_text(ProbeResult r) {
    switch (r) {
        case ProbeResult::kNotTried:
            return "not tried";
        case ProbeResult::kAccepted:
            return "accepted";
        case ProbeResult::kRefused:
            return "refused";
        case ProbeResult::kTimedOut:
            return "timed out";
        case ProbeResult::kUnreachable:
            return "unreachable";
    }
    return "";
}

const char* port_owner_text(PortOwner o) {
    switch (o) {
        case PortOwner::kFree:
            return "free";
        case PortOwner::kUs:
            return "us";
        case PortOwner::kOther:
            return "other";
    }
    return "";
}

namespace {

int64_t seconds_ago(uint64_t now, uint64_t then) {
    // -1 stands for never (a time of 0); otherwise whole seconds since then.
    return then == 0 ? -1 : static_cast<int64_t>(ago(now, then) / 1000);
}

}  // namespace

// A contact is listed when it is offline or its connect probe failed; online contacts whose probe
// was accepted or not tried are left out.
bool doctor_contact_listed(const DoctorContact& c) {
    return !c.online || c.probe == ProbeResult::kRefused || c.probe == ProbeResult::kTimedOut ||
           c.probe == ProbeResult::kUnreachable;
}

// Appends the objects in a fixed order: the client, each interface, the two ports, the listed
// contacts and the diagnoses. Once an append fails ok stays false and the && chains skip every
// later append, leaving in out what was written up to then.
bool doctor_json_lines(const DoctorFacts& f, const std::vector<Diagnosis>& diagnoses,
                       std::string* out) {
    const std::string alone =
        format("%s is not running: only the networks and ports of this computer were checked",
               kProductName);
    bool ok = json_object_begin(out) && json_member_string(out, "kind", "client") &&
              json_member_bool(out, "running", f.client_running) &&
              (f.client_running || json_member_string(out, "text", alone.c_str())) &&
              json_object_end(out);
    char dotted[INET_ADDRSTRLEN];
    for (const DoctorInterface& i : f.interfaces) {
        in_addr a{i.address};
        inet_ntop(AF_INET, &a, dotted, sizeof dotted);
        ok = ok && json_object_begin(out) && json_member_string(out, "kind", "interface") &&
             json_member_string(out, "name", i.name) &&
             json_member_string(out, "address", dotted) &&
             json_member_string(out, "subnet", subnet_text(i.address, i.netmask).c_str()) &&
             json_member_bool(out, "announced", i.announced) &&
             json_member_int(out, "datagrams_minute", i.datagrams_minute) &&
             json_member_int(out, "peers_minute", i.peers_minute) &&
             json_member_int(out, "last_heard_s", seconds_ago(f.now_ms, i.last_peer_ms)) &&
             json_object_end(out);
    }
    for (const DoctorPort* p : {&f.udp, &f.tcp}) {
        ok = ok && json_object_begin(out) && json_member_string(out, "kind", "port") &&
             json_member_string(out, "protocol", p->udp ? "udp" : "tcp") &&
             json_member_int(out, "port", p->port) &&
             json_member_string(out, "owner", port_owner_text(p->owner)) &&
             json_member_string(out, "program",
                                p->owner != PortOwner::kOther ? ""
                                : p->program[0]               ? p->program
                                                              : kDoctorUnknownProgram) &&
             json_object_end(out);
    }
    for (const DoctorContact& c : f.contacts) {
        if (!doctor_contact_listed(c)) continue;
        ok = ok && json_object_begin(out) && json_member_string(out, "kind", "contact") &&
             json_member_string(out, "id", c.id) && json_member_string(out, "name", c.name) &&
             json_member_string(out, "ip", c.ip) && json_member_bool(out, "online", c.online) &&
             json_member_int(out, "last_heard_s",
                             seconds_ago(f.now_ms, c.was_heard ? c.heard.last_heard_ms : 0)) &&
             json_member_string(out, "interface", c.heard.interface_name) &&
             json_member_int(out, "last_broadcast_s",
                             seconds_ago(f.now_ms, c.heard.last_broadcast_ms)) &&
             json_member_string(out, "connect", probe_result_text(c.probe)) && json_object_end(out);
    }
    for (const Diagnosis& d : diagnoses) {
        ok = ok && json_object_begin(out) && json_member_string(out, "kind", "diagnosis") &&
             json_member_string(out, "code", diagnosis_code(d.kind)) &&
             json_member_string(out, "about", d.about.c_str()) &&
             json_member_string(out, "text", d.text.c_str()) && json_object_end(out);
    }
    return ok;
}
