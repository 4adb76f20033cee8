#pragma once
// File offers: staging an own file into "sent", downloading an offered file into "received"
// through a ".part" file that must match the offered SHA-256 before it takes its final name,
// and the file hash both sides use. The server side of a download lives in the request
// dispatcher (protocol/dispatch.cpp); the byte exchange on one connection is:
//   1. client -> server  framed JSON "download" request with "id"
//   2. server -> client  framed {"ok":true,"error":""} (or false with "File not authorized" /
//                        "File missing"; nothing at all when the staged copy changed size)
//   3. server -> client  exactly size raw bytes in pieces of at most 32768
//   4. client -> server  framed {"ok":true} once the file is verified and kept

#include <cstddef>
#include <cstdint>

struct MessageRecord;

constexpr uint64_t kProgressPostMs = 100;  // refreshes while receiving: at most ~10 a second

// SHA-256 of a whole regular file as 64 lower-case hexadecimal characters into out (65 bytes),
// and its size into *size when size is not null. Reads in pieces of 32768 bytes. False with out
// empty when the file cannot be opened, is not a regular file, a read fails, or it holds more
// than 104857600 bytes.
bool file_sha256(const char* path, char* out, uint64_t* size);

// Stages source_path for peer_id on a worker: copies the file to "sent/<new GUID>" in the data
// folder, syncs the copy and the folder, hashes the copy and records an own "file" item (state
// "queued") that the outbox then offers. Failures (a failing sync among them) are posted as
// "Could not stage file (limit 100 MB)" or "Message storage full".
// Copies both arguments and returns at once. message_id (40 bytes, may be null) receives the id
// the item will have. True when the worker started; false (message_id empty) when it did not.
bool stage_file(const char* peer_id, const char* source_path, char* message_id);

// The staging work itself, on the calling thread: true when the item was created.
bool stage_file_now(const char* peer_id, const char* source_path, const char* message_id);

// Starts downloading a received file item on a worker. Under the app lock: refused (false) for
// an own item, a text, or one that is busy already; otherwise busy is set and the worker starts
// (busy is cleared again when it cannot start). The worker ends with state "downloaded" (path =
// the received file) or "retry download". Takes the app lock itself.
bool start_download(MessageRecord* record);

// The download worker body (arg: MessageRecord*, busy already set). Exposed for tests.
void download_file(void* record);

// Whole-number percentage of size that received bytes are, computed in 64 bits (received * 100
// overflows 32 bits above 42949672 bytes). Never above 100; 100 for an empty file.
uint32_t progress_percent(uint64_t received, uint64_t size);

// The progress of one running download as the message view sees it: the record's state follows
// every new whole percentage ("receiving N%", at most 101 changes per download, never going
// down), while refreshes are coalesced to one per kProgressPostMs, except that 100 percent is
// always posted. A 100 MB download has 3200 pieces; the view gets about 10 refreshes a second.
struct DownloadProgress {
    MessageRecord* record = nullptr;  // borrowed: the item being downloaded (busy set)
    uint32_t last_percent = UINT32_MAX;
    uint64_t last_post = 0;
};
// Takes the app lock for the state change; posts refreshes after releasing it.
void download_progress_update(DownloadProgress* progress, uint64_t received, uint64_t size,
                              uint64_t now_ms);

// The name of a received file relative to the data folder: "received/<id>_<cleaned name>", cut at
// a UTF-8 character boundary to 249 bytes so that it and its ".part" form fit one file-name
// component (255 bytes). The name is cleaned again here (control characters and < > : " / \ | ?
// * become '_', undecodable or overlong names become "attachment"), so no stored or received
// text can lead outside "received". False (out empty) for an id that is not a GUID text or when
// out (cap bytes) is too small.
bool received_file_name(const char* message_id, const char* filename, char* out, size_t cap);

// The display name of a local file: the part after the last '/', with byte sequences that are
// not UTF-8 replaced by U+FFFD. text receives it whole (at most 767 bytes), filename the same
// cut to 179 UTF-16 units; both are cut only between characters. Each buffer holds 768 bytes.
void display_name_of_path(const char* path, char* text, char* filename);

// True once the own identity exists (tls_init succeeded). Downloads and photo fetches dial
// nothing without it: no handshake could succeed, and a client (or a test) without networking
// must not send connection attempts anywhere.
bool identity_ready();

// The syncs that put a received file or a staged copy on disk before any record names it: its
// data (the open file) and its name (the folder that holds path). A failing sync fails the
// download or the staging. Tests replace them to show that; the client never does.
struct FileSyncOps {
    bool (*file)(int fd);
    bool (*folder_of)(const char* path);
};
extern FileSyncOps g_file_sync;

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
