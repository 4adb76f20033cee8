#pragma once
// State of the main window that the message view, the input box and the dialogs read. Main
// thread only.

#include <cstddef>

// Longest PeerId plus its terminator.
constexpr size_t kSelectedIdCap = 65;

struct WindowState {
    // The open conversation's PeerId; empty when nothing is selected.
    char selected_id[kSelectedIdCap] = {};
};

WindowState& window_state();
