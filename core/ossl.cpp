/*
 * Reports OpenSSL errors with a nonzero fallback and wraps OpenSSL's Base64 block encoder and
 * streaming decoder with size checks.
 */
#include "core/ossl.h"

#include <openssl/err.h>

#include <climits>
#include <cstring>
#include <new>

unsigned long ossl_error_or(unsigned long fallback) {
    unsigned long e = ERR_peek_last_error();
    return e ? e : fallback;
}

bool base64_encode(const void* bytes, size_t length, char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    // The INT_MAX / 2 bound keeps the length valid as the int EVP_EncodeBlock takes;
    // base64_encoded_size counts four characters per three bytes plus the NUL, so 4 bytes need 9.
    if (length > INT_MAX / 2 || base64_encoded_size(length) > cap) return false;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), static_cast<const unsigned char*>(bytes),
                    static_cast<int>(length));
    return true;
}

bool base64_decode(const char* text, size_t max, std::unique_ptr<unsigned char[]>* out,
                   size_t* length) {
    out->reset();
    *length = 0;
    if (!text || max > INT_MAX / 4) return false;
    // Room for the encoded form of max bytes with some white space; longer text cannot fit max.
    size_t n = strnlen(text, 2 * max + 64);
    if (n > 2 * max + 32) return false;
    // Decoding yields at most three bytes per four characters, so n + 4 bytes hold the output.
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[n + 4]);
    EvpEncodeCtxPtr ctx(EVP_ENCODE_CTX_new());
    if (!buf || !ctx) return false;
    EVP_DecodeInit(ctx.get());
    int got = 0;
    int tail = 0;
    // EVP_DecodeUpdate returns -1 on bad input and EVP_DecodeFinal returns 1 on success.
    if (EVP_DecodeUpdate(ctx.get(), buf.get(), &got, reinterpret_cast<const unsigned char*>(text),
                         static_cast<int>(n)) < 0 ||
        EVP_DecodeFinal(ctx.get(), buf.get() + got, &tail) != 1) {
        return false;
    }
    size_t total = static_cast<size_t>(got) + static_cast<size_t>(tail);
    // The buffer reaches *out only when both calls pass and the total is from 1 to max.
    if (total == 0 || total > max) return false;
    *out = std::move(buf);
    *length = total;
    return true;
}
