/*
 * Builds the peers the transport tests talk to: generated identities, loopback sockets, plain
 * OpenSSL contexts and handshakes that apply none of our rules, four-byte length framing, the
 * TransportTest fixture and Child processes on pipes. identity_a, identity_b and identity_c are
 * generated once per process and shared by every test. TransportTest::SetUp must run before
 * dial_b, because it installs identity_a and creates identity_b's contexts. TearDown expects every
 * channel to be closed before the TLS state goes. Child is used as start, then wait_output,
 * write_input or wait_exit; its destructor kills a child that still runs.
 */
#include "transport/tests/test_peer.h"
#include "core/testing/fakes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>

#include "core/app_state.h"
#include "core/log.h"
#include "core/util.h"
#include "transport/channel.h"
#include "transport/tls.h"

// Passed to posix_spawnp, so the child inherits our environment, including the PATH used to find
// args[0].
extern char** environ;

// On a failure the result is returned early: with no key if generation fails, and with no
// certificate or id if signing fails.
TestIdentity make_identity(KeyKind kind, EVP_PKEY* signer) {
    TestIdentity out;
    EvpPkeyCtxPtr kctx(
        EVP_PKEY_CTX_new_from_name(nullptr, kind == KeyKind::kEcP256 ? "EC" : "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1) return out;
    if (kind == KeyKind::kEcP256) {
        EVP_PKEY_CTX_set_group_name(kctx.get(), "P-256");
    } else {
        EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), kind == KeyKind::kRsa1024 ? 1024 : 2048);
    }
    if (EVP_PKEY_generate(kctx.get(), &key) != 1) return out;
    out.key.reset(key);

    X509Ptr cert(X509_new());
    // The value 2 is zero-based and means X.509 version 3.
    X509_set_version(cert.get(), 2);
    // Every identity gets serial 7, yet the ids still differ because the keys differ.
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
    // Validity runs from an hour ago to 365 days ahead, so the certificate is valid as soon as it
    // is made.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test peer"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key);
    // A signer only replaces the signing key. The certificate still carries key's public key and
    // its own name as issuer, so its signature does not verify against itself.
    if (X509_sign(cert.get(), signer ? signer : key, EVP_sha256()) <= 0) return out;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    // 64 hex digits plus the terminator; the id is the SHA-256 of the DER bytes.
    char id[65];
    sha256_hex(out.der.data(), out.der.size(), id);
    out.id = id;
    out.cert = std::move(cert);
    return out;
}

const TestIdentity& identity_a() {
    // The function-local static is generated on the first call only, and C++ makes that first
    // initialisation thread-safe.
    static TestIdentity a = make_identity(KeyKind::kRsa2048);
    return a;
}
const TestIdentity& identity_b() {
    static TestIdentity b = make_identity(KeyKind::kRsa2048);
    return b;
}
const TestIdentity& identity_c() {
    static TestIdentity c = make_identity(KeyKind::kRsa2048);
    return c;
}

std::string base64_of(const std::string& bytes) {
    return base64_text(bytes);
}

