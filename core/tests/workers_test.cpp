#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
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

// Holds the first worker that calls the finish hook until the test lets it go.
struct FinishPause {
    std::mutex m;
    std::condition_variable cv;
    bool used = false;
    bool paused = false;
    bool released = false;
};
FinishPause g_pause;

void pause_first_finish() {
    std::unique_lock<std::mutex> g(g_pause.m);
    if (g_pause.used) return;
    g_pause.used = true;
    g_pause.paused = true;
    g_pause.cv.notify_all();
    g_pause.cv.wait(g, [] { return g_pause.released; });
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

TEST_F(WorkersTest, LimitOf32AndIdleState) {
    EXPECT_TRUE(workers_wait_idle(0));  // idle at start
    Gate gate;
    for (int i = 0; i < kMaxWorkers; ++i) ASSERT_TRUE(spawn_worker(park, &gate));
    EXPECT_FALSE(spawn_worker(park, &gate));
    EXPECT_EQ(g_app.worker_count.load(), kMaxWorkers);
    EXPECT_FALSE(workers_wait_idle(0));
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

// A worker that finished just as another one started could mark the workers idle after the new
// one had cleared that mark, so a shutdown waiting for idle went on while a worker still ran.
TEST_F(WorkersTest, IdleIsNotReportedWhileANewWorkerRuns) {
    g_worker_finish_hook = pause_first_finish;
    Gate done;
    done.open = true;  // the first worker returns at once
    ASSERT_TRUE(spawn_worker(park, &done));
    {
        // The first worker has left the count (now 0) and is held before it ends.
        std::unique_lock<std::mutex> g(g_pause.m);
        ASSERT_TRUE(g_pause.cv.wait_for(g, std::chrono::seconds(5), [] { return g_pause.paused; }));
    }
    Gate gate;
    ASSERT_TRUE(spawn_worker(park, &gate));
    {
        std::lock_guard<std::mutex> g(g_pause.m);
        g_pause.released = true;
    }
    g_pause.cv.notify_all();
    EXPECT_FALSE(workers_wait_idle(300)) << "idle while the second worker runs";
    EXPECT_EQ(g_app.worker_count.load(), 1);
    {
        std::lock_guard<std::mutex> g(gate.m);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(workers_wait_idle(5000));
    EXPECT_EQ(gate.entered.load(), 1);
    g_worker_finish_hook = nullptr;
}

namespace {

// The threads of this process now.
std::set<pid_t> live_threads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return ids;
}

}  // namespace

// Peers open a connection per request: a thread started and ended for each one cost more than
// a short request itself. A worker that starts after another ended runs on a thread that exists.
TEST_F(WorkersTest, ANewWorkerRunsOnAThreadOfOneThatEnded) {
    static std::atomic<pid_t> tid{0};
    auto record = [](void*) { tid = gettid(); };
    ASSERT_TRUE(spawn_worker(record, nullptr));
    ASSERT_TRUE(workers_wait_idle(5000));
    for (int i = 0; i < 3; ++i) {
        std::set<pid_t> before = live_threads();
        tid = 0;
        ASSERT_TRUE(spawn_worker(record, nullptr));
        ASSERT_TRUE(workers_wait_idle(5000));
        EXPECT_TRUE(before.count(tid.load())) << "job " << i << " ran on a new thread";
    }
}

TEST_F(WorkersTest, RefusedAfterShutdownBegan) {
    g_app.running = 0;
    Gate gate;
    EXPECT_FALSE(spawn_worker(park, &gate));
    EXPECT_EQ(g_app.worker_count.load(), 0);
    EXPECT_TRUE(workers_wait_idle(0));
}

TEST_F(WorkersTest, EventsReachOnlyAnInstalledSink) {
    RecordingSink sink;
    post_contacts_changed();
    post_status("dropped before the window exists");
    g_app.main_window = &sink;
    post_message_changed("peer", "id");
    post_call_changed();
    post_picture(1);
    post_status("New message");
    sink.refuse = true;
    post_status("refused post is freed, not leaked");
    sink.refuse = false;
    g_app.main_window = nullptr;
    post_status("dropped after the window was cleared");
    post_contacts_changed();
    ASSERT_EQ(sink.changes().size(), 3u);
    EXPECT_EQ(sink.changes()[0].kind, Change::kMessage);
    EXPECT_STREQ(sink.changes()[0].peer, "peer");
    EXPECT_STREQ(sink.changes()[0].id, "id");
    EXPECT_EQ(sink.changes()[2].kind, Change::kPicture);
    EXPECT_EQ(sink.changes()[2].slot, 1);
    EXPECT_EQ(sink.refresh_count(), 2);
    ASSERT_EQ(sink.status_texts().size(), 1u);
    EXPECT_EQ(sink.status_texts()[0], "New message");
}
