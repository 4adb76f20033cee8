#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/testing/sync_probe.h"
#include "core/util.h"
#include "core/workers.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "storage/settings.h"

namespace {

class PeerStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
        copy_text(g_app.own_id, sizeof g_app.own_id, std::string(64, 'f').c_str());
        g_app.main_window = &sink;
    }
    void TearDown() override { g_app.main_window = nullptr; }

    std::string file() { return read_file_bytes(dir.file("peers.jsonl")); }
    // Fills the table directly (peer_upsert would write the file once per new peer).
    void fill(int n) {
        AppLock g(g_app.lock);
        for (int i = 0; i < n; ++i) {
            copy_text(g_app.peers[i].id, sizeof g_app.peers[i].id, test_peer_id(i).c_str());
            copy_text(g_app.peers[i].name, sizeof g_app.peers[i].name, "p");
        }
        g_app.peer_count = n;
    }
    void write_file(const std::string& text) {
        std::ofstream(dir.file("peers.jsonl"), std::ios::binary) << text;
    }

    TempDir dir;
    RecordingSink sink;
};

}  // namespace

TEST_F(PeerStoreTest, NewPeerIsStoredAndWritten) {
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "Ann \"A\"\n", "192.168.1.5", false), 0);
    EXPECT_EQ(g_app.peer_count, 1);
    Peer p;
    ASSERT_TRUE(peer_get(test_peer_id(1).c_str(), &p));
    EXPECT_STREQ(p.name, "Ann \"A\"\n");
    EXPECT_STREQ(p.ip, "192.168.1.5");
    EXPECT_NE(p.last_seen, 0u);
    EXPECT_EQ(sink.refresh_count(), 1);
    EXPECT_EQ(file(), "{\"id\":\"" + test_peer_id(1) +
                          "\",\"name\":\"Ann \\\"A\\\"\\u000a\",\"ip\":\"192.168.1.5\","
                          "\"avatar\":\"\",\"blocked\":false}\n");
    EXPECT_NE(access(dir.file("peers.tmp").c_str(), F_OK), 0);
    EXPECT_FALSE(peer_get(test_peer_id(2).c_str(), &p));
}

// Every peer is seen again every 4 seconds; each of these used to post a contacts change, and the
// contacts list was rebuilt for every one of them.
TEST_F(PeerStoreTest, SeeingAnOnlinePeerAgainPostsNoChange) {
    const std::string id = test_peer_id(1);
    ASSERT_EQ(peer_upsert(id.c_str(), "Ann", "10.0.0.5", false), 0);
    EXPECT_EQ(sink.refresh_count(), 1);
    const uint64_t first = g_app.peers[0].last_seen;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(peer_upsert(id.c_str(), "Ann", "10.0.0.5", false), 0);
    EXPECT_GT(g_app.peers[0].last_seen, first);
    EXPECT_EQ(sink.refresh_count(), 1);
    // What a window shows: a new address, a new name, a return after going offline.
    EXPECT_EQ(peer_upsert(id.c_str(), "Ann", "10.0.0.6", false), 0);
    EXPECT_EQ(sink.refresh_count(), 2);
    EXPECT_EQ(peer_upsert(id.c_str(), "Anna", "10.0.0.6", false), 0);
    EXPECT_EQ(sink.refresh_count(), 3);
    {
        AppLock g(g_app.lock);
        g_app.peers[0].last_seen = tick_ms() - kOnlineWindowMs;
    }
    EXPECT_EQ(peer_upsert(id.c_str(), "Anna", "10.0.0.6", false), 0);
    EXPECT_EQ(sink.refresh_count(), 4);
    // A request from it (persisted) still posts one, as before.
    EXPECT_EQ(peer_upsert(id.c_str(), "Anna", "10.0.0.6", true), 0);
    EXPECT_EQ(sink.refresh_count(), 5);
}

