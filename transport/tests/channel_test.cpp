// The handshake, peer-certificate rules, versions, time-outs and shutdown of secure channels.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "transport/channel.h"
#include "transport/tests/test_peer.h"
#include "transport/tls.h"

namespace {

using namespace std::chrono_literals;

// While watching, every socket shutdown in this binary is counted, and so are those made while
// some thread holds the application lock (a try on another thread fails then).
std::atomic<bool> g_watch_shutdowns{false};
// Read by the test after watching and reset before each watch.
std::atomic<int> g_shutdowns{0};
std::atomic<int> g_shutdowns_under_lock{0};

}  // namespace

// Defined in the test binary, this shutdown takes the place of the C library's for every caller,
// the transport included; while watching, it counts the call and checks the application lock
// before doing the real work.
extern "C" int shutdown(int fd, int how) {
    if (g_watch_shutdowns) {
        ++g_shutdowns;
        bool free_elsewhere = false;
        // The lock is tried from a separate thread, so a lock held by the calling thread itself
        // also shows as taken.
        std::thread([&] {
            free_elsewhere = g_app.lock.try_lock();
            if (free_elsewhere) g_app.lock.unlock();
        }).join();
        if (!free_elsewhere) ++g_shutdowns_under_lock;
    }
    // Uses the raw system call, since calling shutdown here would come back into this function.
    return static_cast<int>(syscall(SYS_shutdown, fd, how));
}

namespace {

class ChannelTest : public TransportTest {
  protected:
    // A plain OpenSSL peer runs `peer` on its end while our side runs `ours` on the other.
    // Returns what ours returned; the peer's end is closed when both are done.
    template <typename Ours, typename Peer>
    auto with_raw_peer(bool peer_is_server, Ours ours, Peer peer) {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        EXPECT_GE(listener, 0);
        // The peer's end runs on its own thread: it accepts when it serves and dials when it does
        // not, and its 5-second receive time-out keeps a stalled handshake from hanging the test.
        auto peer_done = std::async(std::launch::async, [&] {
            int fd = peer_is_server ? accept_within(listener, 5000) : connect_loopback(port);
            if (fd < 0) return;
            timeval tv{5, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            peer(fd);
            close(fd);
        });
        // ours gets an accept function and the port: when the peer serves, ours dials the port and
        // the function only returns -1; when the peer dials, ours calls the function to accept it.
        auto result = peer_is_server ? ours([&] { return -1; }, port)
                                     : ours([&] { return accept_within(listener, 5000); }, port);
        // The listener stays open until the peer is done, since a serving peer may still be
        // waiting in accept_within on it.
        peer_done.get();
        close(listener);
        return result;
    }
};

TEST_F(ChannelTest, MutualHandshakeInBothRolesCarriesFramesAndKnowsThePeer) {
    SecureChannel* client = nullptr;
    SecureChannel* server = nullptr;
    // dial_b gives a client whose peer is identity_b and a server whose peer is identity_a, as the
    // checks below require.
    dial_b(identity_b().id.c_str(), &client, &server);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(std::string(client->peer_id), identity_b().id);
    EXPECT_EQ(std::string(server->peer_id), identity_a().id);
    // Both ends live in this process, so the list holds 2.
    EXPECT_EQ(channels_live_count(), 2);

    ASSERT_TRUE(channel_send_text(client, "{\"type\":\"hello\"}"));
    uint32_t n = 0;
    // kMaxJsonBytes bounds the frame; the returned buffer ends in a NUL, so STREQ can compare it
    // and free releases it.
    char* got = channel_recv_frame(server, &n, kMaxJsonBytes);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "{\"type\":\"hello\"}");
    free(got);
    ASSERT_TRUE(channel_send_text(server, "{\"ok\":true}"));
    got = channel_recv_frame(client, &n, kMaxJsonBytes);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "{\"ok\":true}");
    free(got);
    channel_close(client);
    channel_close(server);

