#include "app/options.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "orlix-deru");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return options_parse(static_cast<int>(args.size()), argv.data());
}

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
    };
    for (const auto& c : cases) {
        std::string label = testing::PrintToString(c.args);
        Options o = parse(c.args);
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
    };
    for (const auto& c : cases) {
        Options o = parse(c.args);
        EXPECT_STREQ(name_of(o.what), "bad usage") << testing::PrintToString(c.args);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.command.empty());
    }
}
