#pragma once
// SIGTERM and SIGINT end the client like "Exit completely". The handler only writes the signal
// number into a pipe; the main thread's event loop reads it and starts the ordinary exit.
// SIGPIPE is ignored so that a peer closing a socket shows up as a failed send.

// Installs the handlers. False when the pipe could not be made (the signals then keep their
// default action).
bool exit_signals_install();

// The pipe's read end (non-blocking), or -1 before exit_signals_install.
int exit_signals_fd();

// Reads every pending signal number; returns the last one, or 0 when none was pending.
int exit_signals_drain();
