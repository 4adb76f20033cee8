#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "ui/window_thread.h"

namespace {

// Runs the main thread's event loop until done is set.
void pumpUntil(const std::atomic<bool>& done) {
    QElapsedTimer clock;
    clock.start();
    while (!done.load() && clock.elapsed() < 10000) QCoreApplication::processEvents();
}

}  // namespace

TEST(WindowThreadTest, RunsOnTheMainThreadAndReturnsTheResult) {
    window_thread_open();
    std::atomic<bool> done{false};
    bool ok = false;
    std::string result;
    std::thread caller([&] {
        ok = run_on_window_thread(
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
    EXPECT_TRUE(run_on_window_thread([] { return std::string("direct"); }, 0, &result));
    EXPECT_EQ(result, "direct");
    window_thread_close();
}

TEST(WindowThreadTest, TimesOutAndClosesWithoutHanging) {
    window_thread_open();
    std::string result = "unchanged";
    bool ok = true;
    std::thread late(
        [&] { ok = run_on_window_thread([] { return std::string("late"); }, 50, &result); });
    late.join();  // the main thread runs no events meanwhile
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, "unchanged");
    QCoreApplication::processEvents();  // the late call runs now and touches nothing of ours

    std::atomic<bool> started{false};
    std::thread waiting([&] {
        started = true;
        ok = run_on_window_thread([] { return std::string("x"); }, 60000, &result);
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    window_thread_close();  // wakes the waiter at once
    waiting.join();
    EXPECT_FALSE(ok);
    EXPECT_FALSE(run_on_window_thread([] { return std::string("y"); }, 1000, &result));
    QCoreApplication::processEvents();
}

// A call that timed out before the main thread took it still ran later, so a command the user
// retried after "the window does not respond" took effect twice.
TEST(WindowThreadTest, ACallThatTimedOutBeforeItStartedNeverRuns) {
    window_thread_open();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::string result = "unchanged";
    bool ok = true;
    std::thread caller([&] {
        ok = run_on_window_thread(
            [ran] {
                *ran = true;
                return std::string("late");
            },
            50, &result);
    });
    caller.join();                      // the main thread is busy past the time-out
    QCoreApplication::processEvents();  // ...and then free again
    EXPECT_FALSE(ok);
    EXPECT_EQ(result, "unchanged");
    EXPECT_FALSE(ran->load()) << "the cancelled call ran after its caller gave up";
    window_thread_close();
}

// A call the main thread had already started when the time-out passed was reported as failed
// although its work was done.
TEST(WindowThreadTest, ACallStartedBeforeTheTimeOutReportsItsResult) {
    window_thread_open();
    std::atomic<bool> done{false};
    bool ok = false;
    std::string result;
    const auto begin = std::chrono::steady_clock::now();
    std::thread caller([&] {
        ok = run_on_window_thread(
            [begin] {
                // Still running well after the caller's time-out.
                std::this_thread::sleep_until(begin + std::chrono::milliseconds(1000));
                return std::string("slow");
            },
            500, &result);
        done = true;
    });
    pumpUntil(done);
    caller.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(result, "slow");
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1000));
    window_thread_close();
}
