#pragma once
// The listener: every connection to TCP port 45871 is served by a worker. It becomes a secure
// channel whose authenticated certificate names the sender, carries one request and gets one
// reply (a download also gets the file); call requests may keep their channel.

#include <cstddef>

#include "core/app_state.h"

struct JsonReader;
struct SecureChannel;

// What serving a request needs from its connection. The listener wraps a secure channel in it;
// tests drive the dispatcher through a recording fake.
class ServeLink {
  public:
    virtual ~ServeLink() = default;
    // One framed JSON text out (the replies).
    virtual bool send_text(const char* text) = 0;
    // File bytes out, without framing (after a download reply).
    virtual bool send_raw(const void* bytes, size_t length) = 0;
    // One framed message in of at most max bytes, as a new NUL-terminated heap buffer (free()),
    // or null.
    virtual char* recv_frame(size_t* length, size_t max) = 0;
    // Hands a call request (or one of an unknown type) to the call handler; true when the
    // handler kept the connection, which the listener must then neither close nor free.
    virtual bool pass_to_calls(const JsonReader& request, const char* type) = 0;
};

// Sends the status reply {"ok":true|false,"error":<quoted text>} (cut to 511 bytes); true when
// the send succeeded. The second form is for the call handler, which holds the bare channel.
bool send_reply(ServeLink& link, bool ok, const char* error);
bool send_reply(SecureChannel* channel, bool ok, const char* error);

// Serves one request text (NUL-terminated) from an authenticated sender at remote_ip: parses it,
// records the sender, applies every check and sends the reply through link. Returns true only
// when the call handler kept the connection. A request that does not parse, lacks "v" 1 or
// "type", or whose sender the peer store refuses gets no reply.
bool serve_request(ServeLink& link, const char* sender_id, const char* remote_ip,
                   const char* request_text) EXCLUDES(g_app.lock);

// Body of one listener worker (arg: the accepted socket as intptr_t; owned). Makes the server-side
// secure channel, receives one request and serves it. Then, while few other threads do so, it
// waits on the listener for the next connections and serves them the same way, until none came
// for two seconds or the listener ends.
void serve_connection(void* socket) EXCLUDES(g_app.lock);

// Body of the accept thread: accepts on the TCP listener until it fails or running is 0, handing
// each connection to a worker (closed at once when no worker can start).
void accept_loop() EXCLUDES(g_app.lock);
