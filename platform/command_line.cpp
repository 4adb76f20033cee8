/*
 * Encodes and decodes the one-line request format and builds the error line.
 * command_format_request writes the name bare and each argument as a JSON string literal.
 * command_parse_request splits on spaces and tabs, decodes quoted tokens with json_decode_string
 * and copies bare tokens byte by byte, then checks every token and the command name.
 * command_error_line flattens any reason onto one line, so a failed reply is a single line.
 */
#include "platform/command_socket.h"

#include <cstring>

#include "core/json.h"
#include "core/util.h"

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

bool command_name_valid(const std::string& name) {
    // kCommandNameMax leaves room for the NUL of the server's fixed name field, so names run from
    // 1 to 31 bytes.
    if (name.empty() || name.size() >= kCommandNameMax) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

std::string command_error_line(std::string reason) {
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string line = "error: ";
    for (char c : reason) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    // A reason made only of line breaks, such as "\n", is empty by now and reads "error:
    // failed\n".
    if (reason.empty()) line.append("failed");
    line.push_back('\n');
    return line;
}

std::string command_format_request(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            line = argv[0];
            continue;
        }
        line.push_back(' ');
        json_append_quoted(&line, argv[i].c_str());
    }
    line.push_back('\n');
    return line;
}

bool command_parse_request(const char* line, size_t length, std::vector<std::string>* argv,
                           std::string* error) {
    argv->clear();
    // At most one '\n' and then one '\r' are stripped, so "cmd\r\n" parses like "cmd".
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
    // The limit is tested after stripping. A line of exactly kCommandLineMax bytes with its '\n'
    // leaves kCommandLineMax - 1 and passes.
    if (length >= kCommandLineMax) {
        *error = "request too long";
        return false;
    }
    const char* p = line;
    const char* end = line + length;
    while (p < end) {
        if (*p == ' ' || *p == '\t') {
            ++p;
            continue;
        }
        // The name plus kCommandArgsMax arguments are allowed; the check fires only when an 18th
        // token begins.
        if (argv->size() == kCommandArgsMax + 1) {
            *error = "too many arguments";
            return false;
        }
        std::string token;
        if (*p == '"') {
            if (!json_decode_string(&p, end, &token)) {
                *error = "malformed request";
                return false;
            }
            // A closing quote must be followed by a blank or the end, so "a"b is refused rather
            // than split into two tokens.
            if (p < end && *p != ' ' && *p != '\t') {
                *error = "malformed request";
                return false;
            }
        } else {
            while (p < end && *p != ' ' && *p != '\t') {
                unsigned char c = static_cast<unsigned char>(*p);
                // Control bytes and quotes are refused in a bare token; bytes from 0x80 up go on
                // to the UTF-8 check.
                if (c < 0x20 || c == '"') {
                    *error = "malformed request";
                    return false;
                }
                token.push_back(*p++);
            }
        }
        // A token that holds a NUL byte is refused, because its size and strlen then differ.
        if (!is_valid_utf8(token.c_str()) || token.size() != strlen(token.c_str())) {
            *error = "malformed request";
            return false;
        }
        argv->push_back(std::move(token));
    }
    if (argv->empty()) {
        *error = "empty request";
        return false;
    }
    if (!command_name_valid((*argv)[0])) {
        argv->clear();
        *error = "malformed command name";
        return false;
    }
    return true;
}
