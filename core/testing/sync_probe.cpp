#include "core/testing/sync_probe.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/app_state.h"

namespace sync_probe {

std::atomic<bool> check_lock{false};
std::atomic<int> syncs{0};
std::atomic<int> syncs_under_lock{0};
std::mutex m;
std::condition_variable cv;
bool holding = false;
int held = 0;
thread_local bool hold_this = false;

namespace {

// Whether some thread holds the application lock: a lock held by the syncing thread makes
// try_lock fail on another one. A thread of the test that holds it for a moment lets go within
// the three tries; one that syncs under it does not.
bool lock_held() {
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool free_elsewhere = false;
        std::thread([&] {
            free_elsewhere = g_app.lock.try_lock();
            if (free_elsewhere) g_app.lock.unlock();
        }).join();
        if (free_elsewhere) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

}  // namespace sync_probe

extern "C" int fsync(int fd) {
    namespace p = sync_probe;
    if (p::check_lock) {
        ++p::syncs;
        if (p::lock_held()) ++p::syncs_under_lock;
    }
    if (p::hold_this) {
        std::unique_lock<std::mutex> g(p::m);
        ++p::held;
        p::cv.notify_all();
        // Bounded, so that a store that syncs under the lock fails the test instead of hanging.
        p::cv.wait_for(g, std::chrono::seconds(3), [] { return !p::holding; });
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}
