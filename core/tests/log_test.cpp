/*
 * Checks that log_event drops lines before log_open, writes the tag and the formatted text once
 * the log is open, and rotates so that debug.log and debug.log.1 each stay within kLogRotateBytes.
 */
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "core/testing/fakes.h"

namespace {}  // namespace

TEST(Log, WritesTaggedLinesAndRotates) {
    TempDir dir;
    log_event("EARLY", "discarded before open");
    log_open(dir.path().c_str());
    log_event("START", "Linux client %s", "0.1.7 (build 8)");
    std::string text = read_file_bytes(dir.file("debug.log"));
    EXPECT_NE(text.find(" START Linux client 0.1.7 (build 8)\n"), std::string::npos);
    EXPECT_EQ(text.find("EARLY"), std::string::npos);

    std::string filler(900, 'x');
    // About 1.17 MB of filler; debug.log.1 must exist afterwards, so the rotation size has to be
    // passed at least once.
    for (int i = 0; i < 1300; ++i) log_event("FILL", "%s", filler.c_str());
    log_close();
    struct stat st {};
    ASSERT_EQ(stat(dir.file("debug.log.1").c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), kLogRotateBytes);
    ASSERT_EQ(stat(dir.file("debug.log").c_str(), &st), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), kLogRotateBytes);
}
