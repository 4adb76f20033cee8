// The request dispatcher driven through a recording link: every check, reply and stored effect,
// without TLS (the secure channel only supplies the sender's id, which is given here).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/json.h"
#include "core/testing/fakes.h"
#include "core/testing/sync_probe.h"
#include "core/util.h"
#include "protocol/dispatch.h"
#include "protocol/hooks.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"

namespace {

const char kOwn[] = "1111111111111111111111111111111111111111111111111111111111111111";
const char kPeer[] = "2222222222222222222222222222222222222222222222222222222222222222";
const char kOther[] = "3333333333333333333333333333333333333333333333333333333333333333";
const char kId[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
const char kHash[] = "abcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdefabcdef0123";
const char kOk[] = R"({"ok":true,"error":""})";

// Builds the exact refusal reply the dispatcher sends, so tests can compare whole strings. The
// error text goes in without escaping, so it must hold no quote or backslash.
std::string refusal(const char* error) {
    return std::string(R"({"ok":false,"error":")") + error + "\"}";
}

// Stands in for the secure channel. Every reply, raw byte and incoming frame goes through these
// overrides, so a test can see exactly what the dispatcher sent and choose what it reads.
class FakeLink : public ServeLink {
  public:
    bool send_text(const char* text) override {
        replies.emplace_back(text);
        return true;
    }
    // Each call records its length in pieces before the bytes are appended. A piece is recorded
    // even when fail_raw makes the call report failure, so a failed transfer still shows its one
    // piece.
    bool send_raw(const void* bytes, size_t length) override {
        pieces.push_back(length);
        raw.append(static_cast<const char*>(bytes), length);
        return !fail_raw;
    }
    // Frames are handed out in queue order. An empty queue or a frame longer than max yields
    // nullptr, which the download tests use to mean that no confirmation arrived.
    char* recv_frame(size_t* length, size_t max) override {
        if (incoming.empty() || incoming.front().size() > max) return nullptr;
        std::string next = incoming.front();
        incoming.erase(incoming.begin());
        *length = next.size();
        return strdup(next.c_str());
    }
    // Records the type that reached the call handler. Its return value, keep, is what
    // serve_request itself returns, as OtherTypesGoToTheCallHandler checks.
    bool pass_to_calls(const JsonReader&, const char* type) override {
        calls.emplace_back(type);
        return keep;
    }
    std::vector<std::string> replies;
    std::vector<std::string> calls;
    std::vector<std::string> incoming;
    std::vector<size_t> pieces;
    std::string raw;
    bool keep = false;
    bool fail_raw = false;
};

// Every request carries version 1, its type and the sender name "Peer". Extra members are appended
// after a comma only when given, so request("hello", "") is a complete object with just those
// three.
std::string request(const char* type, const std::string& members) {
    std::string r = std::string(R"({"v":1,"type":")") + type + R"(","name":"Peer")";
    if (!members.empty()) r += "," + members;
    return r + "}";
}

std::string text_request(const std::string& text_literal, const char* id = kId) {
    return request("text", std::string(R"("id":")") + id + R"(","text":)" + text_literal);
}

// An empty size_member leaves the size out entirely, which OfferChecks uses to test a missing
// size. filename_literal is raw JSON, so a test can pass an empty string or invalid bytes.
std::string offer_request(const std::string& size_member, const char* hash,
                          const std::string& filename_literal, const char* kind = "file") {
    std::string m = std::string(R"("id":")") + kId + R"(","kind":")" + kind + R"(","filename":)" +
                    filename_literal + R"(,"hash":")" + hash +
                    R"(","mime":"application/octet-stream")";
    if (!size_member.empty()) m += "," + size_member;
    return request("offer", m);
}

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The own name holds quotes so the hello test can check that the reply escapes them.
        app_state_init_in(dir_, kOwn, "Me \"here\"");
        g_app.main_window = &sink_;
        // A client without a photo answers a profile request with an empty hash.
        protocol_install_hooks({[](const char*) { return strdup(R"({"ok":true,"hash":""})"); },
                                nullptr, nullptr, nullptr});
    }
    void TearDown() override {
        g_app.main_window = nullptr;
        // Empty hooks keep one test's profile hook from reaching the next test.
        protocol_install_hooks({});
    }

    // Runs one request on a fresh link. The result of serve_request is kept in kept_, and the link
    // comes back by value with everything it recorded.
    FakeLink serve(const std::string& text, const char* sender = kPeer) {
        FakeLink link;
        kept_ = serve_request(link, sender, "10.0.0.7", text.c_str());
        return link;
    }
    // An unknown id leaves the zero-initialized Peer, so name and ip are empty and unread is 0.
    Peer peer(const char* id = kPeer) {
        Peer p{};
        peer_get(id, &p);
        return p;
    }
    // Creates the peer through the store with the blocked flag set. It then also sets the flag on
    // the matching in-memory entry under the application lock.
    void block(const char* id) {
        ASSERT_GE(peer_upsert(id, "Blocked one", "10.0.0.9", true), 0);
        AppLock g(g_app.lock);
        for (int i = 0; i < g_app.peer_count; ++i)
            if (strcmp(g_app.peers[i].id, id) == 0) g_app.peers[i].blocked = 1;
    }
    // An own file item offered to kPeer, staged at dir/name with content.
    MessageRecord* staged(const std::string& content, const char* peer_id = kPeer,
                          const char* kind = "file") {
        // The file is always named staged.bin, so a second staged item in one test overwrites the
        // first one's content.
        std::string path = dir_.file("staged.bin");
        std::ofstream(path, std::ios::binary) << content;
        // mine is true, making this an own item that the peer may download. Path, size and state
        // are set under the lock because the record lives in shared application state.
        MessageRecord* r = message_create(kId, peer_id, kind, "staged.bin", true);
        if (!r) return nullptr;
        AppLock g(g_app.lock);
        copy_text(r->path, sizeof r->path, path.c_str());
        // The size is fixed from the content now, so a later change to the file on disk makes it
        // differ from the offer, as DownloadOfAMissingOrChangedFile relies on.
        r->size = static_cast<uint32_t>(content.size());
        copy_text(r->state, sizeof r->state, "offered");
        return r;
    }

    // Fresh for each test, so every test starts with an empty data folder, no peers and no
    // messages.
    TempDir dir_;
    RecordingSink sink_;
    bool kept_ = false;
};

}  // namespace

