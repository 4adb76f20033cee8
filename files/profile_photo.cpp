/*
 * Keeps the own profile picture and fetches peers' pictures, each stored as a file named after the
 * SHA-256 of its bytes. set_own_photo encodes into a temporary file, hashes it, renames it into
 * place and only then records the hash; build_profile_reply answers with the hash alone or with
 * the hash plus the Base64 file. Discovery calls schedule_profile_fetch, which looks for the file
 * outside the app lock, decides under it and starts a profile_fetch worker; the worker sends the
 * request, lets accept_profile_reply verify and write the picture, and clears fetch_pending at its
 * end. Writers of picture files serialise on g_picture_files.
 */
#include "files/profile_photo.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/events.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/ossl.h"
#include "core/util.h"
#include "core/workers.h"
#include "files/download.h"
#include "files/file_hash.h"
#include "files/image_codec.h"
#include "protocol/requests.h"
#include "storage/files.h"
#include "storage/paths.h"
#include "storage/peer_store.h"
#include "storage/settings.h"

namespace {

constexpr const char* kNewPhotoFile = "avatar-new.jpg";

// Picture files are written by fetch workers (two peers may share one picture) and by the own
// photo change; one at a time, so that no two writers share the temporary file of a hash.
std::mutex g_picture_files;

bool regular_file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The own hash as the one reply form without a picture.
char* hash_only_reply(const char* hash) {
    // The fixed text is 21 characters plus the terminator, so 32 leaves room. An empty hash gives
    // "hash":"", which accept_profile_reply takes as no picture. Null when malloc fails.
    size_t cap = 32 + strlen(hash);
    auto* text = static_cast<char*>(malloc(cap));
    if (text) format_text(text, cap, "{\"ok\":true,\"hash\":\"%s\"}", hash);
    return text;
}

char* profile_missing_reply() {
    return strdup("{\"ok\":false,\"error\":\"Profile missing\"}");
}

}  // namespace

bool avatar_file_path(const char* hash, char* out, size_t cap) {
    if (cap) out[0] = '\0';
    if (!hash || !is_hex_id(hash, 64)) return false;
    char name[80];
    // "avatar_" plus 64 characters plus ".jpg" is 75 characters, which fits name with its
    // terminator.
    return format_text(name, sizeof name, "avatar_%s.jpg", hash) && data_file_path(name, out, cap);
}

bool set_own_photo(const char* source_path) {
    // Every call shares the one temporary name, so the mutex is held across encode, hash and
    // rename.
    std::lock_guard<std::mutex> files(g_picture_files);
    char temp[kPathCap];
    if (!data_file_path(kNewPhotoFile, temp, sizeof temp)) {
        post_contacts_changed();
        return false;
    }
    char hash[65];
    char target[kPathCap];
    uint64_t size = 0;
    // The size is checked before the rename, so no picture file exceeds kAvatarMaxBytes, the limit
    // build_profile_reply reads with. The rename may replace a file of the same hash, which holds
    // the same bytes.
    bool ok = source_path && image_encode_avatar(source_path, temp) &&
              file_sha256(temp, hash, &size) && size <= kAvatarMaxBytes &&
              avatar_file_path(hash, target, sizeof target) && rename(temp, target) == 0;
    if (!ok) {
        // Any failing step, including a failed rename, leaves the temporary file behind, so it is
        // removed here.
        unlink(temp);
        post_contacts_changed();
        return false;
    }
    {
        // The hash is set only once its file is in place.
        AppLock g(g_app.lock);
        copy_text(g_app.own_avatar, sizeof g_app.own_avatar, hash);
    }
    settings_save();
    post_contacts_changed();
    return true;
}

void remove_own_photo() {
    {
        AppLock g(g_app.lock);
        // The picture file is kept; with the hash cleared, build_profile_reply answers with an
        // empty hash.
        g_app.own_avatar[0] = '\0';
    }
    settings_save();
    post_contacts_changed();
}

char* build_profile_reply(const char* known) {
    char own[65];
    {
        AppLock g(g_app.lock);
        copy_text(own, sizeof own, g_app.own_avatar);
    }
    // No own picture, or the requester already holds it: the reply names the hash without the
    // image.
    if (!own[0] || (known && strcmp(own, known) == 0)) return hash_only_reply(own);
    char path[kPathCap];
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    // A lost file, or one above kAvatarMaxBytes, gives the failure reply rather than no reply.
    if (!avatar_file_path(own, path, sizeof path) ||
        !read_file_all(path, kAvatarMaxBytes, &bytes, &length)) {
        return profile_missing_reply();
    }
    static const char kHead[] = "{\"ok\":true,\"hash\":\"";
    static const char kMiddle[] = "\",\"image\":\"";
    static const char kTail[] = "\"}";
    // Base64 length, rounded up to whole groups: a 40000-byte file gives 4 * 13334 = 53336
    // characters.
    size_t encoded = 4 * ((length + 2) / 3);
    size_t cap = sizeof kHead + 64 + sizeof kMiddle + encoded + sizeof kTail + 1;
    auto* text = static_cast<char*>(malloc(cap));
    if (!text) return nullptr;
    char* p = text;
    memcpy(p, kHead, sizeof kHead - 1);
    p += sizeof kHead - 1;
    // own is exactly 64 characters here, since avatar_file_path accepted it.
    memcpy(p, own, 64);
    p += 64;
    memcpy(p, kMiddle, sizeof kMiddle - 1);
    p += sizeof kMiddle - 1;
    // The encoder's terminator lands where kTail is copied next, and the copy includes kTail's own
    // terminator.
    if (!base64_encode(bytes.get(), length, p, encoded + 1)) {
        free(text);
        return nullptr;
    }
    p += encoded;
    memcpy(p, kTail, sizeof kTail);
    return text;
}

