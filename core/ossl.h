#pragma once
// Owning pointers for the OpenSSL objects we keep, each with its *_free function, and the small
// OpenSSL helpers several layers share (error codes, Base64).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>

template <auto FreeFn>
struct OsslDeleter {
    template <typename T>
    void operator()(T* p) const {
        FreeFn(p);
    }
};

using X509Ptr = std::unique_ptr<X509, OsslDeleter<X509_free>>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY_free>>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, OsslDeleter<EVP_PKEY_CTX_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OsslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OsslDeleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO_free_all>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OsslDeleter<X509_NAME_free>>;
using Asn1IntegerPtr = std::unique_ptr<ASN1_INTEGER, OsslDeleter<ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, OsslDeleter<BN_free>>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, OsslDeleter<EVP_MD_CTX_free>>;
using EvpEncodeCtxPtr = std::unique_ptr<EVP_ENCODE_CTX, OsslDeleter<EVP_ENCODE_CTX_free>>;

// The code of the newest error on this thread's OpenSSL error queue, or fallback when it is empty
// (so that a failure is never reported as code 0).
unsigned long ossl_error_or(unsigned long fallback);

// Bytes of the Base64 text of length bytes, its NUL included.
constexpr size_t base64_encoded_size(size_t length) {
    return 4 * ((length + 2) / 3) + 1;
}

// Base64 of length bytes without line breaks, NUL-terminated, into out. False (out empty when cap
// is not 0) when it does not fit cap bytes.
bool base64_encode(const void* bytes, size_t length, char* out, size_t cap);

// Decodes Base64 text (line breaks and spaces tolerated) of at least 1 and at most max bytes into
// a new buffer. False on anything else (bad characters or padding, too long, empty, no memory),
// with *out empty and *length 0.
bool base64_decode(const char* text, size_t max, std::unique_ptr<unsigned char[]>* out,
                   size_t* length);