TEST_F(DispatchTest, MalformedRequestsGetNoReplyAndRecordNobody) {
    // Invalid JSON, a missing version, version 2, a missing type, a non-string type and a
    // top-level array are each dropped without a reply.
    const char* cases[] = {
        "not json",
        R"({"type":"hello","name":"x"})",
        R"({"v":2,"type":"hello"})",
        R"({"v":1,"name":"x"})",
        R"({"v":1,"type":7})",
        R"([{"v":1,"type":"hello"}])",
    };
    for (const char* c : cases) {
        FakeLink link = serve(c);
        EXPECT_TRUE(link.replies.empty()) << c;
    }
    // None of them records its sender either.
    EXPECT_EQ(g_app.peer_count, 0);
}

TEST_F(DispatchTest, UnstorableSenderGetsNoReply) {
    // The own id (a connection to ourselves) and an id the store refuses.
    EXPECT_TRUE(serve(request("hello", ""), kOwn).replies.empty());
    // Turning the first hex digit to uppercase gives an id the peer store rejects.
    std::string upper(kPeer);
    upper[0] = 'A';
    EXPECT_TRUE(serve(request("hello", ""), upper.c_str()).replies.empty());
    EXPECT_EQ(g_app.peer_count, 0);
}

TEST_F(DispatchTest, HelloRecordsSenderAndAnswersWithOwnIdentity) {
    FakeLink link = serve(request("hello", ""));
    ASSERT_EQ(link.replies.size(), 1u);
    // The reply carries the own name with its quotes escaped and the own id. The request's name
    // and the link address are stored for the sender.
    EXPECT_EQ(link.replies[0], std::string(R"({"ok":true,"name":"Me \"here\"","id":")") + kOwn +
                                   R"(","avatar":""})");
    Peer p = peer();
    EXPECT_STREQ(p.name, "Peer");
    EXPECT_STREQ(p.ip, "10.0.0.7");
    EXPECT_NE(p.last_seen, 0u);
}

