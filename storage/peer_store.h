#pragma once
// The peer store: the contacts table of g_app (200 slots, in order of first appearance, except
// that a newcomer to a full table takes the slot of the peer it replaces) and its file
// "peers.jsonl" in the data folder, one JSON object per line. Functions marked EXCLUDES take the
// application lock themselves and must be called without it; those marked REQUIRES work inside
// the caller's locked region. The file is written from a copy of the table after the lock is
// released, so no thread waits for the disk behind a save. The online rule is peer_is_online in
// core/app_state.h.

#include <cstddef>
#include <cstdio>
#include <vector>

#include "core/app_state.h"
#include "storage/files.h"

constexpr size_t kPeerLineCap = 2048;  // a stored line longer than 2047 bytes is skipped

// Records that a peer was heard from. Refuses (-1) an id that is not 64 lower-case hexadecimal
// characters or equals the own id. A new peer takes the next slot; when the table is full it
// takes, in place, the slot of the peer seen longest ago (last seen 0, not seen since start, is
// the oldest; the first slot wins a tie) among those that are not blocked, have no unread count
// and no item in the message table; the evicted peer is forgotten (its items stay) and the
// other slots keep their index. With no such peer the new id is refused (-1). A new peer is
// always written to the file; a known peer rewrites the file only when persist is set
// (discovery passes false so announcements do not rewrite it), and a name or ip changed without
// a rewrite marks the store dirty (peers_dirty). A blocked peer keeps its name, ip and last
// seen. For others the name (cut to 255 bytes), ip (cut to 63 bytes) and last seen (now) are
// set. Saves after releasing the lock, and posts a contacts change when anything a window shows
// changed (a new peer, its name or ip, a peer that was offline) or the call persists; a known
// online peer merely seen again posts nothing, since windows work out when a peer goes offline
// themselves. Returns the slot index.
int peer_upsert(const char* id, const char* name, const char* ip, bool persist)
    EXCLUDES(g_app.lock);

// The slot of id, or -1 (also for null).
int peer_index(const char* id) REQUIRES(g_app.lock);

// The live record of id, valid only while the lock stays held, or null.
Peer* peer_find(const char* id) REQUIRES(g_app.lock);

// Copies the whole record of id into *out under the lock (network work uses the copy, never the
// slot). False when the id is not in the table.
bool peer_get(const char* id, Peer* out) EXCLUDES(g_app.lock);

// Rewrites "peers.jsonl" from the table through "peers.tmp" (synced before the rename): the table
// is copied under the lock and written without it. Saves of the file never overlap, an older
// copy never lands after a newer one, and saves asked for while one waits are merged into it.
// True when the file now holds every record of a copy taken after the call; on failure the previous
// file stays (or a file without the records that did not fit in memory), the table stays
// authoritative and the store is dirty.
bool peers_save() EXCLUDES(g_app.lock);

// True while "peers.jsonl" may lack a stored field of the table: a known peer's name or ip
// changed without a save, or the last save failed. A successful save and a load clear it. A
// request from a known peer saves when this is set, so what discovery changed in memory, or a
// save that failed, reaches the file with the next request.
bool peers_dirty() EXCLUDES(g_app.lock);

// Replaces the table with the peers of "peers.jsonl" (missing file: empty table). Invalid and
// overlong lines are skipped; at most 200 peers are loaded; all start offline.
void peers_load() EXCLUDES(g_app.lock);

// Reads stored lines from f into out (at most max peers, each zeroed but for the stored fields)
// and returns how many were read. Invalid lines and lines longer than 2047 bytes are skipped.
int peers_read(FILE* f, Peer* out, int max);

// Parses one stored line (without or with its line feed) into *out, zeroed first. True when the
// line is a JSON object with an "id" of 64 lower-case hexadecimal characters; "name" (255 bytes),
// "ip" (63) and "avatar" (64) are empty when absent or too long; blocked only for the literal
// true.
bool peer_parse_line(const char* line, Peer* out);

// Removes slot index: later slots move down, the count drops, the freed slot is zeroed so that a
// peer added later starts clean; then the file is rewritten (after the lock is released). The
// peer's messages stay. False for an index out of range.
bool peer_remove(int index) EXCLUDES(g_app.lock);

// ---- What windows use: copies by id and named operations ----------------------------------
// Windows never keep a slot index: a slot may be given to another peer meanwhile.

// Copies every contact, in slot order, into *out (replacing its contents).
void peers_copy(std::vector<Peer>* out) EXCLUDES(g_app.lock);

// Blocks or unblocks the contact id (every slot of it: a duplicated store line is one contact)
// and stores the table as mode says (by default without making the caller wait for the disk).
// False when id is not in the table.
bool peer_set_blocked(const char* id, bool blocked, SaveMode mode = SaveMode::kBackground)
    EXCLUDES(g_app.lock);

// Sets the unread count of id to 0 (not stored). False when id is not in the table or the
// count was 0 already.
bool peer_clear_unread(const char* id) EXCLUDES(g_app.lock);

// Forgets the contact id (every slot of it; its messages stay) and stores the table as mode says.
// False when id is unknown.
bool peer_delete(const char* id, SaveMode mode = SaveMode::kBackground) EXCLUDES(g_app.lock);
