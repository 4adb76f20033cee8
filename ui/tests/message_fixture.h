#pragma once
// Puts a message straight into the application's message table, as loading it from disk would.
// Shared by the message-view tests and the screenshot tool.

#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/util.h"

inline MessageRecord* add_message(const char* peer, const char* kind, const char* text, bool mine,
                                  const char* state = "delivered") {
    auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
    copy_text(r->peer, sizeof r->peer, peer);
    copy_text(r->kind, sizeof r->kind, kind);
    copy_text(r->state, sizeof r->state, state);
    r->text = strdup(text);
    r->mine = mine;
    AppLock lock(g_app.lock);
    g_app.messages[g_app.message_count++] = r;
    return r;
}
