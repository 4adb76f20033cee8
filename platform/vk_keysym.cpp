#include "platform/vk_keysym.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

struct KeyPair {
    uint16_t vk;
    uint32_t keysym;
};

// The table, in virtual-key order. Keysym values are X11's (keysymdef.h, XF86keysym.h).
constexpr KeyPair kPairs[] = {
    {0x08, 0xff08},  // Back -> BackSpace
    {0x09, 0xff09},  // Tab
    {0x0C, 0xff0b},  // Clear
    {0x0D, 0xff0d},  // Return
    {0x10, 0xffe1},  // Shift -> Shift_L
    {0x11, 0xffe3},  // Control -> Control_L
    {0x12, 0xffe9},  // Menu (Alt) -> Alt_L
    {0x13, 0xff13},  // Pause
    {0x14, 0xffe5},  // Capital -> Caps_Lock
    {0x1B, 0xff1b},  // Escape
    {0x20, 0x0020},  // Space
    {0x21, 0xff55},  // Prior (Page Up)
    {0x22, 0xff56},  // Next (Page Down)
    {0x23, 0xff57},  // End
    {0x24, 0xff50},  // Home
    {0x25, 0xff51},  // Left
    {0x26, 0xff52},  // Up
    {0x27, 0xff53},  // Right
    {0x28, 0xff54},  // Down
    {0x29, 0xff60},  // Select
    {0x2A, 0xff61},  // Print
    {0x2B, 0xff62},  // Execute
    {0x2C, 0xff61},  // Snapshot (Print Screen) -> Print
    {0x2D, 0xff63},  // Insert
    {0x2E, 0xffff},  // Delete
    {0x2F, 0xff6a},  // Help
    {0x30, 0x0030},  // 0 ... 9 follow
    {0x31, 0x0031},     {0x32, 0x0032}, {0x33, 0x0033}, {0x34, 0x0034},
    {0x35, 0x0035},     {0x36, 0x0036}, {0x37, 0x0037}, {0x38, 0x0038},
    {0x39, 0x0039},     {0x41, 0x0061},  // A ... Z -> a ... z
    {0x42, 0x0062},     {0x43, 0x0063}, {0x44, 0x0064}, {0x45, 0x0065},
    {0x46, 0x0066},     {0x47, 0x0067}, {0x48, 0x0068}, {0x49, 0x0069},
    {0x4A, 0x006a},     {0x4B, 0x006b}, {0x4C, 0x006c}, {0x4D, 0x006d},
    {0x4E, 0x006e},     {0x4F, 0x006f}, {0x50, 0x0070}, {0x51, 0x0071},
    {0x52, 0x0072},     {0x53, 0x0073}, {0x54, 0x0074}, {0x55, 0x0075},
    {0x56, 0x0076},     {0x57, 0x0077}, {0x58, 0x0078}, {0x59, 0x0079},
    {0x5A, 0x007a},     {0x5B, 0xffeb},  // Left Windows -> Super_L
    {0x5C, 0xffec},                      // Right Windows -> Super_R
    {0x5D, 0xff67},                      // Applications -> Menu
    {0x5F, 0x1008ff2f},                  // Sleep -> XF86Sleep
    {0x60, 0xffb0},                      // Numpad 0 ... 9 -> KP_0 ... KP_9
    {0x61, 0xffb1},     {0x62, 0xffb2}, {0x63, 0xffb3}, {0x64, 0xffb4},
    {0x65, 0xffb5},     {0x66, 0xffb6}, {0x67, 0xffb7}, {0x68, 0xffb8},
    {0x69, 0xffb9},     {0x6A, 0xffaa},  // Multiply -> KP_Multiply
    {0x6B, 0xffab},                      // Add -> KP_Add
    {0x6C, 0xffac},                      // Separator -> KP_Separator
    {0x6D, 0xffad},                      // Subtract -> KP_Subtract
    {0x6E, 0xffae},                      // Decimal -> KP_Decimal
    {0x6F, 0xffaf},                      // Divide -> KP_Divide
    {0x70, 0xffbe},                      // F1 ... F24
    {0x71, 0xffbf},     {0x72, 0xffc0}, {0x73, 0xffc1}, {0x74, 0xffc2},
    {0x75, 0xffc3},     {0x76, 0xffc4}, {0x77, 0xffc5}, {0x78, 0xffc6},
    {0x79, 0xffc7},     {0x7A, 0xffc8}, {0x7B, 0xffc9}, {0x7C, 0xffca},
    {0x7D, 0xffcb},     {0x7E, 0xffcc}, {0x7F, 0xffcd}, {0x80, 0xffce},
    {0x81, 0xffcf},     {0x82, 0xffd0}, {0x83, 0xffd1}, {0x84, 0xffd2},
    {0x85, 0xffd3},     {0x86, 0xffd4}, {0x87, 0xffd5}, {0x90, 0xff7f},  // Num Lock
    {0x91, 0xff14},                                                      // Scroll Lock
    {0xA0, 0xffe1},                                                      // Left Shift
    {0xA1, 0xffe2},                                                      // Right Shift
    {0xA2, 0xffe3},                                                      // Left Control
    {0xA3, 0xffe4},                                                      // Right Control
    {0xA4, 0xffe9},                                                      // Left Alt
    {0xA5, 0xffea},                                                      // Right Alt
    {0xAD, 0x1008ff12},  // Volume Mute -> XF86AudioMute
    {0xAE, 0x1008ff11},  // Volume Down -> XF86AudioLowerVolume
    {0xAF, 0x1008ff13},  // Volume Up -> XF86AudioRaiseVolume
    {0xB0, 0x1008ff17},  // Next Track -> XF86AudioNext
    {0xB1, 0x1008ff16},  // Previous Track -> XF86AudioPrev
    {0xB2, 0x1008ff15},  // Stop -> XF86AudioStop
    {0xB3, 0x1008ff14},  // Play/Pause -> XF86AudioPlay
    {0xBA, 0x003b},      // OEM 1 -> semicolon
    {0xBB, 0x003d},      // OEM Plus -> equal
    {0xBC, 0x002c},      // OEM Comma -> comma
    {0xBD, 0x002d},      // OEM Minus -> minus
    {0xBE, 0x002e},      // OEM Period -> period
    {0xBF, 0x002f},      // OEM 2 -> slash
    {0xC0, 0x0060},      // OEM 3 -> grave
    {0xDB, 0x005b},      // OEM 4 -> bracketleft
    {0xDC, 0x005c},      // OEM 5 -> backslash
    {0xDD, 0x005d},      // OEM 6 -> bracketright
    {0xDE, 0x0027},      // OEM 7 -> apostrophe
    {0xE2, 0x003c},      // OEM 102 (the key beside left Shift) -> less
};

