/*
 * Sends one command to the running instance over its local socket and collects the whole reply.
 * Connecting is retried every 50 ms while the lock is held but nothing accepts yet. After
 * connecting, the request line is written, the write side is shut and bytes are read until the
 * server closes. A reply counts only when it ends in '\n'. A reply that starts with "error: ", or
 * any local failure, returns 1 with a single error line in answer.
 */
#include "platform/command_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "core/fd.h"
#include "core/io.h"
#include "core/util.h"

namespace {

// A long conversation (--messages) runs to many megabytes.
constexpr size_t kAnswerMax = 64 * 1024 * 1024;

}  // namespace

int command_request(const InstancePaths& paths, const std::vector<std::string>& argv,
                    std::string* answer, uint32_t connect_wait_ms, uint32_t answer_wait_ms) {
    answer->clear();
    if (argv.empty()) {
        *answer = command_error_line("no command");
        return 1;
    }
    uint64_t connect_deadline = tick_ms() + connect_wait_ms;
    int connected = -1;
    for (;;) {
        connected = instance_connect(paths);
        if (connected >= 0) break;
        // A refused connect with no lock held means no instance runs, so waiting would not help.
        // With the lock held, the instance may still be starting.
        if (!instance_lock_held(paths)) {
            *answer = command_error_line("ORLIX Deru is not running");
            return 1;
        }
        if (tick_ms() >= connect_deadline) {
            *answer = command_error_line("ORLIX Deru does not answer");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    UniqueFd fd(connected);
    std::string line = command_format_request(argv);
    // The server's buffer holds kCommandLineMax bytes including the '\n', so a longer line could
    // never be parsed there.
    if (line.size() > kCommandLineMax) {
        *answer = command_error_line("request too long");
        return 1;
    }
    // A refusal can arrive before the request went out; the answer is read either way.
    write_all(fd.get(), line.data(), line.size());
    // Shutting the write side lets the server see end of input even if it reads past the line.
    shutdown(fd.get(), SHUT_WR);

    uint64_t deadline = tick_ms() + answer_wait_ms;
    char buf[4096];
    for (;;) {
        if (!wait_readable(fd.get(), deadline)) {
            *answer = command_error_line("ORLIX Deru does not answer");
            return 1;
        }
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the loop like end of input; the check below then decides.
        if (n < 0) break;
        if (n == 0) break;
        if (answer->size() + static_cast<size_t>(n) > kAnswerMax) {
            *answer = command_error_line("answer too long");
            return 1;
        }
        answer->append(buf, static_cast<size_t>(n));
    }
    // A reply cut off before its final '\n' is treated like no reply.
    if (answer->empty() || answer->back() != '\n') {
        *answer = command_error_line("ORLIX Deru does not answer");
        return 1;
    }
    // The server's own error line is passed on as it stands.
    if (answer->compare(0, 7, "error: ") == 0) return 1;
    if (*answer == "\n") answer->clear();  // a list with no entry
    return 0;
}
