#pragma once
// The session of a "screen" call. The side that placed the call is the viewer: it decodes the
// sharer's pictures into frame slot 0 and sends control messages (media/screen_control.h) made
// from its user's input. The side that accepted is the sharer: it captures one output (the
// primary one where there is one) at a low rate, stretches it to the configured size, encodes it as
// screen content and sends it, and replays every control message on its desktop. Capture and input
// come from the X display (platform/screen.h).
//
// Packets of screen streams (first byte the type, integers big-endian):
//   0  keep-alive, both sides, every 2 s
//   1  1, 1, width (4), height (4), H.264 parameter sets: sharer, once at start
//   2  2, keyframe (1 byte: 1 or 0), capture time in microseconds (8), access unit: per picture
//   3  3, subtype, fields: a control message from the viewer

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/app_state.h"

struct CallState;
class PanicKey;
class ScreenCapture;
class ScreenInput;

constexpr uint8_t kScreenPacketConfig = 1;
constexpr uint8_t kScreenPacketFrame = 2;
constexpr uint8_t kScreenPacketControl = 3;
constexpr uint32_t kScreenHeaderBytes = 10;  // of types 1 and 2

constexpr const char* kScreenCaptureUnavailable = "Screen capture unavailable";
constexpr const char* kScreenCodecUnavailable = "Video codec unavailable for screen share";

// Runs the session on the call's media thread for kind "screen", on both sides; returns when the
// stream has ended and everything is torn down (the channel closed and cleared from the call).
void screen_session_run(CallState* call) EXCLUDES(g_app.lock);

// The sharer's capture thread: owns capture and closes it when it ends (started by the session).
void screen_capture_thread(CallState* call, ScreenCapture* capture) EXCLUDES(g_app.lock);

// Queues one control message (at most 14 bytes) for the viewer's running screen session, whose
// sender thread sends it: only while the current call is of kind "screen", placed here and
// connected, and its session runs. False otherwise. Never waits on the network: a move queued
// behind another move replaces it, every other message is kept in order.
bool screen_send_control(const uint8_t* bytes, size_t length) EXCLUDES(g_app.lock);
// The senders of the call window, each building one message of the exact length.
bool send_system_key(int32_t code) EXCLUDES(g_app.lock);                    // subtype 3
bool send_pointer(uint8_t subtype, float x, float y) EXCLUDES(g_app.lock);  // subtypes 5 ... 9
bool send_wheel(float x, float y, int32_t delta, bool horizontal)
    EXCLUDES(g_app.lock);                                             // 11 horizontal, else 10
bool send_key(uint32_t virtual_key, bool down) EXCLUDES(g_app.lock);  // subtype 13

// The sharer's user takes control back from the viewer of the current screen call (the sharing
// bar's "Stop control", the panic key Ctrl+Alt+End): control messages are ignored from now on and
// every key and button the viewer holds pressed is released at once; the picture goes on. Allowing
// it again lets the viewer act from its next message. False, changing nothing, when the current
// call is not a screen call accepted here. Posts the call change (the bar shows the state).
bool screen_set_control(bool allowed) EXCLUDES(g_app.lock);

// Where the sharer's pictures, input and panic key come from: the desktop's (pictures through
// the portal on Wayland, the X display otherwise) unless a test installs its own. A share opens
// its input first, then its capture.
class ScreenDevices {
  public:
    virtual ~ScreenDevices() = default;
    // Null with a reason for the log when there is none. input is the share's input (borrowed,
    // or null): where its session casts the screen as well, the pictures come from that cast.
    virtual ScreenCapture* open_capture(ScreenInput* input, std::string* reason) = 0;
    // control is false when the share starts with control stopped: no dialog then asks the user
    // to let the viewer drive the desktop. Null with a reason for the log when there is none.
    virtual ScreenInput* open_input(bool control, std::string* reason) = 0;
    // Watches the panic key, calling pressed on a thread of its own at each press.
    virtual PanicKey* open_panic_key(std::function<void()> pressed, std::string* reason) = 0;
};
// Borrowed; null restores the desktop's.
void screen_set_devices(ScreenDevices* devices);
// The desktop's own devices, which a share uses unless screen_set_devices installed others.
ScreenDevices* screen_desktop_devices();

// Where the call window is, in pixels of the X screen (known false: unknown). A share on a
// screen without a primary output shows the output that holds this point; read when the sharer
// opens the display.
void screen_set_window_point(bool known, int32_t x, int32_t y);

// The pieces of the capture path, exposed for the tests and the benchmark.
// The encode size for a source of source_width x source_height and the "screen_width" and
// "screen_height" settings (0: the source's own): each side rounded down to even; with a size
// set, one below 2 then makes it 320 x 240. The aspect ratio is not kept.
void screen_encode_size(int32_t source_width, int32_t source_height, int32_t setting_width,
                        int32_t setting_height, int32_t* width, int32_t* height);
// Stretches a picture (rows stride bytes apart, 4 bytes a pixel) to width x height into dst (rows
// of exactly width * 4 bytes), nearest pixel, no smoothing.
void screen_stretch(const uint8_t* src, int32_t stride, int32_t src_width, int32_t src_height,
                    uint8_t* dst, int32_t width, int32_t height);
// The diagnostic sum of the "SCREEN_TX" line: blue + green + red of every 8th pixel of every 8th
// row (from row and column 0), wrapping at 32 bits.
int32_t screen_capture_sum(const uint8_t* bgra, int32_t stride, int32_t width, int32_t height);
