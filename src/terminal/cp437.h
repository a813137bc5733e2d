// Cells hold bytes; whatever shows them as text maps them through code page 437.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace pellix {

// The glyph's Unicode code point; 0x01-0x1F and 0x7F give the PC's symbols, 0 a space.
char16_t Cp437ToUnicode(uint8_t ch);
void AppendUtf8(std::string& out, char32_t cp);
std::string Cp437ToUtf8(const uint8_t* data, size_t len);
inline std::string Cp437ToUtf8(const std::string& s) {
    return Cp437ToUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace pellix
