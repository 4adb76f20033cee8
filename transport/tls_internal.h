#pragma once
// Pieces shared by the transport's own files, its tests and its benchmarks. Not for other modules.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "core/ossl.h"
#include "transport/channel.h"

// SHA-256 of the certificate's DER, as 64 lower-case hex characters into out (65 bytes).
bool cert_peer_id(const X509* cert, char* out);

// The peer-certificate rules, in order: RSA key algorithm (1.2.840.113549.1.1.1); at least 2048
// bits; signature verifies with the certificate's own key; PeerId computable; equal to expected_id
// when that is non-empty; different from own_id when that is non-empty. Writes the PeerId to
// out_id (65 bytes) when it passes. The PeerId is the hash of the whole certificate, so an id that
// passed the key and signature rules once is not checked for them again (a bounded memory).
bool peer_cert_check(const X509* cert, const char* expected_id, const char* own_id, char* out_id);

// One TLS credential: a context for one role carrying the given certificate and key, TLS 1.2 only
// with ECDHE key exchange only, peer certificate required and checked by the rules, no session
// resumption, no renegotiation.
// Null on failure with the OpenSSL error code in *status.
SslCtxPtr tls_make_context(TlsRole role, X509* cert, EVP_PKEY* key, unsigned long* status);

// Installs cert and key as the process identity: own PeerId into g_app.own_id, client
// credential, trust store, server credential, with the "TLS_INIT" and "TLS_CREDENTIAL" lines.
// Takes references of its own. On failure returns false and leaves a partial state that
// tls_shutdown releases; *error receives an error code for the caller's log line.
bool tls_install_identity(X509* cert, EVP_PKEY* key, unsigned long* error) EXCLUDES(g_app.lock);

// Marks the TLS lock as initialised (first step of tls_init).
void tls_state_begin();

// Keeps a reference to the identity key in the TLS state (for key_matches_cert).
bool tls_hold_key(EVP_PKEY* key);

// True when key's public key (as SubjectPublicKeyInfo DER) equals the certificate's; false when
// either is missing.
bool key_matches(const EVP_PKEY* key, const X509* cert);

// The identity of this client: the RSA key from the per-user key store (made on first use) and
// its self-signed certificate, read from the data folder, else from the backup folder (copied
// back), else made anew and written to both; a certificate that does not match the key is
// replaced. False with an error code for the "IDENTITY_ERROR" line (files already written stay).
// REQUIRES: g_app.data_folder is set.
bool identity_obtain(EvpPkeyPtr* key, X509Ptr* cert, unsigned long* error) EXCLUDES(g_app.lock);

// Where tls_init reads the machine id (tests point it elsewhere; null restores /etc/machine-id).
void identity_set_machine_id_path(const char* path);

// The identity key and certificate installed by tls_install_identity (borrowed), or null.
EVP_PKEY* tls_own_key();
X509* tls_own_cert();

// A new reference to the process credential of the role (the caller frees it), or null before
// tls_init. Taken under the TLS lock so that a server handshake keeps the context it started with.
SSL_CTX* tls_context_ref(TlsRole role);

// The handshake with an explicit context (which the caller keeps alive for the call) and the
// PeerId of the certificate that context presents. tls_handshake uses the process credentials;
// tests and benchmarks use this to be a second client in the same process.
SecureChannel* tls_handshake_using(SSL_CTX* ctx, const char* own_id, int socket, TlsRole role,
                                   const char* expected_id);

// Writes bytes as TLS records (at most 16384 plaintext bytes each), waiting for socket buffer space
// without holding the channel's ssl_lock. REQUIRES: the caller holds channel->send_lock.
bool channel_write_records(SecureChannel* channel, const void* bytes, size_t length);

// Between channel_cork and channel_uncork the records written leave in one send (channel_uncork
// sends them, waiting for buffer space without holding ssl_lock; false when that failed).
// REQUIRES: the caller holds channel->send_lock; the records written meanwhile are small.
void channel_cork(SecureChannel* channel);
bool channel_uncork(SecureChannel* channel);

// Decrypts at most cap bytes (at most one record) into buffer; -1 on any failure, including the
// peer's close notification, a renegotiation attempt, a time-out or a shut-down socket.
// REQUIRES: called only by the channel's single reader.
long channel_read_some(SecureChannel* channel, void* buffer, size_t cap);
