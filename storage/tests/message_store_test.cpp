/*
 * Tests the message store through the shared global application state. Each test points
 * g_app.data_folder at a fresh temporary folder. It then either creates and saves records with
 * message_create, message_create_once and message_save, or drops hand-written JSON files into the
 * messages folder and reads them back with messages_load. Results are checked in g_app.messages
 * and g_app.message_count, in the bytes on disk, and through message_find. The concurrency tests
 * use sync_probe to hold a write open part-way and to count syncs, including those made while
 * g_app.lock is held.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/log.h"
#include "core/testing/fakes.h"
#include "core/testing/sync_probe.h"
#include "core/util.h"
#include "storage/message_store.h"

namespace {

// A 64-character lowercase peer id that the store accepts; CreateRefusals shows that the same
// length in uppercase, or a path-like value, is refused.
const std::string kPeer(64, 'b');

// Builds a distinct uppercase id from n: the first group is n in hex, the last is n in decimal
// padded to twelve digits. For example, guid(10) gives 0000000A-0000-4000-8000-000000000010, 36
// characters, which fits buf for the non-negative n used here.
std::string guid(int n) {
    char buf[40];
    snprintf(buf, sizeof buf, "%08X-0000-4000-8000-%012d", n, n);
    return buf;
}

// One message file as the client writes it, with optional extra members first.
std::string message_json(const std::string& id, const std::string& created,
                         const std::string& extra = "", const std::string& peer = kPeer) {
    // Members follow the store's own order, and extra goes in front of id so a test can inject
    // hostile or unknown members; extra must therefore end with a comma.
    std::string s = "{" + extra + "\"id\":\"" + id + "\",\"peer\":\"" + peer +
                    "\",\"kind\":\"text\",\"text\":\"hi " + id +
                    "\",\"mine\":false,\"state\":\"delivered\",\"path\":\"\",\"filename\":\"\","
                    "\"size\":0,\"hash\":\"\"";
    // An empty created leaves the member out entirely, which the load test expects to read back as
    // time zero.
    if (!created.empty()) s += ",\"created\":\"" + created + "\"";
    return s + "}";
}

// Every test starts from app_state_init and a new TempDir, so no record or file from one test
// reaches another. Some tests remove the messages folder to make writes fail.
class MessageStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        // The store places its files under g_app.data_folder, so this is set after app_state_init
        // and set again after any later reset, as FindFollowsTheTable does.
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
        messages = dir.file("messages");
        mkdir(messages.c_str(), 0700);
    }
    // Writes the bytes verbatim in binary mode, so tests can place malformed or oversized files
    // the store itself would not produce.
    void put(const std::string& name, const std::string& bytes) {
        std::ofstream(messages + "/" + name, std::ios::binary) << bytes;
    }
    // Reads the table without g_app.lock, so tests call it only once no other thread of theirs is
    // still running.
    std::vector<std::string> loaded_ids() {
        std::vector<std::string> ids;
        for (int i = 0; i < g_app.message_count; ++i) ids.push_back(g_app.messages[i]->id);
        return ids;
    }

    TempDir dir;
    std::string messages;
};

}  // namespace

TEST_F(MessageStoreTest, CreateWritesTheStoredForm) {
    const char* id = "0AB4C2D1-1234-4ABC-89AB-0123456789AB";
    MessageRecord* r = message_create(id, kPeer.c_str(), "text", "hello \"you\"\t", true);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->state, "queued");
    EXPECT_EQ(r->mine, 1u);
    EXPECT_GT(r->created, 130000000000000000ull);  // after 2012 in 100-ns units since 1601
    ASSERT_EQ(g_app.message_count, 1);
    EXPECT_EQ(g_app.messages[0], r);
    std::string file = messages + "/" + kPeer + "_" + id + ".json";
    EXPECT_EQ(read_file_bytes(file),
              std::string("{\"id\":\"") + id + "\",\"peer\":\"" + kPeer +
                  "\",\"kind\":\"text\",\"text\":\"hello \\\"you\\\"\\u0009\","
                  "\"mine\":true,\"state\":\"queued\",\"path\":\"\","
                  "\"filename\":\"\",\"size\":0,\"hash\":\"\",\"created\":\"" +
                  std::to_string(r->created) + "\"}");
    // No .tmp file may be left beside the message file once create has returned.
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

    // An incoming item (mine false) starts as delivered, and a kind longer than its field is cut:
    // the 17-character kind comes back as its first 15 characters.
    MessageRecord* in =
        message_create(guid(2).c_str(), kPeer.c_str(), "fileandmorethan15", "x", false);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->state, "delivered");
    EXPECT_STREQ(in->kind, "fileandmorethan");
}

TEST_F(MessageStoreTest, CreateRefusals) {
    std::string upper = "0AB4C2D1-1234-4ABC-89AB-0123456789AB";
    std::string lower = "0ab4c2d1-1234-4abc-89ab-0123456789ab";
    ASSERT_NE(message_create(upper.c_str(), kPeer.c_str(), "text", "first", true), nullptr);
    // The lowercase form of an existing id is accepted as a separate item, so ids are compared
    // case-sensitively.
    ASSERT_NE(message_create(lower.c_str(), kPeer.c_str(), "text", "other", true), nullptr);

    std::string braced = "{" + upper + "}";
    std::string upper_peer(64, 'B');
    // Each case must return null and change neither the table nor the folder: a braced id, a path
    // in place of an id, an uppercase peer, a path-like peer, null for either argument, and the
    // exact pair already stored.
    struct Case {
        const char* id;
        const char* peer;
    } cases[] = {
        {braced.c_str(), kPeer.c_str()},
        {"../../../../etc/passwd-000000000000", kPeer.c_str()},
        {upper.c_str(), upper_peer.c_str()},
        {upper.c_str(), "../b"},
        {nullptr, kPeer.c_str()},
        {upper.c_str(), nullptr},
        {upper.c_str(), kPeer.c_str()},  // duplicate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_create(c.id, c.peer, "text", "x", false), nullptr)
            << (c.id ? c.id : "null") << " " << (c.peer ? c.peer : "null");
    }
    // Only the two accepted creates remain, and the refused duplicate did not overwrite the first
    // record's text or state.
    EXPECT_EQ(g_app.message_count, 2);
    MessageRecord* kept = message_find(upper.c_str(), kPeer.c_str());
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept->text, "first");
    EXPECT_STREQ(kept->state, "queued");
    // The same id under another peer is a different key, so a lookup needs both.
    EXPECT_EQ(message_find(upper.c_str(), std::string(64, 'c').c_str()), nullptr);

    // Counts entries not starting with a dot, which skips . and .. but would count any leftover
    // .tmp file. Two entries therefore means refused creates wrote nothing.
    DIR* d = opendir(messages.c_str());
    int files = 0;
    while (const dirent* e = readdir(d)) files += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(files, 2);
}

TEST_F(MessageStoreTest, FullTableRefusesTheNextItem) {
    // Fills all but one slot with zeroed records by hand, so exactly one real create fits before
    // the table is full.
    for (int i = 0; i < kMaxMessages - 1; ++i) {
        auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        g_app.messages[g_app.message_count++] = r;
    }
    ASSERT_NE(message_create(guid(1).c_str(), kPeer.c_str(), "text", "10000th", true), nullptr);
    EXPECT_EQ(message_create(guid(2).c_str(), kPeer.c_str(), "text", "10001st", true), nullptr);
    EXPECT_EQ(g_app.message_count, kMaxMessages);
}

TEST_F(MessageStoreTest, WriteFailureIsLoggedAndRefused) {
    // The log is opened in the test folder so the failure line can be read back from debug.log
    // after log_close.
    log_open(dir.path().c_str());
    // Without the messages folder the file write fails, and the create must then leave nothing in
    // the table.
    rmdir(messages.c_str());
    EXPECT_EQ(message_create(guid(1).c_str(), kPeer.c_str(), "text", "x", true), nullptr);
    EXPECT_EQ(g_app.message_count, 0);
    log_close();
    EXPECT_NE(read_file_bytes(dir.file("debug.log")).find(" STORE_ERROR message write failed 2\n"),
              std::string::npos);
}

TEST_F(MessageStoreTest, SaveAndLoadRoundTrip) {
    MessageRecord* r = message_create(guid(1).c_str(), kPeer.c_str(), "file", "a.txt", false);
    ASSERT_NE(r, nullptr);
    {
        // Fields are changed under g_app.lock, as another thread would change them. busy is set so
        // the test can show it is not stored: it reloads as 0.
        AppLock g(g_app.lock);
        copy_text(r->state, sizeof r->state, "receiving 42%");
        // The path and filename carry non-ASCII UTF-8 bytes to check that they survive the save
        // and load unchanged.
        copy_text(r->path, sizeof r->path, (dir.path() + "/received/a \xC3\xA9.txt").c_str());
        copy_text(r->filename, sizeof r->filename, "a \xC3\xA9.txt");
        copy_text(r->hash, sizeof r->hash, std::string(64, '1').c_str());
        r->size = 104857600;
        r->busy = 1;
    }
    ASSERT_TRUE(message_save(r));
    // A copy is taken before messages_load because the load replaces every record in the table.
    MessageRecord before = *r;
    messages_load();
    ASSERT_EQ(g_app.message_count, 1);
    MessageRecord* l = g_app.messages[0];
    EXPECT_STREQ(l->id, before.id);
    EXPECT_STREQ(l->peer, before.peer);
    EXPECT_STREQ(l->kind, "file");
    EXPECT_STREQ(l->text, "a.txt");
    EXPECT_STREQ(l->state, "receiving 42%");
    EXPECT_STREQ(l->path, before.path);
    EXPECT_STREQ(l->filename, before.filename);
    EXPECT_STREQ(l->hash, before.hash);
    EXPECT_EQ(l->size, 104857600u);
    EXPECT_EQ(l->created, before.created);
    EXPECT_EQ(l->mine, 0u);
    EXPECT_EQ(l->busy, 0u);
}

// Filenames other clients' stores cannot hold are written empty, and so are odd states kept
// parseable.
TEST_F(MessageStoreTest, SaveLimitsAndQuoting) {
    MessageRecord* r = message_create(guid(1).c_str(), kPeer.c_str(), "file", "n", true);
    ASSERT_NE(r, nullptr);
    // The cases sit on both sides of the filename limit: 179 bytes is kept and 180 is dropped. A
    // multi-byte character that pushes past the limit drops the whole name rather than being cut,
    // and an incomplete sequence at the end is dropped at any length.
    struct Case {
        std::string filename;
        bool kept;
    } cases[] = {
        {std::string(179, 'f'), true},
        {std::string(180, 'f'), false},
        {std::string(178, 'f') + "\xF0\x9F\x98\x80", false},  // 180 UTF-16 units
        {std::string(176, 'f') + "\xE2\x82\xAC", true},
        {"bad\xC3", false},
    };
    for (const auto& c : cases) {
        {
            AppLock g(g_app.lock);
            copy_text(r->filename, sizeof r->filename, c.filename.c_str());
            // Set on every round, so each save must escape the quote and backslash and each load
            // must restore them exactly.
            copy_text(r->state, sizeof r->state, "odd\"state\\");
        }
        ASSERT_TRUE(message_save(r));
        messages_load();
        ASSERT_EQ(g_app.message_count, 1) << c.filename;
        // r is re-read after each load because the load replaced the record.
        r = g_app.messages[0];
        EXPECT_EQ(std::string(r->filename), c.kept ? c.filename : "") << c.filename;
        EXPECT_STREQ(r->state, "odd\"state\\");
    }
}

TEST_F(MessageStoreTest, LoadSortsStablyAndCountsLimits) {
    // Expected order: the file without created (time 0) first, then the three at 100 in folder
    // listing order, then 300, then the saturated value.
    put("a.json", message_json(guid(1), "300"));
    put("b.json", message_json(guid(2), "100"));
    put("c.json", message_json(guid(3), ""));  // no created: before every item with a time
    put("d.json", message_json(guid(4), "100"));
    put("e.json", message_json(guid(5), "100"));
    put("f.json", message_json(guid(6), "99999999999999999999999"));  // saturates
    messages_load();
    ASSERT_EQ(g_app.message_count, 6);
    EXPECT_EQ(std::string(g_app.messages[0]->id), guid(3));
    EXPECT_EQ(g_app.messages[0]->created, 0u);
    EXPECT_EQ(std::string(g_app.messages[4]->id), guid(1));
    EXPECT_EQ(std::string(g_app.messages[5]->id), guid(6));
    EXPECT_EQ(g_app.messages[5]->created, UINT64_MAX);

    // Equal times keep the order in which the folder listed the files.
    std::vector<std::string> listed;
    // readdir order depends on the file system, so the expected order of the equal times is taken
    // from the folder itself, not from the names.
    DIR* d = opendir(messages.c_str());
    while (const dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "b.json" || n == "d.json" || n == "e.json") listed.push_back(n);
    }
    closedir(d);
    std::vector<std::string> expected;
    for (const auto& n : listed)
        expected.push_back(guid(n == "b.json" ? 2 : n == "d.json" ? 4 : 5));
    std::vector<std::string> ids = loaded_ids();
    // Positions 1 to 3 are the three items created at 100, after the untimed item at position 0.
    std::vector<std::string> got(ids.begin() + 1, ids.begin() + 4);
    EXPECT_EQ(got, expected);
}

TEST_F(MessageStoreTest, LoadSizeLimit) {
    std::string body = message_json(guid(1), "1");
    // Padded with trailing spaces to exactly kMessageFileLimit bytes, which still loads; the next
    // file is one byte longer and is skipped whole, so the limit is inclusive.
    put("limit.json", body + std::string(kMessageFileLimit - body.size(), ' '));
    std::string over = message_json(guid(2), "2");
    put("over.json", over + std::string(kMessageFileLimit + 1 - over.size(), ' '));
    messages_load();
    ASSERT_EQ(g_app.message_count, 1);
    EXPECT_EQ(std::string(g_app.messages[0]->id), guid(1));
}

TEST_F(MessageStoreTest, HostileFilesAreSkippedOrDefused) {
    std::string folder = dir.path();
    // A text of 32767 characters loads in full (k6); one more character makes the whole file
    // rejected (s7) rather than cut.
    std::string text_ok(32767, 't'), text_big(32768, 't');
    auto with = [](const std::string& member, const std::string& value) {
        return "\"" + member + "\":" + value + ",";
    };
    // Skipped entirely.
    put("s1.json", message_json("../../../../../../etc/passwd", "1"));
    put("s2.json", message_json(guid(1) + "/..", "1"));
    put("s3.json", message_json(guid(1), "1", "", "../../" + std::string(58, 'b')));
    put("s4.json", message_json(guid(1), "1", "", std::string(64, 'B')));
    put("s5.json", message_json("{" + guid(1).substr(1, 35) + "}", "1"));
    put("s6.json", "{\"id\":\"" + guid(1) + "\",\"peer\":\"" + kPeer + "\",\"kind\":\"text\"}");
    put("s7.json", "{\"id\":\"" + guid(1) + "\",\"peer\":\"" + kPeer +
                       "\",\"kind\":\"text\",\"text\":\"" + text_big + "\"}");
    put("s8.json", message_json(guid(1), "1") + ",");
    put("s9.json", std::string("{\"id\":\"") + std::string(200000, 'A') + "\"}");
    put("s10.json", "\xFF\xFE{}");
    // Loaded, with the dangerous or oversized members emptied.
    put("k1.json", message_json(guid(11), "1", with("path", "\"/etc/shadow\"")));
    put("k2.json", message_json(guid(12), "2", with("path", "\"" + folder + "/sent/../../x\"")));
    put("k3.json", message_json(guid(13), "3", with("path", "\"" + folder + "/sent/f.bin\"")));
    put("k4.json", message_json(guid(14), "4", with("path", "\"" + folder + "x/sent/f\"")));
    // The oversized filename is emptied, and the huge unknown member is ignored without rejecting
    // the file.
    put("k5.json", message_json(guid(15), "5",
                                with("filename", "\"" + std::string(2000, 'f') + "\"") +
                                    with("junk", "\"" + std::string(200000, 'j') + "\"")));
    put("k6.json", "{\"id\":\"" + guid(16) + "\",\"peer\":\"" + kPeer +
                       "\",\"kind\":\"text\",\"text\":\"" + text_ok + "\",\"created\":\"6\"}");
    // A .tmp name, a non-.json name, a directory and a FIFO named .json are all ignored; if the
    // load opened the FIFO for reading, the test would hang.
    put("k1.json.tmp", message_json(guid(20), "1"));
    put("k1.txt", message_json(guid(21), "1"));
    mkdir((messages + "/dir.json").c_str(), 0700);
    mkfifo((messages + "/fifo.json").c_str(), 0600);

    messages_load();
    // Six items load, ordered by their created values 1 to 6, so each defused file still keeps its
    // place.
    ASSERT_EQ(g_app.message_count, 6);
    std::vector<std::string> expect_ids = {guid(11), guid(12), guid(13),
                                           guid(14), guid(15), guid(16)};
    EXPECT_EQ(loaded_ids(), expect_ids);
    EXPECT_STREQ(g_app.messages[0]->path, "");
    EXPECT_STREQ(g_app.messages[1]->path, "");
    EXPECT_EQ(std::string(g_app.messages[2]->path), folder + "/sent/f.bin");
    EXPECT_STREQ(g_app.messages[3]->path, "");
    EXPECT_STREQ(g_app.messages[4]->filename, "");
    EXPECT_EQ(strlen(g_app.messages[5]->text), 32767u);
}

TEST_F(MessageStoreTest, LoadStopsAtTenThousand) {
    // One file more than kMaxMessages: the load keeps kMaxMessages and still sorts them, though
    // which file is left out is not checked.
    for (int i = 0; i < kMaxMessages + 1; ++i) {
        put("m" + std::to_string(i) + ".json", message_json(guid(i), std::to_string(i)));
    }
    messages_load();
    EXPECT_EQ(g_app.message_count, kMaxMessages);
    for (int i = 1; i < g_app.message_count; ++i) {
        ASSERT_LE(g_app.messages[i - 1]->created, g_app.messages[i]->created);
    }
}

// The store held the application lock through every message file write and both its syncs, so
// each stored text stalled every other thread of the client (listener, outbox, commands).
TEST_F(MessageStoreTest, WritesSyncWithoutTheLock) {
    // Counting and lock checking are switched on only around the three store calls, so syncs made
    // during setup are not counted.
    sync_probe::syncs = 0;
    sync_probe::syncs_under_lock = 0;
    sync_probe::check_lock = true;
    // existed starts true so the test can see create_once set it to false for a new item.
    bool existed = true;
    MessageRecord* r = message_create(guid(1).c_str(), kPeer.c_str(), "text", "a", true);
    EXPECT_NE(message_create_once(guid(2).c_str(), kPeer.c_str(), "text", "b", false, &existed),
              nullptr);
    EXPECT_TRUE(message_save(r));
    sync_probe::check_lock = false;
    EXPECT_FALSE(existed);
    EXPECT_EQ(sync_probe::syncs, 6);  // file and folder, three times
    EXPECT_EQ(sync_probe::syncs_under_lock, 0);
    EXPECT_EQ(g_app.message_count, 2);
}

// While one copy of an item is being written, nothing of it is in the table, another create of
// it is refused at once, and copies that wait return "existed" only once it is in the table
// with its file in place.
TEST_F(MessageStoreTest, ConcurrentCopiesStoreOneItemOnceItIsOnDisk) {
    std::string id = guid(7);
    std::string file = messages + "/" + kPeer + "_" + id + ".json";
    MessageRecord* first_record = nullptr;
    bool first_existed = true;
    // HeldWrite runs the create on another thread and keeps its write from completing until
    // finish(), so the next lines run while the item is mid-write.
    sync_probe::HeldWrite first([&] {
        first_record =
            message_create_once(id.c_str(), kPeer.c_str(), "text", "held", false, &first_existed);
    });
    EXPECT_EQ(message_find(id.c_str(), kPeer.c_str()), nullptr);
    EXPECT_EQ(message_create(id.c_str(), kPeer.c_str(), "text", "copy", false), nullptr);
    // The refused plain create also added nothing; the count stays 0 until the held write is done.
    EXPECT_EQ(g_app.message_count, 0);

    struct Copy {
        MessageRecord* record = nullptr;
        bool existed = false;
        bool in_table = false;
        bool on_disk = false;
    };
    std::vector<Copy> copies(4);
    std::vector<std::thread> threads;
    for (Copy& c : copies) {
        // Each copy checks, right after create_once returns, whether the item is findable under
        // g_app.lock and whether its file exists. All must be true, so a waiting copy returns only
        // after both hold.
        threads.emplace_back([&c, &id, &file] {
            c.record =
                message_create_once(id.c_str(), kPeer.c_str(), "text", "copy", false, &c.existed);
            {
                AppLock g(g_app.lock);
                c.in_table = message_find(id.c_str(), kPeer.c_str()) != nullptr;
            }
            c.on_disk = access(file.c_str(), F_OK) == 0;
        });
    }
    // Give the copies time to reach the store while the first write is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    first.finish();
    for (auto& t : threads) t.join();

    // Only the first thread got a record, and its text "held" was not replaced by any copy.
    ASSERT_NE(first_record, nullptr);
    EXPECT_FALSE(first_existed);
    for (const Copy& c : copies) {
        EXPECT_EQ(c.record, nullptr);
        EXPECT_TRUE(c.existed);
        EXPECT_TRUE(c.in_table);
        EXPECT_TRUE(c.on_disk);
    }
    EXPECT_EQ(g_app.message_count, 1);
    EXPECT_STREQ(g_app.messages[0]->text, "held");
}

// An item created earlier whose write ends later still takes its place by created, and an item
// being written counts towards the 10000.
TEST_F(MessageStoreTest, SlowWriteKeepsTheOrderAndItsPlaceInTheTable) {
    // Leaves two free slots, one for the held create and one for the later create.
    for (int i = 0; i < kMaxMessages - 2; ++i) {
        auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        g_app.messages[g_app.message_count++] = r;
    }
    MessageRecord* early = nullptr;
    sync_probe::HeldWrite held(
        [&] { early = message_create(guid(1).c_str(), kPeer.c_str(), "text", "early", false); });
    // The sleep makes the later item's created time strictly greater, which the final comparison
    // checks.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    MessageRecord* later = message_create(guid(2).c_str(), kPeer.c_str(), "text", "later", false);
    ASSERT_NE(later, nullptr);
    // Refused even though message_count is still kMaxMessages - 1, because the held item's slot is
    // already reserved.
    EXPECT_EQ(message_create(guid(3).c_str(), kPeer.c_str(), "text", "one too many", false),
              nullptr);
    held.finish();
    ASSERT_NE(early, nullptr);
    ASSERT_EQ(g_app.message_count, kMaxMessages);
    // early ends before later in the table although it entered last, because its place follows
    // created.
    EXPECT_EQ(g_app.messages[kMaxMessages - 2], early);
    EXPECT_EQ(g_app.messages[kMaxMessages - 1], later);
    EXPECT_LT(early->created, later->created);
    EXPECT_EQ(message_find(guid(1).c_str(), kPeer.c_str()), early);
    EXPECT_EQ(message_find(guid(2).c_str(), kPeer.c_str()), later);
}

// A failed write leaves no item and no reservation behind: the same item stores once the folder
// is back.
TEST_F(MessageStoreTest, FailedCreateCanBeRepeated) {
    rmdir(messages.c_str());
    bool existed = true;
    EXPECT_EQ(message_create_once(guid(1).c_str(), kPeer.c_str(), "text", "x", false, &existed),
              nullptr);
    // A write failure gives null with existed false, unlike a duplicate, which gives null with
    // existed true.
    EXPECT_FALSE(existed);
    EXPECT_EQ(g_app.message_count, 0);
    mkdir(messages.c_str(), 0700);
    EXPECT_NE(message_create_once(guid(1).c_str(), kPeer.c_str(), "text", "x", false, &existed),
              nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(message_create_once(guid(1).c_str(), kPeer.c_str(), "text", "x", false, &existed),
              nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(g_app.message_count, 1);
}

// Saves of one item during a write of it are carried out by the writing thread after its own
// write, so the file ends with the latest state instead of whichever copy was renamed last.
TEST_F(MessageStoreTest, SavesOfOneItemDoNotOvertakeEachOther) {
    MessageRecord* r = message_create(guid(1).c_str(), kPeer.c_str(), "text", "x", true);
    ASSERT_NE(r, nullptr);
    std::string file = messages + "/" + kPeer + "_" + guid(1) + ".json";
    auto set_state = [r](const char* state) {
        AppLock g(g_app.lock);
        copy_text(r->state, sizeof r->state, state);
    };
    // Extracts the state value from the file; if the member is missing it returns the whole file,
    // so a failed check shows the content.
    auto saved_state = [&file] {
        std::string s = read_file_bytes(file);
        size_t at = s.find("\"state\":\"");
        // 9 is the length of "state":" including its quotes, so the value starts right after it.
        return at == std::string::npos ? s : s.substr(at + 9, s.find('"', at + 9) - at - 9);
    };

    set_state("first");
    bool unlocked_ok = false;
    // The held save took "first"; the save made after setting "second" must also report true, and
    // the file must end with "second".
    sync_probe::HeldWrite held([&] { unlocked_ok = message_save(r); });
    set_state("second");
    EXPECT_TRUE(message_save(r));
    held.finish();
    EXPECT_TRUE(unlocked_ok);
    EXPECT_EQ(saved_state(), "second");

    set_state("third");
    bool second_ok = false;
    std::thread later;
    {
        // Here a second save starts on its own thread while the first is held, and the state
        // changes once more before the release. The file must hold "fourth", and no temporary may
        // be left.
        sync_probe::HeldWrite again([&] { unlocked_ok = message_save(r); });
        later = std::thread([&] { second_ok = message_save(r); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        set_state("fourth");
        again.finish();
        later.join();
    }
    EXPECT_TRUE(unlocked_ok);
    EXPECT_TRUE(second_ok);
    EXPECT_EQ(saved_state(), "fourth");
    EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);
}

// Finding an item follows every way the table changes: items made here, a load that replaces
// every record, a table emptied and filled by hand (as tests do), and ids that differ only in
// case or peer.
TEST_F(MessageStoreTest, FindFollowsTheTable) {
    std::string other(64, 'c');
    // 300 items alternating between two peers: odd i belong to other, even i to kPeer.
    for (int i = 0; i < 300; ++i) {
        ASSERT_NE(
            message_create(guid(i).c_str(), (i % 2 ? other : kPeer).c_str(), "text", "x", false),
            nullptr);
    }
    auto all_found = [&] {
        for (int i = 0; i < g_app.message_count; ++i) {
            MessageRecord* r = g_app.messages[i];
            if (message_find(r->id, r->peer) != r) return false;
        }
        return true;
    };
    EXPECT_TRUE(all_found());
    EXPECT_EQ(message_find(guid(1).c_str(), kPeer.c_str()), nullptr);  // guid(1) is other's
    std::string lower = guid(10);                                      // 0000000A-...
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The lowercase form is not found, so lookup is case-sensitive as well.
    EXPECT_EQ(message_find(lower.c_str(), kPeer.c_str()), nullptr);

    messages_load();
    ASSERT_EQ(g_app.message_count, 300);
    EXPECT_TRUE(all_found());

    // As many records as before, so only what they are tells the table changed.
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
    for (int i = 0; i < 300; ++i) {
        auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        copy_text(r->id, sizeof r->id, guid(1000 + i).c_str());
        copy_text(r->peer, sizeof r->peer, kPeer.c_str());
        // text is a heap string, while id and peer are fixed fields filled with copy_text.
        r->text = strdup("by hand");
        g_app.messages[g_app.message_count++] = r;
    }
    EXPECT_TRUE(all_found());
    EXPECT_EQ(message_find(guid(0).c_str(), kPeer.c_str()), nullptr);
    // guid(0), stored before the reset, is free again, while guid(1000), added only by hand,
    // counts as taken.
    EXPECT_NE(message_create(guid(0).c_str(), kPeer.c_str(), "text", "again", false), nullptr);
    EXPECT_EQ(message_create(guid(1000).c_str(), kPeer.c_str(), "text", "taken", false), nullptr);
    EXPECT_TRUE(all_found());
}
