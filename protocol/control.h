#pragma once
// The peer commands of the running client's command socket (platform/command_socket.h):
//   contacts              one line per contact in store order:
//                         {"id","name","ip","online","blocked","unread","avatar","verified"},
//                         and "same_name_as" (the id whose name it took) while the contact shows
//                         the new-key notice
//   messages PEER         the conversation in store order:
//                         {"id","kind","state","mine","text","filename","size","hash","path",
//                          "created"}
//                         Both print nothing when there is no entry.
//   send PEER TEXT        sends a text as typed into the input box -> {"id":"<message id>"}
//   add-ip ADDRESS        adds a contact by IPv4 address as the settings window does -> {"ok":true}
//   block PEER, unblock PEER, remove PEER
//                         the contact menu's actions -> {"ok":true}
//   doctor                the connection doctor's facts and diagnoses (protocol/doctor.h,
//                         doctor_json_lines), with this client's receive record and the connect
//                         test of each contact heard in the last minute
// PEER is a contact's full id or a unique prefix of at least 8 characters of a known contact.
//
// The handlers below: each appends its answer lines (one JSON object per line) to out and returns
// true, or sets out to a short reason and returns false. resolve_peer serves the file and call
// commands too.
//
// Threads: the read-only commands and block/unblock/remove may run on any thread that does not
// hold the app lock (they take it, and write files after releasing it); command_send and
// command_add_ip start protocol work that belongs to the main thread and must be run there.

#include <functional>
#include <string>

#include "core/app_state.h"

// Runs fn on the main thread and passes its answer back: fn's result, with out set to its answer
// lines or its reason (a reason of its own when fn could not be run there).
using MainThreadRunner = bool (*)(const std::function<bool(std::string* out)>& fn,
                                  std::string* out);

// Registers the commands; send and add-ip are run through on_main_thread, the others on the
// command server's thread. REQUIRES: main thread, before the command server starts;
// on_main_thread not null and able to run work until the command server has stopped.
void peer_commands_install(MainThreadRunner on_main_thread);

// One line per peer in store order: {"id","name","ip","online","blocked","unread","avatar",
// "verified"}, with "same_name_as" for a contact that shows the new-key notice.
bool command_contacts(std::string* out) EXCLUDES(g_app.lock);

// The conversation with peer, in store order:
// {"id","kind","state","mine","text","filename","size","hash","path","created"}.
bool command_messages(const char* peer, std::string* out) EXCLUDES(g_app.lock);

// send_text to peer; answers {"id":"<new message id>"}.
bool command_send(const char* peer, const char* text, std::string* out) EXCLUDES(g_app.lock);

// add_by_ip; answers {"ok":true} once the hello has been started.
bool command_add_ip(const char* address, std::string* out) EXCLUDES(g_app.lock);

// The connection doctor: gathers the facts (dialling heard contacts for up to kDoctorConnectMs)
// and answers its JSON lines.
bool command_doctor(std::string* out) EXCLUDES(g_app.lock);

// The contact menu's actions: set or clear blocked, or remove the contact (its messages stay).
// Each answers {"ok":true} once the table changed; the peer file is written by a worker.
bool command_block(const char* peer, bool blocked, std::string* out) EXCLUDES(g_app.lock);
bool command_remove(const char* peer, std::string* out) EXCLUDES(g_app.lock);

// Answers the one {"ok":true} line of an action; false when memory is short.
bool command_answer_ok(std::string* out);
// Sets out to reason and returns false: a handler's refusal.
bool command_fail(std::string* out, const char* reason);

// Resolves a PEER argument to the full id of a known contact (id: 65 bytes). False with a reason
// in error when it is shorter than 8 characters, matches no contact or more than one.
bool resolve_peer(const char* arg, char* id, std::string* error) EXCLUDES(g_app.lock);
