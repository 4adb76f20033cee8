#pragma once
// The outbox: own items in the state "queued" leave for peers that are online, oldest first and
// one at a time per peer. A pass runs every 4 seconds (periodic worker) and right after a typed
// text; after each successful delivery the same worker goes straight on with that peer's next
// queued item, so a backlog drains at network speed instead of one item per pass.

#include <cstdint>

#include "core/app_state.h"

// Starts a delivery worker for each item outbox_pick chooses; an item whose worker is refused is
// released again (busy cleared) for a later pass. Takes the app lock itself.
void outbox_pass() EXCLUDES(g_app.lock);

// Chooses the items a pass starts: for every peer that is online at now_ms, its oldest own "queued"
// item, unless that item is busy. Chosen items are marked busy; up to cap of them are stored in
// out; returns their number.
int outbox_pick(uint64_t now_ms, MessageRecord** out, int cap) REQUIRES(g_app.lock);

// After a successful delivery to peer: its next own "queued" item, marked busy, when the peer is
// online at now_ms and that item is not busy already; otherwise null. Takes the app lock itself.
MessageRecord* outbox_next_for_peer(const char* peer, uint64_t now_ms) EXCLUDES(g_app.lock);

// While current (busy, still "queued") is being delivered to peer: whether the peer has a further
// own "queued" item that outbox_next_for_peer would hand on afterwards (its oldest one besides
// current, not busy). Marks nothing. Takes the app lock itself.
bool outbox_has_next_for_peer(const char* peer, const MessageRecord* current) EXCLUDES(g_app.lock);

// The request type ("text" or "offer") and body that deliver one own item, or null when the item
// cannot be sent (its quoted text would not fit one request, or memory is short). Copies the
// record's fields under the app lock.
char* build_delivery_body(MessageRecord* record, const char** type) EXCLUDES(g_app.lock);

// Worker body (arg: MessageRecord*, busy already set by the outbox): sends the item; on success
// marks it "delivered" (text) or "offered" (file, voice) and has it saved by a worker of its own
// (here when none starts). Always clears busy and posts a refresh; after a success it goes on
// with the peer's next queued item, whose connection it dials while the peer stores this one.
void deliver_message(void* record) EXCLUDES(g_app.lock);

// Main-thread action for a typed text: checks the 8000-unit limit, stores the text as a new
// "queued" own item and runs an outbox pass at once. Returns the new item, or null after posting
// "Message exceeds 8000 characters" or "Could not save message".
MessageRecord* send_text(const char* peer_id, const char* text) EXCLUDES(g_app.lock);
