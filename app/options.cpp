#include "app/options.h"

#include <getopt.h>

#include <cstring>

#include "core/limits.h"

namespace {

// The commands in README order; app/commands.cpp and its siblings serve them.
constexpr ClientCommand kCommands[] = {
    {"status", "", "own id, name, photo hash, networking, version"},
    {"contacts", "", "one line per contact"},
    {"messages", "PEER", "the conversation with PEER"},
    {"send", "PEER TEXT", "sends a text; prints the new message id"},
    {"add-ip", "ADDRESS", "says hello to a client at that IPv4 address"},
    {"block", "PEER", "blocks a contact"},
    {"unblock", "PEER", "unblocks a contact"},
    {"remove", "PEER", "removes a contact (its messages stay)"},
    {"send-file", "PEER PATH", "offers a file; prints the new message id"},
    {"download", "MESSAGE-ID", "downloads an offered file (--messages shows the progress)"},
    {"set-photo", "IMAGE", "sets the own profile photo"},
    {"remove-photo", "", "removes the own profile photo"},
    {"call", "PEER KIND", "calls; KIND is audio, video, view or screen; prints the call id"},
    {"answer", "", "accepts the ringing call"},
    {"hangup", "", "ends the current call"},
    {"call-status", "", "the current call, or {\"call\":null}"},
    {"mute-mic", "on|off", "mutes or unmutes the microphone"},
    {"mute-speaker", "on|off", "mutes or unmutes the speaker"},
    {"show", "", "shows and raises the window"},
    {"window", "", "whether the window is visible, the open message boxes and the events waiting"},
    {"quit", "", "exits completely"},
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// getopt_long's values for the long-only options; a command's value is kFirstCommand + its index.
enum : int { kTray = 0x100, kTestCamera, kFirstCommand = 0x200 };

// The one-line error "orlix-deru: <before><subject><after> (see orlix-deru --help)".
Options bad_usage(const char* before, const std::string& subject, const char* after) {
    Options o;
    o.what = Invocation::kBadUsage;
    o.error = std::string("orlix-deru: ")
                  .append(before)
                  .append(subject)
                  .append(after)
                  .append(" (see orlix-deru --help)");
    return o;
}

// The name an argument asks for: "--name" or "--name=value" gives "--name".
std::string option_name(const char* arg) {
    const char* equals = strchr(arg, '=');
    return equals ? std::string(arg, static_cast<size_t>(equals - arg)) : std::string(arg);
}

}  // namespace

std::span<const ClientCommand> client_commands() {
    return kCommands;
}

Options options_parse(int argc, char** argv) {
    std::vector<option> longs = {
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'v'},
        {"tray", no_argument, nullptr, kTray},
        {"test-camera", no_argument, nullptr, kTestCamera},
    };
    for (size_t i = 0; i < kCommandCount; ++i)
        longs.push_back({kCommands[i].name, no_argument, nullptr, kFirstCommand + int(i)});
    longs.push_back({nullptr, 0, nullptr, 0});

    Options o;
    optind = 0;  // glibc: start over (and read argv[1] first) on every call
    opterr = 0;  // the one-line messages below replace getopt's own
    for (;;) {
        // The argument getopt_long reads next: in "+" mode argv is never reordered, and a long
        // option is always a whole argument.
        const int at = optind == 0 ? 1 : optind;
        int index = -1;
        // "+": stop at the first argument that is no option.
        int c = getopt_long(argc, argv, "+hv", longs.data(), &index);
        if (c == -1) break;
        const bool is_long = strncmp(argv[at], "--", 2) == 0;
        if (c == '?') {
            if (!is_long) return bad_usage("unknown option '-", std::string(1, char(optopt)), "'");
            std::string name = option_name(argv[at]);
            for (const option& known : longs)
                if (known.name && name == std::string("--") + known.name)
                    return bad_usage("option '", name, "' takes no value");
            return bad_usage("unknown option '", name, "'");
        }
        // getopt_long also takes an unambiguous prefix of a name; here only the whole name does.
        if (is_long && (index < 0 || strcmp(argv[at] + 2, longs[size_t(index)].name) != 0))
            return bad_usage("unknown option '", option_name(argv[at]), "'");
        switch (c) {
            case 'h':
                o = Options{};
                o.what = Invocation::kHelp;
                return o;
            case 'v':
                o = Options{};
                o.what = Invocation::kVersion;
                return o;
            case kTray:
                o.tray = true;
                break;
            case kTestCamera:
                o.test_camera = true;
                break;
            default:
                if (at != 1) return bad_usage("'", argv[at], "' must come first");
                o.what = Invocation::kCommand;
                o.command.emplace_back(kCommands[c - kFirstCommand].name);
                for (int i = at + 1; i < argc; ++i) o.command.emplace_back(argv[i]);
                return o;
        }
    }
    if (optind < argc) return bad_usage("unexpected argument '", argv[optind], "'");
    return o;
}

std::string options_help() {
    std::string text =
        "Usage: orlix-deru [--tray] [--test-camera]\n"
        "       orlix-deru --COMMAND [ARGUMENT...]\n"
        "A messenger for one local network that needs no server.\n"
        "\n"
        "Options:\n"
        "  -h, --help                 prints this help\n"
        "  -v, --version              prints the version\n"
        "  --tray                     starts with the window hidden in the tray\n"
        "  --test-camera              replaces the cameras with one test pattern\n"
        "\n"
        "Commands to the running client (each prints JSON, one object per line, and exits 0,\n"
        "or prints \"error: REASON\" and exits 1):\n";
    for (const ClientCommand& c : kCommands) {
        std::string left = std::string("  --") + c.name;
        if (c.arguments[0]) left += std::string(" ") + c.arguments;
        left.resize(left.size() < 29 ? 29 : left.size() + 1, ' ');
        text += left + c.summary + "\n";
    }
    text += "\nPEER is a full contact id or a unique prefix of at least 8 characters.\n";
    return text;
}

std::string options_version() {
    return std::string(kProductName) + " " + kVersionText + "\n";
}
