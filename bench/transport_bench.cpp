// Transport figures on loopback: bulk throughput of one channel (2 MiB frames and a raw stream)
// against plain OpenSSL TLS 1.2 with the same cipher in the same run, full mutual handshakes per
// second, and identity start-up with an existing key and certificate.
//
// Run: build/bench/bench/transport_bench  (prints the ratios after the table)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "transport/channel.h"
#include "transport/tls.h"
#include "transport/tls_internal.h"

namespace {

// Both ends of each transfer loop with the same step, so this total must be a whole multiple of
// the frame and piece sizes to keep their counts equal: 100 MiB is 50 frames of 2 MiB, or 3200
// pieces of 32768 bytes.
constexpr size_t kTotalBytes = 100u * 1024 * 1024;  // 100 MiB per transfer
constexpr size_t kFrameBytes = kMaxFrameBytes;      // 2 MiB frames
constexpr size_t kRawPiece = 32768;                 // the piece size of file transfers

using Clock = std::chrono::steady_clock;

// A self-made key and certificate, with the id that cert_peer_id derives from that certificate,
// which is what a channel pins the other end by.
struct Identity {
    X509Ptr cert;
    EvpPkeyPtr key;
    std::string id;
};

// Makes a fresh RSA-2048 key and a self-signed certificate (issuer equals subject, serial 1, valid
// for one day) and derives the id from the finished certificate, so the id always matches the
// certificate it was taken from.
Identity make_identity() {
    Identity out;
    EvpPkeyCtxPtr kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen_init(kctx.get());
    EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), 2048);
    EVP_PKEY_generate(kctx.get(), &key);
    out.key.reset(key);
    out.cert.reset(X509_new());
    X509_set_version(out.cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(out.cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(out.cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(out.cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(out.cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(out.cert.get(), name);
    X509_set_pubkey(out.cert.get(), key);
    X509_sign(out.cert.get(), key, EVP_sha256());
    char id[65];
    cert_peer_id(out.cert.get(), id);
    out.id = id;
    return out;
}

// Built once on first call and kept for the whole run; ours() is the process identity and theirs()
// the other end's, so every channel and reference connection pairs the same two identities.
Identity& ours() {
    static Identity a = make_identity();
    return a;
}
Identity& theirs() {
    static Identity b = make_identity();
    return b;
}

// Binds port 0 on loopback so the kernel picks a free port, then reads the chosen port back with
// getsockname into *port.
int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 64);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The process identity and a second one for the other end of each channel.
struct TransportFixture {
    // The order matters: app state first, then the TLS state, then our identity; the process
    // aborts if the identity cannot be installed. The server context holds theirs(), so a client
    // pinning theirs().id finds the certificate it expects.
    TransportFixture() {
        app_state_init();
        tls_state_begin();
        unsigned long error = 0;
        if (!tls_install_identity(ours().cert.get(), ours().key.get(), &error)) abort();
        unsigned long status = 0;
        server =
            tls_make_context(TlsRole::kServer, theirs().cert.get(), theirs().key.get(), &status);
    }
    // Our client dials our kind of server holding the second identity.
    bool pair(SecureChannel** client, SecureChannel** peer) {
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        // The server handshake runs on its own thread because both ends must progress at once; the
        // client's connect would otherwise wait on an accept that never comes.
        std::thread accept_thread([&] {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            *peer = tls_handshake_using(server.get(), theirs().id.c_str(), fd, TlsRole::kServer,
                                        nullptr);
        });
        *client = channel_connect_port("127.0.0.1", port, theirs().id.c_str());
        accept_thread.join();
        close(listener);
        return *client && *peer;
    }
    SslCtxPtr server;
};

// One fixture for all benchmarks, constructed on first use.
TransportFixture& fixture() {
    static TransportFixture f;
    return f;
}

std::vector<char>& payload() {
    // Filled once with a byte pattern that changes from byte to byte; frames, raw pieces and the
    // plain references all send from this same buffer.
    static std::vector<char> p = [] {
        std::vector<char> v(kFrameBytes);
        for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 2654435761u >> 13);
        return v;
    }();
    return p;
}

// Empty until BM_Throughput has a channel; plain_context then limits the references to this
// cipher.
std::string g_cipher;  // the cipher our channels negotiated, used for the references
// Indices into the per-kind seconds and g_rate arrays; kKinds is their length, 4.
enum { kReference, kFrames, kTunedReference, kRaw, kKinds };
// Left at zero when BM_Throughput is skipped or not selected, which is how main knows to print no
// summary.
double g_rate[kKinds];  // bytes per second over all rounds

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// 100 MiB as 2 MiB frames, received with channel_recv_frame.
double frames_transfer(SecureChannel* from, SecureChannel* to) {
    auto start = Clock::now();
    // The sender runs on a thread so sending and receiving overlap; on one thread it would block
    // as soon as the socket buffers filled, long before 100 MiB.
    std::thread sender([&] {
        for (size_t sent = 0; sent < kTotalBytes; sent += kFrameBytes)
            channel_send_frame(from, payload().data(), kFrameBytes);
    });
    for (size_t got = 0; got < kTotalBytes; got += kFrameBytes) {
        uint32_t len = 0;
        // Each frame comes back as a separate allocation, freed at once so memory stays flat
        // across the 50 frames.
        char* frame = channel_recv_frame(to, &len, kMaxFrameBytes);
        if (!frame) abort();
        free(frame);
    }
    sender.join();
    return seconds_since(start);
}

// 100 MiB as a raw stream in the 32 KiB pieces file transfers use on both ends.
double raw_transfer(SecureChannel* from, SecureChannel* to) {
    static std::vector<char> in(kRawPiece);
    auto start = Clock::now();
    std::thread sender([&] {
        // Reads from the payload at sent modulo 2 MiB, cycling through it: after 2 MiB + 32768
        // bytes the offset is 32768. Because 32768 divides 2 MiB, a piece never runs past the
        // payload's end.
        for (size_t sent = 0; sent < kTotalBytes; sent += kRawPiece)
            channel_send_raw(from, payload().data() + (sent % kFrameBytes), kRawPiece);
    });
    for (size_t got = 0; got < kTotalBytes; got += kRawPiece) {
        if (!channel_recv_exact(to, in.data(), kRawPiece)) abort();
    }
    sender.join();
    return seconds_since(start);
}

// Plain OpenSSL on blocking sockets, the same cipher and the same bytes: 2 MiB writes, reads
// into a 2 MiB buffer. The default variant is OpenSSL as it comes; the tuned one reads ahead
// into a 128 KiB buffer, as our channels do.
SslCtxPtr plain_context(bool server, const Identity& who, bool tuned) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    // Read-ahead with a 131072-byte buffer lets OpenSSL pull several records from the socket per
    // read call.
    if (tuned) {
        SSL_CTX_set_read_ahead(ctx.get(), 1);
        SSL_CTX_set_default_read_buffer_len(ctx.get(), 131072);
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!g_cipher.empty()) SSL_CTX_set_cipher_list(ctx.get(), g_cipher.c_str());
    SSL_CTX_use_certificate(ctx.get(), who.cert.get());
    SSL_CTX_use_PrivateKey(ctx.get(), who.key.get());
    // Requests the peer's certificate, so the handshake is mutual like the channels', but accepts
    // any certificate.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    return ctx;
}

struct PlainPair {
    SslCtxPtr server_ctx;
    SslCtxPtr client_ctx;
    SslPtr server;
    SslPtr client;
    int server_fd = -1;
    int client_fd = -1;
    // The SSL objects are freed before their sockets are closed.
    ~PlainPair() {
        server.reset();
        client.reset();
        if (server_fd >= 0) close(server_fd);
        if (client_fd >= 0) close(client_fd);
    }
    // Same roles as the channels: the server end holds theirs(), the client ours(). It fails
    // unless the negotiated cipher equals g_cipher, so g_cipher must be set first.
    bool open(bool tuned) {
        server_ctx = plain_context(true, theirs(), tuned);
        client_ctx = plain_context(false, ours(), tuned);
        uint16_t port = 0;
        int listener = listen_loopback(&port);
        std::thread accept_thread([&] {
            server_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            server.reset(SSL_new(server_ctx.get()));
            SSL_set_fd(server.get(), server_fd);
            SSL_accept(server.get());
        });
        client_fd = connect_loopback(port);
        client.reset(SSL_new(client_ctx.get()));
        SSL_set_fd(client.get(), client_fd);
        bool ok = SSL_connect(client.get()) == 1;
        accept_thread.join();
        close(listener);
        int one = 1;
        // No-delay is set after the handshake, so it affects only the timed transfer.
        setsockopt(client_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return ok && g_cipher == SSL_CIPHER_get_name(SSL_get_current_cipher(client.get()));
    }
    double transfer() {
        static std::vector<char> in(kFrameBytes);
        auto start = Clock::now();
        std::thread sender([&] {
            size_t written = 0;
            for (size_t sent = 0; sent < kTotalBytes; sent += kFrameBytes)
                SSL_write_ex(client.get(), payload().data(), kFrameBytes, &written);
        });
        // SSL_read_ex can return fewer bytes than the buffer holds, so the loop counts bytes, not
        // reads, until all 100 MiB have arrived.
        for (size_t got = 0; got < kTotalBytes;) {
            size_t r = 0;
            if (SSL_read_ex(server.get(), in.data(), in.size(), &r) != 1) abort();
            got += r;
        }
        sender.join();
        return seconds_since(start);
    }
};

// All four transfers run in every round, one after the other, so that changes in machine load
// hit them alike; the figures are totals over all rounds.
void BM_Throughput(benchmark::State& state) {
    // One channel pair serves all rounds; the plain pairs open only after g_cipher is taken from
    // it, because open() checks the cipher against it.
    TransportFixture& f = fixture();
    SecureChannel* client = nullptr;
    SecureChannel* peer = nullptr;
    if (!f.pair(&client, &peer)) {
        state.SkipWithError("no channel");
        return;
    }
    g_cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(client->ssl));
    PlainPair plain;
    PlainPair tuned;
    if (!plain.open(false) || !tuned.open(true)) {
        state.SkipWithError("reference handshake failed or chose another cipher");
        return;
    }
    double seconds[kKinds] = {};
    for (auto _ : state) {
        seconds[kReference] += plain.transfer();
        seconds[kFrames] += frames_transfer(client, peer);
        seconds[kTunedReference] += tuned.transfer();
        seconds[kRaw] += raw_transfer(client, peer);
    }
    const char* names[kKinds] = {"plain_MBps", "frames_MBps", "plain_readahead_MBps", "raw_MBps"};
    for (int k = 0; k < kKinds; ++k) {
        // Rate is bytes over summed seconds: 8 rounds of 100 MiB in 4 s gives 838860800 / 4 ≈
        // 209.7 MB/s, reported as 209.7. A ratio above 1 means the channel beat plain OpenSSL.
        g_rate[k] =
            static_cast<double>(kTotalBytes) * static_cast<double>(state.iterations()) / seconds[k];
        state.counters[names[k]] = g_rate[k] / 1e6;
    }
    state.counters["frames_ratio"] = g_rate[kFrames] / g_rate[kReference];
    state.counters["raw_ratio"] = g_rate[kRaw] / g_rate[kReference];
    channel_close(client);
    channel_close(peer);
}

void BM_MutualHandshake(benchmark::State& state) {
    TransportFixture& f = fixture();
    uint16_t port = 0;
    // One listener for every iteration; each iteration opens a new TCP connection and does a full
    // mutual handshake on both sides.
    int listener = listen_loopback(&port);
    for (auto _ : state) {
        SecureChannel* peer = nullptr;
        std::thread accept_thread([&] {
            int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            peer = tls_handshake_using(f.server.get(), theirs().id.c_str(), fd, TlsRole::kServer,
                                       nullptr);
        });
        SecureChannel* client = channel_connect_port("127.0.0.1", port, theirs().id.c_str());
        accept_thread.join();
        if (!client || !peer) state.SkipWithError("handshake failed");
        channel_close(client);
        channel_close(peer);
    }
    // Counting one item per iteration makes the reported rate handshakes per second.
    state.SetItemsProcessed(state.iterations());
    close(listener);
}

void BM_IdentityStartup(benchmark::State& state) {
    namespace fs = std::filesystem;
    // mkdtemp replaces the trailing XXXXXX in the string's own buffer, so root names the created
    // folder afterwards.
    std::string root = (fs::temp_directory_path() / "deru-bench-XXXXXX").string();
    if (!mkdtemp(root.data())) {
        state.SkipWithError("no temp folder");
        return;
    }
    fs::create_directories(root + "/data");
    // Points the config location into the temporary folder, so the identity these starts make and
    // load stays there and is removed with it.
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    unsetenv("PROGRAMDATA");
    tls_shutdown();
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, (root + "/data").c_str());
    if (!tls_init()) state.SkipWithError("first start failed");  // makes key and certificate
    tls_shutdown();
    // Each timed round starts from the key and certificate the untimed first start left on disk.
    for (auto _ : state) {
        if (!tls_init()) state.SkipWithError("start failed");
        tls_shutdown();
    }
    fs::remove_all(root);
}

