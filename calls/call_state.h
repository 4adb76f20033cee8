#pragma once
// The state of one call, shared between the current-call slot of g_app and the workers that act
// for it (signalling, hang-up, media dialer, media session). Plain data so that the media layer
// can use it without linking the call signalling.

#include <atomic>
#include <cstdint>

struct SecureChannel;
struct MediaSource;  // the live camera of a "video" call (media/)

struct CallState {
    char id[40];                          // call id: a GUID text for a call placed here
    char peer[65];                        // the peer's PeerId
    char peer_ip[64];                     // the peer's IPv4 address (empty for unknown callers)
    char token[65];                       // 64 lower-case hexadecimal characters
    char kind[16];                        // "audio", "video", "view" or "screen"
    uint32_t outgoing;                    // this client placed the call
    uint32_t accepted;                    // the callee has accepted (both sides)
    uint32_t media_connected;             // the media connection is up
    uint64_t created;                     // tick_ms when the record was made
    std::atomic<uint32_t> ended;          // set by exchange; read without the lock
    std::atomic<uint32_t> mic_muted;      // set by the call window, read by audio capture
    std::atomic<uint32_t> speaker_muted;  // set by the call window, read by audio playback
    std::atomic<uint32_t> control_off;    // screen call, sharer: the local user took control
                                          // back (sharing bar or panic key); read by the session
    std::atomic<int32_t> refs;            // freed when it drops to 0 (call_release)
    std::atomic<uint32_t> signalling;     // 1 while "call" or "accept" is on its way to the peer
    SecureChannel* media;                 // owned by the media session while it runs, or null;
                                          // under the app lock
    MediaSource* camera;                  // under the app lock; null until the camera exists
};
