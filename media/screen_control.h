#pragma once
// Control messages of screen calls (packet type 3, sent by the viewer): the table of subtypes with
// their lengths and fields, their replay on the sharer's desktop as synthetic input, and the
// record of the buttons and keys the viewer holds pressed there, which lets a session end (or the
// local user taking control back) release them: a viewer that goes away with Ctrl or Super down
// would otherwise turn the user's own typing into shortcuts.
//
// Fields are big-endian; positions are IEEE-754 single-precision fractions of the sharer's primary
// output (0.0 the left or top edge, 1.0 the right or bottom edge), replayed as absolute moves to
// fraction x 65535, truncated toward zero.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class ScreenInput;

constexpr uint8_t kControlTap = 1;        // x, y
constexpr uint8_t kControlDrag = 2;       // x1, y1, x2, y2, duration in ms (signed 32-bit)
constexpr uint8_t kControlSystemKey = 3;  // code: 1 Alt+Left, 2 Windows key, 3 Alt+Tab
constexpr uint8_t kControlZoom = 4;       // x, y, scale
constexpr uint8_t kControlLeftDown = 5;   // x, y
constexpr uint8_t kControlMove = 6;       // x, y
constexpr uint8_t kControlLeftUp = 7;     // x, y
constexpr uint8_t kControlRightDown = 8;  // x, y
constexpr uint8_t kControlRightUp = 9;    // x, y
constexpr uint8_t kControlWheel = 10;     // x, y, delta (32-bit; its low 16 bits count)
constexpr uint8_t kControlHWheel = 11;    // x, y, delta
constexpr uint8_t kControlKey = 13;       // virtual-key code (32-bit), down flag (32-bit)

// The shortest message of a subtype, type byte included; 0 for the subtypes that are ignored
// (0, 12 and above 13).
size_t control_min_length(uint8_t subtype);

// The Windows virtual keys that carry the extended-key flag: Page Up ... Down arrow, Print Screen,
// Insert, Delete, both Windows keys, Applications, keypad divide, Num Lock, right Ctrl, right Alt.
bool control_key_is_extended(uint32_t virtual_key);

// fraction x 65535 truncated toward zero; NaN and values beyond the 32-bit range saturate.
int32_t control_absolute(float fraction);

// Replays one control message (the whole packet, type byte first) on input. sleep(ms) is the
// pause between events; a session passes one that returns early once the call stops, so that a
// long drag still ends with its button released. Messages shorter than their subtype's minimum,
// and ignored subtypes, do nothing; bytes past the fields are not looked at. While control is not
// allowed (control_set_allowed) nothing reaches input, also in the middle of a message.
// Thread-safe: every event is sent under the lock of the held record.
void control_replay(const uint8_t* packet, size_t length, ScreenInput* input,
                    const std::function<void(uint32_t)>& sleep);

// The held-button flags, one each for the whole process (set by every press of the button, the
// left-down and right-down messages among them, cleared by the matching release), and the keys
// held down, in the order they were pressed.
bool control_left_held();
bool control_right_held();
std::vector<uint32_t> control_held_keys();

// At a session's end: releases a held button on input, clears its flag and logs "CTRL_EXEC"
// "safety-leftup on session close" (or "safety-rightup ..."); then every held key, the last
// pressed first, logged as "safety-keyup count=N on session close".
void control_release_held(ScreenInput* input);

// Whether replays reach the desktop. Taking control away (allowed false) with input releases
// everything held on it at once, logged "... on control stop"; input may be null when no session
// runs. A session sets it when it starts.
void control_set_allowed(bool allowed, ScreenInput* input);
bool control_allowed();
