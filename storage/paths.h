#pragma once
// The data folder and the names in it. The folder itself is set once at start-up
// (g_app.data_folder); everything else joins fixed names of ours to it.

#include <cstddef>

#include "core/app_state.h"

constexpr const char* kDataFolderName = "ORLIX-Deru";

// The data folder's path: $XDG_DATA_HOME (when absolute) or the home folder's ".local/share",
// joined with "ORLIX-Deru". False (out empty) when no base folder is known or the path does not
// fit cap bytes. Creates nothing.
bool data_folder_locate(char* out, size_t cap);

// Joins name (a fixed name of ours, never outside input) to the data folder. False with out
// empty when the data folder is not set or the result does not fit cap. Takes the app lock.
bool data_file_path(const char* name, char* out, size_t cap) EXCLUDES(g_app.lock);

// The same inside a region that holds the application lock.
bool data_file_path_locked(const char* name, char* out, size_t cap) REQUIRES(g_app.lock);

// Copies the data folder's path (empty when not set). False when it does not fit cap.
bool data_folder_copy(char* out, size_t cap) EXCLUDES(g_app.lock);
