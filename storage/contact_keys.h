#pragma once
// What the user knows about each contact's key: which PeerIds the user verified (compared the
// verification code with the contact in person or by another channel), and which contacts took
// a name that another contact held already ("same name, new key"). A PeerId is the hash of the
// contact's certificate, so a peer that announces a known contact's name with another id is
// another key: its row, header and calls say so until the user verifies it.
//
// The records live in a table of this module under the application lock and in the file
// "contact_keys.jsonl" of the data folder (one JSON object per line,
// {"id":"<PeerId>","verified":true|false,"same_name_as":"<PeerId>" or ""}), rewritten whole and
// atomically from a copy after the lock is released. "peers.jsonl" is not touched. Functions
// marked EXCLUDES take the lock themselves; those marked REQUIRES work inside the caller's
// locked region and never touch the disk.
//
// A damaged file loses only what cannot be read: each line is read on its own, and lines that
// are not such an object with a valid id (a cut last line, binary garbage, an overlong line)
// are skipped; the file is written cleanly with the next change.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "storage/files.h"

constexpr const char* kContactKeysFile = "contact_keys.jsonl";
constexpr size_t kContactKeyLineCap = 512;  // a stored line is far shorter; longer ones are skipped
// Records held: every contact of the table, and as many again of ids the table does not hold
// (kept from the file, for example while "peers.jsonl" cannot be read).
constexpr int kMaxContactKeys = 2 * kMaxPeers;
constexpr size_t kKeyCodeCap = 15;  // "0123 4567 8901" and its NUL

// The verification code of a pair of PeerIds, the same on both sides: SHA-256 of the two ids as
// lower-case hexadecimal text, the smaller first, concatenated (128 characters); its first 8
// bytes as a big-endian number modulo 10^12, as twelve digits with leading zeros in three groups
// of four ("0123 4567 8901"). out holds kKeyCodeCap bytes. False (out empty) unless both ids are
// 64 lower-case hexadecimal characters.
bool contact_key_code(const char* id_a, const char* id_b, char* out, size_t cap);

// The verification code of this client's key and the contact id's (contact_key_code with the own
// id). False (out empty) before the identity exists or for an invalid id.
bool contact_verification_code(const char* id, char* out, size_t cap);

// The form in which two display names are compared, into out (cap bytes with the NUL; a name of
// the peer table fits kNameKeyCap): white space (Unicode White_Space) trimmed at both ends and
// letters lower-cased (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic), so that "ALICE",
// "Alice" and " alice " are one name. Bytes of invalid UTF-8 stand for themselves. Never longer
// than name; allocates nothing (the peer store calls it under the lock).
constexpr size_t kNameKeyCap = 256;
void contact_name_key(const char* name, char* out, size_t cap);

// One stored record.
struct ContactKeyRecord {
    char id[65];
    char same_name_as[65];  // the contact that held the name first, or empty
    bool verified;
};

// What a row, header, call window or --contacts shows for one contact.
enum class KeyNotice {
    kNone,
    kVerified,         // a small check
    kNewKey,           // "New key — not the <name> you talked to before"
    kNewKeyOfVerified  // the same, stronger: the contact whose name it took is verified
};
struct ContactKeyState {
    bool verified = false;
    char same_name_as[65] = {};  // set only while the notice shows (not verified)
    KeyNotice notice = KeyNotice::kNone;
};

// The notice for id; a contact without a record has none.
ContactKeyState contact_key_state(const char* id) EXCLUDES(g_app.lock);
ContactKeyState contact_key_state_locked(const char* id) REQUIRES(g_app.lock);

// The state of each contact of peers (a window's copy of the table), in the same order, in one
// locked step.
void contact_key_states_copy(const std::vector<Peer>& peers, std::vector<ContactKeyState>* out)
    EXCLUDES(g_app.lock);

// The text of a new-key notice for a contact shown as name.
std::string key_notice_text(const char* name);

// Marks id verified or not, and stores the records as mode says. False when id is not a contact
// in the table (or no record can be held). Posts a contacts change.
bool contact_set_verified(const char* id, bool verified, SaveMode mode = SaveMode::kBackground)
    EXCLUDES(g_app.lock);

// ---- Called by the peer store, inside its locked region -----------------------------------

// The contact in slot index has just been added or has announced another name: when another
// contact of the table holds the same name (contact_name_key, empty names never match) and this
// one has no name record yet, it is recorded as taking that contact's name (the one that holds
// it unflagged, else the one that first held it). A record stays until the contact is
// forgotten; verifying only hides its notice. True when a record was added (the caller saves).
bool contact_keys_note_name_locked(int index) REQUIRES(g_app.lock);

// Forgets what is known of id (the contact was removed or its slot went to another peer). True
// when a record was dropped (the caller saves).
bool contact_keys_forget_locked(const char* id) REQUIRES(g_app.lock);

// ---- The file ------------------------------------------------------------------------------

// Writes the records from a copy (saves never overlap; see SaveQueue). True when the file holds
// a copy taken after the call.
bool contact_keys_save() EXCLUDES(g_app.lock);
// The same as mode says (kBackground: on a worker, merged with a waiting save).
void contact_keys_save_as(SaveMode mode) EXCLUDES(g_app.lock);

// Replaces the records with those of the file. Call after peers_load. Without a file (the first
// start with contacts from before), the table's contacts are checked in slot order, each against
// the ones before it, and the result is kept in memory until the next change saves it.
void contact_keys_load() EXCLUDES(g_app.lock);

// Reads stored lines from f into out (at most max records) and returns how many were read;
// unreadable lines are skipped and a later line of an id read already replaces it.
int contact_keys_read(FILE* f, ContactKeyRecord* out, int max);

// Parses one stored line into *out (zeroed first). True for an object with an "id" of 64
// lower-case hexadecimal characters that is verified or names another valid id as
// "same_name_as" (an invalid one reads as empty).
bool contact_key_parse_line(const char* line, ContactKeyRecord* out);
