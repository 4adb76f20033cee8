/*
 * Streams a regular file through OpenSSL's SHA-256 one piece at a time, counting bytes so that an
 * oversized file fails without being read to its end. The hex digest and size are written only on
 * success.
 */
#include "files/file_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <memory>
#include <new>

#include "core/fd.h"
#include "core/io.h"
#include "core/limits.h"
#include "core/ossl.h"
#include "core/util.h"

bool file_sha256(const char* path, char* out, uint64_t* size) {
    out[0] = '\0';
    if (size) *size = 0;
    // O_NONBLOCK keeps open from waiting on a FIFO; fstat then refuses anything that is not a
    // regular file.
    UniqueFd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (!file.valid() || fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileChunkBytes]);
    if (!ctx || !buffer || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read_full(file.get(), buffer.get(), kFileChunkBytes);
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        // The limit is checked as each piece arrives, so at most one piece past kMaxFileBytes is
        // ever read.
        if (total > kMaxFileBytes) return false;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return false;
    }
    // Anything hash_to_hex wrote before failing is cleared.
    if (!hash_to_hex(ctx.get(), out)) {
        out[0] = '\0';
        return false;
    }
    if (size) *size = total;
    return true;
}
