#pragma once
// Commands to the running client (orlix-deru --status, --contacts, ...), answered as one JSON
// object per line. Each command appends its lines to out and returns true, or sets out to a short
// reason and returns false. A PEER argument is a full PeerId or a unique prefix of at least 8
// characters of a known contact.
//
// Threads: the read-only commands and block/unblock/remove may run on any thread that does not
// hold the app lock (they take it, and write files after releasing it); command_send and
// command_add_ip start protocol work that belongs to the main thread and must be run there.

#include <string>

#include "core/app_state.h"

// One line per peer in store order: {"id","name","ip","online","blocked","unread","avatar"}.
bool command_contacts(std::string* out) EXCLUDES(g_app.lock);

// The conversation with peer, in store order:
// {"id","kind","state","mine","text","filename","size","hash","path","created"}.
bool command_messages(const char* peer, std::string* out) EXCLUDES(g_app.lock);

// send_text to peer; answers {"id":"<new message id>"}.
bool command_send(const char* peer, const char* text, std::string* out) EXCLUDES(g_app.lock);

// add_by_ip; answers {"ok":true} once the hello has been started.
bool command_add_ip(const char* address, std::string* out) EXCLUDES(g_app.lock);

// The contact menu's actions: set or clear blocked, or remove the contact (its messages stay).
// Each answers {"ok":true} once the table changed; the peer file is written by a worker.
bool command_block(const char* peer, bool blocked, std::string* out) EXCLUDES(g_app.lock);
bool command_remove(const char* peer, std::string* out) EXCLUDES(g_app.lock);

// Resolves a PEER argument to the full id of a known contact (id: 65 bytes). False with a reason
// in error when it is shorter than 8 characters, matches no contact or more than one.
bool resolve_peer(const char* arg, char* id, std::string* error) EXCLUDES(g_app.lock);
