#pragma once
// The settings file "settings.ini" (section "settings"; section "identity"
// belongs to the identity code and is never written here).

#include <cstddef>

// Reads "settings.ini" of the data folder and normalises every setting into g_app; with no
// data folder or no file, every setting takes its default. Takes the application lock.
void settings_load();

// Writes every key of section "settings" from g_app, in the fixed order, keeping every other
// line of the file. A file that exists but cannot be read is left alone (it may hold the identity
// section). Write errors are ignored. Takes the application lock.
void settings_save();

// The identity key-container override: section "identity", key "container" of settings.ini, as
// the raw text of the file (the caller must check it before using it in a name). True with a
// non-empty value that fits cap bytes; false with out empty otherwise.
bool settings_read_identity_container(char* out, size_t cap);
