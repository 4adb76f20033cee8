#pragma once
// The call commands of the running client's command socket (platform/command_socket.h):
//   call PEER KIND        places a call of KIND (audio, video, view or screen) as the call
//                         buttons do -> {"id":"<call id>"}, or the text the window shows
//   answer                accepts the ringing incoming call -> {"ok":true}
//   hangup                hangs up the current call -> {"ok":true}
//   call-status           the current call -> {"id","peer","kind","outgoing","accepted","media",
//                         "ended","seconds"}, or {"call":null}
//   mute-mic on|off, mute-speaker on|off
//                         the call window's mute buttons -> {"ok":true}
//   control ACTION ...    the screen-control senders of a screen call placed here (below)
//                         -> {"ok":true}
//   remote-pixel X Y      the remote picture's size and its pixel at fractions X, Y ->
//                         {"width","height","blue","green","red"}
// PEER is a contact's full id or a unique prefix of at least 8 characters.
//
// The handlers below, in the manner of protocol/control.h: each appends its answer lines (one
// JSON object per line) to out and returns true, or sets out to a short reason and returns false.
// None needs the main thread: they change the state through the call operations, post their
// texts as events and leave all network work to workers, as the call window does.

#include <string>
#include <vector>

// Registers the commands. REQUIRES: main thread, before the command server starts.
void call_commands_install();

// Places a call of KIND ("audio", "video", "view" or "screen") to PEER (full id or unique prefix
// of at least 8 characters). Answers {"id":"<call id>"}; a refusal of the call buttons is the
// reason, with the text the window shows.
bool command_call(const char* peer, const char* kind, std::string* out);

// Accepts the ringing incoming call. Answers {"ok":true}.
bool command_answer(std::string* out);

// Hangs up the current call. Answers {"ok":true}.
bool command_hangup(std::string* out);

// The current call: {"id","peer","kind","outgoing","accepted","media","ended","seconds"}, or
// {"call":null} without one.
bool command_call_status(std::string* out);

// Mutes (on) or unmutes (off) the current call's microphone or speaker. Answers {"ok":true}.
bool command_mute(bool speaker, const char* state, std::string* out);

// Controls the screen shared with the current "screen" call placed here, through the senders the
// call window uses. args (without the command name):
//   tap X Y | down X Y | move X Y | up X Y | rdown X Y | rup X Y
//   wheel X Y DELTA | hwheel X Y DELTA | key VK [down|up] | syskey CODE
// X and Y are fractions of the shared screen (0 ... 1); tap is a left press and release at one
// point; DELTA is in 120ths of a notch (positive up or right); VK is a Windows virtual-key code
// (decimal or 0x hexadecimal), pressed and released when no direction is given; CODE 1 is Back,
// 2 Home, 3 Recent applications. Answers {"ok":true}.
bool command_control(const std::vector<std::string>& args, std::string* out);

// The remote picture (frame slot 0) at fractions X, Y of its size:
// {"width","height","blue","green","red"}, or a reason when there is no picture.
bool command_remote_pixel(const char* x, const char* y, std::string* out);
