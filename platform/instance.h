#pragma once
// One client per user, and the local command socket that the running client listens on.
//
// The running client holds a lock file and listens on a Unix stream socket, both in a private
// folder: "$XDG_RUNTIME_DIR/orlix-deru" when that runtime folder exists and belongs to the user,
// otherwise "/tmp/orlix-deru-<uid>". The folder is mode 0700 and must belong to the user; both
// ends of every connection check the other side's uid with SO_PEERCRED.
//
// Line protocol on the socket: the client sends one request line (at most kCommandLineMax bytes
// including the '\n'): a command name of [a-z0-9-] followed by zero or more arguments, separated
// by spaces. An argument is either a bare token (no space, tab or '"') or a JSON string literal
// ("..." with JSON escapes). The server answers with lines and closes: on success one JSON
// object per line, on failure exactly one line "error: <reason>".

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Room for a text of 8000 UTF-16 units even when every unit needs a six-byte escape.
constexpr size_t kCommandLineMax = 65536;
constexpr size_t kCommandArgsMax = 16;
constexpr size_t kCommandNameMax = 32;

struct InstancePaths {
    char folder[4096];
    char lock[4096];
    char socket[108];  // fits sockaddr_un.sun_path
};

// Finds, creates (mode 0700) and checks the private folder and fills the paths. False when no
// safe folder exists: the folder is not a directory, is a symbolic link, belongs to another user,
// or the socket path does not fit. Never follows a link planted in /tmp.
bool instance_paths(InstancePaths* out);

// Takes the per-user lock without waiting. Returns the open lock file (keep it open for the life
// of the process: closing it releases the lock), -1 when another process holds it, -2 on error.
int instance_lock(const InstancePaths& paths);

// True when some process holds the lock (tests it without taking it).
bool instance_lock_held(const InstancePaths& paths);

// Replaces any stale socket file and listens on the socket (file mode 0600). Returns the
// listening socket or -1. REQUIRES: the caller holds the lock.
int instance_listen(const InstancePaths& paths);

// Removes the socket file. REQUIRES: the caller holds the lock (so the file is its own).
void instance_unlisten(const InstancePaths& paths);

// Connects to the running client. Returns the connected socket or -1 (nobody listens, or the
// listener runs as another user).
int instance_connect(const InstancePaths& paths);

// Request line for argv (argv[0] is the command name): every argument as a JSON string literal.
std::string command_format_request(const std::vector<std::string>& argv);

// Parses one request line (without or with its trailing '\n'). On success argv holds the command
// name and the decoded arguments (UTF-8) and the result is true; on failure error holds the
// reason (without the "error: " prefix).
bool command_parse_request(const char* line, size_t length, std::vector<std::string>* argv,
                           std::string* error);

// A command: args[0] is its name. On success it appends its answer lines (each one JSON object
// followed by '\n') to out and returns true; on failure it sets out to a short reason and returns
// false. Handlers run on the command server's thread, one request at a time.
using CommandHandler = bool (*)(const std::vector<std::string>& args, std::string* out);

// Adds a command. False when the name is not [a-z0-9-]{1,31}, is taken, or the table is full.
bool command_register(const char* name, CommandHandler handler);
// Removes every command (tests and shutdown).
void command_clear();

// Runs one request line through the parser and the table; always returns the complete answer
// text (lines ending in '\n'), "error: ..." for anything that fails.
std::string command_execute(const char* line, size_t length);

// Serves requests on listen_fd on a thread of its own. Connections whose peer runs as another
// user are answered "error: refused". Each connection may take at most 2000 ms to send its
// line. The server borrows listen_fd. False when it is already running or the thread could not
// start.
bool command_server_start(int listen_fd);
// Stops the server thread and waits for it (the request in progress finishes first).
void command_server_stop();

// Client side: sends argv to the running client and collects the whole answer in answer.
// Returns 0 when an answer arrived, 1 when nothing runs or the request failed (answer then holds
// one "error: ..." line). While the lock is held but the socket does not answer yet (a client
// starting up), connecting is retried for up to connect_wait_ms; the answer is awaited for up to
// answer_wait_ms.
int command_request(const InstancePaths& paths, const std::vector<std::string>& argv,
                    std::string* answer, uint32_t connect_wait_ms = 3000,
                    uint32_t answer_wait_ms = 10000);
