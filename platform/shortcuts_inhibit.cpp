/*
 * Binds the compositor's keyboard-shortcuts-inhibit manager on a private event queue of the
 * toolkit's connection, asks it to inhibit shortcuts for one surface and seat, and waits until the
 * inhibitor reports active or inactive or the time runs out. start builds the queue, a display
 * wrapper routed to it and a registry; one roundtrip on that queue lets on_global bind the
 * manager, and only then is the inhibitor requested. wait_for_answer dispatches the private queue
 * while other threads read the same socket. shortcuts_inhibit hands out the object only for an
 * active answer, and the destructor releases whatever start made.
 */
#include "platform/shortcuts_inhibit.h"

#include <poll.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <new>

#include "keyboard-shortcuts-inhibit-unstable-v1-client-protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the compositor said of the inhibitor; none until the first active or inactive event is
// dispatched from queue_.
enum class Answer { none, active, inactive };

class WaylandInhibitor final : public ShortcutsInhibitor {
  public:
    explicit WaylandInhibitor(wl_display* display) : display_(display) {}
    WaylandInhibitor(const WaylandInhibitor&) = delete;
    WaylandInhibitor& operator=(const WaylandInhibitor&) = delete;

    // Objects go child before parent, and each only if start got that far, so a start that failed
    // halfway is torn down by this same code.
    ~WaylandInhibitor() override {
        if (inhibitor_) zwp_keyboard_shortcuts_inhibitor_v1_destroy(inhibitor_);
        if (manager_) zwp_keyboard_shortcuts_inhibit_manager_v1_destroy(manager_);
        if (registry_) wl_registry_destroy(registry_);
        if (wrapper_) wl_proxy_wrapper_destroy(wrapper_);
        // The requests above must leave before the queue goes; nothing more is read into it.
        wl_display_flush(display_);
        if (queue_) wl_event_queue_destroy(queue_);
    }

    bool start(wl_surface* surface, wl_seat* seat, int answer_ms) {
        queue_ = wl_display_create_queue(display_);
        if (!queue_) return false;
        // Requests sent through the wrapper create objects that deliver to queue_, so the registry
        // and everything bound from it bypass the toolkit's default queue.
        wrapper_ = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
        if (!wrapper_) return false;
        wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper_), queue_);
        registry_ = wl_display_get_registry(wrapper_);
        if (!registry_) return false;
        static const wl_registry_listener kRegistry = {on_global, on_global_remove};
        wl_registry_add_listener(registry_, &kRegistry, this);
        // The roundtrip returns after the compositor has announced its globals, so a null manager
        // here means the protocol is not offered.
        if (wl_display_roundtrip_queue(display_, queue_) < 0 || !manager_) return false;

        inhibitor_ =
            zwp_keyboard_shortcuts_inhibit_manager_v1_inhibit_shortcuts(manager_, surface, seat);
        if (!inhibitor_) return false;
        static const zwp_keyboard_shortcuts_inhibitor_v1_listener kInhibitor = {on_active,
                                                                                on_inactive};
        zwp_keyboard_shortcuts_inhibitor_v1_add_listener(inhibitor_, &kInhibitor, this);
        // An inactive answer counts as a refusal, like no answer in time.
        return wait_for_answer(answer_ms) && answer_ == Answer::active;
    }

  private:
    // Binds the first global whose interface name matches the manager's, at version 1; any later
    // match and every other global are ignored, and the offered version is not looked at.
    static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                          uint32_t) {
        auto* self = static_cast<WaylandInhibitor*>(data);
        if (self->manager_ ||
            std::strcmp(interface, zwp_keyboard_shortcuts_inhibit_manager_v1_interface.name) != 0)
            return;
        self->manager_ = static_cast<zwp_keyboard_shortcuts_inhibit_manager_v1*>(wl_registry_bind(
            registry, name, &zwp_keyboard_shortcuts_inhibit_manager_v1_interface, 1));
    }
    // Removed globals are not tracked.
    static void on_global_remove(void*, wl_registry*, uint32_t) {}
    // Only the value seen when the wait ends decides start's result.
    static void on_active(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
        static_cast<WaylandInhibitor*>(data)->answer_ = Answer::active;
    }
    static void on_inactive(void* data, zwp_keyboard_shortcuts_inhibitor_v1*) {
        static_cast<WaylandInhibitor*>(data)->answer_ = Answer::inactive;
    }

    // Reads alongside the toolkit's own reader thread: prepare, poll, read or cancel is the
    // protocol library's way for several readers of one connection.
    bool wait_for_answer(int answer_ms) {
        // The deadline is fixed once, so the slices below add up to answer_ms at most; an
        // answer_ms of 0 or less fails at the first check unless an answer is already queued.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(answer_ms);
        while (answer_ == Answer::none) {
            // Preparing fails while queue_ still holds events; these are dispatched first and may
            // set the answer.
            while (wl_display_prepare_read_queue(display_, queue_) != 0) {
                if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return false;
            }
            // A prepared read must end in a read or a cancel, even when the answer made reading
            // pointless.
            if (answer_ != Answer::none) {
                wl_display_cancel_read(display_);
                break;
            }
            // The inhibit request must reach the compositor before waiting makes sense.
            wl_display_flush(display_);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                wl_display_cancel_read(display_);
                return false;
            }
            // Short slices: the toolkit's thread may read our events while this one waits.
            pollfd p{wl_display_get_fd(display_), POLLIN, 0};
            // Example: 45 ms left polls 20, then 20, then 5. With no data or a poll error the read
            // is cancelled; another thread may have read our events meanwhile, hence the dispatch
            // after either branch.
            if (poll(&p, 1, static_cast<int>(left < 20 ? left : 20)) > 0) {
                if (wl_display_read_events(display_) < 0) return false;
            } else {
                wl_display_cancel_read(display_);
            }
            if (wl_display_dispatch_queue_pending(display_, queue_) < 0) return false;
        }
        return true;
    }

    // The toolkit's connection, not owned: only the queue, wrapper and protocol objects made here
    // are destroyed.
    wl_display* display_;
    wl_event_queue* queue_ = nullptr;
    wl_display* wrapper_ = nullptr;
    wl_registry* registry_ = nullptr;
    zwp_keyboard_shortcuts_inhibit_manager_v1* manager_ = nullptr;
    zwp_keyboard_shortcuts_inhibitor_v1* inhibitor_ = nullptr;
    Answer answer_ = Answer::none;
};

}  // namespace

ShortcutsInhibitor* shortcuts_inhibit(wl_display* display, wl_surface* surface, wl_seat* seat,
                                      int answer_ms) {
    // Nothing is made unless all three are given.
    if (!display || !surface || !seat) return nullptr;
    // nothrow makes an allocation failure give null like every other failure, and the unique_ptr
    // destroys a half-started inhibitor when start returns false.
    std::unique_ptr<WaylandInhibitor> inhibitor(new (std::nothrow) WaylandInhibitor(display));
    if (!inhibitor || !inhibitor->start(surface, seat, answer_ms)) return nullptr;
    return inhibitor.release();
}
