// The connection doctor: its diagnoses from sets of facts, the /proc readers behind the port
// owner, and the connect test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fd.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "protocol/doctor.h"

namespace {

// A fixed clock: every time in the facts is kNow minus an age, and kSec turns seconds into
// milliseconds.
constexpr uint64_t kNow = 10'000'000;
constexpr uint64_t kSec = 1000;

// Returns the address in network byte order, as inet_pton writes it. An unparsable string leaves
// it 0.
uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// Every test interface has a /24 mask and is announced unless told otherwise.
DoctorInterface iface(const char* name, const char* address, bool announced = true) {
    DoctorInterface i{};
    copy_text(i.name, sizeof i.name, name);
    i.address = ip(address);
    i.netmask = ip("255.255.255.0");
    i.announced = announced;
    return i;
}

// A contact heard on interface `on` heard_ago ms ago (0: never), its last broadcast
// broadcast_ago ms ago (0: never), seen by the store seen_ago ms ago (0: never).
DoctorContact contact(const char* name, const char* address, const char* on, uint64_t heard_ago,
                      uint64_t broadcast_ago, uint64_t seen_ago,
                      ProbeResult probe = ProbeResult::kNotTried) {
    DoctorContact c{};
    // The id is 64 characters, and its first letter follows the name so that contacts differ and a
    // summary shows whose diagnosis it is.
    std::string id(64, 'a');
    id[0] = static_cast<char>(name[0] | 0x20);  // "Maya" is "maaa..."
    copy_text(c.id, sizeof c.id, id.c_str());
    copy_text(c.name, sizeof c.name, name);
    copy_text(c.ip, sizeof c.ip, address);
    c.was_heard = heard_ago != 0;
    if (c.was_heard) {
        copy_text(c.heard.interface_name, sizeof c.heard.interface_name, on);
        c.heard.last_heard_ms = kNow - heard_ago;
        c.heard.last_broadcast_ms = broadcast_ago ? kNow - broadcast_ago : 0;
    }
    c.last_seen_ms = seen_ago ? kNow - seen_ago : 0;
    // A contact is online only when the store saw it within kOnlineWindowMs; one never seen is
    // offline.
    c.online = seen_ago && seen_ago < kOnlineWindowMs;
    c.probe = probe;
    return c;
}

// Builds a running client that has listened for listening_for ms, with one announced interface,
// both ports owned by us, and the given contacts.
DoctorFacts running(uint64_t listening_for, std::vector<DoctorContact> contacts) {
    DoctorFacts f;
    f.now_ms = kNow;
    f.client_running = true;
    f.listening_since_ms = kNow - listening_for;
    f.interfaces = {iface("wlan0", "192.168.1.5")};
    f.udp = {true, 45872, PortOwner::kUs, ""};
    f.tcp = {false, 45871, PortOwner::kUs, ""};
    f.contacts = std::move(contacts);
    return f;
}

// Joins each diagnosis as code(subject) followed by a space, so an empty list gives "" and every
// expected string ends in a space.
std::string summary(const std::vector<Diagnosis>& ds) {
    std::string s;
    for (const Diagnosis& d : ds) s += std::string(diagnosis_code(d.kind)) + "(" + d.about + ") ";
    return s;
}

}  // namespace

