/*
 * Appends timestamped event lines to one process-wide log file and rotates it by size. log_open
 * sets the path and opens the file, log_close clears both, and log_event formats its line without
 * the lock, then, holding g_log_mutex, rotates if needed and writes. An empty path means events
 * are dropped; reopen_locked must be called with the mutex held.
 */
#include "core/log.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/util.h"

namespace {

std::mutex g_log_mutex;
std::string g_log_path;  // empty: events are discarded
FILE* g_log_file = nullptr;
size_t g_log_size = 0;

bool reopen_locked() {
    if (g_log_file) fclose(g_log_file);
    // The size starts from the existing file's, so bytes from earlier runs count toward rotation.
    g_log_file = fopen(g_log_path.c_str(), "ae");
    g_log_size = 0;
    if (!g_log_file) return false;
    struct stat st {};
    if (fstat(fileno(g_log_file), &st) == 0) g_log_size = static_cast<size_t>(st.st_size);
    return true;
}

}  // namespace

void log_open(const char* folder) {
    std::lock_guard<std::mutex> g(g_log_mutex);
    char path[4096];
    if (!folder || !join_path(path, sizeof path, folder, "debug.log")) return;
    g_log_path = path;
    reopen_locked();
}

void log_close() {
    std::lock_guard<std::mutex> g(g_log_mutex);
    if (g_log_file) fclose(g_log_file);
    g_log_file = nullptr;
    g_log_path.clear();
}

void log_event(const char* tag, const char* fmt, ...) {
    char detail[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(detail, sizeof detail, fmt, ap);
    va_end(ap);

    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm {};
    localtime_r(&ts.tv_sec, &tm);
    char line[1200];
    int n = snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %s %s\n",
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     ts.tv_nsec / 1000000, tag ? tag : "", detail);
    if (n < 0) return;
    // snprintf reports the untruncated length; a longer line is cut to 1199 bytes.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;

    std::lock_guard<std::mutex> g(g_log_mutex);
    if (g_log_path.empty()) return;
    if (g_log_file && g_log_size + len > kLogRotateBytes) {
        fclose(g_log_file);
        g_log_file = nullptr;
        std::string old = g_log_path + ".1";
        // Only one old file is kept: rename replaces any earlier .1.
        rename(g_log_path.c_str(), old.c_str());
    }
    // After a rotation or a failed open the file is reopened here; on failure the event is dropped
    // and the next event tries again.
    if (!g_log_file && !reopen_locked()) return;
    if (fwrite(line, 1, len, g_log_file) == len) g_log_size += len;
    fflush(g_log_file);
}