TEST_F(DispatchTest, BlockedSenderIsAnsweredHelloButRefusedEverythingElse) {
    block(kPeer);
    // Hello is still answered, with ok true, even for a blocked peer.
    EXPECT_EQ(serve(request("hello", "")).replies.size(), 1u);
    EXPECT_NE(serve(request("hello", "")).replies[0].find(R"("ok":true)"), std::string::npos);
    // Text, profile, offer, download and call all get the same refusal. The call handler is never
    // reached, so blocking is checked before a call type is handed on.
    for (const std::string& r : {text_request("\"hi\""), request("profile", R"("known":"")"),
                                 offer_request(R"("size":1)", kHash, "\"a\""),
                                 request("download", std::string(R"("id":")") + kId + "\""),
                                 request("call", std::string(R"("id":")") + kId + "\"")}) {
        FakeLink link = serve(r);
        ASSERT_EQ(link.replies.size(), 1u) << r;
        EXPECT_EQ(link.replies[0], refusal("CONTACT_BLOCKED")) << r;
        EXPECT_TRUE(link.calls.empty());
    }
    EXPECT_EQ(g_app.message_count, 0);
    // Its requests change neither its name nor its address.
    EXPECT_STREQ(peer().name, "Blocked one");
    EXPECT_STREQ(peer().ip, "10.0.0.9");
}

