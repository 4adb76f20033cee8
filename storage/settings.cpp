/*
 * Keeps the settings section of settings.ini in step with g_app. settings_load reads the file
 * without the lock, then apply_settings copies each value into g_app under it and replaces
 * anything out of range with its default. Every change updates g_app first and then asks
 * g_settings_saves for a save, immediately or in the background as its mode says. Each save is run
 * by write_settings, which copies the values under the lock, loads the current file, sets only
 * this section's keys on it and writes it without the lock.
 */
#include "storage/settings.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/app_state.h"
#include "core/util.h"
#include "storage/files.h"
#include "storage/ini.h"
#include "storage/paths.h"

namespace {

constexpr const char* kSection = "settings";
constexpr const char* kSettingsFile = "settings.ini";

// Numbers are compared as unsigned, the way they were read.
bool in_range(uint32_t v, uint32_t lo, uint32_t hi) {
    return v >= lo && v <= hi;
}
bool is_even(uint32_t v) {
    return (v & 1u) == 0;
}

// A restore token as portals make them: 1 to 127 letters, digits, '-', '_' or '.'; any other
// text is not kept (it would come from an edited file or a portal we do not know).
bool is_restore_token(const char* token) {
    // The length check runs for each character, so a text stops at the first byte that would leave
    // no room for the NUL: with a 128-byte field, 127 characters pass and a 128th is refused. An
    // empty text is refused after the loop.
    size_t n = 0;
    for (; token[n]; ++n) {
        const char c = token[n];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok || n >= sizeof g_app.screen_restore_token - 1) return false;
    }
    return n > 0;
}

void apply_settings(const IniFile& ini) REQUIRES(g_app.lock) {
    char host[128] = {};
    // gethostname may leave a cut name unterminated; passing one byte less than the zeroed buffer
    // keeps its last byte NUL. The host name is the default own name when the file has none.
    if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';

    // The own name: valid UTF-8 of at most 255 bytes, else empty.
    if (!ini.get_text(kSection, "name", host, g_app.user_name, sizeof g_app.user_name) ||
        !is_valid_utf8(g_app.user_name)) {
        g_app.user_name[0] = '\0';
    }
    // An avatar must be empty or pass is_hex_id for 64 characters; anything else, or a failed
    // read, leaves it empty.
    if (!ini.get_text(kSection, "avatar", "", g_app.own_avatar, sizeof g_app.own_avatar) ||
        (g_app.own_avatar[0] && !is_hex_id(g_app.own_avatar, 64))) {
        g_app.own_avatar[0] = '\0';
    }
    if (!ini.get_text(kSection, "screen_restore_token", "", g_app.screen_restore_token,
                      sizeof g_app.screen_restore_token) ||
        !is_restore_token(g_app.screen_restore_token)) {
        g_app.screen_restore_token[0] = '\0';
    }

    // The checks after these reads put back the same defaults for values out of range. camera and
    // rx_rotate are not checked here and are stored as read.
    uint32_t camera = ini.get_uint(kSection, "camera", 0);
    uint32_t width = ini.get_uint(kSection, "width", 320);
    uint32_t height = ini.get_uint(kSection, "height", 240);
    uint32_t fps = ini.get_uint(kSection, "fps", 15);
    uint32_t bitrate = ini.get_uint(kSection, "bitrate", 4000000);
    uint32_t screen_width = ini.get_uint(kSection, "screen_width", 0);
    uint32_t screen_height = ini.get_uint(kSection, "screen_height", 0);
    uint32_t screen_fps = ini.get_uint(kSection, "screen_fps", 4);
    uint32_t screen_bitrate = ini.get_uint(kSection, "screen_bitrate", 4000000);
    uint32_t screen_quality = ini.get_uint(kSection, "screen_quality", 1);
    // The key-frame interval follows the frame rate as written in the file when it is absent.
    uint32_t screen_iframe = ini.get_uint(kSection, "screen_iframe", screen_fps);
    uint32_t screen_threads = ini.get_uint(kSection, "screen_threads", 1);
    uint32_t screen_frame_skip = ini.get_uint(kSection, "screen_frame_skip", 1);
    uint32_t rx_rotate = ini.get_uint(kSection, "rx_rotate", 90);
    uint32_t theme = ini.get_uint(kSection, "theme", 0);
    uint32_t minimize_screen_share = ini.get_uint(kSection, "minimize_screen_share", 1);

    if (theme > 1) theme = 0;
    // Width and height are reset as a pair: 1921x1080 fails, and both become 320x240, so a valid
    // height is never kept with a default width.
    if (!(in_range(width, 16, 1920) && is_even(width) && in_range(height, 16, 1080) &&
          is_even(height))) {
        width = 320;
        height = 240;
    }
    if (!in_range(fps, 1, 60)) fps = 15;
    if (!in_range(bitrate, 50000, 20000000)) bitrate = 4000000;
    // 0x0 means the captured size; any other pair must be even and within 7680x4320, else both
    // become 0x0. For example, 0x1080 is neither and ends as 0x0.
    bool captured_size = screen_width == 0 && screen_height == 0;
    bool valid_size = in_range(screen_width, 16, 7680) && is_even(screen_width) &&
                      in_range(screen_height, 16, 4320) && is_even(screen_height);
    if (!captured_size && !valid_size) {
        screen_width = 0;
        screen_height = 0;
    }
    if (!in_range(screen_fps, 1, 60)) screen_fps = 4;
    if (!in_range(screen_bitrate, 50000, 20000000)) screen_bitrate = 4000000;
    if (screen_quality > 1) screen_quality = 1;
    // This runs after screen_fps was corrected, so a bad interval takes the corrected rate:
    // screen_fps 100 with screen_iframe 0 ends as 4 and 4. An absent interval defaulted to the
    // rate as read, so screen_fps 100 alone leaves an interval of 100.
    if (!in_range(screen_iframe, 1, 3600)) screen_iframe = screen_fps;
    // 0 to 16 threads are kept; only larger values become 1.
    if (screen_threads > 16) screen_threads = 1;
    if (screen_frame_skip > 1) screen_frame_skip = 1;
    minimize_screen_share = minimize_screen_share != 0 ? 1 : 0;

    Settings& s = g_app.settings;
    // Values are checked as unsigned above and only converted to int32_t here.
    s.camera = static_cast<int32_t>(camera);
    s.width = static_cast<int32_t>(width);
    s.height = static_cast<int32_t>(height);
    s.fps = static_cast<int32_t>(fps);
    s.bitrate = static_cast<int32_t>(bitrate);
    s.rx_rotate = static_cast<int32_t>(rx_rotate);
    s.theme = static_cast<int32_t>(theme);
    s.minimize_screen_share = static_cast<int32_t>(minimize_screen_share);
    s.screen_width = static_cast<int32_t>(screen_width);
    s.screen_height = static_cast<int32_t>(screen_height);
    s.screen_fps = static_cast<int32_t>(screen_fps);
    s.screen_bitrate = static_cast<int32_t>(screen_bitrate);
    s.screen_quality = static_cast<int32_t>(screen_quality);
    s.screen_iframe = static_cast<int32_t>(screen_iframe);
    s.screen_threads = static_cast<int32_t>(screen_threads);
    s.screen_frame_skip = static_cast<int32_t>(screen_frame_skip);
}

