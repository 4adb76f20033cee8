#include "platform/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/util.h"

namespace {

constexpr const char* kFolderName = "orlix-deru";
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr int kRequestWaitMs = 2000;
constexpr int kAnswerSendWaitMs = 2000;
// A long conversation (--messages) runs to many megabytes.
constexpr size_t kAnswerMax = 64 * 1024 * 1024;
constexpr size_t kMaxCommands = 32;

// Closes a descriptor on scope exit unless released.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The runtime folder is used only when it is a real directory owned by the user; a foreign or
// missing one falls back to /tmp.
bool runtime_base(char* dst, size_t cap) {
    const char* base = getenv("XDG_RUNTIME_DIR");
    if (!base || base[0] != '/') return false;
    struct stat st {};
    if (stat(base, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    copy_text(dst, cap, base);
    return strlen(dst) == strlen(base);
}

// Makes folder a private directory of the user. Opening without following links and checking the
// opened directory itself leaves no window for a swapped path.
bool make_private_folder(const char* folder) {
    if (mkdir(folder, 0700) != 0 && errno != EEXIST) return false;
    Fd dir(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return false;
    struct stat st {};
    if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    if ((st.st_mode & 077) != 0 && fchmod(dir.get(), 0700) != 0) return false;
    return true;
}

bool peer_is_same_user(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    return cred.uid == geteuid();
}

bool fill_address(const InstancePaths& paths, sockaddr_un* addr) {
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = strlen(paths.socket);
    if (n == 0 || n >= sizeof addr->sun_path) return false;
    memcpy(addr->sun_path, paths.socket, n);
    return true;
}

bool send_all(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Waits up to deadline for fd to become readable; false on time-out or error.
bool wait_readable(int fd, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - now_ms();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// ---- request lines ----

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_command_name(const std::string& name) {
    if (name.empty() || name.size() >= kCommandNameMax) return false;
    for (char c : name)
        if (!is_name_char(c)) return false;
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(const char* p, const char* end, uint32_t* value) {
    if (end - p < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p[i]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(h);
    }
    *value = v;
    return true;
}

void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
        out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes the JSON string literal that starts at *pos (on its opening quote); on success *pos is
// just past the closing quote.
bool decode_string(const char** pos, const char* end, std::string* out) {
    const char* p = *pos + 1;
    while (p < end) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            *pos = p + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            out->push_back(static_cast<char>(c));
            ++p;
            continue;
        }
        if (++p >= end) return false;
        char e = *p++;
        switch (e) {
            case '"':
                out->push_back('"');
                break;
            case '\\':
                out->push_back('\\');
                break;
            case '/':
                out->push_back('/');
                break;
            case 'b':
                out->push_back('\b');
                break;
            case 'f':
                out->push_back('\f');
                break;
            case 'n':
                out->push_back('\n');
                break;
            case 'r':
                out->push_back('\r');
                break;
            case 't':
                out->push_back('\t');
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!read_hex4(p, end, &cp)) return false;
                p += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, end, &low))
                        return false;
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (cp == 0) return false;  // arguments are C texts further on
                append_utf8(out, cp);
                break;
            }
            default:
                return false;
        }
    }
    return false;
}

void quote_into(std::string* out, const std::string& text) {
    out->push_back('"');
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out->append("\\\"");
                break;
            case '\\':
                out->append("\\\\");
                break;
            case '\n':
                out->append("\\n");
                break;
            case '\r':
                out->append("\\r");
                break;
            case '\t':
                out->append("\\t");
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char esc[8];
                    snprintf(esc, sizeof esc, "\\u%04x", c);
                    out->append(esc);
                } else {
                    out->push_back(ch);
                }
        }
    }
    out->push_back('"');
}

// ---- the command table ----

struct CommandEntry {
    char name[kCommandNameMax];
    CommandHandler handler;
};

std::mutex g_table_mutex;
CommandEntry g_table[kMaxCommands];
size_t g_table_count = 0;

CommandHandler find_command(const std::string& name) {
    std::lock_guard<std::mutex> g(g_table_mutex);
    for (size_t i = 0; i < g_table_count; ++i)
        if (name == g_table[i].name) return g_table[i].handler;
    return nullptr;
}

