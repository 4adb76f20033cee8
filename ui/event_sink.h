#pragma once
// The event sink that worker threads post to (g_app.main_window). Changes are merged while they
// wait: at most one pending event per kind and key (a contact list change, a message by its ids,
// the call, a picture slot, a status text), and one queued delivery on the main thread carries
// them all, so a flood of posts costs the window one update. Deliveries are at least one frame
// apart (kMinDeliveryGapMs), and while changes keep coming (a delivery had to wait for its frame)
// at least kBusyDeliveryGapMs apart: a steady stream is drawn a few times a second, not once per
// change, yet the first change after a quiet spell shows at once. Pictures keep the frame's pace.

#include <QElapsedTimer>
#include <QString>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/events.h"

class MainWindow;

// What one delivery carries; every list holds each key once.
struct PendingChanges {
    bool contacts = false;
    bool call = false;
    bool pictures[2] = {false, false};
    struct MessageKey {
        std::string peer;
        std::string id;  // empty: every item of the peer
    };
    std::vector<MessageKey> messages;
    struct Status {
        QString text;
        std::string peer;  // the conversation the text is about; empty for none
    };
    std::vector<Status> statuses;
    bool empty() const {
        return !contacts && !call && !pictures[0] && !pictures[1] && messages.empty() &&
               statuses.empty();
    }
};

class QtEventSink final : public EventSink {
  public:
    // More waiting message keys than this fold into one key per peer; more peers than this fold
    // into a change of every conversation (a message key with an empty peer).
    static constexpr size_t kMessageKeysMax = 64;
    // Distinct status texts (by text and conversation) kept while a delivery waits; later ones are
    // dropped.
    static constexpr size_t kStatusesMax = 8;
    // The least time between two deliveries: one frame at 60 Hz.
    static constexpr int kMinDeliveryGapMs = 16;
    // The least time between two deliveries while changes keep coming, unless a picture waits: a
    // person reading a busy conversation or list sees no difference, the window draws a sixth as
    // often.
    static constexpr int kBusyDeliveryGapMs = 100;

    // Starts delivering to window (borrowed; main thread). detach() must run before the window
    // is destroyed; after it every post is refused and the poster frees the text.
    void attach(MainWindow* window);
    void detach();

    // Any thread; never waits for the window.
    void changed(const ChangeEvent& event) override;
    bool status(char* text, const char* peer) override;

    // Keys waiting for the next delivery (0 or more), and queued deliveries (0 or 1).
    size_t pendingKeys();
    int queuedDeliveries();
    // Main thread: a steady stream is being drawn at the busy pace.
    bool busy() const { return busy_; }
    // Main thread: runs the main thread's events until no delivery waits (true) or timeout_ms
    // passed (false); a delivery soon after the previous one waits for its frame.
    bool waitDelivered(int timeout_ms = 1000);

  private:
    void queueLocked();  // REQUIRES mutex_
    void due();          // main thread: delivers now, or when the frame's gap has passed
    void deliver();      // main thread

    std::mutex mutex_;
    MainWindow* window_ = nullptr;  // borrowed, guarded by mutex_
    PendingChanges pending_;        // guarded by mutex_
    bool queued_ = false;           // a delivery is queued; guarded by mutex_
    QElapsedTimer lastDelivery_;    // main thread only
    bool busy_ = false;             // main thread only: the last delivery had to wait for its frame
};
