#include "files/file_transfer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "core/workers.h"
#include "protocol/requests.h"
#include "protocol/wire.h"
#include "storage/files.h"
#include "storage/message_store.h"
#include "storage/paths.h"
#include "storage/peer_store.h"
#include "transport/channel.h"
#include "transport/tls.h"

namespace {

constexpr const char* kStageError = "Could not stage file (limit 100 MB)";
constexpr const char* kStorageFull = "Message storage full";
constexpr const char* kDownloadError = "File download failed; press Retry download in the message";
constexpr size_t kReceivedNameBytes = 249;  // "received/<id>_<name>"; ".part" keeps it <= 255
constexpr size_t kNameBytes = 768;          // display name buffers (767 bytes and the NUL)
constexpr size_t kNameUnits = 179;          // UTF-16 units of a shown file name

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    // Closes now and reports whether the close succeeded (a failing close can mean lost data).
    bool close_now() {
        int f = fd;
        fd = -1;
        return f < 0 || close(f) == 0;
    }
};

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

struct ChannelCloser {
    void operator()(SecureChannel* c) const { channel_close(c); }
};
using ChannelPtr = std::unique_ptr<SecureChannel, ChannelCloser>;

// Copies at most limit + 1 bytes from in to out, so that an oversized source is seen without
// reading it all. *copied receives the bytes written. The kernel copies between two regular
// files on its own (and may share blocks); other cases go through one buffer.
bool copy_bounded(int in, int out, uint64_t limit, uint64_t* copied) {
    *copied = 0;
    const uint64_t cap = limit + 1;
    bool kernel_copy = true;
    while (kernel_copy && *copied < cap) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, cap - *copied, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return true;
        if (n < 0) {
            // Not supported between these files (or at all): copy by hand from where it stopped.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
                errno != EPERM) {
                return false;
            }
            kernel_copy = false;
            break;
        }
        *copied += static_cast<uint64_t>(n);
    }
    if (kernel_copy) return true;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileChunkBytes]);
    if (!buffer) return false;
    while (*copied < cap) {
        size_t want = kFileChunkBytes;
        if (cap - *copied < want) want = static_cast<size_t>(cap - *copied);
        ssize_t n = read_full(in, buffer.get(), want);
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(out, buffer.get(), static_cast<size_t>(n))) return false;
        *copied += static_cast<uint64_t>(n);
    }
    return true;
}

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when s does not start one: strict, as
// the shared conversions are (no overlong forms, surrogates or values above U+10FFFF).
size_t utf8_sequence(const unsigned char* s) {
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    size_t n;
    uint32_t v;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        v = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        v = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (s[i] & 0x3F);
    }
    if ((n == 3 && (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF))) || (n == 4 && v < 0x10000) ||
        v > 0x10FFFF) {
        return 0;
    }
    return n;
}

// Copies the valid UTF-8 text src into dst, stopping before the first character that would
// exceed max_bytes or max_units UTF-16 units.
void cut_utf8(const char* src, char* dst, size_t max_bytes, size_t max_units) {
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    size_t bytes = 0, units = 0;
    while (s[bytes]) {
        size_t n = utf8_sequence(s + bytes);
        if (n == 0) break;
        size_t u = n == 4 ? 2 : 1;
        if (bytes + n > max_bytes || units + u > max_units) break;
        bytes += n;
        units += u;
    }
    memcpy(dst, src, bytes);
    dst[bytes] = '\0';
}

void remove_if_named(const char* path) {
    if (path[0]) unlink(path);
}

// What a staging worker takes along (heap; freed by the worker).
struct StageJob {
    char peer[65];
    char message_id[40];
    char source[kPathCap];
};

void stage_worker(void* arg) {
    std::unique_ptr<StageJob> job(static_cast<StageJob*>(arg));
    stage_file_now(job->peer, job->source, job->message_id);
}

// Records the state of a download that ended and tells the user.
void finish_download(MessageRecord* record, bool ok, const char* final_path, uint32_t size) {
    {
        AppLock g(g_app.lock);
        record->busy = 0;
        copy_text(record->state, sizeof record->state, ok ? "downloaded" : "retry download");
        if (ok) copy_text(record->path, sizeof record->path, final_path);
        message_save(record);
    }
    log_event("FILE_RX", "ok=%d bytes=%lu", ok ? 1 : 0, static_cast<unsigned long>(size));
    if (!ok) post_status(kDownloadError);
    post_refresh();
}

void on_download_progress(void* context, uint64_t received, uint64_t size) {
    download_progress_update(static_cast<DownloadProgress*>(context), received, size, tick_ms());
}

class ChannelSource : public ByteSource {
  public:
    explicit ChannelSource(SecureChannel* channel) : channel_(channel) {}
    bool recv_exact(void* buffer, size_t count) override {
        return channel_recv_exact(channel_, buffer, static_cast<long>(count));
    }

  private:
    SecureChannel* channel_;  // borrowed
};

bool sync_file_data(int fd) {
    return fsync(fd) == 0;
}

}  // namespace

