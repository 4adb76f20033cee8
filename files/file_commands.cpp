/*
 * Implements the file and photo commands of the command socket. Each command function validates
 * its input, calls into staging, download or photo code, and leaves either a JSON answer or a
 * short reason in out. The on_ wrappers check the argument count through command_takes before
 * calling them, and file_commands_install registers the wrappers by command name.
 */
#include "files/file_commands.h"

#include <cstring>
#include <vector>

#include "core/app_state.h"
#include "core/json.h"
#include "core/util.h"
#include "files/download.h"
#include "files/profile_photo.h"
#include "files/staging.h"
#include "platform/command_socket.h"
#include "protocol/control.h"

namespace {

// Replaces out with the reason and returns false; every failure path of the handlers goes through
// here.
bool fail(std::string* out, const char* reason) {
    *out = reason;
    return false;
}

bool absolute(const char* path) {
    // A null path counts as not absolute.
    return path && path[0] == '/';
}

// Answers {"ok":true}, with "avatar" when avatar is given.
bool answer_ok(std::string* out, const char* avatar = nullptr) {
    // Any append failing is reported as out of memory, and the partial answer is replaced by that
    // reason.
    bool ok = json_object_begin(out) && json_member_bool(out, "ok", true) &&
              (!avatar || json_member_string(out, "avatar", avatar)) && json_object_end(out);
    if (!ok) return fail(out, "out of memory");
    return true;
}

}  // namespace

bool command_send_file(const char* peer, const char* path, std::string* out) {
    char id[65];
    std::string error;
    // resolve_peer fills id with the resolved contact id, or error with why it could not.
    if (!resolve_peer(peer, id, &error)) return fail(out, error.c_str());
    if (!absolute(path)) return fail(out, "PATH must be an absolute path");
    char message_id[40];
    // stage_file hands back the new message id before the copy runs, so success here only means
    // staging started.
    if (!stage_file(id, path, message_id)) return fail(out, "could not start staging");
    if (!json_object_begin(out) || !json_member_string(out, "id", message_id) ||
        !json_object_end(out)) {
        return fail(out, "out of memory");
    }
    return true;
}

bool command_download(const char* message_id, std::string* out) {
    if (!message_id || !is_guid_text(message_id)) return fail(out, "MESSAGE-ID must be a GUID");
    MessageRecord* found = nullptr;
    int matches = 0;
    {
        AppLock g(g_app.lock);
        // Counts every received item with this id across all contacts, because the command gives
        // no peer to narrow the search.
        for (int i = 0; i < g_app.message_count; ++i) {
            MessageRecord* m = g_app.messages[i];
            if (m && !m->mine && strcmp(m->id, message_id) == 0) {
                found = m;
                ++matches;
            }
        }
        // These checks only choose a clearer reason; start_download checks kind and busy again
        // under its own lock hold.
        if (matches == 1 && strcmp(found->kind, kKindText) == 0) {
            return fail(out, "that message is not a file");
        }
        if (matches == 1 && found->busy) return fail(out, "the download is running already");
    }
    // Own items are skipped by the count, so the id of a sent file is answered as no received
    // file.
    if (matches == 0) return fail(out, "no received file with that id");
    if (matches > 1) return fail(out, "that id is used by more than one contact");
    if (!start_download(found)) return fail(out, "could not start the download");
    return answer_ok(out);
}

bool command_set_photo(const char* path, std::string* out) {
    if (!absolute(path)) return fail(out, "IMAGE-PATH must be an absolute path");
    if (!set_own_photo(path)) return fail(out, "could not use that image as the photo");
    char hash[65];
    {
        AppLock g(g_app.lock);
        // The hash is read after set_own_photo returned, so the answer carries the avatar then in
        // effect.
        copy_text(hash, sizeof hash, g_app.own_avatar);
    }
    return answer_ok(out, hash);
}

bool command_remove_photo(std::string* out) {
    remove_own_photo();
    return answer_ok(out);
}

namespace {

using Args = std::vector<std::string>;

bool on_send_file(const Args& args, std::string* out) {
    // command_takes puts a usage text in out when the count is wrong; args[0] is the command, so
    // PEER and PATH are args[1] and args[2].
    return command_takes(args, 2, " PEER PATH", out) &&
           command_send_file(args[1].c_str(), args[2].c_str(), out);
}

bool on_download(const Args& args, std::string* out) {
    return command_takes(args, 1, " MESSAGE-ID", out) && command_download(args[1].c_str(), out);
}

bool on_set_photo(const Args& args, std::string* out) {
    return command_takes(args, 1, " IMAGE-PATH", out) && command_set_photo(args[1].c_str(), out);
}

bool on_remove_photo(const Args& args, std::string* out) {
    return command_takes(args, 0, "", out) && command_remove_photo(out);
}

}  // namespace

void file_commands_install() {
    // The names registered here are the words a caller types on the command socket.
    command_register("send-file", on_send_file);
    command_register("download", on_download);
    command_register("set-photo", on_set_photo);
    command_register("remove-photo", on_remove_photo);
}
