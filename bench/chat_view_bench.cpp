// The message view over one conversation of 10000 messages in mixed scripts (Latin, Arabic,
// Hebrew, CJK, emoji pictures, several lines, file offers): a paint scrolled to the bottom, a
// wheel step, the first paint after selecting the conversation, a layout of every message
// without the cache (line breaking alone, and with every line shaped, which is what laying out
// the whole conversation at every paint would cost), and a copy of "select all".
//
// Then the two hostile conversations a peer can fill the store with: 10000 texts of 8000 line
// breaks (each bubble 200000 px tall) and 10000 texts of 8000 letters without a space (each one
// long word broken at the width): opening one (a new view: the refresh and its first paint, all of
// it window-thread time), one resize step with its paint, and the view's memory (heap growth and
// RSS growth from before the view exists to after opening, resizing, paging from the bottom up and
// jumping across the whole conversation).
//
// Paint figures are single paints repeated (Iterations(1)), so the reported median is the median
// paint. Run on the offscreen platform:
//   build-rel/bench/chat_view_bench --benchmark_format=console

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <QApplication>
#include <QClipboard>
#include <QScrollBar>
#include <QWheelEvent>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/app_state.h"
#include "core/util.h"
#include "ui/chat_view.h"
#include "ui/text_block.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

const char kPeer[] = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr int kMessages = 10000;
constexpr int kViewWidth = 758;  // the main window's default size less the contacts column
constexpr int kViewHeight = 540;

const char* const kTexts[] = {
    "Are we still meeting at ten tomorrow?",
    "I put the draft in the shared folder; the second half still needs the figures from last "
    "week, and the summary at the top should say what changed since the previous version. "
    "Please read it before the call if you can.",
    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD9\x83\xD9\x8A\xD9\x81 \xD8\xAD\xD8\xA7\xD9\x84"
    "\xD9\x83 \xD8\xA7\xD9\x84\xD9\x8A\xD9\x88\xD9\x85\xD8\x9F \xD8\xB3\xD9\x86\xD9\x84\xD8\xAA"
    "\xD9\x82\xD9\x8A \xD8\xB9\xD9\x86\xD8\xAF \xD8\xA7\xD9\x84\xD8\xB3\xD8\xA7\xD8\xB9\xD8\xA9 "
    "\xD8\xA7\xD9\x84\xD8\xB9\xD8\xA7\xD8\xB4\xD8\xB1\xD8\xA9 meeting room 3",
    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\x9C\xD7\x9B\xD7\x95\xD7\x9C\xD7\x9D, "
    "\xD7\x94\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5 \xD7\x9E\xD7\x95\xD7\x9B\xD7\x9F",
    "\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE4\xBC\x9A\xE8\xAE\xAE\xE6\x94\xB9\xE5\x88\xB0\xE4"
    "\xB8\x8B\xE5\x8D\x88\xE4\xB8\x89\xE7\x82\xB9\xEF\xBC\x8C\xE8\xAF\xB7\xE5\xA4\xA7\xE5\xAE"
    "\xB6\xE6\x8F\x90\xE5\x89\x8D\xE5\x87\x86\xE5\xA4\x87\xE5\xA5\xBD\xE6\x9D\x90\xE6\x96\x99"
    "\xE3\x80\x82\xE8\xB0\xA2\xE8\xB0\xA2\xEF\xBC\x81\xE4\xBB\x8A\xE5\xA4\xA9\xE7\x9A\x84\xE4"
    "\xBC\x9A\xE8\xAE\xAE\xE6\x94\xB9\xE5\x88\xB0\xE4\xB8\x8B\xE5\x8D\x88\xE4\xB8\x89\xE7\x82"
    "\xB9",
    "Great \xF0\x9F\x98\x80 see you there \xF0\x9F\x91\x8D \xE2\x9D\xA4\xEF\xB8\x8F",
    "List:\n- bread\n- milk\n\nthanks \xF0\x9F\x99\x8F",
    "ok",
    "https://example.org/docs/setup?step=2 has the steps",
};
constexpr int kTextCount = sizeof kTexts / sizeof kTexts[0];