std::string error_line(std::string reason) {
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    std::string line = "error: ";
    for (char c : reason) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    if (reason.empty()) line.append("failed");
    line.push_back('\n');
    return line;
}

// ---- the server ----

struct CommandServer {
    std::mutex mutex;
    std::thread thread;
    int wake[2] = {-1, -1};
    bool started = false;
};

CommandServer g_server;

// Reads the request line: up to '\n', or everything until the client closed its side.
void serve_connection(int fd) {
    if (!peer_is_same_user(fd)) {
        std::string answer = error_line("refused");
        send_all(fd, answer.data(), answer.size());
        return;
    }
    timeval tv{kAnswerSendWaitMs / 1000, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

    char buf[kCommandLineMax];
    size_t used = 0;
    int64_t deadline = now_ms() + kRequestWaitMs;
    std::string answer;
    for (;;) {
        if (used == sizeof buf) {
            answer = error_line("request too long");
            break;
        }
        if (!wait_readable(fd, deadline)) {
            answer = error_line("request timed out");
            break;
        }
        ssize_t n = recv(fd, buf + used, sizeof buf - used, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        if (n == 0) {
            answer = command_execute(buf, used);
            break;
        }
        size_t before = used;
        used += static_cast<size_t>(n);
        const void* nl = memchr(buf + before, '\n', used - before);
        if (nl) {
            answer = command_execute(buf, static_cast<size_t>(static_cast<const char*>(nl) - buf));
            break;
        }
    }
    send_all(fd, answer.data(), answer.size());
    shutdown(fd, SHUT_WR);
}

void server_loop(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd p[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int r = poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents) return;
        if (p[0].revents & (POLLERR | POLLNVAL)) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return;
        }
        serve_connection(fd);
        close(fd);
    }
}

}  // namespace

bool instance_paths(InstancePaths* out) {
    memset(out, 0, sizeof *out);
    char base[sizeof out->folder];
    bool ok;
    if (runtime_base(base, sizeof base))
        ok = join_path(out->folder, sizeof out->folder, base, kFolderName);
    else
        ok = format_text(out->folder, sizeof out->folder, "/tmp/%s-%u", kFolderName,
                         static_cast<unsigned>(geteuid()));
    if (!ok || !make_private_folder(out->folder)) return false;
    return join_path(out->lock, sizeof out->lock, out->folder, kLockName) &&
           join_path(out->socket, sizeof out->socket, out->folder, kSocketName);
}

int instance_lock(const InstancePaths& paths) {
    Fd fd(open(paths.lock, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return -2;
    // An open-file-description lock belongs to this descriptor alone, so no other open of the
    // file in this process can drop it by accident.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_SETLK, &fl) != 0) return errno == EAGAIN || errno == EACCES ? -1 : -2;
    return fd.release();
}

bool instance_lock_held(const InstancePaths& paths) {
    Fd fd(open(paths.lock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_OFD_GETLK, &fl) != 0) return false;
    return fl.l_type != F_UNLCK;
}

int instance_listen(const InstancePaths& paths) {
    sockaddr_un addr;
    if (!fill_address(paths, &addr)) return -1;
    unlink(paths.socket);
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (chmod(paths.socket, 0600) != 0 || listen(fd.get(), 8) != 0) {
        unlink(paths.socket);
        return -1;
    }
    return fd.release();
}

void instance_unlisten(const InstancePaths& paths) {
    if (paths.socket[0]) unlink(paths.socket);
}

int instance_connect(const InstancePaths& paths) {
    sockaddr_un addr;
    if (!fill_address(paths, &addr)) return -1;
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return -1;
    int r;
    do {
        r = connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (r != 0 && errno == EINTR);
    if (r != 0 || !peer_is_same_user(fd.get())) return -1;
    return fd.release();
}

std::string command_format_request(const std::vector<std::string>& argv) {
    std::string line;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i == 0) {
            line = argv[0];
            continue;
        }
        line.push_back(' ');
        quote_into(&line, argv[i]);
    }
    line.push_back('\n');
    return line;
}

bool command_parse_request(const char* line, size_t length, std::vector<std::string>* argv,
                           std::string* error) {
    argv->clear();
    if (length > 0 && line[length - 1] == '\n') --length;
    if (length > 0 && line[length - 1] == '\r') --length;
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
        if (argv->size() == kCommandArgsMax + 1) {
            *error = "too many arguments";
            return false;
        }
        std::string token;
        if (*p == '"') {
            if (!decode_string(&p, end, &token)) {
                *error = "malformed request";
                return false;
            }
            if (p < end && *p != ' ' && *p != '\t') {
                *error = "malformed request";
                return false;
            }
        } else {
            while (p < end && *p != ' ' && *p != '\t') {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c < 0x20 || c == '"') {
                    *error = "malformed request";
                    return false;
                }
                token.push_back(*p++);
            }
        }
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
    if (!is_command_name((*argv)[0])) {
        argv->clear();
        *error = "malformed command name";
        return false;
    }
    return true;
}

