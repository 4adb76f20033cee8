// Reference for the download figure: the irreducible work of a file download done with OpenSSL
// alone, as bench/files_netns.py runs it between the same two network namespaces as the clients.
// The server sends a file over TLS 1.2 (mutual RSA-2048 certificates, default cipher list, no
// session tickets) in pieces of 32768 bytes; the client receives it into a file in pieces of
// 32768 bytes, closes the file and computes its SHA-256 in a second pass.
//
//   tls_file_ref serve PORT FILE        prints "ready", serves one connection, then
//                                       "cpu_ms=<n>" (CPU from accept to the end)
//   tls_file_ref fetch IP PORT OUT SIZE prints "sha256=<hex> bytes=<n> wall_ms=<n> cpu_ms=<n>"
//                                       (from connect to the hash, keys made before)
//   tls_file_ref handshakes COUNT       prints "server_cpu_ms=<n> socketpair_cpu_ms=<n>
//                                       cipher=<name>": the CPU time of the server side of one
//                                       full mutual handshake (mean over COUNT, the client on a
//                                       thread of its own) on a new TCP connection over the
//                                       loopback interface from accept to close (the reference
//                                       of the flood figure), and over a local socket pair
//   tls_file_ref serve-handshakes PORT CONNECTIONS TOTAL
//                                       prints "ready", then serves TOTAL connections on
//                                       CONNECTIONS threads, each: accept, full mutual handshake,
//                                       one request record in, one reply record out, close; then
//                                       "server_cpu_ms=<n> cipher=<name>": the CPU time of the
//                                       whole process per connection (the reference of the flood
//                                       figure under the flood's own conditions)
//   tls_file_ref dial-handshakes IP PORT CONNECTIONS TOTAL
//                                       the other side: TOTAL connections, CONNECTIONS at a time,
//                                       each sending a request of a text's size and reading the
//                                       reply

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

#include "core/ossl.h"

namespace {

constexpr size_t kPiece = 32768;

double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

int accept_any(int, X509_STORE_CTX*) {
    return 1;  // peer certificates are pinned by other means in the product; here any will do
}

SslCtxPtr make_context(bool server) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    EvpPkeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    if (!ctx || !key || !cert) return nullptr;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("reference"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    X509_sign(cert.get(), key.get(), EVP_sha256());
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, accept_any);
    if (SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        return nullptr;
    }
    return ctx;
}

bool read_exactly(SSL* ssl, char* out, size_t length) {
    for (size_t got = 0; got < length;) {
        int n = SSL_read(ssl, out + got, static_cast<int>(length - got));
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

int listen_any(int port, int backlog) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, backlog) != 0) {
        return -1;
    }
    return listener;
}

int serve(int port, const char* path) {
    SslCtxPtr ctx = make_context(true);
    int listener = listen_any(port, 1);
    if (!ctx || listener < 0) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int fd = accept(listener, nullptr, nullptr);
    double cpu0 = cpu_ms();
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    int file = open(path, O_RDONLY);
    if (SSL_accept(ssl.get()) != 1 || file < 0) {
        fprintf(stderr, "handshake or open failed\n");
        return 1;
    }
    std::unique_ptr<char[]> piece(new char[kPiece]);
    for (;;) {
        ssize_t n = read(file, piece.get(), kPiece);
        if (n < 0) return 1;
        if (n == 0) break;
        if (SSL_write(ssl.get(), piece.get(), static_cast<int>(n)) != n) return 1;
    }
    close(file);
    // Waits for the client to finish (it closes after hashing), as the product's server waits
    // for the confirmation.
    char byte;
    SSL_read(ssl.get(), &byte, 1);
    printf("cpu_ms=%.0f\n", cpu_ms() - cpu0);
    close(fd);
    return 0;
}

