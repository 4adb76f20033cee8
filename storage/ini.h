#pragma once
// A small reader and writer for the settings file, with the semantics of the classic profile
// (INI) files other builds of the client use: "[section]" lines and "key=value" lines, section
// and key names compared without regard to ASCII case, the first match wins, values trimmed of
// blanks and of one pair of surrounding quotes when read. Lines we do not set (other sections,
// other keys, comments) are written back byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class IniFile {
  public:
    // Replaces the document with text (lines end in LF or CRLF; a UTF-8 byte-order mark is
    // skipped).
    void parse(const char* text, size_t length);

    // Loads path. A missing file gives an empty document and true. A file that exists but cannot
    // be read (or is larger than kIniLimit) gives false and an empty document; callers must then
    // not save over it, or they would lose the sections they could not see.
    bool load(const char* path);

    // The trimmed, unquoted value of section/key, or false when the key is absent.
    bool find(const char* section, const char* key, std::string* value) const;

    // Copies the value (or def when the key is absent) into out. False, with out empty, when it
    // does not fit cap bytes with its NUL.
    bool get_text(const char* section, const char* key, const char* def, char* out,
                  size_t cap) const;

    // An integer read the way profile files are read: absent or empty gives def; otherwise an
    // optional sign and the leading decimal digits, taken modulo 2^32 (no digits: 0). A negative
    // number therefore reads as a large unsigned value ("-1" is 4294967295).
    uint32_t get_uint(const char* section, const char* key, uint32_t def) const;

    // Sets section/key to value: the first existing line of that key is replaced; otherwise the
    // line is added at the end of the section, or a new section is added at the end. Refuses a
    // value with a line break (it would add lines to the file), or a name that is not a plain
    // one-line name.
    bool set(const char* section, const char* key, const char* value);

    // The document as file bytes.
    std::string text() const;

    // Writes the document to path with write_file_atomic.
    bool save(const char* path) const;

    static constexpr size_t kIniLimit = 1024 * 1024;

  private:
    std::vector<std::string> lines_;  // without their LF (a CR before it is kept)
};

// The integer rule of get_uint applied to one value text (exposed for tests).
uint32_t ini_parse_uint(const char* value);
