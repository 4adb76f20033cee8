// A full repaint of the main window (offscreen, 1020 x 838 so that the contacts list shows 10
// rows of 78 px): once empty, once with 200 contacts and 10000 stored messages, in the same run;
// and the window's work for one delivered contacts change and one message change.
// Each iteration repaints the window and all its children into the backing store; the medians
// of the iterations' wall time and of the process's CPU time (Qt scales images on pooled
// threads) are reported as median_ms and median_cpu_ms. On a machine shared with other work the
// CPU figure is the steadier one.
//
//   main_window_bench [benchmark flags]
//   main_window_bench --screenshots=DIR   writes DIR/main-window-green.png,
//                                         DIR/main-window-petrol.png and the first run's
//                                         DIR/first-run-empty.png (no contact) and
//                                         DIR/first-run-no-selection.png, and
//                                         DIR/main-window-new-key.png (two new keys with known
//                                         names, one of them a verified contact's) and exits
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/util.h"
#include "storage/contact_keys.h"
#include "ui/contacts_list.h"
#include "ui/event_sink.h"
#include "ui/input_box.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/window_state.h"

namespace {

std::string peerId(int n) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", n + 1);
    return id;
}

void addPeer(int n, const char* name, uint64_t last_seen, int unread, const char* avatar) {
    AppLock lock(g_app.lock);
    Peer& p = g_app.peers[n];
    p = Peer{};
    copy_text(p.id, sizeof p.id, peerId(n).c_str());
    copy_text(p.name, sizeof p.name, name);
    copy_text(p.ip, sizeof p.ip, "192.0.2.1");
    copy_text(p.avatar, sizeof p.avatar, avatar);
    p.last_seen = last_seen;
    p.unread = unread;
    if (n >= g_app.peer_count) g_app.peer_count = n + 1;
}

// A record in the table only (no file): what the list reads of it is the peer and the text.
void addMessage(int peer, const char* text, bool mine) {
    AppLock lock(g_app.lock);
    auto* m = static_cast<MessageRecord*>(calloc(1, sizeof(MessageRecord)));
    std::snprintf(m->id, sizeof m->id, "0A1B2C3D-4E5F-6071-8293-%012d", g_app.message_count);
    copy_text(m->peer, sizeof m->peer, peerId(peer).c_str());
    copy_text(m->kind, sizeof m->kind, "text");
    copy_text(m->state, sizeof m->state, "delivered");
    m->text = strdup(text);
    m->mine = mine;
    m->created = static_cast<uint64_t>(g_app.message_count) + 1;
    g_app.messages[g_app.message_count++] = m;
}

void showWindow(MainWindow* window, int height) {
    window->resize(1020, height);
    window->show();
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    window->refresh();
}

// 200 contacts: 120 online, the rest offline; messages round-robin over the even peers, so that
// half of the visible rows search the whole table backwards without a hit.
void fillLargeState() {
    const uint64_t now = tick_ms();
    for (int i = 0; i < kMaxPeers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Contact %03d", i);
        addPeer(i, name, i < 120 ? now : 0, i % 7 == 0 ? i % 5 + 1 : 0, "");
    }
    for (int i = 0; i < kMaxMessages; ++i) {
        char text[96];
        std::snprintf(text, sizeof text, "Message %d: shall we meet at the usual place at %d?", i,
                      i % 24);
        addMessage((i * 2) % kMaxPeers, text, i % 3 == 0);
    }
}

double processCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void repaintBench(benchmark::State& state, bool large) {
    app_state_init();
    window_state().selected_id[0] = '\0';
    if (large) fillLargeState();
    auto window = std::make_unique<MainWindow>();
    window->setTrayProbe([] { return true; });
    showWindow(window.get(), 58 + 10 * ContactsList::kRowHeight);
    if (large) {
        copy_text(window_state().selected_id, kSelectedIdCap, peerId(2).c_str());
        window->refresh();
    }
    std::vector<double> ms, cpu;
    for (auto _ : state) {
        QElapsedTimer t;
        const double cpu0 = processCpuMs();
        t.start();
        window->repaint();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
        cpu.push_back(processCpuMs() - cpu0);
    }
    state.counters["median_ms"] = median(ms);
    state.counters["median_cpu_ms"] = median(cpu);
    state.counters["rows_visible"] =
        window->contactsList()->viewport()->height() / ContactsList::kRowHeight;
    window.reset();
    QCoreApplication::processEvents();
    app_state_init();
}

