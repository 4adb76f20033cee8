/*
 * Runs the client side of a file download on a worker thread. start_download_locked marks the
 * record busy and spawns download_file. download_file copies the record's fields under the app
 * lock, connects to the peer and sends a download request; once there is a reply it streams the
 * raw bytes through receive_file into a ".part" file, which receive_file syncs, hashes and
 * renames. finish_download then clears busy, sets the state and path, saves the record and posts
 * the change. The worker borrows the record for the whole download, and the busy flag keeps a
 * second start on the same record from succeeding.
 */
#include "files/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "core/app_state.h"
#include "core/events.h"
#include "core/fd.h"
#include "core/io.h"
#include "core/limits.h"
#include "core/log.h"
#include "core/util.h"
#include "core/workers.h"
#include "files/download_progress.h"
#include "files/file_hash.h"
#include "files/file_names.h"
#include "files/file_sync.h"
#include "protocol/requests.h"
#include "storage/message_store.h"
#include "storage/paths.h"
#include "storage/peer_store.h"
#include "transport/channel.h"
#include "transport/tls.h"

namespace {

constexpr const char* kDownloadError = "File download failed; press Retry download in the message";

// An empty path means no part file was named: download_file leaves part_path empty when it fails
// before naming one, so nothing is unlinked.
void remove_if_named(const char* path) {
    if (path[0]) unlink(path);
}

// Records the state of a download that ended and tells the user.
void finish_download(MessageRecord* record, bool ok, const char* final_path, uint32_t size)
    EXCLUDES(g_app.lock) {
    {
        // busy is cleared in the same locked step as the state change, so a start_download_locked
        // that sees busy 0 also sees the final state.
        AppLock g(g_app.lock);
        record->busy = 0;
        copy_text(record->state, sizeof record->state, ok ? kStateDownloaded : kStateRetryDownload);
        if (ok) copy_text(record->path, sizeof record->path, final_path);
    }
    message_save(record);
    log_event("FILE_RX", "ok=%d bytes=%lu", ok ? 1 : 0, static_cast<unsigned long>(size));
    if (!ok) post_status(kDownloadError);
    // The view is told by peer and message id, not by the record pointer.
    post_message_changed(record->peer, record->id);
}

// Adapts the ProgressFn signature to download_progress_update by adding the current tick; context
// is the DownloadProgress on download_file's stack.
void on_download_progress(void* context, uint64_t received, uint64_t size) {
    download_progress_update(static_cast<DownloadProgress*>(context), received, size, tick_ms());
}

class ChannelSource : public ByteSource {
  public:
    explicit ChannelSource(SecureChannel* channel) : channel_(channel) {}
    bool recv_exact(void* buffer, size_t count) override {
        // The count is narrowed to long; receive_file never asks for more than kFileChunkBytes at
        // once.
        return channel_recv_exact(channel_, buffer, static_cast<long>(count));
    }

  private:
    SecureChannel* channel_;  // borrowed
};

}  // namespace

bool identity_ready() {
    // The buffer only receives the certificate; only whether own_cert_base64 succeeds matters
    // here.
    char cert[4096];
    return own_cert_base64(cert, sizeof cert);
}

bool start_download(MessageRecord* record) {
    AppLock g(g_app.lock);
    return start_download_locked(record);
}

bool start_download_locked(MessageRecord* record) {
    if (!record) return false;
    // Own items are not downloaded, and a text item has nothing to fetch; busy set means a worker
    // already owns this record.
    if (record->mine || record->busy || strcmp(record->kind, kKindText) == 0) return false;
    record->busy = 1;
    // The record pointer itself is the worker's argument; busy stays set until finish_download
    // clears it.
    if (!spawn_worker(download_file, record)) {
        record->busy = 0;
        return false;
    }
    return true;
}

