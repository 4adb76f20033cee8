#pragma once
// The one process-wide state and its lock, with the shared record types it holds.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/limits.h"
#include "core/thread_annotations.h"

// A known contact. Fixed-width texts are NUL-terminated and filled by copy_text.
struct Peer {
    char id[65];                // PeerId: 64 lower-case hex characters
    char name[256];             // UTF-8 display name as the peer last reported it
    char ip[64];                // IPv4 address text
    char avatar[65];            // hash of the photo held locally, or empty
    char announced_avatar[65];  // hash announced in the last datagram, or empty (not persisted)
    uint64_t last_seen;         // tick_ms of the last datagram/request/hello reply; 0 = not seen
    uint64_t last_fetch;        // tick_ms when the last photo fetch started; 0 = never
    uint32_t blocked;
    int32_t unread;
    uint32_t fetch_pending;
};

// Online: not blocked, seen at least once, and seen less than 16000 ms before now.
inline bool peer_is_online(const Peer& p, uint64_t now_ms) {
    return !p.blocked && p.last_seen != 0 && now_ms - p.last_seen < kOnlineWindowMs;
}

// One conversation item; a heap object owned by the message table, never freed while the
// client runs, so a worker may keep the pointer (fields are read and changed under the lock).
struct MessageRecord {
    char id[40];         // GUID text, 36 characters
    char peer[65];       // PeerId of the other side
    char kind[16];       // "text", "file" or "voice"
    char state[40];      // "queued", "delivered", "offered", ...
    char hash[65];       // SHA-256 of the file contents, empty for texts
    char* text;          // owned: the text, or the file name as the sender gave it
    char path[1024];     // UTF-8 local file of a file item (message files hold at most 1023 bytes)
    char filename[768];  // UTF-8 name shown to the user (at most 179 UTF-16 units, 767 bytes)
    uint32_t size;       // file size in bytes (at most 104857600)
    uint64_t created;    // 100-ns units since 1601-01-01 UTC
    uint32_t mine;
    uint32_t busy;  // a worker delivers or downloads it; never persisted
};

// The numeric settings, in their fixed order.
struct Settings {
    int32_t camera;
    int32_t width;
    int32_t height;
    int32_t fps;
    int32_t bitrate;
    int32_t rx_rotate;
    int32_t theme;
    int32_t minimize_screen_share;
    int32_t screen_width;
    int32_t screen_height;
    int32_t screen_fps;
    int32_t screen_bitrate;
    int32_t screen_quality;
    int32_t screen_iframe;
    int32_t screen_threads;
    int32_t screen_frame_skip;
};

struct CallState;  // the current call (calls/)
class EventSink;   // the user interface's event receiver (core/events.h)

// The application lock, a mutex that Clang's thread-safety analysis can follow.
//
// A function that takes the lock itself says EXCLUDES(g_app.lock): its callers must not hold it
// (the analysis reports a caller that does). One that works inside its caller's locked region
// says REQUIRES(g_app.lock); where both are needed there is a "_locked" variant. No disk sync and
// no network send happens while the lock is held: stores copy under it and write after it.
// The lock is a plain mutex: taking it again on the thread that holds it is a fault. Debug builds
// end the process at once with the place in the log, where a release build would hang.
class CAPABILITY("mutex") AppMutex {
  public:
    AppMutex() = default;
    AppMutex(const AppMutex&) = delete;
    AppMutex& operator=(const AppMutex&) = delete;

    void lock() ACQUIRE() {
        check_not_held();
        m_.lock();
        set_owner();
    }
    void unlock() RELEASE() {
        clear_owner();
        m_.unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        check_not_held();
        if (!m_.try_lock()) return false;
        set_owner();
        return true;
    }

  private:
#ifdef NDEBUG
    void check_not_held() {}
    void set_owner() {}
    void clear_owner() {}
#else
    void check_not_held() {
        if (owner_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
            std::fputs("the application lock was taken again by the thread that holds it\n",
                       stderr);
            std::abort();
        }
    }
    void set_owner() {
        owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void clear_owner() {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
    }
    std::atomic<std::thread::id> owner_{};
#endif
    std::mutex m_;
};

// Holds the application lock for its scope: AppLock g(g_app.lock);
class SCOPED_CAPABILITY AppLock {
  public:
    explicit AppLock(AppMutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~AppLock() RELEASE() { m_.unlock(); }
    AppLock(const AppLock&) = delete;
    AppLock& operator=(const AppLock&) = delete;

  private:
    AppMutex& m_;
};

struct AppState {
    AppMutex lock;  // the application lock: guards every field below except those marked
                    // "without the lock"
    std::atomic<uint32_t> running{0};      // without the lock: 1 until network stop begins
    std::atomic<int32_t> worker_count{0};  // without the lock: live workers, changed only by
                                           // core/workers.cpp under its own mutex
    std::atomic<EventSink*> main_window{nullptr};  // without the lock; borrowed
    char data_folder[kPathCap] GUARDED_BY(lock);
    char program_folder[kPathCap] GUARDED_BY(lock);
    char user_name[256] GUARDED_BY(lock);
    // Without the lock: tls_init writes it (under the lock) before any network thread exists
    // and it is read-only afterwards; handshakes and the trust store read it on every connection.
    char own_id[65];
    char own_avatar[65] GUARDED_BY(lock);
    Settings settings GUARDED_BY(lock);
    // The screen-cast portal's restore token of the last share, empty when it gave none.
    char screen_restore_token[128] GUARDED_BY(lock);
    Peer peers[kMaxPeers] GUARDED_BY(lock);
    int32_t peer_count GUARDED_BY(lock);
    int32_t message_count GUARDED_BY(lock);
    MessageRecord* messages[kMaxMessages] GUARDED_BY(lock);       // owned; ascending by created
    CallState* active_call GUARDED_BY(lock) PT_GUARDED_BY(lock);  // owned by calls/, or null
    // Without the lock (atomics): set before the network threads start; net_stop swaps in -1 to
    // end them.
    std::atomic<int> tcp_listener{-1};
    std::atomic<int> udp_socket{-1};
};

extern AppState g_app;

// Puts g_app into its start-up state: everything zero, running = 1, sockets invalid. Records left
// from an earlier use are freed (tests reuse the state). The worker count is left alone: it
// counts threads that really run, and only their end may lower it.
void app_state_init() EXCLUDES(g_app.lock);