// Forward: one slot per code below 256.
constexpr std::array<uint32_t, 256> make_forward() {
    std::array<uint32_t, 256> out{};
    for (const KeyPair& p : kPairs) out[p.vk] = p.keysym;
    return out;
}
constexpr std::array<uint32_t, 256> kForward = make_forward();

// Backward: the pairs ordered by keysym, a shared keysym keeping only its highest code (the
// specific key: left Shift 0xA0 over Shift 0x10), plus the upper-case letters.
constexpr size_t kLetters = 26;
constexpr size_t kBackwardMax = std::size(kPairs) + kLetters;

struct Backward {
    std::array<KeyPair, kBackwardMax> pairs{};
    size_t count = 0;
};

constexpr Backward make_backward() {
    std::array<KeyPair, kBackwardMax> all{};
    size_t n = 0;
    for (const KeyPair& p : kPairs) all[n++] = p;
    for (uint16_t i = 0; i < kLetters; ++i) all[n++] = {static_cast<uint16_t>(0x41 + i), 0x41u + i};
    std::sort(all.begin(), all.begin() + n, [](const KeyPair& a, const KeyPair& b) {
        return a.keysym != b.keysym ? a.keysym < b.keysym : a.vk > b.vk;
    });
    Backward out;
    for (size_t i = 0; i < n; ++i)
        if (out.count == 0 || out.pairs[out.count - 1].keysym != all[i].keysym)
            out.pairs[out.count++] = all[i];
    return out;
}
constexpr Backward kBackward = make_backward();

}  // namespace

uint32_t vk_to_keysym(uint32_t virtual_key) {
    return virtual_key < kForward.size() ? kForward[virtual_key] : 0;
}

uint32_t keysym_to_vk(uint32_t keysym) {
    const KeyPair* begin = kBackward.pairs.data();
    const KeyPair* end = begin + kBackward.count;
    const KeyPair* it = std::lower_bound(begin, end, keysym,
                                         [](const KeyPair& p, uint32_t k) { return p.keysym < k; });
    return it != end && it->keysym == keysym ? it->vk : 0;
}
