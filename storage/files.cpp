#include "storage/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "core/app_state.h"
#include "core/util.h"

namespace {

// Owns one file descriptor.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes and reports whether the close succeeded (a failed close can mean lost data).
    bool close_checked() {
        if (fd_ < 0) return true;
        int r = ::close(fd_);
        fd_ = -1;
        return r == 0;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

bool write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (w == 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Syncs the folder that holds path, so that a rename into it survives a crash.
bool sync_parent_folder(const char* path) {
    char folder[kPathCap];
    const char* slash = strrchr(path, '/');
    if (!slash) {
        copy_text(folder, sizeof folder, ".");
    } else if (slash == path) {
        copy_text(folder, sizeof folder, "/");
    } else {
        size_t n = static_cast<size_t>(slash - path);
        if (n >= sizeof folder) return false;
        memcpy(folder, path, n);
        folder[n] = '\0';
    }
    Fd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return false;
    return ::fsync(dir.get()) == 0;
}

}  // namespace

bool write_file_replace(const char* path, const char* tmp_path, const void* bytes, size_t length) {
    if (!path || !tmp_path || (!bytes && length > 0)) return false;
    // The temporary file is always a new one: the identity folder is shared by every user of the
    // machine, and a link planted under the temporary name must not redirect the write.
    ::unlink(tmp_path);
    Fd fd(::open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    bool ok =
        write_all(fd.get(), static_cast<const char*>(bytes), length) && ::fsync(fd.get()) == 0;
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

bool read_file_all(const char* path, size_t limit, std::unique_ptr<char[]>* out, size_t* length) {
    out->reset();
    *length = 0;
    if (!path) return false;
    // Non-blocking open: a FIFO planted where a file is expected must not hang the reader.
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    if (size > limit) return false;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 1]);
    if (!buf) return false;
    size_t got = 0;
    while (got < size) {
        ssize_t r = ::read(fd.get(), buf.get() + got, size - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) return false;  // the file shrank while we read it
        got += static_cast<size_t>(r);
    }
    buf[size] = '\0';
    *out = std::move(buf);
    *length = size;
    return true;
}

bool sync_folder_of(const char* path) {
    return path && *path && sync_parent_folder(path);
}

bool make_folder(const char* path) {
    if (!path || !*path) return false;
    if (::mkdir(path, 0700) == 0) return true;
    struct stat st {};
    return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
