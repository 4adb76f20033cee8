#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/events.h"
#include "core/testing/fakes.h"
#include "core/workers.h"

namespace {

// Workers park here until the test opens the gate.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> entered{0};
};

void park(void* arg) {
    auto* gate = static_cast<Gate*>(arg);
    ++gate->entered;
    std::unique_lock<std::mutex> g(gate->m);
    gate->cv.wait(g, [gate] { return gate->open; });
}

class WorkersTest : public ::testing::Test {
protected:
    void SetUp() override { app_state_init(); }
    void TearDown() override {
        g_app.main_window = nullptr;
        ASSERT_TRUE(workers_wait_idle(5000));
    }
};

}  // namespace

TEST_F(WorkersTest, LimitOf32AndIdleEvent) {
    EXPECT_TRUE(g_app.workers_idle.is_set());  // signalled at start
    Gate gate;
    for (int i = 0; i < kMaxWorkers; ++i) ASSERT_TRUE(spawn_worker(park, &gate));
    EXPECT_FALSE(spawn_worker(park, &gate));
    EXPECT_EQ(g_app.worker_count.load(), kMaxWorkers);
    EXPECT_FALSE(g_app.workers_idle.is_set());
    EXPECT_FALSE(workers_wait_idle(50));
    {
        std::lock_guard<std::mutex> g(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    ASSERT_TRUE(workers_wait_idle(5000));
    EXPECT_EQ(g_app.worker_count.load(), 0);
    EXPECT_EQ(gate.entered.load(), kMaxWorkers);
}

TEST_F(WorkersTest, RefusedAfterShutdownBegan) {
    g_app.running = 0;
    Gate gate;
    EXPECT_FALSE(spawn_worker(park, &gate));
    EXPECT_EQ(g_app.worker_count.load(), 0);
    EXPECT_TRUE(g_app.workers_idle.is_set());
}

TEST_F(WorkersTest, EventsReachOnlyAnInstalledSink) {
    RecordingSink sink;
    post_refresh();
    post_status("dropped before the window exists");
    g_app.main_window = &sink;
    post_refresh();
    post_status("New message");
    sink.refuse = true;
    post_status("refused post is freed, not leaked");
    sink.refuse = false;
    g_app.main_window = nullptr;
    post_status("dropped after the window was cleared");
    post_refresh();
    EXPECT_EQ(sink.refresh_count(), 1);
    ASSERT_EQ(sink.status_texts().size(), 1u);
    EXPECT_EQ(sink.status_texts()[0], "New message");
}