bool profile_fetch_due(const Peer& peer, uint64_t now_ms, bool file_exists) {
    if (peer.blocked || peer.fetch_pending) return false;
    // last_fetch 10000 and now 20000 give 10000 < 15000: not due yet.
    if (peer.last_fetch != 0 && now_ms - peer.last_fetch < kProfileFetchIntervalMs) return false;
    if (strcmp(peer.avatar, peer.announced_avatar) == 0) {
        if (!peer.avatar[0] || file_exists) return false;
    }
    return true;
}

void schedule_profile_fetch(const char* peer_id) {
    if (!peer_id) return;
    // The picture file is looked for without the lock; the decision is taken under it, on the
    // record as it is then.
    Peer seen;
    if (!peer_get(peer_id, &seen)) return;
    char path[kPathCap];
    // An empty or malformed known hash gives no path, so exists is false.
    bool exists = avatar_file_path(seen.avatar, path, sizeof path) && regular_file_exists(path);
    AppLock g(g_app.lock);
    schedule_profile_fetch_locked(peer_id, seen.avatar, exists);
}

void schedule_profile_fetch_locked(const char* peer_id, const char* looked_for, bool file_exists) {
    Peer* peer = peer_find(peer_id);
    uint64_t now = tick_ms();
    // A hash that changed meanwhile was not looked for: the next datagram decides again.
    if (!peer || strcmp(peer->avatar, looked_for) != 0 ||
        !profile_fetch_due(*peer, now, file_exists)) {
        return;
    }
    // The worker takes ownership of this copy and frees it.
    auto* id = static_cast<char*>(malloc(65));
    if (!id) return;
    copy_text(id, 65, peer->id);
    // last_fetch is set even when the spawn fails, so a failed start still waits out the interval.
    peer->last_fetch = now;
    peer->fetch_pending = 1;
    if (!spawn_worker(profile_fetch, id)) {
        peer->fetch_pending = 0;
        free(id);
    }
}

bool accept_profile_reply(const char* reply, char* accepted_hash) {
    accepted_hash[0] = '\0';
    JsonReader reader;
    char hash[65];
    if (!reply || !json_parse(&reader, reply) ||
        !json_get_string(&reader, "hash", hash, sizeof hash)) {
        return false;
    }
    // An empty hash is accepted with accepted_hash left empty.
    if (!hash[0]) return true;
    char path[kPathCap];
    if (!avatar_file_path(hash, path, sizeof path)) return false;
    // Held from the existence check to the write, so two workers fetching the same hash never both
    // write it.
    std::lock_guard<std::mutex> files(g_picture_files);
    if (!regular_file_exists(path)) {
        std::unique_ptr<char[]> image(new (std::nothrow) char[kProfileImageCap]);
        if (!image || !json_get_string(&reader, "image", image.get(), kProfileImageCap)) {
            return false;
        }
        std::unique_ptr<unsigned char[]> bytes;
        size_t length = 0;
        char actual[65];
        // Decoding is capped at kAvatarMaxBytes, and the bytes must hash to the announced hash
        // before they are trusted as that picture.
        if (!base64_decode(image.get(), kAvatarMaxBytes, &bytes, &length) ||
            !sha256_hex(bytes.get(), length, actual) || strcmp(actual, hash) != 0) {
            return false;
        }
        // Checked before it is written, so that a picture file of a hash is always a picture.
        DecodedImage decoded;
        if (!image_decode_memory(bytes.get(), length, &decoded) || decoded.width != kAvatarSide ||
            decoded.height != kAvatarSide) {
            return false;
        }
        if (!write_file_atomic(path, bytes.get(), length)) return false;
    }
    copy_text(accepted_hash, 65, hash);
    return true;
}

void profile_fetch(void* arg) {
    HeapText peer_id(static_cast<char*>(arg));
    Peer peer;
    if (identity_ready() && peer_get(peer_id.get(), &peer)) {
        // The held picture is named only while its file is there: a peer that sees our hash
        // answers without the image, so naming a picture we lost would never bring it back.
        char path[kPathCap];
        bool held = avatar_file_path(peer.avatar, path, sizeof path) && regular_file_exists(path);
        char body[96];
        // The text is 9 characters plus a 64-character hash plus a quote, which fits body.
        format_text(body, sizeof body, "\"known\":\"%s\"", held ? peer.avatar : "");
        HeapText request(build_request("profile", body));
        HeapText reply(send_request(peer_id.get(), request.get()));
        char hash[65];
        if (reply && accept_profile_reply(reply.get(), hash)) {
            bool changed = false;
            {
                AppLock g(g_app.lock);
                Peer* live = peer_find(peer_id.get());
                // The live record is compared, not the copy taken before the request, since it may
                // have changed meanwhile.
                if (live && strcmp(live->avatar, hash) != 0) {
                    copy_text(live->avatar, sizeof live->avatar, hash);
                    changed = true;
                }
            }
            if (changed) peers_save();
            post_contacts_changed();
        }
    }
    // Reached on every path, including identity not ready or a failed request, so fetch_pending
    // never stays set.
    AppLock g(g_app.lock);
    Peer* live = peer_find(peer_id.get());
    if (live) live->fetch_pending = 0;
}
