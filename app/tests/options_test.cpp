/*
 * Checks the command-line parser and the manual page built from its tables. A small helper turns a
 * list of words into a real argv behind a program name and calls options_parse, so each case reads
 * like what a user typed. One table fixes what each valid command line means (kind, switches,
 * command words), and another fixes the exact one-line error for each invalid one. The last test
 * fills the manual template from program_options() and client_commands(), checks that each entry
 * gets its heading in table order, and checks that a template missing either marker line is
 * refused.
 */
#include "app/options.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/io.h"

namespace {

// args is taken by value, so adding the program name changes only this copy. The char pointers in
// argv point into its strings, which stay alive until options_parse returns.
Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orlix-deru");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The count includes the program name but not the trailing nullptr. For {"--tray"} it is 2,
    // with argv = {"orlix-deru", "--tray", nullptr}.
    return options_parse(static_cast<int>(args.size()), argv.data());
}

// The kinds are compared as names rather than enum values, so a failed expectation prints words.
// "?" comes back only for a value outside the enum.
const char* name_of(Invocation what) {
    switch (what) {
        case Invocation::kStart:
            return "start";
        case Invocation::kCommand:
            return "command";
        case Invocation::kHelp:
            return "help";
        case Invocation::kVersion:
            return "version";
        case Invocation::kBadUsage:
            return "bad usage";
    }
    return "?";
}

}  // namespace

TEST(OptionsTest, EachCommandLineMeansOneThing) {
    const struct {
        std::vector<std::string> args;
        Invocation what;
        bool tray;
        bool test_camera;
        std::vector<std::string> command;
    } cases[] = {
        {{}, Invocation::kStart, false, false, {}},
        {{"--tray"}, Invocation::kStart, true, false, {}},
        {{"--test-camera", "--tray"}, Invocation::kStart, true, true, {}},
        {{"--"}, Invocation::kStart, false, false, {}},
        {{"--help"}, Invocation::kHelp, false, false, {}},
        {{"-h"}, Invocation::kHelp, false, false, {}},
        {{"--tray", "--help"}, Invocation::kHelp, false, false, {}},
        {{"--version"}, Invocation::kVersion, false, false, {}},
        {{"-v"}, Invocation::kVersion, false, false, {}},
        {{"--status"}, Invocation::kCommand, false, false, {"status"}},
        {{"--call-status"}, Invocation::kCommand, false, false, {"call-status"}},
        // What follows a command is its arguments, even when it looks like an option.
        {{"--send", "abcdef12", "--tray"},
         Invocation::kCommand,
         false,
         false,
         {"send", "abcdef12", "--tray"}},
        {{"--send", "-h", "--bogus", ""},
         Invocation::kCommand,
         false,
         false,
         {"send", "-h", "--bogus", ""}},
        {{"--status", "x--tray"}, Invocation::kCommand, false, false, {"status", "x--tray"}},
        // Documented and served, but refused as unknown options.
        {{"--control", "tap", "0.5", "0.5"},
         Invocation::kCommand,
         false,
         false,
         {"control", "tap", "0.5", "0.5"}},
        {{"--remote-pixel", "0.5", "0.5"},
         Invocation::kCommand,
         false,
         false,
         {"remote-pixel", "0.5", "0.5"}},
        {{"--version", "--tray"}, Invocation::kVersion, false, false, {}},
        {{"-hv"}, Invocation::kHelp, false, false, {}},
    };
    // The printed argument list labels every expectation. The parser's error is added to the first
    // one, so a case parsed as the wrong kind also shows why.
    for (const auto& c : cases) {
        std::string label = testing::PrintToString(c.args);
        Options o = parse(c.args);
        // For a valid line the expected kind is never "bad usage", so any non-empty o.error shown
        // here explains the mismatch.
        EXPECT_STREQ(name_of(o.what), name_of(c.what)) << label << ": " << o.error;
        EXPECT_EQ(o.tray, c.tray) << label;
        EXPECT_EQ(o.test_camera, c.test_camera) << label;
        EXPECT_EQ(o.command, c.command) << label;
    }
}

