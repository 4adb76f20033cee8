#pragma once
// The plain parts of the call window, without widgets or pixels: the geometry of the window's
// parts, where a picture goes in an area (fit or 1:1 with panning), the turn of a picture by a
// multiple of 90 degrees, the mapping of a window point to a control position, edge panning,
// which buttons are due, the title line, and the Qt key -> Windows virtual-key mapping.

#include <cstdint>
#include <string>

// A rectangle with exclusive right and bottom edges (width = right - left).
struct Box {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool empty() const { return right <= left || bottom <= top; }
    bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    bool operator==(const Box&) const = default;
};

// ---- Window geometry -----------------------------------------------------------------------

constexpr int kCallWindowWidth = 760;
constexpr int kCallWindowHeight = 610;
constexpr int kCallButtonWidth = 48;
constexpr int kCallButtonHeight = 42;
constexpr int kCallButtonCount = 10;
// The button row as it is laid out, left to right.
extern const int kCallButtonOrder[kCallButtonCount];
// Height at the bottom of the window that the button row owns; the timer's repaint leaves it out.
constexpr int kButtonRowHeight = 60;

// Top left of the button at position index (0 ... 9) of the row in a client of width x height.
int call_button_x(int index, int client_width);
int call_button_y(int client_height);

// The area of the remote picture: the client inset by (8, 38, 8, 66), or all of it in full-screen.
Box video_area(int client_width, int client_height, bool full_screen);
// The local preview's 160 x 120 box at the top right.
Box preview_box(int client_width);

// ---- Pictures ------------------------------------------------------------------------------

// 0, 90, 180 or 270 for any angle that is a multiple of 90 (negative or beyond a turn); other
// angles show the picture unturned (0).
int normalise_rotation(int degrees);

// The size a picture shows at after the turn: 90 and 270 swap width and height.
void displayed_size(int width, int height, int rotation, int* out_width, int* out_height);

// Fit: scaled by the smaller of the two axis ratios (single precision, truncated), centred.
// An empty picture or area gives an empty box.
Box place_fit(int width, int height, int rotation, const Box& area);

// 1:1: per axis, a picture larger than the area starts at area start - pan, the pan clamped to
// 0 ... picture - area; a smaller one is centred and its pan set to 0. The pans are updated in
// place. An empty picture or area gives an empty box and leaves the pans alone.
Box place_one_to_one(int width, int height, int rotation, const Box& area, int32_t* pan_x,
                     int32_t* pan_y);

// Turns a BGRA picture (w x h, rows of stride bytes) clockwise by rotation (90, 180 or 270; any
// other value copies) into dst, whose rows are exactly the displayed width * 4 bytes. Source pixel
// (row y, column x): 90 -> row x, column h - 1 - y; 180 -> row h - 1 - y, column w - 1 - x;
// 270 -> row w - 1 - x, column y.
void rotate_picture(const uint8_t* src, int w, int h, int stride, int rotation, uint8_t* dst);

// A window point over the placed picture as fractions of it: inside means left and top inclusive,
// right and bottom exclusive. False (nothing to send) outside or for an empty box.
bool map_point(const Box& placed, int px, int py, float* x, float* y);

// Edge panning in 1:1 mode, one timer tick: with the cursor inside the area, an axis on which the
// displayed picture is larger than the area moves its pan by -36 within 28 pixels of the area's
// start and by +36 within 28 pixels of its end, kept within 0 ... picture - area. True when a pan
// changed.
constexpr int kEdgeZone = 28;
constexpr int kEdgeStep = 36;
bool edge_pan(const Box& area, int displayed_width, int displayed_height, int cursor_x,
              int cursor_y, int32_t* pan_x, int32_t* pan_y);

// ---- Calls, buttons, texts -----------------------------------------------------------------

// What the window reads of the active call.
struct CallView {
    bool exists = false;
    bool outgoing = false;
    bool accepted = false;
    bool connected = false;    // media connected
    bool screen = false;       // kind "screen"
    std::string peer;          // PeerId
    bool video = false;        // kind "video"
    bool control_off = false;  // sharer: the viewer's control is stopped
};

// An incoming call that is not answered yet.
bool is_ringing(const CallView& call);
// The sharer's side of a screen call from its answer on: the sharing bar shows.
bool is_sharing(const CallView& call);

// Whether control input goes to the peer: the viewer (caller) of a connected screen call.
bool is_control_viewer(const CallView& call);

struct DueButtons {
    bool answer = false;  // 110
    bool remote = false;  // 120 ... 124
    bool share = false;   // "Share screen", the answer to a screen call
    bool operator==(const DueButtons&) const = default;
};
// Outgoing: remote buttons for a screen call, no answer; incoming and not accepted: "Share
// screen" for a screen call (an unlabelled answer would not say that it shares the desktop), the
// answer for the others; incoming and accepted, or no call: none.
DueButtons due_buttons(const CallView& call);

// Remembers the last visibility applied (answer, remote, full-screen) so that the buttons are
// touched only when one of the three changes.
class VisibilityLatch {
  public:
    // True when the three differ from the last applied ones (or nothing was applied yet); they
    // are then recorded as applied.
    bool changed(const DueButtons& due, bool full_screen);
    void forget() { applied_ = false; }

  private:
    bool applied_ = false;
    DueButtons due_;
    bool full_screen_ = false;
};

// The ring of an incoming call that is not answered: at once, then each time more than 2500 ms
// have passed since the last ring.
constexpr uint64_t kRingIntervalMs = 2500;
class RingClock {
  public:
    // True when a ring is due at now (and records it as rung).
    bool due(uint64_t now_ms);
    void reset() { rung_ = false; }

  private:
    bool rung_ = false;
    uint64_t last_ = 0;
};

// "Call ended", "Connected - TLS / H.264", "Connecting...", "Calling..."; ringing, what the call
// asks for: "wants to see and control your screen", "Incoming video call" or "Incoming audio
// call".
const char* phase_text(const CallView& call);
// "<name>   <phase>   [1:1]" (or "   [Fit]"); a ringing screen call reads as one sentence,
// "<name> wants to see and control your screen   [Fit]".
std::string title_line(const std::string& name, const CallView& call, bool one_to_one);

// Texts of the screen-sharing answer and bar.
constexpr const char* kShareScreenText = "Share screen";
constexpr const char* kStopControlText = "Stop control";
constexpr const char* kAllowControlText = "Allow control";
constexpr const char* kEndShareText = "End";
constexpr const char* kPanicKeyHint = "Ctrl+Alt+End stops control at any time";
// "Sharing your screen with <name>".
std::string sharing_text(const std::string& name);

// ---- Keys ----------------------------------------------------------------------------------

// The Windows virtual key of a key event: the keysym the event carries (Qt's native virtual key
// on X11 and Wayland) through the shared keysym table; when that has no code (a shifted symbol
// such as "!"), the unshifted keysym of the same physical key (scan code); last, a Latin-1 Qt key
// (which equals its keysym). 0 when none gives one.
uint32_t virtual_key_of(uint32_t event_keysym, uint32_t base_keysym, int qt_key);

// Keys that arrive as system keys outside full-screen (and are not forwarded there): any key
// while Alt is held without Ctrl, Alt itself, and F10.
bool is_system_key(uint32_t virtual_key, bool alt_held, bool ctrl_held);
