#pragma once
// The start-up sequence of the client's state, before any thread exists.

#include "core/app_state.h"

// On the main thread before any other thread exists: finds the data folder ($XDG_DATA_HOME, or
// ~/.local/share, joined with "ORLIX-Deru"), creates it and its folders "messages", "sent" and
// "received" (failures ignored: later writes fail on their own), opens the diagnostic log there,
// reads and normalises every setting into g_app, writes them all back, then loads the peer store
// and the message store.
// Returns false only when no data folder path can be formed or it does not fit kPathCap: then
// g_app.data_folder stays empty, the settings hold their defaults, and nothing is read or written.
bool app_init() EXCLUDES(g_app.lock);
