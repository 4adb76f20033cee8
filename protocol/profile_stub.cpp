// Placeholders for the files work, which replaces this file with the photo exchange: the reply
// only tells the own hash (the "nothing to send" form) and no fetch is ever started.
#include <cstdio>
#include <cstdlib>

#include "core/app_state.h"
#include "core/util.h"
#include "protocol/profile.h"

char* build_profile_reply(const char*) {
    char* text = static_cast<char*>(malloc(128));
    if (!text) return nullptr;
    AppLock g(g_app.lock);
    snprintf(text, 128, "{\"ok\":true,\"hash\":\"%s\"}", g_app.own_avatar);
    return text;
}

void schedule_profile_fetch(const char*) {}
