#pragma once
// Puts a message straight into the application's message table, as loading it from disk would:
// each with its own id and a later time than the one before. Shared by the message-view tests and
// the screenshot tool.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/util.h"

inline MessageRecord* add_message(const char* peer, const char* kind, const char* text, bool mine,
                                  const char* state = "delivered") {
    static unsigned serial = 0;
    auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
    ++serial;
    std::snprintf(r->id, sizeof r->id, "00000000-0000-4000-8000-%012u", serial);
    copy_text(r->peer, sizeof r->peer, peer);
    copy_text(r->kind, sizeof r->kind, kind);
    copy_text(r->state, sizeof r->state, state);
    r->text = strdup(text);
    // A received file keeps the name it offers under, as an offer stores it.
    if (!mine && std::strcmp(kind, "text") != 0) copy_text(r->filename, sizeof r->filename, text);
    r->created = 1000 + serial;
    r->mine = mine;
    AppLock lock(g_app.lock);
    g_app.messages[g_app.message_count++] = r;
    return r;
}