// A text setting is written only when other builds could read it back: valid UTF-8 of at most
// 255 UTF-16 units, and one line. Anything else is written empty.
void set_text(IniFile* ini, const char* key, const char* value) {
    long units = utf16_length(value);
    // A refused value is replaced by an empty one, so the key never keeps the text it had in the
    // file.
    if (units < 0 || units > 255 || !ini->set(kSection, key, value)) ini->set(kSection, key, "");
}

void set_int(IniFile* ini, const char* key, int32_t value) {
    char text[16];
    // Sixteen bytes hold any int32_t in decimal: the longest, -2147483648, needs 12 with its NUL.
    format_text(text, sizeof text, "%d", value);
    ini->set(kSection, key, text);
}

// Saves copy the settings under the lock and write the file after releasing it, in the order of
// the copies.
SaveQueue g_settings_saves;
std::atomic<bool> g_settings_save_queued{false};  // a background save waits to start

}  // namespace

namespace {

// One write of the file from a copy of the settings (g_settings_saves runs one at a time).
bool write_settings() {
    char path[kPathCap];
    char name[sizeof g_app.user_name];
    char avatar[sizeof g_app.own_avatar];
    char restore_token[sizeof g_app.screen_restore_token];
    Settings s;
    {
        // Everything the file needs is copied here, so the formatting and the disk write below run
        // without the lock.
        AppLock g(g_app.lock);
        if (!data_file_path_locked(kSettingsFile, path, sizeof path)) return false;
        copy_text(name, sizeof name, g_app.user_name);
        copy_text(avatar, sizeof avatar, g_app.own_avatar);
        copy_text(restore_token, sizeof restore_token, g_app.screen_restore_token);
        s = g_app.settings;
    }
    IniFile ini;
    // A failed load abandons this save and leaves the file as it was. After a successful load,
    // only the keys set below change, so other sections such as the one
    // settings_read_identity_container reads are written back as loaded.
    if (!ini.load(path)) return false;
    set_text(&ini, "name", name);
    set_text(&ini, "avatar", avatar);
    set_int(&ini, "camera", s.camera);
    set_int(&ini, "width", s.width);
    set_int(&ini, "height", s.height);
    set_int(&ini, "fps", s.fps);
    set_int(&ini, "bitrate", s.bitrate);
    set_int(&ini, "screen_width", s.screen_width);
    set_int(&ini, "screen_height", s.screen_height);
    set_int(&ini, "screen_fps", s.screen_fps);
    set_int(&ini, "screen_bitrate", s.screen_bitrate);
    set_int(&ini, "screen_quality", s.screen_quality);
    set_int(&ini, "screen_iframe", s.screen_iframe);
    set_int(&ini, "screen_threads", s.screen_threads);
    set_int(&ini, "screen_frame_skip", s.screen_frame_skip);
    set_int(&ini, "rx_rotate", s.rx_rotate);
    set_int(&ini, "theme", s.theme);
    set_int(&ini, "minimize_screen_share", s.minimize_screen_share);
    // The key appears once the desktop gave a token, so a file that never shared on Wayland keeps
    // exactly the keys it always had.
    std::string known;
    if (restore_token[0] || ini.find(kSection, "screen_restore_token", &known))
        set_text(&ini, "screen_restore_token", restore_token);
    return ini.save(path);
}

}  // namespace

