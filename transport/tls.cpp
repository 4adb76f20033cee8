// The TLS life cycle (tls_init to tls_shutdown), the credentials, the peer-certificate rules and
// the trust store.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/app_state.h"
#include "core/log.h"
#include "core/ossl.h"
#include "core/util.h"
#include "transport/channel.h"
#include "transport/tls.h"
#include "transport/tls_internal.h"

namespace {

// Largest DER certificate a discovery datagram may announce.
constexpr size_t kMaxTrustDer = 2048;

// PeerIds the trust store remembers. Anyone on the LAN can announce valid certificates without
// end (one key re-signed with new serials gives a new PeerId each time), so the store is bounded
// and forgets its oldest entry first.
constexpr size_t kTrustStoreCap = 1024;

// TLS 1.2 suites, in order of preference, for both roles: ECDHE key exchange only, so that a
// recorded session stays sealed even if a certificate key leaks later. AEAD suites come first;
// the CBC ones remain last for older peers. The ECDSA suites are never chosen with our RSA
// certificate; they let a server with an EC certificate reach the certificate rules, which
// refuse it as such, instead of failing the handshake without saying why.
constexpr const char* kCipherSuites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA";

struct TlsState {
    std::mutex lock;  // the TLS lock: server credential and trust store
    bool lock_ready = false;
    SslCtxPtr client;  // written by tls_init, read-only afterwards
    SslCtxPtr server;  // under lock
    X509Ptr own_cert;  // written by tls_init, read-only afterwards
    EvpPkeyPtr own_key;
    bool trust_open = false;  // under lock
    // Under lock: the PeerIds of trusted certificates (a PeerId is the hash of its certificate,
    // so it stands for the whole certificate), and the same ids oldest first for eviction.
    std::set<std::string> trust;
    std::deque<std::string> trust_order;
};

TlsState g_tls;

// PeerIds of certificates that passed the rules on key and signature, newest last; bounded like
// the trust store, since anyone on the LAN can present new certificates without end.
class CheckedCerts {
  public:
    bool has(const char* id) {
        std::lock_guard<std::mutex> g(lock_);
        return ids_.count(id) != 0;
    }
    void add(const char* id) {
        std::lock_guard<std::mutex> g(lock_);
        if (!ids_.insert(id).second) return;
        order_.emplace_back(id);
        if (order_.size() > kTrustStoreCap) {
            ids_.erase(order_.front());
            order_.pop_front();
        }
    }

