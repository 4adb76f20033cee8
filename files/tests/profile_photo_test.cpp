/*
 * Tests the profile picture code: setting and removing the own picture, answering a "profile"
 * request, checking a fetched reply before keeping its picture, and deciding when to fetch a
 * peer's picture. Each fixture test first calls app_state_init, then points the data folder at a
 * fresh temporary directory, writes a settings.ini there and makes a RecordingSink the main window
 * so refreshes can be counted. TearDown waits for worker threads before the directory and sink are
 * destroyed. The helpers build bitmaps, real avatar JPEGs made with image_encode_avatar, and peers
 * without an address.
 */
#include "files/profile_photo.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/json.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "core/workers.h"
#include "files/file_commands.h"
#include "files/image_codec.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPeer = "2222222222222222222222222222222222222222222222222222222222222222";

// Holds 64 hex digits plus the terminator; a failed hash is recorded as a test failure rather than
// aborting.
std::string hex_of(const std::string& bytes) {
    char out[65];
    EXPECT_TRUE(sha256_hex(bytes.data(), bytes.size(), out));
    return out;
}

// Writes the low byte first, as bitmap headers need: 0x00000036 becomes 36 00 00 00.
void put32(std::string* s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s->push_back(static_cast<char>(v >> (8 * i)));
}

// An uncompressed 24-bit bitmap, bottom-up; noise makes a JPEG that does not compress.
std::string make_bmp(int w, int h, bool noise) {
    // Rows are padded to a multiple of 4 bytes: width 5 gives 15 + 3 = 18, masked down to 16.
    uint32_t row = static_cast<uint32_t>((w * 3 + 3) & ~3);
    std::string s = "BM";
    // File size is the 54-byte header plus all rows: 640 x 480 gives 1920 * 480 + 54 = 921654.
    put32(&s, 54 + row * static_cast<uint32_t>(h));
    put32(&s, 0);
    put32(&s, 54);
    put32(&s, 40);
    put32(&s, static_cast<uint32_t>(w));
    // A positive height means rows are stored bottom-up.
    put32(&s, static_cast<uint32_t>(h));
    s += std::string("\x01\x00\x18\x00", 4);
    for (int i = 0; i < 6; ++i) put32(&s, 0);
    // A fixed seed makes the noise picture identical on every run.
    std::mt19937 rng(7);
    for (int y = 0; y < h; ++y) {
        std::string line(row, '\0');
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                // Without noise each channel is a gradient of x and y; the row's padding bytes
                // stay zero.
                line[static_cast<size_t>(x * 3 + c)] =
                    static_cast<char>(noise ? rng() : (x * (c + 1) + y) & 0xFF);
            }
        }
        s += line;
    }
    return s;
}

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
        write_file_bytes(dir.file("settings.ini"), "[settings]\nname=me\n");
        g_app.main_window = &sink;
    }
    void TearDown() override {
        // Runs before the members are destroyed, so no worker still touches the folder or the
        // sink.
        workers_wait_idle(20000);
        g_app.main_window = nullptr;
    }
    std::string avatar_path(const std::string& hash) { return dir.file("avatar_" + hash + ".jpg"); }
    // A real 256 x 256 picture as set_own_photo makes it.
    std::string make_avatar_jpeg() {
        write_file_bytes(dir.file("src.bmp"), make_bmp(640, 480, false));
        EXPECT_TRUE(image_encode_avatar(dir.file("src.bmp").c_str(), dir.file("pic.jpg").c_str()));
        std::string jpeg = read_file_bytes(dir.file("pic.jpg"));
        fs::remove(dir.file("pic.jpg"));
        return jpeg;
    }
    int add_peer(const char* id) {
        AppLock g(g_app.lock);
        // Appends under the lock, since workers read the peer table concurrently.
        int i = g_app.peer_count++;
        copy_text(g_app.peers[i].id, 65, id);
        // No address: a fetch fails before it could dial anything outside the test.
        g_app.peers[i].ip[0] = '\0';
        return i;
    }
    TempDir dir;
    RecordingSink sink;
};

// ---------------------------------------------------------------------------------------------
// The own picture

