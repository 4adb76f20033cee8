#pragma once
// The contact-key commands of the running client's command socket (platform/command_socket.h):
//   verify PEER                 the verification code of this client and PEER, the same on both
//                               sides -> {"id":"<PeerId>","code":"0123 4567 8901","verified":false}
//   mark-verified PEER on|off   "Mark as verified" / "Remove verification" of the contact menu's
//                               "Verify…" -> {"ok":true}
// PEER is a contact's full id or a unique prefix of at least 8 characters (resolve_peer).
//
// The handlers below, in the manner of protocol/control.h: each appends its answer line to out
// and returns true, or sets out to a short reason and returns false. They may run on any thread
// that does not hold the app lock; the records file is written by a worker.

#include <string>

#include "core/app_state.h"

// Registers the commands. REQUIRES: main thread, before the command server starts.
void key_commands_install();

bool command_verify(const char* peer, std::string* out) EXCLUDES(g_app.lock);
bool command_mark_verified(const char* peer, const char* on_off, std::string* out)
    EXCLUDES(g_app.lock);
