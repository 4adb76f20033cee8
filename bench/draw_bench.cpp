// Rasterising what the windows paint at every paint: the 19 icons at the button size 26, the
// button discs at 38 (main window) and 40 (call window), and the 46 x 46 default silhouette of a
// contact row; then the same through QPainter (a whole round button, a whole photo tile).

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdint>
#include <vector>

#include "core/app_state.h"
#include "ui/icons.h"
#include "ui/theme.h"

namespace {

void BM_Rasterise(benchmark::State& state) {
    const int icon = static_cast<int>(state.range(0));
    const int size = static_cast<int>(state.range(1));
    std::vector<uint8_t> out(static_cast<size_t>(size) * size);
    for (auto _ : state) {
        rasterise(icon, size, false, out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Rasterise)
    ->ArgNames({"icon", "size"})
    ->ArgsProduct({benchmark::CreateDenseRange(1, 19, 1), {26}})
    ->Args({13, 38})
    ->Args({13, 40})
    ->Unit(benchmark::kMicrosecond);

void BM_Silhouette(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    std::vector<uint32_t> out(static_cast<size_t>(side) * side);
    const ThemePalette& pal = theme_palette(0);
    for (auto _ : state) {
        silhouette_render(side, pal.rgb[kColourPill], pal.rgb[kColourAccent], out.data());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_Silhouette)->Arg(46)->Unit(benchmark::kMicrosecond);

// A whole light button (panel fill, pressed disc of 38, icon of 26) and a whole dark call button
// (disc of 40, glyph of 24) drawn onto an image.
void BM_DrawButton(benchmark::State& state) {
    const int id = static_cast<int>(state.range(0));
    QImage image(48, 42, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    for (auto _ : state) draw_button(painter, id, QRect(0, 0, 48, 42), true);
}
BENCHMARK(BM_DrawButton)->Arg(kButtonEmoji)->Arg(kButtonRotate)->Unit(benchmark::kMicrosecond);

// A contact row's photo tile without a photo: fill plus silhouette.
void BM_DrawAvatarSilhouette(benchmark::State& state) {
    QImage image(46, 46, QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&image);
    for (auto _ : state) draw_avatar(painter, "", QRect(0, 0, 46, 46));
}
BENCHMARK(BM_DrawAvatarSilhouette)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    app_state_init();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