TEST_F(ProfileTest, SetOwnPhotoStoresTheSquareUnderItsHash) {
    write_file_bytes(dir.file("wide.bmp"), make_bmp(640, 480, false));
    // The source is 640 x 480, so the stored picture being 256 x 256 shows it was made square.
    ASSERT_TRUE(set_own_photo(dir.file("wide.bmp").c_str()));
    std::string hash = g_app.own_avatar;
    ASSERT_TRUE(is_hex_id(hash.c_str(), 64));
    std::string jpeg = read_file_bytes(avatar_path(hash));
    // The file name's hash must be the SHA-256 of the file's own bytes.
    EXPECT_EQ(hex_of(jpeg), hash);
    EXPECT_LE(jpeg.size(), kAvatarMaxBytes);
    DecodedImage img;
    ASSERT_TRUE(image_decode(avatar_path(hash).c_str(), &img));
    EXPECT_EQ(img.width, 256);
    EXPECT_EQ(img.height, 256);
    // The temporary file used while storing must not remain.
    EXPECT_FALSE(fs::exists(dir.file("avatar-new.jpg")));
    EXPECT_NE(read_file_bytes(dir.file("settings.ini")).find("avatar=" + hash), std::string::npos);
    EXPECT_GE(sink.refresh_count(), 1);
}

TEST_F(ProfileTest, AFailedPhotoKeepsThePreviousOne) {
    write_file_bytes(dir.file("good.bmp"), make_bmp(300, 300, false));
    ASSERT_TRUE(set_own_photo(dir.file("good.bmp").c_str()));
    const std::string before = g_app.own_avatar;
    // Noise does not compress: its JPEG comes out far above 40000 bytes.
    write_file_bytes(dir.file("noise.bmp"), make_bmp(256, 256, true));
    write_file_bytes(dir.file("broken.bmp"), "BM not an image");
    // Three ways to fail: a JPEG too large after encoding, a file that does not decode, and a file
    // that does not exist.
    for (const char* name : {"noise.bmp", "broken.bmp", "missing.png"}) {
        EXPECT_FALSE(set_own_photo(dir.file(name).c_str())) << name;
        EXPECT_EQ(before, g_app.own_avatar) << name;
        EXPECT_FALSE(fs::exists(dir.file("avatar-new.jpg"))) << name;
        EXPECT_TRUE(fs::exists(avatar_path(before))) << name;
    }
    // Removing clears the own hash and writes an empty avatar= line, but leaves the picture file
    // on disk.
    remove_own_photo();
    EXPECT_STREQ(g_app.own_avatar, "");
    EXPECT_NE(read_file_bytes(dir.file("settings.ini")).find("avatar=\n"), std::string::npos);
    EXPECT_TRUE(fs::exists(avatar_path(before))) << "older pictures are kept";
}

// The command answers are the lines the scripts parse: their bytes stay as they are.
TEST_F(ProfileTest, PhotoCommandsAnswerOneLine) {
    write_file_bytes(dir.file("good.bmp"), make_bmp(300, 300, false));
    std::string out;
    ASSERT_TRUE(command_set_photo(dir.file("good.bmp").c_str(), &out));
    EXPECT_EQ(out, std::string("{\"ok\":true,\"avatar\":\"") + g_app.own_avatar + "\"}\n");
    out.clear();
    ASSERT_TRUE(command_remove_photo(&out));
    EXPECT_EQ(out, "{\"ok\":true}\n");
    // A relative path is refused, and the error is plain text without a newline.
    EXPECT_FALSE(command_set_photo("good.bmp", &out));
    EXPECT_EQ(out, "IMAGE-PATH must be an absolute path");
}

// ---------------------------------------------------------------------------------------------
// Answering "profile"

TEST_F(ProfileTest, ReplySendsThePictureOnlyToWhoeverLacksIt) {
    const std::string jpeg = make_avatar_jpeg();
    const std::string hash = hex_of(jpeg);
    const std::string other(64, 'a');
    // The reply is heap text the caller frees; a null result becomes "(null)" so a mismatch shows
    // clearly.
    auto reply = [](const char* known) {
        char* text = build_profile_reply(known);
        std::string s = text ? text : "(null)";
        free(text);
        return s;
    };
    // With no own picture the hash is empty whatever the requester already knows.
    EXPECT_EQ(reply(""), "{\"ok\":true,\"hash\":\"\"}") << "no own picture";
    EXPECT_EQ(reply(other.c_str()), "{\"ok\":true,\"hash\":\"\"}");

    copy_text(g_app.own_avatar, 65, hash.c_str());
    // A hash without its file gives an error rather than an empty answer.
    EXPECT_EQ(reply(other.c_str()), "{\"ok\":false,\"error\":\"Profile missing\"}")
        << "file missing";
    write_file_bytes(avatar_path(hash), jpeg);
    // A requester that already holds this hash gets the hash only, without image bytes.
    EXPECT_EQ(reply(hash.c_str()), "{\"ok\":true,\"hash\":\"" + hash + "\"}");
    const std::string full =
        "{\"ok\":true,\"hash\":\"" + hash + "\",\"image\":\"" + base64_text(jpeg) + "\"}";
    EXPECT_EQ(reply(""), full);
    EXPECT_EQ(reply(other.c_str()), full);
    // The largest possible reply: Base64 of 40000 bytes is 4 * 13334 = 53336 characters, plus 96
    // for the JSON framing and the 64-digit hash, gives 53432.
    EXPECT_LE(full.size(), 53432u);

    write_file_bytes(avatar_path(hash), std::string(kAvatarMaxBytes + 1, 'x'));
    // A file above the size limit is treated like a missing one.
    EXPECT_EQ(reply(""), "{\"ok\":false,\"error\":\"Profile missing\"}") << "oversized file";
}