TEST_F(PeerStoreTest, RefusedIdsChangeNothing) {
    std::string upper = test_peer_id(1);
    upper[63] = 'A';
    std::string longer = test_peer_id(1) + "0";
    const char* bad[] = {g_app.own_id, upper.c_str(), "abc", nullptr, longer.c_str()};
    for (const char* id : bad) EXPECT_EQ(peer_upsert(id, "x", "1.2.3.4", true), -1);
    EXPECT_EQ(g_app.peer_count, 0);
    EXPECT_EQ(sink.refresh_count(), 0);
    EXPECT_NE(access(dir.file("peers.jsonl").c_str(), F_OK), 0);
}

TEST_F(PeerStoreTest, LongNameAndIpAreCut) {
    std::string name(300, 'n'), ip(80, '9');
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), name.c_str(), ip.c_str(), true), 0);
    EXPECT_EQ(strlen(g_app.peers[0].name), 255u);
    EXPECT_EQ(strlen(g_app.peers[0].ip), 63u);
}

TEST_F(PeerStoreTest, FullTableRefusesNewButUpdatesKnown) {
    fill(kMaxPeers);
    // Every slot holds a conversation in progress, so none may go to a newcomer.
    for (int i = 0; i < kMaxPeers; ++i) g_app.peers[i].unread = 1;
    EXPECT_EQ(peer_upsert(test_peer_id(kMaxPeers).c_str(), "new", "ip", true), -1);
    EXPECT_EQ(peer_upsert(test_peer_id(7).c_str(), "renamed", "10.0.0.7", false), 7);
    EXPECT_STREQ(g_app.peers[7].name, "renamed");
    EXPECT_EQ(g_app.peer_count, kMaxPeers);
}

// A flood of announced ids filled the table for good (also after a restart): a new contact was
// refused although most slots held strangers never talked to.
TEST_F(PeerStoreTest, FullTableGivesTheOldestUnusedSlotToANewPeer) {
    fill(kMaxPeers);
    ASSERT_EQ(mkdir(dir.file("messages").c_str(), 0700), 0);
    {
        AppLock g(g_app.lock);
        for (int i = 0; i < kMaxPeers; ++i) g_app.peers[i].last_seen = 1000 + i;
        // Older than the victim, but each one is kept for its own reason.
        g_app.peers[10].last_seen = 0;
        g_app.peers[10].blocked = 1;
        g_app.peers[11].last_seen = 0;
        g_app.peers[11].unread = 2;
        g_app.peers[12].last_seen = 0;
        g_app.peers[13].last_seen = 5;
        g_app.peers[14].last_seen = 0;  // not seen since start: the oldest
        copy_text(g_app.peers[14].avatar, sizeof g_app.peers[14].avatar,
                  std::string(64, 'e').c_str());
        copy_text(g_app.peers[14].announced_avatar, sizeof g_app.peers[14].announced_avatar,
                  std::string(64, 'e').c_str());
        g_app.peers[14].fetch_pending = 1;
    }
    ASSERT_NE(message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", test_peer_id(12).c_str(),
                             "text", "kept", true),
              nullptr);
    Peer before[kMaxPeers];
    memcpy(before, g_app.peers, sizeof before);
    int refreshes = sink.refresh_count();

    ASSERT_EQ(peer_upsert(test_peer_id(kMaxPeers).c_str(), "newcomer", "10.0.0.99", false), 14);
    EXPECT_EQ(g_app.peer_count, kMaxPeers);
    EXPECT_EQ(sink.refresh_count(), refreshes + 1);
    Peer p;
    EXPECT_FALSE(peer_get(test_peer_id(14).c_str(), &p));
    ASSERT_TRUE(peer_get(test_peer_id(kMaxPeers).c_str(), &p));
    EXPECT_STREQ(p.name, "newcomer");
    EXPECT_STREQ(p.ip, "10.0.0.99");
    EXPECT_NE(p.last_seen, 0u);
    EXPECT_STREQ(p.avatar, "");  // nothing of the evicted peer is inherited
    EXPECT_STREQ(p.announced_avatar, "");
    EXPECT_EQ(p.fetch_pending, 0u);
    for (int i = 0; i < kMaxPeers; ++i) {
        if (i == 14) continue;
        EXPECT_EQ(memcmp(&g_app.peers[i], &before[i], sizeof(Peer)), 0) << i;
    }
    std::string stored = file();
    EXPECT_NE(stored.find(test_peer_id(kMaxPeers) + "\",\"name\":\"newcomer\""), std::string::npos);
    EXPECT_EQ(stored.find(test_peer_id(14)), std::string::npos);

    // The next newcomer takes the next oldest unused slot.
    ASSERT_EQ(peer_upsert(test_peer_id(kMaxPeers + 1).c_str(), "second", "10.0.0.98", false), 13);
}