TEST(DoctorDiagnose, TableOfFactSets) {
    struct Case {
        const char* what;
        DoctorFacts facts;
        const char* expected;  // the codes and subjects, in order
        const char* text;      // the first diagnosis' text, exactly ("" to skip)
    };
    // A running client whose UDP port is held by a named program.
    DoctorFacts taken_named = running(600 * kSec, {});
    taken_named.udp = {true, 45872, PortOwner::kOther, "python3"};
    // A TCP port held by an unnamed program, with no listening start, yields the port diagnosis
    // alone and no quiet interface.
    DoctorFacts taken_unknown = running(600 * kSec, {});
    taken_unknown.tcp = {false, 45871, PortOwner::kOther, ""};
    taken_unknown.listening_since_ms = 0;
    // Without the client only port ownership is checked, so even a long silence gives nothing.
    DoctorFacts not_running = running(600 * kSec, {});
    not_running.client_running = false;
    // An unannounced interface is skipped even after 600 s of silence.
    DoctorFacts not_announced = running(600 * kSec, {});
    not_announced.interfaces[0].announced = false;

    // Thresholds the table shows: 20 s of listening is not yet quiet, but 300 s is and reads "5
    // minutes". A peer heard 45 s ago makes the quiet time count from then. Broadcast silent for
    // 40 s means unicast only, while 20 s does not. A 35 s start with no broadcast already counts.
    // A failed connect to a contact last heard 120 s ago is ignored.
    const std::vector<Case> cases = {
        {"a fresh start is not yet quiet", running(20 * kSec, {}), "", ""},
        {"nothing heard for five minutes", running(300 * kSec, {}), "quiet_interface(wlan0) ",
         "Nothing heard on wlan0 for 5 minutes: the router may drop broadcast or isolate clients "
         "— ask the other person for their address and use Add by IPv4"},
        {"a peer heard long ago counts from then",
         running(900 * kSec,
                 {contact("Maya", "192.168.1.9", "wlan0", 45 * kSec, 45 * kSec, 45 * kSec)}),
         "quiet_interface(wlan0) ",
         "Nothing heard on wlan0 for 45 seconds: the router may drop "
         "broadcast or isolate clients — ask the other person for "
         "their address and use Add by IPv4"},
        {"a peer on another interface leaves wlan0 quiet",
         running(900 * kSec,
                 {contact("Maya", "192.168.1.9", "eth1", 2 * kSec, 2 * kSec, 2 * kSec)}),
         "quiet_interface(wlan0) ", ""},
        {"broadcast heard: nothing to say",
         running(900 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 2 * kSec, 2 * kSec,
                                      ProbeResult::kAccepted)}),
         "", ""},
        {"requests arrive but no datagram: our firewall drops UDP",
         running(900 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 0, 0, 3 * kSec)}),
         "udp_blocked_here(wlan0) ",
         "Contacts connect to us but nothing is heard on wlan0 for 15 minutes: a firewall on this "
         "computer drops UDP port 45872 (on Linux: `sudo ufw allow 45872/udp`, `sudo firewall-cmd "
         "--add-port=45872/udp`)"},
        {"heard only by unicast for a while",
         running(900 * kSec,
                 {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 40 * kSec, 2 * kSec)}),
         "unicast_only(wlan0) ",
         "On wlan0 others are heard only by unicast for 40 seconds: the router may drop broadcast "
         "or isolate clients — new contacts are found only by the subnet sweep; ask the other "
         "person for their address and use Add by IPv4"},
        {"never by broadcast since the start",
         running(35 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 0, 2 * kSec)}),
         "unicast_only(wlan0) ", ""},
        {"unicast only for a short while is not yet a pattern",
         running(900 * kSec,
                 {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 20 * kSec, 2 * kSec)}),
         "", ""},
        {"a peer of another subnet by unicast is expected, and said",
         running(900 * kSec,
                 {contact("Maya", "10.1.2.7", "wlan0", 2 * kSec, 0, 2 * kSec),
                  contact("Nils", "192.168.1.9", "wlan0", 2 * kSec, 2 * kSec, 2 * kSec)}),
         "other_subnet(maaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) ",
         "Maya is on another subnet (10.1.2.0/24): they are reached by unicast only"},
        {"heard but refused",
         running(900 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 2 * kSec, 2 * kSec,
                                      ProbeResult::kRefused)}),
         "port_refused(maaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) ",
         "Heard from Maya but their port 45871 refuses connections: their firewall rejects it, or "
         "ORLIX Deru there could not open it (on Linux: `sudo ufw allow 45871/tcp`, `sudo "
         "firewall-cmd --add-port=45871/tcp`)"},
        {"heard but silent",
         running(900 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 2 * kSec, 2 * kSec,
                                      ProbeResult::kTimedOut)}),
         "port_silent(maaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) ",
         "Heard from Maya but their port 45871 does not answer: their firewall drops connections "
         "to it (on Linux: `sudo ufw allow 45871/tcp`, `sudo firewall-cmd "
         "--add-port=45871/tcp`)"},
        {"a failed test of a contact not heard this minute says nothing",
         running(900 * kSec,
                 {contact("Maya", "192.168.1.9", "wlan0", 120 * kSec, 120 * kSec, 120 * kSec,
                          ProbeResult::kRefused),
                  contact("Nils", "192.168.1.8", "wlan0", 2 * kSec, 2 * kSec, 2 * kSec)}),
         "", ""},
        {"the port of another program, named", taken_named, "port_taken(udp) ",
         "Our UDP port 45872 is used by another program (python3): close it and start ORLIX Deru "
         "again"},
        {"the port of another program, unknown, and nothing more", taken_unknown,
         "port_taken(tcp) ",
         "Our TCP port 45871 is used by another program: close it and start ORLIX Deru again"},
        {"without the client only the ports count", not_running, "", ""},
        {"an interface we do not announce on is not diagnosed", not_announced, "", ""},
    };
    // The summary is always compared; the text only when one is given and a diagnosis exists, and
    // then only the first diagnosis' text.
    for (const Case& c : cases) {
        const std::vector<Diagnosis> got = doctor_diagnose(c.facts);
        EXPECT_EQ(summary(got), c.expected) << c.what;
        if (c.text[0] && !got.empty()) {
            EXPECT_EQ(got[0].text, c.text) << c.what;
        }
    }
}

