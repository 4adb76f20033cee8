#pragma once
// Test doubles for the transport: throw-away identities (good and deliberately bad), plain
// OpenSSL peers that follow no rules of ours, loopback sockets and child processes.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/ossl.h"
#include "core/testing/fakes.h"
#include "transport/tls_internal.h"

enum class KeyKind { kRsa2048, kRsa1024, kEcP256 };

struct TestIdentity {
    X509Ptr cert;
    EvpPkeyPtr key;
    std::string der;
    std::string id;  // SHA-256 hex of der
};

// A certificate for a fresh key of the given kind, self-signed unless signer is given.
TestIdentity make_identity(KeyKind kind, EVP_PKEY* signer = nullptr);

// Identities generated once per process (RSA generation is slow under the sanitizers).
const TestIdentity& identity_a();  // installed as the process identity by TransportTest
const TestIdentity& identity_b();  // a second, well-formed client
const TestIdentity& identity_c();  // a third one

std::string base64_of(const std::string& bytes);

// Writes cert.pem and key.pem for the identity into dir; returns the two paths.
void write_pem_files(const TestIdentity& who, const std::string& dir, std::string* cert_path,
                     std::string* key_path);

// Loopback sockets: a listener on 127.0.0.1 with an ephemeral port, accept with a time-out
// (-1 when nothing came), a blocking connect.
int listen_loopback(uint16_t* port);
int accept_within(int listener, int timeout_ms);
int connect_loopback(uint16_t port);

// A plain OpenSSL context presenting who (no certificate when null), for versions min..max,
// accepting any peer certificate, asking the client for one when it is a server. seclevel 0 lets
// it use keys and versions our side must refuse.
SslCtxPtr raw_context(bool server, const TestIdentity* who, int min_version, int max_version);

// A blocking handshake of a plain OpenSSL peer on fd (the SSL owns nothing of fd). Null on failure.
SslPtr raw_handshake(SSL_CTX* ctx, int fd, bool server);
bool raw_write(SSL* ssl, const void* bytes, size_t length);
bool raw_read_exact(SSL* ssl, void* bytes, size_t length);
// Reads one framed message the plain way.
bool raw_read_frame(SSL* ssl, std::string* payload);
std::string frame_bytes(const std::string& payload);

// Installs identity_a as the process identity and keeps debug.log in a temporary folder.
class TransportTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Lines of debug.log that contain text.
    int log_lines_with(const std::string& text);
    std::string log_text();
    // Our client (the process identity) dials a loopback server of our own kind holding
    // identity_b; either end is null when its handshake failed.
    void dial_b(const char* expected, SecureChannel** client, SecureChannel** server);
    TempDir dir_;
    SslCtxPtr b_server_;  // identity_b as our own kind of server and client
    SslCtxPtr b_client_;
};

// A child process with its standard input and output on pipes (standard error joins output).
class Child {
  public:
    bool start(const std::vector<std::string>& argv);
    ~Child();
    // Reads output until it contains text or timeout_ms passed; returns whether it appeared.
    bool wait_output(const std::string& text, int timeout_ms);
    bool write_input(const std::string& bytes);
    // Waits for the exit within timeout_ms; the exit status, or -1.
    int wait_exit(int timeout_ms);
    std::string output;
    pid_t pid = -1;

  private:
    void pump(int timeout_ms);
    int in_ = -1;
    int out_ = -1;
};