TEST_F(PeerStoreTest, FullTableOfKeptPeersRefusesNewcomers) {
    fill(kMaxPeers);
    ASSERT_EQ(mkdir(dir.file("messages").c_str(), 0700), 0);
    for (int i = 0; i < kMaxPeers; ++i) {
        if (i % 3 == 0) g_app.peers[i].blocked = 1;
        if (i % 3 == 1) g_app.peers[i].unread = 1;
        if (i % 3 == 2) {
            char id[40];
            new_guid_text(id);
            ASSERT_NE(message_create(id, test_peer_id(i).c_str(), "text", "x", i % 2 == 0),
                      nullptr);
        }
    }
    Peer before[kMaxPeers];
    memcpy(before, g_app.peers, sizeof before);
    EXPECT_EQ(peer_upsert(test_peer_id(kMaxPeers).c_str(), "new", "ip", true), -1);
    EXPECT_EQ(memcmp(g_app.peers, before, sizeof before), 0);
    EXPECT_NE(access(dir.file("peers.jsonl").c_str(), F_OK), 0);
}

// After a restart every peer counts as not seen: a real contact still gets in, and keeps its
// place across the next restart.
TEST_F(PeerStoreTest, FullStoredTableTakesANewPeerAfterRestart) {
    fill(kMaxPeers);
    peers_save();
    peers_load();
    ASSERT_EQ(g_app.peer_count, kMaxPeers);
    ASSERT_EQ(peer_upsert(test_peer_id(kMaxPeers).c_str(), "contact", "10.0.0.5", false), 0);
    peers_load();
    ASSERT_EQ(g_app.peer_count, kMaxPeers);
    EXPECT_STREQ(g_app.peers[0].id, test_peer_id(kMaxPeers).c_str());
    EXPECT_STREQ(g_app.peers[0].name, "contact");
    EXPECT_STREQ(g_app.peers[1].id, test_peer_id(1).c_str());
}

// Discovery updates a known peer in memory only; a request also rewrites the file.
TEST_F(PeerStoreTest, PersistFlagControlsRewrite) {
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "old", "10.0.0.1", false), 0);
    std::string before = file();
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "new", "10.0.0.2", false), 0);
    EXPECT_STREQ(g_app.peers[0].name, "new");
    EXPECT_EQ(file(), before);
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "newer", "10.0.0.3", true), 0);
    EXPECT_NE(file().find("\"name\":\"newer\",\"ip\":\"10.0.0.3\""), std::string::npos);
}

TEST_F(PeerStoreTest, BlockedPeerKeepsNameIpAndLastSeen) {
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "Bob", "10.0.0.1", true), 0);
    {
        AppLock g(g_app.lock);
        g_app.peers[0].blocked = 1;
        g_app.peers[0].last_seen = 5;
    }
    peers_save();
    int refreshes = sink.refresh_count();
    EXPECT_EQ(peer_upsert(test_peer_id(1).c_str(), "Mallory", "10.0.0.66", true), 0);
    EXPECT_EQ(peer_upsert(test_peer_id(1).c_str(), "Mallory", "10.0.0.66", false), 0);
    Peer p;
    ASSERT_TRUE(peer_get(test_peer_id(1).c_str(), &p));
    EXPECT_STREQ(p.name, "Bob");
    EXPECT_STREQ(p.ip, "10.0.0.1");
    EXPECT_EQ(p.last_seen, 5u);
    // The request posts a change as any request does; the announcement changes nothing shown.
    EXPECT_EQ(sink.refresh_count(), refreshes + 1);
    EXPECT_NE(file().find("\"blocked\":true"), std::string::npos);
}

