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

// The --help text: every option and command, one line each.
std::string options_help();
// The --version line: the product name and kVersionText, "ORLIX Deru MAJOR.MINOR.PATCH (build N)".
std::string options_version();

// A command the running client answers.
struct ClientCommand {
    const char* name;       // without "--"
    const char* arguments;  // for --help, "" when it takes none
    const char* summary;
};
// Every command, in the order --help lists them.
std::span<const ClientCommand> client_commands();
