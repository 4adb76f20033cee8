// The listener's worker over a real secure channel: a second identity dials in on loopback, so
// the sender is the certificate it presents, replies are framed JSON and file bytes follow raw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/dispatch.h"
#include "protocol/outbox.h"
#include "protocol/requests.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"

namespace {

const char kId[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";

class ServeTlsTest : public TransportTest {
  protected:
    void SetUp() override {
        TransportTest::SetUp();
        copy_text(g_app.data_folder, sizeof g_app.data_folder, dir_.path().c_str());
        mkdir(dir_.file("messages").c_str(), 0700);
        copy_text(g_app.user_name, sizeof g_app.user_name, "Server");
    }
    void TearDown() override {
        if (server_.joinable()) server_.join();
        TransportTest::TearDown();
    }

    // identity_b dials in; the accepted socket is served by serve_connection on a thread.
    SecureChannel* dial_in() {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        EXPECT_GE(listener, 0);
        server_ = std::thread([listener] {
            int fd = accept_within(listener, 5000);
            close(listener);
            if (fd >= 0) serve_connection(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
        });
        return tls_handshake_using(b_client_.get(), identity_b().id.c_str(), connect_loopback(port),
                                   TlsRole::kClient, identity_a().id.c_str());
    }
    std::string exchange(SecureChannel* c, const std::string& request) {
        EXPECT_TRUE(channel_send_text(c, request.c_str()));
        uint32_t n = 0;
        char* reply = channel_recv_frame(c, &n, kMaxJsonBytes);
        std::string out = reply ? reply : "<none>";
        free(reply);
        return out;
    }
    std::string with_id(const char* type, const std::string& more = "") {
        return std::string(R"({"v":1,"type":")") + type + R"(","name":"Bee","id":")" + kId + "\"" +
               more + "}";
    }

    std::thread server_;
};

// A listener on the real peer port of loopback (each test runs in its own network namespace),
// so that deliveries dialled by the client reach the test; -1 on failure.
int listen_on_tcp_port(int backlog) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return -1;
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kTcpPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, backlog) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

}  // namespace

TEST_F(ServeTlsTest, TextFromTheAuthenticatedSender) {
    SecureChannel* c = dial_in();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(exchange(c, with_id("text", R"(,"text":"over TLS")")), R"({"ok":true,"error":""})");
    channel_close(c);
    server_.join();
    MessageRecord* m = message_find(kId, identity_b().id.c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->text, "over TLS");
    Peer p{};
    ASSERT_TRUE(peer_get(identity_b().id.c_str(), &p));
    EXPECT_STREQ(p.name, "Bee");
    EXPECT_STREQ(p.ip, "127.0.0.1");
}

TEST_F(ServeTlsTest, AServingThreadTakesTheNextConnectionsItselfUntilTheListenerEnds) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    g_app.tcp_listener = listener;
    // Ends the wait also when a check below fails, so that the server thread can be joined.
    struct StopListener {
        int fd;
        void now() {
            g_app.tcp_listener = -1;
            shutdown(fd, SHUT_RDWR);
        }
        ~StopListener() { now(); }
    } stop{listener};
    // Only the first connection is handed over; nothing else accepts on the listener.
    server_ = std::thread([listener] {
        int fd = accept_within(listener, 5000);
        if (fd >= 0) serve_connection(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    });
    const char* texts[] = {"first", "second", "third"};
    for (int i = 0; i < 3; ++i) {
        const char* text = texts[i];
        SecureChannel* c =
            tls_handshake_using(b_client_.get(), identity_b().id.c_str(), connect_loopback(port),
                                TlsRole::kClient, identity_a().id.c_str());
        ASSERT_NE(c, nullptr) << text;
        std::string id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F" + std::to_string(i);
        EXPECT_EQ(exchange(c, std::string(R"({"v":1,"type":"text","name":"Bee","id":")") + id +
                                  R"(","text":")" + text + "\"}"),
                  R"({"ok":true,"error":""})");
        channel_close(c);
        MessageRecord* m = message_find(id.c_str(), identity_b().id.c_str());
        ASSERT_NE(m, nullptr) << text;
        EXPECT_STREQ(m->text, text);
    }
    // Taking the listener away and shutting it down, as stopping the network does, ends the wait
    // at once.
    stop.now();
    auto start = std::chrono::steady_clock::now();
    server_.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    close(listener);
}

TEST_F(ServeTlsTest, CallRequestsAreUnknownOperationsAndTheChannelCloses) {
    SecureChannel* c = dial_in();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(exchange(c, with_id("call", R"(,"kind":"audio","token":"00")")),
              R"({"ok":false,"error":"Unknown operation"})");
    uint32_t n = 0;
    EXPECT_EQ(channel_recv_frame(c, &n, kMaxJsonBytes), nullptr);
    channel_close(c);
}

TEST_F(ServeTlsTest, DownloadStreamsTheFileAndTakesTheConfirmation) {
    std::string content(100000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
    std::string path = dir_.file("staged.bin");
    std::ofstream(path, std::ios::binary) << content;
    MessageRecord* r = message_create(kId, identity_b().id.c_str(), "file", "staged.bin", true);
    ASSERT_NE(r, nullptr);
    {
        AppLock g(g_app.lock);
        copy_text(r->path, sizeof r->path, path.c_str());
        r->size = static_cast<uint32_t>(content.size());
        copy_text(r->state, sizeof r->state, "offered");
    }
    SecureChannel* c = dial_in();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(exchange(c, with_id("download")), R"({"ok":true,"error":""})");
    std::string got(content.size(), '\0');
    ASSERT_TRUE(channel_recv_exact(c, got.data(), static_cast<long>(got.size())));
    EXPECT_EQ(got, content);
    ASSERT_TRUE(channel_send_text(c, R"({"ok":true})"));
    server_.join();
    channel_close(c);
    AppLock g(g_app.lock);
    EXPECT_STREQ(r->state, "transferred");
}

// A delivery set its item "offered" after the peer's reply even when the peer had already
// downloaded the file meanwhile, so the sender's "transferred" went back to "offered".
TEST_F(ServeTlsTest, DeliveryKeepsAStateReachedWhileTheReplyWasUnderway) {
    const std::string peer = identity_b().id;
    ASSERT_GE(peer_upsert(peer.c_str(), "Bee", "127.0.0.1", true), 0);
    MessageRecord* r = message_create(kId, peer.c_str(), "file", "staged.bin", true);
    ASSERT_NE(r, nullptr);
    {
        AppLock g(g_app.lock);
        copy_text(r->hash, sizeof r->hash, std::string(64, 'a').c_str());
        r->size = 3;
        r->busy = 1;
    }
    // identity_b answers on the real port (this test runs in its own network namespace).
    int listener = listen_on_tcp_port(1);
    ASSERT_GE(listener, 0);
    server_ = std::thread([this, listener, r] {
        int fd = accept_within(listener, 5000);
        SecureChannel* s = fd < 0 ? nullptr
                                  : tls_handshake_using(b_server_.get(), identity_b().id.c_str(),
                                                        fd, TlsRole::kServer, nullptr);
        if (!s) return;
        uint32_t n = 0;
        free(channel_recv_frame(s, &n, kMaxJsonBytes));
        {
            // The download this peer made before our worker read the reply.
            AppLock g(g_app.lock);
            copy_text(r->state, sizeof r->state, "transferred");
        }
        channel_send_text(s, R"({"ok":true,"error":""})");
        free(channel_recv_frame(s, &n, kMaxJsonBytes));  // until the client closes
        channel_close(s);
    });
    deliver_message(r);
    server_.join();
    close(listener);
    AppLock g(g_app.lock);
    EXPECT_STREQ(r->state, "transferred");
    EXPECT_EQ(r->busy, 0u);
}

// The delivered state is set as soon as the peer accepts, and its file follows from a worker of
// its own (the next item does not wait for that sync).
TEST_F(ServeTlsTest, DeliveredStateIsSetAtOnceAndReachesTheFile) {
    std::string peer = identity_b().id;
    ASSERT_GE(peer_upsert(peer.c_str(), "Bee", "127.0.0.1", true), 0);
    MessageRecord* r = message_create(kId, peer.c_str(), "text", "to deliver", true);
    ASSERT_NE(r, nullptr);
    {
        AppLock g(g_app.lock);
        r->busy = 1;
    }
    int listener = listen_on_tcp_port(1);
    ASSERT_GE(listener, 0);
    server_ = std::thread([this, listener] {
        int fd = accept_within(listener, 5000);
        SecureChannel* s = fd < 0 ? nullptr
                                  : tls_handshake_using(b_server_.get(), identity_b().id.c_str(),
                                                        fd, TlsRole::kServer, nullptr);
        if (!s) return;
        uint32_t n = 0;
        free(channel_recv_frame(s, &n, kMaxJsonBytes));
        channel_send_text(s, R"({"ok":true,"error":""})");
        channel_close(s);
    });
    deliver_message(r);
    server_.join();
    close(listener);
    {
        AppLock g(g_app.lock);
        EXPECT_STREQ(r->state, "delivered");
        EXPECT_EQ(r->busy, 0u);
    }
    ASSERT_TRUE(workers_wait_idle(5000));
    std::string file = dir_.file("messages/" + peer + "_" + kId + ".json");
    std::ifstream in(file, std::ios::binary);
    std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(R"("state":"delivered")"), std::string::npos) << saved;
}

// A backlog paid a whole handshake per item after the peer's reply to the previous one: the next
// connection was only dialled once the peer had stored and acknowledged the current item.
TEST_F(ServeTlsTest, NextItemsConnectionOpensWhileTheReplyIsAwaited) {
    std::string peer = identity_b().id;
    ASSERT_GE(peer_upsert(peer.c_str(), "Bee", "127.0.0.1", true), 0);
    const char* ids[] = {"0A1B2C3D-4E5F-6071-8293-000000000001",
                         "0A1B2C3D-4E5F-6071-8293-000000000002"};
    MessageRecord* first = message_create(ids[0], peer.c_str(), "text", "one", true);
    ASSERT_NE(first, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later created
    MessageRecord* second = message_create(ids[1], peer.c_str(), "text", "two", true);
    ASSERT_NE(second, nullptr);
    {
        AppLock g(g_app.lock);
        first->busy = 1;
    }
    int listener = listen_on_tcp_port(2);
    ASSERT_GE(listener, 0);
    bool second_before_first_reply = false;
    std::string received[2];
    server_ = std::thread([&] {
        auto accept_peer = [&](int timeout_ms) -> SecureChannel* {
            int fd = accept_within(listener, timeout_ms);
            return fd < 0 ? nullptr
                          : tls_handshake_using(b_server_.get(), identity_b().id.c_str(), fd,
                                                TlsRole::kServer, nullptr);
        };
        auto take = [](SecureChannel* s, std::string* out) {
            uint32_t n = 0;
            char* frame = channel_recv_frame(s, &n, kMaxJsonBytes);
            if (frame) *out = frame;
            free(frame);
        };
        SecureChannel* a = accept_peer(5000);
        if (!a) return;
        take(a, &received[0]);
        // The first item is acknowledged only once the second one's connection is ready (or
        // after two seconds without it).
        SecureChannel* b = accept_peer(2000);
        second_before_first_reply = b != nullptr;
        channel_send_text(a, R"({"ok":true,"error":""})");
        channel_close(a);
        if (!b) b = accept_peer(5000);
        if (!b) return;
        take(b, &received[1]);
        channel_send_text(b, R"({"ok":true,"error":""})");
        channel_close(b);
    });
    deliver_message(first);
    server_.join();
    close(listener);
    EXPECT_TRUE(second_before_first_reply);
    EXPECT_NE(received[0].find(ids[0]), std::string::npos) << received[0];
    EXPECT_NE(received[1].find(ids[1]), std::string::npos) << received[1];
    AppLock g(g_app.lock);
    EXPECT_STREQ(first->state, "delivered");
    EXPECT_STREQ(second->state, "delivered");
    EXPECT_EQ(second->busy, 0u);
}
