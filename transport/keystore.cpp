/*
 * Finds, loads or creates a container's RSA key in a per-user folder. keystore_key_path maps the
 * container name to one file in keystore_folder. keystore_open builds the folder chain, then
 * either loads that file through load_key or generates a 2048-bit key and links its PEM into place
 * with store_key_file. When the file appears in the meantime, the key already on disk wins, so
 * concurrent starts end up sharing one key.
 */
#include "transport/keystore.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/app_state.h"
#include "core/io.h"
#include "core/ossl.h"
#include "core/util.h"

namespace {

// Read cap handed to read_file_all; a 2048-bit key in PKCS#8 PEM is far below it.
constexpr size_t kMaxKeyFileBytes = 65536;
// Names up to this length may be used as file names as they are; a hashed name is always "x-", 64
// hex digits and ".pem", 70 bytes.
constexpr size_t kMaxPlainNameBytes = 200;

// Allows only letters, digits, '.', '_' and '-', with no leading '.', so a plain name has no '/'
// and can be neither "." nor ".." nor a hidden file; "dev-1" passes, while ".x", "a/b" and "" do
// not.
bool plain_name(const char* name) {
    size_t n = strlen(name);
    if (n == 0 || n > kMaxPlainNameBytes || name[0] == '.') return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Returns 0 characters for any password request, so an encrypted PEM fails to parse instead of
// OpenSSL prompting on the terminal.
int no_password(char*, int, int, void*) {
    return 0;
}

EvpPkeyPtr load_key(const char* path, unsigned long* error) {
    std::unique_ptr<char[]> text;
    size_t length = 0;
    if (!read_file_all(path, kMaxKeyFileBytes, &text, &length)) {
        *error = errno ? static_cast<unsigned long>(errno) : EIO;
        return nullptr;
    }
    // The key file is ours alone; put its mode right if something widened it.
    struct stat st {};
    // Any group or other bit counts, so mode 0644 becomes 0600; a failing stat or chmod is ignored
    // and loading goes on.
    if (stat(path, &st) == 0 && (st.st_mode & 0077) != 0) chmod(path, 0600);
    BioPtr bio(BIO_new_mem_buf(text.get(), static_cast<int>(length)));
    EvpPkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr)
                       : nullptr);
    // Wiped right after parsing, whether or not parsing succeeded, so the key text does not stay
    // in freed heap memory.
    OPENSSL_cleanse(text.get(), length);
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
        *error = ossl_error_or(EINVAL);
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

// Writes the PEM text to a new file in folder and links it to path. The link fails when path
// exists, so a key once made is never replaced, not even by a racing second start.
// Returns 0 on success, EEXIST when path appeared meanwhile, another errno value on failure.
int store_key_file(const char* folder, const char* path, const char* pem, size_t length) {
    char tmp[kPathCap];
    // The leading dot keeps the temporary name apart from key names: plain names never start with
    // '.', and hashed ones start with "x-".
    if (!join_path(tmp, sizeof tmp, folder, ".new-key-XXXXXX")) return ENAMETOOLONG;
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0) return errno;
    int result = 0;
    if (fchmod(fd, 0600) != 0) result = errno;
    if (result == 0 && !write_all(fd, pem, length)) result = errno ? errno : EIO;
    if (result == 0 && fsync(fd) != 0) result = errno;
    if (close(fd) != 0 && result == 0) result = errno;
    // link, unlike rename, fails with EEXIST on an existing target instead of replacing it.
    if (result == 0 && link(tmp, path) != 0) result = errno;
    unlink(tmp);
    if (result == 0) sync_folder(folder);
    return result;
}

}  // namespace

bool keystore_folder(char* out, size_t cap) {
    if (cap) out[0] = '\0';
    char base[kPathCap];
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') {
        if (strlen(xdg) >= sizeof base) return false;
        copy_text(base, sizeof base, xdg);
    } else {
        char home[kPathCap];
        if (!home_folder(home, sizeof home) || !join_path(base, sizeof base, home, ".config"))
            return false;
    }
    char product[kPathCap];
    return join_path(product, sizeof product, base, "ORLIX-Deru") &&
           join_path(out, cap, product, "keys");
}

bool keystore_key_path(const char* container, char* out, size_t cap) {
    char folder[kPathCap];
    char name[kPathCap];
    if (!container || !container[0] || !keystore_folder(folder, sizeof folder)) return false;
    if (plain_name(container)) {
        if (!format_text(name, sizeof name, "%s.pem", container)) return false;
    } else {
        char hash[65];
        if (!sha256_hex(container, strlen(container), hash)) return false;
        if (!format_text(name, sizeof name, "x-%s.pem", hash)) return false;
    }
    return join_path(out, cap, folder, name);
}

EvpPkeyPtr keystore_open(const char* container, unsigned long* error) {
    *error = 0;
    char folder[kPathCap];
    char path[kPathCap];
    if (!keystore_folder(folder, sizeof folder) ||
        !keystore_key_path(container, path, sizeof path)) {
        *error = ENAMETOOLONG;
        return nullptr;
    }
    // Create the chain of folders; the last two are private to the user.
    char product[kPathCap];
    // Cutting the last component off folder twice gives the product and base folders: for
    // /h/.config/P/keys they are /h/.config/P and /h/.config.
    copy_text(product, sizeof product, folder);
    char* slash = strrchr(product, '/');
    if (slash) *slash = '\0';
    char base[kPathCap];
    copy_text(base, sizeof base, product);
    slash = strrchr(base, '/');
    if (slash) *slash = '\0';
    if (mkdir(base, 0700) != 0 && errno != EEXIST) {
        *error = static_cast<unsigned long>(errno);
        return nullptr;
    }
    if (!make_private_folder(product) || !make_private_folder(folder)) {
        *error = static_cast<unsigned long>(errno ? errno : EACCES);
        return nullptr;
    }

    struct stat st {};
    // lstat treats a symlink at path itself as an existing key file, so it goes to load_key and is
    // never replaced by a generated key.
    if (lstat(path, &st) == 0) return load_key(path, error);
    if (errno != ENOENT) {
        *error = static_cast<unsigned long>(errno);
        return nullptr;
    }

    ERR_clear_error();
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) != 1 ||
        EVP_PKEY_generate(ctx.get(), &made) != 1) {
        *error = ossl_error_or(1);
        return nullptr;
    }
    EvpPkeyPtr key(made);
    BioPtr pem(BIO_new(BIO_s_secmem()));
    char* text = nullptr;
    long length = 0;
    if (!pem ||
        PEM_write_bio_PKCS8PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                      nullptr) != 1 ||
        (length = BIO_get_mem_data(pem.get(), &text)) <= 0) {
        *error = ossl_error_or(1);
        return nullptr;
    }
    int stored = store_key_file(folder, path, text, static_cast<size_t>(length));
    // The first start's key is on disk; loading it drops the freshly made key so that both starts
    // share one identity.
    if (stored == EEXIST) return load_key(path, error);  // another start made it first
    if (stored != 0) {
        *error = static_cast<unsigned long>(stored);
        return nullptr;
    }
    return key;
}