TEST(DoctorDiagnose, DurationsReadNaturally) {
    // Anything under two seconds reads "1 second", even 0 ms. Up to 119 s the text stays in
    // seconds. 330 s truncates to "5 minutes", and whole hours read in hours.
    EXPECT_EQ(doctor_duration_text(0), "1 second");
    EXPECT_EQ(doctor_duration_text(1500), "1 second");
    EXPECT_EQ(doctor_duration_text(119 * kSec), "119 seconds");
    EXPECT_EQ(doctor_duration_text(5 * 60 * kSec + 30 * kSec), "5 minutes");
    EXPECT_EQ(doctor_duration_text(3 * 3600 * kSec), "3 hours");
    EXPECT_EQ(subnet_text(ip("10.77.1.10"), ip("255.255.255.0")), "10.77.1.0/24");
    EXPECT_EQ(subnet_text(ip("172.16.9.1"), ip("255.240.0.0")), "172.16.0.0/12");
}

// /proc/net/udp and tcp as the kernel writes them: the header, a socket on our port (0xB330 and
// 0xB32F), one on another port, and for TCP a connection from our port that is no listener.
TEST(DoctorProc, PortInodesFromTheNetTables) {
    // The loopback line on another port and the garbage line are skipped without failing the
    // parse. The inode is read from the column after timeout.
    const char* udp =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n"
        "  112: 00000000:B330 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000     "
        "   0 4242 2 0000000000000000 0\n"
        "  113: 0100007F:0035 00000000:0000 07 00000000:00000000 00:00000000 00000000   101     "
        "   0 999 2 0000000000000000 0\n"
        "garbage line\n";
    uint64_t inodes[4];
    // Returns how many sockets match, writing their inodes into an array of at most the given
    // capacity, here 4.
    ASSERT_EQ(proc_net_port_inodes(udp, 45872, false, inodes, 4), 1);
    EXPECT_EQ(inodes[0], 4242u);
    EXPECT_EQ(proc_net_port_inodes(udp, 45871, false, inodes, 4), 0);

    const char* tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 00000000:B32F 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000     "
        "   0 5151 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0B4D0A0A:B32F 0C4D0A0A:D431 01 00000000:00000000 00:00000000 00000000  1000     "
        "   0 6161 1 0000000000000000 20 4 30 10 -1\n";
    ASSERT_EQ(proc_net_port_inodes(tcp, 45871, true, inodes, 4), 1);
    EXPECT_EQ(inodes[0], 5151u);
    // With the flag true only state 0A, the kernel's listen state, is counted. With false, the
    // connection from the same local port in state 01 is counted too, giving 2.
    EXPECT_EQ(proc_net_port_inodes(tcp, 45871, false, inodes, 4), 2);

    const char* udp6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  5: 00000000000000000000000000000000:B330 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000     0        0 7373 2 0000000000000000 0\n";
    // IPv6 rows have 32-hex-digit addresses, but the port after the colon is read the same way.
    ASSERT_EQ(proc_net_port_inodes(udp6, 45872, false, inodes, 4), 1);
    EXPECT_EQ(inodes[0], 7373u);

    uint64_t inode = 0;
    EXPECT_TRUE(socket_link_inode("socket:[4242]", &inode));
    EXPECT_EQ(inode, 4242u);
    // Only the exact form socket:[digits] yields an inode. A pipe, a missing bracket, a plain path
    // and empty brackets are all rejected.
    for (const char* other : {"pipe:[4242]", "socket:[4242", "/dev/null", "socket:[]"})
        EXPECT_FALSE(socket_link_inode(other, &inode)) << other;
}