int fetch(const char* ip, int port, const char* out_path, size_t size) {
    SslCtxPtr ctx = make_context(false);
    if (!ctx) return 1;
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = cpu_ms();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    SslPtr ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) != 1) return 1;
    int out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) return 1;
    std::unique_ptr<char[]> piece(new char[kPiece]);
    size_t total = 0;
    while (total < size) {
        // Fill a whole piece (the size is known from the offer), then write it, as the download
        // client does.
        size_t want = size - total < kPiece ? size - total : kPiece;
        if (!read_exactly(ssl.get(), piece.get(), want)) return 1;
        if (write(out, piece.get(), want) != static_cast<ssize_t>(want)) return 1;
        total += want;
    }
    if (close(out) != 0) return 1;
    int in = open(out_path, O_RDONLY);
    EvpMdCtxPtr md(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    for (;;) {
        ssize_t n = read(in, piece.get(), kPiece);
        if (n <= 0) break;
        EVP_DigestUpdate(md.get(), piece.get(), static_cast<size_t>(n));
    }
    close(in);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    close(fd);
    double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    double cpu = cpu_ms() - cpu0;
    printf("sha256=");
    for (unsigned i = 0; i < len; ++i) printf("%02x", digest[i]);
    printf(" bytes=%zu wall_ms=%.0f cpu_ms=%.0f\n", total, wall, cpu);
    return 0;
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// One full mutual handshake, server side, over a connected pair (fds[0] serves, fds[1] dials);
// returns the server thread's CPU milliseconds from the accept on listener (-1: fds[0] is already
// connected) to the closed connection, or a negative number on failure.
double one_handshake(SSL_CTX* server, SSL_CTX* client, int listener, int fds[2],
                     const char** cipher) {
    bool client_ok = false;
    std::thread other([&] {
        SslPtr ssl(SSL_new(client));
        SSL_set_fd(ssl.get(), fds[1]);
        client_ok = SSL_connect(ssl.get()) == 1;
        char byte = 0;
        client_ok = client_ok && SSL_write(ssl.get(), &byte, 1) == 1;
    });
    double t0 = thread_cpu_ms();
    if (listener >= 0) fds[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    bool ok = fds[0] >= 0;
    if (ok) {
        SslPtr ssl(SSL_new(server));
        SSL_set_fd(ssl.get(), fds[0]);
        char byte;
        ok = SSL_accept(ssl.get()) == 1 && SSL_read(ssl.get(), &byte, 1) == 1;
        if (ok) *cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
        ssl.reset();
        close(fds[0]);
    }
    double cpu = thread_cpu_ms() - t0;
    other.join();
    close(fds[1]);
    return ok && client_ok ? cpu : -1;
}

// The server side of COUNT full mutual handshakes, each on a new TCP connection over the
// loopback interface (as the product's requests arrive: accept, handshake, one record, close),
// and for comparison the same over a local socket pair (the handshake alone).
int handshakes(int count) {
    SslCtxPtr server = make_context(true);
    SslCtxPtr client = make_context(false);
    if (!server || !client || count < 1) return 1;
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        fprintf(stderr, "no loopback listener\n");
        return 1;
    }
    double tcp_cpu = 0, pair_cpu = 0;
    const char* cipher = "";
    for (int i = 0; i < count; ++i) {
        int fds[2] = {-1, socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        int one = 1;
        setsockopt(fds[1], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (fds[1] < 0 || connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return 1;
        double cpu = one_handshake(server.get(), client.get(), listener, fds, &cipher);
        if (cpu < 0) {
            fprintf(stderr, "handshake failed\n");
            return 1;
        }
        tcp_cpu += cpu;
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
        cpu = one_handshake(server.get(), client.get(), -1, fds, &cipher);
        if (cpu < 0) {
            fprintf(stderr, "handshake failed\n");
            return 1;
        }
        pair_cpu += cpu;
    }
    close(listener);
    printf("server_cpu_ms=%.3f socketpair_cpu_ms=%.3f cipher=%s\n", tcp_cpu / count,
           pair_cpu / count, cipher);
    return 0;
}

// Bytes of the request and the reply each connection of the served handshakes carries: about
// those of a short text request and of its "ok" reply.
constexpr size_t kRequestBytes = 240;
constexpr size_t kReplyBytes = 32;

// Serves total connections on as many threads as the clients keep connections open at once, as a
// receiver with one thread per connection does; the CPU time is the whole process's.
int serve_handshakes(int port, int threads, int total) {
    SslCtxPtr ctx = make_context(true);
    int listener = listen_any(port, 128);
    if (!ctx || listener < 0 || threads < 1 || total < 1) {
        fprintf(stderr, "cannot listen\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    std::atomic<int> left{total};
    std::atomic<bool> failed{false};
    std::atomic<const char*> cipher{""};
    double cpu0 = cpu_ms();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            std::unique_ptr<char[]> in(new char[kRequestBytes]);
            std::unique_ptr<char[]> reply(new char[kReplyBytes]());
            while (left.fetch_sub(1) > 0) {
                int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                SslPtr ssl(fd >= 0 ? SSL_new(ctx.get()) : nullptr);
                bool ok = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
                ok = ok && read_exactly(ssl.get(), in.get(), kRequestBytes) &&
                     SSL_write(ssl.get(), reply.get(), kReplyBytes) == kReplyBytes;
                if (ok) cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl.get()));
                if (!ok) failed = true;
                ssl.reset();
                if (fd >= 0) close(fd);
            }
        });
    }
    for (std::thread& t : workers) t.join();
    double cpu = cpu_ms() - cpu0;
    close(listener);
    if (failed) {
        fprintf(stderr, "a served handshake failed\n");
        return 1;
    }
    printf("server_cpu_ms=%.3f cipher=%s\n", cpu / total, cipher.load());
    return 0;
}

int dial_handshakes(const char* ip, int port, int threads, int total) {
    SslCtxPtr ctx = make_context(false);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!ctx || threads < 1 || inet_pton(AF_INET, ip, &addr.sin_addr) != 1) return 1;
    std::atomic<int> left{total};
    std::atomic<bool> failed{false};
    std::vector<std::thread> dialers;
    for (int t = 0; t < threads; ++t) {
        dialers.emplace_back([&] {
            std::unique_ptr<char[]> request(new char[kRequestBytes]());
            std::unique_ptr<char[]> reply(new char[kReplyBytes]);
            while (left.fetch_sub(1) > 0) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                bool ok =
                    fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
                SslPtr ssl(ok ? SSL_new(ctx.get()) : nullptr);
                ok = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_connect(ssl.get()) == 1 &&
                     SSL_write(ssl.get(), request.get(), kRequestBytes) == kRequestBytes;
                ok = ok && read_exactly(ssl.get(), reply.get(), kReplyBytes);
                if (!ok) failed = true;
                ssl.reset();
                if (fd >= 0) close(fd);
            }
        });
    }
    for (std::thread& t : dialers) t.join();
    return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "handshakes") == 0) return handshakes(atoi(argv[2]));
    if (argc == 4 && strcmp(argv[1], "serve") == 0) return serve(atoi(argv[2]), argv[3]);
    if (argc == 5 && strcmp(argv[1], "serve-handshakes") == 0)
        return serve_handshakes(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (argc == 6 && strcmp(argv[1], "dial-handshakes") == 0)
        return dial_handshakes(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
    if (argc == 6 && strcmp(argv[1], "fetch") == 0) {
        return fetch(argv[2], atoi(argv[3]), argv[4], strtoull(argv[5], nullptr, 10));
    }
    fprintf(stderr,
            "usage: tls_file_ref serve PORT FILE | fetch IP PORT OUT SIZE | handshakes COUNT | "
            "serve-handshakes PORT CONNECTIONS TOTAL | dial-handshakes IP PORT CONNECTIONS "
            "TOTAL\n");
    return 2;
}
