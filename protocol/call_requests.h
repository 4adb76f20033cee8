#pragma once
// The meeting point of the listener and the call signalling: the status reply every handler
// sends, and the hand-off of call requests. Calls are not built yet, so every call request is
// answered "Unknown operation"; the call work replaces handle_call_request and
// check_ring_timeout.

struct JsonReader;
struct SecureChannel;

// Sends the status reply {"ok":true|false,"error":<quoted text>}; true when the send succeeded.
bool send_reply(SecureChannel* channel, bool ok, const char* error);

// Serves a request of type "call", "accept", "hangup", "media" or of a type nobody else knows, on
// the server side of channel (the sender is the channel's peer). Returns true only when it kept
// the channel for a media session; otherwise the caller closes the channel.
bool handle_call_request(SecureChannel* channel, const JsonReader& request, const char* type);

// Called once per periodic cycle: ends a call that is still without media 45000 ms after it was
// created.
void check_ring_timeout();
