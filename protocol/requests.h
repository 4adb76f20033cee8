#pragma once
// The client side of the peer protocol: one request per fresh secure connection to a peer's
// TCP port 45871, judged by its reply; delivery of queued own items; the two user actions that
// start protocol work (a typed text, a contact added by address).

#include <cstddef>

#include "core/app_state.h"

struct MessageRecord;
struct SecureChannel;

// The request `{"v":1,"type":..,"name":<own name>[,body]}` as a new heap text (caller frees), or
// null when memory is short. Reads the own name under the app lock.
char* build_request(const char* type, const char* body) EXCLUDES(g_app.lock);

// Sends one request on an open channel and reads its framed reply. Returns the reply (new heap
// text, caller frees) when it parses and "ok" is true; null otherwise, after logging "REFUSED"
// with the reply's "error" text (empty when the reply does not parse). A failed send or receive
// logs nothing. REQUIRES: app lock not held.
// Reads the reply to a request already sent on channel: its text (new heap text, caller frees)
// when it parses and "ok" is true; null otherwise (a refusal's "error" is logged as "REFUSED").
char* request_read_reply(SecureChannel* channel);

char* request_exchange(SecureChannel* channel, const char* request) EXCLUDES(g_app.lock);

// Sends request (null gives null) to a known, unblocked peer, dialled at its stored address with
// its PeerId pinned. Returns the reply (new heap text, caller frees) when it parses and "ok" is
// true; null otherwise (a refusal's "error" is logged as "REFUSED").
char* send_request(const char* peer_id, const char* request) EXCLUDES(g_app.lock);

// Worker body (arg: heap address text, freed here): says hello to a typed-in address without a
// pinned id and records the answering peer under the address. Posts "Could not connect to that
// IP" or "Peer did not answer" on failure.
void hello_by_ip(void* address) EXCLUDES(g_app.lock);

// Main-thread action for a typed IPv4 address: starts hello_by_ip on a worker with the address
// in dotted form. False after posting "Enter a valid IPv4 address", or when no worker started.
bool add_by_ip(const char* text);

// The typed address in dotted-quad form (accepting the short forms inet_addr knows), or false
// for anything else, 255.255.255.255 included. dst holds at least 16 bytes.
bool normalize_ipv4(const char* text, char* dst, size_t cap);
