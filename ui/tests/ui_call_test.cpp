#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ui/ui_call.h"

namespace {

// Runs the main thread's event loop until done is set.
void pumpUntil(const std::atomic<bool>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done.load() && clock.elapsed() < 10000) QCoreApplication::processEvents();
}

}  // namespace

TEST(UiCallTest, RunsOnTheMainThreadAndReturnsTheResult) {
    ui_calls_open();
    std::atomic<bool> done{false};
    bool ok = false;
    std::string result;
    std::thread caller([&] {
        ok = ui_call(
            [] {
                return std::string(
                    QThread::currentThread() == QCoreApplication::instance()->thread() ? "main"
                                                                                       : "other");
            },
            5000, &result);
        done = true;
    });
    pumpUntil(done);
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, "main");

    // On the main thread itself it runs at once.
    EXPECT_TRUE(ui_call([] { return std::string("direct"); }, 0, &result));
    EXPECT_EQ(result, "direct");
    ui_calls_close();
}

TEST(UiCallTest, TimesOutAndClosesWithoutHanging) {
    ui_calls_open();
    std::string result = "unchanged";
    bool ok = true;
    std::thread late([&] { ok = ui_call([] { return std::string("late"); }, 50, &result); });
    late.join();  // the main thread runs no events meanwhile
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, "unchanged");
    QCoreApplication::processEvents();  // the late call runs now and touches nothing of ours

    std::atomic<bool> started{false};
    std::thread waiting([&] {
        started = true;
        ok = ui_call([] { return std::string("x"); }, 60000, &result);
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ui_calls_close();  // wakes the waiter at once
    waiting.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(ui_call([] { return std::string("y"); }, 1000, &result));
    QCoreApplication::processEvents();
}
