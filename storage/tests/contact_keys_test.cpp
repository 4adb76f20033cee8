/*
 * Tests the contact-key records: same-name flags, the notices that follow from them and from
 * verification, the shared twelve-digit key code, and the contact-keys file. Each test starts in a
 * fresh temporary data folder with the application state set up, a recording sink as the main
 * window, and the contacts loaded before the key records. Contacts are added through peer_upsert,
 * so every check goes through the path a name announcement takes into the key records. Blocking,
 * deleting and verifying go through the same public calls, and the file tests read its exact bytes
 * to pin down what gets written.
 */
#include "storage/contact_keys.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "storage/peer_store.h"

namespace {

class ContactKeysTest : public ::testing::Test {
  protected:
    // Contacts are loaded before the key records because a load with no contact-keys file builds
    // the flags from the loaded contacts, as FirstStartChecksTheTableInOrder shows.
    void SetUp() override {
        app_state_init_in(dir, std::string(64, 'f').c_str(), "Me");
        // The sink is a member that dies with the fixture, so TearDown clears the pointer again
        // and g_app is not left pointing at it.
        g_app.main_window = &sink;
        peers_load();
        contact_keys_load();
    }
    void TearDown() override { g_app.main_window = nullptr; }

    void upsert(int n, const char* name) {
        // A failing ASSERT inside this void helper ends only the helper. The test goes on after
        // it.
        ASSERT_GE(peer_upsert(test_peer_id(n).c_str(), name, "10.0.0.1", true), 0);
    }
    // The id whose name contact n took, "" when it is not flagged.
    std::string flagged_as(int n) {
        // same_name_as is the id of the contact whose name was taken, as text, or empty when this
        // contact is not flagged.
        return contact_key_state(test_peer_id(n).c_str()).same_name_as;
    }
    std::string file() { return read_file_bytes(dir.file(kContactKeysFile)); }
    void write_file(const std::string& text) {
        std::ofstream(dir.file(kContactKeysFile), std::ios::binary) << text;
    }

    TempDir dir;
    RecordingSink sink;
};

}  // namespace

