#pragma once
// The commands that the running client answers on its local command socket (see
// platform/command_socket.h for the line protocol):
//   show    shows and raises the main window      -> {"ok":true}
//   quit    "Exit completely"                      -> {"ok":true}
//   status  the own identity and state            -> {"id":"..","name":"..","avatar":"..",
//                                                      "networking":true,"version":"0.1.7 (build
//                                                      8)"}
//   window  the main window (shown, and minimised), open message boxes and the window events
//           waiting for delivery (merged keys plus queued deliveries)
//                                                   -> {"visible":true,"minimized":false,
//                                                       "dialogs":["..."],"pending_events":0}

#include <functional>
#include <string>

class MainWindow;
class QtEventSink;

// Registers the commands; window (borrowed) is used on the main thread only, sink (borrowed, may
// be null) is read from the command thread. REQUIRES: main thread, the QApplication exists.
void commands_install(MainWindow* window, QtEventSink* sink);
// Forgets the window and removes the commands. REQUIRES: main thread, the command server stopped.
void commands_uninstall();

// Runs fn on the window thread, where the window makes the same changes, and passes its answer
// back: fn's result, with out set to its answer lines or its reason. A command the window did not
// take within 5 s is cancelled, never done later, so the user may simply retry it; it answers
// "the window does not respond". Called on the window thread itself it runs fn at once.
bool run_window_command(const std::function<bool(std::string* out)>& fn, std::string* out);
