#include "app/options.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

#include "core/limits.h"

namespace {

// The program's options, then the commands in README order (app/commands.cpp and its siblings
// serve them). The manual texts are plain sentences: options_manual_page escapes them for roff.
constexpr CommandLineEntry kEntries[] = {
    {"help", 'h', "", "prints this help", "Print every option and command and exit."},
    {"version", 'v', "", "prints the version", "Print the product name and version and exit."},
    {"tray", 0, "", "starts with the window hidden in the tray (minimised without one)",
     "Start with the window hidden; the tray icon opens it. Where the desktop has no tray the "
     "window starts minimised instead."},
    {"test-camera", 0, "", "replaces the cameras with one test pattern",
     "Replace the system's cameras with one device, \"Test pattern\": moving colour bars with a "
     "picture counter, at the size chosen in the settings and 30 pictures per second."},

    {"status", 0, "", "own id, name, photo hash, networking, version",
     "The own id, name, photo hash, whether networking runs, and the version."},
    {"contacts", 0, "", "one line per contact; nothing when there is none",
     "One line per contact: id, name, address, online, blocked, unread count, photo hash and "
     "whether its key is verified, and \"same_name_as\" with the id of the earlier contact "
     "whose name it took while it shows the new-key notice. Prints nothing when there is no "
     "contact."},
    {"messages", 0, "PEER", "the conversation with PEER",
     "The conversation with PEER, one line per message; nothing when there is none."},
    {"send", 0, "PEER TEXT", "sends a text; prints the new message id",
     "Send a text; prints the new message id."},
    {"add-ip", 0, "ADDRESS", "says hello to a client at that IPv4 address",
     "Say hello to a client at that IPv4 address."},
    {"block", 0, "PEER", "blocks a contact", "Block a contact."},
    {"unblock", 0, "PEER", "unblocks a contact", "Unblock a contact."},
    {"remove", 0, "PEER", "removes a contact (its messages stay)",
     "Remove a contact; its messages stay."},
    {"verify", 0, "PEER", "the verification code of PEER's key and this client's",
     "The verification code of the contact's key and this client's, twelve digits in groups of "
     "four, the same on both sides; compare it with the contact before marking it verified."},
    {"mark-verified", 0, "PEER on|off", "marks a contact's key as verified, or removes that",
     "Mark a contact's key as verified (on) or remove the verification (off), as \"Mark as "
     "verified\" and \"Remove verification\" in the contact menu's \"Verify...\" do."},
    {"send-file", 0, "PEER PATH", "offers a file; prints the new message id",
     "Offer a file; prints the new message id."},
    {"download", 0, "MESSAGE-ID", "downloads an offered file (--messages shows the progress)",
     "Download an offered file. --messages then shows \"receiving N%\", and at the end "
     "\"downloaded\" with its path, or \"retry download\"."},
    {"set-photo", 0, "IMAGE", "sets the own profile photo", "Set the own profile photo."},
    {"remove-photo", 0, "", "removes the own profile photo", "Remove the own profile photo."},
    {"call", 0, "PEER KIND", "calls; KIND is audio, video, view or screen; prints the call id",
     "Call a contact; KIND is audio, video, view or screen. Prints the call id, or the error "
     "text the window shows."},
    {"answer", 0, "", "accepts the ringing call", "Accept the ringing call."},
    {"hangup", 0, "", "ends the current call", "End the current call."},
    {"call-status", 0, "", "the current call, or {\"call\":null}",
     "The current call (id, peer, kind, outgoing, accepted, media, ended and seconds since it "
     "began), or {\"call\":null}."},
    {"mute-mic", 0, "on|off", "mutes or unmutes the microphone", "Mute or unmute the microphone."},
    {"mute-speaker", 0, "on|off", "mutes or unmutes the speaker", "Mute or unmute the speaker."},
    {"control", 0, "ACTION ...",
     "controls the screen of a \"screen\" call placed here; ACTION is tap, down, move, up, "
     "rdown or rup X Y, wheel or hwheel X Y DELTA, key VK [down|up], or syskey 1|2|3",
     "Control the screen shared in a \"screen\" call placed here. ACTION is tap X Y, down X Y, "
     "move X Y or up X Y (the left button; tap presses and releases), rdown X Y or rup X Y (the "
     "right button), wheel X Y DELTA or hwheel X Y DELTA, key VK [down|up], or syskey 1|2|3. X "
     "and Y are fractions of the shared screen (0 to 1); DELTA is in 120ths of a notch, positive "
     "up or right; VK is a Windows virtual-key code (65 or 0x41 is A), pressed and released "
     "when neither down nor up is given; syskey 1 is Back, 2 Home and 3 Recent apps."},
    {"remote-pixel", 0, "X Y",
     "size of the remote picture (a call's video or a shared screen) and its pixel at X, Y",
     "The size of the remote picture (a call's video or a shared screen) and the colour of its "
     "pixel at fractions X, Y (0 to 1) of that size."},
    {"doctor", 0, "",
     "why others are not found or not reached: interfaces, ports, contacts, diagnoses",
     "The connection doctor, as JSON lines: for each IPv4 interface its address, subnet, whether "
     "announcements go there, and the datagrams and peers heard on it in the last minute; who "
     "holds UDP port 45872 and TCP port 45871; each contact that is not online, or is heard but "
     "does not accept a connection, with when and where it was last heard and the result of a "
     "connection test; and each diagnosis in plain words with its fix. Without a running client "
     "it reports the interfaces and ports only and says that the client is not running."},
    {"show", 0, "", "shows and raises the window", "Show and raise the window."},
    {"window", 0, "",
     "whether the window is visible or minimised, the open message boxes, the events waiting",
     "Whether the window is visible and whether it is minimised, the texts of the open message "
     "boxes, and how many window events wait for delivery."},
    {"quit", 0, "", "exits completely",
     "Exit completely, as \"Exit completely\" in the tray menu does."},
};
// The program's options by their place in the table; the commands follow them.
enum : size_t { kHelp, kVersion, kTray, kTestCamera, kOptionCount };
// The enum gives the places kHelp to kTestCamera; if the first rows of the table are reordered,
// the build fails here instead of options_parse setting the wrong flag.
static_assert(std::string_view(kEntries[kHelp].name) == "help" &&
                  std::string_view(kEntries[kVersion].name) == "version" &&
                  std::string_view(kEntries[kTray].name) == "tray" &&
                  std::string_view(kEntries[kTestCamera].name) == "test-camera",
              "the table starts with the program's options, in this order");
constexpr size_t kEntryCount = sizeof kEntries / sizeof kEntries[0];

// getopt_long's value of an entry: its letter, or kLongOnly + its place for a long-only one.
constexpr int kLongOnly = 0x100;
// Letters are below 0x100, so they never meet a long-only value; for example, status at place 4
// gets 0x104.
int value_of(size_t index) {
    return kEntries[index].short_name ? kEntries[index].short_name : kLongOnly + int(index);
}
// The place of the entry a value of getopt_long stands for.
size_t index_of(int value) {
    // 0x104 maps back to place 4, and a letter is looked up in the table; an unknown value gives
    // kEntryCount, which options_parse rejects.
    if (value >= kLongOnly) return size_t(value - kLongOnly);
    for (size_t i = 0; i < kEntryCount; ++i)
        if (kEntries[i].short_name == value) return i;
    return kEntryCount;
}

// The one-line error "orlix-deru: <before><subject><after> (see orlix-deru --help)".
Options bad_usage(const char* before, const std::string& subject, const char* after) {
    // For example, ("option '", "--tray", "' takes no value") gives "orlix-deru: option '--tray'
    // takes no value (see orlix-deru --help)".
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

// "--name ARGUMENTS", or "-h, --name" for an option with a letter.
std::string usage_of(const CommandLineEntry& e) {
    std::string text;
    // For example, help gives "-h, --help" and send gives "--send PEER TEXT".
    if (e.short_name) text.append("-").append(1, e.short_name).append(", ");
    text.append("--").append(e.name);
    if (e.arguments[0]) text.append(" ").append(e.arguments);
    return text;
}

// One --help line per entry: its usage, then its summary from column kSummaryColumn, wrapped
// at word boundaries so that no line runs past kHelpWidth.
constexpr size_t kSummaryColumn = 29;
constexpr size_t kHelpWidth = 99;
void append_help_line(const CommandLineEntry& e, std::string* text) {
    std::string line = "  " + usage_of(e);
    // The usage is padded with spaces up to column 29; a usage already that long or longer just
    // gets one space before the summary.
    line.resize(line.size() < kSummaryColumn ? kSummaryColumn : line.size() + 1, ' ');
    const char* word = e.summary;
    bool first = true;
    while (*word) {
        const char* end = strchr(word, ' ');
        if (!end) end = word + strlen(word);
        const size_t length = static_cast<size_t>(end - word);
        // The first word of a line is always placed, even when it alone passes the width, so a
        // very long word cannot stall the loop; continuation lines begin with 29 spaces.
        if (!first && line.size() + 1 + length > kHelpWidth) {
            text->append(line).append("\n");
            line.assign(kSummaryColumn, ' ');
            first = true;
        }
        if (!first) line.push_back(' ');
        line.append(word, length);
        first = false;
        // Steps past the space; two spaces in a row give an empty word, which adds one space to
        // the line.
        word = *end ? end + 1 : end;
    }
    text->append(line).append("\n");
}

// text for roff: every '-' a minus sign and '\' escaped, so that no character starts a request
// or an escape.
std::string roff_text(const char* text) {
    std::string out;
    // Each '-' becomes \- and each backslash becomes \e, so a dash prints as a minus and no
    // backslash starts an escape.
    for (const char* p = text; *p; ++p) {
        if (*p == '-')
            out += "\\-";
        else if (*p == '\\')
            out += "\\e";
        else
            out.push_back(*p);
    }
    // A leading '.' or apostrophe would make roff read the line as a request; the zero-width \& in
    // front keeps it as text.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
    return out;
}

// One tagged paragraph: the names in bold, the arguments in italics, then the manual text.
void append_manual_entry(const CommandLineEntry& e, std::string* page) {
    // .TP starts a tagged paragraph: the next line is the tag, and the line after it is the
    // indented body.
    page->append(".TP\n");
    const std::string name = roff_text((std::string("--") + e.name).c_str());
    // .BR alternates bold and roman, giving a bold "-h", a roman ", " and a bold "--help". .BI
    // alternates bold and italic, so the bold name is followed by the italic arguments, and the
    // leading space inside the quotes separates them.
    if (e.short_name)
        page->append(".BR \\-").append(1, e.short_name).append(" \", \" ").append(name);
    else if (e.arguments[0])
        page->append(".BI ")
            .append(name)
            .append(" \" ")
            .append(roff_text(e.arguments))
            .append("\"");
    else
        page->append(".B ").append(name);
    // An empty manual text falls back to the summary.
    page->append("\n").append(roff_text(e.manual[0] ? e.manual : e.summary)).append("\n");
}

// Replaces the line marker of page with the entries' paragraphs; false when it is missing.
bool fill_marker(std::string* page, const char* marker, std::span<const CommandLineEntry> entries) {
    const std::string line = std::string(marker) + "\n";
    size_t at = page->find(line);
    // The first occurrence of the marker followed by a newline must begin a line, either at the
    // start of the page or after a newline; otherwise the result is false.
    if (at == std::string::npos || (at > 0 && (*page)[at - 1] != '\n')) return false;
    std::string paragraphs;
    for (const CommandLineEntry& e : entries) append_manual_entry(e, &paragraphs);
    // Only that marker line is replaced; each paragraph ends in a newline, so the template's next
    // line stays separate.
    page->replace(at, line.size(), paragraphs);
    return true;
}

}  // namespace

std::span<const CommandLineEntry> program_options() {
    // The first kOptionCount entries, four of them, are the options; client_commands returns the
    // rest.
    return std::span<const CommandLineEntry>(kEntries).first(kOptionCount);
}

std::span<const CommandLineEntry> client_commands() {
    return std::span<const CommandLineEntry>(kEntries).subspan(kOptionCount);
}

Options options_parse(int argc, char** argv) {
    std::vector<option> longs;
    std::string letters = "+";  // "+": stop at the first argument that is no option
    for (size_t i = 0; i < kEntryCount; ++i) {
        // Every entry, commands included, becomes a long option without a value, and its value_of
        // result lets the switch below find it again through index_of.
        longs.push_back({kEntries[i].name, no_argument, nullptr, value_of(i)});
        if (kEntries[i].short_name) letters.push_back(kEntries[i].short_name);
    }
    // getopt_long needs an entry of nulls and zeros to mark the end of the array.
    longs.push_back({nullptr, 0, nullptr, 0});

    Options o;
    // --help or --version, when one was given: it wins over the start switches, but the rest of
    // the line must still be valid ("--version extra" is a mistake, not a request for the version).
    Invocation print = Invocation::kStart;
    optind = 0;  // glibc: start over (and read argv[1] first) on every call
    opterr = 0;  // the one-line messages below replace getopt's own
    for (;;) {
        // The argument getopt_long reads next: in "+" mode argv is never reordered, and a long
        // option is always a whole argument.
        const int at = optind == 0 ? 1 : optind;
        int index = -1;
        int c = getopt_long(argc, argv, letters.c_str(), longs.data(), &index);
        if (c == -1) break;
        // Long or short is judged from the argument text, because a '?' alone does not tell a
        // failed "--x" from a failed "-x".
        const bool is_long = strncmp(argv[at], "--", 2) == 0;
        if (c == '?') {
            // getopt_long reports the unknown letter in optopt; for example, "-q" gives "unknown
            // option '-q'".
            if (!is_long) return bad_usage("unknown option '-", std::string(1, char(optopt)), "'");
            std::string name = option_name(argv[at]);
            // Every entry takes no_argument, so a '?' on a known whole name comes from an attached
            // value; for example, "--tray=1" gives "option '--tray' takes no value".
            for (const option& known : longs)
                if (known.name && name == std::string("--") + known.name)
                    return bad_usage("option '", name, "' takes no value");
            return bad_usage("unknown option '", name, "'");
        }
        // getopt_long also takes an unambiguous prefix of a name; here only the whole name does.
        if (is_long && (index < 0 || strcmp(argv[at] + 2, longs[size_t(index)].name) != 0))
            return bad_usage("unknown option '", option_name(argv[at]), "'");
        const size_t entry = index_of(c);
        switch (entry) {
            case kHelp:
                // Only the first of --help and --version is kept, so "--version --help" prints the
                // version.
                if (print == Invocation::kStart) print = Invocation::kHelp;
                break;
            case kVersion:
                if (print == Invocation::kStart) print = Invocation::kVersion;
                break;
            case kTray:
                o.tray = true;
                break;
            case kTestCamera:
                o.test_camera = true;
                break;
            default:
                // An index past the table is refused rather than read.
                if (entry >= kEntryCount) return bad_usage("unknown option '", argv[at], "'");
                // A command must be argv[1]: "--tray --status" is refused with "'--status' must
                // come first".
                if (at != 1) return bad_usage("'", argv[at], "' must come first");
                o.what = Invocation::kCommand;
                o.command.emplace_back(kEntries[entry].name);
                // Everything after the command is passed on unparsed, so "--send PEER --tray"
                // sends the text "--tray".
                for (int i = at + 1; i < argc; ++i) o.command.emplace_back(argv[i]);
                return o;
        }
    }
    // With "+" parsing stops at the first non-option, and optind points at it; for example,
    // "orlix-deru extra" gives "unexpected argument 'extra'".
    if (optind < argc) return bad_usage("unexpected argument '", argv[optind], "'");
    if (print != Invocation::kStart) {
        // A print request replaces the whole result, so --tray and --test-camera given alongside
        // it are dropped.
        o = Options{};
        o.what = print;
    }
    return o;
}

std::string options_help() {
    std::string text =
        "Usage: orlix-deru [--tray] [--test-camera]\n"
        "       orlix-deru --COMMAND [ARGUMENT...]\n"
        "A messenger for one local network that needs no server.\n"
        "\n"
        "Options:\n";
    // Options and commands are listed in table order under their own headings, each through the
    // same line wrapping.
    for (const CommandLineEntry& e : program_options()) append_help_line(e, &text);
    text +=
        "\n"
        "Commands to the running client (each prints JSON, one object per line, and exits 0,\n"
        "or prints \"error: REASON\" and exits 1):\n";
    for (const CommandLineEntry& e : client_commands()) append_help_line(e, &text);
    text += "\nPEER is a full contact id or a unique prefix of at least 8 characters.\n";
    return text;
}

std::string options_version() {
    return std::string(kProductName) + " " + kVersionText + "\n";
}

bool options_manual_page(const std::string& page_template, std::string* out) {
    *out = page_template;
    // Both markers are required; the options marker is filled first, and when it is missing the &&
    // leaves the commands marker unfilled.
    return fill_marker(out, ".\\\" options-table", program_options()) &&
           fill_marker(out, ".\\\" commands-table", client_commands());
}
