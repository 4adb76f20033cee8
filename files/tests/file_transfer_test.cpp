/*
 * Tests file transfer against a temporary data folder: hashing files, staging own files into
 * "sent", building display and received names, percent and progress posting, receiving into a
 * ".part" file, and starting a download. FilesTest points g_app at the temp folder and at a
 * RecordingSink, so statuses and refreshes posted by the code under test, on the test thread or on
 * a worker, can be asserted. SyncedFilesTest also replaces g_file_sync with probes that record
 * each sync together with what a per-test look function sees at that moment. This lets the tests
 * check the order of syncs against item creation or a rename. Records are reached through find,
 * which scans the store under g_app.lock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/testing/sync_probe.h"
#include "core/util.h"
#include "core/workers.h"
#include "files/download.h"
#include "files/download_progress.h"
#include "files/file_hash.h"
#include "files/file_names.h"
#include "files/file_sync.h"
#include "files/profile_photo.h"
#include "files/staging.h"
#include "storage/message_store.h"

namespace {

namespace fs = std::filesystem;

// A 64-character peer id that the store accepts; the "store refuses" case shows that a malformed
// one makes the item fail.
constexpr const char* kPeer = "1111111111111111111111111111111111111111111111111111111111111111";
// A message id in GUID form; received_file_name refuses ids that are not in this form, so the
// other test ids differ from this one only in their last digit.
constexpr const char* kId = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
// The expected hash of zero bytes, as the "empty" hashing case, the empty staged file and the
// empty received file all show.
constexpr const char* kEmptySha =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Seeded Mersenne Twister with each byte taken from the low 8 bits of one draw, so a given seed
// yields the same bytes on every run and a failing case repeats.
std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A sparse file of the given size (the size limits are tested without writing 100 MB).
void make_sparse(const std::string& path, off_t size) {
    // truncate extends the empty file with a hole, so it reads back as that many zero bytes
    // without that much data being written; this is why hex_of of a string of zeros is the
    // expected hash of "limit".
    write_file_bytes(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// 64 hex digits plus the terminator fill out[65].
std::string hex_of(const std::string& bytes) {
    char out[65];
    EXPECT_TRUE(sha256_hex(bytes.data(), bytes.size(), out));
    return out;
}

// Counts every entry, folders included; the staging tests use it to show that "sent" holds only
// the copies that became items.
size_t count_files(const std::string& folder) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        (void)e;
        ++n;
    }
    return n;
}

class FilesTest : public ::testing::Test {
  protected:
    // Each test starts from freshly initialised app state whose data folder is the temp dir, with
    // the three subfolders created because staging writes into "sent", receiving into "received"
    // and items into "messages"; main_window points at the sink so that posted statuses and
    // refreshes are recorded.
    void SetUp() override {
        app_state_init();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
        for (const char* sub : {"messages", "sent", "received"})
            fs::create_directory(dir.file(sub));
        g_app.main_window = &sink;
    }
    // Workers are waited for before the sink is detached and before the members dir and sink are
    // destroyed, so no worker still uses either.
    void TearDown() override {
        workers_wait_idle(20000);
        g_app.main_window = nullptr;
    }
    // Scans the store under g_app.lock and returns the matching record pointer, or null when no
    // item has that id.
    MessageRecord* find(const char* id) {
        AppLock g(g_app.lock);
        for (int i = 0; i < g_app.message_count; ++i) {
            if (strcmp(g_app.messages[i]->id, id) == 0) return g_app.messages[i];
        }
        return nullptr;
    }
    TempDir dir;
    RecordingSink sink;
};

// Stands in for the file syncs: notes each call together with what the test's look function
// sees at that moment, and fails the kinds of sync a case names.
struct SyncProbe {
    bool fail_file = false;
    bool fail_folder = false;
    std::function<std::string()> look;
    std::vector<std::string> calls;
};
// g_file_sync holds plain function pointers with no context argument, so the probes reach the
// current fixture's SyncProbe through this global.
SyncProbe* g_probe = nullptr;

// fstat's size shows how many bytes the synced file holds at the moment of the sync, for example
// "file of 100000 bytes" once the whole copy has been written; the return value lets a case make
// the sync fail.
bool probe_file(int fd) {
    struct stat st {};
    fstat(fd, &st);
    g_probe->calls.push_back("file of " + std::to_string(st.st_size) + " bytes; " +
                             g_probe->look());
    return !g_probe->fail_file;
}

// Names the folder by the last component of the path's parent, so a sync of the "sent" folder
// appears as "folder sent; ..." in the expected calls.
bool probe_folder(const char* path) {
    g_probe->calls.push_back("folder " + fs::path(path).parent_path().filename().string() + "; " +
                             g_probe->look());
    return !g_probe->fail_folder;
}

class SyncedFilesTest : public FilesTest {
  protected:
    // saved was copied from g_file_sync when the fixture was constructed, before SetUp swaps in
    // the probes, so TearDown can put the real operations back.
    void SetUp() override {
        FilesTest::SetUp();
        g_probe = &probe;
        g_file_sync = {probe_file, probe_folder};
    }
    // The base TearDown waits for workers first, so no worker calls a probe after the real
    // operations are restored and g_probe is cleared.
    void TearDown() override {
        FilesTest::TearDown();
        g_file_sync = saved;
        g_probe = nullptr;
    }
    SyncProbe probe;
    FileSyncOps saved = g_file_sync;
};

// ---------------------------------------------------------------------------------------------
// The file hash

TEST_F(FilesTest, FileSha256HashesWholeFilesUpToTheLimit) {
    // Three whole chunks plus five bytes, so the hash runs across chunk boundaries and ends on a
    // short chunk.
    std::string multi = random_bytes(3 * kFileChunkBytes + 5, 1);
    write_file_bytes(dir.file("empty"), "");
    write_file_bytes(dir.file("abc"), "abc");
    write_file_bytes(dir.file("multi"), multi);
    make_sparse(dir.file("limit"), kMaxFileBytes);
    make_sparse(dir.file("over"), kMaxFileBytes + 1);
    struct Case {
        const char* name;
        bool ok;
        std::string hash;
        uint64_t size;
    } cases[] = {
        {"empty", true, kEmptySha, 0},
        {"abc", true, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3},
        {"multi", true, hex_of(multi), multi.size()},
        {"limit", true, hex_of(std::string(kMaxFileBytes, '\0')), kMaxFileBytes},
        {"over", false, "", 0},
        {"missing", false, "", 0},
        {"messages", false, "", 0},  // a folder
    };
    // out starts as "x" and size as 7, so a failing case must itself clear the hash to "" and the
    // size to 0; an oversized file, a missing one and a folder each return false.
    for (const Case& c : cases) {
        char out[65] = "x";
        uint64_t size = 7;
        EXPECT_EQ(file_sha256(dir.file(c.name).c_str(), out, &size), c.ok) << c.name;
        EXPECT_EQ(out, c.hash) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Staging

TEST_F(FilesTest, StagingCopiesHashesAndRecordsAnOwnFileItem) {
    std::string bytes = random_bytes(100000, 2);
    write_file_bytes(dir.file("report.pdf"), bytes);
    ASSERT_TRUE(stage_file_now(kPeer, dir.file("report.pdf").c_str(), kId));

    MessageRecord* r = find(kId);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->kind, "file");
    EXPECT_STREQ(r->peer, kPeer);
    EXPECT_STREQ(r->state, "queued");
    EXPECT_EQ(r->mine, 1u);
    // Both text and filename are the last part of the source path; size and hash describe the
    // staged copy, which matches the source bytes.
    EXPECT_STREQ(r->text, "report.pdf");
    EXPECT_STREQ(r->filename, "report.pdf");
    EXPECT_EQ(r->size, bytes.size());
    EXPECT_EQ(r->hash, hex_of(bytes));
    // The copy lies in "sent" under a GUID name of its own and holds the same bytes.
    fs::path staged(r->path);
    EXPECT_EQ(staged.parent_path(), fs::path(dir.file("sent")));
    EXPECT_TRUE(is_guid_text(staged.filename().c_str()));
    EXPECT_EQ(read_file_bytes(r->path), bytes);
    // A successful staging posts at least one refresh and no status text.
    EXPECT_GE(sink.refresh_count(), 1);
    EXPECT_TRUE(sink.status_texts().empty());
}

TEST_F(FilesTest, StagingAcceptsExactlyTheLimitAndRefusesOneByteMore) {
    make_sparse(dir.file("limit.bin"), kMaxFileBytes);
    make_sparse(dir.file("over.bin"), kMaxFileBytes + 1);
    // A sparse file of exactly kMaxFileBytes is staged; the file one byte larger is refused below.
    ASSERT_TRUE(stage_file_now(kPeer, dir.file("limit.bin").c_str(), kId));
    ASSERT_NE(find(kId), nullptr);
    EXPECT_EQ(find(kId)->size, kMaxFileBytes);
    EXPECT_EQ(count_files(dir.file("sent")), 1u);

    const char* other = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FA";
    // A second id, so the refused attempt cannot be mistaken for the item staged above.
    EXPECT_FALSE(stage_file_now(kPeer, dir.file("over.bin").c_str(), other));
    EXPECT_EQ(find(other), nullptr);
    EXPECT_EQ(count_files(dir.file("sent")), 1u) << "the refused copy stayed behind";
    EXPECT_EQ(sink.status_texts(), std::vector<std::string>{"Could not stage file (limit 100 MB)"});
}

TEST_F(FilesTest, StagingFailuresLeaveNoCopy) {
    write_file_bytes(dir.file("a.txt"), "hello");
    struct Case {
        const char* what;
        std::string source;
        const char* peer;
        const char* status;
    } cases[] = {
        {"missing source", dir.file("nope"), kPeer, "Could not stage file (limit 100 MB)"},
        {"folder as source", dir.file("messages"), kPeer, "Could not stage file (limit 100 MB)"},
        // The store refuses the item (here: not a valid peer id).
        {"store refuses", dir.file("a.txt"), "not-a-peer", "Message storage full"},
    };
    // Statuses are cleared per case so that each case's single status can be matched; kId is
    // reused because no case creates an item.
    for (const Case& c : cases) {
        sink.statuses.clear();
        EXPECT_FALSE(stage_file_now(c.peer, c.source.c_str(), kId)) << c.what;
        EXPECT_EQ(count_files(dir.file("sent")), 0u) << c.what;
        EXPECT_EQ(find(kId), nullptr) << c.what;
        EXPECT_EQ(sink.status_texts(), std::vector<std::string>{c.status}) << c.what;
    }
}

TEST_F(FilesTest, StageFileRunsOnAWorkerUnderTheIdItReturns) {
    write_file_bytes(dir.file("empty.txt"), "");
    char id[40];
    // stage_file returns before the worker has finished, with id already holding the GUID the item
    // will get; find sees the item only after workers_wait_idle.
    ASSERT_TRUE(stage_file(kPeer, dir.file("empty.txt").c_str(), id));
    ASSERT_TRUE(is_guid_text(id));
    ASSERT_TRUE(workers_wait_idle(20000));
    MessageRecord* r = find(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size, 0u);
    EXPECT_STREQ(r->hash, kEmptySha);

    g_app.running = 0;  // shutting down: no worker starts, no id is handed out
    EXPECT_FALSE(stage_file(kPeer, dir.file("empty.txt").c_str(), id));
    // A refused start leaves id as the empty string.
    EXPECT_STREQ(id, "");
}

// The staged copy in "sent" was never synced, so after a power cut the queued offer could name
// an empty copy and every download of it failed.
TEST_F(SyncedFilesTest, StagingSyncsTheCopyAndItsFolderBeforeTheItemExists) {
    const std::string bytes = random_bytes(100000, 4);
    write_file_bytes(dir.file("photo.jpg"), bytes);
    const char* id = nullptr;
    // look captures id by reference, so each case's probe asks about that case's id; a sync made
    // before the item exists reports "no item".
    probe.look = [&] { return find(id) ? "item exists" : "no item"; };
    // The copy's sync sees all 100000 bytes and no item yet, and the folder sync also sees no
    // item, so both syncs come before the item is created.
    const std::string file_synced = "file of 100000 bytes; no item";
    const std::string folder_synced = "folder sent; no item";
    struct Case {
        const char* what;
        const char* id;
        bool fail_file;
        bool fail_folder;
        std::vector<std::string> calls;
    } cases[] = {
        {"copy sync fails", "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F1", true, false, {file_synced}},
        {"folder sync fails",
         "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F2",
         false,
         true,
         {file_synced, folder_synced}},
        {"both succeed",
         "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F3",
         false,
         false,
         {file_synced, folder_synced}},
    };
    // A failing copy sync stops before the folder sync, so that case expects one call; only when
    // both syncs succeed does an item exist and the copy remain in "sent".
    for (const Case& c : cases) {
        id = c.id;
        probe.fail_file = c.fail_file;
        probe.fail_folder = c.fail_folder;
        probe.calls.clear();
        sink.statuses.clear();
        bool ok = !c.fail_file && !c.fail_folder;
        EXPECT_EQ(stage_file_now(kPeer, dir.file("photo.jpg").c_str(), c.id), ok) << c.what;
        EXPECT_EQ(probe.calls, c.calls) << c.what;
        MessageRecord* r = find(c.id);
        EXPECT_EQ(r != nullptr, ok) << c.what;
        EXPECT_EQ(count_files(dir.file("sent")), ok ? 1u : 0u) << c.what;
        if (ok) {
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->state, "queued");
            EXPECT_EQ(read_file_bytes(r->path), bytes);
            EXPECT_TRUE(sink.status_texts().empty());
        } else {
            EXPECT_EQ(sink.status_texts(),
                      std::vector<std::string>{"Could not stage file (limit 100 MB)"})
                << c.what;
        }
    }
}

TEST(DisplayName, LastPartAsValidUtf8CutTo179Units) {
    std::string a200(200, 'a');
    std::string emoji100;
    for (int i = 0; i < 100; ++i) emoji100 += "\xF0\x9F\x98\x80";  // two UTF-16 units each
    // Each emoji is four UTF-8 bytes and two UTF-16 units, so 100 of them make 200 units; cut to
    // 179 units, 89 remain (178 units), because a 90th would need 180 and a pair is not split.
    std::string emoji89;
    for (int i = 0; i < 89; ++i) emoji89 += "\xF0\x9F\x98\x80";
    // text keeps the whole last path part while filename is cut; each byte of an invalid sequence
    // becomes one replacement character, and an overlong form is not read as the character it
    // encodes.
    struct Case {
        std::string path, text, filename;
    } cases[] = {
        {"/home/u/report.pdf", "report.pdf", "report.pdf"},
        {"plain", "plain", "plain"},
        {"/x/\xFF\xFE.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt", "\xEF\xBF\xBD\xEF\xBF\xBD.txt"},
        {"/x/caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"/x/\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong '/'
        {"/x/" + a200, a200, std::string(179, 'a')},
        {"/x/" + emoji100, emoji100, emoji89},
    };
    for (const Case& c : cases) {
        char text[768], filename[768];
        display_name_of_path(c.path.c_str(), text, filename);
        EXPECT_EQ(text, c.text) << c.path;
        EXPECT_EQ(filename, c.filename) << c.path;
    }
}

// ---------------------------------------------------------------------------------------------
// Received file names

TEST(ReceivedName, HostileNamesStayOneComponentInsideReceived) {
    // "received/" (9 bytes), the 36-character id and "_" take 46 bytes, leaving 203 of the 249; 67
    // three-byte characters use 201 bytes, and a 68th would need 204.
    const std::string prefix = std::string("received/") + kId + "_";
    std::string cjk179;
    for (int i = 0; i < 179; ++i) cjk179 += "\xE6\x97\xA5";  // 3 bytes, 1 unit each
    std::string cjk67;
    for (int i = 0; i < 67; ++i) cjk67 += "\xE6\x97\xA5";
    struct Case {
        std::string name, expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../x", ".._.._x"},
        {"/etc/passwd", "_etc_passwd"},
        {"a\\b", "a_b"},
        {"..", "attachment"},
        {"a:b|c?d*e<f>g\"h", "a_b_c_d_e_f_g_h"},
        {"tab\there\nline", "tab_here_line"},
        {"", "attachment"},
        {"\xFF\xFE", "attachment"},             // not UTF-8
        {"ok\xC3", "attachment"},               // cut sequence
        {std::string(200, 'a'), "attachment"},  // more than 179 units
        {std::string(179, 'a'), std::string(179, 'a')},
        {cjk179, cjk67},  // 179 units but 537 bytes: cut at a character to 249 bytes in all
    };
    for (const Case& c : cases) {
        char out[256];
        ASSERT_TRUE(received_file_name(kId, c.name.c_str(), out, sizeof out)) << c.name;
        EXPECT_EQ(out, prefix + c.expected) << c.name;
        std::string got(out);
        EXPECT_LE(got.size(), 249u);
        // No '/' after the prefix: the name stays one path component inside "received", whatever
        // the offered name contained.
        EXPECT_EQ(got.find('/', strlen("received/")), std::string::npos) << got;
        EXPECT_GE(utf16_length(out), 0) << "cut inside a character: " << got;
    }
}

// A saved name that the desktop reads otherwise than the user: trailing dots and spaces open
// "setup.exe." as setup.exe, bidirectional controls show "fdp.exe" reversed, and a cut at the
// length limit dropped the extension the user saw.
TEST(ReceivedName, SavedNameIsTheNameTheDesktopReads) {
    const std::string prefix = std::string("received/") + kId + "_";
    std::string cyrillic110;  // 2 bytes and 1 unit each: 224 bytes with ".pdf", 114 units
    for (int i = 0; i < 110; ++i) cyrillic110 += "\xD0\x96";
    // The room after the 46-byte prefix is 203 bytes. For cyrillic110 plus ".pdf" (224 bytes), the
    // 4-byte extension is kept and 99 two-byte letters (198 bytes) fill the rest, 202 in all. For
    // "a." plus 110 letters the extension is too long to keep, so the name is cut whole at 2 + 200
    // = 202 bytes.
    std::string cyrillic99;
    for (int i = 0; i < 99; ++i) cyrillic99 += "\xD0\x96";
    std::string cyrillic100;
    for (int i = 0; i < 100; ++i) cyrillic100 += "\xD0\x96";
    // Bidirectional control characters, each dropped from the saved name; the "name." case shows
    // they are removed before trailing dots and spaces are trimmed, and a name of only controls
    // and a dot becomes "attachment".
    const std::string rlo = "\xE2\x80\xAE", lri = "\xE2\x81\xA6", pdi = "\xE2\x81\xA9";
    const std::string lrm = "\xE2\x80\x8E", rlm = "\xE2\x80\x8F", alm = "\xD8\x9C";
    struct Case {
        std::string name, saved;
    } cases[] = {
        {"setup.exe.", "setup.exe"},
        {"setup.exe ", "setup.exe"},
        {"setup.exe . .", "setup.exe"},
        {"Setup", "Setup"},
        {"photo.jpg", "photo.jpg"},
        // Shown as "invoice.pdf", saved as what it is.
        {rlo + "fdp.eciovni", "fdp.eciovni"},
        {"invoice" + rlo + "fdp.exe", "invoicefdp.exe"},
        {"a" + lri + "b" + pdi + "c" + lrm + rlm + alm + ".txt", "abc.txt"},
        {"name." + lrm, "name"},  // a control does not hide a trailing dot
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x81\xA7\xE2\x81\xA8.", "attachment"},
        {"...", "attachment"},
        {" ", "attachment"},
        {"a. b", "a. b"},
        // Over 179 units the offer's name is "attachment" already.
        {std::string(230, 'A') + ".pdf", "attachment"},
        // Cut to length: the extension stays.
        {cyrillic110 + ".pdf", cyrillic99 + ".pdf"},
        // An extension longer than the room is cut like any name.
        {"a." + cyrillic110, "a." + cyrillic100},
    };
    for (const Case& c : cases) {
        char out[256];
        ASSERT_TRUE(received_file_name(kId, c.name.c_str(), out, sizeof out)) << c.name;
        EXPECT_EQ(out, prefix + c.saved) << c.name;
        EXPECT_LE(std::string(out).size(), 249u);
    }
}

TEST(ReceivedName, RefusesIdsThatAreNotGuids) {
    // out starts as "x" so each refusal must clear it to "".
    char out[256] = "x";
    for (const char* id : {"", "../../../../../../../../../../../etc/x", "{0A1B2C3D-4E5F}",
                           "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F"}) {
        EXPECT_FALSE(received_file_name(id, "a.txt", out, sizeof out)) << id;
        EXPECT_STREQ(out, "");
    }
    // "received/<id>_a.txt" is 52 bytes and would fit in 100, so this refusal comes from the
    // buffer size alone.
    EXPECT_FALSE(received_file_name(kId, "a.txt", out, 100)) << "too small a buffer";
}

// ---------------------------------------------------------------------------------------------
// Progress

TEST(Progress, PercentIsExactAboveThe32BitProductLimit) {
    // received * 100 leaves 32 bits above 42949672 bytes.
    struct Case {
        uint64_t received, size;
        uint32_t percent;
    } cases[] = {
        {0, 100, 0},
        {1, 100, 1},
        {0, 0, 100},
        {42949672, 42949672, 100},
        {42949673, 85899346, 50},
        {42949673, 42949673 * 2 + 1, 49},
        {104857599, 104857600, 99},
        {104857600, 104857600, 100},
        {1048576, 104857600, 1},
    };
    // 42949672 is the largest count whose product with 100 fits in 32 bits. 42949673 of 85899346
    // is exactly half, giving 50, while one byte more in the size puts it just under half, which
    // floors to 49. 0 of 0 counts as 100, and 104857599 of 104857600 is 99, not rounded up.
    for (const Case& c : cases) {
        EXPECT_EQ(progress_percent(c.received, c.size), c.percent)
            << c.received << " of " << c.size;
    }
}

TEST_F(FilesTest, ProgressNeverGoesDownAndRefreshesAreCoalesced) {
    MessageRecord* r = message_create(kId, kPeer, "file", "big.bin", false);
    ASSERT_NE(r, nullptr);
    // Sizes at the limit, one byte under it, and just over the 32-bit product limit, each run with
    // a fresh DownloadProgress tied to r.
    for (uint64_t size :
         {uint64_t{kMaxFileBytes}, uint64_t{kMaxFileBytes} - 1, uint64_t{42949673}}) {
        DownloadProgress progress;
        progress.record = r;
        int before = sink.refresh_count();
        int last = -1;
        int changes = 0;
        std::string previous;
        // The clock starts well above zero and advances one millisecond per chunk, so elapsed_ms
        // below equals the number of chunks.
        uint64_t now = 1000000;
        uint64_t received = 0;
        while (received < size) {
            received += std::min<uint64_t>(kFileChunkBytes, size - received);
            now += 1;  // a piece a millisecond: 3200 pieces in 3.2 seconds
            download_progress_update(&progress, received, size, now);
            int percent = -1;
            // The state must read "receiving N%" after every chunk and N must not drop; changes
            // counts distinct states, at most 101 for 0 through 100.
            ASSERT_EQ(sscanf(r->state, "receiving %d%%", &percent), 1) << r->state;
            ASSERT_GE(percent, last) << "went down at " << received;
            if (r->state != previous) ++changes;
            previous = r->state;
            last = percent;
        }
        EXPECT_STREQ(r->state, "receiving 100%");
        EXPECT_LE(changes, 101);
        int refreshes = sink.refresh_count() - before;
        // At most one refresh per 100 ms of the run plus the one for 100 percent (33 for the
        // 3200 pieces of 100 MB), yet the view still follows along.
        const uint64_t elapsed_ms = (size + kFileChunkBytes - 1) / kFileChunkBytes;
        EXPECT_LE(refreshes, static_cast<int>(elapsed_ms / kProgressPostMs) + 2) << size;
        // The lower bound, half the posting rate, shows refreshes keep arriving during the run
        // rather than only at the end.
        EXPECT_GE(refreshes, static_cast<int>(elapsed_ms / (2 * kProgressPostMs))) << size;
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving into the ".part" file

class BufferSource : public ByteSource {
  public:
    explicit BufferSource(std::string bytes, size_t fail_at = SIZE_MAX)
        : bytes_(std::move(bytes)), fail_at_(fail_at) {}
    bool recv_exact(void* buffer, size_t count) override {
        // A read fails when it would run past the stored bytes or past fail_at, so fail_at acts as
        // the point where the connection drops; a failed read consumes nothing.
        if (offset_ + count > bytes_.size() || offset_ + count > fail_at_) return false;
        memcpy(buffer, bytes_.data() + offset_, count);
        offset_ += count;
        return true;
    }

  private:
    std::string bytes_;
    size_t fail_at_;
    size_t offset_ = 0;
};

struct Seen {
    std::vector<uint64_t> received;
};
// Progress callback for receive_file: context is the case's Seen, and the total is ignored.
void record_progress(void* context, uint64_t received, uint64_t) {
    static_cast<Seen*>(context)->received.push_back(received);
}

TEST_F(FilesTest, ReceiveKeepsOnlyAVerifiedFile) {
    // Two chunks and 100 bytes; bad flips one bit in the middle and keeps the size, so only the
    // hash check can reject it.
    const std::string good = random_bytes(2 * kFileChunkBytes + 100, 3);
    std::string bad = good;
    bad[good.size() / 2] ^= 1;
    const std::string part = dir.file("received/x.part");
    const std::string final_path = dir.file("received/x");
    struct Case {
        const char* what;
        std::string sent;
        size_t fail_at;
        std::string hash;
        uint32_t size;
        bool running;
        bool ok;
    } cases[] = {
        {"verified", good, SIZE_MAX, hex_of(good), static_cast<uint32_t>(good.size()), true, true},
        {"empty file", "", SIZE_MAX, kEmptySha, 0, true, true},
        {"one byte flipped", bad, SIZE_MAX, hex_of(good), static_cast<uint32_t>(good.size()), true,
         false},
        {"connection lost", good, kFileChunkBytes + 1, hex_of(good),
         static_cast<uint32_t>(good.size()), true, false},
        {"client stopping", good, SIZE_MAX, hex_of(good), static_cast<uint32_t>(good.size()), false,
         false},
    };
    for (const Case& c : cases) {
        // final_path holds an older file before each case, so a failed receive must leave it
        // untouched and a verified one replace it; the "client stopping" case runs with
        // g_app.running at 0 and the lost-connection case fails just past one chunk.
        write_file_bytes(final_path, "older verified file");
        g_app.running = c.running ? 1 : 0;
        BufferSource source(c.sent, c.fail_at);
        Seen seen;
        EXPECT_EQ(receive_file(source, part.c_str(), final_path.c_str(), c.size, c.hash.c_str(),
                               record_progress, &seen),
                  c.ok)
            << c.what;
        EXPECT_FALSE(fs::exists(part)) << c.what << ": the .part file stayed";
        EXPECT_EQ(read_file_bytes(final_path), c.ok ? c.sent : "older verified file") << c.what;
        // Reported counts rise strictly, and a successful non-empty receive ends at the full size.
        for (size_t i = 1; i < seen.received.size(); ++i) {
            EXPECT_GT(seen.received[i], seen.received[i - 1]) << c.what;
        }
        if (c.ok && c.size) {
            EXPECT_EQ(seen.received.back(), c.size) << c.what;
        }
    }
    // Restores running for the rest of the fixture.
    g_app.running = 1;
}

// A received file was renamed into place and recorded as downloaded without any sync, so after a
// power cut a "downloaded" item could name an empty or short file.
TEST_F(SyncedFilesTest, ReceiveSyncsTheDataBeforeTheRenameAndTheFolderAfterIt) {
    const std::string bytes = random_bytes(kFileChunkBytes + 7, 5);
    const std::string part = dir.file("received/x.part");
    const std::string final_path = dir.file("received/x");
    // look tells whether final_path already holds the new bytes: the data sync must see the old
    // file while the full .part is synced, and the folder sync must see the new one, so the data
    // is synced before the rename and the folder after it.
    probe.look = [&] { return read_file_bytes(final_path) == bytes ? "new file" : "old file"; };
    const std::string data_synced = "file of " + std::to_string(bytes.size()) + " bytes; old file";
    const std::string folder_synced = "folder received; new file";
    struct Case {
        const char* what;
        bool fail_file;
        bool fail_folder;
        std::vector<std::string> calls;
        bool final_exists;
        std::string final_bytes;
    } cases[] = {
        {"both succeed", false, false, {data_synced, folder_synced}, true, bytes},
        // Nothing was renamed: the older file stays.
        {"data sync fails", true, false, {data_synced}, true, "older verified file"},
        // The renamed file may not survive, and no item will name it.
        {"folder sync fails", false, true, {data_synced, folder_synced}, false, ""},
    };
    // A data sync failure leaves no folder sync and keeps the older file; a folder sync failure
    // removes the final path, and both return false.
    for (const Case& c : cases) {
        write_file_bytes(final_path, "older verified file");
        probe.fail_file = c.fail_file;
        probe.fail_folder = c.fail_folder;
        probe.calls.clear();
        BufferSource source(bytes, SIZE_MAX);
        EXPECT_EQ(receive_file(source, part.c_str(), final_path.c_str(),
                               static_cast<uint32_t>(bytes.size()), hex_of(bytes).c_str(), nullptr,
                               nullptr),
                  !c.fail_file && !c.fail_folder)
            << c.what;
        EXPECT_EQ(probe.calls, c.calls) << c.what;
        EXPECT_FALSE(fs::exists(part)) << c.what;
        EXPECT_EQ(fs::exists(final_path), c.final_exists) << c.what;
        if (c.final_exists) {
            EXPECT_EQ(read_file_bytes(final_path), c.final_bytes) << c.what;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Starting a download

TEST_F(FilesTest, DownloadStartsOnceAndAFailureAsksForARetry) {
    // An incoming offer, an own file item and a text item; only the offer may start a download.
    MessageRecord* offer = message_create(kId, kPeer, "file", "x.bin", false);
    MessageRecord* own =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FB", kPeer, "file", "y.bin", true);
    MessageRecord* text =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FC", kPeer, "text", "hi", false);
    ASSERT_TRUE(offer && own && text);
    {
        // The offer's size, hash and state are set under the lock, since a record's fields are
        // shared with the download worker.
        AppLock g(g_app.lock);
        offer->size = 5;
        copy_text(offer->hash, sizeof offer->hash, kEmptySha);
        copy_text(offer->state, sizeof offer->state, "offered");
    }
    EXPECT_FALSE(start_download(own));
    EXPECT_FALSE(start_download(text));
    {
        // The worker needs the lock to begin, so the second press finds the first one running.
        AppLock g(g_app.lock);
        EXPECT_TRUE(start_download_locked(offer));
        // busy is set as soon as the start succeeds, which is what makes the second call fail.
        EXPECT_EQ(offer->busy, 1u);
        EXPECT_FALSE(start_download_locked(offer));
    }
    ASSERT_TRUE(workers_wait_idle(20000));
    // The sender is not a known contact: the attempt fails and asks for a retry.
    EXPECT_EQ(offer->busy, 0u);
    EXPECT_STREQ(offer->state, "retry download");
    EXPECT_EQ(
        sink.status_texts(),
        std::vector<std::string>{"File download failed; press Retry download in the message"});
    EXPECT_EQ(count_files(dir.file("received")), 0u);
    // The item's file is messages/<peer>_<id>.json, and the failure's state is written there as
    // well as into the record.
    EXPECT_NE(read_file_bytes(dir.file(std::string("messages/") + kPeer + "_" + kId + ".json"))
                  .find("\"state\":\"retry download\""),
              std::string::npos);

    g_app.running = 0;  // no worker can start: busy must not stay set
    EXPECT_FALSE(start_download(offer));
    EXPECT_EQ(offer->busy, 0u);
}

// Staging stored its item, and a download's end its state, with the file written and synced
// while holding the application lock; so did the own photo's settings save.
TEST_F(FilesTest, FileItemsAndPhotoSettingsAreWrittenWithoutTheLock) {
    write_file_bytes(dir.file("report.pdf"), random_bytes(1000, 3));
    write_file_bytes(dir.file("settings.ini"), "[settings]\nname=me\n");
    MessageRecord* offer = message_create(kId, kPeer, "file", "x.bin", false);
    ASSERT_NE(offer, nullptr);
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"staging",
         [this] {
             stage_file_now(kPeer, dir.file("report.pdf").c_str(),
                            "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8FD");
         }},
        {"a download's end",
         [offer] {
             // The sender is not a known contact: the download ends at once, as a failure.
             start_download(offer);
             workers_wait_idle(20000);
         }},
        {"forgetting the own photo", [] { remove_own_photo(); }},
    };
    for (const Step& step : steps) {
        // count_syncs runs the step and counts all syncs and those made while g_app.lock is held;
        // a step with no sync would pass the lock check without testing it, hence syncs > 0.
        sync_probe::SyncCount count = sync_probe::count_syncs(step.run);
        EXPECT_GT(count.syncs, 0) << step.what;
        EXPECT_EQ(count.under_lock, 0) << step.what;
    }
}

}  // namespace