    // The process identity as the accepting side, identity_b dialling it.
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    // Roles reversed: identity_b dials through b_client_, pinned to identity_a, and channel_accept
    // answers with no expectation.
    auto dialer = std::async(std::launch::async, [&] {
        return tls_handshake_using(b_client_.get(), identity_b().id.c_str(), connect_loopback(port),
                                   TlsRole::kClient, identity_a().id.c_str());
    });
    server = channel_accept(accept_within(listener, 5000));
    client = dialer.get();
    close(listener);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(std::string(server->peer_id), identity_b().id);
    channel_close(client);
    channel_close(server);
    // The handshake line is written only on failure, so none of the four handshakes here failed.
    EXPECT_EQ(log_lines_with("TLS_HANDSHAKE"), 0);
}

TEST_F(ChannelTest, DiallingAnotherPeerThanExpectedFailsAfterTheExchange) {
    SecureChannel* client = nullptr;
    SecureChannel* server = nullptr;
    // Pinned to identity_c while identity_b answers: the certificates are exchanged first, then
    // the client's check refuses, and the server end fails with it.
    dial_b(identity_c().id.c_str(), &client, &server);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(log_lines_with("TLS_IDENTITY certificate rejected / fingerprint mismatch"), 1);
    EXPECT_EQ(log_lines_with("TLS_HANDSHAKE role=client"), 1);
    EXPECT_EQ(log_lines_with("where=sspi status=0x00000000"), 1);

    // The accepting side with an expectation of its own refuses a caller that is not it.
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    auto dialer = std::async(std::launch::async, [&] {
        return tls_handshake_using(b_client_.get(), identity_b().id.c_str(), connect_loopback(port),
                                   TlsRole::kClient, nullptr);
    });
    // Server role with its own expectation: identity_b dials without one and is refused because it
    // is not identity_c.
    server =
        tls_handshake(accept_within(listener, 5000), TlsRole::kServer, identity_c().id.c_str());
    client = dialer.get();
    close(listener);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(client, nullptr);
}

TEST_F(ChannelTest, AConnectionToOneselfIsRefusedOnBothEnds) {
    uint16_t port = 0;
    // Both ends present the process identity, so each sees its own PeerId as the peer's and both
    // refuse.
    int listener = listen_loopback(&port);
    auto accepted = std::async(std::launch::async,
                               [&] { return channel_accept(accept_within(listener, 5000)); });
    SecureChannel* client = channel_connect_port("127.0.0.1", port, nullptr);
    SecureChannel* server = accepted.get();
    close(listener);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(server, nullptr);
    // At least one TLS_IDENTITY line; the count is not tied to one particular end.
    EXPECT_GE(log_lines_with("TLS_IDENTITY"), 1);
}

// One bad peer certificate: kind picks the key type for make_identity; with foreign_signature,
// another RSA-2048 identity's key is passed to it as well.
struct BadCertCase {
    const char* name;
    KeyKind kind;
    bool foreign_signature;
};

class BadPeerCertTest : public ChannelTest, public ::testing::WithParamInterface<BadCertCase> {};

TEST_P(BadPeerCertTest, RefusedWhetherThePeerDialsOrIsDialled) {
    const BadCertCase& c = GetParam();
    TestIdentity other = make_identity(KeyKind::kRsa2048);
    TestIdentity bad = make_identity(c.kind, c.foreign_signature ? other.key.get() : nullptr);
    ASSERT_TRUE(bad.cert);
    SslCtxPtr peer_server = raw_context(true, &bad, TLS1_2_VERSION, TLS1_2_VERSION);
    SslCtxPtr peer_client = raw_context(false, &bad, TLS1_2_VERSION, TLS1_2_VERSION);

    // First round: the plain peer serves and channel_connect_port dials it. Second round: the peer
    // dials and channel_accept answers. Each round logs one TLS_IDENTITY line, 2 in all.
    SecureChannel* ours = with_raw_peer(
        true, [&](auto, uint16_t port) { return channel_connect_port("127.0.0.1", port, nullptr); },
        [&](int fd) { raw_handshake(peer_server.get(), fd, true); });
    EXPECT_EQ(ours, nullptr) << c.name << " as server";

    ours = with_raw_peer(
        false, [&](auto accept_fd, uint16_t) { return channel_accept(accept_fd()); },
        [&](int fd) { raw_handshake(peer_client.get(), fd, false); });
    EXPECT_EQ(ours, nullptr) << c.name << " as client";
    EXPECT_EQ(log_lines_with("TLS_IDENTITY"), 2);
}

