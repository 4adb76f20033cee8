#pragma once
// Test doubles shared by the tests of every folder: a recording event sink and a temporary
// folder that removes itself.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"

class RecordingSink : public EventSink {
public:
    bool post_event(uint32_t message, char* text) override {
        std::lock_guard<std::mutex> g(m);
        if (refuse) return false;
        if (message == kEventRefresh) ++refreshes;
        if (text) {
            statuses.emplace_back(text);
            free(text);
        }
        return true;
    }
    int refresh_count() {
        std::lock_guard<std::mutex> g(m);
        return refreshes;
    }
    std::vector<std::string> status_texts() {
        std::lock_guard<std::mutex> g(m);
        return statuses;
    }
    std::mutex m;
    int refreshes = 0;
    std::vector<std::string> statuses;
    bool refuse = false;
};

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "deru-test-XXXXXX").string();
        char* p = mkdtemp(tmpl.data());
        if (p) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
