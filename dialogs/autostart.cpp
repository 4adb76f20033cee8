/*
 * Manages the XDG autostart entry that starts this program with "--tray" at sign-in. The entry
 * path comes from XDG_CONFIG_HOME or the home folder, and the program named in it comes from
 * /proc/self/exe, resolved to a file that still exists. Writing quotes the program path by the
 * Exec rules and then applies string escapes; reading undoes those two layers in reverse order.
 * autostart_is_enabled reads the entry back and compares its first Exec argument with the program,
 * so the file on disk is the only state.
 */
#include "dialogs/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/io.h"
#include "core/limits.h"
#include "core/util.h"
#include "storage/files.h"

namespace {

// An entry is a few lines; anything larger is not ours.
constexpr size_t kEntryMaxBytes = 65536;

bool is_space(char c) {
    return c == ' ' || c == '\t';
}

// The string escapes of a desktop entry value: "\s", "\n", "\t", "\r" and "\\". Any other
// backslash stays as it is, for the quoting rules of Exec to read.
std::string unescape_string(const std::string& value) {
    // A backslash as the last character has nothing to escape and is copied as it is.
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            // "\$" stays "\$" here, so that autostart_exec_program can undo the quoting of the
            // Exec key afterwards.
            default:
                out += value[i];
                continue;  // keep the backslash, read the next normally
        }
        ++i;
    }
    return out;
}

// The value of key in group "Desktop Entry" of an entry's text; false when absent.
bool entry_value(const std::string& text, const char* key, std::string* value) {
    // Only keys under "[Desktop Entry]" count; any other group header turns matching off until
    // that header appears again.
    bool in_main_group = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // Strips the CR of CRLF line ends so that values compare equal.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        size_t key_end = eq;
        while (key_end > 0 && is_space(line[key_end - 1])) --key_end;
        // The key must match exactly after trimming spaces before '=': "Exec[de]" has key_end 8
        // and does not match "Exec". The first match wins.
        if (line.compare(0, key_end, key) != 0 || std::strlen(key) != key_end) continue;
        size_t start = eq + 1;
        while (start < line.size() && is_space(line[start])) ++start;
        *value = line.substr(start);
        return true;
    }
    return false;
}

}  // namespace

bool autostart_entry_path(char* out, size_t cap) {
    char base[kPathCap];
    const char* config = std::getenv("XDG_CONFIG_HOME");
    bool ok;
    // A relative XDG_CONFIG_HOME is ignored and the home folder is used instead.
    if (config && config[0] == '/') {
        ok = format_text(base, sizeof base, "%s/autostart", config);
    } else {
        char home[kPathCap];
        ok = home_folder(home, sizeof home) &&
             format_text(base, sizeof base, "%s/.config/autostart", home);
    }
    if (!ok || !join_path(out, cap, base, kAutostartFileName)) {
        if (cap) out[0] = '\0';
        return false;
    }
    return true;
}

bool autostart_program_path(char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    char target[kPathCap];
    // readlink does not terminate its output, so one byte is left for the NUL.
    ssize_t n = readlink("/proc/self/exe", target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return autostart_installed_path(target, out, cap);
}

bool autostart_installed_path(const char* exe_target, char* out, size_t cap) {
    if (cap == 0) return false;
    out[0] = '\0';
    // Only an absolute path to a regular, executable file is accepted.
    auto is_program = [](const std::string& path) {
        struct stat st {};
        return !path.empty() && path[0] == '/' && stat(path.c_str(), &st) == 0 &&
               S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
    };
    auto take = [out, cap](const std::string& path) {
        // A path that does not fit is refused rather than cut.
        if (path.size() >= cap) return false;
        copy_text(out, cap, path.c_str());
        return true;
    };
    std::string path = exe_target ? exe_target : "";
    if (is_program(path)) return take(path);
    static const std::string kDeleted = " (deleted)";
    // "/usr/bin/orlix (deleted)" is tried again as "/usr/bin/orlix".
    if (path.size() > kDeleted.size() &&
        path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
        if (is_program(path)) return take(path);
    }
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const char* search = std::getenv("PATH");
    if (name.empty() || !search) return false;
    const std::string folders = search;
    // at runs up to size() inclusive, so the last folder is also tried.
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        const std::string folder = folders.substr(at, end - at);
        // Only the bare name is returned, leaving the desktop to search PATH itself.
        if (is_program(folder + "/" + name)) return take(name);
        at = end + 1;
    }
    return false;
}