FileSyncOps g_file_sync = {sync_file_data, sync_parent_folder};

bool identity_ready() {
    char cert[4096];
    return own_cert_base64(cert, sizeof cert);
}

bool file_sha256(const char* path, char* out, uint64_t* size) {
    out[0] = '\0';
    if (size) *size = 0;
    Fd file(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[kFileChunkBytes]);
    if (!ctx || !buffer || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = read_full(file.fd, buffer.get(), kFileChunkBytes);
        if (n < 0) return false;
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        if (total > kMaxFileBytes) return false;
        if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<size_t>(n)) != 1) return false;
    }
    if (!hash_to_hex(ctx.get(), out)) {
        out[0] = '\0';
        return false;
    }
    if (size) *size = total;
    return true;
}

void download_progress_update(DownloadProgress* p, uint64_t received, uint64_t size,
                              uint64_t now_ms) {
    uint32_t percent = progress_percent(received, size);
    if (percent == p->last_percent) return;
    p->last_percent = percent;
    {
        AppLock g(g_app.lock);
        format_text(p->record->state, sizeof p->record->state, "receiving %lu%%",
                    static_cast<unsigned long>(percent));
    }
    if (percent == 100 || now_ms - p->last_post >= kProgressPostMs) {
        p->last_post = now_ms;
        post_refresh();
    }
}

uint32_t progress_percent(uint64_t received, uint64_t size) {
    if (size == 0 || received >= size) return 100;
    return static_cast<uint32_t>(received * 100 / size);
}

void display_name_of_path(const char* path, char* text, char* filename) {
    const char* slash = strrchr(path, '/');
    const auto* s = reinterpret_cast<const unsigned char*>(slash ? slash + 1 : path);
    // Every invalid byte becomes U+FFFD (3 bytes); a file name has at most 255 bytes, but the
    // path given may be anything, so the result is bounded by kNameBytes.
    size_t out = 0;
    while (*s) {
        size_t n = utf8_sequence(s);
        const char* piece = reinterpret_cast<const char*>(s);
        size_t len = n;
        if (n == 0) {
            piece = "\xEF\xBF\xBD";
            len = 3;
            n = 1;
        }
        if (out + len > kNameBytes - 1) break;
        memcpy(text + out, piece, len);
        out += len;
        s += n;
    }
    text[out] = '\0';
    cut_utf8(text, filename, kNameBytes - 1, kNameUnits);
}

bool received_file_name(const char* message_id, const char* filename, char* out, size_t cap) {
    if (cap) out[0] = '\0';
    if (!message_id || !is_guid_text(message_id)) return false;
    char cleaned[kNameBytes];
    clean_offer_filename(filename ? filename : "", cleaned, sizeof cleaned);
    char whole[kNameBytes + 64];
    if (!format_text(whole, sizeof whole, "received/%s_%s", message_id, cleaned)) return false;
    if (cap <= kReceivedNameBytes) return false;
    cut_utf8(whole, out, kReceivedNameBytes, SIZE_MAX);
    return true;
}

