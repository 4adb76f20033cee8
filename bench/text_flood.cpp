// Load generator of the text flood figure (bench/flood_netns.py) and the renaming peer of the
// slow-disk figure (bench/slow_disk_netns.py): a second client that talks to one receiving client
// over mutually authenticated connections, as a peer does.
//
//   text_flood FOLDER IP PEER_ID COUNT CONNECTIONS IDS_FILE
//   text_flood FOLDER IP PEER_ID rename SECONDS INTERVAL_MS
//
// FOLDER holds the generator's own identity (made there on first use: data folder, key store,
// debug.log). PEER_ID is the receiver's id, pinned like a peer pins it. One hello goes first and
// is not timed, so that the receiver records the generator as a peer before the clock starts.
//
// Flood: COUNT texts with new ids follow on CONNECTIONS threads; each thread opens a fresh
// connection per text. A text whose exchange fails (no connection, no reply, refusal) is sent
// again with the same id, as the outbox does, up to 5 times. Prints one JSON line:
//   {"id":..,"acked":..,"failed":..,"retries":..,"seconds":..,"per_second":..,"cpu_ms":..}
// (cpu_ms: the generator's own user + system time over the timed part)
// and writes the acknowledged ids, one a line, to IDS_FILE.
//
// Rename: for SECONDS, one hello every INTERVAL_MS carrying a new name, so that the receiver
// records a changed name (and rewrites its peer file) for each. Prints {"id":..,"hellos":..}.

#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/app_state.h"
#include "core/fd.h"
#include "core/json.h"
#include "core/log.h"
#include "core/util.h"
#include "protocol/wire.h"
#include "transport/channel.h"
#include "transport/tls.h"

namespace {

constexpr int kAttempts = 5;

const char* g_ip = nullptr;
const char* g_peer = nullptr;

// One request on a fresh connection; true when the reply says ok.
bool exchange(const char* type, const char* body, const char* quoted_name = "\"flood\"") {
    HeapText request(format_envelope(type, quoted_name, body));
    if (!request) return false;
    ChannelPtr channel(channel_connect(g_ip, g_peer));
    if (!channel || !channel_send_text(channel.get(), request.get())) return false;
    uint32_t length = 0;
    HeapText reply(channel_recv_frame(channel.get(), &length, kMaxJsonBytes));
    JsonReader reader;
    return reply && json_parse(&reader, reply.get()) && json_get_true(&reader, "ok");
}

double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

bool ensure_folder(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

// Hellos with a new name every interval_ms for seconds, each on a thread of its own, so that the
// pace holds however long the receiver takes to answer.
int rename_loop(double seconds, int interval_ms) {
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto next = std::chrono::steady_clock::now();
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        threads.emplace_back([n, &answered] {
            char name[48];
            format_text(name, sizeof name, "\"renamer %d\"", n);
            if (exchange("hello", "", name)) answered.fetch_add(1);
        });
        next += std::chrono::milliseconds(interval_ms);
        std::this_thread::sleep_until(next);
    }
    for (auto& t : threads) t.join();
    printf("{\"id\":\"%s\",\"hellos\":%d,\"sent\":%zu}\n", g_app.own_id, answered.load(),
           threads.size());
    fflush(stdout);
    return 0;
}

int main(int argc, char** argv) {
    bool rename = argc == 7 && strcmp(argv[4], "rename") == 0;
    if (argc != 7) {
        fprintf(stderr,
                "usage: text_flood FOLDER IP PEER_ID COUNT CONNECTIONS IDS_FILE\n"
                "       text_flood FOLDER IP PEER_ID rename SECONDS INTERVAL_MS\n");
        return 2;
    }
    std::string folder = argv[1];
    g_ip = argv[2];
    g_peer = argv[3];
    int count = rename ? 1 : atoi(argv[4]);
    int connections = rename ? 1 : atoi(argv[5]);
    const char* ids_path = argv[6];
    if (count < 1 || connections < 1) return 2;

    // The identity lives in FOLDER only: its own key store, no shared identity folder.
    std::string data = folder + "/data";
    std::string config = folder + "/config";
    if (!ensure_folder(folder) || !ensure_folder(data) || !ensure_folder(config)) return 1;
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("HOME", folder.c_str(), 1);
    unsetenv("PROGRAMDATA");
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, data.c_str());
    copy_text(g_app.user_name, sizeof g_app.user_name, "flood");
    log_open(data.c_str());
    if (!tls_init()) {
        fprintf(stderr, "no identity (see %s/debug.log)\n", data.c_str());
        return 1;
    }
    if (!exchange("hello", "")) {
        fprintf(stderr, "the receiver does not answer hello\n");
        return 1;
    }
    if (rename) {
        int result = rename_loop(atof(argv[5]), atoi(argv[6]));
        tls_shutdown();
        log_close();
        return result;
    }

    std::vector<std::string> ids(static_cast<size_t>(count));
    for (auto& id : ids) {
        char text[40];
        new_guid_text(text);
        id = text;
    }
    std::vector<char> acked(static_cast<size_t>(count), 0);
    std::atomic<int> next{0};
    std::atomic<int> retries{0};

    double cpu0 = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&] {
            char body[256];
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                format_text(body, sizeof body, "\"id\":\"%s\",\"text\":\"flood text %d\"",
                            ids[static_cast<size_t>(i)].c_str(), i);
                for (int attempt = 0; attempt < kAttempts; ++attempt) {
                    if (attempt > 0) retries.fetch_add(1);
                    if (exchange("text", body)) {
                        acked[static_cast<size_t>(i)] = 1;
                        break;
                    }
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double cpu = cpu_ms() - cpu0;

    int good = 0;
    FILE* out = fopen(ids_path, "we");
    if (!out) return 1;
    for (int i = 0; i < count; ++i) {
        if (!acked[static_cast<size_t>(i)]) continue;
        ++good;
        fprintf(out, "%s\n", ids[static_cast<size_t>(i)].c_str());
    }
    if (fclose(out) != 0) return 1;
    printf(
        "{\"id\":\"%s\",\"acked\":%d,\"failed\":%d,\"retries\":%d,\"seconds\":%.3f,"
        "\"per_second\":%.1f,\"cpu_ms\":%.0f}\n",
        g_app.own_id, good, count - good, retries.load(), seconds, good / seconds, cpu);
    tls_shutdown();
    log_close();
    return good == count ? 0 : 1;
}