bool autostart_exec_value(const char* program, std::string* out) {
    out->clear();
    if (!program || !program[0] || !is_valid_utf8(program)) return false;
    // The argument, quoted by the rules of the Exec key.
    std::string quoted = "\"";
    for (const char* p = program; *p; ++p) {
        // With program /opt/a$b, quoted becomes "/opt/a\$b" --tray and is stored as "/opt/a\\$b"
        // --tray after the string escapes below; "50%" becomes "50%%".
        if (*p == '"' || *p == '`' || *p == '$' || *p == '\\') quoted += '\\';
        quoted += *p;
        if (*p == '%') quoted += '%';  // a literal percent sign, not a field code
    }
    quoted += "\" --tray";
    // Then the escapes of every string value, which a reader undoes first.
    for (char c : quoted) {
        switch (c) {
            case '\\':
                *out += "\\\\";
                break;
            case '\n':
                *out += "\\n";
                break;
            case '\t':
                *out += "\\t";
                break;
            case '\r':
                *out += "\\r";
                break;
            default:
                *out += c;
        }
    }
    return true;
}

bool autostart_exec_program(const std::string& value, std::string* program) {
    program->clear();
    // String escapes come off first and the Exec quoting second, the reverse of
    // autostart_exec_value: "/opt/a\\$b" --tray gives the argument /opt/a$b.
    const std::string text = unescape_string(value);
    size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i == text.size()) return false;
    std::string arg;
    bool quoted = false;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < text.size() &&
                       std::strchr("\"`$\\", text[i + 1]) != nullptr) {
                arg += text[++i];
            } else {
                arg += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (is_space(c) || c == '\n') {
            break;
        } else {
            arg += c;
        }
    }
    if (quoted) return false;
    // "%%" is a percent sign; a field code in the program's name would be meaningless.
    for (size_t k = 0; k < arg.size(); ++k) {
        if (arg[k] != '%') {
            *program += arg[k];
            continue;
        }
        // A lone '%' or a field code such as %f makes the value unusable.
        if (k + 1 == arg.size() || arg[k + 1] != '%') {
            program->clear();
            return false;
        }
        *program += '%';
        ++k;
    }
    return !program->empty();
}

bool autostart_is_enabled(const char* program) {
    char path[kPathCap];
    if (!program || !autostart_entry_path(path, sizeof path)) return false;
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    // The read is capped at kEntryMaxBytes.
    if (!read_file_all(path, kEntryMaxBytes, &bytes, &length)) return false;
    const std::string text(bytes.get(), length);
    std::string value;
    // Hidden=true marks the entry as disabled.
    if (entry_value(text, "Hidden", &value) && value == "true") return false;
    std::string started;
    return entry_value(text, "Exec", &value) && autostart_exec_program(value, &started) &&
           started == program;
}

bool autostart_set(const char* program, bool enable) {
    char path[kPathCap];
    if (!autostart_entry_path(path, sizeof path)) return false;
    // A missing entry counts as already disabled.
    if (!enable) return unlink(path) == 0 || errno == ENOENT;

    std::string exec;
    if (!autostart_exec_value(program, &exec)) return false;
    char folder[kPathCap];
    copy_text(folder, sizeof folder, path);
    *std::strrchr(folder, '/') = '\0';
    if (!make_folders(folder)) return false;
    std::string text = "[Desktop Entry]\nType=Application\nName=";
    text += kProductName;
    text += "\nExec=" + exec + "\nTerminal=false\n";
    // Writes the whole entry at once, so a reader never sees half a file.
    return write_file_atomic(path, text.data(), text.size());
}
