#pragma once
// Commands to the running client for calls (orlix-deru --call, --answer, --hangup,
// --call-status, --mute-mic, --mute-speaker), in the manner of protocol/control.h: each appends
// its answer lines (one JSON object per line) to out and returns true, or sets out to a short
// reason and returns false. They may run on any thread; they take the app lock.

#include <string>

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