TEST(PeerOnline, SixteenSecondWindow) {
    Peer p{};
    p.last_seen = 1000;
    EXPECT_TRUE(peer_is_online(p, 1000 + 15999));
    EXPECT_FALSE(peer_is_online(p, 1000 + 16000));
    p.blocked = 1;
    EXPECT_FALSE(peer_is_online(p, 1001));
    p.blocked = 0;
    p.last_seen = 0;
    EXPECT_FALSE(peer_is_online(p, 100));
}

TEST_F(PeerStoreTest, LoadRules) {
    std::string a = test_peer_id(1), b = test_peer_id(2), c = test_peer_id(3);
    std::string upper = test_peer_id(4);
    upper[0] = 'A';
    // A line of exactly 2047 bytes still loads; one byte more is skipped whole.
    std::string head = "{\"id\":\"" + b + "\"";
    std::string fits = head + std::string(2047 - head.size() - 1, ' ') + "}";
    std::string overlong = head + std::string(2048 - head.size() - 1, ' ') + "}";
    ASSERT_EQ(fits.size(), 2047u);
    write_file("{\"id\":\"" + a + "\",\"name\":\"Ann\",\"ip\":\"10.0.0.1\",\"avatar\":\"" +
               std::string(64, 'c') +
               "\",\"blocked\":\"true\"}\n"
               "not json\n"
               "{\"id\":\"" +
               upper +
               "\"}\n"
               "{\"name\":\"no id\"}\n"
               "[\"" +
               a + "\"]\n" + overlong + "\n" + fits +
               "\n"
               "{\"id\":\"" +
               c + "\",\"name\":\"" + std::string(256, 'x') + "\",\"ip\":7,\"avatar\":\"" +
               std::string(65, 'a') +
               "\",\"blocked\":true}\n"
               "{\"id\":\"" +
               a + "\",\"name\":\"Ann again\"}");
    g_app.peers[150].unread = 3;  // stale state is cleared by a load
    peers_load();
    ASSERT_EQ(g_app.peer_count, 4);
    EXPECT_STREQ(g_app.peers[0].id, a.c_str());
    EXPECT_STREQ(g_app.peers[0].name, "Ann");
    EXPECT_STREQ(g_app.peers[0].ip, "10.0.0.1");
    EXPECT_EQ(std::string(g_app.peers[0].avatar), std::string(64, 'c'));
    EXPECT_EQ(g_app.peers[0].blocked, 0u);  // the quoted word is not the literal
    EXPECT_STREQ(g_app.peers[1].id, b.c_str());
    EXPECT_STREQ(g_app.peers[2].name, "");
    EXPECT_STREQ(g_app.peers[2].ip, "");
    EXPECT_STREQ(g_app.peers[2].avatar, "");
    EXPECT_EQ(g_app.peers[2].blocked, 1u);
    EXPECT_STREQ(g_app.peers[3].name, "Ann again");  // duplicates load as two slots
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_app.peers[i].last_seen, 0u);
    EXPECT_EQ(g_app.peers[150].unread, 0);
}

