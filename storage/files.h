#pragma once
// The atomic whole-file write the stores share: a target is never left half-written. The whole-file
// read and the folder helpers live in core/io.h.

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// Keeps the saves of one file in the order of their contents. A store copies what it saves under
// the application lock and writes the copy after releasing it; two threads may then reach the
// write in the other order, and the older copy must not land last. Each copy takes a ticket in
// the locked step that makes it (so tickets follow the order of the copies); write runs the
// writes of one file one at a time and skips a copy older than one already written.
class SaveOrder {
  public:
    // The ticket of a copy being made now. Take it in the same locked step as the copy.
    uint64_t ticket() { return issued_.fetch_add(1) + 1; }

    // Runs write() for the copy of ticket, unless a later copy is on disk already (then true,
    // nothing written). The result of write() otherwise; a failed write leaves the ticket
    // unwritten, so an older copy may still be written after it.
    template <class Write>
    bool write(uint64_t ticket, Write&& write) {
        std::lock_guard<std::mutex> g(writer_);
        if (ticket < written_) return true;
        if (!write()) return false;
        written_ = ticket;
        return true;
    }

  private:
    std::atomic<uint64_t> issued_{0};
    std::mutex writer_;     // held around each write of the file
    uint64_t written_ = 0;  // under writer_: the ticket of the copy on disk
};

// Where a store operation writes its file. kNow: on the calling thread, which returns once the
// file is written. kBackground: on a worker of its own (on the calling thread when none starts),
// so that a window that asked never waits for the disk; a save asked for while one is still
// waiting to start is merged into it.
enum class SaveMode { kNow, kBackground };

// Runs save() as mode says. queued merges the background saves of one file.
void run_save(SaveMode mode, std::atomic<bool>* queued, void (*save)());
