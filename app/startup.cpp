/*
 * Builds the client's start-up state. It stores the data folder in g_app under its lock, or an
 * empty path when none is found, then creates the folder tree, opens the log, and loads settings,
 * peers, contact keys and messages in that order.
 */
#include "app/startup.h"

#include "core/app_state.h"
#include "core/io.h"
#include "core/log.h"
#include "core/util.h"
#include "storage/contact_keys.h"
#include "storage/message_store.h"
#include "storage/paths.h"
#include "storage/peer_store.h"
#include "storage/settings.h"

bool app_init() {
    char folder[kPathCap];
    bool located = data_folder_locate(folder, sizeof folder);
    {
        AppLock g(g_app.lock);
        copy_text(g_app.data_folder, sizeof g_app.data_folder, located ? folder : "");
    }
    if (!located) {
        settings_load();  // the defaults, kept in memory only
        return false;
    }
    make_folders(folder);
    for (const char* sub : {"messages", "sent", "received"}) {
        char path[kPathCap];
        if (join_path(path, sizeof path, folder, sub)) make_folder(path);
    }
    log_open(folder);
    settings_load();
    // Saving right after loading writes the normalised settings back to disk.
    settings_save();
    peers_load();
    contact_keys_load();
    messages_load();
    return true;
}
