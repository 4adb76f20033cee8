#pragma once
// Sets the call state up the way the signalling would, for the call-window tests and the
// screenshot tool (which are no windows and may reach the state directly).

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "ui/call/call_window.h"

// Puts the state into its start-up form.
inline void fresh_state_here() {
    app_state_init();
}

// Makes call id of kind the current call, in the given phase (the window is not told).
inline void begin_call_here(const char* id, const char* peer, const char* ip, const char* kind,
                            bool outgoing, bool accepted, bool connected) {
    CallState* c = call_make(id, peer, ip, "00", kind, outgoing, 1);
    if (!c) return;
    AppLock g(g_app.lock);
    c->accepted = accepted;
    c->media_connected = connected;
    g_app.active_call = c;
}

// Sets the saved turn of received camera video without writing the file.
inline void set_received_rotation_here(int32_t degrees) {
    AppLock g(g_app.lock);
    g_app.settings.rx_rotate = degrees;
}

// Ends the current call on this side only, as a hang-up would once the network part is done:
// the call leaves the state, the window follows it and the last reference is dropped.
inline void end_call_here() {
    CallState* c = nullptr;
    {
        AppLock g(g_app.lock);
        c = g_app.active_call;
        g_app.active_call = nullptr;
    }
    update_call_window(nullptr);
    call_release(c);
}
