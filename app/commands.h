#pragma once
// The commands that the running client answers on its local command socket (see
// platform/command_socket.h for the line protocol):
//   show    shows and raises the main window      -> {"ok":true}
//   quit    "Exit completely"                      -> {"ok":true}
//   status  the own identity and state            -> {"id":"..","name":"..","avatar":"..",
//                                                      "networking":true,"version":"0.1.7 (build
//                                                      8)"}
//   window  the main window and open message boxes -> {"visible":true,"dialogs":["..."]}

class MainWindow;

// Registers the commands; window (borrowed) is used on the main thread only. REQUIRES: main
// thread, the QApplication exists.
void commands_install(MainWindow* window);
// Forgets the window and removes the commands. REQUIRES: main thread, the command server stopped.
void commands_uninstall();
