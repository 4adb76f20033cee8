#include "platform/instance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fd.h"
#include "core/io.h"
#include "core/util.h"

namespace {

constexpr const char* kFolderName = "orlix-deru";
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";

// Where the folder goes without a runtime folder (a test seam changes it).
std::string g_fallback_base = "/tmp";

// The runtime folder is used only when it is a real directory owned by the user; a foreign or
// missing one falls back to /tmp.
bool runtime_base(char* dst, size_t cap) {
    const char* base = getenv("XDG_RUNTIME_DIR");
    if (!base || base[0] != '/') return false;
    struct stat st {};
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    copy_text(dst, cap, base);
    return strlen(dst) == strlen(base);
}

bool fill_address(const InstancePaths& paths, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(paths.socket);
    if (n == 0 || n >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, paths.socket, n);
    return true;
}

// The private folder's name (not checked, not created); *shared tells that it lies in the
// fallback folder, which every user can write to.
bool folder_path(InstancePaths* out, bool* shared) {
    memset(out, 0, sizeof *out);
    char base[sizeof out->folder];
    *shared = !runtime_base(base, sizeof base);
    if (!*shared) return join_path(out->folder, sizeof out->folder, base, kFolderName);
    return format_text(out->folder, sizeof out->folder, "%s/%s-%u", g_fallback_base.c_str(),
                       kFolderName, static_cast<unsigned>(geteuid()));
}

// The folder in the shared fallback, made now or found: used only when it is a real folder
// (not a link) of this user that no one else may enter. Another user can make it first and
// give it to anyone; a lock and a socket in there would not keep a second client off the data
// folder. Unlike the runtime folder's, a wrong mode is not mended: whoever could enter may have
// left something inside.
bool shared_folder_is_private(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0700;
}

bool make_shared_folder(const char* folder) {
    const bool made = mkdir(folder, 0700) == 0;
    if (!made && errno != EEXIST) return false;
    UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return false;
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if (made) return fchmod(dir.get(), 0700) == 0;  // what the umask took off the owner
    return shared_folder_is_private(st);
}

bool fill_files(InstancePaths* out) {
    return join_path(out->lock, sizeof out->lock, out->folder, kLockName) &&
           join_path(out->socket, sizeof out->socket, out->folder, kSocketName);
}

}  // namespace

bool instance_peer_is_same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == geteuid();
}

bool instance_paths(InstancePaths* out) {
    bool shared = false;
    if (!folder_path(out, &shared)) return false;
    return (shared ? make_shared_folder(out->folder) : make_private_folder(out->folder)) &&
           fill_files(out);
}

bool instance_folder_refused(InstancePaths* out) {
    bool shared = false;
    if (!folder_path(out, &shared)) return true;
    struct stat st {};
    if (lstat(out->folder, &st) != 0) return errno != ENOENT;
    return shared ? !shared_folder_is_private(st) : !S_ISDIR(st.st_mode) || st.st_uid != geteuid();
}

void instance_set_fallback_base(const char* base) {
    g_fallback_base = base ? base : "/tmp";
}

bool instance_find(InstancePaths* out) {
    bool shared = false;
    if (!folder_path(out, &shared)) return false;
    // Only a real folder of the user: the lock and the socket are opened without following
    // links, and the peer's uid is checked on connecting, so nothing more is needed to only ask.
    struct stat st {};
    if (lstat(out->folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    return fill_files(out);
}

int instance_lock(const InstancePaths& paths) {
    UniqueFd fd(open(paths.lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return -2;
    // An open-file-description lock belongs to this descriptor alone, so no other open of the
    // file in this process can drop it by accident.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return errno == EAGAIN || errno == EACCES ? -1 : -2;
    return fd.release();
}

bool instance_lock_held(const InstancePaths& paths) {
    UniqueFd fd(open(paths.lock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int instance_listen(const InstancePaths& paths) {
    sockaddr_un addr;
    if (!fill_address(paths, &addr)) return -1;
    unlink(paths.socket);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (chmod(paths.socket, 0600) != 0 || listen(fd.get(), 8) != 0) {
        unlink(paths.socket);
        return -1;
    }
    return fd.release();
}

void instance_unlisten(const InstancePaths& paths) {
    if (paths.socket[0]) unlink(paths.socket);
}

int instance_connect(const InstancePaths& paths) {
    sockaddr_un addr;
    if (!fill_address(paths, &addr)) return -1;
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 || !instance_peer_is_same_user(fd.get())) return -1;
    return fd.release();
}
