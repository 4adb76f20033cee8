#pragma once
// Input on wlroots compositors through their virtual-pointer and virtual-keyboard protocols
// (zwlr_virtual_pointer_manager_v1, zwp_virtual_keyboard_manager_v1), on the display that
// $WAYLAND_DISPLAY names: the Wayland desktops without a RemoteDesktop portal.

#include <string>

#include "platform/screen.h"

// Connects and creates one virtual pointer (on the compositor's first output, whose pixels the
// moves address) and one virtual keyboard with a keymap of the default rules, kept until the
// input goes. Null with a reason for the log when there is no display or it lacks either
// protocol. No dialog: these compositors grant the protocols to every client.
ScreenInput* wlr_input_open(std::string* reason);
