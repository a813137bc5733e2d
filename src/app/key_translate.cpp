/*
 * Turns Qt key events into what the terminal needs: a virtual-key code for the key map, a
 * 256-entry keyboard state carrying the modifiers, and the bytes a typed key sends in code page
 * 437. TypedBytes tries a Ctrl control character first, then the event's text converted to CP437.
 * Fixed bytes for Return, Backspace, Tab and Escape come last.
 */
#include "app/key_translate.h"

#include "terminal/cp437.h"
#include "terminal/keyboard_emulator.h"

namespace pellix {

namespace {

struct KeyPair {
    int Qt;
    uint16_t Vk;
};

// Keys that are not letters, digits or function keys. Shifted punctuation maps
// to the key it sits on in the US layout, since the key map stores the key.
constexpr KeyPair kKeys[] = {
    {Qt::Key_Backspace, 8},  {Qt::Key_Tab, 9},        {Qt::Key_Backtab, 9},    {Qt::Key_Clear, 12},
    {Qt::Key_Return, 13},    {Qt::Key_Enter, 13},     {Qt::Key_Shift, 16},     {Qt::Key_Control, 17},
    {Qt::Key_Alt, 18},       {Qt::Key_AltGr, 18},     {Qt::Key_Pause, 19},     {Qt::Key_CapsLock, 20},
    {Qt::Key_Escape, 27},    {Qt::Key_Space, 32},     {Qt::Key_PageUp, 33},    {Qt::Key_PageDown, 34},
    {Qt::Key_End, 35},       {Qt::Key_Home, 36},      {Qt::Key_Left, 37},      {Qt::Key_Up, 38},
    {Qt::Key_Right, 39},     {Qt::Key_Down, 40},      {Qt::Key_Print, 44},     {Qt::Key_Insert, 45},
    {Qt::Key_Delete, 46},    {Qt::Key_Menu, 93},      {Qt::Key_NumLock, 144},  {Qt::Key_ScrollLock, 145},
    {Qt::Key_Semicolon, 186}, {Qt::Key_Colon, 186},   {Qt::Key_Equal, 187},    {Qt::Key_Plus, 187},
    {Qt::Key_Comma, 188},    {Qt::Key_Less, 188},     {Qt::Key_Minus, 189},    {Qt::Key_Underscore, 189},
    {Qt::Key_Period, 190},   {Qt::Key_Greater, 190},  {Qt::Key_Slash, 191},    {Qt::Key_Question, 191},
    {Qt::Key_QuoteLeft, 192}, {Qt::Key_AsciiTilde, 192}, {Qt::Key_BracketLeft, 219}, {Qt::Key_BraceLeft, 219},
    {Qt::Key_Backslash, 220}, {Qt::Key_Bar, 220},     {Qt::Key_BracketRight, 221}, {Qt::Key_BraceRight, 221},
    {Qt::Key_Apostrophe, 222}, {Qt::Key_QuoteDbl, 222},
    {Qt::Key_Exclam, '1'},   {Qt::Key_At, '2'},       {Qt::Key_NumberSign, '3'}, {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},  {Qt::Key_AsciiCircum, '6'}, {Qt::Key_Ampersand, '7'}, {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'}, {Qt::Key_ParenRight, '0'},
};

// Consulted only for keypad events, so the keypad's operators and Enter get their own codes
// instead of the main-keyboard punctuation codes from kKeys.
constexpr KeyPair kKeypad[] = {
    {Qt::Key_Asterisk, 106}, {Qt::Key_Plus, 107}, {Qt::Key_Minus, 109}, {Qt::Key_Period, 110},
    {Qt::Key_Slash, 111},    {Qt::Key_Enter, 13},
};

}  // namespace

// Keypad digits map from 96, so keypad 5 gives 101. Letters map to uppercase ASCII, digits to
// ASCII, and F1..F24 run consecutively from vk::F1. Keypad keys not in kKeypad fall through to the
// main mapping, and an unknown key gives 0.
uint16_t QtKeyToVirtualKey(int key, bool keypad) {
    if (keypad) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint16_t>(96 + (key - Qt::Key_0));
        for (const auto& k : kKeypad)
            if (k.Qt == key) return k.Vk;
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return static_cast<uint16_t>('A' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return static_cast<uint16_t>('0' + (key - Qt::Key_0));
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return static_cast<uint16_t>(vk::F1 + (key - Qt::Key_F1));
    for (const auto& k : kKeys)
        if (k.Qt == key) return k.Vk;
    return 0;
}

// 0x80 marks a key as down. Shift, Ctrl and Alt set the Shift, Control and Menu slots, and the key
// itself is marked at its low byte.
std::array<uint8_t, 256> KeyboardState(uint16_t virtualKey, Qt::KeyboardModifiers mods) {
    std::array<uint8_t, 256> s{};
    if (mods & Qt::ShiftModifier) s[vk::Shift] = 0x80;
    if (mods & Qt::ControlModifier) s[vk::Control] = 0x80;
    if (mods & Qt::AltModifier) s[vk::Menu] = 0x80;
    if (virtualKey) s[virtualKey & 0xFF] |= 0x80;
    return s;
}

// ASCII passes through as one byte. Anything else is searched for among bytes 0x80..0xFF and the
// first byte whose CP437 character matches is used. No match gives an empty string, so the
// character is dropped.
std::string CharToCp437(char32_t ch) {
    if (ch < 0x80) return std::string(1, static_cast<char>(ch));
    for (int b = 0x80; b < 0x100; ++b)
        if (Cp437ToUnicode(static_cast<uint8_t>(b)) == ch) return std::string(1, static_cast<char>(b));
    return {};
}

int ControlCharFor(int key) {
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 1 + (key - Qt::Key_A);
    switch (key) {
        case Qt::Key_At: case Qt::Key_Space: return 0;
        case Qt::Key_BracketLeft: return 27;
        case Qt::Key_Backslash: return 28;
        case Qt::Key_BracketRight: return 29;
        case Qt::Key_AsciiCircum: return 30;
        case Qt::Key_Underscore: return 31;
        default: return -1;
    }
}

std::string TypedBytes(int qtKey, Qt::KeyboardModifiers mods, std::u32string_view text) {
    // With Alt also held, this step is skipped and the event's text is used instead.
    if ((mods & Qt::ControlModifier) && !(mods & Qt::AltModifier)) {
        const int c = ControlCharFor(qtKey);
        if (c >= 0) return std::string(1, static_cast<char>(c));
    }
    std::string bytes;
    for (char32_t ch : text) bytes += CharToCp437(ch);
    // When the text yields no bytes, because it is empty or has no CP437 byte, only the four fixed
    // keys send anything.
    if (!bytes.empty()) return bytes;
    switch (qtKey) {
        case Qt::Key_Return: case Qt::Key_Enter: return "\r";
        case Qt::Key_Backspace: return "\b";
        case Qt::Key_Tab: return "\t";
        case Qt::Key_Escape: return "\x1b";
        default: return {};
    }
}

}  // namespace pellix
