#pragma once
// The diagnostic log: "debug.log" in the data folder, one line per event with local time, tag
// and detail, rotated to "debug.log.1" at 1 MiB. Thread-safe. Never log a message text or a key.

#include <cstddef>

// Starts writing to folder/debug.log. Before this (and after log_close) events are discarded.
void log_open(const char* folder);
void log_close();

// tag: an upper-case event name; fmt: a printf-style detail.
void log_event(const char* tag, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

constexpr size_t kLogRotateBytes = 1024 * 1024;
