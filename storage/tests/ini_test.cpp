/*
 * Tests the INI reader and writer: the integer rule, how lookups match sections and keys, how set
 * edits a document while keeping its other lines, and how load and save treat missing or
 * unreadable paths.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/testing/fakes.h"
#include "storage/ini.h"

namespace {
IniFile from(const std::string& text) {
    IniFile ini;
    ini.parse(text.data(), text.size());
    return ini;
}
}  // namespace

// Negative text wraps modulo 2^32 (-240 gives 4294967056), and reading stops at the first
// non-digit ("12abc" gives 12). A value past 4294967295 gives 0, and "0x" is not read as hex.
TEST(IniParseUint, ProfileIntegerRule) {
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"320", 320},
        {"-1", 4294967295u},
        {"-240", 4294967056u},
        {"12abc", 12},
        {"abc", 0},
        {"+7", 7},
        {"007", 7},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"1.9", 1},
        {"-", 0},
        {"0x10", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ini_parse_uint(c.text), c.value) << c.text;
}

TEST(IniFile, LookupRules) {
    // The leading BOM is skipped, section and key names match without regard to case, and ";"
    // lines are comments.
    IniFile ini = from(
        "\xEF\xBB\xBF; comment=1\r\n"
        "[Settings]\r\n"
        "  Width = 640 \r\n"
        "name=\"  Bob \"\r\n"
        "width=999\r\n"
        "empty=\r\n"
        "[identity]\n"
        "container=box-1\n");
    std::string v;
    ASSERT_TRUE(ini.find("settings", "WIDTH", &v));
    EXPECT_EQ(v, "640");  // first match, trimmed, CR dropped
    ASSERT_TRUE(ini.find("settings", "name", &v));
    EXPECT_EQ(v, "  Bob ");  // one pair of quotes removed, inner blanks kept
    // Keys are looked up only within their own section.
    EXPECT_FALSE(ini.find("settings", "container", &v));
    EXPECT_FALSE(ini.find("settings", "; comment", &v));
    ASSERT_TRUE(ini.find("identity", "container", &v));
    EXPECT_EQ(v, "box-1");

    EXPECT_EQ(ini.get_uint("settings", "width", 5), 640u);
    // An empty value falls back to the default just as a missing key does.
    EXPECT_EQ(ini.get_uint("settings", "empty", 5), 5u);
    EXPECT_EQ(ini.get_uint("settings", "absent", 5), 5u);

    char out[6];
    EXPECT_TRUE(ini.get_text("identity", "container", "", out, sizeof out));
    EXPECT_STREQ(out, "box-1");
    // "  Bob " needs 7 bytes with its terminator, but out has 6, so the call fails and leaves out
    // empty.
    EXPECT_FALSE(ini.get_text("settings", "name", "", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(ini.get_text("settings", "absent", "dflt", out, sizeof out));
    EXPECT_STREQ(out, "dflt");
}

TEST(IniFile, SetKeepsEverythingElse) {
    IniFile ini = from(
        "[settings]\r\n"
        "name=old\r\n"
        "camera=1\r\n"
        "\r\n"
        "; keep me\n"
        "[identity]\n"
        "container=box-1\n");
    EXPECT_TRUE(ini.set("settings", "NAME", "new"));
    EXPECT_TRUE(ini.set("settings", "theme", "1"));
    EXPECT_TRUE(ini.set("extra", "k", "v"));
    // Only the replaced line loses its CR. A new key goes after the section's last key, before the
    // blank line, and a new section is added at the end.
    EXPECT_EQ(ini.text(),
              "[settings]\r\n"
              "name=new\n"
              "camera=1\r\n"
              "theme=1\n"
              "\r\n"
              "; keep me\n"
              "[identity]\n"
              "container=box-1\n"
              "[extra]\n"
              "k=v\n");
}

TEST(IniFile, SetRefusesLineBreaksAndOddNames) {
    IniFile ini;
    // A value holding a line break is refused, since it could start a forged section.
    EXPECT_FALSE(ini.set("settings", "name", "a\n[identity]"));
    EXPECT_FALSE(ini.set("settings", "name", "a\rb"));
    EXPECT_FALSE(ini.set("settings", "na=me", "x"));
    EXPECT_FALSE(ini.set("set]tings", "name", "x"));
    EXPECT_EQ(ini.text(), "");
    EXPECT_TRUE(ini.set("settings", "name", ""));
    EXPECT_EQ(ini.text(), "[settings]\nname=\n");
}

TEST(IniFile, LoadAndSave) {
    TempDir dir;
    std::string path = dir.file("settings.ini");
    IniFile ini;
    EXPECT_TRUE(ini.load(path.c_str()));  // missing: empty document
    ini.set("settings", "fps", "15");
    ASSERT_TRUE(ini.save(path.c_str()));
    IniFile again;
    ASSERT_TRUE(again.load(path.c_str()));
    EXPECT_EQ(again.get_uint("settings", "fps", 0), 15u);
    // A path that exists but is not readable as a file must not look like a missing one.
    EXPECT_FALSE(again.load(dir.path().c_str()));
}
