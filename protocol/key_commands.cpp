/*
 * Registers the verify and mark-verified commands of the command socket. Each handler checks its
 * argument count, resolves PEER to a full contact id, then reads or updates that contact's key
 * state and appends a JSON answer to out, or sets out to a failure reason.
 */
#include "protocol/key_commands.h"

#include <cstring>
#include <vector>

#include "core/json.h"
#include "platform/command_socket.h"
#include "protocol/control.h"
#include "storage/contact_keys.h"

namespace {

using Args = std::vector<std::string>;

// args[1] is read only after command_takes returns true, because && stops at the first false
// operand.
bool on_verify(const Args& args, std::string* out) {
    return command_takes(args, 1, " PEER", out) && command_verify(args[1].c_str(), out);
}

bool on_mark_verified(const Args& args, std::string* out) {
    return command_takes(args, 2, " PEER on|off", out) &&
           command_mark_verified(args[1].c_str(), args[2].c_str(), out);
}

}  // namespace

bool command_verify(const char* peer, std::string* out) {
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return command_fail(out, error.c_str());
    char code[kKeyCodeCap];
    if (!contact_verification_code(id, code, sizeof code)) {
        return command_fail(out, "no identity: networking did not start");
    }
    const bool verified = contact_key_state(id).verified;
    if (!json_object_begin(out) || !json_member_string(out, "id", id) ||
        !json_member_string(out, "code", code) || !json_member_bool(out, "verified", verified) ||
        !json_object_end(out)) {
        return command_fail(out, "out of memory");
    }
    return true;
}

bool command_mark_verified(const char* peer, const char* on_off, std::string* out) {
    // Anything other than exactly "on" or "off", null included, fails with the usage text before
    // the peer is resolved.
    const bool on = on_off && strcmp(on_off, "on") == 0;
    if (!on && !(on_off && strcmp(on_off, "off") == 0))
        return command_fail(out, "usage: --mark-verified PEER on|off");
    char id[65];
    std::string error;
    if (!resolve_peer(peer, id, &error)) return command_fail(out, error.c_str());
    // The contact may have been removed since it was resolved.
    if (!contact_set_verified(id, on)) return command_fail(out, "no such contact");
    // If appending the ok answer fails, command_fail turns out into the memory reason instead.
    return command_answer_ok(out) || command_fail(out, "out of memory");
}

void key_commands_install() {
    command_register("verify", on_verify);
    command_register("mark-verified", on_mark_verified);
}