bool command_register(const char* name, CommandHandler handler) {
    if (!name || !handler || !is_command_name(name)) return false;
    std::lock_guard<std::mutex> g(g_table_mutex);
    if (g_table_count == kMaxCommands) return false;
    for (size_t i = 0; i < g_table_count; ++i)
        if (strcmp(g_table[i].name, name) == 0) return false;
    copy_text(g_table[g_table_count].name, sizeof g_table[g_table_count].name, name);
    g_table[g_table_count].handler = handler;
    ++g_table_count;
    return true;
}

void command_clear() {
    std::lock_guard<std::mutex> g(g_table_mutex);
    memset(g_table, 0, sizeof g_table);
    g_table_count = 0;
}

std::string command_execute(const char* line, size_t length) {
    std::vector<std::string> argv;
    std::string reason;
    if (!command_parse_request(line, length, &argv, &reason)) return error_line(reason);
    CommandHandler handler = find_command(argv[0]);
    if (!handler) return error_line("unknown command " + argv[0]);
    std::string out;
    if (!handler(argv, &out)) return error_line(out);
    if (out.empty()) out = "{\"ok\":true}";
    if (out.back() != '\n') out.push_back('\n');
    // An answer that itself starts like an error would be misread by clients.
    if (out.compare(0, 7, "error: ") == 0) return error_line(out.substr(7));
    return out;
}

bool command_server_start(int listen_fd) {
    std::lock_guard<std::mutex> g(g_server.mutex);
    if (g_server.started || listen_fd < 0) return false;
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
    g_server.thread.join();
    close(g_server.wake[0]);
    close(g_server.wake[1]);
    g_server.wake[0] = g_server.wake[1] = -1;
    g_server.started = false;
}

int command_request(const InstancePaths& paths, const std::vector<std::string>& argv,
                    std::string* answer, uint32_t connect_wait_ms, uint32_t answer_wait_ms) {
    answer->clear();
    if (argv.empty()) {
        *answer = error_line("no command");
        return 1;
    }
    int64_t connect_deadline = now_ms() + connect_wait_ms;
    int connected = -1;
    for (;;) {
        connected = instance_connect(paths);
        if (connected >= 0) break;
        if (!instance_lock_held(paths)) {
            *answer = error_line("ORLIX Deru is not running");
            return 1;
        }
        if (now_ms() >= connect_deadline) {
            *answer = error_line("ORLIX Deru does not answer");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fd fd(connected);
    std::string line = command_format_request(argv);
    if (line.size() > kCommandLineMax) {
        *answer = error_line("request too long");
        return 1;
    }
    // A refusal can arrive before the request went out; the answer is read either way.
    send_all(fd.get(), line.data(), line.size());
    shutdown(fd.get(), SHUT_WR);

    int64_t deadline = now_ms() + answer_wait_ms;
    char buf[4096];
    for (;;) {
        if (!wait_readable(fd.get(), deadline)) {
            *answer = error_line("ORLIX Deru does not answer");
            return 1;
        }
        ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) break;
        if (answer->size() + static_cast<size_t>(n) > kAnswerMax) {
            *answer = error_line("answer too long");
            return 1;
        }
        answer->append(buf, static_cast<size_t>(n));
    }
    if (answer->empty() || answer->back() != '\n') {
        *answer = error_line("ORLIX Deru does not answer");
        return 1;
    }
    return answer->compare(0, 7, "error: ") == 0 ? 1 : 0;
}
