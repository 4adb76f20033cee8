// The identity: the container name, the key from the key store, and the certificate with its
// local and backup copies, in that order.

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/app_state.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/log.h"
#include "core/ossl.h"
#include "core/util.h"
#include "storage/files.h"
#include "storage/paths.h"
#include "storage/settings.h"
#include "transport/keystore.h"
#include "transport/tls_internal.h"

namespace {

constexpr size_t kMaxCertFileBytes = 16384;
constexpr size_t kContainerUnits = 95;       // UTF-16 units of a container name
constexpr size_t kContainerFileBytes = 190;  // container.txt is read up to this many bytes
constexpr const char* kContainerPrefix = "ORLIX-Deru-";
constexpr const char* kSubject = "ORLIX Deru device";

constexpr const char* kMachineIdPath = "/etc/machine-id";
char g_machine_id_path[kPathCap] = "/etc/machine-id";

unsigned long error_code() {
    if (errno) return static_cast<unsigned long>(errno);
    return ossl_error_or(1);
}

// The identity folder: $PROGRAMDATA/OrlixVure when PROGRAMDATA is set and not empty (created
// when missing; a failure to create shows later as failed reads and writes), else the data
// folder. Reads data_folder without the lock: only tls_init calls it, at start-up before any
// network thread exists, and app_init wrote the folder before that.
bool identity_folder(char* out, size_t cap) NO_THREAD_SAFETY_ANALYSIS {
    const char* shared = getenv("PROGRAMDATA");
    if (shared && shared[0]) {
        if (!join_path(out, cap, shared, "OrlixVure")) return false;
        mkdir(out, 0755);  // shared by the users of the machine, holds nothing secret
        return true;
    }
    copy_text(out, cap, g_app.data_folder);
    return out[0] != '\0' && strlen(g_app.data_folder) < cap;
}

// Keeps at most kContainerUnits UTF-16 units of a UTF-8 name (never half a surrogate pair).
bool limit_container(char* name, size_t cap) {
    char16_t units[kPathCap];
    if (!to_utf16(name, units, kPathCap)) return false;
    size_t n = 0;
    while (units[n]) ++n;
    if (n > kContainerUnits) {
        n = kContainerUnits;
        if (units[n - 1] >= 0xD800 && units[n - 1] <= 0xDBFF) --n;
        units[n] = 0;
    }
    return to_utf8(units, name, cap) && name[0] != '\0';
}

bool read_container_file(const char* path, char* out, size_t cap) {
    out[0] = '\0';
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    unsigned char bytes[kContainerFileBytes];
    ssize_t got = 0;
    if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
        got = read_full(fd.get(), bytes, sizeof bytes);
    char16_t units[kContainerFileBytes / 2 + 1] = {};
    for (ssize_t i = 0; i + 1 < got; i += 2) {
        units[i / 2] = static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
    }
    return to_utf8(units, out, cap) && out[0] != '\0';
}

void write_container_file(const char* path, const char* name) {
    char16_t units[kContainerUnits + 1];
    if (!to_utf16(name, units, kContainerUnits + 1)) return;
    unsigned char bytes[2 * kContainerUnits];
    size_t n = 0;
    for (size_t i = 0; units[i]; ++i) {
        bytes[n++] = static_cast<unsigned char>(units[i] & 0xff);
        bytes[n++] = static_cast<unsigned char>(units[i] >> 8);
    }
    write_file_atomic(path, bytes, n);
}

bool machine_id_prefix(char* out, size_t cap) {
    out[0] = '\0';
    int fd = open(g_machine_id_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    char text[9] = {};
    ssize_t got = read(fd, text, 8);
    close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    text[strcspn(text, " \t\r\n")] = '\0';
    return text[0] != '\0' && format_text(out, cap, "%s%s", kContainerPrefix, text);
}

// The container name: the settings override, else container.txt, else the machine id, else a
// random GUID; the last two are written to container.txt.
bool resolve_container(const char* folder, char* name, size_t cap) {
    char value[1024];
    if (settings_read_identity_container(value, sizeof value)) {
        copy_text(name, cap, value);
        if (limit_container(name, cap)) return true;
    }
    char path[kPathCap];
    if (!join_path(path, sizeof path, folder, "container.txt")) return false;
    if (read_container_file(path, name, cap)) return true;
    if (!machine_id_prefix(name, cap)) {
        char guid[40];
        new_guid_text(guid);
        if (!guid[0] || !format_text(name, cap, "%s%s", kContainerPrefix, guid)) return false;
    }
    write_container_file(path, name);
    return true;
}

// A certificate file of ours: read whole (at most 16384 bytes) and parsed as exactly one DER
// certificate. Null for a missing, oversized or unparsable file.
X509Ptr read_certificate(const char* path) {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    if (!read_file_all(path, kMaxCertFileBytes, &bytes, &length) || length == 0) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.get());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (!cert || p != reinterpret_cast<const unsigned char*>(bytes.get()) + length) {
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

bool write_certificate(const char* path, X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    if (n <= 0) return false;
    bool ok = write_file_atomic(path, der, static_cast<size_t>(n));
    OPENSSL_free(der);
    return ok;
}

// The fixed profile: subject and issuer CN=ORLIX Deru device, the identity key, validity
// 2020-01-01 to 2049-12-31, sha256WithRSAEncryption, no extensions, a random serial.
X509Ptr make_certificate(EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    if (!cert) return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7f) | 0x40);  // positive, 16 bytes
    BignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
    X509NamePtr name(X509_NAME_new());
    bool ok = bn && name && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) != nullptr;
    ok = ok && X509_NAME_add_entry_by_txt(name.get(), "CN", V_ASN1_PRINTABLESTRING,
                                          reinterpret_cast<const unsigned char*>(kSubject), -1, -1,
                                          0) == 1;
    ok = ok && X509_set_subject_name(cert.get(), name.get()) == 1 &&
         X509_set_issuer_name(cert.get(), name.get()) == 1;
    ok = ok && ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20200101000000Z") == 1 &&
         ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20491231000000Z") == 1;
    ok =
        ok && X509_set_pubkey(cert.get(), key) == 1 && X509_sign(cert.get(), key, EVP_sha256()) > 0;
    if (!ok) return nullptr;
    return cert;
}

}  // namespace

