// The autostart entry: its place, the quoting of the program path by the desktop entry rules
// (read back by the same rules), and what counts as "names this program".
#include "dialogs/autostart.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/limits.h"
#include "core/testing/fakes.h"

namespace {

// Points HOME and XDG_CONFIG_HOME into a temporary folder, so every entry a test writes lands
// there, and puts back the real values afterwards.
class AutostartTest : public ::testing::Test {
  protected:
    // Each variable is saved before it is overwritten so TearDown can restore it. With
    // XDG_CONFIG_HOME at dir/config, the entry goes under config/autostart, which is what entry()
    // returns.
    void SetUp() override {
        save("HOME");
        save("XDG_CONFIG_HOME");
        setenv("HOME", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
    }
    // A variable that was set gets its old value back, and one that was unset is unset again. This
    // also covers PATH, which one test saves for itself.
    void TearDown() override {
        for (const auto& [name, value] : saved) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    // The pair holds whether the variable was set and a std::string copy of its value, taken
    // before any later setenv call.
    void save(const char* name) {
        const char* v = std::getenv(name);
        saved.push_back({name, {v != nullptr, v ? v : ""}});
    }
    std::string entry() const { return dir.file("config/autostart/orlix-deru.desktop"); }
    // Returns the value of an Exec key that starts a line, up to the next newline, or "" if there
    // is none. Searching for "\nExec=" skips keys that only end in "Exec"; adding 6 steps over
    // that prefix. If no newline follows, find gives npos, and substr then takes the rest of the
    // text.
    static std::string exec_line_of(const std::string& text) {
        size_t at = text.find("\nExec=");
        if (at == std::string::npos) return "";
        at += 6;
        return text.substr(at, text.find('\n', at) - at);
    }

    TempDir dir;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved;
};

TEST_F(AutostartTest, EntryPathFollowsXdgConfigHome) {
    char path[kPathCap];
    ASSERT_TRUE(autostart_entry_path(path, sizeof path));
    EXPECT_EQ(std::string(path), entry());

    // Unset, or relative (which the base directory rules tell to ignore): the home's ".config".
    for (const char* config : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        // A null entry unsets the variable. The empty and relative values must fall back to the
        // home's ".config" just as unset does.
        if (config)
            setenv("XDG_CONFIG_HOME", config, 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        ASSERT_TRUE(autostart_entry_path(path, sizeof path));
        EXPECT_EQ(std::string(path), dir.file(".config/autostart/orlix-deru.desktop"))
            << (config ? config : "unset");
    }
}

// The table shows how a path is stored. It is quoted, and a quote, dollar, backquote or backslash
// gets a backslash. Every backslash is then doubled and every % becomes %%, so a " in the path
// appears as \\" in the file. Tab and newline appear as \t and \n, while non-ASCII letters and
// single quotes stay as they are.
TEST_F(AutostartTest, ProgramPathsWithAwkwardCharactersRoundTrip) {
    const struct {
        const char* program;
        const char* exec;  // as stored in the file
    } cases[] = {
        {"/usr/bin/orlix-deru", R"("/usr/bin/orlix-deru" --tray)"},
        {"/home/a b/My \"Deru\"/orlix-deru", R"("/home/a b/My \\"Deru\\"/orlix-deru" --tray)"},
        {"/opt/$HOME/`x`/back\\slash", R"("/opt/\\$HOME/\\`x\\`/back\\\\slash" --tray)"},
        {"/opt/100%/%f/deru", R"("/opt/100%%/%%f/deru" --tray)"},
        {"/opt/tab\there/new\nline", R"("/opt/tab\there/new\nline" --tray)"},
        {"/opt/ümlaut 'single'/deru", R"("/opt/ümlaut 'single'/deru" --tray)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ASSERT_TRUE(autostart_set(c.program, true));
        const std::string text = read_file_bytes(entry());
        // rfind with position 0 tests that the text starts with the group header.
        EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
        EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
        EXPECT_EQ(exec_line_of(text), c.exec);
        std::string program;
        // Reading the stored Exec value back must give exactly the path that was written.
        EXPECT_TRUE(autostart_exec_program(exec_line_of(text), &program));
        EXPECT_EQ(program, c.program);
        EXPECT_TRUE(autostart_is_enabled(c.program));
        // A longer path that merely starts with the program's path does not count as this program.
        EXPECT_FALSE(autostart_is_enabled("/usr/bin/orlix-deru-other"));
    }
    // After the cases have been written, no ".tmp" file is left beside the entry.
    EXPECT_FALSE(std::filesystem::exists(entry() + ".tmp"));

    // Disabling deletes the file. Disabling again, with nothing to delete, still reports success.
    ASSERT_TRUE(autostart_set("/usr/bin/orlix-deru", false));
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(autostart_is_enabled("/usr/bin/orlix-deru"));
    EXPECT_TRUE(autostart_set("/usr/bin/orlix-deru", false)) << "removing a missing entry";

    std::string exec;
    // Both an empty path and bytes that are not UTF-8 are refused, and a refused path leaves no
    // entry behind.
    EXPECT_FALSE(autostart_exec_value("", &exec));
    EXPECT_FALSE(autostart_exec_value("/opt/\xff/deru", &exec)) << "not UTF-8";
    EXPECT_FALSE(autostart_set("/opt/\xff/deru", true));
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

// After an upgrade replaced the running program's file, /proc/self/exe reads "<path> (deleted)":
// the entry was written with that path, or read as someone else's and removed by Save.
TEST_F(AutostartTest, TheEntryNamesTheInstalledProgram) {
    // Saved here so that TearDown restores PATH after the test changes and finally unsets it.
    save("PATH");
    const std::string bin = dir.file("bin");
    const std::string other = dir.file("other");
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(other);
    // Writes a small shell script. Mode 0644 leaves it non-executable, which is how the copy in
    // "other" is made not to count as a program.
    auto program = [](const std::string& path, bool executable) {
        write_file_bytes(path, "#!/bin/sh\n");
        chmod(path.c_str(), executable ? 0755 : 0644);
    };
    program(bin + "/orlix-deru", true);
    program(bin + "/odd (deleted)", true);
    program(other + "/orlix-deru", false);  // not a program: PATH goes on to the next folder
    // The search path holds a relative folder, the folder with the non-executable copy, an empty
    // entry and finally bin, so only bin's file can be found by name.
    setenv("PATH", ("relative:" + other + "::" + bin).c_str(), 1);
    const struct {
        std::string target;
        // The cases show the rules. A trailing " (deleted)" is dropped when the shortened path is
        // a program, but kept when a file of that full name exists. A path that is not a program
        // falls back to the bare name when that name is found on PATH, and to nothing otherwise.
        const char* installed;  // null: none found
    } cases[] = {
        {bin + "/orlix-deru", "=bin/orlix-deru"},
        {bin + "/orlix-deru (deleted)", "=bin/orlix-deru"},
        {bin + "/odd (deleted)", "=bin/odd (deleted)"},  // a file of that very name is there
        {dir.file("gone/orlix-deru (deleted)"), "orlix-deru"},
        {dir.file("gone/orlix-deru"), "orlix-deru"},
        {dir.file("gone/other-name (deleted)"), nullptr},
        {other + "/orlix-deru (deleted)", "orlix-deru"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Starting from "x" shows that the output is overwritten, and that it is left "" when
        // nothing is found.
        char out[kPathCap] = "x";
        const bool found = autostart_installed_path(c.target.c_str(), out, sizeof out);
        EXPECT_EQ(found, c.installed != nullptr);
        std::string expected = c.installed ? c.installed : "";
        // A leading '=' marks an expected path under the temporary folder.
        if (expected.rfind('=', 0) == 0) expected = dir.path() + "/" + expected.substr(1);
        EXPECT_EQ(std::string(out), expected);
    }
    // Without PATH, the bare-name fallback finds nothing for a program that is gone.
    unsetenv("PATH");
    char out[kPathCap];
    EXPECT_FALSE(autostart_installed_path(dir.file("gone/orlix-deru").c_str(), out, sizeof out));
    char small[8];
    // Eight bytes cannot hold the path, so the call fails and leaves the buffer empty.
    EXPECT_FALSE(autostart_installed_path((bin + "/orlix-deru").c_str(), small, sizeof small));
    EXPECT_STREQ(small, "");

    // The entry written for the upgraded program is this program's entry afterwards.
    ASSERT_TRUE(autostart_installed_path((bin + "/orlix-deru (deleted)").c_str(), out, sizeof out));
    // The entry is written for the path with " (deleted)" dropped, so the same program, asked by
    // its real path, sees it as enabled.
    ASSERT_TRUE(autostart_set(out, true));
    EXPECT_TRUE(autostart_is_enabled((bin + "/orlix-deru").c_str()));
}

// Only the unlocalised Exec of the [Desktop Entry] group counts, and its first word, quoted, must
// be this program. Spaces round '=', CRLF line ends, comments and other groups are tolerated,
// while Hidden=true, an unclosed quote or a missing Exec mean not enabled.
TEST_F(AutostartTest, OnlyAnEntryThatStartsThisProgramCounts) {
    const char* program = "/opt/orlix deru/orlix-deru";
    const struct {
        const char* name;
        const char* text;
        bool enabled;
    } cases[] = {
        {"ours", "[Desktop Entry]\nExec=\"/opt/orlix deru/orlix-deru\" --tray\n", true},
        {"spaces round '=', CRLF, comments and other groups",
         "# c\r\n[Other]\r\nExec=/usr/bin/x\r\n[Desktop Entry]\r\nName=X\r\n"
         "Exec = \"/opt/orlix deru/orlix-deru\"\r\n",
         true},
        {"escaped spaces unquoted", "[Desktop Entry]\nExec=/opt/orlix\\sderu/orlix-deru\n", false},
        {"another program", "[Desktop Entry]\nExec=\"/usr/bin/orlix-deru\" --tray\n", false},
        {"our path as a later argument",
         "[Desktop Entry]\nExec=env \"/opt/orlix deru/orlix-deru\"\n", false},
        {"Exec only in another group", "[Other]\nExec=\"/opt/orlix deru/orlix-deru\"\n", false},
        {"localised key only", "[Desktop Entry]\nExec[de]=\"/opt/orlix deru/orlix-deru\"\n", false},
        {"hidden", "[Desktop Entry]\nExec=\"/opt/orlix deru/orlix-deru\" --tray\nHidden=true\n",
         false},
        {"open quote", "[Desktop Entry]\nExec=\"/opt/orlix deru/orlix-deru\n", false},
        {"no Exec", "[Desktop Entry]\nName=ORLIX Deru\n", false},
        {"empty file", "", false},
    };
    // These entries are written directly, not through autostart_set, so the autostart folder is
    // made first.
    mkdir(dir.file("config").c_str(), 0700);
    mkdir(dir.file("config/autostart").c_str(), 0700);
    for (const auto& c : cases) {
        write_file_bytes(entry(), c.text);
        EXPECT_EQ(autostart_is_enabled(program), c.enabled) << c.name;
    }
}

}  // namespace
