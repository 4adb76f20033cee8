#pragma once
// Staging an own file for an offer: the file is copied into "sent" in the data folder, so that
// what a peer downloads later is exactly what was hashed, whatever happens to the original.

#include "core/app_state.h"

// Stages source_path for peer_id on a worker: copies the file to "sent/<new GUID>" in the data
// folder, syncs the copy and the folder, hashes the copy and records an own "file" item (state
// "queued") that the outbox then offers. Failures (a failing sync among them) are posted as
// "Could not stage file (limit 100 MB)" or "Message storage full".
// Copies both arguments and returns at once. message_id (40 bytes, may be null) receives the id
// the item will have. True when the worker started; false (message_id empty) when it did not.
bool stage_file(const char* peer_id, const char* source_path, char* message_id)
    EXCLUDES(g_app.lock);

// The staging work itself, on the calling thread: true when the item was created.
bool stage_file_now(const char* peer_id, const char* source_path, const char* message_id)
    EXCLUDES(g_app.lock);
