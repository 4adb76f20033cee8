/*
 * Binds the call command names of the command socket to handlers that check the argument count and
 * then pass the arguments to the call operations. Each handler gets the split request with the
 * command name first. It returns the operation's result, and out holds either the operation's
 * answer or a usage text.
 */
#include "app/call_commands.h"

#include <string>
#include <vector>

#include "calls/call_commands.h"
#include "platform/command_socket.h"

namespace {

using Args = std::vector<std::string>;

// args[0] is the command name, so count arguments means count + 1 entries; for example, call with
// one argument sets out to "usage: --call PEER KIND".
bool takes(const Args& args, size_t count, const char* usage, std::string* out) {
    if (args.size() == count + 1) return true;
    *out = "usage: --" + args[0] + usage;
    return false;
}

// None of these needs the main thread: the call operations change the locked state, post their
// texts as events and leave all network work to workers, as they do for the call window.
bool on_call(const Args& args, std::string* out) {
    // The && order runs the operation only after the count check passed, so args[1] and args[2]
    // exist when they are read.
    return takes(args, 2, " PEER KIND", out) && command_call(args[1].c_str(), args[2].c_str(), out);
}

bool on_answer(const Args& args, std::string* out) {
    return takes(args, 0, "", out) && command_answer(out);
}

bool on_hangup(const Args& args, std::string* out) {
    return takes(args, 0, "", out) && command_hangup(out);
}

bool on_call_status(const Args& args, std::string* out) {
    return takes(args, 0, "", out) && command_call_status(out);
}

bool on_mute_mic(const Args& args, std::string* out) {
    // command_mute's first argument picks the speaker when true and the microphone when false.
    return takes(args, 1, " on|off", out) && command_mute(false, args[1].c_str(), out);
}

bool on_mute_speaker(const Args& args, std::string* out) {
    return takes(args, 1, " on|off", out) && command_mute(true, args[1].c_str(), out);
}

bool on_control(const Args& args, std::string* out) {
    // No count check here: every argument after the name goes to command_control, which handles
    // the ACTION forms itself.
    return command_control(Args(args.begin() + 1, args.end()), out);
}

bool on_remote_pixel(const Args& args, std::string* out) {
    return takes(args, 2, " X Y", out) &&
           command_remote_pixel(args[1].c_str(), args[2].c_str(), out);
}

}  // namespace

void call_commands_install() {
    command_register("call", on_call);
    command_register("answer", on_answer);
    command_register("hangup", on_hangup);
    command_register("call-status", on_call_status);
    command_register("mute-mic", on_mute_mic);
    command_register("mute-speaker", on_mute_speaker);
    command_register("control", on_control);
    command_register("remote-pixel", on_remote_pixel);
}
