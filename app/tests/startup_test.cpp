/*
 * Tests app start-up against a temporary data home. Each test points XDG_DATA_HOME at a fresh
 * TempDir, may write a settings.ini into the data folder, runs app_init, and then checks both
 * g_app and the file that start-up rewrote. setting() maps a key name to the matching
 * g_app.settings field, so table cases can name keys as strings. Table tests loop inside one test,
 * so each case calls app_state_init before start and log_close after its checks; TearDown closes
 * the log once more after the last start. The identity tests read a separate [identity] section
 * through settings_read_identity_container.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup.h"
#include "core/app_state.h"
#include "core/log.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "storage/paths.h"
#include "storage/settings.h"

namespace {

// Builds its table from the current g_app.settings, so it is only meaningful after start-up; an
// unknown key records a non-fatal failure and yields 0.
int32_t setting(const char* key) {
    const Settings& s = g_app.settings;
    struct {
        const char* key;
        int32_t value;
    } all[] = {
        {"camera", s.camera},
        {"width", s.width},
        {"height", s.height},
        {"fps", s.fps},
        {"bitrate", s.bitrate},
        {"screen_width", s.screen_width},
        {"screen_height", s.screen_height},
        {"screen_fps", s.screen_fps},
        {"screen_bitrate", s.screen_bitrate},
        {"screen_quality", s.screen_quality},
        {"screen_iframe", s.screen_iframe},
        {"screen_threads", s.screen_threads},
        {"screen_frame_skip", s.screen_frame_skip},
        {"rx_rotate", s.rx_rotate},
        {"theme", s.theme},
        {"minimize_screen_share", s.minimize_screen_share},
    };
    for (const auto& e : all) {
        if (strcmp(e.key, key) == 0) return e.value;
    }
    ADD_FAILURE() << "unknown key " << key;
    return 0;
}

std::string hostname() {
    char host[128] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte as a terminator even if the
    // name is cut off.
    gethostname(host, sizeof host - 1);
    return host;
}

class SettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        // Overwrites the variable for the whole process; start-up derives the data folder from it,
        // here <temp>/ORLIX-Deru.
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        folder = home.file("ORLIX-Deru");
    }
    void TearDown() override { log_close(); }

    // Runs start-up with this settings file (null: no file).
    void start(const char* ini) {
        if (ini) {
            // If the folder already exists mkdir fails, which is ignored; binary mode writes the
            // text's bytes unchanged.
            mkdir(folder.c_str(), 0700);
            std::ofstream(folder + "/settings.ini", std::ios::binary) << ini;
        }
        // A fatal failure here returns only from this helper, so the calling test keeps running
        // and its own checks report the rest.
        ASSERT_TRUE(app_init());
    }
    std::string ini_text() { return read_file_bytes(folder + "/settings.ini"); }

    TempDir home;
    std::string folder;
};

}  // namespace

TEST_F(SettingsTest, DefaultsCreateFoldersAndWriteEveryKeyInOrder) {
    start(nullptr);
    EXPECT_STREQ(g_app.data_folder, folder.c_str());
    // The empty suffix checks the data folder itself.
    for (const char* sub : {"", "/messages", "/sent", "/received"}) {
        struct stat st {};
        EXPECT_EQ(stat((folder + sub).c_str(), &st), 0) << sub;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    }
    EXPECT_EQ(std::string(g_app.user_name), hostname());
    // With no file, the name falls back to the host name and every key is written with its
    // default, in this fixed order.
    EXPECT_EQ(ini_text(), "[settings]\nname=" + hostname() +
                              "\navatar=\ncamera=0\nwidth=320\nheight=240\nfps=15\n"
                              "bitrate=4000000\nscreen_width=0\nscreen_height=0\nscreen_fps=4\n"
                              "screen_bitrate=4000000\nscreen_quality=1\nscreen_iframe=4\n"
                              "screen_threads=1\nscreen_frame_skip=1\nrx_rotate=90\ntheme=0\n"
                              "minimize_screen_share=1\n");
}

TEST_F(SettingsTest, NormalisationTable) {
    struct Case {
        const char* ini;
        std::vector<std::pair<const char*, int32_t>> expect;
    } cases[] = {
        {"width=1921\nheight=240", {{"width", 320}, {"height", 240}}},
        {"width=640\nheight=1081", {{"width", 320}, {"height", 240}}},
        {"width=641\nheight=480", {{"width", 320}, {"height", 240}}},
        {"width=640\nheight=-480", {{"width", 320}, {"height", 240}}},
        {"width=14\nheight=480", {{"width", 320}, {"height", 240}}},
        {"width=1920\nheight=1080", {{"width", 1920}, {"height", 1080}}},
        {"width=16\nheight=16", {{"width", 16}, {"height", 16}}},
        {"screen_width=1280\nscreen_height=0", {{"screen_width", 0}, {"screen_height", 0}}},
        {"screen_width=7680\nscreen_height=4320",
         {{"screen_width", 7680}, {"screen_height", 4320}}},
        {"screen_width=7682\nscreen_height=4320", {{"screen_width", 0}, {"screen_height", 0}}},
        {"screen_width=1280\nscreen_height=721", {{"screen_width", 0}, {"screen_height", 0}}},
        {"screen_fps=30", {{"screen_fps", 30}, {"screen_iframe", 30}}},
        {"screen_fps=0", {{"screen_fps", 4}, {"screen_iframe", 4}}},
        {"screen_fps=-1", {{"screen_fps", 4}, {"screen_iframe", 4}}},
        // The interval defaults to the frame rate as written, before the rate is checked.
        {"screen_fps=90", {{"screen_fps", 4}, {"screen_iframe", 90}}},
        {"screen_fps=30\nscreen_iframe=3601", {{"screen_fps", 30}, {"screen_iframe", 30}}},
        {"screen_fps=30\nscreen_iframe=3600", {{"screen_iframe", 3600}}},
        {"screen_threads=0", {{"screen_threads", 0}}},
        {"screen_threads=17", {{"screen_threads", 1}}},
        {"screen_threads=16", {{"screen_threads", 16}}},
        {"theme=2", {{"theme", 0}}},
        {"theme=1", {{"theme", 1}}},
        {"minimize_screen_share=5", {{"minimize_screen_share", 1}}},
        {"minimize_screen_share=0", {{"minimize_screen_share", 0}}},
        {"fps=0\nbitrate=49999", {{"fps", 15}, {"bitrate", 4000000}}},
        {"fps=60\nbitrate=20000000", {{"fps", 60}, {"bitrate", 20000000}}},
        {"screen_bitrate=20000001\nscreen_quality=2",
         {{"screen_bitrate", 4000000}, {"screen_quality", 1}}},
        {"screen_frame_skip=7\nscreen_quality=0",
         {{"screen_frame_skip", 1}, {"screen_quality", 0}}},
        {"camera=-1\nrx_rotate=270", {{"camera", -1}, {"rx_rotate", 270}}},
        {"fps=30fps\ncamera=2.5", {{"fps", 30}, {"camera", 2}}},
    };
    // Width and height are judged as a pair: 641 x 480 or 640 x -480 put both back to 320 x 240,
    // while 16 x 16 and 1920 x 1080 stay. A screen size of 1280 x 0 drops to 0 x 0. "fps=30fps"
    // and "camera=2.5" keep their leading whole numbers, 30 and 2.
    for (const auto& c : cases) {
        // Fresh state per case; start overwrites settings.ini, so no case sees the previous case's
        // values.
        app_state_init();
        std::string text = std::string("[settings]\n") + c.ini + "\n";
        start(text.c_str());
        for (const auto& [key, value] : c.expect) {
            EXPECT_EQ(setting(key), value) << c.ini << " -> " << key;
            // The normalised value is what the file holds afterwards.
            EXPECT_NE(ini_text().find("\n" + std::string(key) + "=" + std::to_string(value) + "\n"),
                      std::string::npos)
                << c.ini << " -> " << key;
        }
        // Closed per case, as TearDown does once for the last case.
        log_close();
    }
}

TEST_F(SettingsTest, NameAndAvatarRules) {
    std::string lower(64, 'a'), upper(64, 'A');
    struct Case {
        std::string ini;
        std::string name;
        std::string avatar;
    } cases[] = {
        {"avatar=" + upper, hostname(), ""},
        {"avatar=" + lower, hostname(), lower},
        {"avatar=" + lower.substr(1), hostname(), ""},
        {"avatar=" + lower + "0", hostname(), ""},
        {"name=" + std::string(255, 'n'), std::string(255, 'n'), ""},
        {"name=" + std::string(256, 'n'), "", ""},
        {"name=\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", ""},
        {"name=bad\xC3", "", ""},
        {"name=", "", ""},
    };
    // The avatar is kept only as exactly 64 lower-case letters; 63, 65 or upper case leave it
    // empty. A name of up to 255 bytes of valid UTF-8 is kept. 256 bytes or a cut multi-byte
    // sequence empty it, and an explicit empty name is not replaced by the host name.
    for (const auto& c : cases) {
        app_state_init();
        start(("[settings]\n" + c.ini + "\n").c_str());
        EXPECT_EQ(std::string(g_app.user_name), c.name) << c.ini;
        EXPECT_EQ(std::string(g_app.own_avatar), c.avatar) << c.ini;
        log_close();
    }
}

TEST_F(SettingsTest, IdentitySectionSurvivesAndIsReadable) {
    // The identity section comes before [settings], and the settings carry an extra key that the
    // app never writes itself.
    start("[identity]\ncontainer=orlix-key-7\n\n[settings]\nwidth=640\nheight=480\nextra=1\n");
    char container[97];
    ASSERT_TRUE(settings_read_identity_container(container, sizeof container));
    EXPECT_STREQ(container, "orlix-key-7");
    std::string text = ini_text();
    // rfind from position 0 is a prefix test. Start-up keeps both sections and extra=1 in place
    // and appends its missing keys after them, starting with name=.
    EXPECT_EQ(text.rfind("[identity]\ncontainer=orlix-key-7\n\n[settings]\nwidth=640\nheight=480\n"
                         "extra=1\nname=",
                         0),
              0u)
        << text;

    {
        // Changes g_app under its lock before saving.
        AppLock g(g_app.lock);
        copy_text(g_app.user_name, sizeof g_app.user_name, "two\nlines");
        g_app.settings.theme = 1;
    }
    settings_save();
    text = ini_text();
    // A name holding a line break is saved as empty, so it cannot split into a second line of the
    // file.
    EXPECT_NE(text.find("\nname=\n"), std::string::npos);
    EXPECT_NE(text.find("\ntheme=1\n"), std::string::npos);
    EXPECT_NE(text.find("[identity]\ncontainer=orlix-key-7\n"), std::string::npos);
    EXPECT_TRUE(settings_read_identity_container(container, sizeof container));

    char small[5];
    // Five bytes cannot hold the 11-character container, so the read fails and leaves an empty
    // string rather than a cut one.
    EXPECT_FALSE(settings_read_identity_container(small, sizeof small));
    EXPECT_STREQ(small, "");
}

TEST_F(SettingsTest, NoIdentityOverride) {
    start(nullptr);
    char container[97] = "x";
    // Without a file the call fails and clears the buffer, overwriting its prior "x".
    EXPECT_FALSE(settings_read_identity_container(container, sizeof container));
    EXPECT_STREQ(container, "");
}

TEST_F(SettingsTest, HomeFallbackAndUnfitFolder) {
    TempDir other;
    // A relative XDG_DATA_HOME is not used; start-up falls back to HOME/.local/share.
    setenv("XDG_DATA_HOME", "relative/path", 1);
    // HOME is saved to be restored at the end; every check in between is non-fatal, so the restore
    // runs even when one fails.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", other.path().c_str(), 1);
    bool ok = app_init();
    log_close();
    EXPECT_TRUE(ok);
    EXPECT_EQ(std::string(g_app.data_folder), other.path() + "/.local/share/ORLIX-Deru");

    app_state_init();
    // A slash plus kPathCap letters is already longer than kPathCap before the folder name is
    // added, so no data folder fits.
    std::string deep = "/" + std::string(kPathCap, 'd');
    setenv("XDG_DATA_HOME", deep.c_str(), 1);
    EXPECT_FALSE(app_init());
    // Start-up fails but still leaves the defaults (width 320, screen_fps 4) and no data folder,
    // so building paths and saving both refuse.
    EXPECT_STREQ(g_app.data_folder, "");
    EXPECT_EQ(g_app.settings.width, 320);
    EXPECT_EQ(g_app.settings.screen_fps, 4);
    char path[kPathCap];
    EXPECT_FALSE(data_file_path("peers.jsonl", path, sizeof path));
    settings_save();  // nothing to write to; must not touch "/settings.ini"
    EXPECT_NE(access("/settings.ini", F_OK), 0);
    setenv("HOME", old_home.c_str(), 1);
}

TEST_F(SettingsTest, StartUpLoadsPeersThenMessages) {
    mkdir(folder.c_str(), 0700);
    mkdir((folder + "/messages").c_str(), 0700);
    std::string peer(64, 'a');
    // One peer with a 64-character id. The message file is named <peer>_<message id>.json and
    // refers to that same peer.
    std::ofstream(folder + "/peers.jsonl") << "{\"id\":\"" << peer << "\",\"name\":\"Ann\"}\n";
    std::string id = "0AB4C2D1-1234-4ABC-89AB-0123456789AB";
    std::ofstream(folder + "/messages/" + peer + "_" + id + ".json")
        << "{\"id\":\"" << id << "\",\"peer\":\"" << peer
        << "\",\"kind\":\"text\",\"text\":\"hi\",\"created\":\"5\"}";
    // Even with no settings file, start-up reads peers.jsonl and the messages folder.
    start(nullptr);
    ASSERT_EQ(g_app.peer_count, 1);
    EXPECT_STREQ(g_app.peers[0].name, "Ann");
    ASSERT_EQ(g_app.message_count, 1);
    EXPECT_STREQ(g_app.messages[0]->text, "hi");
}