TEST_F(PeerStoreTest, LoadStopsAt200AndRoundTrips) {
    fill(kMaxPeers);
    {
        AppLock g(g_app.lock);
        copy_text(g_app.peers[3].name, sizeof g_app.peers[3].name, "tab\there \xF0\x9F\x98\x80 \\");
        copy_text(g_app.peers[3].avatar, sizeof g_app.peers[3].avatar,
                  std::string(64, 'd').c_str());
        copy_text(g_app.peers[4].ip, sizeof g_app.peers[4].ip, "odd\"ip");
        g_app.peers[5].blocked = 1;
    }
    peers_save();
    std::ofstream(dir.file("peers.jsonl"), std::ios::app)
        << "{\"id\":\"" << test_peer_id(900) << "\"}\n";
    Peer saved[kMaxPeers];
    memcpy(saved, g_app.peers, sizeof saved);
    peers_load();
    ASSERT_EQ(g_app.peer_count, kMaxPeers);
    for (int i = 0; i < kMaxPeers; ++i) {
        EXPECT_STREQ(g_app.peers[i].id, saved[i].id);
        EXPECT_STREQ(g_app.peers[i].name, saved[i].name);
        EXPECT_STREQ(g_app.peers[i].ip, saved[i].ip);
        EXPECT_STREQ(g_app.peers[i].avatar, saved[i].avatar);
        EXPECT_EQ(g_app.peers[i].blocked, saved[i].blocked);
    }
}

TEST_F(PeerStoreTest, MissingFileGivesEmptyTable) {
    peer_upsert(test_peer_id(1).c_str(), "x", "ip", false);
    unlink(dir.file("peers.jsonl").c_str());
    peers_load();
    EXPECT_EQ(g_app.peer_count, 0);
}

TEST_F(PeerStoreTest, FailedSaveKeepsPreviousFile) {
    peer_upsert(test_peer_id(1).c_str(), "first", "ip", true);
    std::string before = file();
    ASSERT_EQ(mkdir(dir.file("peers.tmp").c_str(), 0700), 0);  // the temporary cannot be created
    peer_upsert(test_peer_id(2).c_str(), "second", "ip", true);
    EXPECT_EQ(g_app.peer_count, 2);
    EXPECT_EQ(file(), before);
}

// The store knows when the file lags behind the table, so that a later request can catch up.
TEST_F(PeerStoreTest, DirtyWhileTheFileLagsBehind) {
    ASSERT_EQ(peer_upsert(test_peer_id(1).c_str(), "a", "10.0.0.1", false), 0);
    EXPECT_FALSE(peers_dirty());  // a new peer is written at once
    peer_upsert(test_peer_id(1).c_str(), "a", "10.0.0.1", false);
    EXPECT_FALSE(peers_dirty());  // heard again, nothing stored changed
    peer_upsert(test_peer_id(1).c_str(), "b", "10.0.0.1", false);
    EXPECT_TRUE(peers_dirty());
    EXPECT_TRUE(peers_save());
    EXPECT_FALSE(peers_dirty());
    peer_upsert(test_peer_id(1).c_str(), "b", "10.0.0.2", false);
    EXPECT_TRUE(peers_dirty());
    peers_load();  // the table is the file again
    EXPECT_FALSE(peers_dirty());
    EXPECT_STREQ(g_app.peers[0].ip, "10.0.0.1");

    ASSERT_EQ(mkdir(dir.file("peers.tmp").c_str(), 0700), 0);
    EXPECT_FALSE(peers_save());
    EXPECT_TRUE(peers_dirty());
    ASSERT_EQ(rmdir(dir.file("peers.tmp").c_str()), 0);
    peer_upsert(test_peer_id(1).c_str(), "b", "10.0.0.1", true);
    EXPECT_FALSE(peers_dirty());

    // A blocked peer's announcements change nothing stored.
    g_app.peers[0].blocked = 1;
    ASSERT_TRUE(peers_save());
    peer_upsert(test_peer_id(1).c_str(), "Mallory", "10.0.0.66", false);
    EXPECT_FALSE(peers_dirty());
}