bool stage_file_now(const char* peer_id, const char* source_path, const char* message_id) {
    char guid[40];
    new_guid_text(guid);
    char staged_name[64];
    char staged[kPathCap];
    // The record keeps the path in a fixed field: a path that would not fit is refused up front.
    if (!guid[0] || !format_text(staged_name, sizeof staged_name, "sent/%s", guid) ||
        !data_file_path(staged_name, staged, sizeof staged) ||
        strlen(staged) >= sizeof(MessageRecord::path)) {
        post_status(kStageError);
        return false;
    }
    char hash[65];
    uint64_t size = 0;
    bool copied = false;
    {
        Fd in(open(source_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        if (in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode)) {
            char folder[kPathCap];
            if (data_file_path("sent", folder, sizeof folder)) make_folder(folder);
            Fd out(open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            uint64_t written = 0;
            if (out.fd >= 0) {
                copied = copy_bounded(in.fd, out.fd, kMaxFileBytes, &written) &&
                         written <= kMaxFileBytes;
                // The offer goes out once the item exists, and a peer may fetch it after a power
                // cut: the copy and its name must be on disk before that.
                copied = copied && g_file_sync.file(out.fd);
                copied = out.close_now() && copied;
                copied = copied && g_file_sync.folder_of(staged);
            }
        }
    }
    if (!copied || !file_sha256(staged, hash, &size)) {
        unlink(staged);
        post_status(kStageError);
        return false;
    }
    char text[kNameBytes];
    char filename[kNameBytes];
    display_name_of_path(source_path, text, filename);
    bool created = false;
    {
        AppLock g(g_app.lock);
        MessageRecord* record = message_create(message_id, peer_id, "file", text, true);
        if (record) {
            copy_text(record->hash, sizeof record->hash, hash);
            copy_text(record->filename, sizeof record->filename, filename);
            copy_text(record->path, sizeof record->path, staged);
            record->size = static_cast<uint32_t>(size);
            message_save(record);
            created = true;
        }
    }
    if (!created) {
        // Nothing refers to the copy: it must not stay behind.
        unlink(staged);
        post_status(kStorageFull);
        return false;
    }
    post_refresh();
    return true;
}

bool stage_file(const char* peer_id, const char* source_path, char* message_id) {
    if (message_id) message_id[0] = '\0';
    auto* job = new (std::nothrow) StageJob{};
    if (!job) return false;
    copy_text(job->peer, sizeof job->peer, peer_id);
    if (!format_text(job->source, sizeof job->source, "%s", source_path ? source_path : "")) {
        delete job;
        return false;
    }
    new_guid_text(job->message_id);
    char id[40];
    copy_text(id, sizeof id, job->message_id);
    if (!spawn_worker(stage_worker, job)) {
        delete job;
        return false;
    }
    if (message_id) copy_text(message_id, 40, id);
    return true;
}

bool start_download(MessageRecord* record) {
    if (!record) return false;
    AppLock g(g_app.lock);
    if (record->mine || record->busy || strcmp(record->kind, "text") == 0) return false;
    record->busy = 1;
    if (!spawn_worker(download_file, record)) {
        record->busy = 0;
        return false;
    }
    return true;
}

bool receive_file(ByteSource& source, const char* part_path, const char* final_path, uint32_t size,
                  const char* hash, ProgressFn progress, void* context) {
    Fd part(open(part_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (part.fd < 0) return false;
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kFileChunkBytes]);
    bool ok = piece != nullptr;
    uint64_t received = 0;
    while (ok && received < size) {
        if (!g_app.running.load()) {
            ok = false;
            break;
        }
        size_t want = kFileChunkBytes;
        if (size - received < want) want = static_cast<size_t>(size - received);
        ok = source.recv_exact(piece.get(), want) && write_all(part.fd, piece.get(), want);
        if (!ok) break;
        received += want;
        if (progress) progress(context, received, size);
    }
    // The caller records the item as downloaded once this returns true, and that record is
    // synced: the bytes must be on disk before the rename makes them the file.
    ok = ok && g_file_sync.file(part.fd);
    ok = part.close_now() && ok;
    if (ok) {
        char actual[65];
        uint64_t actual_size = 0;
        ok = file_sha256(part_path, actual, &actual_size) && actual_size == size &&
             strcmp(actual, hash) == 0 && rename(part_path, final_path) == 0;
    }
    if (ok && !g_file_sync.folder_of(final_path)) {
        // The rename may not survive a power cut, and no record will name this file.
        unlink(final_path);
        ok = false;
    }
    if (!ok) unlink(part_path);
    return ok;
}

void download_file(void* arg) {
    auto* record = static_cast<MessageRecord*>(arg);
    char id[40], peer_id[65], hash[65], filename[kNameBytes];
    uint32_t size;
    {
        AppLock g(g_app.lock);
        copy_text(id, sizeof id, record->id);
        copy_text(peer_id, sizeof peer_id, record->peer);
        copy_text(hash, sizeof hash, record->hash);
        copy_text(filename, sizeof filename, record->filename);
        size = record->size;
    }
    char final_path[kPathCap] = "";
    char part_path[kPathCap] = "";
    Peer peer;
    if (!identity_ready() || !peer_get(peer_id, &peer) || peer.blocked) {
        finish_download(record, false, "", size);
        return;
    }
    ChannelPtr channel(channel_connect(peer.ip, peer.id));
    char body[64];
    format_text(body, sizeof body, "\"id\":\"%s\"", id);
    HeapText request(build_request("download", body));
    bool ok = channel && request && channel_send_text(channel.get(), request.get());
    if (ok) {
        uint32_t length = 0;
        HeapText reply(channel_recv_frame(channel.get(), &length, kMaxJsonBytes));
        JsonReader reader;
        ok = reply && json_parse(&reader, reply.get());
        if (ok && !json_get_true(&reader, "ok")) {
            char error[256];
            json_get_string(&reader, "error", error, sizeof error);
            log_event("REFUSED", "%s", error);
            ok = false;
        }
    }
    ok = ok && size <= kMaxFileBytes && is_hex_id(hash, 64);
    char name[kReceivedNameBytes + 1];
    if (ok) {
        ok = received_file_name(id, filename, name, sizeof name) &&
             data_file_path(name, final_path, sizeof final_path) &&
             strlen(final_path) < sizeof record->path &&
             format_text(part_path, sizeof part_path, "%s.part", final_path);
        if (!ok) part_path[0] = '\0';
    }
    if (ok) {
        char folder[kPathCap];
        if (data_file_path("received", folder, sizeof folder)) make_folder(folder);
        DownloadProgress progress;
        progress.record = record;
        ChannelSource source(channel.get());
        ok = receive_file(source, part_path, final_path, size, hash, on_download_progress,
                          &progress);
    }
    if (ok) {
        // The file is verified and kept; a lost confirmation only leaves the sender's state.
        channel_send_text(channel.get(), "{\"ok\":true}");
    } else {
        remove_if_named(part_path);
    }
    channel.reset();
    finish_download(record, ok, final_path, size);
}
