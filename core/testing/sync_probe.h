#pragma once
// A test binary that links core/testing/sync_probe.cpp gets its fsync in place of the C
// library's for everything linked into it: the real sync, after two observations a test can
// switch on. Every other test sees the plain sync.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sync_probe {

extern std::atomic<bool> check_lock;  // count syncs that run while the app lock is held
extern std::atomic<int> syncs;
extern std::atomic<int> syncs_under_lock;

extern std::mutex m;
extern std::condition_variable cv;
extern bool holding;                 // under m: syncs of holding threads wait (at most 3 s)
extern int held;                     // under m: syncs that have started waiting
extern thread_local bool hold_this;  // this thread's syncs are held

// What count_syncs saw.
struct SyncCount {
    int syncs;
    int under_lock;  // syncs that ran while some thread held the app lock
};

// Runs run() and counts the syncs made meanwhile, by any thread.
inline SyncCount count_syncs(const std::function<void()>& run) {
    syncs = 0;
    syncs_under_lock = 0;
    check_lock = true;
    run();
    check_lock = false;
    return {syncs, syncs_under_lock};
}

// Runs work on a thread whose syncs stop until finish(), so that others can act while its file
// write is half done.
class HeldWrite {
  public:
    explicit HeldWrite(std::function<void()> work) {
        {
            std::lock_guard<std::mutex> g(m);
            holding = true;
            held = 0;
        }
        thread_ = std::thread([work] {
            hold_this = true;
            work();
        });
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(5), [] { return held > 0; });
    }
    ~HeldWrite() { finish(); }
    HeldWrite(const HeldWrite&) = delete;
    HeldWrite& operator=(const HeldWrite&) = delete;
    void finish() {
        {
            std::lock_guard<std::mutex> g(m);
            holding = false;
        }
        cv.notify_all();
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::thread thread_;
};

}  // namespace sync_probe
