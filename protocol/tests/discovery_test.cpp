// What a received announcement changes, and a receiver that survives bad datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "protocol/discovery.h"
#include "protocol/heard.h"
#include "storage/peer_store.h"
#include "transport/tests/test_peer.h"
#include "transport/tls.h"

namespace {

const char kOwn[] = "1111111111111111111111111111111111111111111111111111111111111111";
const char kPeer[] = "2222222222222222222222222222222222222222222222222222222222222222";
const char kOther[] = "3333333333333333333333333333333333333333333333333333333333333333";
const char kAvatar[] = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef0123";

std::string datagram(const char* id, const char* name, const char* avatar = "", int v = 1) {
    return std::string(R"({"app":"ORLIX_VURE","v":)") + std::to_string(v) + R"(,"id":")" + id +
           R"(","name":")" + name + R"(","avatar":")" + avatar + R"(","cert":""})";
}

class DiscoveryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        heard_reset();
        discovery_forget_datagrams();
        discovery_set_unicast_all(false);
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.path().c_str());
        copy_text(g_app.own_id, sizeof g_app.own_id, kOwn);
    }
    Peer peer(const char* id = kPeer) {
        Peer p{};
        peer_get(id, &p);
        return p;
    }
    TempDir dir_;
};

// A socket on the discovery port of this test's private network, and the destinations of what
// reaches it.
class DiscoveryPort {
  public:
    DiscoveryPort() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kUdpPort);
        int one = 1;
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~DiscoveryPort() { close(fd_); }
    bool bound() const { return bound_; }
    // Destination addresses of the datagrams arriving within wait_ms of each other.
    std::multiset<std::string> destinations(int wait_ms = 300) {
        std::multiset<std::string> out;
        pollfd p = {fd_, POLLIN, 0};
        while (poll(&p, 1, wait_ms) == 1) {
            char buffer[kDatagramMax + 1];
            iovec iov = {buffer, sizeof buffer};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            if (recvmsg(fd_, &msg, 0) < 0) break;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                out.insert(inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text));
            }
        }
        return out;
    }

  private:
    int fd_;
    bool bound_;
};

}  // namespace