TEST_F(DispatchTest, RequestsNeedAGuidId) {
    // An empty id, a braced GUID, a GUID prefix and a plain word are all rejected. The braced case
    // shows that only the bare 36-character form passes.
    const char* ids[] = {"", "{0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "0A1B2C3D", "not-a-guid"};
    for (const char* id : ids) {
        for (const char* type : {"text", "offer", "download", "call", "whatever"}) {
            // With an empty id the id member is left out altogether, so that case tests a missing
            // id rather than an empty one.
            std::string members = *id ? std::string(R"("id":")") + id + "\"" : "";
            FakeLink link = serve(request(type, members + (*id ? "," : "") + R"("text":"x")"));
            ASSERT_EQ(link.replies.size(), 1u) << type << " " << id;
            // Even the unknown type "whatever" is refused here instead of being passed to the call
            // handler, so the id is checked before the type is routed.
            EXPECT_EQ(link.replies[0], refusal("Invalid id"));
            EXPECT_TRUE(link.calls.empty());
        }
    }
    EXPECT_EQ(g_app.message_count, 0);
}

TEST_F(DispatchTest, OtherTypesGoToTheCallHandler) {
    std::string id = std::string(R"("id":")") + kId + "\"";
    // Any type the dispatcher does not handle itself, an empty one included, goes to pass_to_calls
    // without a reply from the dispatcher.
    for (const char* type : {"call", "accept", "hangup", "media", "teleport", ""}) {
        FakeLink link = serve(request(type, id));
        ASSERT_EQ(link.calls.size(), 1u) << type;
        EXPECT_EQ(link.calls[0], type);
        EXPECT_TRUE(link.replies.empty());  // the handler answers
        EXPECT_FALSE(kept_);
    }
    FakeLink link;
    link.keep = true;
    // With keep true the handler's result passes through, and serve_request reports the connection
    // as kept.
    EXPECT_TRUE(serve_request(link, kPeer, "10.0.0.7", request("media", id).c_str()));
}

TEST_F(DispatchTest, TextLimitsAndEncoding) {
    // 8000 units is the longest text accepted; 8001 is refused.
    std::string longest = "\"" + std::string(8000, 'a') + "\"";
    std::string too_long = "\"" + std::string(8001, 'a') + "\"";
    // \ud83d\ude00 is one character of two UTF-16 units.
    std::string pairs;
    // 4000 pairs are 4000 characters but 8000 UTF-16 units. They pass, while adding one "x" (8001
    // units) fails, so the limit counts UTF-16 units rather than characters.
    for (int i = 0; i < 4000; ++i) pairs += "\\ud83d\\ude00";
    struct Case {
        std::string literal;
        bool stored;
    } cases[] = {
        {longest, true},
        {too_long, false},
        {"\"" + pairs + "\"", true},
        {"\"" + pairs + "x\"", false},
        {"\"bad \xC3 byte\"", false},
        {"7", false},
    };
    int n = 0;
    // An invalid UTF-8 byte and a non-string text get the same refusal as an over-long one. Each
    // case uses a fresh id so that a stored case cannot turn a later one into a duplicate.
    for (const Case& c : cases) {
        char id[40];
        new_guid_text(id);
        FakeLink link = serve(text_request(c.literal, id));
        ASSERT_EQ(link.replies.size(), 1u);
        EXPECT_EQ(link.replies[0], c.stored ? kOk : refusal("Text too long")) << c.literal.size();
        if (c.stored) ++n;
        EXPECT_EQ(message_find(id, kPeer) != nullptr, c.stored);
    }
    EXPECT_EQ(g_app.message_count, n);
    // A request without any text member is refused the same way.
    FakeLink link = serve(request("text", std::string(R"("id":")") + kId + "\""));
    EXPECT_EQ(link.replies[0], refusal("Text too long"));
}

TEST_F(DispatchTest, DuplicateTextIsStoredOnceAndAcknowledgedTwice) {
    // Both copies are answered ok. The second creates no item, no unread mark and no notice.
    for (int i = 0; i < 2; ++i) {
        FakeLink link = serve(text_request("\"hello\""));
        ASSERT_EQ(link.replies.size(), 1u);
        EXPECT_EQ(link.replies[0], kOk);
    }
    EXPECT_EQ(g_app.message_count, 1);
    MessageRecord* m = message_find(kId, kPeer);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->text, "hello");
    // A received text is stored as delivered and not mine.
    EXPECT_STREQ(m->state, "delivered");
    EXPECT_EQ(m->mine, 0u);
    EXPECT_EQ(peer().unread, 1);
    auto statuses = sink_.status_texts();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "New message"), 1);
    // The same id from another sender is another item.
    EXPECT_EQ(serve(text_request("\"hello\""), kOther).replies[0], kOk);
    EXPECT_EQ(g_app.message_count, 2);
    // Each notice names the conversation it belongs to, so that a click on it can open that one.
    statuses = sink_.status_texts();
    const auto peers = sink_.status_peer_ids();
    ASSERT_EQ(peers.size(), statuses.size());
    std::vector<std::string> about;
    for (size_t i = 0; i < statuses.size(); ++i)
        if (statuses[i] == "New message") about.push_back(peers[i]);
    EXPECT_EQ(about, (std::vector<std::string>{kPeer, kOther}));
}

