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

// This process's program file (the target of /proc/self/exe). False (out empty) on failure.
bool autostart_program_path(char* out, size_t cap);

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