bool receive_file(ByteSource& source, const char* part_path, const char* final_path, uint32_t size,
                  const char* hash, ProgressFn progress, void* context) {
    // O_TRUNC restarts a part file left by an earlier attempt; with O_NOFOLLOW the open fails when
    // the part path is a symbolic link.
    UniqueFd part(open(part_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!part.valid()) return false;
    // With nothrow, a failed allocation fails the download instead of throwing on the worker.
    std::unique_ptr<char[]> piece(new (std::nothrow) char[kFileChunkBytes]);
    bool ok = piece != nullptr;
    uint64_t received = 0;
    while (ok && received < size) {
        // Checked before each piece, so a shutdown ends the transfer within one piece.
        if (!g_app.running.load()) {
            ok = false;
            break;
        }
        size_t want = kFileChunkBytes;
        // The last piece is the remainder: for size 70000 with pieces of 32768, the reads are
        // 32768, 32768 and 4464.
        if (size - received < want) want = static_cast<size_t>(size - received);
        ok = source.recv_exact(piece.get(), want) && write_all_file(part.get(), piece.get(), want);
        if (!ok) break;
        received += want;
        if (progress) progress(context, received, size);
    }
    // The caller records the item as downloaded once this returns true, and that record is
    // synced: the bytes must be on disk before the rename makes them the file.
    ok = ok && g_file_sync.file(part.get());
    // close_checked is evaluated before ok, so the descriptor is closed on every path, and a
    // failing close fails the download.
    ok = part.close_checked() && ok;
    if (ok) {
        char actual[65];
        uint64_t actual_size = 0;
        // The hash is taken from the file on disk, not from the bytes as they arrived, so what is
        // renamed is what was checked. For size 0 the loop never runs, and the empty file must
        // hash to the offered hash.
        ok = file_sha256(part_path, actual, &actual_size) && actual_size == size &&
             strcmp(actual, hash) == 0 && rename(part_path, final_path) == 0;
    }
    if (ok && !g_file_sync.folder_of(final_path)) {
        // The rename may not survive a power cut, and no record will name this file.
        unlink(final_path);
        ok = false;
    }
    // After a successful rename the part path no longer exists; after any earlier failure it still
    // holds bytes and is removed here.
    if (!ok) unlink(part_path);
    return ok;
}

void download_file(void* arg) {
    auto* record = static_cast<MessageRecord*>(arg);
    // Copies taken under the lock; the rest of the download reads the record's fields only from
    // these.
    char id[40], peer_id[65], hash[65], filename[kNameBytes];
    uint32_t size;
    {
        AppLock g(g_app.lock);
        copy_text(id, sizeof id, record->id);
        copy_text(peer_id, sizeof peer_id, record->peer);
        copy_text(hash, sizeof hash, record->hash);
        copy_text(filename, sizeof filename, record->filename);
        size = record->size;
    }
    char final_path[kPathCap] = "";
    char part_path[kPathCap] = "";
    Peer peer;
    // Without an own identity, for an unknown peer or for a blocked one, no connection is
    // attempted and the item goes straight to retry download.
    if (!identity_ready() || !peer_get(peer_id, &peer) || peer.blocked) {
        finish_download(record, false, "", size);
        return;
    }
    ChannelPtr channel(channel_connect(peer.ip, peer.id));
    char body[64];
    format_text(body, sizeof body, "\"id\":\"%s\"", id);
    HeapText request(build_request(kRequestDownload, body));
    // request_exchange is called only with both a channel and a request; otherwise reply stays
    // null and ok becomes false below.
    HeapText reply(channel && request ? request_exchange(channel.get(), request.get()) : nullptr);
    // A missing reply, a size above kMaxFileBytes or a hash that is not 64 hex characters ends the
    // download before any file byte is read.
    bool ok = reply && size <= kMaxFileBytes && is_hex_id(hash, 64);
    char name[kReceivedNameBytes + 1];
    if (ok) {
        // The final path must fit the record's path field so that finish_download stores it whole;
        // the part path is the final path plus ".part".
        ok = received_file_name(id, filename, name, sizeof name) &&
             data_file_path(name, final_path, sizeof final_path) &&
             strlen(final_path) < sizeof record->path &&
             format_text(part_path, sizeof part_path, "%s.part", final_path);
        // Clearing part_path keeps remove_if_named from unlinking a name that was only partly
        // formatted.
        if (!ok) part_path[0] = '\0';
    }
    if (ok) {
        char folder[kPathCap];
        // If creating the folder fails, the open of the part file fails in turn.
        if (data_file_path("received", folder, sizeof folder)) make_folder(folder);
        DownloadProgress progress;
        progress.record = record;
        ChannelSource source(channel.get());
        ok = receive_file(source, part_path, final_path, size, hash, on_download_progress,
                          &progress);
    }
    if (ok) {
        // The file is verified and kept; a lost confirmation only leaves the sender's state.
        channel_send_text(channel.get(), "{\"ok\":true}");
    } else {
        remove_if_named(part_path);
    }
    // The connection is closed before finish_download publishes the final state.
    channel.reset();
    finish_download(record, ok, final_path, size);
}

bool start_download_by_id(const char* id, const char* peer) {
    AppLock g(g_app.lock);
    // message_find and the start run under one lock hold, so no other start can claim the record
    // in between; a null result is refused by start_download_locked.
    return start_download_locked(message_find(id, peer));
}
