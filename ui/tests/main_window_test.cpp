#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMenu>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "calls/call_state.h"
#include "calls/calls.h"
#include "core/app_state.h"
#include "core/events.h"
#include "storage/peer_store.h"
#include "ui/event_sink.h"
#include "ui/main_window.h"

namespace {

class MainWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_state_init();
        window = std::make_unique<MainWindow>();
        window->setTrayProbe([this] { return trayAvailable; });
    }
    void TearDown() override {
        g_app.main_window = nullptr;
        sink.detach();
        window.reset();
        QCoreApplication::processEvents();
    }
    void installSink() {
        sink.attach(window.get());
        g_app.main_window = &sink;
    }
    // Lets queued calls from the sink run.
    void drainEvents() { EXPECT_TRUE(sink.waitDelivered()); }

    bool trayAvailable = true;
    std::unique_ptr<MainWindow> window;
    QtEventSink sink;
};

}  // namespace

TEST_F(MainWindowTest, FrameTitleAndSizes) {
    EXPECT_EQ(window->objectName(), "OrlixVure");
    EXPECT_EQ(window->windowTitle(), "ORLIX Deru 0.1.7 (build 8)");
    EXPECT_EQ(window->size(), QSize(1020, 700));
    EXPECT_EQ(window->minimumSize(), QSize(760, 480));
    EXPECT_FALSE(window->windowIcon().isNull());
    EXPECT_FALSE(window->trayIcon()->icon().isNull());
    EXPECT_EQ(window->trayIcon()->toolTip(), "ORLIX Deru - Receiving local messages");
    window->resize(300, 200);
    EXPECT_EQ(window->size(), QSize(760, 480));
}

// Without a tray a hidden window could not be found again (GNOME): closing it ended the client,
// and --tray gave no window at all. There "hidden" is minimised.
TEST_F(MainWindowTest, HiddenMeansMinimisedWhereNoTrayExists) {
    QSignalSpy exits(window.get(), &MainWindow::exitRequested);
    for (bool tray : {true, false}) {
        trayAvailable = tray;
        window->restoreAndRaise();
        ASSERT_TRUE(window->isVisible());
        window->close();
        EXPECT_EQ(window->isVisible(), !tray) << tray;
        EXPECT_EQ(window->isMinimized(), !tray) << tray;
        window->restoreAndRaise();
        EXPECT_TRUE(window->isVisible()) << tray;
        EXPECT_FALSE(window->isMinimized()) << tray;
    }
    EXPECT_EQ(exits.count(), 0);

    const struct {
        bool hidden, tray, visible, minimised;
    } starts[] = {
        {false, true, true, false},
        {false, false, true, false},
        {true, true, false, false},
        {true, false, true, true},
    };
    for (const auto& c : starts) {
        MainWindow fresh;
        fresh.setTrayProbe([&c] { return c.tray; });
        fresh.showAtStart(c.hidden);
        EXPECT_EQ(fresh.isVisible(), c.visible) << c.hidden << c.tray;
        EXPECT_EQ(fresh.isMinimized(), c.minimised) << c.hidden << c.tray;
    }
}

TEST_F(MainWindowTest, TrayMenuAndClicks) {
    QMenu* menu = window->trayMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(window->trayIcon()->contextMenu(), menu);
    const QList<QAction*> actions = menu->actions();
    ASSERT_EQ(actions.size(), 4);
    EXPECT_EQ(actions[0]->text(), "Open ORLIX Deru");
    EXPECT_EQ(actions[1]->text(), "Settings");
    EXPECT_TRUE(actions[2]->isSeparator());
    EXPECT_EQ(actions[3]->text(), "Exit completely");

    actions[0]->trigger();
    EXPECT_TRUE(window->isVisible());
    window->hide();
    emit window->trayIcon()->activated(QSystemTrayIcon::Trigger);
    EXPECT_TRUE(window->isVisible());
    window->showMinimized();
    emit window->trayIcon()->messageClicked();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->isMinimized());
    window->hide();
    emit window->trayIcon()->activated(QSystemTrayIcon::Context);  // the menu, not the window
    EXPECT_FALSE(window->isVisible());

    QSignalSpy settings(window.get(), &MainWindow::settingsRequested);
    actions[1]->trigger();
    EXPECT_EQ(settings.count(), 1);

    QSignalSpy exits(window.get(), &MainWindow::exitRequested);
    window->show();
    actions[3]->trigger();
    EXPECT_EQ(exits.count(), 1);
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->trayIcon()->isVisible());
    // After exit began nothing brings the window back.
    actions[0]->trigger();
    EXPECT_FALSE(window->isVisible());
    actions[3]->trigger();
    EXPECT_EQ(exits.count(), 1);
}