void write_pem_files(const TestIdentity& who, const std::string& dir, std::string* cert_path,
                     std::string* key_path) {
    *cert_path = dir + "/cert.pem";
    *key_path = dir + "/key.pem";
    FILE* f = fopen(cert_path->c_str(), "w");
    PEM_write_X509(f, who.cert.get());
    fclose(f);
    f = fopen(key_path->c_str(), "w");
    PEM_write_PrivateKey(f, who.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
}

int listen_loopback(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    // Binding to port 0 makes the kernel choose one, and getsockname reads the choice back. On any
    // failure the socket is closed, -1 is returned and *port is left untouched.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int accept_within(int listener, int timeout_ms) {
    pollfd p{listener, POLLIN, 0};
    // A time-out (0) and an error (-1) both return -1 without calling accept.
    if (poll(&p, 1, timeout_ms) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connect_loopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // When socket failed, fd is already -1 and is returned as is.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

namespace {
// Returning 1 overrides OpenSSL's own verdict, so self-signed or foreign-signed certificates pass
// on this side.
int accept_any(int, X509_STORE_CTX*) {
    return 1;
}
}  // namespace

SslCtxPtr raw_context(bool server, const TestIdentity* who, int min_version, int max_version) {
    SslCtxPtr ctx(SSL_CTX_new(server ? TLS_server_method() : TLS_client_method()));
    // Level 0 together with the cipher string lets 1024-bit keys and old versions through.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx.get(), min_version);
    SSL_CTX_set_max_proto_version(ctx.get(), max_version);
    if (who) {
        SSL_CTX_use_certificate(ctx.get(), who->cert.get());
        SSL_CTX_use_PrivateKey(ctx.get(), who->key.get());
    }
    // On a server, SSL_VERIFY_PEER asks the client for a certificate; on a client, it checks the
    // server's certificate through accept_any.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, accept_any);
    return ctx;
}

SslPtr raw_handshake(SSL_CTX* ctx, int fd, bool server) {
    SslPtr ssl(SSL_new(ctx));
    // SSL_set_fd does not take over fd: freeing the SSL leaves the socket open.
    SSL_set_fd(ssl.get(), fd);
    int r = server ? SSL_accept(ssl.get()) : SSL_connect(ssl.get());
    if (r != 1) return nullptr;
    return ssl;
}

bool raw_write(SSL* ssl, const void* bytes, size_t length) {
    size_t written = 0;
    return SSL_write_ex(ssl, bytes, length, &written) == 1 && written == length;
}

bool raw_read_exact(SSL* ssl, void* bytes, size_t length) {
    auto* p = static_cast<char*>(bytes);
    // SSL_read_ex may return less than asked, for example one record, so the loop runs until
    // length reaches 0. A length of 0 succeeds at once.
    while (length) {
        size_t got = 0;
        if (SSL_read_ex(ssl, p, length, &got) != 1) return false;
        p += got;
        length -= got;
    }
    return true;
}

bool raw_read_frame(SSL* ssl, std::string* payload) {
    unsigned char prefix[4];
    if (!raw_read_exact(ssl, prefix, 4)) return false;
    // Big-endian: the prefix 00 00 01 02 gives 258.
    size_t n = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) | (size_t{prefix[2]} << 8) |
               prefix[3];
    payload->assign(n, '\0');
    return raw_read_exact(ssl, payload->data(), n);
}

// Inverse of raw_read_frame: {"ok":true} is 11 bytes long, so it gets the prefix 00 00 00 0B.
std::string frame_bytes(const std::string& payload) {
    size_t n = payload.size();
    std::string out;
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + payload;
}

// The log opens in dir_ so that log_text finds debug.log there. The TLS state must begin before
// identity_a is installed.
void TransportTest::SetUp() {
    app_state_init();
    log_open(dir_.path().c_str());
    tls_state_begin();
    unsigned long error = 0;
    ASSERT_TRUE(tls_install_identity(identity_a().cert.get(), identity_a().key.get(), &error));
    unsigned long status = 0;
    b_server_ = tls_make_context(TlsRole::kServer, identity_b().cert.get(), identity_b().key.get(),
                                 &status);
    b_client_ = tls_make_context(TlsRole::kClient, identity_b().cert.get(), identity_b().key.get(),
                                 &status);
    ASSERT_TRUE(b_server_ && b_client_);
    // TearDown sets both back to 0.
    transport_set_timeouts(2000, 5000);
}

void TransportTest::dial_b(const char* expected, SecureChannel** client, SecureChannel** server) {
    uint16_t port = 0;
    int listener = listen_loopback(&port);
    ASSERT_GE(listener, 0);
    // The accept and server handshake run on another thread, because channel_connect_port blocks
    // until both sides finish the handshake. A missed accept yields a null server.
    auto accepted = std::async(std::launch::async, [&] {
        int fd = accept_within(listener, 5000);
        return fd < 0 ? nullptr
                      : tls_handshake_using(b_server_.get(), identity_b().id.c_str(), fd,
                                            TlsRole::kServer, nullptr);
    });
    *client = channel_connect_port("127.0.0.1", port, expected);
    *server = accepted.get();
    // get() has already waited for the thread, so the listener is no longer used when it is
    // closed.
    close(listener);
}

void TransportTest::TearDown() {
    EXPECT_EQ(channels_live_count(), 0);
    tls_shutdown();
    log_close();
    transport_set_timeouts(0, 0);
}

std::string TransportTest::log_text() {
    std::ifstream f(dir_.file("debug.log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

int TransportTest::log_lines_with(const std::string& text) {
    std::istringstream s(log_text());
    std::string line;
    int n = 0;
    while (std::getline(s, line)) {
        if (line.find(text) != std::string::npos) ++n;
    }
    return n;
}

bool Child::start(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child. The dup2 actions give the child
    // fresh descriptors 0, 1 and 2 without that flag.
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes the child's ends, so reading out_ meets end-of-file once the child exits.
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // A failed spawn leaves pid at -1, so the destructor kills nothing.
    if (r != 0) pid = -1;
    return r == 0;
}

Child::~Child() {
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void Child::pump(int timeout_ms) {
    pollfd p{out_, POLLIN, 0};
    // At most one read of up to 4096 bytes per call; on a time-out or error nothing is read.
    if (poll(&p, 1, timeout_ms) != 1) return;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n > 0) output.append(buf, static_cast<size_t>(n));
}

bool Child::wait_output(const std::string& text, int timeout_ms) {
    // The deadline is absolute, and each pump waits only for the time left: with 10000 ms and 3000
    // ms passed, it waits 7000 ms.
    uint64_t end = tick_ms() + static_cast<uint64_t>(timeout_ms);
    while (output.find(text) == std::string::npos) {
        uint64_t now = tick_ms();
        if (now >= end) return false;
        pump(static_cast<int>(end - now));
    }
    return true;
}

bool Child::write_input(const std::string& bytes) {
    return write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

int Child::wait_exit(int timeout_ms) {
    uint64_t end = tick_ms() + static_cast<uint64_t>(timeout_ms);
    while (tick_ms() < end) {
        int status = 0;
        // WNOHANG makes waitpid return at once. Between checks, pump(20) keeps reading output, so
        // the child does not stall on a full pipe.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            pid = -1;
            char buf[4096];
            ssize_t n;
            // After the exit, the remaining output is drained up to end-of-file.
            while ((n = read(out_, buf, sizeof buf)) > 0)
                output.append(buf, static_cast<size_t>(n));
            // A child killed by a signal reports 128; a time-out returns -1, and pid stays set so
            // the destructor kills the child.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        pump(20);
    }
    return -1;
}
