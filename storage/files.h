#pragma once
// The atomic whole-file write the stores share: a target is never left half-written. The whole-file
// read and the folder helpers live in core/io.h.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>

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

// Reads the next line of f that fits cap bytes with its NUL (the line feed is kept when there is
// one) into line. A longer line is skipped whole rather than read in pieces, which could parse as
// something else. False at the end of f.
bool read_line(FILE* f, char* line, size_t cap);

// The saves of one file, merged. A store copies what it saves under the application lock and
// writes the copy after releasing it. Writes of the file never overlap, and the copy is taken
// only once the write before it ended, so an older copy never lands after a newer one. A save
// asked for while another waits to start is merged into it: however fast saves are asked for,
// at most one write runs and one more waits, and each caller returns once a copy made after its
// change is on disk (or failed).
class SaveQueue {
  public:
    // Runs write() (which copies under the lock, then writes) or waits for a write that starts
    // after this call; returns the result of that write.
    bool save(bool (*write)());

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool writing_ = false;    // under m_
    uint64_t requested_ = 0;  // under m_: saves asked for
    uint64_t covered_ = 0;    // under m_: saves asked for before the last finished write began
    bool last_ok_ = true;     // under m_: the result of that write
};

// Where a store operation writes its file. kNow: on the calling thread, which returns once the
// file is written. kBackground: on a worker of its own (on the calling thread when none starts),
// so that a window that asked never waits for the disk; a save asked for while one is still
// waiting to start is merged into it.
enum class SaveMode { kNow, kBackground };

// Runs save() as mode says. queued merges the background saves of one file.
void run_save(SaveMode mode, std::atomic<bool>* queued, void (*save)());
