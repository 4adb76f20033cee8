/*
 * Resets the one process-wide AppState to its start-up values under the application lock, and
 * frees any message records left from an earlier use.
 */
#include "core/app_state.h"

#include <cstdlib>
#include <cstring>

AppState g_app;

void app_state_init() {
    AppLock g(g_app.lock);
    // Records and their owned text are freed before message_count is zeroed below, because the
    // count bounds this loop; null slots are skipped.
    for (int i = 0; i < g_app.message_count; ++i) {
        if (g_app.messages[i]) {
            free(g_app.messages[i]->text);
            free(g_app.messages[i]);
        }
    }
    g_app.running = 1;
    g_app.main_window = nullptr;
    memset(g_app.data_folder, 0, sizeof g_app.data_folder);
    memset(g_app.program_folder, 0, sizeof g_app.program_folder);
    memset(g_app.user_name, 0, sizeof g_app.user_name);
    memset(g_app.own_id, 0, sizeof g_app.own_id);
    memset(g_app.own_avatar, 0, sizeof g_app.own_avatar);
    memset(&g_app.settings, 0, sizeof g_app.settings);
    memset(g_app.peers, 0, sizeof g_app.peers);
    g_app.peer_count = 0;
    g_app.message_count = 0;
    // Clears the freed pointers so that no slot keeps a dangling record.
    memset(g_app.messages, 0, sizeof g_app.messages);
    g_app.active_call = nullptr;
    g_app.tcp_listener = -1;
    g_app.udp_socket = -1;
}
