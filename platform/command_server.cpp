/*
 * Keeps the table of registered commands and runs one thread that answers connections on the
 * listening socket one at a time. serve_connection reads a request line, command_execute parses
 * it, looks up the name and calls the handler, and every failure becomes one error line that is
 * written back before the connection closes. The table has its own mutex and is copied out on each
 * lookup, so no handler runs with that lock held. Start and stop share a second mutex and a wake
 * pipe; a byte written to the pipe makes the loop return.
 */
#include "platform/command_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/io.h"
#include "core/util.h"

namespace {

// This deadline covers the whole request from the first wait; it is not renewed on each read.
constexpr int kRequestWaitMs = 2000;
constexpr int kAnswerSendWaitMs = 2000;
// command_register refuses a command once this many are in the table.
constexpr size_t kMaxCommands = 32;

// Fixed-size entries with an inline name let command_clear zero the whole table with one memset.
struct CommandEntry {
    char name[kCommandNameMax];
    CommandHandler handler;
    EmptyAnswer empty;
};

std::mutex g_table_mutex;
CommandEntry g_table[kMaxCommands];
size_t g_table_count = 0;

// A copy of the command's entry; false when there is none.
bool find_command(const std::string& name, CommandEntry* out) {
    std::lock_guard<std::mutex> g(g_table_mutex);
    for (size_t i = 0; i < g_table_count; ++i) {
        if (name == g_table[i].name) {
            *out = g_table[i];
            return true;
        }
    }
    return false;
}

struct CommandServer {
    std::mutex mutex;
    std::thread thread;
    // The loop polls element 0; command_server_stop writes to element 1.
    int wake[2] = {-1, -1};
    bool started = false;
};

CommandServer g_server;

// Reads the request line: up to '\n', or everything until the client closed its side.
void serve_connection(int fd) {
    // A peer of another uid gets the refusal without its request being read.
    if (!instance_peer_is_same_user(fd)) {
        std::string answer = command_error_line("refused");
        write_all(fd, answer.data(), answer.size());
        return;
    }
    // Each blocking send of the answer is bounded to 2 s, so a client that stops reading cannot
    // hold the single server thread for long.
    timeval tv{kAnswerSendWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    char buf[kCommandLineMax];
    size_t used = 0;
    uint64_t deadline = tick_ms() + kRequestWaitMs;
    std::string answer;
    for (;;) {
        // The buffer filled with no '\n' in it, so the request is longer than kCommandLineMax.
        if (used == sizeof buf) {
            answer = command_error_line("request too long");
            break;
        }
        if (!wait_readable(fd, deadline)) {
            answer = command_error_line("request timed out");
            break;
        }
        ssize_t n = recv(fd, buf + used, sizeof buf - used, 0);
        if (n < 0 && errno == EINTR) continue;
        // On a read error nothing is answered; the loop closes the descriptor.
        if (n < 0) return;
        if (n == 0) {
            // The client closed its side without a '\n', so the bytes so far are the request; none
            // at all gives "empty request".
            answer = command_execute(buf, used);
            break;
        }
        size_t before = used;
        used += static_cast<size_t>(n);
        // Only the newly read bytes are searched, because earlier ones held no '\n'; anything
        // after the first '\n' is ignored.
        const void* nl = memchr(buf + before, '\n', used - before);
        if (nl) {
            answer = command_execute(buf, static_cast<size_t>(static_cast<const char*>(nl) - buf));
            break;
        }
    }
    write_all(fd, answer.data(), answer.size());
    shutdown(fd, SHUT_WR);
}

void server_loop(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // With no timeout, only a connection or the wake pipe ends the wait.
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe, a byte or a hangup, ends the loop before another connection
        // is accepted.
        if (p[1].revents) return;
        if (p[0].revents & (POLLERR | POLLNVAL)) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            // When descriptors or memory run out, a short pause stops a pending connection from
            // making the loop spin; other errors end the thread.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        // Connections are served inline, so a slow client delays the next one by up to the request
        // and send timeouts.
        serve_connection(fd);
        close(fd);
    }
}

}  // namespace

bool command_takes(const std::vector<std::string>& args, size_t count, const char* usage,
                   std::string* out) {
    // args[0] is the name, so count 2 needs three entries.
    if (args.size() == count + 1) return true;
    *out = "usage: --" + (args.empty() ? std::string() : args[0]) + usage;
    return false;
}

bool command_register(const char* name, CommandHandler handler, EmptyAnswer empty) {
    if (!name || !handler || !command_name_valid(name)) return false;
    std::lock_guard<std::mutex> g(g_table_mutex);
    if (g_table_count == kMaxCommands) return false;
    for (size_t i = 0; i < g_table_count; ++i)
        if (strcmp(g_table[i].name, name) == 0) return false;
    copy_text(g_table[g_table_count].name, sizeof g_table[g_table_count].name, name);
    g_table[g_table_count].handler = handler;
    g_table[g_table_count].empty = empty;
    ++g_table_count;
    return true;
}

void command_clear() {
    std::lock_guard<std::mutex> g(g_table_mutex);
    // Zeroing leaves every name empty, so no stale entry can match.
    memset(g_table, 0, sizeof g_table);
    g_table_count = 0;
}

std::string command_execute(const char* line, size_t length) {
    std::vector<std::string> argv;
    std::string reason;
    if (!command_parse_request(line, length, &argv, &reason)) return command_error_line(reason);
    CommandEntry command;
    if (!find_command(argv[0], &command)) return command_error_line("unknown command " + argv[0]);
    std::string out;
    if (!command.handler(argv, &out)) return command_error_line(out);
    // For an empty handler output, the entry's mode picks the reply: "\n" for a list with no
    // entries, {"ok":true} for a finished action.
    if (out.empty()) return command.empty == EmptyAnswer::kNoEntries ? "\n" : "{\"ok\":true}\n";
    if (out.back() != '\n') out.push_back('\n');
    // An answer that itself starts like an error would be misread by clients.
    if (out.compare(0, 7, "error: ") == 0) return command_error_line(out.substr(7));
    return out;
}

bool command_server_start(int listen_fd) {
    std::lock_guard<std::mutex> g(g_server.mutex);
    if (g_server.started || listen_fd < 0) return false;
    // The write end does not block, so the stop request never hangs on a full pipe.
    if (pipe2(g_server.wake, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    try {
        g_server.thread = std::thread(server_loop, listen_fd, g_server.wake[0]);
    } catch (const std::system_error&) {
        close(g_server.wake[0]);
        close(g_server.wake[1]);
        g_server.wake[0] = g_server.wake[1] = -1;
        return false;
    }
    g_server.started = true;
    return true;
}

void command_server_stop() {
    std::lock_guard<std::mutex> g(g_server.mutex);
    if (!g_server.started) return;
    char byte = 1;
    ssize_t n;
    do {
        n = write(g_server.wake[1], &byte, 1);
    } while (n < 0 && errno == EINTR);
    // join waits for the connection in progress to finish.
    g_server.thread.join();
    close(g_server.wake[0]);
    close(g_server.wake[1]);
    g_server.wake[0] = g_server.wake[1] = -1;
    g_server.started = false;
}
