#pragma once
// Whole reads and writes on descriptors and files, folder syncs and the user's folders.
// Every function retries on EINTR and never raises SIGPIPE.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

// Writes all length bytes to fd (a file, pipe or socket). False on any error or when the
// descriptor stops taking bytes; how much was written is then unknown.
bool write_all(int fd, const void* bytes, size_t length);
// The same for a descriptor known not to be a socket (a file being written): saves the failed
// socket send that write_all tries first.
bool write_all_file(int fd, const void* bytes, size_t length);

// Reads until count bytes or the end of the input; returns the number read (short only at the
// end), or -1 on an error.
ssize_t read_full(int fd, void* buffer, size_t count);

// Waits until fd is readable or the tick_ms() clock reaches deadline_ms; false on time-out or
// error.
bool wait_readable(int fd, uint64_t deadline_ms);

// Reads a whole regular file of at most limit bytes (a file of exactly limit bytes is accepted).
// On success *out owns length + 1 bytes, the content followed by a NUL, and *length is the file
// size. On failure (missing, not a regular file, larger than limit, short read, no memory) the
// result is false, *out is empty and *length is 0. Never blocks on a FIFO or device.
bool read_file_all(const char* path, size_t limit, std::unique_ptr<char[]>* out, size_t* length);

// Reads a kernel text such as /proc/net/route, whose size is known only by reading it to its
// end, into *out (replaced). False when it cannot be opened, fails or holds more than limit
// bytes; *out is then empty.
bool read_proc_text(const char* path, size_t limit, std::string* out);

// Syncs a folder, so that a file created or renamed in it survives a power cut.
bool sync_folder(const char* folder);

// Syncs the folder that holds path ("." for a bare name). False for a null or empty path, one
// whose folder name does not fit kPathCap, or a folder that cannot be opened or synced.
bool sync_parent_folder(const char* path);

// Creates a folder with mode 0700 (the data is private to the user). True when it exists
// afterwards as a folder. An existing folder is left as it is.
bool make_folder(const char* path);

// Creates every missing folder of an absolute path with mode 0700; true when the last exists.
bool make_folders(const char* path);

// Makes folder a private directory of the user: created with mode 0700 when missing; an existing
// one must be a real directory (not a link) owned by the user and is made mode 0700. Opening
// without following links and checking the opened directory leaves no window for a swapped path.
bool make_private_folder(const char* folder);

// The user's home folder: $HOME when it is an absolute path, else the password database's entry.
// False (out empty) when neither gives an absolute path or it does not fit cap bytes.
bool home_folder(char* out, size_t cap);
