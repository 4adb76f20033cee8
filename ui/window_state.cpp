/*
 * Provides the one shared main-window state, created on first use with no conversation selected.
 */
#include "ui/window_state.h"

WindowState& window_state() {
    static WindowState state;
    return state;
}
