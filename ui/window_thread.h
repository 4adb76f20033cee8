#pragma once
// Lets a thread without Qt (the command server) run a piece of work on the main thread and wait
// for its result.

#include <cstdint>
#include <functional>
#include <string>

// Main thread: accept calls from now on (after the QApplication exists).
void window_thread_open();
// Main thread, after the event loop ended: refuse new calls and wake every waiting caller.
void window_thread_close();

// Runs fn on the main thread and stores its result. False when calls are closed, or fn did not
// start within timeout_ms (or before calls were closed): it is then cancelled and never runs, so
// a command that reported failure had no effect. Once fn has started, waits for it to end,
// however long that takes, and returns true with its result. fn is destroyed on the main thread,
// possibly after the return. Called on the main thread itself it runs fn at once.
bool run_on_window_thread(std::function<std::string()> fn, uint32_t timeout_ms,
                          std::string* result);