bool settings_save() {
    return g_settings_saves.save(write_settings);
}

namespace {

// Drops settings_save's result so that run_save can call it.
void settings_save_ignoring_result() {
    settings_save();
}

}  // namespace

// Reads the file itself rather than g_app, since apply_settings never copies the identity section.
// False when the path, the load or the value is missing, or when the value is empty.
bool settings_read_identity_container(char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    char path[kPathCap];
    if (!data_file_path(kSettingsFile, path, sizeof path)) return false;
    IniFile ini;
    if (!ini.load(path)) return false;
    return ini.get_text("identity", "container", "", out, cap) && out[0] != '\0';
}

void settings_load() {
    char path[kPathCap];
    IniFile ini;
    // A failed path or load leaves ini empty, so every setting takes its default. The file is read
    // before the lock is taken.
    if (data_file_path(kSettingsFile, path, sizeof path)) ini.load(path);
    AppLock g(g_app.lock);
    apply_settings(ini);
}

void settings_copy(Settings* out) {
    AppLock g(g_app.lock);
    *out = g_app.settings;
}

void own_profile_copy(char* name, size_t name_cap, char* avatar, size_t avatar_cap) {
    AppLock g(g_app.lock);
    // Either output may be null to skip it.
    if (name) copy_text(name, name_cap, g_app.user_name);
    if (avatar) copy_text(avatar, avatar_cap, g_app.own_avatar);
}

bool settings_apply(const char* name, const Settings& settings, SaveMode mode) {
    {
        AppLock g(g_app.lock);
        // Only the name and the settings change; the avatar and restore token stay. The name is
        // not checked here, but set_text writes it empty when it is not valid UTF-8 or is too
        // long.
        copy_text(g_app.user_name, sizeof g_app.user_name, name ? name : "");
        g_app.settings = settings;
    }
    // kNow writes before returning and reports the result. Other modes return true at once,
    // whatever the save does later.
    if (mode == SaveMode::kNow) return settings_save();
    run_save(mode, &g_settings_save_queued, settings_save_ignoring_result);
    return true;
}

int32_t settings_rotate_received_video(SaveMode mode) {
    int32_t angle;
    {
        AppLock g(g_app.lock);
        // The first step maps any value to 0..359, since % keeps the sign of a negative value: -90
        // becomes 270. A multiple of 90 then moves on by 90 (270 becomes 0), and any other angle,
        // such as 45, restarts at 0 and becomes 90.
        const int32_t r = ((g_app.settings.rx_rotate % 360) + 360) % 360;
        angle = ((r % 90 == 0 ? r : 0) + 90) % 360;
        g_app.settings.rx_rotate = angle;
    }
    run_save(mode, &g_settings_save_queued, settings_save_ignoring_result);
    return angle;
}

int32_t settings_theme() {
    AppLock g(g_app.lock);
    return g_app.settings.theme;
}

void settings_screen_restore_token(char* out, size_t cap) {
    AppLock g(g_app.lock);
    copy_text(out, cap, g_app.screen_restore_token);
}

void settings_set_screen_restore_token(const char* token) {
    {
        AppLock g(g_app.lock);
        // A null or invalid token clears the stored one. An unchanged value returns before any
        // save is queued.
        const char* kept = token && is_restore_token(token) ? token : "";
        if (std::strcmp(kept, g_app.screen_restore_token) == 0) return;
        copy_text(g_app.screen_restore_token, sizeof g_app.screen_restore_token, kept);
    }
    run_save(SaveMode::kBackground, &g_settings_save_queued, settings_save_ignoring_result);
}
