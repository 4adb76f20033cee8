// What a received announcement changes, and a receiver that survives bad datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "protocol/discovery.h"
#include "protocol/heard.h"
#include "storage/peer_store.h"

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

}  // namespace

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

    uint64_t deadline = tick_ms() + 5000;
    while (tick_ms() < deadline && g_app.peer_count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_STREQ(peer(kOther).name, "Exact");
    EXPECT_STREQ(peer(kOther).ip, "127.0.0.1");
    EXPECT_EQ(g_app.peer_count, 1);
    // The receive record knows the interface, and that this one came addressed to us.
    PeerHeard heard;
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
