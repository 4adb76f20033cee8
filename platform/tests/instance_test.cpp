/*
 * Tests the command layer and the single-instance plumbing: request parsing and formatting, how a
 * handler's result becomes one answer line, the command registry, the private folder that holds
 * the lock and socket, the instance lock, and a client talking to the server over the Unix socket.
 * CommandTest registers echo, fail and lie before each test, then stops the server and clears the
 * registry after, so no server outlives a test. RuntimeDir points XDG_RUNTIME_DIR at a fresh
 * temporary folder and restores it afterwards. Socket tests keep one order: paths, lock, listen,
 * server start, requests, then stop, close the listener, unlisten, close the lock.
 */
#include "platform/command_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testing/fakes.h"

namespace {

using Args = std::vector<std::string>;

// Answers with the argument count and each argument's byte length, so a test sees how a line was
// split without the answer echoing the bytes. args[0] is the command name and is not counted: echo
// a "bc" gives {"args":2,1,2}.
bool echo_handler(const Args& args, std::string* out) {
    std::string line = "{\"args\":" + std::to_string(args.size() - 1);
    for (size_t i = 1; i < args.size(); ++i) line += "," + std::to_string(args[i].size());
    *out = line + "}\n";
    return true;
}

// Its message holds a newline, which the answer turns into a space: the tests expect error: bad
// thing on one line.
bool failing_handler(const Args&, std::string* out) {
    *out = "bad\nthing";
    return false;
}

// Reports success with text that already starts with error:, which the answer passes on unchanged
// rather than prefixing or wrapping it.
bool lying_handler(const Args&, std::string* out) {
    *out = "error: pretend";
    return true;
}

// Succeeds with nothing to say.
bool silent_handler(const Args&, std::string*) {
    return true;
}

// Points XDG_RUNTIME_DIR at a private temporary folder for the test's life.
class RuntimeDir {
  public:
    // Remembers whether the variable was set at all, so the destructor unsets it instead of
    // leaving it set to an empty value.
    RuntimeDir() {
        const char* old = getenv("XDG_RUNTIME_DIR");
        if (old) old_ = old, had_ = true;
        setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
    }
    ~RuntimeDir() {
        if (had_)
            setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    const TempDir& dir() const { return dir_; }

  private:
    // A member, so the folder is removed only after the destructor body has restored the variable.
    TempDir dir_;
    std::string old_;
    bool had_ = false;
};

class CommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clearing first keeps commands of an earlier test from making these registrations
        // duplicates.
        command_clear();
        ASSERT_TRUE(command_register("echo", echo_handler));
        ASSERT_TRUE(command_register("fail", failing_handler));
        ASSERT_TRUE(command_register("lie", lying_handler));
    }
    void TearDown() override {
        command_server_stop();
        command_clear();
    }
    // Passes an explicit length, so lines holding zero bytes reach the parser whole.
    static std::string run(const std::string& line) {
        return command_execute(line.data(), line.size());
    }
};

}  // namespace

