// Parsing a typical request and looking up its members, and quoting a typical text.

#include <cstdlib>
#include <cstring>

#include <benchmark/benchmark.h>

#include "core/json.h"

namespace {

// A typical text request of about 300 bytes.
const char kRequest[] =
    "{\"type\":\"text\",\"from\":\"5f2c8e1a9b3d4c6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e"
    "\",\"name\":\"Maria's laptop\",\"id\":\"0AB4C2D1-1234-4ABC-89AB-0123456789AB\","
    "\"text\":\"Hi! Are we still on for the review at 3? I pushed the \\\"final\\\" slides, "
    "caf\\u00e9 later?\",\"avatar\":\"\",\"size\":0,\"ok\":true}";

// The reader is declared once and reused by every iteration. The "bytes" counter is the request's
// length without its terminating NUL, hence sizeof minus 1.
void BM_JsonParse(benchmark::State& state) {
    JsonReader r;
    for (auto _ : state) benchmark::DoNotOptimize(json_parse(&r, kRequest));
    state.counters["bytes"] = sizeof kRequest - 1;
}
BENCHMARK(BM_JsonParse);

// Each iteration parses again before the six lookups, so the measured time is one parse plus the
// lookups. Each buffer holds its value and a terminator: from has room for 64 characters plus one.
void BM_JsonParseAndLookups(benchmark::State& state) {
    JsonReader r;
    char type[16], from[65], id[40], text[8192];
    for (auto _ : state) {
        json_parse(&r, kRequest);
        json_get_string(&r, "type", type, sizeof type);
        json_get_string(&r, "from", from, sizeof from);
        json_get_string(&r, "id", id, sizeof id);
        json_get_string(&r, "text", text, sizeof text);
        benchmark::DoNotOptimize(json_get_int(&r, "size", -1));
        benchmark::DoNotOptimize(json_get_true(&r, "ok"));
        // The four strings are written into local buffers that are never read; ClobberMemory makes
        // those writes count as observed.
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = sizeof kRequest - 1;
}
BENCHMARK(BM_JsonParseAndLookups);

// json_quote returns a heap string that is freed in the same iteration, so each timing includes
// its allocation and release.
void BM_JsonQuote(benchmark::State& state) {
    const char* text = "Hi! Are we still on for the review at 3? I pushed the \"final\" slides.";
    for (auto _ : state) {
        char* q = json_quote(text);
        benchmark::DoNotOptimize(q);
        free(q);
    }
}
BENCHMARK(BM_JsonQuote);

}  // namespace

BENCHMARK_MAIN();
