#pragma once
// The desktop a screen call shares: pictures of one output (the primary one where there is
// one), and synthetic pointer and keyboard input on it. The X11 backend (platform/x11_screen.cpp)
// speaks to the display named by $DISPLAY; on Wayland desktops pictures come through the desktop
// portal (platform/portal_screencast.h), and input through the desktop portal
// (platform/portal_input.h) or a wlroots compositor's virtual devices (platform/wlr_input.h).
// media/ drives these interfaces and tests put recording fakes in their place. No X11 header
// appears here: their macros (None, Bool, Status, ...) clash
// with Qt and GoogleTest.

#include <cstdint>
#include <string>
#include <vector>

// One grabbed picture of the shared output: rows top-down, stride bytes apart, 4 bytes per pixel
// in the order blue, green, red, unused. Valid until the next grab or the close.
struct ScreenImage {
    const uint8_t* pixels;
    int32_t stride;
};

// Pictures of the shared output. One per share: it holds its buffers (a shared memory segment
// where the display offers one) from open to close. Used by one thread.
class ScreenCapture {
  public:
    virtual ~ScreenCapture() = default;
    // The shared output's size in pixels, fixed when the capture was opened.
    virtual void size(int32_t* width, int32_t* height) = 0;
    // Grabs the whole shared output. False when the display refused (the picture is skipped).
    virtual bool grab(ScreenImage* image) = 0;
    // True once no picture can come any more (the desktop ended the capture), with the reason
    // for the log.
    virtual bool closed(std::string* reason) = 0;
};

enum class PointerButton { kLeft, kRight };

// Synthetic input on the shared output, in the terms of the control messages. Used by one thread.
class ScreenInput {
  public:
    virtual ~ScreenInput() = default;
    // Absolute pointer move: 0 ... 65535 spans the shared output on each axis; values outside
    // stop at its edges.
    virtual void move(int32_t x, int32_t y) = 0;
    // Puts the pointer on a pixel of the shared output (0, 0 its top-left corner).
    virtual void set_cursor(int32_t x, int32_t y) = 0;
    // The shared output's size in pixels.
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

// Input that places the pointer on a grid of width x height pixels (the shared output's): the
// absolute moves, the pixel moves and the size reduced to one motion to a pixel on the grid.
class PixelGridInput : public ScreenInput {
  public:
    void move(int32_t x, int32_t y) override;
    void set_cursor(int32_t x, int32_t y) override;
    void size(int32_t* width, int32_t* height) override;

  protected:
    // The pointer to pixel (x, y), both inside the grid.
    virtual void motion(int32_t x, int32_t y) = 0;
    int32_t width_ = 0, height_ = 0;  // set by the backend when it opens
};

// A point on the X screen, in pixels of the root window.
struct ScreenPoint {
    int32_t x, y;
};

// Opens the display in $DISPLAY for capture or for input, on one output: the one that
// screen_choose_output picks, near the call window's point when near is not null. Null with a
// reason (for the log) when there is no display, or when screen_is_wayland says the desktop is
// Wayland's: there pictures and input would reach only the X clients, not what the user sees.
ScreenCapture* x11_capture_open(const ScreenPoint* near, std::string* reason);
ScreenInput* x11_input_open(const ScreenPoint* near, std::string* reason);

// One output of the X screen (RandR) as the choice below sees it.
struct ScreenOutput {
    int32_t x, y, width, height;  // its picture on the root window; width or height 0: none
    bool connected;
    bool primary;
};

// The output a share shows and drives: the primary one; else the one that holds near (where the
// call window is, when the caller knows it); else the first. Only connected outputs that show a
// picture count. The index into outputs, or -1 when none counts (the whole screen is shared).
int screen_choose_output(const std::vector<ScreenOutput>& outputs, const ScreenPoint* near);

// True when the X display must not be shared because the desktop is Wayland's: the session says
// so ($XDG_SESSION_TYPE "wayland"), a Wayland display is named ($WAYLAND_DISPLAY not empty), or
// the X server is XWayland. Either text may be null (unset).
bool screen_is_wayland(const char* session_type, const char* wayland_display, bool xwayland);
// Tests take the path of a display without shared memory (GetImage) for captures opened later.
void x11_capture_use_shared_memory(bool use);

// The pixel an absolute coordinate (0 ... 65535, clamped) lands on along a side of extent pixels.
int32_t absolute_to_pixel(int32_t absolute, int32_t extent);

// Wheel clicks for an amount in 120ths of a notch: one per 120, rounded toward zero, and one in
// the amount's direction for a non-zero amount below 120. Negative means down or left.
int32_t wheel_clicks(int32_t amount);

// The evdev code of a pointer button (linux/input-event-codes.h: BTN_LEFT, BTN_RIGHT), which the
// Wayland paths send.
int32_t evdev_button_code(PointerButton which);

// The discrete steps of a Wayland scroll axis for a wheel amount: one per notch as wheel_clicks
// counts them, positive down or right (the opposite of the wheel's sign on the vertical axis).
int32_t wheel_axis_steps(int32_t amount, bool horizontal);
