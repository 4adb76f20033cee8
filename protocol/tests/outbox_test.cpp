// Which queued items an outbox pass starts, and what follows a successful delivery.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/util.h"
#include "protocol/outbox.h"

namespace {

const char kP1[] = "1111111111111111111111111111111111111111111111111111111111111111";
const char kP2[] = "2222222222222222222222222222222222222222222222222222222222222222";
const char kP3[] = "3333333333333333333333333333333333333333333333333333333333333333";
constexpr uint64_t kNow = 1000000;

class OutboxTest : public ::testing::Test {
  protected:
    void SetUp() override { app_state_init(); }

    Peer* add_peer(const char* id, uint64_t seen_ms_ago, bool blocked = false) {
        Peer& p = g_app.peers[g_app.peer_count++];
        copy_text(p.id, sizeof p.id, id);
        p.last_seen = seen_ms_ago == UINT64_MAX ? 0 : kNow - seen_ms_ago;
        p.blocked = blocked ? 1 : 0;
        return &p;
    }
    MessageRecord* add(const char* peer, const char* state = "queued", bool mine = true,
                       bool busy = false) {
        auto* m = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        new_guid_text(m->id);
        copy_text(m->peer, sizeof m->peer, peer);
        copy_text(m->kind, sizeof m->kind, "text");
        copy_text(m->state, sizeof m->state, state);
        m->text = strdup("x");
        m->mine = mine ? 1 : 0;
        m->busy = busy ? 1 : 0;
        g_app.messages[g_app.message_count++] = m;
        return m;
    }
    std::vector<MessageRecord*> pick(int cap = kMaxPeers) {
        std::vector<MessageRecord*> out(static_cast<size_t>(cap));
        AppLock g(g_app.lock);
        int n = outbox_pick(kNow, out.data(), cap);
        out.resize(static_cast<size_t>(n));
        return out;
    }
};

}  // namespace

TEST_F(OutboxTest, OldestQueuedItemPerOnlinePeer) {
    add_peer(kP1, 10);
    add_peer(kP2, 10);
    add(kP1, "delivered");
    MessageRecord* a1 = add(kP1);
    MessageRecord* b1 = add(kP2);
    MessageRecord* a2 = add(kP1);
    add(kP2, "queued", /*mine=*/false);
    EXPECT_EQ(pick(), (std::vector<MessageRecord*>{a1, b1}));
    EXPECT_EQ(a1->busy, 1u);
    EXPECT_EQ(b1->busy, 1u);
    EXPECT_EQ(a2->busy, 0u);
    // Both are busy now: a second pass starts nothing, and a2 still waits behind a1.
    EXPECT_TRUE(pick().empty());
}

TEST_F(OutboxTest, OnlyOnlineUnblockedKnownPeers) {
    add_peer(kP1, 15999);  // still online
    add_peer(kP2, 16000);  // just offline
    add_peer(kP3, 10, /*blocked=*/true);
    MessageRecord* a = add(kP1);
    add(kP2);
    add(kP3);
    add("4444444444444444444444444444444444444444444444444444444444444444");  // unknown peer
    EXPECT_EQ(pick(), std::vector<MessageRecord*>{a});
}

TEST_F(OutboxTest, NeverSeenPeerIsOffline) {
    add_peer(kP1, UINT64_MAX);
    add(kP1);
    EXPECT_TRUE(pick().empty());
}

TEST_F(OutboxTest, BusyOldestBlocksTheRestOfItsPeer) {
    add_peer(kP1, 10);
    add(kP1, "queued", true, /*busy=*/true);
    add(kP1);
    EXPECT_TRUE(pick().empty());
}

TEST_F(OutboxTest, CapLimitsTheStartedItems) {
    add_peer(kP1, 10);
    add_peer(kP2, 10);
    MessageRecord* a = add(kP1);
    MessageRecord* b = add(kP2);
    EXPECT_EQ(pick(1), std::vector<MessageRecord*>{a});
    EXPECT_EQ(b->busy, 0u);
}

TEST_F(OutboxTest, RefusedWorkerReleasesTheItem) {
    add_peer(kP1, 0);
    g_app.peers[0].last_seen = tick_ms();
    MessageRecord* a = add(kP1);
    g_app.running = 0;  // every worker is refused
    outbox_pass();
    EXPECT_EQ(a->busy, 0u);
    EXPECT_STREQ(a->state, "queued");
}

TEST_F(OutboxTest, NextItemOfThePeerAfterADelivery) {
    add_peer(kP1, 10);
    add_peer(kP2, 10);
    MessageRecord* a1 = add(kP1);
    add(kP2);
    MessageRecord* a2 = add(kP1);
    MessageRecord* a3 = add(kP1);
    // a1 went out.
    copy_text(a1->state, sizeof a1->state, "delivered");
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow), a2);
    EXPECT_EQ(a2->busy, 1u);
    // While a2 is under way nothing else of this peer starts.
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow), nullptr);
    copy_text(a2->state, sizeof a2->state, "delivered");
    a2->busy = 0;
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow), a3);
    copy_text(a3->state, sizeof a3->state, "delivered");
    a3->busy = 0;
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow), nullptr);
}

TEST_F(OutboxTest, NoNextItemForAPeerThatWentAway) {
    add_peer(kP1, 10);
    add(kP1);
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow + 16000), nullptr);
    g_app.peers[0].blocked = 1;
    EXPECT_EQ(outbox_next_for_peer(kP1, kNow), nullptr);
    EXPECT_EQ(outbox_next_for_peer(kP2, kNow), nullptr);
}

// While an item is under way, whether the peer has one the worker would go on with: its oldest
// other queued own item, unless that one is busy; other peers and other states do not count.
TEST_F(OutboxTest, WhetherAnotherItemFollowsTheCurrentOne) {
    add_peer(kP1, 10);
    add_peer(kP2, 10);
    MessageRecord* current = add(kP1, "queued", true, true);
    add(kP1, "delivered");
    add(kP1, "queued", false);
    add(kP2);
    EXPECT_FALSE(outbox_has_next_for_peer(kP1, current));
    MessageRecord* next = add(kP1);
    MessageRecord* after = add(kP1);
    EXPECT_TRUE(outbox_has_next_for_peer(kP1, current));
    EXPECT_EQ(next->busy, 0u);
    next->busy = 1;  // another worker has it: this one stops after current
    EXPECT_FALSE(outbox_has_next_for_peer(kP1, current));
    copy_text(next->state, sizeof next->state, "delivered");
    next->busy = 0;
    EXPECT_TRUE(outbox_has_next_for_peer(kP1, current));
    EXPECT_FALSE(outbox_has_next_for_peer(kP1, after));
    EXPECT_FALSE(outbox_has_next_for_peer(kP3, nullptr));
}
