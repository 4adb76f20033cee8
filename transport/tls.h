#pragma once
// The client's identity (an RSA-2048 key in the per-user key store and a self-signed certificate
// whose SHA-256 is the own PeerId), the two TLS credentials made from it, and the trust store of
// peer certificates learnt from discovery.
//
// Life cycle: tls_init once at start-up on the UI thread before any network thread exists;
// afterwards the own certificate, PeerId and client credential are read-only and read without a
// lock; tls_shutdown after every worker has ended. The TLS lock inside guards the server
// credential and the trust store and is never taken while the application lock is held.

#include <cstddef>

#include "core/app_state.h"

struct x509_st;  // OpenSSL's X509

// Makes or finds the identity, publishes g_app.own_id and acquires both credentials and the
// empty trust store. True when all is ready; false after an "IDENTITY_ERROR" line, with
// everything torn down again (files already written stay).
// REQUIRES: g_app.data_folder is set.
bool tls_init() EXCLUDES(g_app.lock);

// Releases credentials, trust store, certificate and key. Safe after a failed or partial
// tls_init and when nothing was initialised.
void tls_shutdown();

// True when the identity key's public key (as SubjectPublicKeyInfo DER) equals the
// certificate's; false when either is missing.
bool key_matches_cert(const x509_st* cert);

// The own certificate's DER as Base64 without line breaks, NUL-terminated. False without writing
// when out is null, cap < 1 or there is no certificate; false with out = "" when it does not fit.
bool own_cert_base64(char* out, size_t cap);

// Adds a certificate announced by discovery to the trust store when it passes the peer
// certificate rules with announced_id as its expected PeerId. The store keeps the PeerIds of at
// most 1024 certificates; a new one beyond that pushes out the oldest. True when the certificate
// is, or now is, in the store; false otherwise (logged as "TLS_TRUST" "peer=... rejected" once
// parsed).
bool trust_peer_cert(const char* cert_base64, const char* announced_id) EXCLUDES(g_app.lock);

// Number of certificates in the trust store (0 when there is none).
int trust_store_count();
