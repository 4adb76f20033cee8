/*
 * Wraps OpenSSL objects in std::unique_ptr with a deleter that calls the object's free function,
 * given as a template argument, so each object is freed when its owner leaves scope; BioPtr uses
 * BIO_free_all and so frees the whole chain behind the BIO.
 */
#pragma once
// Owning pointers for the OpenSSL objects the transport keeps, each with its *_free function.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

template <auto FreeFn>
struct OsslDeleter {
    template <typename T>
    void operator()(T* p) const {
        // unique_ptr calls its deleter only for a non-null pointer, so FreeFn never receives null
        // from it.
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
