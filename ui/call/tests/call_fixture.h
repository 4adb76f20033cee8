#pragma once
// Ends the current call on this side only, as a hang-up would once the network part is done:
// the call leaves the state, the window follows it and the last reference is dropped. Shared by
// the call-window tests and the screenshot tool.

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "ui/call/call_window.h"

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
