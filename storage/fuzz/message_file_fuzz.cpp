// Feeds arbitrary bytes to the message-file parser used at start-up, and checks that whatever it
// accepts can only name a file of the messages folder and only points inside the data folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util.h"
#include "storage/message_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMessageFileLimit) return 0;
    std::vector<char> bytes(data, data + size);
    bytes.push_back('\0');
    MessageRecord* r = message_parse_file(bytes.data(), "/data");
    if (!r) return 0;
    if (!is_guid_text(r->id) || !is_hex_id(r->peer, 64) || !r->text || r->busy) abort();
    if (r->path[0] &&
        (strncmp(r->path, "/data/", 6) != 0 || strstr(r->path, "/../") || strstr(r->path, "//"))) {
        abort();
    }
    if (strlen(r->text) >= kMessageTextCap || utf16_length(r->filename) > 179) abort();
    message_free(r);
    return 0;
}
