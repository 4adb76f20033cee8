#pragma once
// One client per user: the private folder, the lock and the local command socket's file.
//
// The running client holds a lock file and listens on a Unix stream socket, both in a private
// folder: "$XDG_RUNTIME_DIR/orlix-deru" when that runtime folder exists and belongs to the user,
// otherwise "/tmp/orlix-deru-<uid>". The folder is mode 0700 and must belong to the user; both
// ends of every connection check the other side's uid with SO_PEERCRED.
// What runs over the socket is in platform/command_socket.h.

#include <sys/types.h>

#include <cstddef>

struct InstancePaths {
    char folder[4096];
    char lock[4096];
    char socket[108];  // fits sockaddr_un.sun_path
};

// Finds, creates (mode 0700) and checks the private folder and fills the paths. False when no
// safe folder exists: the folder is not a directory, is a symbolic link, belongs to another user,
// or the socket path does not fit; in /tmp also when its mode is not exactly 0700 (under the
// runtime folder, which only the user can enter, a wider mode is tightened). Never follows a
// link planted in /tmp. On failure out->folder still names the folder refused, when there is one.
bool instance_paths(InstancePaths* out);

// Looks before instance_paths, creating nothing: true when the private folder is there and
// instance_paths would refuse it (out->folder names it); false when it is usable or not there.
bool instance_folder_refused(InstancePaths* out);

// Test seam: the folder that stands for /tmp (null restores it).
void instance_set_fallback_base(const char* base);

// The paths of a running client, for a process that only asks it: like instance_paths, but
// creates nothing. False when the private folder is missing (no client ever ran since the
// runtime folder was made), or is not a real folder of the user.
bool instance_find(InstancePaths* out);

// Takes the per-user lock without waiting. Returns the open lock file (keep it open for the life
// of the process: closing it releases the lock), -1 when another process holds it, -2 on error.
int instance_lock(const InstancePaths& paths);

// True when some process holds the lock (tests it without taking it).
bool instance_lock_held(const InstancePaths& paths);

// Replaces any stale socket file and listens on the socket (file mode 0600). Returns the
// listening socket or -1. REQUIRES: the caller holds the lock.
int instance_listen(const InstancePaths& paths);

// Removes the socket file. REQUIRES: the caller holds the lock (so the file is its own).
void instance_unlisten(const InstancePaths& paths);

// Connects to the running client. Returns the connected socket or -1 (nobody listens, or the
// listener runs as another user).
int instance_connect(const InstancePaths& paths);

// True when the process at the other end of the Unix socket fd runs as this user (SO_PEERCRED).
bool instance_peer_is_same_user(int fd);