// A /proc of three processes: 100 (python3) holds inode 4242, 200 (us) holds 5151, 300 holds
// nothing on the ports.
TEST(DoctorProc, PortOwnerByProcess) {
    TempDir dir;
    const std::string root = dir.path();
    // The temporary directory plays /proc: net/udp and net/tcp hold the tables, and each numbered
    // directory is a process with comm and fd symlinks.
    ASSERT_EQ(mkdir((root + "/net").c_str(), 0700), 0);
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // Builds one table row with the given hex port, state and inode, the inode in the column the
    // reader takes.
    auto line = [](const char* port, const char* state, const char* inode) {
        return std::string("   0: 00000000:") + port + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
               " 1 0000000000000000\n";
    };
    auto process = [&](const char* pid, const char* comm, std::vector<std::string> links) {
        const std::string p = root + "/" + pid;
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((p + "/fd").c_str(), 0700), 0);
        // comm ends in a newline, as the kernel writes it, and the expected program name has no
        // newline, so the reader drops it.
        if (comm) write_file_bytes(p + "/comm", std::string(comm) + "\n");
        for (size_t i = 0; i < links.size(); ++i)
            ASSERT_EQ(symlink(links[i].c_str(), (p + "/fd/" + std::to_string(i)).c_str()), 0);
    };
    process("100", "python3", {"/dev/null", "socket:[4242]"});
    // Process 200 also holds a pipe whose number equals another process's socket inode, which
    // shows that non-socket links are not matched.
    process("200", "orlix-deru", {"socket:[5151]", "pipe:[4242]"});
    process("300", "bash", {"socket:[1]"});

    struct Case {
        const char* what;
        const char* udp;  // the UDP table's lines
        const char* tcp;
        bool ask_udp;
        PortOwner owner;
        const char* program;
    };
    const std::string ours_udp = header + line("B330", "07", "5151");
    const std::string python_udp = header + line("B330", "07", "4242");
    const std::string shared_udp = header + line("B330", "07", "5151") + line("B330", "07", "4242");
    const std::string unknown_tcp = header + line("B32F", "0A", "8888");
    const std::string ours_tcp = header + line("B32F", "0A", "5151");
    // No socket on the port means free, and a socket only our pid holds means us. Any other
    // process holding one makes the owner other, with its comm name, even when we share the port.
    // An inode no process is seen holding is other with an empty name.
    const std::vector<Case> cases = {
        {"nobody", header.c_str(), header.c_str(), true, PortOwner::kFree, ""},
        {"us", ours_udp.c_str(), "", true, PortOwner::kUs, ""},
        {"python", python_udp.c_str(), "", true, PortOwner::kOther, "python3"},
        {"us and python sharing it", shared_udp.c_str(), "", true, PortOwner::kOther, "python3"},
        {"a process we cannot read", "", unknown_tcp.c_str(), false, PortOwner::kOther, ""},
        {"our listener", "", ours_tcp.c_str(), false, PortOwner::kUs, ""},
    };
    for (const Case& c : cases) {
        write_file_bytes(root + "/net/udp", c.udp);
        write_file_bytes(root + "/net/tcp", c.tcp);
        // 200 is passed as our own pid, so inodes held by process 200 count as ours.
        DoctorPort p = doctor_port_owner(root.c_str(), c.ask_udp, c.ask_udp ? 45872 : 45871, 200);
        EXPECT_EQ(p.owner, c.owner) << c.what;
        EXPECT_STREQ(p.program, c.program) << c.what;
    }
}

// The connect test: a listener accepts, a closed port refuses, and an address without a route
// fails at once; all within the time-out.
TEST(DoctorProbe, ConnectResults) {
    // Binding to port 0 lets the kernel choose a free loopback port, which getsockname then reads
    // back.
    UniqueFd listener(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener.get(), 4), 0);
    socklen_t len = sizeof a;
    getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
    const int open_port = ntohs(a.sin_port);

    std::vector<ProbeResult> got;
    const uint64_t t0 = tick_ms();
    // An unparsable address is reported as not tried rather than as a failure. Results come back
    // one per address, in order.
    doctor_probe({"127.0.0.1", "not an address"}, open_port, 2000, &got);
    EXPECT_EQ(got, (std::vector<ProbeResult>{ProbeResult::kAccepted, ProbeResult::kNotTried}));
    // Closing the listener makes the same port refuse connections.
    listener.reset();
    doctor_probe({"127.0.0.1"}, open_port, 2000, &got);
    EXPECT_EQ(got, std::vector<ProbeResult>{ProbeResult::kRefused});
    // Both probes together finish well under the 2000 ms time-out, so a refusal is reported at
    // once instead of after a wait.
    EXPECT_LT(tick_ms() - t0, 2000u);
}

