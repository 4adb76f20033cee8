#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "core/app_state.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/util.h"
#include "core/workers.h"

bool write_file_replace(const char* path, const char* tmp_path, const void* bytes, size_t length) {
    if (!path || !tmp_path || (!bytes && length > 0)) return false;
    // The temporary file is always a new one: the identity folder is shared by every user of the
    // machine, and a link planted under the temporary name must not redirect the write. Whatever
    // is left under that name (an earlier write cut short, or a planted link) is removed first.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd fd(::open(tmp_path, kFlags, 0600));
    if (!fd.valid() && errno == EEXIST) {
        ::unlink(tmp_path);
        fd.reset(::open(tmp_path, kFlags, 0600));
    }
    if (!fd.valid()) return false;
    bool ok = write_all_file(fd.get(), bytes, length) && ::fsync(fd.get()) == 0;
    ok = fd.close_checked() && ok;
    if (ok) ok = ::rename(tmp_path, path) == 0;
    if (!ok) {
        int saved = errno;
        ::unlink(tmp_path);
        errno = saved;
        return false;
    }
    // The new content is in place; without the folder sync it may not survive a power cut.
    return sync_parent_folder(path);
}

bool write_file_atomic(const char* path, const void* bytes, size_t length) {
    char tmp[kPathCap];
    if (!path || !format_text(tmp, sizeof tmp, "%s.tmp", path)) return false;
    return write_file_replace(path, tmp, bytes, length);
}

bool read_line(FILE* f, char* line, size_t cap) {
    while (fgets(line, static_cast<int>(cap), f)) {
        size_t n = strlen(line);
        if (n == cap - 1 && line[n - 1] != '\n') {
            // The buffer filled up: the line is complete only when its end follows.
            int c = fgetc(f);
            if (c != '\n' && c != EOF) {
                while (c != '\n' && c != EOF) c = fgetc(f);
                continue;
            }
        }
        return true;
    }
    return false;
}

bool SaveQueue::save(bool (*write)()) {
    std::unique_lock<std::mutex> g(m_);
    uint64_t me = ++requested_;
    while (covered_ < me) {
        if (!writing_) {
            writing_ = true;
            // Every save asked for so far made its change before this write copies the data.
            uint64_t covers = requested_;
            g.unlock();
            bool ok = write();
            g.lock();
            writing_ = false;
            covered_ = covers;
            last_ok_ = ok;
            cv_.notify_all();
            return ok;
        }
        cv_.wait(g);
    }
    return last_ok_;
}

namespace {

// What a background save worker runs (arg: a SaveJob of the table below).
struct SaveJob {
    std::atomic<bool>* queued;
    void (*save)();
};

void save_worker(void* arg) {
    std::unique_ptr<SaveJob> job(static_cast<SaveJob*>(arg));
    // Cleared before the save copies what it writes: a change made after this asks again.
    job->queued->store(false);
    job->save();
}

}  // namespace

void run_save(SaveMode mode, std::atomic<bool>* queued, void (*save)()) {
    if (mode == SaveMode::kBackground) {
        if (queued->exchange(true)) return;  // the waiting save will copy this change too
        auto* job = new (std::nothrow) SaveJob{queued, save};
        if (job && spawn_worker(save_worker, job)) return;
        delete job;
        queued->store(false);
    }
    save();
}
