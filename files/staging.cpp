#include "files/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/limits.h"
#include "core/util.h"
#include "core/workers.h"
#include "files/file_hash.h"
#include "files/file_names.h"
#include "files/file_sync.h"
#include "storage/message_store.h"
#include "storage/paths.h"

namespace {

constexpr const char* kStageError = "Could not stage file (limit 100 MB)";
constexpr const char* kStorageFull = "Message storage full";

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

}  // namespace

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
        UniqueFd in(open(source_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st;
        if (in.valid() && fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            char folder[kPathCap];
            if (data_file_path("sent", folder, sizeof folder)) make_folder(folder);
            UniqueFd out(open(staged, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            uint64_t written = 0;
            if (out.valid()) {
                copied = copy_bounded(in.get(), out.get(), kMaxFileBytes, &written) &&
                         written <= kMaxFileBytes;
                // The offer goes out once the item exists, and a peer may fetch it after a power
                // cut: the copy and its name must be on disk before that.
                copied = copied && g_file_sync.file(out.get());
                copied = out.close_checked() && copied;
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
    // The item is stored with its file fields from the start: the outbox never sees it without
    // them, and its file is written once, without the application lock.
    MessageFileFields fields = {nullptr, filename, hash, staged, static_cast<uint32_t>(size)};
    bool created =
        message_create_file(message_id, peer_id, kKindFile, text, true, fields, nullptr) != nullptr;
    if (!created) {
        // Nothing refers to the copy: it must not stay behind.
        unlink(staged);
        post_status(kStorageFull);
        return false;
    }
    post_message_changed(peer_id, message_id);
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
