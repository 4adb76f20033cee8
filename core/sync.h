#pragma once
// Small synchronisation helpers shared by the core.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// A manual-reset event: stays signalled until reset, wakes every waiter.
class ManualResetEvent {
  public:
    explicit ManualResetEvent(bool signalled = false) : signalled_(signalled) {}
    void set() {
        std::lock_guard<std::mutex> g(m_);
        signalled_ = true;
        cv_.notify_all();
    }
    void reset() {
        std::lock_guard<std::mutex> g(m_);
        signalled_ = false;
    }
    bool is_set() {
        std::lock_guard<std::mutex> g(m_);
        return signalled_;
    }
    // Returns true when the event was (or became) signalled within timeout_ms.
    bool wait_for(uint32_t timeout_ms) {
        std::unique_lock<std::mutex> g(m_);
        return cv_.wait_for(g, std::chrono::milliseconds(timeout_ms),
                            [this] { return signalled_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    bool signalled_;
};
