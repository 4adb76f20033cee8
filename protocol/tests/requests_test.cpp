// The client side without a network: request texts, delivery bodies, the typed-text and
// typed-address actions, and a delivery that cannot reach its peer.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "protocol/outbox.h"
#include "protocol/requests.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"

namespace {

const char kOwn[] = "1111111111111111111111111111111111111111111111111111111111111111";
const char kPeer[] = "2222222222222222222222222222222222222222222222222222222222222222";
const char kHash[] = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef0123";

// Returns the heap text as a string and frees it; a null result becomes "<null>" so a refused
// build can be compared like any other text.
std::string take(char* heap) {
    std::string s = heap ? heap : "<null>";
    free(heap);
    return s;
}

class RequestsTest : public ::testing::Test {
  protected:
    // The own name holds a tab so the envelope test can see it escaped, and the main window is the
    // recording sink so status texts and refresh calls can be counted.
    void SetUp() override {
        app_state_init_in(dir_, kOwn, "Tab\there");
        g_app.main_window = &sink_;
    }
    // Detaches the sink before the fixture that owns it goes away, and clears running, which the
    // refusal tests also use to make worker starts fail.
    void TearDown() override {
        g_app.main_window = nullptr;
        g_app.running = 0;
    }
    std::vector<std::string> statuses() { return sink_.status_texts(); }

    TempDir dir_;
    RecordingSink sink_;
};

}  // namespace

TEST_F(RequestsTest, RequestEnvelopeQuotesTheOwnName) {
    EXPECT_EQ(take(build_request("hello", "")), R"({"v":1,"type":"hello","name":"Tab\u0009here"})");
    EXPECT_EQ(take(build_request("profile", R"("known":"")")),
              R"({"v":1,"type":"profile","name":"Tab\u0009here","known":""})");
}

// A text item gives an id and escaped text with type "text"; a file item gives kind, filename,
// size, hash and a fixed mime with type "offer".
TEST_F(RequestsTest, DeliveryBodies) {
    MessageRecord* text =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kPeer, "text", "say \"hi\"\n", true);
    ASSERT_NE(text, nullptr);
    const char* type = nullptr;
    EXPECT_EQ(take(build_delivery_body(text, &type)),
              R"("id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","text":"say \"hi\"\u000a")");
    EXPECT_STREQ(type, "text");

    MessageRecord* file =
        message_create("1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kPeer, "voice", "memo.ogg", true);
    ASSERT_NE(file, nullptr);
    copy_text(file->filename, sizeof file->filename, "Mémo \"1\".ogg");
    copy_text(file->hash, sizeof file->hash, kHash);
    file->size = 104857600;
    // The filename keeps its non-ASCII letter as is while its quotes are escaped.
    EXPECT_EQ(take(build_delivery_body(file, &type)),
              std::string(R"("id":"1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","kind":"voice",)") +
                  R"("filename":"Mémo \"1\".ogg","size":104857600,"hash":")" + kHash +
                  R"(","mime":"application/octet-stream")");
    EXPECT_STREQ(type, "offer");
}

TEST_F(RequestsTest, TextThatCannotFitOneRequestIsNotSent) {
    // The quoted text plus 100 bytes of envelope must stay within 65535 bytes.
    MessageRecord* fits = message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kPeer, "text",
                                         std::string(65433, 'a').c_str(), true);
    // 65433 characters quoted are 65435 bytes, plus 100 is exactly 65535; one more character makes
    // 65536 and the body builder returns null.
    MessageRecord* too_big = message_create("1A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kPeer, "text",
                                            std::string(65434, 'a').c_str(), true);
    ASSERT_NE(fits, nullptr);
    ASSERT_NE(too_big, nullptr);
    const char* type = nullptr;
    EXPECT_NE(take(build_delivery_body(fits, &type)), "<null>");
    EXPECT_EQ(take(build_delivery_body(too_big, &type)), "<null>");
}

