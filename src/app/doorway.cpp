/*
 * Maps key codes to the PC scan codes that doorway mode sends after a NUL. Key-downs cover the
 * function, paging and editing keys, and Alt with a digit or letter. Key-ups cover the four
 * arrows. A result of 0 means the key sends nothing.
 */
#include "app/doorway.h"

#include "terminal/keyboard_emulator.h"

namespace pellix {

namespace {

// Scan codes of the letters A..Z on the PC keyboard.
constexpr uint8_t kLetterScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                     0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};

}  // namespace

uint8_t DoorwayKeyDownCode(uint16_t key, bool shift, bool ctrl, bool alt) {
    // F1..F10 take consecutive codes starting at 0x3B, so F3 gives 0x3D. F11 and F12 fall outside
    // that run and get their own codes.
    if (key >= vk::F1 && key <= vk::F1 + 9) return static_cast<uint8_t>(0x3B + (key - vk::F1));
    if (key == vk::F1 + 10) return 0x55;
    if (key == vk::F1 + 11) return 0x56;
    switch (key) {
        case vk::Prior: return 0x49;
        case vk::Next: return 0x51;
        case vk::End: return 0x4F;
        case vk::Home: return 0x47;
        case vk::Insert: return 0x52;
        case vk::Delete: return 0x53;
        default: break;
    }
    // Digits and letters count only with Alt and neither Shift nor Ctrl. Alt+1 gives 0x78, Alt+9
    // gives 0x80, and Alt+0 follows with 0x81.
    if (!alt || shift || ctrl) return 0;
    if (key >= '1' && key <= '9') return static_cast<uint8_t>(0x78 + (key - '1'));
    if (key == '0') return 0x81;
    if (key >= 'A' && key <= 'Z') return kLetterScan[key - 'A'];
    return 0;
}

uint8_t DoorwayKeyUpCode(uint16_t key) {
    switch (key) {
        case vk::Up: return 0x48;
        case vk::Down: return 0x50;
        case vk::Left: return 0x4B;
        case vk::Right: return 0x4D;
        default: return 0;
    }
}

}  // namespace pellix
