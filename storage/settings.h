#pragma once
// The data folder and the settings file "settings.ini" (section "settings"; section "identity"
// belongs to the identity code and is never written here).

#include <cstddef>

// Start-up, on the main thread before any other thread exists: finds the data folder
// ($XDG_DATA_HOME, or ~/.local/share, joined with "ORLIX-Deru"), creates it and its folders
// "messages", "sent" and "received" (failures ignored: later writes fail on their own), opens the
// diagnostic log there, reads and normalises every setting into g_app, writes them all back, then
// loads the peer store and the message store.
// Returns false only when no data folder path can be formed or it does not fit kPathCap: then
// g_app.data_folder stays empty, the settings hold their defaults, and nothing is read or written.
bool app_init();

// Writes every key of section "settings" from g_app, in the fixed order, keeping every other
// line of the file. A file that exists but cannot be read is left alone (it may hold the identity
// section). Write errors are ignored. Takes the application lock.
void settings_save();

// The identity key-container override: section "identity", key "container" of settings.ini, as
// the raw text of the file (the caller must check it before using it in a name). True with a
// non-empty value that fits cap bytes; false with out empty otherwise.
bool settings_read_identity_container(char* out, size_t cap);

// Joins name (a fixed name of ours, never outside input) to the data folder. False with out
// empty when the data folder is not set or the result does not fit cap.
bool data_file_path(const char* name, char* out, size_t cap);
