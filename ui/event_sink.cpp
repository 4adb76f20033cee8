/*
 * Merges changes posted from any thread into pending_ under mutex_ and hands them to the window's
 * thread in one queued call. changed() and status() add keys, then call queueLocked(), which posts
 * due() only when none is queued. due() picks a gap from the time since the last delivery and
 * either delivers now or schedules deliver(). deliver() swaps pending_ out under the lock and
 * calls applyChanges outside it. window_ is a raw pointer, so posts wait for attach() and detach()
 * must run before the window goes.
 */
#include "ui/event_sink.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <cstdlib>

#include "ui/main_window.h"

void QtEventSink::attach(MainWindow* window) {
    std::lock_guard<std::mutex> g(mutex_);
    window_ = window;
}

void QtEventSink::detach() {
    std::lock_guard<std::mutex> g(mutex_);
    window_ = nullptr;
    pending_ = PendingChanges{};
    queued_ = false;  // a delivery still queued finds no window; the next attach starts afresh
}

void QtEventSink::queueLocked() {
    if (queued_ || !window_) return;
    queued_ = true;
    // One queued call carries everything pending when it runs; posts until then only add keys.
    QPointer<MainWindow> window(window_);
    QMetaObject::invokeMethod(
        window_,
        [this, window] {
            if (window) due();
        },
        Qt::QueuedConnection);
}

void QtEventSink::due() {
    // Before the first delivery the timer is invalid; counting that as a full busy gap makes the
    // first change show at once and clears busy_.
    const qint64 since = lastDelivery_.isValid() ? lastDelivery_.elapsed() : kBusyDeliveryGapMs;
    QPointer<MainWindow> window;
    bool picture;
    {
        std::lock_guard<std::mutex> g(mutex_);
        window = window_;
        picture = pending_.pictures[0] || pending_.pictures[1];
    }
    // Example: busy_ is false and the last delivery was 5 ms ago, so the gap is 16 and the timer
    // fires in 11 ms with busy_ set. A later due() 40 ms after a delivery, with no picture
    // waiting, waits 60 ms more.
    const qint64 gap = busy_ && !picture ? kBusyDeliveryGapMs : kMinDeliveryGapMs;
    if (since >= gap) {
        // Changes that come this late end a busy spell; earlier ones keep its pace.
        if (since >= kBusyDeliveryGapMs) busy_ = false;
        deliver();
        return;
    }
    // Posts until then still only add keys: queued_ stays set.
    if (!window) return;
    busy_ = true;
    QTimer::singleShot(static_cast<int>(gap - since), Qt::PreciseTimer, window, [this, window] {
        if (window) deliver();
    });
}

void QtEventSink::deliver() {
    PendingChanges changes;
    MainWindow* window;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // It is cleared together with the swap, so a post made while applyChanges runs fills a
        // fresh pending_ and queues its own delivery.
        queued_ = false;
        window = window_;
        std::swap(changes, pending_);
    }
    lastDelivery_.start();
    // This runs outside the lock, so posting threads never wait for the window's work.
    if (window && !changes.empty()) window->applyChanges(changes);
}

void QtEventSink::changed(const ChangeEvent& event) {
    std::lock_guard<std::mutex> g(mutex_);
    if (!window_) return;
    switch (event.kind) {
        case Change::kContacts:
            pending_.contacts = true;
            break;
        case Change::kCall:
            pending_.call = true;
            break;
        case Change::kPicture:
            // An out-of-range picture slot is ignored and queues nothing.
            if (event.slot < 0 || event.slot > 1) return;
            pending_.pictures[event.slot] = true;
            break;
        case Change::kMessage: {
            auto& keys = pending_.messages;
            // A key that covers this one already waits: every item of the peer, or of everyone.
            for (const auto& k : keys) {
                if (k.peer.empty() || (k.peer == event.peer && (k.id.empty() || k.id == event.id)))
                    return;
            }
            if (keys.size() < kMessageKeysMax) {
                keys.push_back({event.peer, event.id});
                break;
            }
            // Too many single items: fold this peer's keys into one.
            std::erase_if(keys, [&](const auto& k) { return k.peer == event.peer; });
            keys.push_back({event.peer, ""});
            if (keys.size() >= kMessageKeysMax) {
                keys.clear();
                keys.push_back({"", ""});
            }
            break;
        }
    }
    queueLocked();
}

bool QtEventSink::status(char* text, const char* peer) {
    if (!text) return false;
    // The text is converted before the lock is taken. It is freed only when the post is accepted;
    // on false the poster keeps ownership.
    PendingChanges::Status shown{QString::fromUtf8(text), peer ? peer : ""};
    std::lock_guard<std::mutex> g(mutex_);
    if (!window_) return false;
    free(text);
    auto& list = pending_.statuses;
    bool known = false;
    // Texts match on both text and conversation. A duplicate, or a ninth distinct text, is dropped
    // but still counts as accepted and freed.
    for (const auto& s : list) known = known || (s.text == shown.text && s.peer == shown.peer);
    if (!known && list.size() < kStatusesMax) list.push_back(std::move(shown));
    queueLocked();
    return true;
}

size_t QtEventSink::pendingKeys() {
    std::lock_guard<std::mutex> g(mutex_);
    return (pending_.contacts ? 1 : 0) + (pending_.call ? 1 : 0) + (pending_.pictures[0] ? 1 : 0) +
           (pending_.pictures[1] ? 1 : 0) + pending_.messages.size() + pending_.statuses.size();
}

int QtEventSink::queuedDeliveries() {
    std::lock_guard<std::mutex> g(mutex_);
    return queued_ ? 1 : 0;
}

bool QtEventSink::waitDelivered(int timeout_ms) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Each pass runs events for up to 5 ms, so a delivery held back by due()'s timer can fire.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (queuedDeliveries() == 0) return true;
        if (clock.elapsed() >= timeout_ms) return false;
        QThread::msleep(1);
    }
}