  private:
    std::mutex lock_;
    std::set<std::string> ids_;
    std::deque<std::string> order_;
};

CheckedCerts g_checked;

// Replaces chain validation: the only check a peer certificate gets is the rule set, with the
// expectation and the own PeerId the channel carries.
int verify_peer(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* channel = ssl ? static_cast<SecureChannel*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    char id[65];
    if (!channel || !cert || !peer_cert_check(cert, channel->expected_id, channel->own_id, id)) {
        log_event("TLS_IDENTITY", "certificate rejected / fingerprint mismatch");
        X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    copy_text(channel->peer_id, sizeof channel->peer_id, id);
    channel->peer_checked = 1;
    if (X509_up_ref(cert) == 1) {
        X509_free(channel->checked_cert);
        channel->checked_cert = cert;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

}  // namespace

bool cert_peer_id(const X509* cert, char* out) {
    if (!cert) return false;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return false;
    bool ok = sha256_hex(der, static_cast<size_t>(n), out);
    OPENSSL_free(der);
    return ok;
}

bool peer_cert_check(const X509* cert, const char* expected_id, const char* own_id, char* out_id) {
    if (!cert) return false;
    // The PeerId is the SHA-256 of the whole certificate, so a certificate whose id passed rules
    // 1 to 3 before is the very same bytes and passes them again; peers connect once per request
    // with the same certificate, and the signature check was the dearest part of every handshake.
    char id[65];
    if (!cert_peer_id(cert, id)) return false;
    if (!g_checked.has(id)) {
        // 1. RSA and nothing else (RSA-PSS keys carry another identifier and are refused).
        const ASN1_OBJECT* alg = nullptr;
        X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
        if (!spki || X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&alg), nullptr, nullptr,
                                            nullptr, spki) != 1)
            return false;
        if (!alg || OBJ_obj2nid(alg) != NID_rsaEncryption) return false;
        // 2. At least 2048 bits.
        EVP_PKEY* key = X509_get0_pubkey(cert);
        if (!key || EVP_PKEY_get_bits(key) < 2048) return false;
        // 3. Signed by its own key.
        if (X509_verify(const_cast<X509*>(cert), key) != 1) {
            ERR_clear_error();
            return false;
        }
        g_checked.add(id);
    }
    // 4. The caller's expectation, and never ourselves.
    if (expected_id && expected_id[0] && strcmp(expected_id, id) != 0) return false;
    if (own_id && own_id[0] && strcmp(own_id, id) == 0) return false;
    copy_text(out_id, 65, id);
    return true;
}

SslCtxPtr tls_make_context(TlsRole role, X509* cert, EVP_PKEY* key, unsigned long* status) {
    *status = 0;
    ERR_clear_error();
    SslCtxPtr ctx(
        SSL_CTX_new(role == TlsRole::kServer ? TLS_server_method() : TLS_client_method()));
    bool ok = ctx != nullptr;
    ok = ok && SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
    ok = ok && SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) == 1;
    ok = ok && SSL_CTX_set_cipher_list(ctx.get(), kCipherSuites) == 1;
    ok = ok && cert && key && SSL_CTX_use_certificate(ctx.get(), cert) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key) == 1;
    ok = ok && SSL_CTX_check_private_key(ctx.get()) == 1;
    if (!ok) {
        *status = ossl_error_or(1);
        return nullptr;
    }
    // No tickets and no session cache: every connection is a full mutual handshake.
    // No renegotiation in either direction: a later handshake message kills the channel.
    SSL_CTX_set_options(ctx.get(),
                        SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    int mode = SSL_VERIFY_PEER;
    if (role == TlsRole::kServer) mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    SSL_CTX_set_verify(ctx.get(), mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx.get(), verify_peer, nullptr);
    // Read ahead into a buffer of several records, so that one receive feeds several decryptions.
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), 131072);
    return ctx;
}

void tls_state_begin() {
    std::lock_guard<std::mutex> g(g_tls.lock);
    g_tls.lock_ready = true;
}

bool tls_hold_key(EVP_PKEY* key) {
    if (!key || EVP_PKEY_up_ref(key) != 1) return false;
    g_tls.own_key.reset(key);
    return true;
}

EVP_PKEY* tls_own_key() {
    return g_tls.own_key.get();
}
X509* tls_own_cert() {
    return g_tls.own_cert.get();
}

bool tls_install_identity(X509* cert, EVP_PKEY* key, unsigned long* error) {
    *error = 0;
    if (!cert || !key || X509_up_ref(cert) != 1) {
        *error = 1;
        return false;
    }
    g_tls.own_cert.reset(cert);
    if (!tls_hold_key(key)) {
        *error = 1;
        return false;
    }

    char id[65];
    if (!cert_peer_id(cert, id)) {
        *error = ossl_error_or(1);
        return false;
    }
    {
        AppLock g(g_app.lock);
        copy_text(g_app.own_id, sizeof g_app.own_id, id);
    }

    unsigned long status = 0;
    SslCtxPtr client = tls_make_context(TlsRole::kClient, cert, key, &status);
    if (!client) {
        log_event("TLS_CREDENTIAL", "client=0x%08lx", status);
        *error = status;
        return false;
    }
    g_tls.client = std::move(client);
    log_event("TLS_INIT", "client credential ready");

    {
        std::lock_guard<std::mutex> g(g_tls.lock);
        g_tls.trust.clear();
        g_tls.trust_order.clear();
        g_tls.trust_open = true;
    }

    SslCtxPtr server = tls_make_context(TlsRole::kServer, cert, key, &status);
    if (!server) {
        log_event("TLS_CREDENTIAL", "server=0x%08lx", status);
        *error = status;
        return false;
    }
    {
        std::lock_guard<std::mutex> g(g_tls.lock);
        g_tls.server = std::move(server);
    }
    log_event("TLS_INIT", "server credential ready");
    return true;
}

bool tls_init() {
    tls_state_begin();
    log_event("TLS_INIT", "begin");
    EvpPkeyPtr key;
    X509Ptr cert;
    unsigned long error = 0;
    if (!identity_obtain(&key, &cert, &error) ||
        !tls_install_identity(cert.get(), key.get(), &error)) {
        log_event("IDENTITY_ERROR", "win32=%lu", error);
        tls_shutdown();
        return false;
    }
    return true;
}

