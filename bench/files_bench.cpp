// Staging figures: staging a 100 MB file (copy into "sent" and SHA-256 of the copy, plus the
// message record) against the same work done by `cp` and `sha256sum` on the same file in the
// same run (target: at most 2x). Both read a source that is in the page cache and write into the
// same folder. The download figure between two network namespaces is bench/files_netns.py.
//
// Run: build/bench/files_bench  (prints the ratio after the table)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "files/file_hash.h"
#include "files/staging.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 100u * 1024 * 1024;
constexpr const char* kPeer = "1111111111111111111111111111111111111111111111111111111111111111";

struct Folder {
    std::string root;
    std::string source;
    Folder() {
        std::string tmpl = (fs::temp_directory_path() / "deru-files-bench-XXXXXX").string();
        root = mkdtemp(tmpl.data());
        for (const char* sub : {"messages", "sent", "received"})
            fs::create_directory(root + "/" + sub);
        source = root + "/source.bin";
        std::ofstream f(source, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<uint64_t> block(1 << 17);  // 1 MiB
        for (size_t done = 0; done < kFileBytes; done += block.size() * 8) {
            for (auto& v : block) v = rng();
            f.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(block.size() * 8));
        }
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

Folder& folder() {
    static Folder f;
    return f;
}

void clear_sent() {
    for (const auto& e : fs::directory_iterator(folder().root + "/sent")) fs::remove(e.path());
}

// Mean wall time per run of the two contenders, for the ratio printed at the end.
struct Mean {
    double total_ns = 0;
    int runs = 0;
    void add(std::chrono::steady_clock::time_point t0) {
        total_ns +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
        ++runs;
    }
    double ms() const { return runs ? total_ns / runs / 1e6 : 0; }
};
Mean g_stage, g_reference;

void BM_StageFile100MB(benchmark::State& state) {
    Folder& f = folder();
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, f.root.c_str());
    for (auto _ : state) {
        state.PauseTiming();
        clear_sent();
        char id[40];
        new_guid_text(id);
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (!stage_file_now(kPeer, f.source.c_str(), id)) state.SkipWithError("staging failed");
        g_stage.add(t0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_StageFile100MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same irreducible work with the system tools: copy, then hash the copy.
void BM_Reference_CpSha256sum(benchmark::State& state) {
    Folder& f = folder();
    const std::string command = "cp '" + f.source + "' '" + f.root + "/sent/copy' && sha256sum '" +
                                f.root + "/sent/copy' > /dev/null";
    for (auto _ : state) {
        state.PauseTiming();
        clear_sent();
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (system(command.c_str()) != 0) state.SkipWithError("cp or sha256sum failed");
        g_reference.add(t0);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_Reference_CpSha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The hash alone over a cached file: the second pass of staging and of every download.
void BM_FileSha256_100MB(benchmark::State& state) {
    Folder& f = folder();
    char hash[65];
    for (auto _ : state) {
        uint64_t size = 0;
        if (!file_sha256(f.source.c_str(), hash, &size)) state.SkipWithError("hash failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FileSha256_100MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_stage.runs && g_reference.runs) {
        printf("staging 100 MB: mean %.1f ms, cp + sha256sum %.1f ms, ratio %.2f (target <= 2)\n",
               g_stage.ms(), g_reference.ms(), g_stage.ms() / g_reference.ms());
    }
    return 0;
}
