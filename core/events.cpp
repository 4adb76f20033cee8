#include "core/events.h"

#include <cstdlib>
#include <cstring>

#include "core/app_state.h"

void post_refresh() {
    EventSink* sink = g_app.main_window.load();
    if (sink) sink->post_event(kEventRefresh, nullptr);
}

void post_status(const char* text) {
    char* copy = strdup(text ? text : "");
    if (!copy) return;
    EventSink* sink = g_app.main_window.load();
    if (!sink || !sink->post_event(kEventStatus, copy)) free(copy);
}
