#pragma once
// The event sink that worker threads post to (g_app.main_window): each post becomes a queued
// call on the main window, run by the main thread's event loop.

#include <cstdint>
#include <mutex>

#include "core/events.h"

class MainWindow;

class QtEventSink final : public EventSink {
  public:
    // Starts delivering to window (borrowed; main thread). detach() must run before the window
    // is destroyed; after it every post is refused and the poster frees the text.
    void attach(MainWindow* window);
    void detach();

    // Any thread. Refresh: queues MainWindow::refresh. Status: takes the text (also when the
    // queued call is dropped later, the text is freed) and queues MainWindow::showStatus.
    // False when detached, for unknown messages and for a status without text.
    bool post_event(uint32_t message, char* text) override;

  private:
    std::mutex mutex_;
    MainWindow* window_ = nullptr;  // borrowed, guarded by mutex_
};
