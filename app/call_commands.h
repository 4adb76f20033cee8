#pragma once
// The call commands of the running client's command socket (see platform/command_socket.h):
//   call PEER KIND        places a call of KIND (audio, video, view or screen) as the call
//                         buttons do -> {"id":"<call id>"}, or the text the window shows
//   answer                accepts the ringing incoming call -> {"ok":true}
//   hangup                hangs up the current call -> {"ok":true}
//   call-status           the current call -> {"id","peer","kind","outgoing","accepted","media",
//                         "ended","seconds"}, or {"call":null}
//   mute-mic on|off, mute-speaker on|off
//                         the call window's mute buttons -> {"ok":true}
//   control ACTION ...    the screen-control senders of a screen call placed here, as
//                         calls/call_commands.h lists them -> {"ok":true}
//   remote-pixel X Y      the remote picture's size and its pixel at fractions X, Y ->
//                         {"width","height","blue","green","red"}
// PEER is a contact's full id or a unique prefix of at least 8 characters.

// Registers the commands. REQUIRES: main thread, before the command server starts.
void call_commands_install();
