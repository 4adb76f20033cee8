#include "core/workers.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/app_state.h"

std::atomic<void (*)()> g_worker_finish_hook{nullptr};
std::atomic<bool (*)(WorkerFn fn, void* arg)> g_worker_start_hook{nullptr};

namespace {

// How long a thread whose work ended waits for the next before it ends. Peers open a connection
// per request, so under load the next request comes long before; starting a thread for each one
// cost more than serving a short request.
constexpr auto kIdleKeep = std::chrono::seconds(2);

struct Job {
    WorkerFn fn;
    void* arg;
};

// Every change of g_app.worker_count happens under the mutex, and waiters for idle test the
// count itself under it: with a separate idle flag a finishing worker could raise the flag after
// a new worker had cleared it, and a shutdown would go on while that worker still ran.
// Made once and never destroyed: idle threads may still wait on it while the process exits.
struct Pool {
    std::mutex mutex;
    std::condition_variable idle;  // notified when the count drops to 0
    std::condition_variable work;  // notified when a job is handed to waiting threads
    std::deque<Job> handed;        // jobs counted as alive, not yet taken by a waiting thread
    int waiting = 0;               // threads between two jobs
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// Leaves the count; a thread that goes on to wait for the next job is counted as waiting in the
// same step, so that a job handed out the moment the count shows idle goes to this thread.
void worker_done(bool will_wait) {
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (g_app.worker_count.fetch_sub(1) - 1 == 0) p.idle.notify_all();
        if (will_wait) ++p.waiting;
    }
    if (void (*hook)() = g_worker_finish_hook.load()) hook();
}

// Runs job, then whatever is handed to this thread until none comes for kIdleKeep.
void worker_thread(Job job) {
    Pool& p = pool();
    for (;;) {
        job.fn(job.arg);
        worker_done(true);
        std::unique_lock<std::mutex> g(p.mutex);
        bool got = p.work.wait_for(g, kIdleKeep, [&p] { return !p.handed.empty(); });
        --p.waiting;
        if (!got) return;
        job = p.handed.front();
        p.handed.pop_front();
    }
}

}  // namespace

bool spawn_worker(WorkerFn fn, void* arg) {
    if (!g_app.running.load()) return false;
    if (bool (*hook)(WorkerFn, void*) = g_worker_start_hook.load(); hook && !hook(fn, arg))
        return false;
    Pool& p = pool();
    {
        std::lock_guard<std::mutex> g(p.mutex);
        if (g_app.worker_count.load() >= kMaxWorkers) return false;
        g_app.worker_count.fetch_add(1);
        if (static_cast<size_t>(p.waiting) > p.handed.size()) {
            p.handed.push_back({fn, arg});
            p.work.notify_one();
            return true;
        }
    }
    try {
        std::thread(worker_thread, Job{fn, arg}).detach();
    } catch (const std::system_error&) {
        worker_done(false);
        return false;
    }
    return true;
}

bool workers_wait_idle(uint32_t timeout_ms) {
    Pool& p = pool();
    std::unique_lock<std::mutex> g(p.mutex);
    return p.idle.wait_for(g, std::chrono::milliseconds(timeout_ms),
                           [] { return g_app.worker_count.load() == 0; });
}