// Only the parser runs here, no handler. Spaces and tabs split tokens, a trailing newline or CR LF
// ends the line, quoted tokens take JSON string escapes with surrogate pairs, and a quoted name
// counts like a bare one. Status, sta/tus and a 40-letter name are malformed names; 16 arguments
// after the name pass and 17 are refused; kCommandLineMax bytes after x and a space are too long.
TEST_F(CommandTest, ParsesTokensAndJsonStrings) {
    struct Case {
        std::string line;
        bool ok;
        Args argv;        // when ok
        std::string why;  // when not ok
    };
    const Case cases[] = {
        {"status\n", true, {"status"}, ""},
        {"status", true, {"status"}, ""},
        {"status\r\n", true, {"status"}, ""},
        {"  send-text\tabc  \"two words\" ", true, {"send-text", "abc", "two words"}, ""},
        {"x \"a\\\"b\\\\c\\/d\\n\\t\"", true, {"x", "a\"b\\c/d\n\t"}, ""},
        {"x \"\\u00e9\\u20ac\\ud83d\\ude00\"",
         true,
         {"x", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
         ""},
        {"x \"\"", true, {"x", ""}, ""},
        {"x \xC3\xA9", true, {"x", "\xC3\xA9"}, ""},
        {"", false, {}, "empty request"},
        {" \t \n", false, {}, "empty request"},
        {"Status", false, {}, "malformed command name"},
        {"\"status\"", true, {"status"}, ""},
        {"sta/tus", false, {}, "malformed command name"},
        {std::string(40, 'a'), false, {}, "malformed command name"},
        {"x \"open", false, {}, "malformed request"},
        {"x \"a\"b", false, {}, "malformed request"},
        {"x a\"b", false, {}, "malformed request"},
        {"x \"\\q\"", false, {}, "malformed request"},
        {"x \"\\u12\"", false, {}, "malformed request"},
        {"x \"\\u0000\"", false, {}, "malformed request"},
        {"x \"\\ud83d\"", false, {}, "malformed request"},
        {"x \"\\ude00\"", false, {}, "malformed request"},
        {"x \"\\ud83d\\u0041\"", false, {}, "malformed request"},
        {"x \"tab\there\"", false, {}, "malformed request"},
        {"x \xC3", false, {}, "malformed request"},
        {"x \xED\xA0\x80", false, {}, "malformed request"},
        {std::string("x a\0b", 5), false, {}, "malformed request"},
        {"x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16",
         true,
         {"x", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15",
          "16"},
         ""},
        {"x 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17", false, {}, "too many arguments"},
        {"x " + std::string(kCommandLineMax, 'a'), false, {}, "request too long"},
    };
    // The list and the reason are compared only when the parse agreed with the case, so a wrong
    // result is reported once.
    for (const Case& c : cases) {
        Args argv;
        std::string why;
        bool ok = command_parse_request(c.line.data(), c.line.size(), &argv, &why);
        EXPECT_EQ(ok, c.ok) << c.line;
        if (c.ok && ok) {
            EXPECT_EQ(argv, c.argv) << c.line;
        }
        if (!c.ok && !ok) {
            EXPECT_EQ(why, c.why) << c.line;
        }
    }
}

// Spaces, quotes, backslashes, CR, LF, tab, other control bytes, non-ASCII text and an empty
// argument must all be escaped or quoted so the request stays one line and parses back to the same
// list.
TEST_F(CommandTest, FormattedRequestsParseBackToTheSameArguments) {
    const Args argv = {"send-text",
                       "plain",
                       "two words",
                       "quote \" and \\ backslash",
                       "lines\nand\ttabs\r",
                       std::string("\x01\x1f\x7f", 3),
                       "\xF0\x9F\x98\x80 emoji",
                       ""};
    std::string line = command_format_request(argv);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line, whatever the arguments hold
    Args back;
    std::string why;
    ASSERT_TRUE(command_parse_request(line.data(), line.size(), &back, &why)) << why;
    EXPECT_EQ(back, argv);
}

// Handler failures, unknown commands and parse errors each come back as one line starting with
// error: and ending in a newline.
TEST_F(CommandTest, AnswersAreLinesAndFailuresOneErrorLine) {
    EXPECT_EQ(run("echo a \"bc\""), "{\"args\":2,1,2}\n");
    EXPECT_EQ(run("fail"), "error: bad thing\n");
    EXPECT_EQ(run("lie"), "error: pretend\n");
    EXPECT_EQ(run("nothing"), "error: unknown command nothing\n");
    EXPECT_EQ(run("x \"open"), "error: malformed request\n");
}

// An empty list answered {"ok":true}, as an action does, so that "--contacts" printed it with no
// contact: a listing command answers one empty line, which the client side turns into nothing.
TEST_F(CommandTest, EmptyListIsAnEmptyLineAndAnEmptyAnswerOnTheClientSide) {
    // Both handlers succeed with no text: by default the answer is {"ok":true}, while kNoEntries
    // makes it a bare newline.
    ASSERT_TRUE(command_register("done", silent_handler));
    ASSERT_TRUE(command_register("list", silent_handler, EmptyAnswer::kNoEntries));
    EXPECT_EQ(run("done"), "{\"ok\":true}\n");
    EXPECT_EQ(run("list"), "\n");

    // Over the socket, command_request turns the bare newline into an empty answer and overwrites
    // what the string held, hence the stale starting value.
    RuntimeDir runtime;
    InstancePaths paths;
    ASSERT_TRUE(instance_paths(&paths));
    int lock = instance_lock(paths);
    ASSERT_GE(lock, 0);
    int listener = instance_listen(paths);
    ASSERT_GE(listener, 0);
    ASSERT_TRUE(command_server_start(listener));
    std::string answer = "stale";
    EXPECT_EQ(command_request(paths, {"list"}, &answer), 0);
    EXPECT_EQ(answer, "");
    EXPECT_EQ(command_request(paths, {"done"}, &answer), 0);
    EXPECT_EQ(answer, "{\"ok\":true}\n");
    command_server_stop();
    close(listener);
    instance_unlisten(paths);
    close(lock);
}

TEST_F(CommandTest, RandomBytesNeverCrashAndAlwaysGiveOneLine) {
    std::mt19937 rng(7);
    const char alphabet[] = "echo \"\\u0041d83dabc \t\n\x01\xC3\xA9\xFF";
    for (int round = 0; round < 2000; ++round) {
        std::string line;
        size_t n = rng() % 64;
        for (size_t i = 0; i < n; ++i) line.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
        std::string answer = run(line);
        ASSERT_FALSE(answer.empty());
        ASSERT_EQ(answer.back(), '\n');
        ASSERT_EQ(answer.find('\n'), answer.size() - 1) << line;
    }
}

// SetUp already registered three commands and the refused ones above take no place, so of 100 new
// names exactly 32 - 3 fit: the test expects room for 32 commands in all.
TEST_F(CommandTest, RegistryRefusesBadNamesDuplicatesAndOverflow) {
    EXPECT_FALSE(command_register("echo", echo_handler));
    EXPECT_FALSE(command_register("", echo_handler));
    EXPECT_FALSE(command_register("Upper", echo_handler));
    EXPECT_FALSE(command_register("with space", echo_handler));
    EXPECT_FALSE(command_register("ok", nullptr));
    int added = 0;
    for (int i = 0; i < 100; ++i)
        if (command_register(("c" + std::to_string(i)).c_str(), echo_handler)) ++added;
    EXPECT_EQ(added, 32 - 3);
    EXPECT_EQ(run("c0"), "{\"args\":0}\n");
}

// An existing folder with mode 0755 is taken but must end at exactly 0700; lstat checks the folder
// itself, not what it might point to.
TEST(InstancePathsTest, PrivateFolderUnderTheRuntimeFolder) {
    RuntimeDir runtime;
    std::string folder = runtime.dir().file("orlix-deru");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);  // left too open by someone: tightened
    InstancePaths paths;
    ASSERT_TRUE(instance_paths(&paths));
    EXPECT_EQ(std::string(paths.folder), folder);
    EXPECT_EQ(std::string(paths.lock), folder + "/instance.lock");
    EXPECT_EQ(std::string(paths.socket), folder + "/instance.sock");
    struct stat st {};
    ASSERT_EQ(lstat(paths.folder, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A symlink in the folder's place is refused even though it leads to a folder of the same user.
// Only root can give a real folder to another uid, so that case runs only then.
TEST(InstancePathsTest, RefusesAPlantedLinkOrForeignFolder) {
    RuntimeDir runtime;
    TempDir elsewhere;
    std::string folder = runtime.dir().file("orlix-deru");
    ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
    InstancePaths paths;
    EXPECT_FALSE(instance_paths(&paths));
    if (geteuid() == 0) {
        ASSERT_EQ(unlink(folder.c_str()), 0);
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(instance_paths(&paths));
    }
}

// A command to a client that never ran created the private folder on its way to "not running".
TEST(InstancePathsTest, FindingCreatesNothingAndTakesOnlyTheUsersOwnFolder) {
    // instance_find must fail without creating the folder; once instance_paths has made it, find
    // returns the same three paths; a link put in its place makes find fail again.
    RuntimeDir runtime;
    const std::string folder = runtime.dir().file("orlix-deru");
    InstancePaths found;
    EXPECT_FALSE(instance_find(&found));
    struct stat st {};
    EXPECT_NE(lstat(folder.c_str(), &st), 0);

    InstancePaths made;
    ASSERT_TRUE(instance_paths(&made));
    ASSERT_TRUE(instance_find(&found));
    EXPECT_EQ(std::string(found.folder), made.folder);
    EXPECT_EQ(std::string(found.lock), made.lock);
    EXPECT_EQ(std::string(found.socket), made.socket);

    TempDir elsewhere;
    ASSERT_EQ(rmdir(folder.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0);
    EXPECT_FALSE(instance_find(&found));
}

// A relative XDG_RUNTIME_DIR does not count as a runtime folder; the fallback name carries the
// effective uid, so each user of the machine gets a folder of their own.
TEST(InstancePathsTest, FallsBackToTmpWithoutAUsableRuntimeFolder) {
    RuntimeDir runtime;
    setenv("XDG_RUNTIME_DIR", "relative/path", 1);
    InstancePaths paths;
    ASSERT_TRUE(instance_paths(&paths));
    EXPECT_EQ(std::string(paths.folder), "/tmp/orlix-deru-" + std::to_string(geteuid()));
}

// Without a runtime folder another user could make the folder in /tmp first and open it to
// everyone: a lock and a socket in there keep no second client off the data folder, so only a
// folder that is the user's own, not a link, and exactly 0700 is taken.
TEST(InstancePathsTest, TakesTheFolderInTmpOnlyWhenItIsPrivate) {
    // Mode 01777 gives the base the sticky, world-writable bits of a shared temporary folder. The
    // fallback base is reset to null at the end so later tests see the default again.
    RuntimeDir runtime;
    unsetenv("XDG_RUNTIME_DIR");
    TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 01777), 0);
    instance_set_fallback_base(tmp.path().c_str());
    const std::string folder = tmp.file("orlix-deru-" + std::to_string(geteuid()));
    const bool root = geteuid() == 0;
    TempDir elsewhere;
    const struct {
        const char* what;
        std::function<void()> make;  // what is there before the client looks
        bool taken;
    } cases[] = {
        {"nothing yet", [] {}, true},
        {"the user's own, 0700", [&] { mkdir(folder.c_str(), 0700); }, true},
        {"the user's own, open to others",
         [&] {
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0755);
         },
         false},
        {"the user's own, open to the group",
         [&] {
             mkdir(folder.c_str(), 0700);
             chmod(folder.c_str(), 0770);
         },
         false},
        {"a link to a folder of the user",
         [&] { symlink(elsewhere.path().c_str(), folder.c_str()); }, false},
        {"a file", [&] { write_file_bytes(folder, "x"); }, false},
        {"another user's",
         [&] {
             mkdir(folder.c_str(), 0700);
             if (chown(folder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "chown";
         },
         false},  // needs root to give the folder away
    };
    // Each case starts with no folder; the foreign-owner case is skipped without root because
    // chown would fail. instance_folder_refused only looks, so it must agree with instance_paths
    // before anything is made, and both fill in the folder path even when they refuse.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        if (!root && std::string(c.what) == "another user's") continue;
        c.make();
        InstancePaths paths;
        EXPECT_EQ(instance_folder_refused(&paths), !c.taken);  // looks without making it
        EXPECT_EQ(std::string(paths.folder), folder);
        EXPECT_EQ(instance_paths(&paths), c.taken);
        EXPECT_EQ(std::string(paths.folder), folder);
        if (!c.taken) continue;
        EXPECT_EQ(std::string(paths.lock), folder + "/instance.lock");
        struct stat st {};
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    std::filesystem::remove_all(folder);
    instance_set_fallback_base(nullptr);
}

// A second instance_lock from the same process fails while the first descriptor is open; closing
// that descriptor frees the lock for the next caller.
TEST(InstanceLockTest, OneHolderAtATime) {
    RuntimeDir runtime;
    InstancePaths paths;
    ASSERT_TRUE(instance_paths(&paths));
    EXPECT_FALSE(instance_lock_held(paths));
    int first = instance_lock(paths);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(instance_lock_held(paths));
    EXPECT_EQ(instance_lock(paths), -1);  // also within one process
    close(first);
    EXPECT_FALSE(instance_lock_held(paths));
    int again = instance_lock(paths);
    EXPECT_GE(again, 0);
    close(again);
}

TEST_F(CommandTest, ClientAndServerOverTheSocket) {
    RuntimeDir runtime;
    InstancePaths paths;
    ASSERT_TRUE(instance_paths(&paths));
    std::string answer;

    // Nothing runs: an error at once, also with a stale socket file left by a crash.
    EXPECT_EQ(command_request(paths, {"echo"}, &answer), 1);
    EXPECT_EQ(answer, "error: ORLIX Deru is not running\n");
    // A socket file whose listener is closed is what a crash leaves behind; the client must still
    // report not running, with status 1.
    int stale = instance_listen(paths);
    ASSERT_GE(stale, 0);
    close(stale);
    EXPECT_EQ(command_request(paths, {"echo"}, &answer), 1);
    EXPECT_EQ(answer, "error: ORLIX Deru is not running\n");

    // The socket file must come out 0600, so other users cannot connect by its mode alone.
    int lock = instance_lock(paths);
    ASSERT_GE(lock, 0);
    int listener = instance_listen(paths);
    ASSERT_GE(listener, 0);
    struct stat st {};
    ASSERT_EQ(stat(paths.socket, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(command_server_start(listener));
    // A second start while a server runs is refused.
    EXPECT_FALSE(command_server_start(listener));

    EXPECT_EQ(command_request(paths, {"echo", "a b", "\n"}, &answer), 0);
    EXPECT_EQ(answer, "{\"args\":2,3,1}\n");
    EXPECT_EQ(command_request(paths, {"fail"}, &answer), 1);
    EXPECT_EQ(answer, "error: bad thing\n");
    // An argument of kCommandLineMax bytes pushes the request past the limit; the answer is the
    // same error line the parser gives.
    EXPECT_EQ(command_request(paths, {"echo", std::string(kCommandLineMax, 'x')}, &answer), 1);
    EXPECT_EQ(answer, "error: request too long\n");

    // A raw client that sends an endless line gets one error line, and the server goes on.
    int raw = instance_connect(paths);
    ASSERT_GE(raw, 0);
    // kCommandLineMax + 100 bytes with no newline. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE in the test, and MSG_WAITALL reads until the server closes, so the whole answer is
    // compared.
    std::string flood(kCommandLineMax + 100, 'a');
    ASSERT_EQ(send(raw, flood.data(), flood.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(flood.size()));
    char buf[256] = {};
    ssize_t n = recv(raw, buf, sizeof buf - 1, MSG_WAITALL);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "error: request too long\n");
    close(raw);

    // A client that connects and says nothing is dropped after its time-out.
    raw = instance_connect(paths);
    ASSERT_GE(raw, 0);
    // This recv returns only when the server gives up on the silent client, so the test waits out
    // the server's time-out.
    n = recv(raw, buf, sizeof buf - 1, MSG_WAITALL);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "error: request timed out\n");
    close(raw);

    // A normal request still works afterwards, so neither raw client left the server stuck.
    EXPECT_EQ(command_request(paths, {"echo"}, &answer), 0);
    command_server_stop();
    close(listener);
    instance_unlisten(paths);
    close(lock);
}

// Needs root to drop to another uid in a child. The folder and socket are opened to everyone, so
// file modes do not stop the second user; the server's check of the peer's identity must refuse it
// with one error line.
TEST_F(CommandTest, ListenerRefusesAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    // A socket that other users can reach, so that only the peer check stands in the way.
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    InstancePaths open_paths{};
    std::string sock = dir.file("s");
    ASSERT_LT(sock.size(), sizeof open_paths.socket);
    // The size check above keeps the copy inside the fixed socket field.
    strcpy(open_paths.socket, sock.c_str());
    int listener = instance_listen(open_paths);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(chmod(sock.c_str(), 0666), 0);
    ASSERT_TRUE(command_server_start(listener));

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipefd[0]);
        // The group goes first: after setuid the child could no longer change it. Each failing
        // step exits with its own nonzero code, which the parent's status check shows.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // The client side refuses a listener of another user as well.
        if (instance_connect(open_paths) >= 0) _exit(3);
        // A plain connect skips instance_connect's own check, so the server's refusal can be seen.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, sock.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
        const char req[] = "echo\n";
        send(fd, req, sizeof req - 1, MSG_NOSIGNAL);  // the refusal may come before it
        char buf[128];
        // Whatever the server sent before closing is passed to the parent through the pipe.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_WAITALL);
        if (n > 0 && write(pipefd[1], buf, static_cast<size_t>(n)) < 0) _exit(6);
        _exit(0);
    }
    close(pipefd[1]);
    char buf[128] = {};
    // The read ends once the child has written or exited and closed its end; both the exit status
    // and the relayed answer are checked.
    ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "error: refused\n");
    command_server_stop();
    close(listener);
}