void tls_shutdown() {
    std::lock_guard<std::mutex> g(g_tls.lock);
    g_tls.client.reset();
    g_tls.server.reset();
    g_tls.trust.clear();
    g_tls.trust_order.clear();
    g_tls.trust_open = false;
    g_tls.own_cert.reset();
    g_tls.own_key.reset();
    g_tls.lock_ready = false;
}

bool key_matches(const EVP_PKEY* key, const X509* cert) {
    if (!cert || !key) return false;
    unsigned char* mine = nullptr;
    int mine_len = i2d_PUBKEY(key, &mine);
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert);
    unsigned char* theirs = nullptr;
    int theirs_len = spki ? i2d_X509_PUBKEY(spki, &theirs) : -1;
    bool same = mine_len > 0 && mine_len == theirs_len && memcmp(mine, theirs, mine_len) == 0;
    OPENSSL_free(mine);
    OPENSSL_free(theirs);
    return same;
}

bool key_matches_cert(const x509_st* cert) {
    return key_matches(g_tls.own_key.get(), cert);
}

bool own_cert_base64(char* out, size_t cap) {
    X509* cert = g_tls.own_cert.get();
    if (!out || cap < 1 || !cert) return false;
    out[0] = '\0';
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return false;
    bool ok = base64_encode(der, static_cast<size_t>(n), out, cap);
    OPENSSL_free(der);
    return ok;
}

bool trust_peer_cert(const char* cert_base64, const char* announced_id) {
    {
        std::lock_guard<std::mutex> g(g_tls.lock);
        if (!g_tls.trust_open) return false;
    }
    if (!cert_base64 || !cert_base64[0] || !announced_id || !is_hex_id(announced_id, 64))
        return false;
    if (strcmp(announced_id, g_app.own_id) == 0) return false;

    std::unique_ptr<unsigned char[]> der;
    size_t length = 0;
    if (!base64_decode(cert_base64, kMaxTrustDer, &der, &length)) return false;
    const unsigned char* p = der.get();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    // The PeerId is the hash of exactly these bytes: trailing bytes or a non-canonical encoding
    // would make the announced id and the certificate's own encoding disagree.
    unsigned char* canonical = nullptr;
    int canonical_len = cert ? i2d_X509(cert.get(), &canonical) : -1;
    bool parsed = cert && p == der.get() + length && canonical_len == static_cast<int>(length) &&
                  memcmp(canonical, der.get(), length) == 0;
    OPENSSL_free(canonical);
    if (!parsed) {
        ERR_clear_error();
        log_event("TLS_TRUST", "peer=%.12s rejected", announced_id);
        return false;
    }
    char id[65];
    if (!peer_cert_check(cert.get(), announced_id, g_app.own_id, id)) {
        log_event("TLS_TRUST", "peer=%.12s rejected", announced_id);
        return false;
    }

    std::lock_guard<std::mutex> g(g_tls.lock);
    if (!g_tls.trust_open) return false;
    // A known id is the very same certificate: the id is the hash of its DER.
    if (!g_tls.trust.insert(id).second) return true;
    g_tls.trust_order.emplace_back(id);
    if (g_tls.trust_order.size() > kTrustStoreCap) {
        g_tls.trust.erase(g_tls.trust_order.front());
        g_tls.trust_order.pop_front();
    }
    // The server context does not consult the store (the rules decide every handshake), so
    // there is no credential to rebuild; the line marks a new entry.
    log_event("TLS_TRUST", "peer=%.12s credential=refreshed", announced_id);
    return true;
}

int trust_store_count() {
    std::lock_guard<std::mutex> g(g_tls.lock);
    return static_cast<int>(g_tls.trust.size());
}

// Used by channel.cpp: a reference to the context for a new handshake, or null.
SSL_CTX* tls_context_ref(TlsRole role) {
    std::lock_guard<std::mutex> g(g_tls.lock);
    SSL_CTX* ctx = role == TlsRole::kServer ? g_tls.server.get() : g_tls.client.get();
    if (ctx && SSL_CTX_up_ref(ctx) != 1) return nullptr;
    return ctx;
}