// Copies of one text served at the same moment: one item, one unread mark, one notice, and every
// copy answered ok only when the item is in the table and its file on disk.
TEST_F(DispatchTest, SimultaneousCopiesOfATextAreStoredOnceAndAcknowledgedWhenStored) {
    // Checks, at the moment the reply is written, that the item can be found in memory and its
    // file exists. An ok sent before storage finishes therefore fails the test.
    class CheckingLink : public FakeLink {
      public:
        bool send_text(const char* text) override {
            stored_at_reply = message_find(id, kPeer) != nullptr && access(file.c_str(), F_OK) == 0;
            return FakeLink::send_text(text);
        }
        const char* id = nullptr;
        std::string file;
        bool stored_at_reply = false;
    };
    constexpr int kCopies = 8;
    constexpr int kTexts = 10;
    for (int n = 0; n < kTexts; ++n) {
        char id[40];
        // %012d fills the last group with 12 digits, so each round's id keeps the GUID form and
        // differs from the others.
        snprintf(id, sizeof id, "0A1B2C3D-4E5F-6071-8293-%012d", n);
        std::string text = text_request("\"together\"", id);
        // The vector is never resized after the threads take references to its elements.
        std::vector<CheckingLink> links(kCopies);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (CheckingLink& link : links) {
            link.id = id;
            // Builds the path stored_at_reply checks: data folder/messages/<sender>_<id>.json.
            link.file = dir_.file("messages/") + kPeer + "_" + id + ".json";
            threads.emplace_back([&] {
                // Each thread counts itself in and spins until all eight have started, so the
                // serve_request calls overlap as closely as possible.
                ++ready;
                while (ready.load() < kCopies) std::this_thread::yield();
                serve_request(link, kPeer, "10.0.0.7", text.c_str());
            });
        }
        for (auto& t : threads) t.join();
        // Every copy, including those that lost the race to store, must get ok and see the item
        // stored.
        for (const CheckingLink& link : links) {
            ASSERT_EQ(link.replies.size(), 1u) << id;
            EXPECT_EQ(link.replies[0], kOk) << id;
            EXPECT_TRUE(link.stored_at_reply) << id;
        }
    }
    // Ten rounds give ten items, ten unread marks and ten notices, one per round however many
    // copies arrived.
    EXPECT_EQ(g_app.message_count, kTexts);
    EXPECT_EQ(peer().unread, kTexts);
    auto statuses = sink_.status_texts();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "New message"), kTexts);
}

TEST_F(DispatchTest, UnstorableTextIsAnsweredStorageFull) {
    // A data folder that does not exist makes the message file unwritable. The text is refused,
    // and no unread mark is left behind.
    copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.file("missing/folder").c_str());
    FakeLink link = serve(text_request("\"hello\""));
    ASSERT_EQ(link.replies.size(), 1u);
    EXPECT_EQ(link.replies[0], refusal("Storage full"));
    EXPECT_EQ(g_app.message_count, 0);
    EXPECT_EQ(peer().unread, 0);
}

TEST_F(DispatchTest, OfferChecks) {
    // The first case, exactly 104857600 bytes (100 MiB), is the largest size accepted. One byte
    // more, a negative size, a missing size, an uppercase hash and a short hash are all refused.
    // The zero-size case is accepted, but it shares kId with the first.
    struct Case {
        std::string size;
        const char* hash;
        bool stored;
    } cases[] = {
        {R"("size":104857600)", kHash, true},
        {R"("size":0)", kHash, true},
        {R"("size":104857601)", kHash, false},
        {R"("size":-1)", kHash, false},
        {"", kHash, false},
        {R"("size":5)", "ABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEFABCDEF0123", false},
        {R"("size":5)", "abc", false},
    };
    for (const Case& c : cases) {
        FakeLink link = serve(offer_request(c.size, c.hash, "\"a.txt\""));
        ASSERT_EQ(link.replies.size(), 1u);
        EXPECT_EQ(link.replies[0], c.stored ? kOk : refusal("Invalid offer")) << c.size;
        if (c.stored) {
            MessageRecord* m = message_find(kId, kPeer);
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ(m->state, "offered");
            // Only the first stored offer counts; the second is a duplicate of the same id.
        }
    }
    // Both accepted offers leave a single item that keeps the first offer's size, not the
    // duplicate's 0.
    EXPECT_EQ(g_app.message_count, 1);
    MessageRecord* m = message_find(kId, kPeer);
    EXPECT_EQ(m->size, 104857600u);
    EXPECT_STREQ(m->hash, kHash);
    EXPECT_STREQ(m->kind, "file");
    EXPECT_EQ(peer().unread, 1);
    auto statuses = sink_.status_texts();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(),
                         "File offered - press Download in the message"),
              1);
    // Every notice names kPeer.
    EXPECT_EQ(sink_.status_peer_ids(), std::vector<std::string>(statuses.size(), kPeer));
}

