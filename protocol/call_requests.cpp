#include "protocol/call_requests.h"

#include "protocol/wire.h"
#include "transport/channel.h"

bool send_reply(SecureChannel* channel, bool ok, const char* error) {
    char text[kReplyCap];
    return format_reply(text, ok, error) && channel_send_text(channel, text);
}

// Placeholder until call signalling exists: no request type is a known call operation yet.
bool handle_call_request(SecureChannel* channel, const JsonReader&, const char*) {
    send_reply(channel, false, "Unknown operation");
    return false;
}

// Placeholder until call signalling exists: there is never a ringing call.
void check_ring_timeout() {}
