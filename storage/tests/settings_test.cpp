// The settings file: the screen-cast restore token beside the numeric settings.
#include "storage/settings.h"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/workers.h"

namespace {

class SettingsFileTest : public ::testing::Test {
  protected:
    void SetUp() override { app_state_init_in(dir, std::string(64, 'f').c_str(), "Me"); }
    std::string token() {
        char out[128];
        settings_screen_restore_token(out, sizeof out);
        return out;
    }
    // Setting the token saves in the background: the file is read or replaced after that save.
    void settled() { ASSERT_TRUE(workers_wait_idle(5000)); }
    void write_file(const std::string& text) {
        settled();
        std::ofstream(dir.file("settings.ini"), std::ios::binary) << text;
    }
    TempDir dir;
};

// A token is kept across a save and a load; a file without the key (written before it existed)
// reads as no token and its other settings stay; text that is no token is not kept.
TEST_F(SettingsFileTest, RestoreTokenRoundTripAndOlderFiles) {
    const std::string uuid = "3f2a9c1e-0b4d-4e8f-9a6b-1c2d3e4f5a6b";
    settings_set_screen_restore_token(uuid.c_str());
    settled();
    {
        AppLock g(g_app.lock);  // as after a restart, before the load
        g_app.screen_restore_token[0] = '\0';
    }
    settings_load();
    EXPECT_EQ(token(), uuid);

    write_file("[settings]\nscreen_fps=7\n");
    settings_load();
    EXPECT_EQ(token(), "");
    Settings s;
    settings_copy(&s);
    EXPECT_EQ(s.screen_fps, 7);

    const struct {
        const char* text;
        const char* kept;
    } cases[] = {
        {"abc_DEF-1.2", "abc_DEF-1.2"},
        {"has space", ""},
        {"semi;colon", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        write_file(std::string("[settings]\nscreen_restore_token=") + c.text + "\n");
        settings_load();
        EXPECT_EQ(token(), c.kept) << c.text;
        settings_set_screen_restore_token(c.text);
        EXPECT_EQ(token(), c.kept) << c.text;
    }
    settings_set_screen_restore_token(std::string(128, 'a').c_str());
    EXPECT_EQ(token(), "");
}

}  // namespace