// A removed peer's photo, blocked flag and unread count must not reach a peer added later.
TEST_F(PeerStoreTest, RemovalShiftsAndReAddStartsClean) {
    for (int i = 0; i < 3; ++i) peer_upsert(test_peer_id(i).c_str(), "p", "ip", true);
    {
        AppLock g(g_app.lock);
        g_app.peers[2].blocked = 1;
        g_app.peers[2].unread = 4;
        copy_text(g_app.peers[2].avatar, sizeof g_app.peers[2].avatar,
                  std::string(64, 'e').c_str());
    }
    EXPECT_FALSE(peer_remove(3));
    EXPECT_FALSE(peer_remove(-1));
    ASSERT_TRUE(peer_remove(0));
    EXPECT_EQ(g_app.peer_count, 2);
    EXPECT_STREQ(g_app.peers[0].id, test_peer_id(1).c_str());
    EXPECT_EQ(g_app.peers[1].unread, 4);
    Peer zero{};
    EXPECT_EQ(memcmp(&g_app.peers[2], &zero, sizeof zero), 0);
    EXPECT_EQ(file().find(test_peer_id(0)), std::string::npos);

    ASSERT_TRUE(peer_remove(1));
    ASSERT_EQ(peer_upsert(test_peer_id(2).c_str(), "back", "ip", false), 1);
    EXPECT_EQ(g_app.peers[1].blocked, 0u);
    EXPECT_EQ(g_app.peers[1].unread, 0);
    EXPECT_STREQ(g_app.peers[1].avatar, "");
    EXPECT_STREQ(g_app.peers[1].name, "back");
}

// Every store that changes a file wrote and synced it while holding the application lock, so a
// slow disk stalled every other thread, the window's included, for as long as each save took.
TEST_F(PeerStoreTest, StoresWriteTheirFilesWithoutTheLock) {
    peer_upsert(test_peer_id(1).c_str(), "a", "10.0.0.1", true);
    peer_upsert(test_peer_id(2).c_str(), "b", "10.0.0.2", true);
    Settings settings;
    settings_copy(&settings);
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"a new peer", [] { peer_upsert(test_peer_id(3).c_str(), "c", "10.0.0.3", false); }},
        {"a changed name",
         [] { peer_upsert(test_peer_id(1).c_str(), "renamed", "10.0.0.1", true); }},
        {"block", [] { peer_set_blocked(test_peer_id(1).c_str(), true, SaveMode::kNow); }},
        {"unblock (in the background)",
         [] {
             peer_set_blocked(test_peer_id(1).c_str(), false);
             workers_wait_idle(20000);
         }},
        {"delete", [] { peer_delete(test_peer_id(2).c_str(), SaveMode::kNow); }},
        {"remove by slot", [] { peer_remove(0); }},
        {"save the peers", [] { peers_save(); }},
        {"apply settings", [&settings] { settings_apply("Me", settings, SaveMode::kNow); }},
        {"rotate received video (in the background)",
         [] {
             settings_rotate_received_video();
             workers_wait_idle(20000);
         }},
        {"save the settings", [] { settings_save(); }},
    };
    for (const Step& step : steps) {
        sync_probe::SyncCount count = sync_probe::count_syncs(step.run);
        EXPECT_GT(count.syncs, 0) << step.what;
        EXPECT_EQ(count.under_lock, 0) << step.what;
    }
}

// Saves now write after the lock is released: one that took its copy of the table later must
// still end up in the file, and the store is clean only once the latest copy is there.
TEST_F(PeerStoreTest, ALaterCopyOfTheTableIsNeverOverwrittenByAnEarlierOne) {
    peer_upsert(test_peer_id(1).c_str(), "first", "10.0.0.1", true);
    bool second_ok = false;
    std::thread second;
    {
        sync_probe::HeldWrite first([] { peers_save(); });  // holds its copy's sync
        {
            AppLock g(g_app.lock);  // a change while the first copy is on its way
            g_app.peers[0].blocked = 1;
        }
        second = std::thread([&] { second_ok = peers_save(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    second.join();
    EXPECT_TRUE(second_ok);
    EXPECT_NE(file().find("\"blocked\":true"), std::string::npos) << file();
    EXPECT_FALSE(peers_dirty());
}
