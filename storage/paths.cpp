/*
 * Finds the data folder and joins names to it. data_folder_locate works out the path from the
 * environment and never touches g_app, while the other three read g_app.data_folder under the
 * application lock; data_file_path_locked is the form for callers that already hold it.
 */
#include "storage/paths.h"

#include <cstdlib>
#include <cstring>

#include "core/app_state.h"
#include "core/io.h"
#include "core/util.h"

bool data_folder_locate(char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    // $XDG_DATA_HOME when it is an absolute path, else the home folder's ".local/share".
    char base[kPathCap];
    char home[kPathCap];
    const char* xdg = getenv("XDG_DATA_HOME");
    bool ok = xdg && xdg[0] == '/' ? format_text(base, sizeof base, "%s", xdg)
                                   : home_folder(home, sizeof home) &&
                                         format_text(base, sizeof base, "%s/.local/share", home);
    return ok && join_path(out, cap, base, kDataFolderName);
}

bool data_file_path(const char* name, char* out, size_t cap) {
    AppLock g(g_app.lock);
    return data_file_path_locked(name, out, cap);
}

bool data_file_path_locked(const char* name, char* out, size_t cap) {
    // An unset folder counts as failure with out emptied, so no name is ever joined onto an empty
    // base.
    if (!g_app.data_folder[0]) {
        if (cap) out[0] = '\0';
        return false;
    }
    return join_path(out, cap, g_app.data_folder, name);
}

bool data_folder_copy(char* out, size_t cap) {
    AppLock g(g_app.lock);
    if (cap == 0) return false;
    // A path that would be cut is refused with out emptied rather than handed out partly copied.
    if (strlen(g_app.data_folder) >= cap) {
        out[0] = '\0';
        return false;
    }
    copy_text(out, cap, g_app.data_folder);
    return true;
}