// Covers a 1024-bit RSA key, an EC P-256 key and an RSA-2048 certificate with a foreign signature.
INSTANTIATE_TEST_SUITE_P(Rules, BadPeerCertTest,
                         ::testing::Values(BadCertCase{"rsa1024", KeyKind::kRsa1024, false},
                                           BadCertCase{"ec", KeyKind::kEcP256, false},
                                           BadCertCase{"foreign", KeyKind::kRsa2048, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChannelTest, APeerWithoutCertificateIsRefused) {
    // A client context with no identity presents no certificate, so our server side refuses and
    // logs one server-role failure.
    SslCtxPtr anonymous = raw_context(false, nullptr, TLS1_2_VERSION, TLS1_2_VERSION);
    SecureChannel* ours = with_raw_peer(
        false, [&](auto accept_fd, uint16_t) { return channel_accept(accept_fd()); },
        [&](int fd) { raw_handshake(anonymous.get(), fd, false); });
    EXPECT_EQ(ours, nullptr);
    EXPECT_EQ(log_lines_with("TLS_HANDSHAKE role=server"), 1);
}

struct VersionCase {
    const char* name;
    int version;
    bool peer_is_server;
};

class VersionTest : public ChannelTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, OnlyTls12IsSpoken) {
    const VersionCase& c = GetParam();
    // The peer allows exactly one version, 1.3 or 1.1, while our side speaks 1.2 only, so neither
    // role reaches agreement and the peer's handshake fails as well.
    SslCtxPtr peer = raw_context(c.peer_is_server, &identity_b(), c.version, c.version);
    int peer_result = 0;
    SecureChannel* ours = with_raw_peer(
        c.peer_is_server,
        [&](auto accept_fd, uint16_t port) {
            return c.peer_is_server ? channel_connect_port("127.0.0.1", port, nullptr)
                                    : channel_accept(accept_fd());
        },
        [&](int fd) { peer_result = raw_handshake(peer.get(), fd, c.peer_is_server) ? 1 : -1; });
    EXPECT_EQ(ours, nullptr);
    EXPECT_EQ(peer_result, -1);
    // Refused by the TLS layer after the hello arrived, not by a socket failure.
    EXPECT_EQ(log_lines_with("where=sspi"), 1) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionTest,
                         ::testing::Values(VersionCase{"client_tls13", TLS1_3_VERSION, false},
                                           VersionCase{"client_tls11", TLS1_1_VERSION, false},
                                           VersionCase{"server_tls13", TLS1_3_VERSION, true},
                                           VersionCase{"server_tls11", TLS1_1_VERSION, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CipherCase {
    const char* name;
    const char* suite;  // the only suite the plain peer offers or accepts
    bool peer_is_server;
    bool agreed;
};

class CipherTest : public ChannelTest, public ::testing::WithParamInterface<CipherCase> {};

// Both roles agreed to static-RSA key exchange (and the client offered finite-field DHE), so a
// recorded session could be decrypted later with the peer's certificate key.
TEST_P(CipherTest, OnlyEcdheKeyExchangeIsAgreedInEitherRole) {
    const CipherCase& c = GetParam();
    SslCtxPtr peer = raw_context(c.peer_is_server, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    // @SECLEVEL=0 keeps the plain peer's suite usable even where its default security level would
    // drop it, so any refusal comes from our side.
    ASSERT_EQ(SSL_CTX_set_cipher_list(peer.get(), (std::string(c.suite) + ":@SECLEVEL=0").c_str()),
              1);
    SSL_CTX_set_dh_auto(peer.get(), 1);  // a plain server able to do finite-field DHE
    int peer_result = 0;
    SecureChannel* ours = with_raw_peer(
        c.peer_is_server,
        [&](auto accept_fd, uint16_t port) {
            return c.peer_is_server ? channel_connect_port("127.0.0.1", port, nullptr)
                                    : channel_accept(accept_fd());
        },
        [&](int fd) { peer_result = raw_handshake(peer.get(), fd, c.peer_is_server) ? 1 : -1; });
    // A refused suite fails both ends and leaves one where=sspi line.
    if (!c.agreed) {
        EXPECT_EQ(ours, nullptr);
        EXPECT_EQ(peer_result, -1);
        EXPECT_EQ(log_lines_with("where=sspi"), 1) << log_text();
        channel_close(ours);
        return;
    }
    ASSERT_NE(ours, nullptr) << log_text();
    EXPECT_EQ(peer_result, 1);
    // The agreed suite must be exactly the one the peer allowed.
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(ours->ssl)), c.suite);
    channel_close(ours);
}

// Static RSA and finite-field DHE suites are refused in both roles; ECDHE with AES-GCM,
// ChaCha20-Poly1305 or AES-CBC is agreed.
INSTANTIATE_TEST_SUITE_P(
    Suites, CipherTest,
    ::testing::Values(
        CipherCase{"client_rsa_aes256_gcm", "AES256-GCM-SHA384", false, false},
        CipherCase{"client_rsa_aes128_gcm", "AES128-GCM-SHA256", false, false},
        CipherCase{"client_rsa_aes128_cbc", "AES128-SHA", false, false},
        CipherCase{"client_rsa_aes256_cbc", "AES256-SHA256", false, false},
        CipherCase{"client_dhe_aes128_gcm", "DHE-RSA-AES128-GCM-SHA256", false, false},
        CipherCase{"client_ecdhe_aes128_gcm", "ECDHE-RSA-AES128-GCM-SHA256", false, true},
        CipherCase{"client_ecdhe_chacha", "ECDHE-RSA-CHACHA20-POLY1305", false, true},
        CipherCase{"client_ecdhe_aes128_cbc", "ECDHE-RSA-AES128-SHA", false, true},
        CipherCase{"server_rsa_aes256_gcm", "AES256-GCM-SHA384", true, false},
        CipherCase{"server_rsa_aes128_cbc", "AES128-SHA", true, false},
        CipherCase{"server_dhe_aes256_gcm", "DHE-RSA-AES256-GCM-SHA384", true, false},
        CipherCase{"server_ecdhe_aes256_gcm", "ECDHE-RSA-AES256-GCM-SHA384", true, true},
        CipherCase{"server_ecdhe_aes256_cbc", "ECDHE-RSA-AES256-SHA384", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Between two of our own, the first choice is an AEAD suite with ECDHE: the CBC suites are only
// there for older peers.
TEST_F(ChannelTest, TwoOfOursAgreeOnEcdheWithAnAeadSuite) {
    SecureChannel* client = nullptr;
    SecureChannel* server = nullptr;
    dial_b(identity_b().id.c_str(), &client, &server);
    ASSERT_NE(client, nullptr);
    ASSERT_NE(server, nullptr);
    const SSL_CIPHER* suite = SSL_get_current_cipher(client->ssl);
    ASSERT_NE(suite, nullptr);
    // The key exchange must be ECDHE and the suite AEAD, not one of the CBC suites our side also
    // allows.
    EXPECT_EQ(SSL_CIPHER_get_kx_nid(suite), NID_kx_ecdhe) << SSL_CIPHER_get_name(suite);
    EXPECT_EQ(SSL_CIPHER_is_aead(suite), 1) << SSL_CIPHER_get_name(suite);
    channel_close(client);
    channel_close(server);
}

// The first half of a real ClientHello, so that the peer stops in the middle of a message.
std::string half_client_hello() {
    SslCtxPtr ctx = raw_context(false, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    SslPtr ssl(SSL_new(ctx.get()));
    // Memory BIOs capture the ClientHello with no socket; SSL_connect writes it to wb and stops
    // for the missing reply.
    BIO* rb = BIO_new(BIO_s_mem());
    BIO* wb = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), rb, wb);
    SSL_connect(ssl.get());
    char* p = nullptr;
    long n = BIO_get_mem_data(wb, &p);
    // Keeps half the bytes: the record header announces more than arrives, so the reader stops
    // inside the message.
    return std::string(p, static_cast<size_t>(n / 2));
}

TEST_F(ChannelTest, APeerThatStopsMidHandshakeIsCutOffByTheTimeOut) {
    // A 300 ms socket time-out, so the stalled read ends quickly.
    transport_set_timeouts(2000, 300);
    std::string partial = half_client_hello();
    SecureChannel* ours = with_raw_peer(
        false, [&](auto accept_fd, uint16_t) { return channel_accept(accept_fd()); },
        [&](int fd) {
            send(fd, partial.data(), partial.size(), 0);
            char c;
            // Blocks until our side closes the connection or the peer's 5-second receive time-out
            // passes.
            recv(fd, &c, 1, 0);  // until our side gives up and closes
        });
    EXPECT_EQ(ours, nullptr);
    EXPECT_EQ(log_lines_with("role=server step="), 1);
    EXPECT_EQ(log_lines_with("where=recv"), 1) << log_text();

    // A server that accepts the connection and never answers.
    ours = with_raw_peer(
        true, [&](auto, uint16_t port) { return channel_connect_port("127.0.0.1", port, nullptr); },
        [&](int fd) {
            char c;
            // MSG_PEEK waits for our ClientHello without taking it; then the server stays silent
            // for 1000 ms, beyond the 300 ms time-out.
            recv(fd, &c, 1, MSG_PEEK);
            std::this_thread::sleep_for(1000ms);
        });
    EXPECT_EQ(ours, nullptr);
    EXPECT_EQ(log_lines_with("role=client step=1 where=recv"), 1) << log_text();
}

TEST_F(ChannelTest, DiallingNothingOrABadAddressFails) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    close(listener);  // nothing listens there now
    EXPECT_EQ(channel_connect_port("127.0.0.1", port, nullptr), nullptr);
    // An octet above 255, a host name instead of dotted IPv4 text, and null are each refused.
    EXPECT_EQ(channel_connect_port("127.0.0.300", port, nullptr), nullptr);
    EXPECT_EQ(channel_connect_port("localhost", port, nullptr), nullptr);
    EXPECT_EQ(channel_connect_port(nullptr, port, nullptr), nullptr);
}

// A listener whose accept queue is full drops further SYNs, so a dial there hangs until the
// connect time-out ends it.
TEST_F(ChannelTest, ADialThatNeverCompletesEndsAtTheConnectTimeOut) {
    transport_set_timeouts(300, 2000);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Backlog 0 and no accept: the four non-blocking fillers occupy the queue, so the kernel drops
    // the dial's SYNs.
    ASSERT_EQ(listen(listener, 0), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    // Gives the fillers' connections time to settle in the queue before the timed dial.
    std::this_thread::sleep_for(100ms);
    uint64_t start = tick_ms();
    EXPECT_EQ(channel_connect_port("127.0.0.1", ntohs(a.sin_port), nullptr), nullptr);
    uint64_t took = tick_ms() - start;
    EXPECT_GE(took, 250u);  // it waited for the time-out rather than failing at once
    EXPECT_EQ(log_lines_with("TLS_HANDSHAKE"), 0);  // and no connection came about
    for (int fd : fillers) close(fd);
    close(listener);
}

TEST_F(ChannelTest, NoHandshakeStartsOnceTheClientIsStopping) {
    // Marks the client as stopping: channel_accept then closes the accepted socket before any TLS
    // byte, so the peer reads end of stream.
    g_app.running = 0;
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    int peer = connect_loopback(port);
    EXPECT_EQ(channel_accept(accept_within(listener, 5000)), nullptr);
    char c;
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);  // our end was closed without a word
    close(peer);
    close(listener);
}

TEST_F(ChannelTest, SessionsAreNeverResumed) {
    SslCtxPtr peer = raw_context(false, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    SSL_SESSION* first = nullptr;
    int reused = -1;
    // Two accepts against the same plain client: round one stores its session, and round two
    // offers it back.
    for (int round = 0; round < 2; ++round) {
        SecureChannel* ours = with_raw_peer(
            false, [&](auto accept_fd, uint16_t) { return channel_accept(accept_fd()); },
            [&](int fd) {
                SslPtr ssl(SSL_new(peer.get()));
                SSL_set_fd(ssl.get(), fd);
                if (first) SSL_set_session(ssl.get(), first);
                if (SSL_connect(ssl.get()) != 1) return;
                if (!first) {
                    first = SSL_get1_session(ssl.get());
                } else {
                    reused = SSL_session_reused(ssl.get());
                }
            });
        ASSERT_NE(ours, nullptr);
        channel_close(ours);
    }
    ASSERT_NE(first, nullptr);
    // No ticket was issued and the offered session was not resumed, so each connection ran a full
    // handshake.
    EXPECT_EQ(SSL_SESSION_has_ticket(first), 0);
    EXPECT_EQ(reused, 0);
    // SSL_get1_session took a reference, which is released here.
    SSL_SESSION_free(first);
}

TEST_F(ChannelTest, ARenegotiationAttemptEndsTheChannel) {
    SslCtxPtr peer = raw_context(false, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    bool received = true;
    with_raw_peer(
        false,
        [&](auto accept_fd, uint16_t) {
            SecureChannel* ours = channel_accept(accept_fd());
            uint32_t n = 0;
            // A null ours skips the receive, leaving received false.
            char* got = ours ? channel_recv_frame(ours, &n, kMaxJsonBytes) : nullptr;
            received = got != nullptr;
            free(got);
            channel_close(ours);
            return ours != nullptr;
        },
        [&](int fd) {
            SslPtr ssl = raw_handshake(peer.get(), fd, false);
            if (!ssl) return;
            // Instead of a frame, the peer starts a new handshake; our reader, already ready,
            // refuses it, so the receive fails and received ends false.
            SSL_renegotiate(ssl.get());
            SSL_do_handshake(ssl.get());  // fails once our side closes
        });
    EXPECT_FALSE(received);
}

// The server's last handshake flight and its first frame leave in one send(), so that our client
// finds application data behind the Finished message in the same read.
TEST_F(ChannelTest, DataArrivingWithTheLastHandshakeMessageIsKept) {
    SslCtxPtr peer = raw_context(true, &identity_b(), TLS1_2_VERSION, TLS1_2_VERSION);
    std::string frame = frame_bytes("{\"type\":\"early\"}");
    std::string got;
    with_raw_peer(
        true,
        [&](auto, uint16_t port) {
            // Pinned to identity_b; the frame arrives together with the Finished message and must
            // reach the first receive.
            SecureChannel* ours = channel_connect_port("127.0.0.1", port, identity_b().id.c_str());
            uint32_t n = 0;
            char* text = ours ? channel_recv_frame(ours, &n, kMaxJsonBytes) : nullptr;
            if (text) got = text;
            free(text);
            channel_close(ours);
            return 0;
        },
        [&](int fd) {
            SslPtr ssl(SSL_new(peer.get()));
            BIO* rb = BIO_new(BIO_s_mem());
            // With memory BIOs the peer decides when bytes leave; flush sends everything pending
            // in one send.
            BIO* wb = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl.get(), rb, wb);
            SSL_set_accept_state(ssl.get());
            auto flush = [&] {
                char* p = nullptr;
                long n = BIO_get_mem_data(wb, &p);
                if (n > 0) send(fd, p, static_cast<size_t>(n), MSG_NOSIGNAL);
                BIO_reset(wb);
            };
            for (;;) {
                int r = SSL_do_handshake(ssl.get());
                if (r == 1) {
                    // The Finished flight is still in wb when the handshake completes, so the
                    // frame written after it leaves in the same send.
                    raw_write(ssl.get(), frame.data(), frame.size());
                    flush();
                    char c;
                    recv(fd, &c, 1, 0);  // until our side closes
                    return;
                }
                // Anything other than a wait for input ends the peer's loop.
                if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ) return;
                flush();
                char buf[16384];
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                // Bytes from the socket are fed to the TLS engine through rb.
                BIO_write(rb, buf, static_cast<int>(n));
            }
        });
    // The frame that came in the same read as the Finished message reaches the first receive
    // intact.
    EXPECT_EQ(got, "{\"type\":\"early\"}");
}

TEST_F(ChannelTest, ClosingAChannelSendsItsEndWithoutTheApplicationLock) {
    SecureChannel* ours = nullptr;
    SecureChannel* theirs = nullptr;
    dial_b(identity_b().id.c_str(), &ours, &theirs);
    ASSERT_TRUE(ours && theirs);
    g_shutdowns = 0;
    g_shutdowns_under_lock = 0;
    // Only the two channel_close calls run while the counters watch.
    g_watch_shutdowns = true;
    channel_close(ours);
    channel_close(theirs);
    g_watch_shutdowns = false;
    // One shutdown per closed channel.
    EXPECT_EQ(g_shutdowns.load(), 2);
    EXPECT_EQ(g_shutdowns_under_lock.load(), 0);  // other threads never wait for that network work
    EXPECT_EQ(channels_live_count(), 0);
}

TEST_F(ChannelTest, ShutdownAllWakesBlockedReceivesAndSends) {
    // A 30-second socket time-out, so within the 10-second waits below only the shutdown can end
    // the blocked calls.
    transport_set_timeouts(2000, 30000);
    SecureChannel* reader = nullptr;
    SecureChannel* reader_peer = nullptr;
    dial_b(identity_b().id.c_str(), &reader, &reader_peer);
    SecureChannel* writer = nullptr;
    SecureChannel* writer_peer = nullptr;
    dial_b(identity_b().id.c_str(), &writer, &writer_peer);
    ASSERT_TRUE(reader && reader_peer && writer && writer_peer);

    // Blocks in the receive, since reader_peer never sends.
    auto receive = std::async(std::launch::async, [&] {
        uint32_t n = 0;
        char* got = channel_recv_frame(reader, &n, kMaxJsonBytes);
        free(got);
        return got != nullptr;
    });
    // Nobody reads writer_peer, so this send fills the socket buffers and then waits.
    auto flood = std::async(std::launch::async, [&] {
        std::string block(kMaxFrameBytes, 'x');
        for (;;) {
            // channel_send_raw has no length check, so only a failed write ends this loop.
            if (!channel_send_raw(writer, block.data(), block.size())) return false;
        }
    });
    // After 200 ms both calls are still blocked.
    EXPECT_EQ(receive.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(flood.wait_for(200ms), std::future_status::timeout);
    // Shuts the socket of every live channel, all four here, without closing any.
    channels_shutdown_all();
    ASSERT_EQ(receive.wait_for(10s), std::future_status::ready);
    ASSERT_EQ(flood.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(receive.get());
    EXPECT_FALSE(flood.get());
    EXPECT_EQ(channels_live_count(), 4);  // shut down, not closed: each owner closes its own
    channel_close(reader);
    channel_close(reader_peer);
    channel_close(writer);
    channel_close(writer_peer);
}

}  // namespace