// An argument that merely contained "--tray" started the client hidden, and every other
// unknown word was ignored or sent to the running client as a command.
TEST(OptionsTest, AnythingElseIsOneLineNamingHelp) {
    const struct {
        std::vector<std::string> args;
        std::string error;
    } cases[] = {
        {{"x--tray-y"}, "orlix-deru: unexpected argument 'x--tray-y' (see orlix-deru --help)"},
        {{"--tray", "now"}, "orlix-deru: unexpected argument 'now' (see orlix-deru --help)"},
        {{"-"}, "orlix-deru: unexpected argument '-' (see orlix-deru --help)"},
        {{"--bogus"}, "orlix-deru: unknown option '--bogus' (see orlix-deru --help)"},
        {{"--Status"}, "orlix-deru: unknown option '--Status' (see orlix-deru --help)"},
        {{"-x"}, "orlix-deru: unknown option '-x' (see orlix-deru --help)"},
        {{"-xh"}, "orlix-deru: unknown option '-x' (see orlix-deru --help)"},
        {{"--tray", "-t"}, "orlix-deru: unknown option '-t' (see orlix-deru --help)"},
        // Abbreviations: unique prefixes of today would change meaning with a new command.
        {{"--tr"}, "orlix-deru: unknown option '--tr' (see orlix-deru --help)"},
        {{"--stat"}, "orlix-deru: unknown option '--stat' (see orlix-deru --help)"},
        {{"--mute"}, "orlix-deru: unknown option '--mute' (see orlix-deru --help)"},
        {{"--tray=yes"}, "orlix-deru: option '--tray' takes no value (see orlix-deru --help)"},
        {{"--status=1"}, "orlix-deru: option '--status' takes no value (see orlix-deru --help)"},
        {{"--help=1"}, "orlix-deru: option '--help' takes no value (see orlix-deru --help)"},
        {{"--tray", "--status"}, "orlix-deru: '--status' must come first (see orlix-deru --help)"},
        // --help and --version printed and ended, whatever followed them.
        {{"--version", "extra"}, "orlix-deru: unexpected argument 'extra' (see orlix-deru --help)"},
        {{"-h", "extra"}, "orlix-deru: unexpected argument 'extra' (see orlix-deru --help)"},
        {{"--help", "--bogus"}, "orlix-deru: unknown option '--bogus' (see orlix-deru --help)"},
        {{"--version", "--status"},
         "orlix-deru: '--status' must come first (see orlix-deru --help)"},
    };
    for (const auto& c : cases) {
        Options o = parse(c.args);
        // Every refusal is expected to give "bad usage", and an empty command, so nothing reaches
        // a running client.
        EXPECT_STREQ(name_of(o.what), "bad usage") << testing::PrintToString(c.args);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.command.empty());
    }
}

// The manual page lacked --control and --remote-pixel, which the client serves: its entries are
// now written from the parser's own table into the template.
TEST(OptionsTest, ManualPageHasAnEntryForEveryOptionAndCommand) {
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    ASSERT_TRUE(read_file_all(DERU_MANUAL_TEMPLATE, 1024 * 1024, &bytes, &length));
    const std::string page_template(bytes.get(), length);
    std::string page;
    ASSERT_TRUE(options_manual_page(page_template, &page));
    // Finding either marker text in the output means a marker line was copied through instead of
    // being replaced by its table.
    EXPECT_EQ(page.find("options-table\n"), std::string::npos);
    EXPECT_EQ(page.find("commands-table\n"), std::string::npos);

    // Every entry heads a tagged paragraph, in the table's order, its dashes minus signs.
    auto minus_signs = [](const std::string& text) {
        // Each '-' becomes roff's "\-", so "--tray" is looked for as "\-\-tray" in the page.
        std::string out;
        for (char c : text) out += c == '-' ? std::string("\\-") : std::string(1, c);
        return out;
    };
    size_t last = 0;
    // Each search starts at the end of the previous heading, so entries must appear in table
    // order. Finding them in any other order would fail on a later entry.
    auto expect_heading = [&](const CommandLineEntry& e) {
        const std::string name = minus_signs(std::string("--") + e.name);
        const size_t at = page.find(".TP\n.B", last);
        ASSERT_NE(at, std::string::npos) << e.name;
        const size_t end = page.find('\n', at + 4);
        // at + 4 skips ".TP\n", so the heading is the ".B ..." line up to, but not including, its
        // newline.
        const std::string heading = page.substr(at + 4, end - at - 4);
        EXPECT_NE(heading.find(" " + name), std::string::npos) << heading;
        // An entry with empty arguments always passes this check, because find("") returns 0.
        EXPECT_NE(heading.find(minus_signs(e.arguments)), std::string::npos) << heading;
        last = end;
    };
    for (const CommandLineEntry& e : program_options()) expect_heading(e);
    // The options' headings must all come before the COMMANDS section, and the commands' headings
    // before FILES.
    EXPECT_LT(last, page.find(".SH COMMANDS"));
    for (const CommandLineEntry& e : client_commands()) expect_heading(e);
    EXPECT_LT(last, page.find(".SH FILES"));

    // A template that lost a marker line makes no page (the build stops).
    for (const char* marker : {".\\\" options-table\n", ".\\\" commands-table\n"}) {
        // Each copy drops just one marker, so each marker is shown to be needed on its own. page
        // is reused as the output, and only the false return is checked.
        std::string broken = page_template;
        broken.erase(broken.find(marker), strlen(marker));
        EXPECT_FALSE(options_manual_page(broken, &page)) << marker;
    }
}
