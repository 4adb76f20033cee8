#pragma once
// The connection doctor: why the contact list is empty or a contact cannot be reached. It
// gathers facts (the IPv4 interfaces and what discovery heard on each, who holds our two ports,
// the contacts that are not online and whether the heard ones accept a connection) and turns
// them into plain-language diagnoses, each with its fix. `--doctor` prints both as JSON lines and
// the "Connection help" window shows them.
//
// Gathering reads the system (/proc, getifaddrs) and may dial contacts for up to
// kDoctorConnectMs: it runs on a worker or the command thread, never on the window thread and
// never under the application lock. The diagnosis is a pure function of the facts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "protocol/heard.h"

constexpr uint64_t kDoctorQuietMs = 30000;    // an interface heard nothing this long is diagnosed
constexpr uint64_t kDoctorUnicastMs = 30000;  // peers heard only by unicast this long: diagnosed
constexpr uint32_t kDoctorConnectMs = 3000;   // the connect test of one contact
constexpr int kDoctorProbeMax = kMaxPeers;    // contacts dialled in one gathering
constexpr const char* kDoctorUnknownProgram = "another program";

struct DoctorInterface {
    char name[16];
    uint32_t address;           // network byte order
    uint32_t netmask;           // network byte order
    bool announced;             // our announcements go to its directed broadcast address
    uint32_t datagrams_minute;  // from the receive record (0 when it has none)
    uint32_t peers_minute;
    uint64_t last_peer_ms;  // tick_ms of the newest datagram of a contact on it; 0 = never
};

enum class PortOwner : uint8_t {
    kFree,   // nothing is bound to it
    kUs,     // this process
    kOther,  // another process: program names it, or is empty when it cannot be read
};

struct DoctorPort {
    bool udp = false;
    int port = 0;
    PortOwner owner = PortOwner::kFree;
    char program[32] = {};  // kOther: the program's name (/proc/<pid>/comm), empty when unreadable
};

// The outcome of the connect test of a contact's TCP port.
enum class ProbeResult : uint8_t {
    kNotTried,
    kAccepted,
    kRefused,      // the host answered with a reset: nothing listens, or a firewall rejects
    kTimedOut,     // no answer: a firewall drops the connection
    kUnreachable,  // no route, or the host does not answer on the network
};

struct DoctorContact {
    char id[65];
    char name[256];
    char ip[64];
    bool online;
    uint64_t last_seen_ms;  // the store's last seen: any announcement or request; 0 = never
    bool was_heard;         // discovery has a record of it (heard below)
    PeerHeard heard;
    ProbeResult probe;
};

struct DoctorFacts {
    uint64_t now_ms = 0;
    bool client_running = false;  // the facts come from the running client's own records
    // tick_ms at which discovery started listening; 0 when networking did not start.
    uint64_t listening_since_ms = 0;
    std::vector<DoctorInterface> interfaces;
    DoctorPort udp;
    DoctorPort tcp;
    std::vector<DoctorContact> contacts;  // not blocked, in store order
};

enum class DiagnosisKind : uint8_t {
    kPortTaken,       // about: "udp" or "tcp"
    kQuietInterface,  // about: the interface name
    kUdpBlockedHere,  // about: the interface name
    kUnicastOnly,     // about: the interface name
    kPortRefused,     // about: the contact id
    kPortSilent,      // about: the contact id
    kOtherSubnet,     // about: the contact id
};

struct Diagnosis {
    DiagnosisKind kind;
    std::string about;
    std::string text;  // one or two sentences: the cause and its fix
};

// The member "code" of a diagnosis line ("port_taken", "quiet_interface", ...).
const char* diagnosis_code(DiagnosisKind kind);

// The diagnoses of facts, ports first, then interfaces, then contacts in store order.
std::vector<Diagnosis> doctor_diagnose(const DoctorFacts& facts);

// "1 second", "45 seconds" (below two minutes), "5 minutes" (below two hours), "3 hours": whole
// units, rounded down.
std::string doctor_duration_text(uint64_t ms);

// --- Gathering -------------------------------------------------------------------------------

// Marks the moment discovery starts listening (net_start), or 0 when it stopped.
void doctor_note_listening(uint64_t now_ms);

// The socket inodes bound to local port in text, the contents of /proc/net/{udp,tcp}{,6}; only
// sockets in the LISTEN state when listening_only (TCP). Returns their number (at most cap).
int proc_net_port_inodes(const char* text, int port, bool listening_only, uint64_t* out, int cap);

// The inode of a descriptor link text "socket:[12345]"; false for any other link.
bool socket_link_inode(const char* link, uint64_t* inode);

// Who holds port, read under proc_root ("/proc"; tests pass a fixture folder): the inodes of
// net/udp and net/udp6 (or tcp, tcp6 in LISTEN), then which process of proc_root/<pid>/fd has
// one of them. own_pid marks this process; a bound port whose process cannot be read (another
// user's) is kOther with an empty program.
DoctorPort doctor_port_owner(const char* proc_root, bool udp, int port, int own_pid);

// The interfaces and ports; with client_running also the receive record, the contacts and (when
// probe) the connect test of each contact heard within the last minute but not online or whose
// announcement is recent (the dials run at once, each bounded by kDoctorConnectMs).
void doctor_gather(DoctorFacts* facts, bool client_running, bool probe) EXCLUDES(g_app.lock);

// Dials ip on port for up to timeout_ms, in parallel for every entry; results[i] for ips[i].
void doctor_probe(const std::vector<std::string>& ips, int port, uint32_t timeout_ms,
                  std::vector<ProbeResult>* results);

// --- Output ----------------------------------------------------------------------------------

// "10.77.0.0/24" for an address and its netmask (network byte order).
std::string subnet_text(uint32_t address, uint32_t netmask);

const char* probe_result_text(ProbeResult r);  // "not tried", "accepted", "refused", ...
const char* port_owner_text(PortOwner o);      // "free", "us", "other"

// Whether a contact is shown: it is not online, or it is heard but its connect test failed.
bool doctor_contact_listed(const DoctorContact& c);

// The JSON lines of --doctor, appended to out, one object per line, each with "kind":
//   {"kind":"client","running":true}       (not running: also "text" saying so)
//   {"kind":"interface","name","address","subnet","announced","datagrams_minute",
//    "peers_minute","last_heard_s"}                      (last_heard_s: -1 = never)
//   {"kind":"port","protocol":"udp"|"tcp","port","owner":"free"|"us"|"other","program"}
//   {"kind":"contact","id","name","ip","online","last_heard_s","interface",
//    "last_broadcast_s","connect"}                         (seconds ago, -1 = never)
//   {"kind":"diagnosis","code","about","text"}
// False when memory is short.
bool doctor_json_lines(const DoctorFacts& facts, const std::vector<Diagnosis>& diagnoses,
                       std::string* out);
