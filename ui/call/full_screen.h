#pragma once
// Full-screen view of the call window for the viewer of a screen call: the window covers the
// monitor it is on, frameless and above every other window, and takes the keyboard from the
// desktop (an X11 keyboard grab, or the Wayland shortcuts inhibitor) so that every key (Alt+Tab,
// Super, Escape included) reaches it, and through it the remote side, instead of the local
// desktop. The only way back is the "Exit full screen" button of the overlay
// that appears when the cursor reaches the top-right corner, or the end of the call. Main thread
// only; at most one window is full-screen at a time.

#include <cstdint>

#include "ui/call/call_layout.h"

class QPainter;
class QWidget;

// Makes window full-screen and grabs the keyboard. When full-screen is already active, answers
// whether window is the one. False, the window left as it was, when there is no screen or the
// grab is refused (the caller tells the user).
bool enter_full_screen(QWidget* window);
// Releases the grab and restores the frame, stacking and geometry the window had before.
void leave_full_screen(QWidget* window);
// Window destruction: releases the grab and forgets the state without touching the window.
void drop_full_screen(QWidget* window);
// Active, and window is the full-screen window.
bool is_full_screen(const QWidget* window);

// ---- Overlay -------------------------------------------------------------------------------

// The "Exit full screen" button: 178 x 44 at the top right of a client of this width.
Box overlay_rect(int client_width);
// Whether the overlay shows after the cursor moved to (x, y): in the top-right 24 x 24 corner it
// appears; once shown it stays while the cursor is within 16 pixels of the button.
bool overlay_shown_after(bool shown, int client_width, int x, int y);
// Applies overlay_shown_after to the full-screen window; a change repaints it.
void overlay_hover(QWidget* window, int x, int y);
bool overlay_visible(const QWidget* window);
// A left click at (x, y): on the shown button it leaves full-screen and answers true (the click
// is not forwarded).
bool overlay_click(QWidget* window, int x, int y);
// Paints the button when window is full-screen and the overlay is shown.
void draw_overlay(const QWidget* window, QPainter& painter);

// ---- Keyboard grab -------------------------------------------------------------------------

// How the keyboard is taken from the desktop: by default the shortcuts inhibitor on a Wayland
// session and an X11 grab on the window otherwise; tests of the window on the offscreen platform
// put their own in.
struct KeyboardGrab {
    bool (*grab)(QWidget* window);
    void (*release)(QWidget* window);
};
KeyboardGrab& keyboard_grab();

// The Wayland way: asks the compositor, through the keyboard-shortcuts-inhibit protocol, to hand
// every key to the window's surface while it has the focus. False when the session is not
// Wayland, the window has no surface yet, or the compositor lacks the protocol, refuses it or does
// not grant it within two seconds (some ask the user). Release hands the shortcuts back.
bool wayland_grab_keyboard(QWidget* window);
void wayland_release_keyboard(QWidget* window);
// The X11 grab (XGrabKeyboard on the window's X window, waiting up to one second for the window
// to become viewable after it was mapped full-screen). False without an X11 display.
bool x11_grab_keyboard(QWidget* window);
void x11_release_keyboard(QWidget* window);
// The keysym at the first level of the first group of an X keycode (a key's unshifted symbol),
// from the server's keyboard map; 0 without an X11 display or for an unknown keycode.
uint32_t x11_unshifted_keysym(uint32_t keycode);
