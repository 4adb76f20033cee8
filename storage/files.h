#pragma once
// The two file primitives the stores share: a whole-file write that never leaves a half-written
// target, and a bounded whole-file read.

#include <cstddef>
#include <memory>

// Writes length bytes to path through the temporary file "<path>.tmp": the temporary file is
// created (replacing a stale one), written whole, synced, renamed over path, and the folder is
// synced so that the rename is on disk. Returns true only when all of that succeeded. On any
// failure after the temporary file exists it is removed; the old target is never touched except
// by the final rename. A path whose temporary name does not fit kPathCap fails at once.
bool write_file_atomic(const char* path, const void* bytes, size_t length);

// The same with an explicit temporary file, which must lie in the folder of path (the peer store
// keeps its temporary file under its own name).
bool write_file_replace(const char* path, const char* tmp_path, const void* bytes, size_t length);

// Reads a whole regular file of at most limit bytes (a file of exactly limit bytes is accepted).
// On success *out owns length + 1 bytes, the content followed by a NUL, and *length is the file
// size. On failure (missing, not a regular file, larger than limit, short read, no memory) the
// result is false, *out is empty and *length is 0. Never blocks on a FIFO or device.
bool read_file_all(const char* path, size_t limit, std::unique_ptr<char[]>* out, size_t* length);

// Syncs the folder that holds path, so that a file created or renamed there survives a power
// cut. False when the folder cannot be opened or synced, or its name does not fit kPathCap.
bool sync_folder_of(const char* path);

// Creates a folder with mode 0700 (the data is private to the user). True when it exists
// afterwards as a folder.
bool make_folder(const char* path);