// Who is flagged after contacts announce names (and some are blocked) in the given order.
TEST_F(ContactKeysTest, SameNameTable) {
    struct Step {
        int peer;
        const char* name;  // null: block the peer instead
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        // Peers that appear in no pair must end up with an empty flag.
        std::vector<std::pair<int, int>> flagged;  // peer -> the peer whose name it took
    };
    // Example "renamed to the new one's name": peer 2 holds "Bob" first, and when peer 1 later
    // becomes "Bob" it is peer 1 that is flagged, as taking peer 2's name. A flag is never cleared
    // by a later rename, and a blocked earlier contact still holds its name.
    const std::vector<Case> cases = {
        {"other case", {{1, "Alice"}, {2, "aLICE"}}, {{2, 1}}},
        {"spaces around", {{1, "Alice"}, {2, "  Alice \t"}}, {{2, 1}}},
        {"no-break space and newline", {{1, " alice\n"}, {2, "Alice\u00a0"}}, {{2, 1}}},
        {"a space inside is another name", {{1, "Al ice"}, {2, "Alice"}}, {}},
        {"another name", {{1, "Alice"}, {2, "Alicia"}}, {}},
        {"Cyrillic and Latin-1 case", {{1, "ИВАН Ö"}, {2, "иван ö"}}, {{2, 1}}},
        {"a blocked earlier contact", {{1, "Alice"}, {1, nullptr}, {2, "ALICE"}}, {{2, 1}}},
        {"the earlier contact renamed before", {{1, "Alice"}, {1, "Alicia"}, {2, "Alice"}}, {}},
        {"the earlier contact renamed after: the flag stays",
         {{1, "Alice"}, {2, "Alice"}, {1, "Alicia"}},
         {{2, 1}}},
        {"the earlier contact renamed to the new one's name",
         {{1, "Alice"}, {2, "Bob"}, {1, "Bob"}},
         {{1, 2}}},
        {"the same contact announcing its name again", {{1, "Alice"}, {1, " alice "}}, {}},
        {"empty names", {{1, ""}, {2, "  "}}, {}},
        {"a third one is measured against the first",
         {{1, "Alice"}, {2, "Alice"}, {3, "alice"}},
         {{2, 1}, {3, 1}}},
        {"the holder renamed away, the name still is the first's",
         {{1, "Alice"}, {2, "Alice"}, {1, "Alicia"}, {3, "Alice"}},
         {{2, 1}, {3, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are removed and SetUp runs again so each case starts with no contacts and no
        // records. Without this, flags from an earlier case would carry over.
        unlink(dir.file("peers.jsonl").c_str());
        unlink(dir.file(kContactKeysFile).c_str());
        SetUp();
        for (const Step& s : c.steps) {
            if (s.name)
                upsert(s.peer, s.name);
            else
                ASSERT_TRUE(peer_set_blocked(test_peer_id(s.peer).c_str(), true, SaveMode::kNow));
        }
        // All three peers are checked in every case, so an unexpected flag on a peer the case does
        // not list also fails.
        for (int n = 1; n <= 3; ++n) {
            std::string expected;
            for (const auto& f : c.flagged)
                if (f.first == n) expected = test_peer_id(f.second);
            EXPECT_EQ(flagged_as(n), expected) << "peer " << n;
        }
    }
}

// The first holder of a name gets no notice and the later one gets kNewKey. Once the first holder
// is verified, the later one's notice becomes kNewKeyOfVerified.
TEST_F(ContactKeysTest, VerificationHidesTheNoticeAndMakesOthersStronger) {
    upsert(1, "Alice");
    upsert(2, "Alice");
    EXPECT_EQ(contact_key_state(test_peer_id(1).c_str()).notice, KeyNotice::kNone);
    EXPECT_EQ(contact_key_state(test_peer_id(2).c_str()).notice, KeyNotice::kNewKey);

    ASSERT_TRUE(contact_set_verified(test_peer_id(1).c_str(), true, SaveMode::kNow));
    EXPECT_EQ(contact_key_state(test_peer_id(1).c_str()).notice, KeyNotice::kVerified);
    EXPECT_EQ(contact_key_state(test_peer_id(2).c_str()).notice, KeyNotice::kNewKeyOfVerified);

    // Verifying the flagged contact itself clears its same_name_as and gives kVerified.
    ASSERT_TRUE(contact_set_verified(test_peer_id(2).c_str(), true, SaveMode::kNow));
    ContactKeyState two = contact_key_state(test_peer_id(2).c_str());
    EXPECT_EQ(two.notice, KeyNotice::kVerified);
    EXPECT_STREQ(two.same_name_as, "");
    // Removing the verification brings the notice back: the key is still not the first one.
    ASSERT_TRUE(contact_set_verified(test_peer_id(2).c_str(), false, SaveMode::kNow));
    EXPECT_EQ(contact_key_state(test_peer_id(2).c_str()).notice, KeyNotice::kNewKeyOfVerified);

    // An id with no contact is refused rather than getting a record.
    EXPECT_FALSE(
        contact_set_verified(test_peer_id(9).c_str(), true, SaveMode::kNow));  // no contact
    EXPECT_EQ(key_notice_text("Alice"), "New key \u2014 not the Alice you talked to before");
}

TEST_F(ContactKeysTest, CodeIsSymmetricTwelveDigits) {
    char ab[kKeyCodeCap], ba[kKeyCodeCap];
    ASSERT_TRUE(contact_key_code(test_peer_id(1).c_str(), test_peer_id(2).c_str(), ab, sizeof ab));
    ASSERT_TRUE(contact_key_code(test_peer_id(2).c_str(), test_peer_id(1).c_str(), ba, sizeof ba));
    EXPECT_STREQ(ab, ba);
    // SHA-256 of the two ids, smaller first; first 8 bytes big-endian modulo 10^12.
    EXPECT_STREQ(ab, "8285 6294 7796");
    // The code for ids 1001 and 1 is below 10^11, so its first group keeps its zeros instead of
    // shrinking.
    ASSERT_TRUE(
        contact_key_code(test_peer_id(1001).c_str(), test_peer_id(1).c_str(), ab, sizeof ab));
    EXPECT_STREQ(ab, "0082 9201 4187");  // leading zeros kept
    ASSERT_TRUE(contact_key_code(std::string(64, 'a').c_str(),
                                 "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                                 ab, sizeof ab));
    EXPECT_STREQ(ab, "1568 3287 8760");

    // An id with an upper-case hex digit is refused, and the output is left empty.
    std::string upper = test_peer_id(1);
    upper[63] = 'A';
    EXPECT_FALSE(contact_key_code(upper.c_str(), test_peer_id(2).c_str(), ab, sizeof ab));
    EXPECT_STREQ(ab, "");
    // A buffer one byte shorter than kKeyCodeCap is refused.
    EXPECT_FALSE(
        contact_key_code(test_peer_id(1).c_str(), test_peer_id(2).c_str(), ab, kKeyCodeCap - 1));
}

TEST_F(ContactKeysTest, FileRoundTripAndForgetting) {
    upsert(1, "Alice");
    upsert(2, "Alice");
    upsert(3, "Carol");
    ASSERT_TRUE(contact_set_verified(test_peer_id(1).c_str(), true, SaveMode::kNow));
    ASSERT_TRUE(contact_set_verified(test_peer_id(3).c_str(), true, SaveMode::kNow));
    // Peer 2 got its line when it was flagged. Peers 1 and 3 got theirs only when they were
    // verified, so lines follow the order in which records came about.
    EXPECT_EQ(file(), "{\"id\":\"" + test_peer_id(2) + "\",\"verified\":false,\"same_name_as\":\"" +
                          test_peer_id(1) + "\"}\n{\"id\":\"" + test_peer_id(1) +
                          "\",\"verified\":true,\"same_name_as\":\"\"}\n{\"id\":\"" +
                          test_peer_id(3) + "\",\"verified\":true,\"same_name_as\":\"\"}\n");
    const std::string peers = read_file_bytes(dir.file("peers.jsonl"));

    peers_load();
    contact_keys_load();
    EXPECT_EQ(contact_key_state(test_peer_id(1).c_str()).notice, KeyNotice::kVerified);
    EXPECT_EQ(contact_key_state(test_peer_id(2).c_str()).notice, KeyNotice::kNewKeyOfVerified);
    EXPECT_EQ(contact_key_state(test_peer_id(3).c_str()).notice, KeyNotice::kVerified);
    // Loading the key records does not rewrite the contacts file.
    EXPECT_EQ(read_file_bytes(dir.file("peers.jsonl")), peers);  // the contacts file as it was

    // A removed contact's records go; it comes back as a new key.
    ASSERT_TRUE(peer_delete(test_peer_id(1).c_str(), SaveMode::kNow));
    // The search includes the text that follows the id field, so peer 1's id still present as peer
    // 2's same_name_as value does not count as a match.
    EXPECT_EQ(file().find(test_peer_id(1) + "\",\"verified\""), std::string::npos);
    upsert(1, "Alice");
    EXPECT_EQ(contact_key_state(test_peer_id(1).c_str()).notice, KeyNotice::kNewKey);
    EXPECT_EQ(flagged_as(1),
              test_peer_id(2));  // the holder's own first holder is gone; it holds it now
}

// A damaged file keeps every line that can still be read; nothing else is invented.
TEST_F(ContactKeysTest, DamagedFileKeepsReadableLines) {
    upsert(1, "Alice");
    upsert(2, "Bob");
    upsert(3, "Carol");
    const std::string good1 =
        "{\"id\":\"" + test_peer_id(1) + "\",\"verified\":true,\"same_name_as\":\"\"}\n";
    const std::string good3 = "{\"id\":\"" + test_peer_id(3) +
                              "\",\"verified\":false,\"same_name_as\":\"" + test_peer_id(2) +
                              "\"}\n";
    std::string damaged = good1;
    // The length is given explicitly because the literal starts with a NUL byte, which would end a
    // plain C string.
    damaged += std::string("\x00\xff\xfe garbage", 11) + "\n";
    damaged +=
        "{\"id\":\"" + test_peer_id(2).substr(0, 40) + "\",\"verified\":true}\n";  // short id
    damaged += "{\"id\":\"" + test_peer_id(2) + "\",\"verified\":\"true\"}\n";     // a string
    damaged += "{\"id\":\"" + test_peer_id(2) + "\",\"verified\":true,\"x\":\"" +
               std::string(600, 'x') + "\"}\n";  // overlong
    damaged += good3;
    damaged += "{\"id\":\"" + test_peer_id(2) + "\",\"verif";  // cut short
    write_file(damaged);

    contact_keys_load();
    EXPECT_EQ(contact_key_state(test_peer_id(1).c_str()).notice, KeyNotice::kVerified);
    // None of peer 2's lines can be read, and "Bob" is unique, so it has neither a record nor a
    // notice.
    EXPECT_EQ(contact_key_state(test_peer_id(2).c_str()).notice, KeyNotice::kNone);
    // The flag is taken from the file as written even though Carol and Bob differ. Nothing is
    // recomputed on load.
    EXPECT_EQ(flagged_as(3), test_peer_id(2));
    // The next change writes the file cleanly, with what was read.
    ASSERT_TRUE(contact_set_verified(test_peer_id(2).c_str(), true, SaveMode::kNow));
    // The damaged lines are dropped, and the new record for peer 2 follows the two kept lines.
    EXPECT_EQ(file(), good1 + good3 + "{\"id\":\"" + test_peer_id(2) +
                          "\",\"verified\":true,\"same_name_as\":\"\"}\n");
}

// Contacts from before the file existed: the later of two with one name is flagged.
TEST_F(ContactKeysTest, FirstStartChecksTheTableInOrder) {
    upsert(1, "Alice");
    upsert(2, "Bob");
    upsert(3, "alice");
    // The unlink succeeding shows the upserts had already written the file. The load then runs
    // with none.
    ASSERT_EQ(unlink(dir.file(kContactKeysFile).c_str()), 0);
    contact_keys_load();
    // Contacts are checked in table order, so "alice" (peer 3) is measured against the earlier
    // "Alice" (peer 1) and is the one flagged.
    EXPECT_EQ(flagged_as(3), test_peer_id(1));
    EXPECT_EQ(flagged_as(1), "");
    EXPECT_EQ(flagged_as(2), "");
}
