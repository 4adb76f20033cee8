#pragma once
// The peer commands of the running client's command socket (see platform/command_socket.h):
//   contacts              one line per contact in store order:
//                         {"id","name","ip","online","blocked","unread","avatar"}
//   messages PEER         the conversation in store order:
//                         {"id","kind","state","mine","text","filename","size","hash","path",
//                          "created"}
//                         Both print nothing when there is no entry.
//   send PEER TEXT        sends a text as typed into the input box -> {"id":"<message id>"}
//   add-ip ADDRESS        adds a contact by IPv4 address as the settings window does -> {"ok":true}
//   block PEER, unblock PEER, remove PEER
//                         the contact menu's actions -> {"ok":true}
// PEER is a contact's full id or a unique prefix of at least 8 characters.

// Registers the commands. REQUIRES: main thread, window_thread_open() done.
void peer_commands_install();
