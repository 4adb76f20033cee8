// Start-up message loading against the bare cost of opening and reading the same files, and the
// two small atomic writes the stores make most often.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "core/app_state.h"
#include "core/testing/fakes.h"
#include "core/util.h"
#include "storage/message_store.h"
#include "storage/peer_store.h"

namespace {

// messages_load must leave g_app.message_count equal to this, or the load benchmark reports an
// error.
constexpr int kFiles = 10000;

// A data folder with 10000 message files of ordinary size (a short chat text, about 400 bytes),
// spread over 20 peers, created once per process.
const TempDir& data_folder() {
    // The lambda runs on the first call only, and the TempDir is never deleted. All benchmarks
    // therefore share one folder that stays for the whole process.
    static TempDir* dir = [] {
        auto* d = new TempDir;
        std::string messages = d->file("messages");
        mkdir(messages.c_str(), 0700);
        for (int i = 0; i < kFiles; ++i) {
            char peer[65], id[40], name[200], body[1024];
            // Peer ids are 64 hex digits cycling through 20 values: i = 0 and i = 20 both give a
            // value ending in 001.
            snprintf(peer, sizeof peer, "%064x", i % 20 + 1);
            // The uppercase hex of i is followed by i in 12 decimal digits. For i = 42 this gives
            // 0000002A-1111-4222-8333-000000000042, so every file name "peer_id.json" is distinct.
            snprintf(id, sizeof id, "%08X-1111-4222-8333-%012d", i, i);
            snprintf(name, sizeof name, "%s/%s_%s.json", messages.c_str(), peer, id);
            // Odd i writes mine as true. created is written as a quoted string: 133500000000000000
            // plus (i * 7919 mod 1000003), so i = 1 adds 7919. n is the body's length, which is
            // what gets written.
            int n = snprintf(
                body, sizeof body,
                "{\"id\":\"%s\",\"peer\":\"%s\",\"kind\":\"text\",\"text\":\"Message "
                "%d: see you at the meeting at three, I will bring the notes and "
                "the \\\"draft\\\" \\u00e9\",\"mine\":%s,\"state\":\"delivered\","
                "\"path\":\"\",\"filename\":\"\",\"size\":0,\"hash\":\"\","
                "\"created\":\"%llu\"}",
                id, peer, i, i % 2 ? "true" : "false",
                133500000000000000ull + static_cast<unsigned long long>(i) * 7919 % 1000003);
            FILE* f = fopen(name, "wb");
            fwrite(body, 1, static_cast<size_t>(n), f);
            fclose(f);
        }
        return d;
    }();
    return *dir;
}

// The reference: list the folder and open, size and read every ".json" file into one reused
// buffer, nothing else.
size_t open_and_read_all(const std::string& folder) {
    // A single static buffer serves every call, so the reference pays no allocation per file.
    static char buf[262145];
    size_t total = 0;
    DIR* d = opendir(folder.c_str());
    while (const dirent* e = readdir(d)) {
        size_t len = strlen(e->d_name);
        // Names of five characters or fewer are skipped, which drops "." and "..". Only names
        // ending in ".json" are read.
        if (len <= 5 || strcmp(e->d_name + len - 5, ".json") != 0) continue;
        std::string path = folder + "/" + e->d_name;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        fstat(fd, &st);
        // The size comes from fstat and is requested in one read. total counts only the bytes
        // actually returned.
        ssize_t r = read(fd, buf, static_cast<size_t>(st.st_size));
        if (r > 0) total += static_cast<size_t>(r);
        close(fd);
    }
    closedir(d);
    return total;
}

// The global state is cleared first, then data_folder is pointed at the directory the stores work
// under.
void reset_state(const TempDir& dir) {
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, dir.path().c_str());
}

void BM_OpenAndReadFiles(benchmark::State& state) {
    const TempDir& dir = data_folder();
    std::string folder = dir.file("messages");
    for (auto _ : state) benchmark::DoNotOptimize(open_and_read_all(folder));
    state.counters["files"] = kFiles;
}
BENCHMARK(BM_OpenAndReadFiles)->Unit(benchmark::kMillisecond);

// The load and the reference alternate inside each iteration, so that both see the same cache
// and machine state; the reported time is the load, the counters give the reference and ratio.
void BM_MessagesLoadVsRead(benchmark::State& state) {
    const TempDir& dir = data_folder();
    std::string folder = dir.file("messages");
    double load_s = 0, read_s = 0;
    // State is reset every iteration, so messages_load starts from an empty table and its count
    // can be compared with kFiles. The plain read runs first in each iteration.
    for (auto _ : state) {
        reset_state(dir);
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(open_and_read_all(folder));
        auto t1 = std::chrono::steady_clock::now();
        messages_load();
        auto t2 = std::chrono::steady_clock::now();
        if (g_app.message_count != kFiles) state.SkipWithError("not every file loaded");
        double load = std::chrono::duration<double>(t2 - t1).count();
        load_s += load;
        read_s += std::chrono::duration<double>(t1 - t0).count();
        // Under UseManualTime only the load's duration is reported as the iteration time.
        state.SetIterationTime(load);
    }
    state.counters["read_ms"] = read_s * 1000 / static_cast<double>(state.iterations());
    state.counters["load_ms"] = load_s * 1000 / static_cast<double>(state.iterations());
    // Above 1 means loading costs more than the bare reads. For example, a 30 ms load and a 10 ms
    // read give 3.
    state.counters["ratio"] = load_s / read_s;
    // State is cleared again at the end so the next benchmark does not inherit 10000 records.
    app_state_init();
}
BENCHMARK(BM_MessagesLoadVsRead)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PeersSave200(benchmark::State& state) {
    TempDir dir;
    reset_state(dir);
    for (int i = 0; i < kMaxPeers; ++i) {
        Peer& p = g_app.peers[i];
        snprintf(p.id, sizeof p.id, "%064x", i + 1);
        snprintf(p.name, sizeof p.name, "Desk %d \"office\"", i);
        snprintf(p.ip, sizeof p.ip, "192.168.%d.%d", i / 250, i % 250 + 2);
        if (i % 3 == 0) snprintf(p.avatar, sizeof p.avatar, "%064x", i * 31 + 7);
    }
    g_app.peer_count = kMaxPeers;
    for (auto _ : state) peers_save();
    struct stat st {};
    // The counter is the size of peers.jsonl after the last save.
    stat(dir.file("peers.jsonl").c_str(), &st);
    state.counters["bytes"] = static_cast<double>(st.st_size);
    app_state_init();
}
BENCHMARK(BM_PeersSave200)->Unit(benchmark::kMicrosecond);

void BM_MessageSaveOne(benchmark::State& state) {
    TempDir dir;
    reset_state(dir);
    mkdir(dir.file("messages").c_str(), 0700);
    MessageRecord* r =
        message_create("0AB4C2D1-1234-4ABC-89AB-0123456789AB", std::string(64, 'a').c_str(), "text",
                       "An ordinary message of about a hundred characters, "
                       "written to see the cost of one save.",
                       true);
    // On failure the benchmark is marked skipped, and the loop body then saves nothing.
    if (!r) state.SkipWithError("message_create failed");
    for (auto _ : state) {
        if (r) message_save(r);
    }
    app_state_init();
}
BENCHMARK(BM_MessageSaveOne)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
