#pragma once
// The message store: every conversation item in the message table of g_app (at most 10000,
// ascending by created) and one file per item, "messages/<peer>_<id>.json" in the data folder,
// rewritten whole and atomically on every change. Functions marked EXCLUDES take the application
// lock themselves and must be called without it; files are written and synced after the lock is
// released. Records are owned by the table and never freed while the client runs, so a pointer
// stays valid; their fields are read and changed only under the lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/app_state.h"

constexpr size_t kMessageFileLimit = 262144;  // larger message files are skipped at load

// Creates, persists and appends one item: state "queued" when mine, else "delivered"; created is
// now. Refuses (null) when the table is full, the id is not a 36-character GUID text, the peer
// is not 64 lower-case hexadecimal characters, an item with this id and peer exists (or another
// thread is creating it), memory is short or the file cannot be written. kind is cut to 15 bytes.
// The file is written and synced without the application lock, and the record joins the table,
// at its place by created, only once the file is on disk; a refused item leaves nothing in the
// table.
MessageRecord* message_create(const char* id, const char* peer, const char* kind, const char* text,
                              bool mine) EXCLUDES(g_app.lock);

// The same for a request that may arrive more than once at the same time: a copy of this id and
// peer that another thread is still creating is waited for. Null with *existed true when the
// item is stored (on disk) already, by an earlier or that concurrent call; null with *existed
// false on a refusal as above.
MessageRecord* message_create_once(const char* id, const char* peer, const char* kind,
                                   const char* text, bool mine, bool* existed) EXCLUDES(g_app.lock);

// What a file item carries from its creation on. Null texts count as empty.
struct MessageFileFields {
    const char* state;     // the first state; null keeps the usual one ("queued" or "delivered")
    const char* filename;  // the name shown
    const char* hash;
    const char* path;  // the local file
    uint32_t size;
};

// message_create_once for a file item: the record holds these fields from the start, so that no
// thread sees the item without them, and its file is written once. existed may be null.
MessageRecord* message_create_file(const char* id, const char* peer, const char* kind,
                                   const char* text, bool mine, const MessageFileFields& file,
                                   bool* existed) EXCLUDES(g_app.lock);

// Rewrites the item's file from the record (call after the locked region that changed it): the
// record is formatted under the lock and written and synced without it. A path that is not valid
// UTF-8, and a filename that is not valid UTF-8 of at most 767 bytes and 179 UTF-16 units, are
// written empty. On a write failure logs STORE_ERROR and returns false; the old file stays.
// Saves of one item never overlap: while another thread writes the item, this leaves the write
// to that thread, which writes it again from the record once its write ended, and returns true;
// so the file ends with the latest state.
bool message_save(MessageRecord* record) EXCLUDES(g_app.lock);

// The item with exactly this id and peer (byte comparison), or null.
MessageRecord* message_find(const char* id, const char* peer) REQUIRES(g_app.lock);

// Start-up only: frees any records in the table, then loads every "messages/*.json" file in the
// order the folder lists them, skipping unreadable, oversized and invalid files, at most 10000,
// and sorts the table by created (stable: equal times keep the listing order).
void messages_load() EXCLUDES(g_app.lock);

// Builds a new record (calloc; text malloc) from one message file's NUL-terminated bytes, or
// null when the file is invalid. data_folder confines the stored "path": a path that does not
// lie inside it (or that has "." or ".." parts) loads as empty, so a message file cannot point
// the client at files outside the data folder.
MessageRecord* message_parse_file(const char* bytes, const char* data_folder);

// Frees a record that is not (or no longer) in the table.
void message_free(MessageRecord* record);

// ---- What windows use: copies by id ---------------------------------------------------------
// Windows never keep a record pointer or a table index; they key items by id and peer.

// One item as a window shows it.
struct MessageCopy {
    char id[40];
    char peer[65];
    char kind[16];
    char state[40];
    char hash[65];
    std::string text;  // the text, or the file name as the sender gave it
    char path[1024];
    char filename[768];
    uint32_t size;
    uint64_t created;
    bool mine;
    bool busy;
};

// Enough of an item to place it in its conversation and guess its height before its text is
// read: a conversation of 10000 long texts is listed without copying them.
struct MessageHead {
    char id[40];
    char kind[16];
    uint64_t created;
    uint32_t text_bytes;
    bool mine;
};

// The items of the conversation with peer, ascending by created, into *out (replaced).
void conversation_heads(const char* peer, std::vector<MessageHead>* out) EXCLUDES(g_app.lock);

// Copies the item id of peer into *out. False when there is none.
bool message_copy(const char* id, const char* peer, MessageCopy* out) EXCLUDES(g_app.lock);

// The text of the newest item of peer (a file's name for file items) into *out; false (out
// empty) when the conversation is empty.
bool message_newest_text(const char* peer, std::string* out) EXCLUDES(g_app.lock);

// The newest item's text of each of peers (a file's name for file items), cut to max_bytes (the
// cut may split a character), into *out in the order of peers (replaced): found false and text
// empty for a peer without items. One pass over the table under one lock, so that a window
// reading many contacts' texts does not queue for the lock once per contact.
struct NewestText {
    bool found = false;
    std::string text;
};
void messages_newest_texts(const std::vector<std::string>& peers, size_t max_bytes,
                           std::vector<NewestText>* out) EXCLUDES(g_app.lock);
