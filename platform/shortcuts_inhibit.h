#pragma once
// Full-screen keyboard capture on a Wayland desktop: the keyboard-shortcuts-inhibit protocol asks
// the compositor to hand every key (Alt+Tab, Super, Escape included) to one surface while it has
// the keyboard focus, instead of acting on its own shortcuts. The surface and the seat belong to
// the toolkit's connection; the inhibitor's own events go to a queue of its own, so that waiting
// for the compositor's answer neither dispatches nor steals the toolkit's events.

struct wl_display;
struct wl_seat;
struct wl_surface;

// One inhibitor; destroying it hands the shortcuts back to the compositor.
class ShortcutsInhibitor {
  public:
    virtual ~ShortcutsInhibitor() = default;
};

// Asks the compositor of display to stop acting on its shortcuts for surface while it has the
// focus of seat, and waits up to answer_ms for its answer. Null when the compositor lacks the
// protocol, refuses (the inhibitor stays inactive) or does not answer in time.
ShortcutsInhibitor* shortcuts_inhibit(wl_display* display, wl_surface* surface, wl_seat* seat,
                                      int answer_ms);
