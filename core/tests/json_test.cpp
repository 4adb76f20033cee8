/*
 * Tests the JSON reader and writer against fixed inputs and exact output bytes. json_parse fills a
 * JsonReader with the tokens of one root object, and json_get_int, json_get_true and
 * json_get_string look up that root's members. The text that json_quote and the json_member_*
 * writers produce is fed back through the parser to check that it round-trips.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"

namespace {

// Each call parses into a fresh local reader, so no case sees tokens left by another.
bool parses(const std::string& text) {
    JsonReader r;
    return json_parse(&r, text.c_str());
}

// {"a":[1,1,...]} with n elements: 3 + n tokens.
std::string with_tokens(int total) {
    std::string s = "{\"a\":[";
    // The first element has no comma; with_tokens(5) gives {"a":[1,1]}, which is the object, the
    // key, the array and two numbers.
    for (int i = 0; i < total - 3; ++i) s += i ? ",1" : "1";
    return s + "]}";
}

// k objects nested below the root, the innermost holding "a":1.
std::string nested(int k, const char* leaf = "1") {
    std::string s;
    for (int i = 0; i < k; ++i) s += "{\"a\":";
    s += leaf;
    for (int i = 0; i < k; ++i) s += "}";
    return s;
}

}  // namespace

TEST(JsonParse, Grammar) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{}", true},
        {" \t\r\n\v\f{ }\n", true},
        {R"({"a":1,"b":"x","c":true,"d":false,"e":null,"f":[1,[2,{}]],"g":{"h":-0.5e+3}})", true},
        {R"({"n":-0,"m":1E9,"k":10.25,"j":2e-1})", true},
        {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00"})", true},
        {"{\"s\":\"\xC3\xA9\xFF\"}", true},  // high bytes are not checked here
        {"", false},
        {"   ", false},
        {"[]", false},
        {"1", false},
        {"\"x\"", false},
        {"{} {}", false},
        {"{}x", false},
        {R"({"a":1,})", false},
        {R"({"a":[1,]})", false},
        {R"({"a":01})", false},
        {R"({"a":1.})", false},
        {R"({"a":1e})", false},
        {R"({"a":+1})", false},
        {R"({"a":.5})", false},
        {R"({"a":-})", false},
        {R"({"a":tru})", false},
        {R"({"a":True})", false},
        {R"({"a":1 2})", false},
        {"{\"a\":1\v}", false},  // a vertical tab does not end a number
        {R"({a:1})", false},
        {R"({"a" 1})", false},
        {R"({"a":})", false},
        {R"({,})", false},
        {R"({"a":"x)", false},
        {"{\"a\":\"x\ty\"}", false},
        {R"({"a":"\x"})", false},
        {R"({"a":"\u12G4"})", false},
        {R"({"a":"\u12"})", false},
        {R"({"a":1)", false},
        {R"({"a":[1})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.text;
    JsonReader r;
    // A null text is refused, and a bare {} still takes one token, the object itself.
    EXPECT_FALSE(json_parse(&r, nullptr));
    ASSERT_TRUE(json_parse(&r, "{}"));
    EXPECT_EQ(r.count, 1);
}

TEST(JsonParse, TokenAndDepthBounds) {
    // These four cases fix the bounds. There are 256 tokens in all, and with_tokens(256) is the
    // object, the key, the array and 253 numbers. No token may lie inside more than 16 containers:
    // an empty array as the seventeenth container passes, while [1] puts a number 17 deep.
    EXPECT_TRUE(parses(with_tokens(256)));
    EXPECT_FALSE(parses(with_tokens(257)));
    EXPECT_TRUE(parses(nested(16)));
    EXPECT_FALSE(parses(nested(17)));
    EXPECT_TRUE(parses(nested(16, "[]")));
    EXPECT_FALSE(parses(nested(16, "[1]")));
    // Deep input far beyond the bound is refused without deep recursion.
    EXPECT_FALSE(parses(std::string(100000, '[')));
    // The same run of brackets as a member value gets past the check that the root is an object.
    EXPECT_FALSE(parses("{\"a\":" + std::string(100000, '[')));
}

TEST(JsonParse, TokenPositions) {
    JsonReader r;
    const char* text = R"( {"k":[1, "x"],"t":true} )";
    ASSERT_TRUE(json_parse(&r, text));
    // Tokens are object, key k, array, 1, x, key t, true. start and end are byte offsets with end
    // one past the token, so the number 1 ends at the comma at 8. Containers carry their opening
    // character as type, and next indexes the first token after everything a token holds: 5 for
    // the array, count for the last token.
    ASSERT_EQ(r.count, 7);
    EXPECT_EQ(r.tokens[0].start, 1u);
    EXPECT_EQ(r.tokens[0].end, 24u);
    EXPECT_EQ(r.tokens[0].type, static_cast<uint32_t>('{'));
    EXPECT_EQ(r.tokens[2].type, static_cast<uint32_t>('['));
    EXPECT_EQ(r.tokens[2].next, 5u);  // past "1" and "x"
    EXPECT_EQ(r.tokens[3].end, 8u);   // the delimiter after 1
    EXPECT_EQ(r.tokens[6].next, 7u);
}

TEST(JsonLookup, RootMembersOnly) {
    JsonReader r;
    ASSERT_TRUE(json_parse(&r, R"({"a":{"b":1},"l":["b",7],"b":2,"b":3,"s":"7.9x","x\u0041":1})"));
    // Only root keys count: the b inside a and the string "b" in l are passed over, and of the
    // duplicate root keys the first, 2, wins.
    EXPECT_EQ(json_get_int(&r, "b", -1), 2);
    EXPECT_EQ(json_get_int(&r, "missing", -5), -5);
    // A string member yields 0 rather than the default, whereas a missing key gives the default.
    EXPECT_EQ(json_get_int(&r, "s", -5), 0);
    EXPECT_EQ(json_get_int(&r, "xA", -5), -5);  // escaped keys never match
    char out[8];
    // A member that is an object or a number is refused, and out is left empty.
    EXPECT_FALSE(json_get_string(&r, "a", out, sizeof out));
    EXPECT_FALSE(json_get_string(&r, "b", out, sizeof out));
    EXPECT_STREQ(out, "");
    ASSERT_TRUE(json_get_string(&r, "s", out, sizeof out));
    EXPECT_STREQ(out, "7.9x");

    // After a failed parse, lookups give the default and false even for the b before the error.
    JsonReader bad;
    EXPECT_FALSE(json_parse(&bad, R"({"b":2,})"));
    EXPECT_EQ(json_get_int(&bad, "b", 9), 9);
    EXPECT_FALSE(json_get_true(&bad, "b"));
}

TEST(JsonLookup, IntegersAndTrue) {
    JsonReader r;
    ASSERT_TRUE(json_parse(&r, R"({"f":7.9,"n":-12,"t":true,"q":"true","z":false,)"
                               R"("big":99999999999,"neg":-99999999999,"e":3e5})"));
    // Integers come from the leading digits: 7.9 gives 7, 3e5 gives 3 and a literal true gives 0,
    // while values beyond 32 bits clamp to INT32_MAX and INT32_MIN.
    EXPECT_EQ(json_get_int(&r, "f", 0), 7);
    EXPECT_EQ(json_get_int(&r, "n", 0), -12);
    EXPECT_EQ(json_get_int(&r, "t", 5), 0);
    EXPECT_EQ(json_get_int(&r, "big", 0), INT32_MAX);
    EXPECT_EQ(json_get_int(&r, "neg", 0), INT32_MIN);
    EXPECT_EQ(json_get_int(&r, "e", 0), 3);
    EXPECT_TRUE(json_get_true(&r, "t"));
    EXPECT_FALSE(json_get_true(&r, "q"));
    EXPECT_FALSE(json_get_true(&r, "z"));
    EXPECT_FALSE(json_get_true(&r, "none"));
}

TEST(JsonGetString, Unescaping) {
    struct Case {
        const char* json;
        bool ok;
        const char* value;
    } cases[] = {
        {R"({"v":""})", true, ""},
        {R"({"v":"a\"b\\c\/d"})", true, "a\"b\\c/d"},
        {R"({"v":"\b\f\n\r\t"})", true, "\b\f\n\r\t"},
        {R"({"v":"\u0041\u00e9\u20AC"})", true, "A\xC3\xA9\xE2\x82\xAC"},
        {R"({"v":"\uD83D\uDE00"})", true, "\xF0\x9F\x98\x80"},
        {R"({"v":"\ud83d\ude00!"})", true, "\xF0\x9F\x98\x80!"},
        {R"({"v":"\uDE00"})", false, ""},
        {R"({"v":"\uD83D"})", false, ""},
        {R"({"v":"\uD83Dx\uDE00"})", false, ""},
        {R"({"v":"\uD83D\u0041"})", false, ""},
        {R"({"v":"\uD83D\uD83D"})", false, ""},
        {R"({"v":"a\u0000b"})", false, ""},
        {R"({"v":1})", false, ""},
    };
    for (const auto& c : cases) {
        JsonReader r;
        ASSERT_TRUE(json_parse(&r, c.json)) << c.json;
        char out[32];
        // Filling out with q first shows that a failure leaves an empty string, not leftover
        // bytes.
        memset(out, 'q', sizeof out);
        EXPECT_EQ(json_get_string(&r, "v", out, sizeof out), c.ok) << c.json;
        EXPECT_STREQ(out, c.value) << c.json;
    }
}

TEST(JsonGetString, CapacityBoundary) {
    JsonReader r;
    ASSERT_TRUE(json_parse(&r, R"({"v":"abcd","u":"\u00e9\u00e9","s":"\uD83D\uDE00"})"));
    char out[5];
    // Capacity counts the terminator and the decoded bytes, not the escape text: abcd, the two é
    // and the pair each decode to four bytes and need 5, and one less fails with out emptied.
    EXPECT_TRUE(json_get_string(&r, "v", out, 5));
    EXPECT_STREQ(out, "abcd");
    EXPECT_FALSE(json_get_string(&r, "v", out, 4));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(json_get_string(&r, "u", out, 5));
    EXPECT_FALSE(json_get_string(&r, "u", out, 4));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(json_get_string(&r, "s", out, 5));
    EXPECT_FALSE(json_get_string(&r, "s", out, 4));
    EXPECT_STREQ(out, "");
    out[0] = 'q';
    // With capacity 0, not even the terminator is written.
    EXPECT_FALSE(json_get_string(&r, "v", out, 0));
    EXPECT_EQ(out[0], 'q');
}

TEST(JsonQuote, EscapesAndRoundTrips) {
    struct Case {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"", "\"\""},
        {"\t", "\"\\u0009\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\x01\x1F\x7F/", "\"\\u0001\\u001f\x7F/\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
    };
    for (const auto& c : cases) {
        JsonQuoted q(json_quote(c.text));
        ASSERT_TRUE(q);
        EXPECT_STREQ(q.get(), c.quoted);
    }
    JsonQuoted null_text(json_quote(nullptr));
    EXPECT_STREQ(null_text.get(), "\"\"");

    std::string all;
    // Every byte except NUL, quoted inside an object, must parse and unescape back to the same 255
    // bytes.
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    JsonQuoted q(json_quote(all.c_str()));
    std::string doc = std::string("{\"v\":") + q.get() + "}";
    JsonReader r;
    ASSERT_TRUE(json_parse(&r, doc.c_str()));
    char out[512];
    ASSERT_TRUE(json_get_string(&r, "v", out, sizeof out));
    EXPECT_EQ(std::string(out), all);
}

TEST(JsonWriter, AnswerBytes) {
    using Build = bool (*)(std::string*);
    // Each case chains the writers with && into an empty string and compares the exact bytes: each
    // object ends in a brace and newline, members are comma-separated, and strings are escaped as
    // json_quote does, with a null string written as empty.
    struct Case {
        Build build;
        const char* bytes;
    } cases[] = {
        {[](std::string* o) { return json_object_begin(o) && json_object_end(o); }, "{}\n"},
        {[](std::string* o) {
             return json_object_begin(o) && json_member_bool(o, "ok", true) &&
                    json_member_string(o, "avatar", "ab12") && json_object_end(o);
         },
         "{\"ok\":true,\"avatar\":\"ab12\"}\n"},
        {[](std::string* o) {
             return json_object_begin(o) &&
                    json_member_string(o, "text", "a\"b\\c\n\x01\x7F\xC3\xA9") &&
                    json_member_string(o, "null", nullptr) && json_member_string(o, "", "") &&
                    json_object_end(o);
         },
         "{\"text\":\"a\\\"b\\\\c\\u000a\\u0001\x7F\xC3\xA9\",\"null\":\"\",\"\":\"\"}\n"},
        {[](std::string* o) {
             return json_object_begin(o) && json_member_int(o, "a", 0) &&
                    json_member_int(o, "b", -4) && json_member_int(o, "c", INT32_MIN) &&
                    json_member_int(o, "d", INT64_MAX) && json_member_uint64(o, "e", 0) &&
                    json_member_uint64(o, "f", UINT64_MAX) && json_member_bool(o, "g", false) &&
                    json_object_end(o);
         },
         "{\"a\":0,\"b\":-4,\"c\":-2147483648,\"d\":9223372036854775807,\"e\":0,"
         "\"f\":18446744073709551615,\"g\":false}\n"},
        // A value or key that ends in a brace is not mistaken for the opening one.
        {[](std::string* o) {
             return json_object_begin(o) && json_member_string(o, "{", "{") &&
                    json_member_int(o, "n", 1) && json_object_end(o);
         },
         "{\"{\":\"{\",\"n\":1}\n"},
        {[](std::string* o) {
             // An empty list and a null pointer with count 0 both write [].
             return json_object_begin(o) && json_member_bool(o, "visible", false) &&
                    json_member_string_array(o, "dialogs", {}) &&
                    json_member_string_array(o, "more", {"a\"", "b"}) &&
                    json_member_uint64_array(o, "n", nullptr, 0) &&
                    json_member_uint64_array(o, "m", std::vector<uint64_t>{0, 7, UINT64_MAX}.data(),
                                             3) &&
                    json_object_end(o);
         },
         "{\"visible\":false,\"dialogs\":[],\"more\":[\"a\\\"\",\"b\"],\"n\":[],"
         "\"m\":[0,7,18446744073709551615]}\n"},
        // Lines follow one another in one answer, each with its own first member.
        {[](std::string* o) {
             return json_object_begin(o) && json_member_int(o, "a", 1) && json_object_end(o) &&
                    json_object_begin(o) && json_member_int(o, "b", 2) &&
                    json_member_int(o, "c", 3) && json_object_end(o);
         },
         "{\"a\":1}\n{\"b\":2,\"c\":3}\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_TRUE(c.build(&out));
        EXPECT_EQ(out, c.bytes);
    }
}

// Every byte value is written exactly as json_quote writes it, and the answer parses back.
TEST(JsonWriter, StringsMatchJsonQuote) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
    // Starting from existing text shows that the writer appends and still treats v as the first
    // member.
    std::string out = "kept ";
    ASSERT_TRUE(json_object_begin(&out) && json_member_string(&out, "v", all.c_str()) &&
                json_object_end(&out));
    JsonQuoted q(json_quote(all.c_str()));
    EXPECT_EQ(out, std::string("kept {\"v\":") + q.get() + "}\n");
    JsonReader r;
    // Skipping the five-byte prefix leaves just the written object for the parser.
    ASSERT_TRUE(json_parse(&r, out.c_str() + 5));
    char back[512];
    ASSERT_TRUE(json_get_string(&r, "v", back, sizeof back));
    EXPECT_EQ(std::string(back), all);
}
