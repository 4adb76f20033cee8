#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <memory>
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

// A call that timed out before the main thread took it still ran later, so a command the user
// retried after "the window does not respond" took effect twice.
TEST(UiCallTest, ACallThatTimedOutBeforeItStartedNeverRuns) {
    ui_calls_open();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    std::string result = "unchanged";
    bool ok = true;
    std::thread caller([&] {
        ok = ui_call(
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
    ui_calls_close();
}

// A call the main thread had already started when the time-out passed was reported as failed
// although its work was done.
TEST(UiCallTest, ACallStartedBeforeTheTimeOutReportsItsResult) {
    ui_calls_open();
    std::atomic<bool> done{false};
    bool ok = false;
    std::string result;
    const auto begin = std::chrono::steady_clock::now();
    std::thread caller([&] {
        ok = ui_call(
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
    ui_calls_close();
}
