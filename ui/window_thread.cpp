#include "ui/window_thread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_open = false;  // guarded by g_mutex

// A call either runs to its end and is reported, or is cancelled before it starts and never
// runs: a caller that gives up must not have the work happen behind its back.
struct PendingCall {
    bool started = false;    // guarded by g_mutex
    bool cancelled = false;  // guarded by g_mutex
    bool done = false;       // guarded by g_mutex
    std::string result;
};

}  // namespace

void window_thread_open() {
    std::lock_guard<std::mutex> g(g_mutex);
    g_open = true;
}

void window_thread_close() {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_open = false;
    }
    g_cv.notify_all();
}

bool run_on_window_thread(std::function<std::string()> fn, uint32_t timeout_ms,
                          std::string* result) {
    QCoreApplication* app = QCoreApplication::instance();
    {
        std::lock_guard<std::mutex> g(g_mutex);
        if (!g_open || !app) return false;
    }
    if (QThread::currentThread() == app->thread()) {
        *result = fn();
        return true;
    }
    auto call = std::make_shared<PendingCall>();
    bool posted = QMetaObject::invokeMethod(
        app,
        [fn = std::move(fn), call] {
            {
                std::lock_guard<std::mutex> g(g_mutex);
                if (call->cancelled) return;
                call->started = true;
            }
            std::string r = fn();
            {
                std::lock_guard<std::mutex> g(g_mutex);
                call->result = std::move(r);
                call->done = true;
            }
            g_cv.notify_all();
        },
        Qt::QueuedConnection);
    if (!posted) return false;
    std::unique_lock<std::mutex> g(g_mutex);
    g_cv.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return call->done || !g_open; });
    if (!call->started) {
        call->cancelled = true;
        return false;
    }
    // Once started the work happens; its caller waits for it so as to report what it did.
    g_cv.wait(g, [&] { return call->done; });
    *result = std::move(call->result);
    return true;
}
