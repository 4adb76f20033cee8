#include "app/peer_commands.h"

#include <string>
#include <vector>

#include "platform/command_socket.h"
#include "protocol/control.h"
#include "ui/ui_call.h"

namespace {

constexpr uint32_t kUiWaitMs = 5000;

using Args = std::vector<std::string>;

bool takes(const Args& args, size_t count, const char* usage, std::string* out) {
    if (args.size() == count + 1) return true;
    *out = "usage: --" + args[0] + usage;
    return false;
}

// Runs a command on the main thread, where the window makes the same changes, and passes its
// result back (the first character of the carried text says whether it succeeded). A command the
// window did not take in time is cancelled, never done later, so the user may simply retry it.
template <typename Fn>
bool on_main_thread(Fn fn, std::string* out) {
    std::string result;
    bool ran = ui_call(
        [fn] {
            std::string text;
            bool ok = fn(&text);
            return (ok ? "+" : "-") + text;
        },
        kUiWaitMs, &result);
    if (!ran || result.empty()) {
        *out = "the window does not respond";
        return false;
    }
    *out = result.substr(1);
    return result[0] == '+';
}

bool on_contacts(const Args& args, std::string* out) {
    return takes(args, 0, "", out) && command_contacts(out);
}

bool on_messages(const Args& args, std::string* out) {
    return takes(args, 1, " PEER", out) && command_messages(args[1].c_str(), out);
}

bool on_send(const Args& args, std::string* out) {
    if (!takes(args, 2, " PEER TEXT", out)) return false;
    std::string peer = args[1], text = args[2];
    return on_main_thread(
        [peer, text](std::string* o) { return command_send(peer.c_str(), text.c_str(), o); }, out);
}

bool on_add_ip(const Args& args, std::string* out) {
    if (!takes(args, 1, " ADDRESS", out)) return false;
    std::string address = args[1];
    return on_main_thread([address](std::string* o) { return command_add_ip(address.c_str(), o); },
                          out);
}

// Block, unblock and remove run on the command's own thread: the store makes each change in one
// locked step, and the file is written there, so the window never waits for the disk.
bool set_blocked(const Args& args, bool blocked, std::string* out) {
    return takes(args, 1, " PEER", out) && command_block(args[1].c_str(), blocked, out);
}

bool on_block(const Args& args, std::string* out) {
    return set_blocked(args, true, out);
}
bool on_unblock(const Args& args, std::string* out) {
    return set_blocked(args, false, out);
}

bool on_remove(const Args& args, std::string* out) {
    return takes(args, 1, " PEER", out) && command_remove(args[1].c_str(), out);
}

}  // namespace

void peer_commands_install() {
    command_register("contacts", on_contacts);
    command_register("messages", on_messages);
    command_register("send", on_send);
    command_register("add-ip", on_add_ip);
    command_register("block", on_block);
    command_register("unblock", on_unblock);
    command_register("remove", on_remove);
}