void fill_conversation() {
    AppLock lock(g_app.lock);
    for (int i = 0; i < kMessages; ++i) {
        auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        std::snprintf(r->id, sizeof r->id, "00000000-0000-4000-8000-%012d", i);
        copy_text(r->peer, sizeof r->peer, kPeer);
        r->created = 1000 + static_cast<uint64_t>(i);
        const bool file = i % 13 == 5;
        copy_text(r->kind, sizeof r->kind, file ? "file" : "text");
        copy_text(r->state, sizeof r->state, file ? "offered" : "delivered");
        r->text = strdup(file ? "holiday-photos.zip" : kTexts[i % kTextCount]);
        r->size = file ? 52428800 : 0;
        r->mine = !file && i % 3 == 0;
        g_app.messages[g_app.message_count++] = r;
    }
}

std::unique_ptr<ChatView> open_view() {
    auto view = std::make_unique<ChatView>();
    view->resize(kViewWidth, kViewHeight);
    view->show();
    QApplication::processEvents();
    copy_text(window_state().selected_id, kSelectedIdCap, kPeer);
    return view;
}

ChatView* g_view = nullptr;

void BM_PaintAtBottom(benchmark::State& state) {
    g_view->refreshView();
    g_view->repaint();
    for (auto _ : state) g_view->repaint();
}
BENCHMARK(BM_PaintAtBottom)
    ->Iterations(1)
    ->Repetitions(201)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_WheelStep(benchmark::State& state) {
    int delta = 120;
    for (auto _ : state) {
        QWheelEvent wheel(QPointF(100, 100), g_view->mapToGlobal(QPointF(100, 100)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(g_view, &wheel);
        g_view->repaint();
        delta = -delta;
    }
}
BENCHMARK(BM_WheelStep)
    ->Iterations(1)
    ->Repetitions(201)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// A new view (nothing cached) shown with the conversation selected.
void first_paints(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        copy_text(window_state().selected_id, kSelectedIdCap, "");
        auto view = open_view();
        copy_text(window_state().selected_id, kSelectedIdCap, "");
        view->refreshView();
        view->repaint();
        copy_text(window_state().selected_id, kSelectedIdCap, kPeer);
        state.ResumeTiming();
        view->refreshView();
        view->repaint();
        state.PauseTiming();
        view.reset();
        state.ResumeTiming();
    }
}

void BM_FirstPaintAfterSelecting(benchmark::State& state) {
    first_paints(state);
}
BENCHMARK(BM_FirstPaintAfterSelecting)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Every message laid out afresh: range 0 breaks lines only (what the view computes for a new
// conversation), range 1 also shapes every line (a layout of the whole conversation).
void BM_UncachedLayout(benchmark::State& state) {
    FontMeasure measure(normal_font());
    const int width = bubble_width(g_view->clientWidth()) - 2 * kTextInsetX;
    for (auto _ : state) {
        for (int i = 0; i < kMessages; ++i) {
            TextBlock block;
            block.layout(g_app.messages[i]->text, width, measure);
            if (state.range(0)) block.shape_all();
            benchmark::DoNotOptimize(block.height());
        }
    }
}
BENCHMARK(BM_UncachedLayout)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

void BM_CopySelectAll(benchmark::State& state) {
    copy_text(window_state().selected_id, kSelectedIdCap, kPeer);
    g_view->refreshView();
    g_view->repaint();
    for (auto _ : state) {
        g_view->selectAll();
        g_view->copySelection();
    }
    if (QApplication::clipboard()->text().size() < kMessages) state.SkipWithError("nothing copied");
    g_view->clearSelection();
}
BENCHMARK(BM_CopySelectAll)
    ->Iterations(1)
    ->Repetitions(21)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// ---- Hostile conversations ------------------------------------------------------------------

// Replaces the table with 10000 texts of 8000 copies of c (table of one conversation at a time:
// the store holds 10000 items in all).
void fill_hostile(char c) {
    app_state_init();
    AppLock lock(g_app.lock);
    const std::string text(8000, c);
    for (int i = 0; i < kMessages; ++i) {
        auto* r = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
        std::snprintf(r->id, sizeof r->id, "00000000-0000-4000-8000-%012d", i);
        copy_text(r->peer, sizeof r->peer, kPeer);
        copy_text(r->kind, sizeof r->kind, "text");
        copy_text(r->state, sizeof r->state, "delivered");
        r->text = strdup(text.c_str());
        r->created = 1000 + static_cast<uint64_t>(i);
        r->mine = i % 2;
        g_app.messages[g_app.message_count++] = r;
    }
}

char g_hostile = 0;  // the conversation the table holds now (0: the mixed one)

void use_hostile(char c) {
    if (g_hostile == c) return;
    g_view->hide();
    fill_hostile(c);
    g_hostile = c;
}

const char* hostile_label(char c) {
    return c == '\n' ? "8000 line breaks" : "8000 letters";
}

long heap_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<long>(m.uordblks + m.hblkhd);
}

long rss_bytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * 4096;
}

