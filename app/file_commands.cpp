#include "app/file_commands.h"

#include <string>
#include <vector>

#include "files/file_commands.h"
#include "platform/command_socket.h"

namespace {

using Args = std::vector<std::string>;

// None of these needs the main thread: staging and downloads run on workers, and the photo
// change touches only files and the locked state, as the settings window's own calls do.
bool on_send_file(const Args& args, std::string* out) {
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
    command_register("send-file", on_send_file);
    command_register("download", on_download);
    command_register("set-photo", on_set_photo);
    command_register("remove-photo", on_remove_photo);
}