TEST(DiscoveryUnicastTest, PeerNeedsUnicast) {
    const uint64_t now = 5'000'000;
    struct Case {
        uint64_t last_broadcast;
        bool unicast_all, needed;
    };
    const Case cases[] = {
        {0, false, true},              // never heard by broadcast (added by address)
        {now - 1'000, false, false},   // its broadcast reaches us
        {now - 15'999, false, false},  // still within the online window
        {now - 16'000, false, true},   // broadcast gone quiet
        {now - 1'000, true, true},     // the older rule sends to everyone
    };
    for (const Case& c : cases) {
        EXPECT_EQ(peer_needs_unicast(c.last_broadcast, now, c.unicast_all), c.needed)
            << c.last_broadcast << " " << c.unicast_all;
    }
}

// One broadcast per network: the limited broadcast and a directed broadcast on its interface
// used to be two copies of one datagram for every receiver, and the gateway a third.
TEST(DiscoveryUnicastTest, InterfaceTargetNeeded) {
    const uint64_t now = 5'000'000;
    const InterfaceTarget directed_here{0x0A0000FFu, 2, false};
    const InterfaceTarget directed_other{0x0A0100FFu, 3, false};
    const InterfaceTarget gateway{0x0100000Au, 2, true};
    struct Case {
        const char* what;
        const InterfaceTarget& target;
        int limited;
        uint64_t last_broadcast;
        bool unicast_all, needed;
    };
    const Case cases[] = {
        {"directed where the limited broadcast goes", directed_here, 2, 0, false, false},
        {"directed on another interface", directed_other, 2, 0, false, true},
        {"directed when the limited broadcast goes nowhere", directed_here, 0, 0, false, true},
        {"gateway, broadcast heard there", gateway, 2, now - 3'000, false, false},
        {"gateway, no broadcast heard for 16 s", gateway, 2, now - 16'000, false, true},
        {"gateway, never a broadcast", gateway, 2, 0, false, true},
        {"older rule: all of them", directed_here, 2, now - 3'000, true, true},
        {"older rule: the gateway too", gateway, 2, now - 3'000, true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            interface_target_needed(c.target, c.limited, c.last_broadcast, now, c.unicast_all),
            c.needed)
            << c.what;
    }
}

// Every known peer used to get a unicast copy each cycle, which made the traffic of a network
// grow with the square of its clients; now only those whose broadcast we do not hear.
TEST_F(DiscoveryTest, AnnounceUnicastsOnlyWhereBroadcastIsNotHeard) {
    DiscoveryPort port;
    ASSERT_TRUE(port.bound());
    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    g_app.udp_socket = tx;
    const char kStale[] = "4444444444444444444444444444444444444444444444444444444444444444";
    const char kBlocked[] = "5555555555555555555555555555555555555555555555555555555555555555";
    ASSERT_GE(peer_upsert(kPeer, "heard", "127.0.0.2", false), 0);
    ASSERT_GE(peer_upsert(kOther, "never heard", "127.0.0.3", false), 0);
    ASSERT_GE(peer_upsert(kStale, "heard long ago", "127.0.0.4", false), 0);
    ASSERT_GE(peer_upsert(kBlocked, "blocked", "127.0.0.5", false), 0);
    {
        AppLock g(g_app.lock);
        peer_find(kBlocked)->blocked = 1;
    }
    const uint64_t now = tick_ms();
    heard_peer(kPeer, 1, true, now);
    heard_peer(kStale, 1, true, now - 17'000);
    heard_peer(kStale, 1, false, now);  // heard by unicast since: that is no broadcast
    heard_peer(kBlocked, 1, true, now - 60'000);

    announce();
    EXPECT_EQ(port.destinations(), (std::multiset<std::string>{"127.0.0.3", "127.0.0.4"}));

    discovery_set_unicast_all(true);
    announce();
    EXPECT_EQ(port.destinations(),
              (std::multiset<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
    g_app.udp_socket = -1;
    close(tx);
}

// Our own broadcasts come back to us; counted as heard, they made a network that drops
// broadcast look as if broadcast got through, so it was never swept.
TEST_F(DiscoveryTest, OwnEchoIsNotHeard) {
    EXPECT_FALSE(handle_announcement(datagram(kOwn, "Me").c_str(), "10.0.0.1", 5));
    EXPECT_FALSE(handle_announcement(datagram(kOwn, "Me").c_str(), "10.0.0.1", 5));
    EXPECT_EQ(heard_interface_last_broadcast(5), 0u);
    InterfaceHeard shown[kHeardInterfaceMax];
    EXPECT_EQ(heard_interfaces(shown, kHeardInterfaceMax, tick_ms()), 0);
    // A peer's unicast is heard, but only its broadcast shows that broadcast gets through.
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Desk").c_str(), "10.0.0.5", 5, false));
    EXPECT_EQ(heard_interface_last_broadcast(5), 0u);
    ASSERT_EQ(heard_interfaces(shown, kHeardInterfaceMax, tick_ms()), 1);
    EXPECT_EQ(shown[0].datagrams_minute, 1u);
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Desk").c_str(), "10.0.0.5", 5, true));
    EXPECT_NE(heard_interface_last_broadcast(5), 0u);
}

TEST_F(DiscoveryTest, AnnouncementRecordsThePeer) {
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Desk", kAvatar).c_str(), "10.0.0.5"));
    Peer p = peer();
    EXPECT_STREQ(p.name, "Desk");
    EXPECT_STREQ(p.ip, "10.0.0.5");
    EXPECT_STREQ(p.announced_avatar, kAvatar);
    EXPECT_STREQ(p.avatar, "");
    EXPECT_NE(p.last_seen, 0u);
    // A later one without a photo clears the announced hash.
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Desk").c_str(), "10.0.0.6"));
    EXPECT_STREQ(peer().announced_avatar, "");
    EXPECT_STREQ(peer().ip, "10.0.0.6");
}

TEST_F(DiscoveryTest, IgnoredAnnouncements) {
    EXPECT_FALSE(handle_announcement(datagram(kOwn, "Me").c_str(), "10.0.0.1"));  // our own echo
    EXPECT_FALSE(handle_announcement(datagram(kPeer, "Desk", "", 2).c_str(), "10.0.0.5"));
    std::string upper(kPeer);
    upper[0] = 'A';
    upper[1] = 'B';
    EXPECT_FALSE(handle_announcement(datagram(upper.c_str(), "Desk").c_str(), "10.0.0.5"));
    EXPECT_FALSE(handle_announcement("{\"app\":\"ORLIX_VURE\",\"v\":1", "10.0.0.5"));
    EXPECT_EQ(g_app.peer_count, 0);
}

TEST_F(DiscoveryTest, MalformedAvatarIsNotStored) {
    handle_announcement(datagram(kPeer, "Desk", kAvatar).c_str(), "10.0.0.5");
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Desk", "XYZ").c_str(), "10.0.0.5"));
    EXPECT_STREQ(peer().announced_avatar, kAvatar);
}

TEST_F(DiscoveryTest, BlockedPeerKeepsNameAndAddressButItsAvatarIsStored) {
    handle_announcement(datagram(kPeer, "Desk").c_str(), "10.0.0.5");
    uint64_t seen;
    {
        AppLock g(g_app.lock);
        g_app.peers[0].blocked = 1;
        seen = g_app.peers[0].last_seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(handle_announcement(datagram(kPeer, "Renamed", kAvatar).c_str(), "10.0.0.9"));
    Peer p = peer();
    EXPECT_STREQ(p.name, "Desk");
    EXPECT_STREQ(p.ip, "10.0.0.5");
    EXPECT_EQ(p.last_seen, seen);
    EXPECT_STREQ(p.announced_avatar, kAvatar);
}

TEST_F(DiscoveryTest, FullTableIgnoresNewPeers) {
    for (int i = 0; i < kMaxPeers; ++i) {
        char id[65];
        snprintf(id, sizeof id, "%064x", i + 0x100);
        ASSERT_TRUE(handle_announcement(datagram(id, "n").c_str(), "10.0.0.5"));
    }
    {
        // Every slot holds a conversation in progress, so none may go to a newcomer.
        AppLock g(g_app.lock);
        for (int i = 0; i < kMaxPeers; ++i) g_app.peers[i].unread = 1;
    }
    EXPECT_FALSE(handle_announcement(datagram(kPeer, "Desk").c_str(), "10.0.0.5"));
    EXPECT_EQ(g_app.peer_count, kMaxPeers);
    Peer p;
    EXPECT_FALSE(peer_get(kPeer, &p));
}

// A datagram longer than 2048 bytes once ended the receiver; now it is dropped and the next one
// is still heard.
TEST_F(DiscoveryTest, ReceiverDropsOversizedAndEmptyDatagramsAndGoesOn) {
    int rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(rx, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int one = 1;
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &one, sizeof one), 0);
    g_app.udp_socket = rx;
    std::thread receiver(discovery_receiver);

    int tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(tx, 0);
    auto send = [&](const std::string& payload) {
        sendto(tx, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&addr),
               sizeof addr);
    };
    // Oversized, but its first 2048 bytes alone would parse (white space may follow an object).
    send(datagram(kPeer, "Big") + std::string(3000, ' '));
    send("");
    std::string exact = datagram(kOther, "Exact");
    exact.insert(exact.size() - 1,
                 ",\"pad\":\"" + std::string(2048 - exact.size() - 9, 'p') + "\"");
    ASSERT_EQ(exact.size(), 2048u);
    send(exact);

    // The receive record is written after the peer store: wait for it, not for the peer.
    PeerHeard heard;
    uint64_t deadline = tick_ms() + 5000;
    while (tick_ms() < deadline && !heard_peer_info(kOther, &heard)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_STREQ(peer(kOther).name, "Exact");
    EXPECT_STREQ(peer(kOther).ip, "127.0.0.1");
    EXPECT_EQ(g_app.peer_count, 1);
    // The receive record knows the interface, and that this one came addressed to us.
    ASSERT_TRUE(heard_peer_info(kOther, &heard));
    EXPECT_STREQ(heard.interface_name, "lo");
    EXPECT_NE(heard.last_heard_ms, 0u);
    EXPECT_EQ(heard.last_broadcast_ms, 0u);

    g_app.running = 0;
    receiver.join();
    g_app.udp_socket = -1;
    close(tx);
    close(rx);
}

namespace {

std::string with_cert(const std::string& id, const std::string& cert_base64) {
    return R"({"app":"ORLIX_VURE","v":1,"id":")" + id + R"(","name":"Bee","avatar":"","cert":")" +
           cert_base64 + R"("})";
}

class DiscoveryRepeatTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        heard_reset();
        discovery_forget_datagrams();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.path().c_str());
    }
    Peer peer(const std::string& id) {
        Peer p{};
        peer_get(id.c_str(), &p);
        return p;
    }
};

}  // namespace

// A sender repeats the same datagram every 4 seconds; parsing it and checking its certificate
// each time made a network of many peers costly to listen to. The same bytes from the same
// sender are now recognised, while the peer is still refreshed by each of them.
TEST_F(DiscoveryRepeatTest, RepeatedDatagramIsNotCheckedAgainButRefreshes) {
    // bravo's certificate under another id: every check of it logs a refusal.
    const std::string cert = base64_of(identity_b().der);
    const std::string wrong = with_cert(kPeer, cert);
    EXPECT_TRUE(handle_announcement(wrong.c_str(), "10.0.0.5", 3, true));
    const Peer first = peer(kPeer);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(handle_announcement(wrong.c_str(), "10.0.0.5", 3, false));
    EXPECT_EQ(log_lines_with("rejected"), 1);
    EXPECT_GT(peer(kPeer).last_seen, first.last_seen);
    PeerHeard heard;
    ASSERT_TRUE(heard_peer_info(kPeer, &heard));
    EXPECT_GT(heard.last_heard_ms, heard.last_broadcast_ms);

    // The same bytes from another sender are checked; the first sender's again are not, and
    // they bring the peer's address back.
    EXPECT_TRUE(handle_announcement(wrong.c_str(), "10.0.0.6", 3, true));
    EXPECT_EQ(log_lines_with("rejected"), 2);
    EXPECT_STREQ(peer(kPeer).ip, "10.0.0.6");
    EXPECT_TRUE(handle_announcement(wrong.c_str(), "10.0.0.5", 3, true));
    EXPECT_EQ(log_lines_with("rejected"), 2);
    EXPECT_STREQ(peer(kPeer).ip, "10.0.0.5");

    // Other bytes from a known sender are read in full: bravo's own announcement is trusted.
    const std::string right = with_cert(identity_b().id, cert);
    EXPECT_TRUE(handle_announcement(right.c_str(), "10.0.0.5", 3, true));
    EXPECT_EQ(trust_store_count(), 1);
    EXPECT_STREQ(peer(identity_b().id).name, "Bee");
}
