// The receive record: counts that leave the one-minute window, peers per interface, and a full
// peer table that forgets the oldest.
#include <string>

#include <gtest/gtest.h>

#include "protocol/heard.h"

namespace {

std::string id_of(int n) {
    std::string id = std::to_string(n);
    return std::string(64 - id.size(), '0') + id;
}

class HeardTest : public ::testing::Test {
  protected:
    void SetUp() override { heard_reset(); }
    void TearDown() override { heard_reset(); }
    InterfaceHeard only(uint64_t now) {
        InterfaceHeard out[kHeardInterfaceMax];
        EXPECT_EQ(heard_interfaces(out, kHeardInterfaceMax, now), 1);
        return out[0];
    }
};

}  // namespace

TEST_F(HeardTest, CountsLeaveTheWindow) {
    const uint64_t t0 = 1'000'000;
    for (int i = 0; i < 5; ++i) heard_datagram(7, t0 + i * 10'000);
    heard_peer(id_of(1).c_str(), 7, true, t0);
    heard_peer(id_of(2).c_str(), 7, false, t0 + 40'000);
    InterfaceHeard i = only(t0 + 40'000);
    EXPECT_EQ(i.index, 7);
    EXPECT_EQ(i.datagrams_minute, 5u);
    EXPECT_EQ(i.peers_minute, 2u);
    EXPECT_EQ(i.last_heard_ms, t0 + 40'000);
    // 75 s on, the first two datagrams and the first peer are out of the window.
    i = only(t0 + 75'000);
    EXPECT_EQ(i.datagrams_minute, 3u);
    EXPECT_EQ(i.peers_minute, 1u);
    // After a quiet spell longer than the window nothing is counted, and the time stays.
    i = only(t0 + 200'000);
    EXPECT_EQ(i.datagrams_minute, 0u);
    EXPECT_EQ(i.last_heard_ms, t0 + 40'000);
}

TEST_F(HeardTest, PeerKeepsItsLastBroadcast) {
    PeerHeard p;
    EXPECT_FALSE(heard_peer_info(id_of(1).c_str(), &p));
    heard_datagram(3, 100);
    heard_peer(id_of(1).c_str(), 3, true, 100);
    heard_peer(id_of(1).c_str(), 3, false, 5000);
    ASSERT_TRUE(heard_peer_info(id_of(1).c_str(), &p));
    EXPECT_EQ(p.last_heard_ms, 5000u);
    EXPECT_EQ(p.last_broadcast_ms, 100u);
}

TEST_F(HeardTest, FullTableForgetsTheOldestPeer) {
    for (int n = 0; n < kHeardPeerMax; ++n) heard_peer(id_of(n).c_str(), 1, true, 1000 + n);
    heard_peer(id_of(0).c_str(), 1, true, 9'000'000);  // the first becomes the newest
    heard_peer(id_of(kHeardPeerMax).c_str(), 1, true, 9'000'001);
    PeerHeard p;
    EXPECT_TRUE(heard_peer_info(id_of(0).c_str(), &p));
    EXPECT_FALSE(heard_peer_info(id_of(1).c_str(), &p));
    EXPECT_TRUE(heard_peer_info(id_of(kHeardPeerMax).c_str(), &p));
}
