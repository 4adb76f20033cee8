#pragma once
// Profile pictures: a 256 x 256 JPEG of at most 40000 bytes named by its SHA-256
// ("avatar_<hash>.jpg" in the data folder), for the own picture and every peer's alike.
// Discovery announces the own hash; a client that sees a hash it does not hold fetches the
// picture with a "profile" request, checks it and keeps it. Pictures are content-addressed, so a
// file name never changes meaning and an unchanged picture is never sent twice.
//
// build_profile_reply and schedule_profile_fetch are the listener's and discovery's profile hooks
// (protocol/hooks.h); the program installs them at start-up.

#include <cstddef>
#include <cstdint>

#include "core/app_state.h"

constexpr size_t kAvatarMaxBytes = 40000;            // largest picture file
constexpr size_t kProfileImageCap = 56000;           // "image" member read, terminator included
constexpr uint64_t kProfileFetchIntervalMs = 15000;  // at most one fetch start per peer

// The reply to a "profile" request from a requester that holds the picture of hash known (may be
// empty): a new heap JSON text (free()), or null when none can be built (no reply is sent).
char* build_profile_reply(const char* known) EXCLUDES(g_app.lock);

// Called by discovery after it updated a peer from a datagram: starts a photo fetch when due.
void schedule_profile_fetch(const char* peer_id) EXCLUDES(g_app.lock);

// Its decision inside a region that holds the app lock: file_exists tells whether the picture
// file of looked_for exists; nothing starts when the peer's known hash is no longer looked_for.
void schedule_profile_fetch_locked(const char* peer_id, const char* looked_for, bool file_exists)
    REQUIRES(g_app.lock);

// "avatar_<hash>.jpg" in the data folder for a 64-character lower-case hexadecimal hash. False
// (out empty) for any other hash or when the path does not fit cap.
bool avatar_file_path(const char* hash, char* out, size_t cap) EXCLUDES(g_app.lock);

// Makes the image at source_path the own picture: encodes its centred square as the 256 x 256
// JPEG into "avatar-new.jpg", checks it is at most 40000 bytes, renames it to the picture file of
// its hash, sets the own hash and saves the settings. Posts a refresh either way. True when the
// own picture was replaced; on false the own hash and the previous picture are unchanged and the
// temporary file is gone. Takes the app lock itself (must not be held: file work happens here).
bool set_own_photo(const char* source_path) EXCLUDES(g_app.lock);

// Forgets the own picture (the file stays: older pictures are never deleted), saves the
// settings and posts a refresh.
void remove_own_photo() EXCLUDES(g_app.lock);

// The fetch decision of schedule_profile_fetch for one peer record at now_ms; file_exists tells
// whether the picture file of the peer's known hash exists. Due when the peer is not blocked, no
// fetch is pending, the last start (0 = never) is at least 15000 ms ago, and either the known and
// announced hashes differ or the known picture's file is missing (two empty hashes: nothing to
// fetch).
bool profile_fetch_due(const Peer& peer, uint64_t now_ms, bool file_exists);

// Checks a "profile" reply and keeps its picture. True with accepted_hash (65 bytes) set when the
// reply is acceptable: "hash" empty (the peer has no picture), or 64 lower-case hexadecimal
// characters whose picture file exists already, or whose "image" (Base64) decodes to at most
// 40000 bytes that hash to it and form a 256 x 256 image; those bytes are then written to the
// picture file atomically. False on anything else, with no file left behind.
bool accept_profile_reply(const char* reply, char* accepted_hash);

// The fetch worker body (arg: heap copy of a PeerId of 65 bytes, freed here). Exposed for tests.
void profile_fetch(void* peer_id) EXCLUDES(g_app.lock);
