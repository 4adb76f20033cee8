#pragma once
// The user interface's life: window and tray, networking, the event loop, and the ordered stop.

// Creates the QApplication and the main window (hidden when start_hidden), installs the event
// sink, serves the command socket on command_listener (borrowed; -1 for none), starts
// networking (a message box tells the user when that fails), runs the event loop and then stops
// in order: sink cleared, command server stopped, networking stopped. Returns the exit code.
// REQUIRES: main thread; app_init has run. argc and argv must outlive the call.
int run_ui(int& argc, char** argv, bool start_hidden, int command_listener);

// True when the ordered stop left a network thread or a worker running past its wait. The
// process must then end without running static destructors and library clean-up under it.
bool run_ui_left_threads();
