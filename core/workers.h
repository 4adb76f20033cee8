#pragma once
// Worker threads for short jobs under a global limit of 32 running at once. A thread whose job
// ended waits a moment for the next one before it ends, so bursts of jobs reuse threads.

#include <atomic>
#include <cstdint>

using WorkerFn = void (*)(void* arg);

// Starts fn(arg) on a waiting worker thread or a new detached one. True when it started: the
// worker then owns arg.
// False when running is 0, 32 workers are alive, or the thread could not start: the caller
// still owns arg and must dispose of it.
bool spawn_worker(WorkerFn fn, void* arg);

// Waits until no worker is alive; true when that happened within timeout_ms. A worker is alive
// from its spawn until its fn returned, and while the count says none is, none is.
bool workers_wait_idle(uint32_t timeout_ms);

// Test seam, null in the client: a finishing worker calls it after it has left the count, just
// before its thread ends or waits for the next job. Tests pause a worker there while another one
// starts.
extern std::atomic<void (*)()> g_worker_finish_hook;

// Test seam, null in the client: spawn_worker asks it first, and false refuses the start as a
// thread that could not start is refused. Tests make a start fail, and may act at that moment.
extern std::atomic<bool (*)(WorkerFn fn, void* arg)> g_worker_start_hook;
