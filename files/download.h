#pragma once
// Downloading an offered file into "received" through a ".part" file that must match the offered
// SHA-256 before it takes its final name. The server side of a download lives in the request
// dispatcher (protocol/dispatch.cpp); the byte exchange on one connection is:
//   1. client -> server  framed JSON "download" request with "id"
//   2. server -> client  framed {"ok":true,"error":""} (or false with "File not authorized" /
//                        "File missing"; nothing at all when the staged copy changed size)
//   3. server -> client  exactly size raw bytes in pieces of at most 32768
//   4. client -> server  framed {"ok":true} once the file is verified and kept

#include <cstddef>
#include <cstdint>

#include "core/app_state.h"

struct MessageRecord;

// Starts downloading a received file item on a worker. Under the app lock: refused (false) for
// an own item, a text, or one that is busy already; otherwise busy is set and the worker starts
// (busy is cleared again when it cannot start). The worker ends with state "downloaded" (path =
// the received file) or "retry download". Takes the app lock itself.
bool start_download(MessageRecord* record) EXCLUDES(g_app.lock);

// The same inside a region that holds the app lock.
bool start_download_locked(MessageRecord* record) REQUIRES(g_app.lock);

// The download worker body (arg: MessageRecord*, busy already set). Exposed for tests.
void download_file(void* record) EXCLUDES(g_app.lock);

// True once the own identity exists (tls_init succeeded). Downloads and photo fetches dial
// nothing without it: no handshake could succeed, and a client (or a test) without networking
// must not send connection attempts anywhere.
bool identity_ready();

// Where received bytes come from: the secure channel in the client, a buffer in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills exactly count bytes, or fails.
    virtual bool recv_exact(void* buffer, size_t count) = 0;
};

// Called after each piece with the bytes received so far.
using ProgressFn = void (*)(void* context, uint64_t received, uint64_t size);

// Receives size bytes from source into part_path (created or truncated, mode 0600), syncs it,
// checks that the file hashes to hash, renames it to final_path, replacing an existing file, and
// syncs the folder. Stops with failure when running becomes 0. On any failure part_path is
// removed and final_path is left as it was, except when only the folder sync after the rename
// failed: then final_path is removed too. progress may be null.
bool receive_file(ByteSource& source, const char* part_path, const char* final_path, uint32_t size,
                  const char* hash, ProgressFn progress, void* context);

// start_download for the item id of peer, for a window that keeps ids rather than records. False
// when there is no such item, or when start_download refuses it. Takes the app lock itself;
// REQUIRES: the app lock is not held.
bool start_download_by_id(const char* id, const char* peer) EXCLUDES(g_app.lock);
