#pragma once
// The program's command line, read once and before anything is created or opened:
//
//   orlix-deru [--tray] [--test-camera]   start the client (or show the one already running)
//   orlix-deru --help | --version         print and exit
//   orlix-deru --COMMAND [ARGUMENT...]    a request to the running client (app/commands.h)
//
// Option names match exactly (no abbreviations: a prefix that is unique today would change its
// meaning when a command is added). A command must come first; everything after it is its
// arguments, verbatim, so that a text to send may itself start with "-".
//
// One table lists every option and command: the parser, --help and the manual page (made at
// build time by options_manual_page) all read it, so none of them can name what the others lack.

#include <span>
#include <string>
#include <vector>

enum class Invocation { kStart, kCommand, kHelp, kVersion, kBadUsage };

struct Options {
    Invocation what = Invocation::kStart;
    bool tray = false;         // kStart: --tray, the window starts hidden
    bool test_camera = false;  // kStart: --test-camera, one test-pattern camera
    // kCommand: the command's name (without "--") followed by its arguments.
    std::vector<std::string> command;
    // kBadUsage: one line (without '\n') for standard error that names --help.
    std::string error;
};

// Reads argv[1 .. argc-1]. Not reentrant (getopt_long's state); main thread.
Options options_parse(int argc, char** argv);

// The --help text: every option and command, each with its summary (a long one wraps).
std::string options_help();
// The --version line: the product name and kVersionText, "ORLIX Deru MAJOR.MINOR.PATCH (build N)".
std::string options_version();

// One entry of the command line: an option of this program or a command to the running client.
struct CommandLineEntry {
    const char* name;       // without "--"
    char short_name;        // the one-letter form ("-h"), or '\0'
    const char* arguments;  // "" when it takes none
    const char* summary;    // --help's text
    const char* manual;     // the manual page's paragraph, plain text; "" repeats the summary
};
// The program's own options (--help, --version, the start switches), in the order --help lists
// them.
std::span<const CommandLineEntry> program_options();
// Every command the running client answers, in the order --help lists them.
std::span<const CommandLineEntry> client_commands();

// The manual page made of template (roff text): the line ".\" options-table" becomes the
// program's options and the line ".\" commands-table" the commands, each a tagged paragraph.
// False when either line is missing.
bool options_manual_page(const std::string& page_template, std::string* out);
