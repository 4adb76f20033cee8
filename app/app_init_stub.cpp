// Temporary start-up initialisation until the storage code provides app_init: the data folder
// and its sub-folders, and a settings file.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/app_state.h"
#include "core/util.h"

// Fills g_app.data_folder, creates it with its three sub-folders, sets the user name to the host
// name and writes it into settings.ini. A path that does not fit ends the function early, while a
// folder or file that cannot be made is skipped without an error.
void app_init() {
    char base[kPathCap];
    const char* data_home = getenv("XDG_DATA_HOME");
    const char* home = getenv("HOME");
    // XDG_DATA_HOME counts only when it is an absolute path; otherwise the base is
    // HOME/.local/share, and when format_text fails the base is left empty.
    if (data_home && data_home[0] == '/')
        copy_text(base, sizeof base, data_home);
    else if (!format_text(base, sizeof base, "%s/.local/share", home ? home : ""))
        base[0] = 0;
    // The lock is held to the end of the function, over every write of g_app.data_folder and
    // g_app.user_name.
    AppLock g(g_app.lock);
    if (!join_path(g_app.data_folder, sizeof g_app.data_folder, base, "ORLIX-Deru")) return;
    std::error_code ec;
    // The error_code form does not throw; a folder that could not be made shows up only as the
    // later mkdir and fopen calls failing.
    std::filesystem::create_directories(g_app.data_folder, ec);
    const char* subs[] = {"messages", "sent", "received"};
    for (const char* sub : subs) {
        char path[kPathCap];
        if (join_path(path, sizeof path, g_app.data_folder, sub)) mkdir(path, 0700);
    }
    char host[128] = {};
    // The buffer is zeroed and gethostname gets one byte less than its size, so even a cut-off
    // name keeps a terminating zero.
    gethostname(host, sizeof host - 1);
    copy_text(g_app.user_name, sizeof g_app.user_name, host);
    char ini[kPathCap];
    if (!join_path(ini, sizeof ini, g_app.data_folder, "settings.ini")) return;
    // The "e" flag of glibc opens the file close-on-exec; "w" replaces any earlier settings file.
    FILE* f = fopen(ini, "we");
    if (!f) return;
    fprintf(f, "[settings]\nname=%s\n", g_app.user_name);
    fclose(f);
}
