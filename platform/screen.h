#pragma once
// The desktop a screen call shares: pictures of the primary output, and synthetic pointer and
// keyboard input on it. The X11 backend (platform/x11_screen.cpp) speaks to the display named by
// $DISPLAY; media/ drives these interfaces and tests put recording fakes in their place. No X11
// header appears here: their macros (None, Bool, Status, ...) clash with Qt and GoogleTest.

#include <cstdint>
#include <string>

// One grabbed picture of the primary output: rows top-down, stride bytes apart, 4 bytes per pixel
// in the order blue, green, red, unused. Valid until the next grab or the close.
struct ScreenImage {
    const uint8_t* pixels;
    int32_t stride;
};

// Pictures of the primary output. One per share: it holds its buffers (a shared memory segment
// where the display offers one) from open to close. Used by one thread.
class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;
    // The primary output's size in pixels, fixed when the capture was opened.
    virtual void size(int32_t* width, int32_t* height) = 0;
    // Grabs the whole primary output. False when the display refused (the picture is skipped).
    virtual bool grab(ScreenImage* image) = 0;
};

enum class PointerButton { kLeft, kRight };

// Synthetic input on the primary output, in the terms of the control messages. Used by one thread.
class ScreenInput {
  public:
    virtual ~ScreenInput() = default;
    // Absolute pointer move: 0 ... 65535 spans the primary output on each axis; values outside
    // stop at its edges.
    virtual void move(int32_t x, int32_t y) = 0;
    // Puts the pointer on a pixel of the primary output (0, 0 its top-left corner).
    virtual void set_cursor(int32_t x, int32_t y) = 0;
    // The primary output's size in pixels.
    virtual void size(int32_t* width, int32_t* height) = 0;
    // A button press or release where the pointer is.
    virtual void button(PointerButton which, bool down) = 0;
    // A wheel turn where the pointer is: amount in 120ths of a notch, positive away from the user
    // (vertical) or to the right (horizontal).
    virtual void wheel(int32_t amount, bool horizontal) = 0;
    // A key by its Windows virtual-key code (the code the wire carries); extended is set for the
    // keys that keyboard reports as extended. A code without a key here is ignored.
    virtual void key(uint32_t virtual_key, bool down, bool extended) = 0;
};

// Opens the display in $DISPLAY for capture or for input. Null with a reason (for the log) when
// there is none, or when it is XWayland inside a Wayland session: there pictures and input would
// reach only the X clients, not the desktop the user sees.
ScreenCapture* x11_capture_open(std::string* reason);
ScreenInput* x11_input_open(std::string* reason);
// Tests take the path of a display without shared memory (GetImage) for captures opened later.
void x11_capture_use_shared_memory(bool use);

// The pixel an absolute coordinate (0 ... 65535, clamped) lands on along a side of extent pixels.
int32_t absolute_to_pixel(int32_t absolute, int32_t extent);

// Wheel clicks for an amount in 120ths of a notch: one per 120, rounded toward zero, and one in
// the amount's direction for a non-zero amount below 120. Negative means down or left.
int32_t wheel_clicks(int32_t amount);