TEST_F(DispatchTest, OfferNamesAndKinds) {
    // Slash and colon in a name become underscores, and an empty or invalid-UTF-8 name becomes
    // "attachment". Only the exact lowercase kind "voice" is kept; "VOICE" and any other kind are
    // stored as "file".
    struct Case {
        std::string filename;
        const char* kind;
        const char* shown;
        const char* stored_kind;
    } cases[] = {
        {R"("dir/evil:name.txt")", "file", "dir_evil_name.txt", "file"},
        {R"("")", "voice", "attachment", "voice"},
        {"\"bad \xC3 utf8\"", "VOICE", "attachment", "file"},
        {R"("memo.ogg")", "anything", "memo.ogg", "file"},
    };
    for (const Case& c : cases) {
        char id[40];
        new_guid_text(id);
        std::string r = offer_request(R"("size":3)", kHash, c.filename, c.kind);
        // Swaps in a fresh id so that each case is a new item rather than a duplicate.
        std::string::size_type at = r.find(kId);
        r.replace(at, strlen(kId), id);
        FakeLink link = serve(r);
        ASSERT_EQ(link.replies.size(), 1u);
        EXPECT_EQ(link.replies[0], kOk);
        MessageRecord* m = message_find(id, kPeer);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->filename, c.shown);
        EXPECT_STREQ(m->kind, c.stored_kind);
        EXPECT_STREQ(m->state, "offered");
        EXPECT_EQ(m->mine, 0u);
    }
}

