#pragma once
// The user interface's life: window and tray, networking, the event loop, and the ordered stop.

// Connects to the display and creates the application object, before the client takes its lock
// or touches its data folder. False when there is no graphical session (no display named in the
// environment, or Qt's platform plugin could not start): one line saying so has then been printed
// on standard error, instead of Qt's messages and abort. REQUIRES: main thread, once.
bool ui_open();
// Destroys the application object without running the user interface (a second start that only
// showed the running client). REQUIRES: main thread.
void ui_close();

// Creates the main window (hidden when start_hidden, minimised instead where no tray exists),
// installs the event sink, serves the command
// socket on command_listener (borrowed; -1 for none), starts networking (a message box tells the
// user when that fails), runs the event loop and then stops in order: sink cleared, command
// server stopped, networking stopped, window and application object destroyed. Returns the exit
// code. REQUIRES: main thread; ui_open succeeded; app_init has run.
int run_ui(bool start_hidden, int command_listener);

// True when the ordered stop left a network thread or a worker running past its wait. The
// process must then end without running static destructors and library clean-up under it.
bool run_ui_left_threads();
