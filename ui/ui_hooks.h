#pragma once
// Windows that live above the main window (settings, photo viewer, call window) are opened
// through this table, filled in by the application at start-up. An empty entry does nothing.

class QWidget;

struct UiHooks {
    // Opens (or raises) the settings window owned by the main window.
    void (*open_settings)(QWidget* main_window) = nullptr;
    // Opens the enlarged photo of a contact; hash is its avatar hash (may be empty).
    void (*show_avatar)(QWidget* main_window, const char* hash) = nullptr;
    // Creates, updates or destroys the call window to match the current call.
    void (*update_call_window)(QWidget* main_window) = nullptr;
};

// Main thread only.
UiHooks& ui_hooks();
