/*
 * Tests the text, id, hashing, UTF and path helpers on edge inputs. The cases fix what each call
 * leaves in its output buffer when it fails and the exact capacity at which a result still fits.
 */
#include <openssl/evp.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/util.h"

TEST(CopyText, BoundsAndTerminates) {
    char buf[65];
    std::string src(70, 'x');
    // A 70-character source is cut to 64 characters plus the terminator, a null source gives empty
    // text, and size 0 writes no byte.
    copy_text(buf, sizeof buf, src.c_str());
    EXPECT_EQ(strlen(buf), 64u);
    copy_text(buf, sizeof buf, nullptr);
    EXPECT_STREQ(buf, "");
    char untouched[2] = {'q', 'q'};
    copy_text(untouched, 0, "abc");
    EXPECT_EQ(untouched[0], 'q');
}

TEST(HexAndGuid, Validation) {
    struct Case {
        std::string text;
        bool hex64;
        bool guid;
    } cases[] = {
        {std::string(64, 'a'), true, false},
        {std::string(64, 'A'), false, false},
        {std::string(63, 'a'), false, false},
        {std::string(65, 'a'), false, false},
        {std::string(36, '-'), false, true},
        {"0AB4C2D1-1234-4ABC-89ab-0123456789AB", false, true},
        {"{0AB4C2D1-1234-4ABC-89AB-0123456789AB}", false, false},
        {"0AB4C2D1-1234-4ABC-89AB-0123456789AG", false, false},
    };
    // is_hex_id needs exactly the given length of lower-case hex. is_guid_text takes 36 characters
    // that are hex in either case or dashes, even all dashes, and fails on braces or a non-hex
    // letter.
    for (const auto& c : cases) {
        EXPECT_EQ(is_hex_id(c.text.c_str(), 64), c.hex64) << c.text;
        EXPECT_EQ(is_guid_text(c.text.c_str()), c.guid) << c.text;
    }
}

TEST(NewGuid, UpperCaseGroups) {
    char a[40], b[40];
    new_guid_text(a);
    new_guid_text(b);
    ASSERT_TRUE(is_guid_text(a));
    EXPECT_STRNE(a, b);
    for (int pos : {8, 13, 18, 23}) EXPECT_EQ(a[pos], '-');
    for (const char* p = a; *p; ++p) EXPECT_FALSE(*p >= 'a' && *p <= 'f');
}

TEST(RandomHex, LimitsAndFormat) {
    char buf[130];
    memset(buf, 'z', sizeof buf);
    // The count is in random bytes written as two hex digits each, so 32 gives a 64-character id;
    // 65 is refused with buf untouched, and 0 gives empty text.
    EXPECT_FALSE(random_hex(buf, 65));
    EXPECT_EQ(buf[0], 'z');
    ASSERT_TRUE(random_hex(buf, 0));
    EXPECT_STREQ(buf, "");
    ASSERT_TRUE(random_hex(buf, 32));
    EXPECT_TRUE(is_hex_id(buf, 64));
}

TEST(Sha256, KnownVector) {
    char hex[65];
    ASSERT_TRUE(sha256_hex("abc", 3, hex));
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Feeding the bytes in two updates and finishing with hash_to_hex must match the one-shot
    // digest.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_TRUE(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
    EVP_DigestUpdate(ctx, "a", 1);
    EVP_DigestUpdate(ctx, "bc", 2);
    ASSERT_TRUE(hash_to_hex(ctx, hex));
    EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EVP_MD_CTX_free(ctx);
}

TEST(Utf, StrictConversions) {
    struct Case {
        const char* utf8;
        long units;  // -1: invalid
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9", 1},           // e-acute
        {"\xF0\x9F\x98\x80", 2},   // U+1F600 needs a surrogate pair
        {"a\xFF", -1},             // invalid byte
        {"\xC0\xAF", -1},          // overlong '/'
        {"\xED\xA0\x80", -1},      // encoded surrogate
        {"\xF4\x90\x80\x80", -1},  // above U+10FFFF
        {"\xE2\x82", -1},          // cut short
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf16_length(c.utf8), c.units) << c.utf8;
        // A failed conversion leaves w empty; a successful one must convert back to the same UTF-8
        // bytes.
        char16_t w[16];
        bool ok = to_utf16(c.utf8, w, 16);
        EXPECT_EQ(ok, c.units >= 0);
        if (!ok) {
            EXPECT_EQ(w[0], 0);
            continue;
        }
        char back[32];
        ASSERT_TRUE(to_utf8(w, back, sizeof back));
        EXPECT_STREQ(back, c.utf8);
    }
}

TEST(Utf, NoPartialResults) {
    char16_t w[3];
    EXPECT_FALSE(to_utf16("abc", w, 3));  // needs 4 units with the terminator
    EXPECT_EQ(w[0], 0);
    EXPECT_TRUE(to_utf16("ab", w, 3));
    const char16_t lone_high[] = {u'a', 0xD83D, u'b', 0};
    char out[16] = "junk";
    // A lone high surrogate fails and empties out even though the text before it would fit.
    EXPECT_FALSE(to_utf8(lone_high, out, sizeof out));
    EXPECT_STREQ(out, "");
    const char16_t smile[] = {0xD83D, 0xDE00, 0};
    EXPECT_FALSE(to_utf8(smile, out, 4));  // four bytes plus NUL do not fit
    EXPECT_TRUE(to_utf8(smile, out, 5));
}

TEST(JoinPath, NeverCuts) {
    char buf[16];
    EXPECT_TRUE(join_path(buf, sizeof buf, "/tmp", "a.txt"));
    EXPECT_STREQ(buf, "/tmp/a.txt");
    // 9 + 1 + 5 characters plus the terminator fill all 16 bytes; one more fails and leaves buf
    // empty.
    EXPECT_TRUE(join_path(buf, sizeof buf, "/tmp/abcd", "a.txt"));  // exactly 15 bytes
    EXPECT_FALSE(join_path(buf, sizeof buf, "/tmp/abcde", "a.txt"));
    EXPECT_STREQ(buf, "");
}

TEST(Clocks, Units) {
    // tick_ms must be above zero and must not go backwards between these two reads.
    uint64_t a = tick_ms();
    EXPECT_GT(a, 0u);
    EXPECT_GE(tick_ms(), a);
    // 2026-01-01 in 100-ns units since 1601 is about 1.34e17.
    EXPECT_GT(system_time_filetime(), 134000000000000000ULL);
}
