#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "storage/files.h"

namespace {

void spit(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesTargetAndLeavesNoTemporary) {
    TempDir dir;
    std::string target = dir.file("a.json");
    spit(target, "old content that is longer");
    ASSERT_TRUE(write_file_atomic(target.c_str(), "new", 3));
    EXPECT_EQ(read_file_bytes(target), "new");
    EXPECT_FALSE(exists(target + ".tmp"));
    ASSERT_TRUE(write_file_atomic(target.c_str(), "", 0));
    EXPECT_EQ(read_file_bytes(target), "");
}

// A write that fails part-way (here: the file-size limit cuts the write short) must leave the
// old target whole and remove the temporary file.
TEST(WriteFileAtomic, FailedWriteKeepsOldTarget) {
    TempDir dir;
    std::string target = dir.file("m.json");
    spit(target, "previous");
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big(5000, 'x');
    bool ok = write_file_atomic(target.c_str(), big.data(), big.size());
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(read_file_bytes(target), "previous");
    EXPECT_FALSE(exists(target + ".tmp"));
}

// The rename is the last step; when it fails (the target is a non-empty folder) the temporary
// file goes and the target stays.
TEST(WriteFileAtomic, FailedRenameRemovesTemporary) {
    TempDir dir;
    std::string target = dir.file("busy");
    ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
    spit(target + "/inside", "x");
    EXPECT_FALSE(write_file_atomic(target.c_str(), "data", 4));
    EXPECT_FALSE(exists(target + ".tmp"));
    EXPECT_EQ(read_file_bytes(target + "/inside"), "x");
}

// A link planted under the temporary name (by another user of a shared folder) redirected the
// write into the link's target.
TEST(WriteFileAtomic, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
    TempDir dir;
    std::string victim = dir.file("victim");
    spit(victim, "keep me");
    std::string target = dir.file("identity.der");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    ASSERT_TRUE(write_file_atomic(target.c_str(), "cert", 4));
    EXPECT_EQ(read_file_bytes(victim), "keep me");
    EXPECT_EQ(read_file_bytes(target), "cert");
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(exists(target + ".tmp"));
}

TEST(WriteFileAtomic, RefusesUnfitPathAndMissingFolder) {
    TempDir dir;
    std::string long_path = dir.path() + "/" + std::string(kPathCap - dir.path().size() - 4, 'a');
    EXPECT_FALSE(write_file_atomic(long_path.c_str(), "x", 1));
    EXPECT_FALSE(write_file_atomic(dir.file("no/such/file").c_str(), "x", 1));
}

TEST(ReadFileAll, LimitIsInclusive) {
    TempDir dir;
    std::string path = dir.file("f");
    spit(path, std::string(100, 'z'));
    std::unique_ptr<char[]> buf;
    size_t len = 7;
    ASSERT_TRUE(read_file_all(path.c_str(), 100, &buf, &len));
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(buf[100], '\0');
    EXPECT_EQ(strlen(buf.get()), 100u);

    EXPECT_FALSE(read_file_all(path.c_str(), 99, &buf, &len));
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);
}

TEST(ReadFileAll, RefusesWhatIsNotAFile) {
    TempDir dir;
    std::unique_ptr<char[]> buf;
    size_t len = 0;
    EXPECT_FALSE(read_file_all(dir.file("missing").c_str(), 10, &buf, &len));
    EXPECT_FALSE(read_file_all(dir.path().c_str(), 1 << 20, &buf, &len));
    // A FIFO without a writer would block a plain open for ever.
    std::string fifo = dir.file("pipe.json");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_file_all(fifo.c_str(), 10, &buf, &len));
    spit(dir.file("empty"), "");
    ASSERT_TRUE(read_file_all(dir.file("empty").c_str(), 0, &buf, &len));
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(buf[0], '\0');
}

// Kernel texts report a size of 0: read_file_all gives them as empty, read_proc_text reads them
// to their end, across its 4096-byte pieces, and refuses one beyond the limit.
TEST(ReadProcText, ReadsToTheEnd) {
    std::string text;
    ASSERT_TRUE(read_proc_text("/proc/self/status", 1 << 20, &text));
    EXPECT_NE(text.find("Name:"), std::string::npos);
    TempDir dir;
    const std::string long_text = std::string(4096, 'a') + std::string(5000, 'b');
    spit(dir.file("long"), long_text);
    ASSERT_TRUE(read_proc_text(dir.file("long").c_str(), long_text.size(), &text));
    EXPECT_EQ(text, long_text);
    EXPECT_FALSE(read_proc_text(dir.file("long").c_str(), long_text.size() - 1, &text));
    EXPECT_EQ(text, "");
    EXPECT_FALSE(read_proc_text(dir.file("missing").c_str(), 10, &text));
}

// Callers fail their transfer on a false result, so every folder that cannot be synced must
// give one.
TEST(SyncFolderOf, SyncsAnExistingFolderAndFailsOtherwise) {
    TempDir dir;
    spit(dir.file("plain"), "x");
    struct Case {
        std::string path;
        bool ok;
    } cases[] = {
        {dir.file("not-yet-there"), true},  // the folder counts, not the file
        {dir.file("missing/f"), false},
        {dir.file("plain/f"), false},  // "folder" is a regular file
        {dir.path() + "/" + std::string(kPathCap, 'a') + "/f", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(sync_parent_folder(c.path.c_str()), c.ok) << c.path;
    EXPECT_FALSE(sync_parent_folder(nullptr));
}

TEST(MakeFolder, CreatesPrivateFolderOnce) {
    TempDir dir;
    std::string sub = dir.file("sub");
    EXPECT_TRUE(make_folder(sub.c_str()));
    EXPECT_TRUE(make_folder(sub.c_str()));
    struct stat st {};
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    spit(dir.file("plain"), "x");
    EXPECT_FALSE(make_folder(dir.file("plain").c_str()));
}
