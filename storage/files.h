#pragma once
// The atomic whole-file write the stores share: a target is never left half-written. The whole-file
// read and the folder helpers live in core/io.h.

#include <cstddef>
#include <memory>

#include "core/io.h"

// Writes length bytes to path through the temporary file "<path>.tmp": the temporary file is
// created (replacing a stale one), written whole, synced, renamed over path, and the folder is
// synced so that the rename is on disk. Returns true only when all of that succeeded. On any
// failure after the temporary file exists it is removed; the old target is never touched except
// by the final rename. A path whose temporary name does not fit kPathCap fails at once.
bool write_file_atomic(const char* path, const void* bytes, size_t length);

// The same with an explicit temporary file, which must lie in the folder of path (the peer store
// keeps its temporary file under its own name).
bool write_file_replace(const char* path, const char* tmp_path, const void* bytes, size_t length);
