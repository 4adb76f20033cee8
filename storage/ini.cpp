/*
 * Holds the settings file as a vector of raw lines, with no other state. parse and load split
 * bytes into lines; find, get_text and get_uint scan those lines through classify. set rewrites or
 * inserts exactly one line, and text and save join the lines back with LF. Lines that set does not
 * touch keep their bytes, including the CR of a CRLF line.
 */
#include "storage/ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/util.h"
#include "storage/files.h"

namespace {

// The CR counts as a blank so that the CR left on a CRLF line is trimmed away when the line is
// classified.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// [begin, end) trimmed of blanks.
void trim(const char*& b, const char*& e) {
    while (b < e && is_blank(*b)) ++b;
    while (e > b && is_blank(e[-1])) --e;
}

// Folds ASCII letters only, and lengths must match exactly: "Net" matches "net" but not "net ",
// and bytes above 127 compare as they are.
bool same_name(const char* b, const char* e, const char* name) {
    size_t n = strlen(name);
    if (static_cast<size_t>(e - b) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        char x = b[i], y = name[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Classifies one line. A section line gives its trimmed name; a key line its trimmed key and
// value. Comment lines (";") and anything else are neither.
enum class LineKind { kOther, kSection, kKey };

// The name pointers are set for sections and keys, the value pointers only for keys. All of them
// point into line. Text after ']' is ignored, so "[a] x" is section "a".
LineKind classify(const std::string& line, const char** nb, const char** ne, const char** vb,
                  const char** ve) {
    const char* b = line.data();
    const char* e = b + line.size();
    trim(b, e);
    if (b == e || *b == ';') return LineKind::kOther;
    if (*b == '[') {
        const char* close = static_cast<const char*>(memchr(b, ']', static_cast<size_t>(e - b)));
        if (!close) return LineKind::kOther;
        *nb = b + 1;
        *ne = close;
        trim(*nb, *ne);
        return LineKind::kSection;
    }
    const char* eq = static_cast<const char*>(memchr(b, '=', static_cast<size_t>(e - b)));
    if (!eq) return LineKind::kOther;
    *nb = b;
    *ne = eq;
    trim(*nb, *ne);
    *vb = eq + 1;
    *ve = e;
    trim(*vb, *ve);
    return LineKind::kKey;
}

// Lets set write only names that classify reads back unchanged: no '=', brackets or line breaks,
// no leading ';' (it would make a comment), and no blank at either end (trim would drop it).
bool plain_name(const char* name) {
    if (!name || !*name) return false;
    for (const char* p = name; *p; ++p) {
        if (*p == '\n' || *p == '\r' || *p == '=' || *p == '[' || *p == ']') return false;
    }
    return !is_blank(name[0]) && !is_blank(name[strlen(name) - 1]) && name[0] != ';';
}

}  // namespace

// Unsigned arithmetic wraps, so "4294967296" reads as 0.
uint32_t ini_parse_uint(const char* value) {
    const char* p = value;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    uint32_t v = 0;
    while (*p >= '0' && *p <= '9') v = v * 10u + static_cast<uint32_t>(*p++ - '0');
    return negative ? 0u - v : v;
}

void IniFile::parse(const char* text, size_t length) {
    lines_.clear();
    const char* p = text;
    const char* end = text + length;
    // The byte-order mark is skipped only at the very start.
    if (length >= 3 && memcmp(p, "\xEF\xBB\xBF", 3) == 0) p += 3;
    while (p < end) {
        const char* nl = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        // A final LF ends the loop without an empty last line, so "a\n" becomes ["a"] and text()
        // writes "a\n" again. Empty input gives no lines.
        lines_.emplace_back(p, static_cast<size_t>(stop - p));
        p = nl ? nl + 1 : end;
    }
}

bool IniFile::load(const char* path) {
    lines_.clear();
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    if (read_file_all(path, kIniLimit, &buf, &len)) {
        parse(buf.get(), len);
        return true;
    }
    // Clearing lines_ first leaves a failed load with an empty document. The result is true only
    // when access confirms the file does not exist.
    return access(path, F_OK) != 0 && errno == ENOENT;
}

bool IniFile::find(const char* section, const char* key, std::string* value) const {
    bool in_section = false;
    for (const std::string& line : lines_) {
        const char *nb, *ne, *vb, *ve;
        switch (classify(line, &nb, &ne, &vb, &ve)) {
            case LineKind::kSection:
                in_section = same_name(nb, ne, section);
                break;
            case LineKind::kKey:
                if (in_section && same_name(nb, ne, key)) {
                    // Strips only one pair of matching quotes: "'x'" gives x, a mixed pair stays,
                    // and a lone quote character stays as it is.
                    if (ve - vb >= 2 && (*vb == '"' || *vb == '\'') && ve[-1] == *vb) ++vb, --ve;
                    value->assign(vb, static_cast<size_t>(ve - vb));
                    return true;
                }
                break;
            case LineKind::kOther:
                break;
        }
    }
    return false;
}

bool IniFile::get_text(const char* section, const char* key, const char* def, char* out,
                       size_t cap) const {
    // With cap 0 there is no room even for the NUL, so out is left untouched.
    if (cap == 0) return false;
    std::string v;
    const char* src = find(section, key, &v) ? v.c_str() : (def ? def : "");
    // With cap 4, "abc" fits and "abcd" does not.
    if (strlen(src) >= cap) {
        out[0] = '\0';
        return false;
    }
    copy_text(out, cap, src);
    return true;
}

uint32_t IniFile::get_uint(const char* section, const char* key, uint32_t def) const {
    std::string v;
    if (!find(section, key, &v) || v.empty()) return def;
    return ini_parse_uint(v.c_str());
}

bool IniFile::set(const char* section, const char* key, const char* value) {
    if (!plain_name(section) || !plain_name(key) || !value) return false;
    if (strchr(value, '\n') || strchr(value, '\r')) return false;
    std::string line = std::string(key) + "=" + value;
    bool in_section = false;
    size_t insert_at = 0;  // after the last key line (or the header) of the section
    bool have_section = false;
    for (size_t i = 0; i < lines_.size(); ++i) {
        const char *nb, *ne, *vb, *ve;
        LineKind kind = classify(lines_[i], &nb, &ne, &vb, &ve);
        if (kind == LineKind::kSection) {
            // Only the first matching section is edited, which matches find's first-match rule;
            // later copies of the section are ignored.
            if (have_section && in_section) break;  // the first matching section has ended
            in_section = same_name(nb, ne, section);
            if (in_section) {
                have_section = true;
                insert_at = i + 1;
            }
            continue;
        }
        if (!in_section) continue;
        if (kind == LineKind::kKey) {
            if (same_name(nb, ne, key)) {
                // The key keeps its spelling; only the value changes.
                lines_[i] = std::string(nb, static_cast<size_t>(ne - nb)) + "=" + value;
                return true;
            }
            // A new key goes right after the last key line, so blank or comment lines at the end
            // of the section stay after it.
            insert_at = i + 1;
        }
    }
    if (have_section) {
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), line);
        return true;
    }
    lines_.push_back(std::string("[") + section + "]");
    lines_.push_back(line);
    return true;
}

std::string IniFile::text() const {
    std::string out;
    for (const std::string& line : lines_) {
        out += line;
        out += '\n';
    }
    return out;
}

bool IniFile::save(const char* path) const {
    std::string bytes = text();
    return write_file_atomic(path, bytes.data(), bytes.size());
}
