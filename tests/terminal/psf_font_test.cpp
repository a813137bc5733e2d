// Console font files: PSF1 and PSF2, with and without a Unicode table, land in
// code page 437 order; malformed files are refused, never read past their end.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "terminal/psf_font.h"

namespace pellix {
namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// PSF2 header; glyph g's every byte is g (low 8 bits) unless `fill` says otherwise.
Bytes Psf2(uint32_t glyphs, uint32_t width, uint32_t height, bool table, uint32_t bytesPerGlyph = 0,
           uint32_t headerSize = 32) {
    const uint32_t bpg = bytesPerGlyph ? bytesPerGlyph : (width + 7) / 8 * height;
    Bytes b = {0x72, 0xB5, 0x4A, 0x86};
    for (uint32_t v : {0u, headerSize, table ? 1u : 0u, glyphs, bpg, height, width}) Put32(b, v);
    b.resize(headerSize, 0);
    for (uint32_t g = 0; g < glyphs; ++g) b.insert(b.end(), bpg, static_cast<uint8_t>(g));
    return b;
}

TEST(PsfFont, WithoutTableTheFontOrderIsCodePage437) {
    const Bytes b = Psf2(256, 8, 2, false);
    TPsfFont f;
    ASSERT_TRUE(ParsePsfFont(b.data(), b.size(), f));
    EXPECT_EQ(f.Width, 8);
    EXPECT_EQ(f.Height, 2);
    EXPECT_EQ(f.Missing, 0);
    EXPECT_EQ(f.Bits[0x41 * 2], 0x41);
    EXPECT_TRUE(f.Pixel(0x80, 0, 1));
    EXPECT_FALSE(f.Pixel(0x80, 1, 1));
}

TEST(PsfFont, UnicodeTablePicksTheGlyphForEachCodePage437Character) {
    // PSF1, 512 glyphs of 8x1: glyph 300 is the smiley (CP437 1), glyph 7 is
    // 'A' and also starts a sequence that must not steal 'B'; glyph 9 is 'B'.
    Bytes b = {0x36, 0x04, 0x01 | 0x02, 1};
    for (int g = 0; g < 512; ++g) b.push_back(static_cast<uint8_t>(g));
    auto entry = [&](std::vector<uint16_t> v) {
        for (uint16_t x : v) { b.push_back(x & 0xFF); b.push_back(x >> 8); }
        b.push_back(0xFF); b.push_back(0xFF);
    };
    for (int g = 0; g < 512; ++g) {
        if (g == 300) entry({0x263A});
        else if (g == 7) entry({'A', 0xFFFE, 'B', 0x0301});
        else if (g == 9) entry({'B'});
        else entry({});
    }
    TPsfFont f;
    ASSERT_TRUE(ParsePsfFont(b.data(), b.size(), f));
    EXPECT_EQ(f.Bits[1], 300 & 0xFF);
    EXPECT_EQ(f.Bits['A'], 7);
    EXPECT_EQ(f.Bits['B'], 9);
    EXPECT_EQ(f.Missing, 252) << "the three found and byte 0 (a blank) are the only ones not missing";

    // PSF2 12 pixels wide with a UTF-8 table ending in a cut character.
    Bytes w = Psf2(3, 12, 1, true);
    for (const char* e : {"\xe2\x98\xba\xff", "A\xff", "\xe2\x98"}) w.insert(w.end(), e, e + std::strlen(e));
    ASSERT_TRUE(ParsePsfFont(w.data(), w.size(), f));
    EXPECT_EQ(f.BytesPerRow, 2);
    EXPECT_EQ(f.Bits[1 * 2], 0);
    EXPECT_EQ(f.Bits['A' * 2], 1);
}

TEST(PsfFont, MalformedFilesAreRefused) {
    Bytes full = Psf2(256, 8, 16, false);
    Bytes headerPastEnd = Psf2(256, 8, 1, false);
    headerPastEnd[9] = 0x20;  // header size 8224
    Bytes overflowing = Psf2(1, 8, 1, false);
    overflowing[16] = overflowing[17] = overflowing[18] = overflowing[19] = 0xFF;  // 4 G glyphs
    const struct {
        const char* Name;
        Bytes Data;
    } cases[] = {
        {"empty", {}},
        {"bad magic", {0x36, 0x05, 0, 16}},
        {"cut in the glyphs", Bytes(full.begin(), full.end() - 1)},
        {"PSF1 header only", {0x36, 0x04, 0, 16}},
        {"PSF1 height 0", {0x36, 0x04, 0, 0}},
        {"PSF2 cut header", Bytes(full.begin(), full.begin() + 20)},
        {"width 0", Psf2(256, 0, 16, false, 16)},
        {"width 33", Psf2(256, 33, 16, false)},
        {"height 65", Psf2(256, 8, 65, false)},
        {"glyph bytes not rows", Psf2(256, 8, 16, false, 17)},
        {"header past the end", headerPastEnd},
        {"header too small", Psf2(256, 8, 1, false, 0, 16)},
        {"glyph count overflows", overflowing},
        {"no glyphs", Psf2(0, 8, 16, true)},
        {"too few glyphs without a table", Psf2(128, 8, 16, false)},
    };
    for (const auto& c : cases) {
        TPsfFont f;
        f.Width = 99;
        std::string why;
        EXPECT_FALSE(ParsePsfFont(c.Data.data(), c.Data.size(), f, &why)) << c.Name;
        EXPECT_FALSE(why.empty()) << c.Name;
        EXPECT_EQ(f.Width, 99) << c.Name << ": the font was touched";
    }
}

}  // namespace
}  // namespace pellix
