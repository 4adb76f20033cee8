#pragma once
// What the listener and discovery hand to the layers above them: profile photos (files/) and
// calls (calls/). Those layers build on the protocol, so the protocol cannot call them by name;
// instead the program installs their functions here once at start-up, before any network
// thread runs, and the table is read without a lock afterwards. An empty entry gets the
// behaviour of a client without that feature.

struct JsonReader;
struct SecureChannel;

struct ProtocolHooks {
    // The reply to a "profile" request from a requester that holds the picture of hash known
    // (may be empty): a new heap JSON text (free()), or null when none can be built (no reply is
    // sent). Empty: no reply.
    char* (*build_profile_reply)(const char* known);
    // Called by discovery after it updated a peer from a datagram: starts a photo fetch when due.
    void (*schedule_profile_fetch)(const char* peer_id);
    // Serves a request of type "call", "accept", "hangup", "media" or of a type nobody else knows,
    // on the server side of channel (the sender is the channel's peer). Returns true only when it
    // kept the channel for a media session; otherwise the listener closes it. Empty: the request
    // is answered "Unknown operation".
    bool (*handle_call_request)(SecureChannel* channel, const JsonReader& request,
                                const char* type);
    // Called once per periodic cycle: ends a call still without media 45000 ms after it began.
    void (*check_ring_timeout)();
};

// Start-up (and tests): replaces the whole table. REQUIRES: no network thread runs.
void protocol_install_hooks(const ProtocolHooks& hooks);

// The installed table (all entries empty until protocol_install_hooks).
const ProtocolHooks& protocol_hooks();
