#pragma once
// The sharer's own way to take control back from a viewer at once, whatever window has the focus
// and whatever the viewer does with the pointer: Ctrl+Alt+End on this keyboard, held as a passive
// grab on the root window of the display in $DISPLAY while a share runs. The grab makes the X
// server hand the combination to this client alone, so the desktop and the viewer never see it.

#include <functional>
#include <string>

// While it exists the key is grabbed and watched on a thread of its own; destroying it releases
// the grab and joins the thread.
class PanicKey {
  public:
    virtual ~PanicKey() = default;
};

// Grabs Ctrl+Alt+End (with or without Caps Lock and Num Lock) on the root window and calls
// pressed on the watcher's thread at each press. Null with a reason for the log when there is no
// display, no End key in its keyboard map, or another client holds the combination.
PanicKey* x11_panic_key_open(std::function<void()> pressed, std::string* reason);
