/*
 * Wraps the POSIX calls the core uses: whole writes and reads that retry on EINTR, bounded reads
 * of regular files and kernel texts, folder creation and syncing, the home folder lookup, and a
 * poll against a tick_ms deadline. write_all and write_all_file share one loop. read_file_all and
 * read_proc_text build on read_full. sync_parent_folder and make_folders cut paths at slashes for
 * sync_folder and make_folder.
 */
#include "core/io.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/app_state.h"
#include "core/fd.h"
#include "core/util.h"

namespace {

bool write_loop(int fd, const void* bytes, size_t length, bool socket) {
    const auto* p = static_cast<const char*>(bytes);
    while (length > 0) {
        // send with MSG_NOSIGNAL keeps a peer that went away from killing the process; plain
        // write for everything that is not a socket.
        ssize_t n = socket ? ::send(fd, p, length, MSG_NOSIGNAL) : ::write(fd, p, length);
        // On a descriptor that is not a socket, send fails with ENOTSOCK. The loop then switches
        // to write for this chunk and every later one, which lets write_all serve files and pipes.
        if (n < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A zero count also counts as failure, so a descriptor that takes nothing cannot spin the
        // loop forever.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool write_all(int fd, const void* bytes, size_t length) {
    return write_loop(fd, bytes, length, true);
}

bool write_all_file(int fd, const void* bytes, size_t length) {
    return write_loop(fd, bytes, length, false);
}

ssize_t read_full(int fd, void* buffer, size_t count) {
    auto* p = static_cast<char*>(buffer);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool read_file_all(const char* path, size_t limit, std::unique_ptr<char[]>* out, size_t* length) {
    out->reset();
    *length = 0;
    if (!path) return false;
    // Non-blocking open: a FIFO planted where a file is expected must not hang the reader.
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    struct stat st {};
    // Rejecting non-regular files keeps st_size meaningful for the allocation and the exact-length
    // read.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return false;
    size_t size = static_cast<size_t>(st.st_size);
    if (size > limit) return false;
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size + 1]);
    if (!buf) return false;
    // A short read means the file shrank while we read it.
    if (read_full(fd.get(), buf.get(), size) != static_cast<ssize_t>(size)) return false;
    buf[size] = '\0';
    *out = std::move(buf);
    *length = size;
    return true;
}

bool read_proc_text(const char* path, size_t limit, std::string* out) {
    out->clear();
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid()) return false;
    char buf[4096];
    for (;;) {
        const ssize_t n = read_full(fd.get(), buf, sizeof buf);
        // The limit is checked before appending, so out never grows past it. For example, with
        // limit 5000 a 9000-byte text fails on the second 4096-byte read (8192 > 5000).
        if (n < 0 || out->size() + static_cast<size_t>(n) > limit) {
            out->clear();
            return false;
        }
        out->append(buf, static_cast<size_t>(n));
        // A read shorter than the buffer means read_full reached the end. A text that is an exact
        // multiple of 4096 bytes needs one more pass, which returns 0.
        if (static_cast<size_t>(n) < sizeof buf) return true;
    }
}

bool sync_folder(const char* folder) {
    UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && ::fsync(dir.get()) == 0;
}

bool sync_parent_folder(const char* path) {
    if (!path || !*path) return false;
    char folder[kPathCap];
    const char* slash = strrchr(path, '/');
    // Worked cases: "a.txt" gives ".", "/a" gives "/", and "/x/y/a" gives "/x/y".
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
    return sync_folder(folder);
}

bool make_folder(const char* path) {
    if (!path || !*path) return false;
    if (::mkdir(path, 0700) == 0) return true;
    struct stat st {};
    // errno is tested before stat can change it. EEXIST counts as success only when the existing
    // entry, followed through links, is a directory.
    return errno == EEXIST && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_folders(const char* path) {
    char partial[kPathCap];
    if (!path || path[0] != '/' || strlen(path) >= sizeof partial) return false;
    copy_text(partial, sizeof partial, path);
    // Each later slash is cut to a NUL in turn, so "/a/b/c" creates "/a" and then "/a/b". Failures
    // at these steps are ignored; only the final make_folder decides the result.
    for (char* p = partial + 1; *p; ++p) {
        if (*p != '/') continue;
        *p = '\0';
        make_folder(partial);
        *p = '/';
    }
    return make_folder(partial);
}

bool make_private_folder(const char* folder) {
    if (::mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    UniqueFd dir(::open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return false;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return false;
    return true;
}

bool home_folder(char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    const char* home = getenv("HOME");
    char buf[4096];
    struct passwd pw {};
    struct passwd* found = nullptr;
    // The password database is consulted only when HOME is unset or not absolute. buf backs pw's
    // strings, so pw_dir is copied before it goes out of scope.
    if ((!home || home[0] != '/') && getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 &&
        found) {
        home = found->pw_dir;
    }
    if (!home || home[0] != '/') return false;
    if (strlen(home) >= cap) return false;
    copy_text(out, cap, home);
    return true;
}

bool wait_readable(int fd, uint64_t deadline_ms) {
    for (;;) {
        uint64_t now = tick_ms();
        if (now >= deadline_ms) return false;
        uint64_t left = deadline_ms - now;
        pollfd p{fd, POLLIN, 0};
        // The remaining time is recomputed on each pass, so an EINTR retry does not stretch the
        // deadline. It is capped at INT32_MAX to fit poll's int timeout.
        int r = poll(&p, 1, left > INT32_MAX ? INT32_MAX : static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}