// Exactly 8 rounds of four 100 MiB transfers; real time is used because most of the work runs on
// threads other than the benchmark's.
BENCHMARK(BM_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_MutualHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IdentityStartup)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The summary needs the plain reference rate; each other line also appears only if its own
    // rate is nonzero, so no ratio divides by zero.
    if (g_rate[kReference] > 0) {
        printf("cipher %s\n", g_cipher.c_str());
        printf("plain OpenSSL reference: %.0f MB/s\n", g_rate[kReference] / 1e6);
        if (g_rate[kFrames] > 0)
            printf("2 MiB frames: %.0f MB/s, ratio %.2f\n", g_rate[kFrames] / 1e6,
                   g_rate[kFrames] / g_rate[kReference]);
        if (g_rate[kRaw] > 0)
            printf("raw stream:   %.0f MB/s, ratio %.2f\n", g_rate[kRaw] / 1e6,
                   g_rate[kRaw] / g_rate[kReference]);
        if (g_rate[kTunedReference] > 0)
            printf("against plain OpenSSL with read-ahead (%.0f MB/s): frames %.2f, raw %.2f\n",
                   g_rate[kTunedReference] / 1e6, g_rate[kFrames] / g_rate[kTunedReference],
                   g_rate[kRaw] / g_rate[kTunedReference]);
    }
    return 0;
}