void BM_RepaintEmptyWindow(benchmark::State& state) {
    repaintBench(state, false);
}
BENCHMARK(BM_RepaintEmptyWindow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_RepaintWindow200Contacts10000Messages(benchmark::State& state) {
    repaintBench(state, true);
}
BENCHMARK(BM_RepaintWindow200Contacts10000Messages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// What one merged delivery costs the window thread with 200 contacts and 10000 messages: a
// contacts change in which one unread count changed (a new copy of the contacts, the rows
// compared, one repainted), and a message change of one contact (its newest text read again);
// each followed by a whole repaint, as in the rows above, so the difference is the update.
void changeBench(benchmark::State& state, bool message) {
    app_state_init();
    window_state().selected_id[0] = '\0';
    fillLargeState();
    auto window = std::make_unique<MainWindow>();
    window->setTrayProbe([] { return true; });
    showWindow(window.get(), 58 + 10 * ContactsList::kRowHeight);
    PendingChanges changes;
    if (message)
        changes.messages.push_back({peerId(4), ""});
    else
        changes.contacts = true;
    std::vector<double> ms;
    int flip = 0;
    for (auto _ : state) {
        {
            AppLock lock(g_app.lock);
            g_app.peers[4].unread = ++flip % 2;
        }
        QElapsedTimer t;
        t.start();
        window->applyChanges(changes);
        window->repaint();
        ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    state.counters["median_ms"] = median(ms);
    window.reset();
    QCoreApplication::processEvents();
    app_state_init();
}

void BM_ContactsChange200Contacts(benchmark::State& state) {
    changeBench(state, false);
}
BENCHMARK(BM_ContactsChange200Contacts)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_MessageChange200Contacts10000Messages(benchmark::State& state) {
    changeBench(state, true);
}
BENCHMARK(BM_MessageChange200Contacts10000Messages)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A photo for the screenshots: a soft coloured portrait-like tile.
bool writePhoto(const QString& path, QColor a, QColor b) {
    QImage image(160, 160, QImage::Format_RGB32);
    QPainter p(&image);
    QRadialGradient g(QPointF(60, 50), 160);
    g.setColorAt(0, a);
    g.setColorAt(1, b);
    p.fillRect(image.rect(), g);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 224, 189));
    p.drawEllipse(QPointF(80, 66), 30, 34);
    p.setBrush(b.darker(150));
    p.drawEllipse(QPointF(80, 190), 62, 70);
    p.end();
    return image.save(path, "JPG", 90);
}

int writeScreenshots(const QString& folder) {
    QDir().mkpath(folder);
    const QString data = QDir::temp().filePath(QStringLiteral("deru-main-window-shots"));
    QDir(data).removeRecursively();
    QDir().mkpath(data);
    app_state_init();
    copy_text(g_app.data_folder, sizeof g_app.data_folder, data.toUtf8().constData());
    int failures = 0;
    auto shoot = [&](MainWindow& window, const char* file) {
        const QString path = QDir(folder).filePath(QString::fromUtf8(file));
        if (!window.grab().save(path, "PNG")) ++failures;
        std::printf("%s\n", path.toUtf8().constData());
    };
    {
        MainWindow window;  // nobody found yet
        window.setTrayProbe([] { return true; });
        showWindow(&window, 700);
        shoot(window, "first-run-empty.png");
    }
    const std::string photoA(64, 'a');
    const std::string photoB(64, 'b');
    writePhoto(data + "/avatar_" + QString::fromStdString(photoA) + ".jpg", QColor(250, 200, 120),
               QColor(200, 90, 60));
    writePhoto(data + "/avatar_" + QString::fromStdString(photoB) + ".jpg", QColor(150, 200, 250),
               QColor(50, 90, 170));
    const uint64_t now = tick_ms();
    addPeer(0, "Maya Lindqvist", now, 0, photoA.c_str());
    addPeer(1, "Jonas Berg", now, 2, "");
    addPeer(2, "Office printer room", 0, 0, "");
    addPeer(3, "Ana Sousa", now, 0, photoB.c_str());
    addPeer(4, "Kofi Mensah", 0, 1, "");
    addMessage(0, "Lunch at 12:30?", false);
    addMessage(0, "Sounds good, see you downstairs", true);
    addMessage(1, "I sent you the slides for tomorrow", false);
    addMessage(1, "Can you check page 4 before the call?", false);
    addMessage(4, "Thanks for the photos!", false);
    {
        MainWindow window;  // contacts found, none chosen yet
        window.setTrayProbe([] { return true; });
        showWindow(&window, 700);
        shoot(window, "first-run-no-selection.png");
    }
    copy_text(window_state().selected_id, kSelectedIdCap, peerId(0).c_str());

    const struct {
        int theme;
        const char* file;
    } shots[] = {{0, "main-window-green.png"}, {1, "main-window-petrol.png"}};
    for (const auto& shot : shots) {
        {
            AppLock lock(g_app.lock);
            g_app.settings.theme = shot.theme;
        }
        MainWindow window;
        window.setTrayProbe([] { return true; });
        showWindow(&window, 700);
        window.inputBox()->setPlainText(QStringLiteral("On my way"));
        shoot(window, shot.file);
    }
    {
        // Maya verified; another key announces her name, and another Jonas Berg's.
        AppLock lock(g_app.lock);
        g_app.settings.theme = 0;
    }
    addPeer(5, "maya lindqvist", now, 0, "");
    addPeer(6, "Jonas Berg ", now, 0, "");
    contact_keys_load();  // no file: the table is checked in order
    contact_set_verified(peerId(0).c_str(), true, SaveMode::kNow);
    copy_text(window_state().selected_id, kSelectedIdCap, peerId(5).c_str());
    {
        MainWindow window;
        window.setTrayProbe([] { return true; });
        showWindow(&window, 700);
        shoot(window, "main-window-new-key.png");
    }
    QDir(data).removeRecursively();
    app_state_init();
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    theme_init();
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--screenshots=", 14) == 0)
            return writeScreenshots(QString::fromUtf8(argv[i] + 14));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
