// Console font files: any bytes are refused or give a font whose glyph array
// holds exactly 256 glyphs of its stated size.
#include <cstdint>
#include <cstdlib>

#include "terminal/psf_font.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    pellix::TPsfFont font;
    if (!pellix::ParsePsfFont(data, size, font)) return 0;
    if (font.Width < 1 || font.Width > pellix::kPsfMaxWidth || font.Height < 1 || font.Height > pellix::kPsfMaxHeight)
        std::abort();
    if (font.Bits.size() != 256u * font.Height * font.BytesPerRow) std::abort();
    if (font.Missing < 0 || font.Missing > 255) std::abort();
    int lit = 0;
    for (int y = 0; y < font.Height; ++y)
        for (int x = 0; x < font.Width; ++x) lit += font.Pixel(255, x, y);
    return lit < 0;
}
