#include "core/workers.h"

#include <system_error>
#include <thread>

#include "core/app_state.h"

namespace {

void worker_done() {
    if (g_app.worker_count.fetch_sub(1) - 1 == 0) g_app.workers_idle.set();
}

}  // namespace

bool spawn_worker(WorkerFn fn, void* arg) {
    if (!g_app.running.load()) return false;
    if (g_app.worker_count.fetch_add(1) + 1 > kMaxWorkers) {
        worker_done();
        return false;
    }
    g_app.workers_idle.reset();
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

bool workers_wait_idle(uint32_t timeout_ms) { return g_app.workers_idle.wait_for(timeout_ms); }