// The lines of --doctor: every member named as documented, "never" as -1, an unreadable owner
// as "another program", and only the contacts that are not online or not reached.
TEST(DoctorJson, LinesNameEveryFact) {
    // The first contact is online and accepted, so it is left out. The second, never heard or
    // seen, is listed with -1 times. The third is online but refused, so it is listed.
    DoctorFacts f = running(900 * kSec, {contact("Maya", "192.168.1.9", "wlan0", 2 * kSec, 2 * kSec,
                                                 2 * kSec, ProbeResult::kAccepted),
                                         contact("Nils", "192.168.1.8", "", 0, 0, 0),
                                         contact("Olga", "192.168.1.7", "wlan0", 3 * kSec, 3 * kSec,
                                                 3 * kSec, ProbeResult::kRefused)});
    // These counters appear unchanged in the interface line, and a last_peer_ms 2 s before now
    // becomes last_heard_s 2.
    f.interfaces[0].datagrams_minute = 7;
    f.interfaces[0].peers_minute = 2;
    f.interfaces[0].last_peer_ms = kNow - 2 * kSec;
    // An owner of kOther with no program name is written as "another program".
    f.tcp = {false, 45871, PortOwner::kOther, ""};
    std::string out;
    // Lines come in a fixed order: client, interfaces, ports (UDP before TCP), contacts, then
    // diagnoses. Strings are JSON-escaped, as the quoted diagnosis text shows.
    ASSERT_TRUE(
        doctor_json_lines(f, {{DiagnosisKind::kPortTaken, "tcp", "a \"quoted\" text"}}, &out));
    const std::string o(64, 'a'), n(64, 'a');
    EXPECT_EQ(out,
              "{\"kind\":\"client\",\"running\":true}\n"
              "{\"kind\":\"interface\",\"name\":\"wlan0\",\"address\":\"192.168.1.5\",\"subnet\":"
              "\"192.168.1.0/24\",\"announced\":true,\"datagrams_minute\":7,\"peers_minute\":2,"
              "\"last_heard_s\":2}\n"
              "{\"kind\":\"port\",\"protocol\":\"udp\",\"port\":45872,\"owner\":\"us\","
              "\"program\":\"\"}\n"
              "{\"kind\":\"port\",\"protocol\":\"tcp\",\"port\":45871,\"owner\":\"other\","
              "\"program\":\"another program\"}\n"
              "{\"kind\":\"contact\",\"id\":\"n" +
                  n.substr(1) +
                  "\",\"name\":\"Nils\",\"ip\":\"192.168.1.8\",\"online\":false,"
                  "\"last_heard_s\":-1,\"interface\":\"\",\"last_broadcast_s\":-1,\"connect\":"
                  "\"not tried\"}\n"
                  "{\"kind\":\"contact\",\"id\":\"o" +
                  o.substr(1) +
                  "\",\"name\":\"Olga\",\"ip\":\"192.168.1.7\",\"online\":true,"
                  "\"last_heard_s\":3,\"interface\":\"wlan0\",\"last_broadcast_s\":3,\"connect\":"
                  "\"refused\"}\n"
                  "{\"kind\":\"diagnosis\",\"code\":\"port_taken\",\"about\":\"tcp\",\"text\":"
                  "\"a \\\"quoted\\\" text\"}\n");

    // Default facts leave the client not running, so the client line carries an explanatory text.
    DoctorFacts alone;
    alone.udp = {true, 45872, PortOwner::kFree, ""};
    alone.tcp = {false, 45871, PortOwner::kFree, ""};
    out.clear();
    ASSERT_TRUE(doctor_json_lines(alone, {}, &out));
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "{\"kind\":\"client\",\"running\":false,\"text\":\"ORLIX Deru is not running: only "
              "the networks and ports of this computer were checked\"}");
}