TEST_F(DispatchTest, DownloadSendsTheFileInPiecesAndRecordsTheConfirmation) {
    // 70000 bytes are sent in pieces of at most 32768: 32768 + 32768 + 4464. The i*7 pattern makes
    // a reordered or lost piece show up as a different raw.
    std::string content(70000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    MessageRecord* r = staged(content);
    ASSERT_NE(r, nullptr);
    FakeLink link;
    // The queued frame is the peer's confirmation, read after the file has been sent.
    link.incoming.push_back(R"({"ok":true})");
    serve_request(link, kPeer, "10.0.0.7",
                  request("download", std::string(R"("id":")") + kId + "\"").c_str());
    ASSERT_EQ(link.replies.size(), 1u);
    EXPECT_EQ(link.replies[0], kOk);
    EXPECT_EQ(link.raw, content);
    EXPECT_EQ(link.pieces, (std::vector<size_t>{32768, 32768, 4464}));
    // A confirmation with ok true moves the item from offered to transferred.
    EXPECT_STREQ(r->state, "transferred");
}

TEST_F(DispatchTest, DownloadWithoutConfirmationKeepsTheState) {
    MessageRecord* r = staged("abc");
    ASSERT_NE(r, nullptr);
    // No frame at all, ok false, and ok as the string "true" each leave the state offered,
    // although the bytes are sent every time. Only a boolean true counts.
    for (const char* confirmation : {"", R"({"ok":false})", R"({"ok":"true"})"}) {
        FakeLink link;
        if (*confirmation) link.incoming.push_back(confirmation);
        serve_request(link, kPeer, "10.0.0.7",
                      request("download", std::string(R"("id":")") + kId + "\"").c_str());
        EXPECT_EQ(link.raw, "abc");
        EXPECT_STREQ(r->state, "offered") << confirmation;
    }
}

// A zero-byte file is answered ok and confirmed without any call to send_raw.
TEST_F(DispatchTest, EmptyFileDownloads) {
    MessageRecord* r = staged("");
    ASSERT_NE(r, nullptr);
    FakeLink link;
    link.incoming.push_back(R"({"ok":true})");
    serve_request(link, kPeer, "10.0.0.7",
                  request("download", std::string(R"("id":")") + kId + "\"").c_str());
    EXPECT_EQ(link.replies, std::vector<std::string>{kOk});
    EXPECT_TRUE(link.pieces.empty());
    EXPECT_STREQ(r->state, "transferred");
}

TEST_F(DispatchTest, DownloadAuthorization) {
    // One refusal covers four cases: no item with the id, an own item offered to another peer, a
    // received file, and an own text.
    std::string download = request("download", std::string(R"("id":")") + kId + "\"");
    // No such item.
    EXPECT_EQ(serve(download).replies[0], refusal("File not authorized"));
    // Another peer's item.
    ASSERT_NE(staged("abc", kOther), nullptr);
    EXPECT_EQ(serve(download).replies[0], refusal("File not authorized"));
    // A received item and an own text.
    char id[40];
    new_guid_text(id);
    ASSERT_NE(message_create(id, kPeer, "file", "theirs.bin", false), nullptr);
    std::string theirs = request("download", std::string(R"("id":")") + id + "\"");
    EXPECT_EQ(serve(theirs).replies[0], refusal("File not authorized"));
    new_guid_text(id);
    ASSERT_NE(message_create(id, kPeer, "text", "a text", true), nullptr);
    std::string text = request("download", std::string(R"("id":")") + id + "\"");
    EXPECT_EQ(serve(text).replies[0], refusal("File not authorized"));
}

TEST_F(DispatchTest, DownloadOfAMissingOrChangedFile) {
    MessageRecord* r = staged("abcdef");
    ASSERT_NE(r, nullptr);
    std::string download = request("download", std::string(R"("id":")") + kId + "\"");
    // The staged copy grew after the offer: no reply at all, the connection just closes.
    std::ofstream(r->path, std::ios::binary | std::ios::app) << "g";
    FakeLink changed = serve(download);
    EXPECT_TRUE(changed.replies.empty());
    EXPECT_TRUE(changed.raw.empty());
    // With the file gone the reply is "File missing". Neither case changes the state.
    remove(r->path);
    EXPECT_EQ(serve(download).replies[0], refusal("File missing"));
    EXPECT_STREQ(r->state, "offered");
}

TEST_F(DispatchTest, FailedPieceEndsTheTransfer) {
    MessageRecord* r = staged(std::string(100000, 'x'));
    ASSERT_NE(r, nullptr);
    FakeLink link;
    // send_raw fails on its first call, so the transfer of 100000 bytes stops after one piece.
    link.fail_raw = true;
    link.incoming.push_back(R"({"ok":true})");
    serve_request(link, kPeer, "10.0.0.7",
                  request("download", std::string(R"("id":")") + kId + "\"").c_str());
    EXPECT_EQ(link.pieces.size(), 1u);
    EXPECT_EQ(link.incoming.size(), 1u);  // the confirmation was never read
    EXPECT_STREQ(r->state, "offered");
}

TEST_F(DispatchTest, ProfileIsAnsweredWithoutId) {
    // A profile request has no id member yet is not refused as "Invalid id"; its reply parses as
    // JSON with ok true.
    FakeLink link = serve(request("profile", R"("known":"")"));
    ASSERT_EQ(link.replies.size(), 1u);
    JsonReader reader;
    ASSERT_TRUE(json_parse(&reader, link.replies[0].c_str()));
    EXPECT_TRUE(json_get_true(&reader, "ok"));
}

TEST_F(DispatchTest, PeerFileIsRewrittenOnlyWhenTheRequestChangesIt) {
    // The first hello writes peers.jsonl. Removing the file afterwards shows whether a later
    // request writes it again.
    serve(request("hello", ""));
    std::string file = dir_.file("peers.jsonl");
    ASSERT_EQ(access(file.c_str(), F_OK), 0);
    remove(file.c_str());
    // The same name and address again: nothing stored changes.
    serve(text_request("\"one\""));
    EXPECT_NE(access(file.c_str(), F_OK), 0);
    // A new name is written.
    serve(R"({"v":1,"type":"hello","name":"Renamed"})");
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("\"Renamed\""), std::string::npos);
    // So is a new address.
    remove(file.c_str());
    FakeLink link;
    // The same name from a new address also rewrites the file.
    serve_request(link, kPeer, "10.0.0.8", R"({"v":1,"type":"hello","name":"Renamed"})");
    EXPECT_EQ(access(file.c_str(), F_OK), 0);
    EXPECT_STREQ(peer().ip, "10.0.0.8");
}

