// PC console bitmap fonts (PSF version 1 and 2) turned into the 256 glyphs of
// code page 437, for drawing cells pixel for pixel. The bytes come from a file
// on disk that anybody may have replaced: every size and offset is checked
// before it is used, and a bad file is refused with a reason.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pellix {

constexpr int kPsfMaxWidth = 32;
constexpr int kPsfMaxHeight = 64;
constexpr int kPsfMaxGlyphs = 65536;

struct TPsfFont {
    int Width = 0;
    int Height = 0;
    int BytesPerRow = 0;
    // 256 glyphs in code page 437 order, Height rows of BytesPerRow bytes each,
    // the leftmost pixel in the top bit.
    std::vector<uint8_t> Bits;
    // Code page 437 characters the font's Unicode table had no glyph for
    // (drawn blank). 0 for a font without a table: its order is taken as is.
    int Missing = 0;

    bool Pixel(int glyph, int x, int y) const {
        const uint8_t row = Bits[(static_cast<size_t>(glyph) * Height + y) * BytesPerRow + x / 8];
        return row & (0x80 >> (x % 8));
    }
};

// False (and `out` untouched) for anything that is not a whole, sane font.
bool ParsePsfFont(const uint8_t* data, size_t len, TPsfFont& out, std::string* error = nullptr);

}  // namespace pellix
