#pragma once
// The one way from the main window up to the windows above it (settings, photo viewer, call
// window): this table, filled in by the application at start-up. Everything else goes up as an
// event (core/events.h): the main window receives it and passes changes of the call and its
// pictures on through update_call_window. An empty entry does nothing.

class QWidget;

// Where the settings window opens: at its first field, or with the cursor in "Add by IPv4".
enum class SettingsPart { kFirst, kAddByAddress };

struct UiHooks {
    // Opens (or raises) the settings window owned by the main window at part.
    void (*open_settings)(QWidget* main_window, SettingsPart part) = nullptr;
    // Opens the enlarged photo of a contact; hash is its avatar hash (may be empty).
    void (*show_avatar)(QWidget* main_window, const char* hash) = nullptr;
    // Opens (or raises) "Verify…" for the contact id: the verification code and the marking.
    void (*verify_contact)(QWidget* main_window, const char* id) = nullptr;
    // Opens (or raises) "Connection help": why others are not found or not reached.
    void (*open_connection_help)(QWidget* main_window) = nullptr;
    // Creates, updates or destroys the call window to match the current call.
    void (*update_call_window)(QWidget* main_window) = nullptr;
};

// Main thread only.
UiHooks& ui_hooks();
