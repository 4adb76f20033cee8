#pragma once
// Worker threads never touch windows: they change AppState under the lock and post one of
// these two events. The user interface installs a sink in g_app.main_window; tests install
// a recording fake.

#include <cstdint>

constexpr uint32_t kEventRefresh = 0x8001;  // peer or message data changed
constexpr uint32_t kEventStatus = 0x8002;   // a short text for the user (a tray balloon)

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Called from any thread. For kEventStatus, text is a heap copy (malloc) that the sink owns
    // after returning true and must free() after use; on false the poster frees it.
    virtual bool post_event(uint32_t message, char* text) = 0;
};

// Posts a refresh when a sink is installed; otherwise does nothing. Takes no lock.
void post_refresh();
// Posts a copy of text when a sink is installed; the copy is freed whenever it is not delivered.
void post_status(const char* text);
