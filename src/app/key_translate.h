// Qt key events to the virtual-key numbers and keyboard state that the key map
// file and the doorway table are written in. Needs only Qt's key enumeration,
// no display.
#pragma once
#include <Qt>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pellix {

// The virtual key of a Qt key (US layout for punctuation), 0 when there is none.
// `keypad` picks the numeric pad's keys.
uint16_t QtKeyToVirtualKey(int qtKey, bool keypad = false);

// The 256-entry keyboard state for a key-down: the high bit on the held
// modifiers and on the key itself.
std::array<uint8_t, 256> KeyboardState(uint16_t virtualKey, Qt::KeyboardModifiers mods);

// The bytes a typed character sends: code page 437 for what it can show,
// nothing for what it cannot.
std::string CharToCp437(char32_t ch);

// Ctrl with a letter or one of @ [ \ ] ^ _ gives the control character; -1 otherwise.
int ControlCharFor(int qtKey);

// What a key-down types when no key map takes it: Ctrl (without Alt) with a
// letter or one of @ [ \ ] ^ _ its control character, else the key's text as
// code page 437, else Return/Enter, Backspace, Tab and Escape their control
// codes. Empty: the key types nothing.
std::string TypedBytes(int qtKey, Qt::KeyboardModifiers mods, std::u32string_view text);

}  // namespace pellix