// A name or address that discovery changed in memory never reached the file: the next request
// carried the same values, so it looked like nothing changed.
TEST_F(DispatchTest, RequestSavesWhatDiscoveryChangedInMemory) {
    serve(request("hello", ""));
    std::string file = dir_.file("peers.jsonl");
    // The store changes memory directly, as discovery would. The request then carries the same
    // values, and the file must still receive them.
    ASSERT_EQ(peer_upsert(kPeer, "Renamed", "10.0.0.8", false), 0);  // an announcement
    FakeLink link;
    serve_request(link, kPeer, "10.0.0.8", R"({"v":1,"type":"hello","name":"Renamed"})");
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(R"("name":"Renamed","ip":"10.0.0.8")"), std::string::npos) << line;
}

// A save that failed once was never retried: later requests with the same name found nothing
// changed in memory.
TEST_F(DispatchTest, FailedPeerSaveIsRetriedByTheNextRequest) {
    serve(request("hello", ""));
    std::string file = dir_.file("peers.jsonl");
    std::string tmp = dir_.file("peers.tmp");
    // A directory named peers.tmp stops the temporary file from being created, so saving the new
    // name fails even though memory already holds it.
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);  // the temporary file cannot be created
    serve(R"({"v":1,"type":"hello","name":"Renamed"})");
    ASSERT_STREQ(peer().name, "Renamed");
    // With the directory removed, the next identical request retries the save and writes the name.
    ASSERT_EQ(rmdir(tmp.c_str()), 0);
    serve(R"({"v":1,"type":"hello","name":"Renamed"})");
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(R"("name":"Renamed")"), std::string::npos) << line;
}

// Recording a request's sender (a new peer, a changed name), storing an offer and recording a
// download's confirmation wrote and synced their files while the listener held the application
// lock, so every other thread, the window's included, waited for the disk on each request.
TEST_F(DispatchTest, RequestsWriteTheirFilesWithoutTheLock) {
    // An own item for kOther, so that the last step's download, served from kOther, has a file to
    // send and a confirmation to record.
    MessageRecord* own = staged("abc", kOther);
    ASSERT_NE(own, nullptr);
    struct Step {
        const char* what;
        std::function<void()> run;
    } steps[] = {
        {"a new peer", [this] { serve(request("hello", "")); }},
        {"a changed name", [this] { serve(R"({"v":1,"type":"hello","name":"Renamed"})"); }},
        {"an offer", [this] { serve(offer_request(R"("size":3)", kHash, "\"a.txt\"")); }},
        {"a download's confirmation",
         [] {
             FakeLink link;
             link.incoming.push_back(R"({"ok":true})");
             serve_request(link, kOther, "10.0.0.8",
                           request("download", std::string(R"("id":")") + kId + "\"").c_str());
         }},
    };
    for (const Step& step : steps) {
        // count_syncs runs the step and reports how many file syncs it made and how many of those
        // happened while the application lock was held. Each step must sync at least once and
        // never under the lock.
        sync_probe::SyncCount count = sync_probe::count_syncs(step.run);
        EXPECT_GT(count.syncs, 0) << step.what;
        EXPECT_EQ(count.under_lock, 0) << step.what;
    }
    // The download step's confirmation reached the item.
    EXPECT_STREQ(own->state, "transferred");
}
