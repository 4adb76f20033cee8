// Build tool: writes the manual page, its option and command entries taken from the program's
// own command-line table, so that the page cannot name less than the parser takes.
//
//   orlix-deru-manual-page TEMPLATE OUTPUT
//
// Exits 1, with a one-line reason, when the template cannot be read, lacks a marker line or the
// page cannot be written.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app/options.h"
#include "core/fd.h"
#include "core/io.h"

namespace {

constexpr size_t kTemplateMax = 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: orlix-deru-manual-page TEMPLATE OUTPUT\n", stderr);
        return 1;
    }
    std::unique_ptr<char[]> bytes;
    size_t length = 0;
    if (!read_file_all(argv[1], kTemplateMax, &bytes, &length)) {
        fprintf(stderr, "orlix-deru-manual-page: cannot read %s\n", argv[1]);
        return 1;
    }
    std::string page;
    if (!options_manual_page(std::string(bytes.get(), length), &page)) {
        fprintf(stderr, "orlix-deru-manual-page: %s lacks a table marker line\n", argv[1]);
        return 1;
    }
    UniqueFd out(open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.valid() || !write_all(out.get(), page.data(), page.size())) {
        unlink(argv[2]);  // a half page would pass for a made one
        fprintf(stderr, "orlix-deru-manual-page: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