void identity_set_machine_id_path(const char* path) {
    copy_text(g_machine_id_path, sizeof g_machine_id_path, path ? path : kMachineIdPath);
}

bool identity_obtain(EvpPkeyPtr* key_out, X509Ptr* cert_out, unsigned long* error) {
    errno = 0;
    ERR_clear_error();

    char folder[kPathCap];
    char local_path[kPathCap];
    char backup_path[kPathCap];
    if (!identity_folder(folder, sizeof folder) ||
        !data_file_path("identity.der", local_path, sizeof local_path) ||
        !join_path(backup_path, sizeof backup_path, folder, "identity.der")) {
        *error = ENAMETOOLONG;
        return false;
    }

    char container[kPathCap];
    if (!resolve_container(folder, container, sizeof container)) {
        *error = error_code();
        return false;
    }

    EvpPkeyPtr key = keystore_open(container, error);
    if (!key) return false;

    X509Ptr cert = read_certificate(local_path);
    if (cert && !key_matches(key.get(), cert.get())) {
        log_event("IDENTITY_REPAIR", "local certificate/key mismatch");
        cert.reset();
    }
    if (!cert) {
        cert = read_certificate(backup_path);
        if (cert && !key_matches(key.get(), cert.get())) {
            log_event("IDENTITY_REPAIR", "backup certificate/key mismatch");
            cert.reset();
        }
        if (cert) {
            errno = 0;
            if (!write_certificate(local_path, cert.get())) {
                *error = error_code();
                return false;
            }
        }
    }
    if (!cert) {
        cert = make_certificate(key.get());
        if (!cert) {
            *error = error_code();
            return false;
        }
        errno = 0;
        if (!write_certificate(local_path, cert.get())) {
            *error = error_code();
            return false;
        }
        write_certificate(backup_path, cert.get());
    }
    *key_out = std::move(key);
    *cert_out = std::move(cert);
    return true;
}
