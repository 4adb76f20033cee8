#pragma once
// Secure channels: one TLS 1.2 connection to another client with both certificates exchanged and
// checked, carrying 4-byte big-endian length-prefixed frames (or, after a download reply, a raw
// byte stream).
//
// Threads: every operation on one channel runs on one thread at a time, except sends, which any
// number of threads may make concurrently (each framed message stays whole). A channel has a
// single reader. Shutting the socket down from another thread (channels_shutdown_all, or
// shutdown(channel->socket, SHUT_RDWR)) is the one way to break a blocked receive or send; the
// owning thread still closes the channel.
//
// Nothing here logs except the handshake, and nothing here takes the application lock except
// linking and unlinking a channel and channels_shutdown_all. Callers must not hold the
// application lock while sending or receiving.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <openssl/x509.h>

#include "core/app_state.h"
#include "core/limits.h"

struct ssl_st;  // OpenSSL's SSL

// Decrypted bytes held for small reads: one record's plaintext, the most one read returns.
constexpr size_t kChannelPlainCap = 16384;

enum class TlsRole { kServer, kClient };

struct SecureChannel {
    int socket = -1;             // owned: the connected TCP socket (blocking)
    ssl_st* ssl = nullptr;       // owned: the TLS session; null until the handshake made it
    uint32_t context_valid = 0;  // 1 once ssl exists
    // Guards ssl. Held only for calls into the TLS library, never while waiting on the socket, so
    // a sender waiting for buffer space does not stall the reader and vice versa.
    std::mutex ssl_lock;
    std::mutex send_lock;  // held around each whole message written
    // Under ssl_lock: while corked, the records the TLS library writes collect in corked_out and
    // leave in one send once the message is complete.
    bool corked = false;
    std::vector<uint8_t> corked_out;
    // Read side only (the single reader): decrypted bytes not yet handed out.
    int32_t plain_offset = 0;
    int32_t plain_length = 0;
    uint8_t plain[kChannelPlainCap];
    char expected_id[65] = {};  // PeerId the caller wants to reach, or empty
    char own_id[65] = {};       // PeerId of the certificate this side presents
    char peer_id[65] = {};      // PeerId of the certificate the peer presented (set when ready)
    uint32_t peer_checked = 0;  // the peer certificate passed the rules during the handshake
    // The certificate object the rules passed (a reference of ours, freed with the channel): the
    // peer_id above is its hash, so the finished handshake needs no second hash when it ends
    // with this very object.
    X509* checked_cert = nullptr;
    uint32_t ready = 0;          // handshake finished; later handshake messages are refused
    uint32_t renegotiation = 0;  // the peer started a new handshake: the channel is dead
    // Diagnostics for the handshake failure line (written by reader and senders alike).
    std::atomic<int32_t> last_socket_error{0};
    std::atomic<int32_t> socket_failed{0};  // 1: a receive failed or saw the end, 2: a send failed
    std::atomic<int64_t> bytes_in{0};       // bytes received from the socket
    SecureChannel* next GUARDED_BY(g_app.lock) = nullptr;  // live-channel list
};

// Turns a connected TCP socket into a ready channel. Takes ownership of the socket: on failure
// it is shut down and closed and null is returned (after the "TLS_HANDSHAKE" log line).
// expected_id may be null or empty (any peer that passes the certificate rules); otherwise the
// peer's certificate must have exactly this PeerId. The own PeerId is always refused.
// REQUIRES: tls_init succeeded.
SecureChannel* tls_handshake(int socket, TlsRole role, const char* expected_id)
    EXCLUDES(g_app.lock);

// The listener's entry: tls_handshake in the server role with no expectation.
SecureChannel* channel_accept(int socket) EXCLUDES(g_app.lock);

// Dials ip (dotted IPv4 text) on port 45871 with a 4-second connect time-out, then runs the
// client handshake pinned to expected_id (null or empty: any peer passing the rules).
SecureChannel* channel_connect(const char* ip, const char* expected_id) EXCLUDES(g_app.lock);

// The same on another port (tests and benchmarks).
SecureChannel* channel_connect_port(const char* ip, uint16_t port, const char* expected_id)
    EXCLUDES(g_app.lock);

// Unlinks the channel, shuts its socket down both ways, closes it and frees everything. No TLS
// close notification is sent. Null does nothing.
void channel_destroy(SecureChannel* channel) EXCLUDES(g_app.lock);
void channel_close(SecureChannel* channel);

struct ChannelCloser {
    void operator()(SecureChannel* channel) const { channel_close(channel); }
};
// Owns a channel and closes it (channel_close) when it goes out of scope.
using ChannelPtr = std::unique_ptr<SecureChannel, ChannelCloser>;

// Shuts down (both directions) the socket of every live channel, closing and freeing nothing:
// every blocked receive or send returns with failure and its thread closes its own channel.
void channels_shutdown_all() EXCLUDES(g_app.lock);

// Number of channels that exist (handshaking or ready).
int channels_live_count() EXCLUDES(g_app.lock);

// Sends one framed message: the 4-byte big-endian length as one TLS record, then the payload as
// further records. Refuses a length of 0 or above kMaxFrameBytes before writing anything.
// True only when both writes succeeded; after false the channel is of no further use.
bool channel_send_frame(SecureChannel* channel, const void* bytes, size_t length)
    EXCLUDES(g_app.lock);

// channel_send_frame of a NUL-terminated text without its terminator; refuses an empty text or
// one longer than kMaxJsonBytes before writing anything.
bool channel_send_text(SecureChannel* channel, const char* text) EXCLUDES(g_app.lock);

// Writes bytes as TLS records with no prefix (file contents after a download reply).
bool channel_send_raw(SecureChannel* channel, const void* bytes, size_t length)
    EXCLUDES(g_app.lock);

// Fills exactly count bytes; a count of 0 or less succeeds at once.
bool channel_recv_exact(SecureChannel* channel, void* buffer, long count) EXCLUDES(g_app.lock);

// Reads one framed message of at most max_length bytes (and never above kMaxFrameBytes). On
// success returns a malloc'd buffer of length + 1 bytes ending in a NUL, owned by the caller
// (free()), and stores the length. Fails, without reading the payload, on a length of 0 or above
// the maximum; the stream position is then lost and the channel must be closed.
char* channel_recv_frame(SecureChannel* channel, uint32_t* out_length, uint32_t max_length)
    EXCLUDES(g_app.lock);

// Time-outs in milliseconds: connect (default 4000) and socket receive/send set by the handshake
// (default 12000). Tests shorten them; 0 restores the default.
void transport_set_timeouts(uint32_t connect_ms, uint32_t io_ms);
