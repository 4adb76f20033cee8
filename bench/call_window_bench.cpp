// One repaint of the call window with a 1920 x 1080 remote picture, rotation 90, fit into a
// 1280 x 720 video area (offscreen): with the picture unchanged since the last paint (the cached
// turn is only copied) and with a new picture each time (turned and scaled again). Then the share
// of one processor that the window and the picture hand-over take while pictures arrive at a
// screen share's 4 and a camera's 30 per second, each followed by the repaint its picture event
// asks for.
//
// Run: QT_QPA_PLATFORM=offscreen build-rel/bench/call_window_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "media/stream.h"
#include "ui/call/call_window.h"

namespace {

constexpr int kPictureW = 1920, kPictureH = 1080;

// Puts a new picture into slot 0 (as the media thread does) and lets the window hear of it (as
// the main window does on the picture event). The picture has detail everywhere, so that
// scaling does real work.
void new_picture() {
    static const std::vector<uint8_t> picture = [] {
        std::vector<uint8_t> p(static_cast<size_t>(kPictureW) * kPictureH * 4);
        for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + i / 4093);
        return p;
    }();
    publish_frame(picture.data(), kPictureW, kPictureH, 0);
    update_call_window(nullptr);
}

// The window of a connected video call turning its picture by 90, sized so that its video area
// (the client inset by 8, 38, 8, 66) is 1280 x 720.
CallWindow* open_window() {
    app_state_init();
    CallState* call = call_make("11111111-2222-3333-4444-555555555555",
                                "ab12000000000000000000000000000000000000000000000000000000000000",
                                "10.0.0.2", "00", "video", true, 1);
    {
        AppLock g(g_app.lock);
        call->accepted = 1;
        call->media_connected = 1;
        g_app.settings.rx_rotate = 90;
        g_app.active_call = call;
    }
    update_call_window(nullptr);
    auto* w = static_cast<CallWindow*>(call_window());
    w->resize(1280 + 16, 720 + 38 + 66);
    // Until the window is exposed a repaint only marks it dirty.
    QElapsedTimer waited;
    waited.start();
    while (!(w->windowHandle() && w->windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    new_picture();
    return w;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_Repaint(benchmark::State& state) {
    const bool changed = state.range(0) != 0;
    CallWindow* w = open_window();
    w->repaint();
    if (w->remote_placement().width() != 405) state.SkipWithError("unexpected placement");
    // Wall time, and the window thread's own processor time, which other processes on a busy
    // machine do not inflate.
    std::vector<double> ms, cpu_ms;
    for (auto _ : state) {
        if (changed) new_picture();
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_cpu_ms();
        w->repaint();
        cpu_ms.push_back(thread_cpu_ms() - c0);
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu_ms.begin(), cpu_ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["cpu_median_ms"] = cpu_ms[cpu_ms.size() / 2];
}
BENCHMARK(BM_Repaint)->ArgName("new_picture")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The window left to its events and timer for 5 s while pictures arrive at range(0) per second.
void BM_CpuShareWithPicturesArriving(benchmark::State& state) {
    const int per_second = static_cast<int>(state.range(0));
    CallWindow* w = open_window();
    for (auto _ : state) {
        QTimer pictures;
        QObject::connect(&pictures, &QTimer::timeout, [] { new_picture(); });
        pictures.start(1000 / per_second);
        const int builds_before = w->picture_builds();
        const double cpu0 = cpu_seconds();
        QElapsedTimer wall;
        wall.start();
        QEventLoop loop;
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        loop.exec();
        const double share = (cpu_seconds() - cpu0) / (static_cast<double>(wall.elapsed()) / 1000);
        state.counters["cpu_percent"] = share * 100;
        state.counters["builds_per_s"] =
            (w->picture_builds() - builds_before) / (static_cast<double>(wall.elapsed()) / 1000);
    }
}
BENCHMARK(BM_CpuShareWithPicturesArriving)
    ->ArgName("pictures_per_s")
    ->Arg(4)
    ->Arg(30)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
