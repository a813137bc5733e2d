/*
 * Parses a PSF version 1 or 2 font image held in memory into a TPsfFont of 256 glyphs in code page
 * 437 order. ParsePsfFont reads either header into one set of sizes and checks them against the
 * limits and the data length. When the font carries a Unicode table, the matching table reader
 * turns it into a map from code point to glyph. Each of the 256 cells then looks up the code point
 * of its CP437 character in that map. Without a table, the font's first 256 glyphs are copied in
 * order.
 */
#include "terminal/psf_font.h"

#include <unordered_map>

#include "terminal/cp437.h"

namespace pellix {

namespace {

constexpr uint8_t kPsf1Magic[2] = {0x36, 0x04};
constexpr uint8_t kPsf1Has512 = 0x01;
constexpr uint8_t kPsf1HasTable = 0x02 | 0x04;
constexpr uint16_t kPsf1Separator = 0xFFFF;
constexpr uint16_t kPsf1StartSeq = 0xFFFE;

constexpr uint8_t kPsf2Magic[4] = {0x72, 0xB5, 0x4A, 0x86};
constexpr uint32_t kPsf2HasTable = 0x01;
constexpr size_t kPsf2HeaderSize = 32;
constexpr uint8_t kPsf2Separator = 0xFF;
constexpr uint8_t kPsf2StartSeq = 0xFE;

// Little-endian: bytes 01 02 03 04 give 0x04030201. The top byte is widened first, so shifting it
// by 24 stays in an unsigned value.
uint32_t U32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Returns false so callers can write return Fail(...) on one line.
bool Fail(std::string* error, const char* why) {
    if (error) *error = why;
    return false;
}

// Code point -> glyph; the first glyph that names a code point keeps it, and
// only single characters count (a sequence after the marker names a
// combination, not a character of its own).
using TUnicodeMap = std::unordered_map<char32_t, uint32_t>;

// Entries are 16-bit little-endian values. Each separator closes the current glyph's list, so the
// n-th list belongs to glyph n. Reading stops at the end of the data or after the last glyph, and
// a trailing odd byte is ignored.
void ReadPsf1Table(const uint8_t* p, const uint8_t* end, uint32_t glyphs, TUnicodeMap& map) {
    uint32_t glyph = 0;
    bool inSeq = false;
    for (; p + 1 < end && glyph < glyphs; p += 2) {
        const uint16_t v = static_cast<uint16_t>(p[0] | p[1] << 8);
        if (v == kPsf1Separator) {
            ++glyph;
            inSeq = false;
        } else if (v == kPsf1StartSeq) {
            inSeq = true;
        } else if (!inSeq) {
            // emplace does not overwrite, so a code point listed twice keeps its first glyph.
            map.emplace(v, glyph);
        }
    }
}

// One UTF-8 character at p (before end); 0 bytes used when malformed.
size_t DecodeUtf8(const uint8_t* p, const uint8_t* end, char32_t& cp) {
    // p[0] is read without a bounds check, so callers must pass p < end. Example: E2 94 80 gives
    // cp 0x2 from the lead byte, then 0x2<<6|0x14 = 0x94, then 0x94<<6|0 = 0x2500, and returns 3.
    const uint8_t b = p[0];
    size_t n;
    if (b < 0x80) { cp = b; return 1; }
    if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
    else return 0;
    // A character cut off by end counts as malformed instead of being read past the data.
    if (static_cast<size_t>(end - p) < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (p[i] & 0x3F);
    }
    return n;
}

// Version 2 lists hold UTF-8 text with one-byte separator and sequence markers. Neither byte can
// start a valid UTF-8 character, so they are tested before decoding.
void ReadPsf2Table(const uint8_t* p, const uint8_t* end, uint32_t glyphs, TUnicodeMap& map) {
    uint32_t glyph = 0;
    bool inSeq = false;
    while (p < end && glyph < glyphs) {
        if (*p == kPsf2Separator) {
            ++glyph;
            inSeq = false;
            ++p;
            continue;
        }
        if (*p == kPsf2StartSeq) {
            inSeq = true;
            ++p;
            continue;
        }
        char32_t cp = 0;
        const size_t n = DecodeUtf8(p, end, cp);
        if (n == 0) {  // a stray byte: skip it, the rest of the table may be fine
            ++p;
            continue;
        }
        if (!inSeq) map.emplace(cp, glyph);
        p += n;
    }
}

}  // namespace

bool ParsePsfFont(const uint8_t* data, size_t len, TPsfFont& out, std::string* error) {
    if (!data) return Fail(error, "no data");
    uint32_t width, height, glyphs, bytesPerGlyph;
    size_t glyphStart;
    bool hasTable;
    bool psf2 = false;
    // Version 1 glyphs are 8 pixels wide with one byte per row, so a glyph's size is just its
    // height from data[3].
    if (len >= 4 && data[0] == kPsf1Magic[0] && data[1] == kPsf1Magic[1]) {
        const uint8_t mode = data[2];
        width = 8;
        height = data[3];
        glyphs = (mode & kPsf1Has512) ? 512 : 256;
        bytesPerGlyph = height;
        glyphStart = 4;
        hasTable = mode & kPsf1HasTable;
    } else if (len >= kPsf2HeaderSize && data[0] == kPsf2Magic[0] && data[1] == kPsf2Magic[1] &&
               data[2] == kPsf2Magic[2] && data[3] == kPsf2Magic[3]) {
        psf2 = true;
        const uint32_t headerSize = U32(data + 8);
        const uint32_t flags = U32(data + 12);
        glyphs = U32(data + 16);
        bytesPerGlyph = U32(data + 20);
        height = U32(data + 24);
        width = U32(data + 28);
        // headerSize becomes glyphStart, so it must lie inside the data and cover at least the
        // fixed header.
        if (headerSize < kPsf2HeaderSize || headerSize > len) return Fail(error, "bad header size");
        glyphStart = headerSize;
        hasTable = flags & kPsf2HasTable;
    } else {
        return Fail(error, "not a PSF font");
    }
    if (width < 1 || width > kPsfMaxWidth || height < 1 || height > kPsfMaxHeight)
        return Fail(error, "glyph size out of range");
    if (glyphs < 1 || glyphs > kPsfMaxGlyphs) return Fail(error, "glyph count out of range");
    const uint32_t bytesPerRow = (width + 7) / 8;
    // Example: width 9 needs 2 bytes per row, so a 16-row glyph must take 32 bytes; any other
    // stored size is refused.
    if (bytesPerGlyph != bytesPerRow * height) return Fail(error, "glyph size does not match its rows");
    // All within 32 bits by the limits above; compared in size_t, never overflowing.
    const size_t glyphBytes = static_cast<size_t>(glyphs) * bytesPerGlyph;
    // glyphStart > len is tested first, so len - glyphStart cannot wrap round.
    if (glyphStart > len || len - glyphStart < glyphBytes) return Fail(error, "file shorter than its glyphs");
    // Without a table, cells take glyphs 0 to 255 directly, so all 256 must exist.
    if (!hasTable && glyphs < 256) return Fail(error, "fewer than 256 glyphs and no Unicode table");

    const uint8_t* glyphData = data + glyphStart;
    TUnicodeMap map;
    if (hasTable) {
        // The table follows the glyph data and runs to the end of the file. Both readers stop at
        // end, so a short table only leaves code points unmapped.
        const uint8_t* table = glyphData + glyphBytes;
        const uint8_t* end = data + len;
        if (psf2) ReadPsf2Table(table, end, glyphs, map);
        else ReadPsf1Table(table, end, glyphs, map);
    }

    TPsfFont font;
    font.Width = static_cast<int>(width);
    font.Height = static_cast<int>(height);
    font.BytesPerRow = static_cast<int>(bytesPerRow);
    // Cells that find no glyph keep their zero bytes and draw blank.
    font.Bits.assign(256 * static_cast<size_t>(bytesPerGlyph), 0);
    for (int c = 0; c < 256; ++c) {
        uint32_t glyph = static_cast<uint32_t>(c);
        if (hasTable) {
            // Cell byte 0 shows as a blank: any glyph for a space will do.
            const auto it = map.find(Cp437ToUnicode(static_cast<uint8_t>(c)));
            if (it == map.end()) {
                if (c != 0) ++font.Missing;
                continue;
            }
            // Both readers stop at the glyph count, so every mapped index is below glyphs and src
            // stays inside the glyph data checked above.
            glyph = it->second;
        }
        const uint8_t* src = glyphData + static_cast<size_t>(glyph) * bytesPerGlyph;
        std::copy(src, src + bytesPerGlyph, font.Bits.begin() + static_cast<ptrdiff_t>(c * bytesPerGlyph));
    }
    out = std::move(font);
    return true;
}

}  // namespace pellix
