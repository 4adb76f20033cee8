#pragma once
// The commands the running client answers on its local socket (platform/instance.h): the
// request line codec, the command table, the server thread and the client side.
//
// Line protocol: the client sends one request line (at most kCommandLineMax bytes including the
// '\n'): a command name of [a-z0-9-] followed by zero or more arguments, separated by spaces. An
// argument is either a bare token (no space, tab or '"') or a JSON string literal ("..." with
// JSON escapes). The server answers with lines and closes: on success one JSON object per line,
// or one empty line for a list with no entry; on failure exactly one line "error: <reason>".

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/instance.h"

// Room for a text of 8000 UTF-16 units even when every unit needs a six-byte escape.
constexpr size_t kCommandLineMax = 65536;
constexpr size_t kCommandArgsMax = 16;
constexpr size_t kCommandNameMax = 32;

// True for a command name of [a-z0-9-], 1 to 31 characters.
bool command_name_valid(const std::string& name);

// The one-line failure answer "error: <reason>\n" (line breaks in reason become spaces; an empty
// reason reads "failed").
std::string command_error_line(std::string reason);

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

// A handler's check of its arguments: true when args holds the name and exactly count arguments;
// otherwise out becomes "usage: --<name><usage>" (usage lists the arguments, each after a space)
// and the result is false.
bool command_takes(const std::vector<std::string>& args, size_t count, const char* usage,
                   std::string* out);

// What a handler's empty answer means: the command was done (answered {"ok":true}), or it lists
// entries and there is none (answered with one empty line, which command_request turns into an
// empty answer, so that the command line prints nothing).
enum class EmptyAnswer { kDone, kNoEntries };

// Adds a command. False when the name is not [a-z0-9-]{1,31}, is taken, or the table is full.
bool command_register(const char* name, CommandHandler handler,
                      EmptyAnswer empty = EmptyAnswer::kDone);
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
// Returns 0 when an answer arrived (empty for a list with no entry), 1 when nothing runs or the
// request failed (answer then holds one "error: ..." line). While the lock is held but the socket
// does not answer yet (a client starting up), connecting is retried for up to connect_wait_ms; the
// answer is awaited for up to answer_wait_ms.
int command_request(const InstancePaths& paths, const std::vector<std::string>& argv,
                    std::string* answer, uint32_t connect_wait_ms = 3000,
                    uint32_t answer_wait_ms = 10000);
