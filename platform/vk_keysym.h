#pragma once
// Windows virtual-key codes (what screen control messages carry) and X keysyms, both ways: the
// sharer turns a received code into the keysym it injects, the call window turns the keysym of a
// key the user pressed into the code it sends. US layout for the punctuation keys.

#include <cstdint>

// The keysym of a virtual-key code, or 0 when the code has none here.
uint32_t vk_to_keysym(uint32_t virtual_key);

// The virtual-key code of a keysym, or 0. Where several codes share a keysym the specific one
// wins (left Shift over Shift, Print Screen over Print); upper-case letters give their key.
uint32_t keysym_to_vk(uint32_t keysym);