TEST_F(RequestsTest, SendTextStoresAQueuedOwnItem) {
    std::string longest;
    // 3999 of these make 7998 units, and "ok" brings the total to 8000, the longest text accepted.
    for (int i = 0; i < 3999; ++i) longest += "\xF0\x9F\x98\x80";  // two units each
    longest += "ok";
    MessageRecord* m = send_text(kPeer, longest.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->state, "queued");
    EXPECT_EQ(m->mine, 1u);
    EXPECT_STREQ(m->kind, "text");
    EXPECT_TRUE(is_guid_text(m->id));
    EXPECT_EQ(std::string(m->text), longest);
    EXPECT_GE(sink_.refresh_count(), 1);
    EXPECT_TRUE(statuses().empty());
}

TEST_F(RequestsTest, SendTextRefusals) {
    // Too long by one unit, empty, and a lone UTF-8 lead byte are each refused, as is null, and
    // all four report the same status text.
    for (const std::string& t : {std::string(8001, 'a'), std::string(), std::string("bad \xC3")}) {
        EXPECT_EQ(send_text(kPeer, t.c_str()), nullptr);
    }
    EXPECT_EQ(send_text(kPeer, nullptr), nullptr);
    EXPECT_EQ(statuses(), std::vector<std::string>(4, "Message exceeds 8000 characters"));
    EXPECT_EQ(g_app.message_count, 0);

    // A data folder that does not exist makes the save fail after the text itself passed the
    // checks.
    copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.file("missing").c_str());
    EXPECT_EQ(send_text(kPeer, "hello"), nullptr);
    EXPECT_EQ(statuses().back(), "Could not save message");
}

TEST_F(RequestsTest, TypedAddresses) {
    struct Case {
        const char* typed;
        const char* dotted;  // null: refused
    } cases[] = {
        {"192.168.1.20", "192.168.1.20"}, {"10.1", "10.0.0.1"},
        {"127.1.2", "127.1.0.2"},         {"0x7f.1", "127.0.0.1"},
        {"255.255.255.255", nullptr},     {"256.1.1.1", nullptr},
        {"host.example", nullptr},        {"", nullptr},
    };
    for (const Case& c : cases) {
        char dotted[16];
        EXPECT_EQ(normalize_ipv4(c.typed, dotted, sizeof dotted), c.dotted != nullptr) << c.typed;
        if (c.dotted) {
            EXPECT_STREQ(dotted, c.dotted);
        }
    }
    // An invalid typed address is refused before any worker starts and reports exactly one status.
    EXPECT_FALSE(add_by_ip("255.255.255.255"));
    EXPECT_EQ(statuses(), std::vector<std::string>{"Enter a valid IPv4 address"});
    // A valid address whose worker is refused fails silently.
    g_app.running = 0;
    EXPECT_FALSE(add_by_ip("10.1.2.3"));
    EXPECT_EQ(statuses().size(), 1u);
}

TEST_F(RequestsTest, UndeliverableItemStaysQueued) {
    // Unknown peer, then a blocked one: no connection is even tried.
    MessageRecord* m =
        message_create("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", kPeer, "text", "hello", true);
    ASSERT_NE(m, nullptr);
    // Round one has no such peer at all; round two has the peer stored but blocked, and both
    // rounds must release the item and refresh the window.
    for (int round = 0; round < 2; ++round) {
        m->busy = 1;
        int refreshes = sink_.refresh_count();
        deliver_message(m);
        EXPECT_EQ(m->busy, 0u);
        EXPECT_STREQ(m->state, "queued");
        EXPECT_GT(sink_.refresh_count(), refreshes);
        ASSERT_GE(peer_upsert(kPeer, "Peer", "127.0.0.1", true), 0);
        g_app.peers[0].blocked = 1;
    }
    // A request to the blocked peer is not sent either.
    EXPECT_EQ(send_request(kPeer, nullptr), nullptr);
}