// ---------------------------------------------------------------------------------------------
// Checking a fetched picture

TEST_F(ProfileTest, OnlyAVerified256SquarePictureIsKept) {
    const std::string jpeg = make_avatar_jpeg();
    const std::string hash = hex_of(jpeg);
    std::string flipped = jpeg;
    // Flipping one bit keeps the length but changes the SHA-256.
    flipped[flipped.size() / 2] ^= 1;
    // A valid image of the wrong size, so only the 256 x 256 check rejects it.
    const std::string small_bmp = make_bmp(128, 128, false);
    const std::string big(kAvatarMaxBytes + 1, 'j');
    auto with_image = [](const std::string& h, const std::string& bytes) {
        return "{\"ok\":true,\"hash\":\"" + h + "\",\"image\":\"" + base64_text(bytes) + "\"}";
    };
    // Same value as the real hash; only lower-case digits are accepted.
    std::string upper = hash;
    for (auto& c : upper) c = static_cast<char>(toupper(c));
    struct Case {
        const char* what;
        std::string reply;
        std::string file_hash;  // the file that must exist afterwards (empty: none)
        bool ok;
        // What accept_profile_reply must write into its output; empty means it clears it.
        std::string accepted;
    } cases[] = {
        {"picture", with_image(hash, jpeg), hash, true, hash},
        {"no picture at the peer", "{\"ok\":true,\"hash\":\"\"}", "", true, ""},
        {"bytes differ from hash", with_image(hash, flipped), "", false, ""},
        {"hash of other bytes", with_image(hex_of(flipped), jpeg), "", false, ""},
        {"not 256 x 256", with_image(hex_of(small_bmp), small_bmp), "", false, ""},
        {"above 40000 bytes", with_image(hex_of(big), big), "", false, ""},
        {"not an image", with_image(hex_of("hello"), "hello"), "", false, ""},
        {"upper-case hash", with_image(upper, jpeg), "", false, ""},
        {"short hash", with_image(hash.substr(1), jpeg), "", false, ""},
        {"hash without image", "{\"ok\":true,\"hash\":\"" + hash + "\"}", "", false, ""},
        {"not Base64", "{\"ok\":true,\"hash\":\"" + hash + "\",\"image\":\"@@@@\"}", "", false, ""},
        {"no hash", "{\"ok\":true}", "", false, ""},
        {"not JSON", "{\"ok\":true,\"hash\":", "", false, ""},
    };
    for (const Case& c : cases) {
        // Avatar files from the previous case are removed so only this case's result is counted.
        for (const auto& e : fs::directory_iterator(dir.path())) {
            if (e.path().filename().string().rfind("avatar_", 0) == 0) fs::remove(e.path());
        }
        // Pre-filled so the test proves the output is written even when the reply is rejected.
        char accepted[65] = "x";
        EXPECT_EQ(accept_profile_reply(c.reply.c_str(), accepted), c.ok) << c.what;
        EXPECT_EQ(accepted, c.accepted) << c.what;
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            std::string n = e.path().filename().string();
            if (n.rfind("avatar_", 0) == 0) left.push_back(n);
        }
        if (c.file_hash.empty()) {
            // The streamed left[0] is only evaluated when the expectation fails, that is when left
            // is not empty.
            EXPECT_TRUE(left.empty()) << c.what << ": " << left[0];
        } else {
            EXPECT_EQ(left, std::vector<std::string>{"avatar_" + c.file_hash + ".jpg"}) << c.what;
            EXPECT_EQ(read_file_bytes(avatar_path(c.file_hash)), jpeg) << c.what;
        }
    }
    // A picture held already is accepted as it is, without an image in the reply.
    write_file_bytes(avatar_path(hash), jpeg);
    char accepted[65];
    EXPECT_TRUE(
        accept_profile_reply(("{\"ok\":true,\"hash\":\"" + hash + "\"}").c_str(), accepted));
    EXPECT_EQ(accepted, hash);
}

