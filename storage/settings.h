#pragma once
// The settings file "settings.ini" (section "settings"; section "identity"
// belongs to the identity code and is never written here).

#include <cstddef>
#include <cstdint>

#include "core/app_state.h"  // Settings
#include "storage/files.h"

// Reads "settings.ini" of the data folder and normalises every setting into g_app; with no
// data folder or no file, every setting takes its default. The file is read without the lock.
void settings_load() EXCLUDES(g_app.lock);

// Writes every key of section "settings" from g_app, in the fixed order, keeping every other
// line of the file. A file that exists but cannot be read is left alone (it may hold the identity
// section). The values are copied under the application lock and the
// file is written after releasing it; saves never overlap and an older copy never lands last.
// True when the file was written (by this save or by one that started after this call).
bool settings_save() EXCLUDES(g_app.lock);

// The identity key-container override: section "identity", key "container" of settings.ini, as
// the raw text of the file (the caller must check it before using it in a name). True with a
// non-empty value that fits cap bytes; false with out empty otherwise.
bool settings_read_identity_container(char* out, size_t cap) EXCLUDES(g_app.lock);

// ---- What windows use: copies and named operations ------------------------------------------

// The settings, the user's display name and the own photo's hash, copied under the lock.
void settings_copy(Settings* out) EXCLUDES(g_app.lock);
void own_profile_copy(char* name, size_t name_cap, char* avatar, size_t avatar_cap)
    EXCLUDES(g_app.lock);

// Sets the display name (cut to 255 bytes) and every numeric setting, then writes the file as
// mode says (by default without making the caller wait for the disk). With SaveMode::kNow,
// false when the file could not be written (the settings are set all the same); otherwise true.
bool settings_apply(const char* name, const Settings& settings,
                    SaveMode mode = SaveMode::kBackground) EXCLUDES(g_app.lock);

// Turns received camera video by another quarter from the one shown (a stored angle that is not
// a quarter counts as 0) and stores it as mode says. Returns the new angle (0, 90, 180 or 270).
int32_t settings_rotate_received_video(SaveMode mode = SaveMode::kBackground) EXCLUDES(g_app.lock);

// The colour theme setting (as stored; the windows map it to a palette).
int32_t settings_theme() EXCLUDES(g_app.lock);

// The screen-cast portal's restore token kept from the last share (empty: none), copied under
// the lock, so that the next share of the same desktop session is not asked again.
void settings_screen_restore_token(char* out, size_t cap) EXCLUDES(g_app.lock);
// Keeps token for the next share (empty, or a token that is not one, forgets it) and writes the
// file in the background when it changed.
void settings_set_screen_restore_token(const char* token) EXCLUDES(g_app.lock);
