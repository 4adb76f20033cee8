#pragma once
// Start at sign-in: the desktop's autostart entry "orlix-deru.desktop" (XDG Autostart), which
// starts this program with "--tray". The entry is the only record of the choice, so the settings
// window reads it back each time it opens. Plain C++ (no toolkit), main thread.

#include <cstddef>
#include <string>

constexpr const char* kAutostartFileName = "orlix-deru.desktop";

// "$XDG_CONFIG_HOME/autostart/orlix-deru.desktop", with "~/.config" when XDG_CONFIG_HOME is unset
// or not absolute. False (out empty) when no home folder is known or the path does not fit cap.
bool autostart_entry_path(char* out, size_t cap);

// The program to start at sign-in: this process's program file as installed
// (autostart_installed_path of the target of /proc/self/exe). False (out empty) when none is
// found.
bool autostart_program_path(char* out, size_t cap);

// The installed program for exe_target, the target of /proc/self/exe. Once an upgrade replaced
// the running program's file the kernel names it "<path> (deleted)", and the entry must name the
// new file, not the gone one. In this order: exe_target while an executable file is there; the
// path without " (deleted)" when an executable file is there again; the file's name alone when
// the folders of $PATH hold a program of that name (the desktop then finds it the same way).
// False (out empty) when none of these is found or it does not fit cap.
bool autostart_installed_path(const char* exe_target, char* out, size_t cap);

// The Exec value that starts program hidden: the path as one double-quoted argument followed by
// " --tray", escaped as a desktop entry file stores it (quoting rules of the Exec key, "%%" for
// a percent sign, then the string escapes). False for a path that is empty or not UTF-8 (a
// desktop entry holds UTF-8 only).
bool autostart_exec_value(const char* program, std::string* out);

// The program an Exec value (as stored in the file) starts: its first argument, unescaped and
// unquoted. False when the value is malformed (an open quote) or has no argument.
bool autostart_exec_program(const std::string& value, std::string* program);

// True when the entry exists, is not hidden, and its Exec starts program.
bool autostart_is_enabled(const char* program);

// enable: writes the entry for program atomically (creating the autostart folder); otherwise
// removes the entry (a missing entry is success). True on success.
bool autostart_set(const char* program, bool enable);
