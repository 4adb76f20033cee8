/*
 * Builds one ChangeEvent per kind of change and hands it to the sink in g_app.main_window. A
 * status text is handed over as a malloc'd copy. Both are dropped when no sink is installed.
 */
#include "core/events.h"

#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/util.h"

namespace {

void post(const ChangeEvent& event) {
    // Loaded once, so the null check and the call use the same sink.
    EventSink* sink = g_app.main_window.load();
    if (sink) sink->changed(event);
}

}  // namespace

void post_contacts_changed() {
    post(ChangeEvent{});
}

void post_message_changed(const char* peer, const char* id) {
    ChangeEvent e;
    e.kind = Change::kMessage;
    // A null peer or id becomes empty text; for kMessage an empty id means every item of the peer.
    copy_text(e.peer, sizeof e.peer, peer ? peer : "");
    copy_text(e.id, sizeof e.id, id ? id : "");
    post(e);
}

void post_call_changed() {
    ChangeEvent e;
    e.kind = Change::kCall;
    post(e);
}

void post_picture(int slot) {
    ChangeEvent e;
    e.kind = Change::kPicture;
    e.slot = slot;
    post(e);
}

void post_status(const char* text) {
    post_status_about(text, "");
}

void post_status_about(const char* text, const char* peer) {
    char* copy = strdup(text ? text : "");
    if (!copy) return;
    EventSink* sink = g_app.main_window.load();
    if (!sink || !sink->status(copy, peer ? peer : "")) free(copy);
}