// Opening: a new view with nothing cached is shown with the conversation selected.
void BM_HostileOpen(benchmark::State& state) {
    const char c = static_cast<char>(state.range(0));
    use_hostile(c);
    state.SetLabel(hostile_label(c));
    first_paints(state);
}

// Resize steps happen below the widest bubble (a client of 640 px), where every step changes the
// bubbles' width.
constexpr int kResizeWidth = 500;

std::unique_ptr<ChatView> g_resized;  // the view of the resize steps, kept between repetitions
char g_resizedOf = 0;

// One resize step of one pixel (narrower and wider in turn) and the paint after it.
void BM_HostileResizeStep(benchmark::State& state) {
    const char c = static_cast<char>(state.range(0));
    state.SetLabel(hostile_label(c));
    if (g_resizedOf != c) {
        g_resized.reset();
        use_hostile(c);
        g_resized = open_view();
        g_resized->resize(kResizeWidth, kViewHeight);
        g_resized->refreshView();
        g_resized->repaint();
        g_resizedOf = c;
    }
    int step = -1;
    for (auto _ : state) {
        g_resized->resize(g_resized->width() + step, kViewHeight);
        g_resized->repaint();
        step = -step;
    }
}

// The view's memory: heap and RSS growth from before the view exists to after opening, 4 resize
// steps, 200 pages up from the bottom and 50 jumps spread over the whole conversation.
void BM_HostileMemory(benchmark::State& state) {
    const char c = static_cast<char>(state.range(0));
    use_hostile(c);
    state.SetLabel(hostile_label(c));
    g_resized.reset();
    g_resizedOf = 0;
    for (auto _ : state) {
        malloc_trim(0);
        const long heap0 = heap_bytes(), rss0 = rss_bytes();
        auto view = open_view();
        view->refreshView();
        view->repaint();
        for (int i = 0; i < 4; ++i) {
            view->resize(kResizeWidth - 2 + i, kViewHeight);
            view->repaint();
        }
        QScrollBar* bar = view->findChild<QScrollBar*>();
        for (int i = 0; i < 200 && bar; ++i) {
            bar->setValue(bar->value() - bar->pageStep());
            view->repaint();
        }
        for (int i = 0; i <= 50 && bar; ++i) {
            bar->setValue(static_cast<int>(static_cast<long long>(bar->maximum()) * i / 50));
            view->repaint();
        }
        state.counters["heap_MB"] = static_cast<double>(heap_bytes() - heap0) / 1048576.0;
        state.counters["rss_MB"] = static_cast<double>(rss_bytes() - rss0) / 1048576.0;
        view.reset();
    }
}

void hostile_args(benchmark::internal::Benchmark* b) {
    b->Arg('\n')->Arg('x')->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_HostileOpen)
    ->Apply(hostile_args)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HostileResizeStep)
    ->Apply(hostile_args)
    ->Iterations(1)
    ->Repetitions(11)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HostileMemory)->Apply(hostile_args)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app_state_init();
    theme_init();
    fill_conversation();
    auto view = open_view();
    g_view = view.get();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_resized.reset();
    g_view = nullptr;
    return 0;
}