// ---------------------------------------------------------------------------------------------
// When to fetch

TEST(ProfileFetchDue, Rules) {
    // profile_fetch_due is a pure check of one peer, so no fixture is needed.
    const std::string h1(64, '1'), h2(64, '2');
    const uint64_t now = 1000000;
    struct Case {
        const char* what;
        bool blocked, pending;
        uint64_t last_fetch;
        std::string known, announced;
        bool file_exists, due;
    } cases[] = {
        {"new picture announced", false, false, 0, "", h1, false, true},
        {"picture changed", false, false, 0, h1, h2, true, true},
        {"picture removed at the peer", false, false, 0, h1, "", true, true},
        {"held and present", false, false, 0, h1, h1, true, false},
        {"held but file deleted", false, false, 0, h1, h1, false, true},
        {"neither has a picture", false, false, 0, "", "", false, false},
        {"blocked", true, false, 0, "", h1, false, false},
        {"fetch pending", false, true, 0, "", h1, false, false},
        {"started 14999 ms ago", false, false, now - 14999, "", h1, false, false},
        {"started 15000 ms ago", false, false, now - 15000, "", h1, false, true},
    };
    for (const Case& c : cases) {
        // Value-initialized, so every field the case does not set is zero or empty.
        Peer p{};
        p.blocked = c.blocked;
        p.fetch_pending = c.pending;
        p.last_fetch = c.last_fetch;
        copy_text(p.avatar, sizeof p.avatar, c.known.c_str());
        copy_text(p.announced_avatar, sizeof p.announced_avatar, c.announced.c_str());
        EXPECT_EQ(profile_fetch_due(p, now, c.file_exists), c.due) << c.what;
    }
}

TEST_F(ProfileTest, ScheduleStartsAtMostOneFetchPer15Seconds) {
    int i = add_peer(kPeer);
    copy_text(g_app.peers[i].announced_avatar, 65, std::string(64, 'b').c_str());
    // The fetch worker cannot reach the peer (no identity, no address): it ends at once, clears
    // the pending flag and changes nothing else.
    schedule_profile_fetch(kPeer);
    // last_fetch is set when the fetch is scheduled, before the worker runs.
    const uint64_t first = g_app.peers[i].last_fetch;
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(workers_wait_idle(20000));
    EXPECT_EQ(g_app.peers[i].fetch_pending, 0u);
    EXPECT_STREQ(g_app.peers[i].avatar, "");

    // A second datagram with the same new hash soon after starts nothing.
    schedule_profile_fetch(kPeer);
    // Within the interval a second schedule starts nothing and leaves last_fetch unchanged.
    EXPECT_EQ(g_app.peers[i].last_fetch, first);

    // Once 15 seconds have passed the next one does; while it runs, none other starts.
    const uint64_t long_ago = tick_ms() - kProfileFetchIntervalMs;
    g_app.peers[i].last_fetch = long_ago;
    {
        AppLock g(g_app.lock);  // holds the worker before it can clear the flag
        schedule_profile_fetch_locked(kPeer, "", false);
        EXPECT_EQ(g_app.peers[i].fetch_pending, 1u);
        uint64_t second = g_app.peers[i].last_fetch;
        EXPECT_GT(second, long_ago);    // the first fetch may lie in the same millisecond
        // With last_fetch far in the past, only fetch_pending can block the next schedule.
        g_app.peers[i].last_fetch = 1;  // long ago: only the pending flag stops the next one
        schedule_profile_fetch_locked(kPeer, "", false);
        EXPECT_EQ(g_app.peers[i].last_fetch, 1u);
    }
    ASSERT_TRUE(workers_wait_idle(20000));
    EXPECT_EQ(g_app.peers[i].fetch_pending, 0u);

    // An unknown peer and a worker that cannot start leave nothing pending.
    schedule_profile_fetch("3333333333333333333333333333333333333333333333333333333333333333");
    // With the app no longer running the worker cannot start, so the pending flag is cleared
    // again; last_fetch is reset so the interval does not block the attempt.
    g_app.running = 0;
    g_app.peers[i].last_fetch = 0;
    schedule_profile_fetch(kPeer);
    EXPECT_EQ(g_app.peers[i].fetch_pending, 0u);
}

}  // namespace