TEST_F(MainWindowTest, PostedEventsArriveOnTheMainThreadMerged) {
    installSink();
    QSignalSpy shown(window.get(), &MainWindow::statusShown);
    int before = window->refreshCount();
    post_contacts_changed();
    post_status("New message");
    EXPECT_EQ(window->refreshCount(), before);  // queued, not run on the poster's stack
    drainEvents();
    EXPECT_EQ(window->refreshCount(), before + 1);
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(shown[0][0].toString(), "ORLIX Deru");
    EXPECT_EQ(shown[0][1].toString(), "New message");

    // From other threads as well: whatever waits is merged into one delivery, one per key, and
    // every text is freed (the leak checker watches).
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([] {
            for (int j = 0; j < 50; ++j) {
                post_status("from a worker");
                post_contacts_changed();
                post_message_changed("peer", std::to_string(j).c_str());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(sink.queuedDeliveries(), 1);
    EXPECT_LE(sink.pendingKeys(), QtEventSink::kMessageKeysMax + 2);
    drainEvents();
    EXPECT_EQ(shown.count(), 1 + 1);
    EXPECT_EQ(window->refreshCount(), before + 2);
    EXPECT_EQ(sink.pendingKeys(), 0u);

    // A change right after a delivery waits for the next frame instead of drawing again at once.
    QElapsedTimer sinceDelivery;
    sinceDelivery.start();
    post_contacts_changed();
    QCoreApplication::processEvents();
    if (sinceDelivery.elapsed() < QtEventSink::kMinDeliveryGapMs / 2) {
        EXPECT_EQ(window->refreshCount(), before + 2);
        EXPECT_EQ(sink.queuedDeliveries(), 1);
    }
    drainEvents();
    EXPECT_EQ(window->refreshCount(), before + 3);
}

TEST_F(MainWindowTest, ASteadyStreamIsDrawnAtTheBusyPaceButPicturesKeepTheFrames) {
    installSink();
    // Changes in quick succession make a busy spell: a delivery had to wait for its frame.
    QElapsedTimer clock;
    clock.start();
    while (!sink.busy() && clock.elapsed() < 5000) {
        post_contacts_changed();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    ASSERT_TRUE(sink.busy());
    drainEvents();

    // Runs the window's events until ms have passed since the last delivery (just before clock
    // starts); true when no more than limit_ms have, so that what is due by then has run and what
    // is due only after limit_ms has not.
    auto runFor = [&](int ms, int limit_ms) {
        while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        return clock.elapsed() < limit_ms;
    };
    int delivered = window->refreshCount();
    clock.restart();
    post_contacts_changed();
    // Three frames on, the next delivery of the stream is still due only at the busy gap.
    if (runFor(3 * QtEventSink::kMinDeliveryGapMs, QtEventSink::kBusyDeliveryGapMs - 10)) {
        EXPECT_EQ(window->refreshCount(), delivered);
    }
    drainEvents();
    EXPECT_EQ(window->refreshCount(), delivered + 1);
    EXPECT_TRUE(sink.busy());

    // A picture in a busy spell waits one frame only: video is not slowed by a busy list.
    clock.restart();
    post_picture(0);
    if (runFor(3 * QtEventSink::kMinDeliveryGapMs, QtEventSink::kBusyDeliveryGapMs - 10)) {
        EXPECT_EQ(window->refreshCount(), delivered + 2);
    }
    drainEvents();
    EXPECT_EQ(window->refreshCount(), delivered + 2);

    // After a quiet spell the next change is drawn at once again.
    QThread::msleep(QtEventSink::kBusyDeliveryGapMs + 10);
    post_contacts_changed();
    QCoreApplication::processEvents();
    EXPECT_EQ(window->refreshCount(), delivered + 3);
    EXPECT_FALSE(sink.busy());
}

TEST_F(MainWindowTest, BalloonTextIsCutWithoutSplittingACharacter) {
    installSink();
    QSignalSpy shown(window.get(), &MainWindow::statusShown);
    std::string longText(255, 'a');
    longText += "\xF0\x9F\x98\x80 tail";  // the emoji straddles unit 256
    post_status(longText.c_str());
    post_status("bad \xC3 utf-8");
    drainEvents();
    ASSERT_EQ(shown.count(), 2);
    QString cut = shown[0][1].toString();
    EXPECT_EQ(cut, QString(255, QLatin1Char('a')));
    EXPECT_EQ(shown[1][1].toString(), QString::fromUtf8("bad \xEF\xBF\xBD utf-8"));
}

TEST_F(MainWindowTest, EventsDroppedOnceTheWindowIsCleared) {
    installSink();
    QSignalSpy shown(window.get(), &MainWindow::statusShown);
    int before = window->refreshCount();

    g_app.main_window = nullptr;
    post_status("lost");
    post_contacts_changed();
    drainEvents();
    EXPECT_EQ(shown.count(), 0);
    EXPECT_EQ(window->refreshCount(), before);

    // A poster that still holds the sink after it was detached is refused and frees the text.
    sink.detach();
    char* text = strdup("late");
    EXPECT_FALSE(sink.status(text, ""));
    free(text);
    sink.changed(ChangeEvent{});
    EXPECT_EQ(sink.queuedDeliveries(), 0);

    // A status without text is refused.
    sink.attach(window.get());
    EXPECT_FALSE(sink.status(nullptr, ""));
}

TEST_F(MainWindowTest, QueuedStatusFreedWhenTheWindowGoesFirst) {
    installSink();
    post_status("never shown");
    post_contacts_changed();
    g_app.main_window = nullptr;
    sink.detach();
    window.reset();  // the queued calls die with their window; the leak checker sees the text
    drainEvents();
    SUCCEED();
}

// Sharing the screen showed nowhere once the call and main windows were minimised: the tray now
// says it from the answer of a screen call to its end, and only on the sharing side.
TEST_F(MainWindowTest, TrayShowsWhileThisClientSharesItsScreen) {
    const char* const peer = "ab12000000000000000000000000000000000000000000000000000000000000";
    peer_upsert(peer, "Ana", "10.0.0.2", false);
    const QImage usual = window->trayIcon()->icon().pixmap(32, 32).toImage();
    auto share = [&](bool outgoing, bool accepted) {
        CallState* c = call_make("11111111-2222-3333-4444-555555555555", peer, "10.0.0.2", "00",
                                 "screen", outgoing, 1);
        ASSERT_NE(c, nullptr);
        c->accepted = accepted;
        {
            AppLock g(g_app.lock);
            g_app.active_call = c;
        }
        window->refresh();
    };
    auto end = [&] {
        CallState* c = nullptr;
        {
            AppLock g(g_app.lock);
            c = g_app.active_call;
            g_app.active_call = nullptr;
        }
        call_release(c);
        window->refresh();
    };
    const struct {
        bool outgoing, accepted, sharing;
    } cases[] = {{false, false, false}, {true, true, false}, {false, true, true}};
    for (const auto& c : cases) {
        share(c.outgoing, c.accepted);
        EXPECT_EQ(window->trayIcon()->toolTip(), c.sharing
                                                     ? "ORLIX Deru - Sharing your screen with Ana"
                                                     : "ORLIX Deru - Receiving local messages");
        EXPECT_EQ(window->trayIcon()->icon().pixmap(32, 32).toImage() != usual, c.sharing);
        end();
        EXPECT_EQ(window->trayIcon()->toolTip(), "ORLIX Deru - Receiving local messages");
        EXPECT_EQ(window->trayIcon()->icon().pixmap(32, 32).toImage(), usual);
    }
}
