#pragma once
// Test doubles shared by the tests of every folder: a recording event sink and a temporary
// folder that removes itself.

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/events.h"
#include "core/util.h"

class RecordingSink : public EventSink {
  public:
    void changed(const ChangeEvent& event) override {
        std::lock_guard<std::mutex> g(m);
        if (refuse) return;
        events.push_back(event);
        // A picture is not a change of what the windows list.
        if (event.kind != Change::kPicture) ++refreshes;
    }
    bool status(char* text, const char* peer) override {
        std::lock_guard<std::mutex> g(m);
        if (refuse) return false;
        statuses.emplace_back(text);
        status_peers.emplace_back(peer);
        free(text);
        return true;
    }
    // Every change but pictures.
    int refresh_count() {
        std::lock_guard<std::mutex> g(m);
        return refreshes;
    }
    int count(Change kind) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (const ChangeEvent& e : events) n += e.kind == kind ? 1 : 0;
        return n;
    }
    std::vector<ChangeEvent> changes() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    std::vector<std::string> status_texts() {
        std::lock_guard<std::mutex> g(m);
        return statuses;
    }
    // The conversation each status text was about, in the same order (empty: none).
    std::vector<std::string> status_peer_ids() {
        std::lock_guard<std::mutex> g(m);
        return status_peers;
    }
    std::mutex m;
    int refreshes = 0;
    std::vector<ChangeEvent> events;
    std::vector<std::string> statuses;
    std::vector<std::string> status_peers;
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

// Fresh application state whose data folder is dir (with its "messages" folder), the given own
// id and display name.
inline void app_state_init_in(const TempDir& dir, const char* own_id, const char* user_name) {
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
    mkdir(dir.file("messages").c_str(), 0700);
    copy_text(g_app.own_id, sizeof g_app.own_id, own_id);
    copy_text(g_app.user_name, sizeof g_app.user_name, user_name);
}

// Whole-file helpers for fixtures.
inline void write_file_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A distinct valid PeerId (64 lower-case hexadecimal characters) for every n.
inline std::string test_peer_id(int n) {
    char buf[65];
    snprintf(buf, sizeof buf, "%064x", n + 1);
    return buf;
}

// Base64 without line breaks, as peers put certificates and pictures into JSON.
inline std::string base64_text(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}
