/*
 * Registers the seven peer commands of the command socket with their handlers. Each handler
 * returns false at once when command_takes rejects its arguments, and otherwise passes them to the
 * matching command_ function, which writes the answer into out. Send and add-ip wrap that call in
 * a lambda given to run_window_command. Block, unblock and remove call their command_ functions
 * directly, with block and unblock sharing set_blocked.
 */
#include "app/peer_commands.h"

#include <string>
#include <vector>

#include "app/commands.h"
#include "platform/command_socket.h"
#include "protocol/control.h"

namespace {

using Args = std::vector<std::string>;

bool on_contacts(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_contacts(out);
}

bool on_messages(const Args& args, std::string* out) {
    // The && reads args[1] only after command_takes has accepted the arguments, so a list that is
    // too short is never indexed.
    return command_takes(args, 1, " PEER", out) && command_messages(args[1].c_str(), out);
}

bool on_send(const Args& args, std::string* out) {
    if (!command_takes(args, 2, " PEER TEXT", out)) return false;
    // The lambda holds its own copies of peer and text, so it does not depend on args still
    // existing when run_window_command calls it.
    std::string peer = args[1], text = args[2];
    return run_window_command(
        [peer, text](std::string* o) { return command_send(peer.c_str(), text.c_str(), o); }, out);
}

bool on_add_ip(const Args& args, std::string* out) {
    if (!command_takes(args, 1, " ADDRESS", out)) return false;
    std::string address = args[1];
    return run_window_command(
        [address](std::string* o) { return command_add_ip(address.c_str(), o); }, out);
}

// Block, unblock and remove run on the command's own thread: the store makes each change in one
// locked step, and the file is written there, so the window never waits for the disk.
bool set_blocked(const Args& args, bool blocked, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_block(args[1].c_str(), blocked, out);
}

bool on_block(const Args& args, std::string* out) {
    return set_blocked(args, true, out);
}
bool on_unblock(const Args& args, std::string* out) {
    return set_blocked(args, false, out);
}

bool on_remove(const Args& args, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_remove(args[1].c_str(), out);
}

}  // namespace

void peer_commands_install() {
    // Contacts and messages answer an empty result through EmptyAnswer::kNoEntries; the other
    // commands keep the default.
    command_register("contacts", on_contacts, EmptyAnswer::kNoEntries);
    command_register("messages", on_messages, EmptyAnswer::kNoEntries);
    command_register("send", on_send);
    command_register("add-ip", on_add_ip);
    command_register("block", on_block);
    command_register("unblock", on_unblock);
    command_register("remove", on_remove);
}
