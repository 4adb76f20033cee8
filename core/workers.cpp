#include "core/workers.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app_state.h"

std::atomic<void (*)()> g_worker_finish_hook{nullptr};

namespace {

// Every change of g_app.worker_count happens under this mutex, and waiters for idle test the
// count itself under it: with a separate idle flag a finishing worker could raise the flag after
// a new worker had cleared it, and a shutdown would go on while that worker still ran.
std::mutex g_count_mutex;
std::condition_variable g_idle;  // notified when the count drops to 0

void worker_done() {
    {
        std::lock_guard<std::mutex> g(g_count_mutex);
        if (g_app.worker_count.fetch_sub(1) - 1 == 0) g_idle.notify_all();
    }
    if (void (*hook)() = g_worker_finish_hook.load()) hook();
}

}  // namespace

bool spawn_worker(WorkerFn fn, void* arg) {
    if (!g_app.running.load()) return false;
    {
        std::lock_guard<std::mutex> g(g_count_mutex);
        if (g_app.worker_count.load() >= kMaxWorkers) return false;
        g_app.worker_count.fetch_add(1);
    }
    try {
        std::thread([fn, arg] {
            fn(arg);
            worker_done();
        }).detach();
    } catch (const std::system_error&) {
        worker_done();
        return false;
    }
    return true;
}

bool workers_wait_idle(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> g(g_count_mutex);
    return g_idle.wait_for(g, std::chrono::milliseconds(timeout_ms),
                           [] { return g_app.worker_count.load() == 0; });
}
