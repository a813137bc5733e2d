// History lines: encoding, block storage and eviction. A line is
//   varint n, n characters, fill colour, fill attribute,
//   run count (one byte), runs of (varint length, colour, attribute) over the n cells.
// Lines never straddle blocks, so a block goes as soon as its last line does.
#include "terminal/history.h"

#include <algorithm>
#include <cstring>

#include "terminal/emu_command.h"

namespace pellix {
namespace {

// Little-endian base-128: seven bits per byte, low bits first, with the high bit set on every byte
// but the last. For example, 300 is written as 0xAC then 0x02. Returns the position just past the
// last byte written.
uint8_t* PutVarint(uint8_t* p, uint32_t v) {
    while (v >= 0x80) {
        *p++ = static_cast<uint8_t>(v | 0x80);
        v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
    return p;
}

// Reads what PutVarint wrote. It stops at the first byte with a clear high bit and has no length
// limit, so the bytes must come from PutVarint. Returns the position after the varint.
const uint8_t* GetVarint(const uint8_t* p, uint32_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= static_cast<uint32_t>(b & 0x7F) << shift;
        if (!(b & 0x80)) return p;
    }
}

// For a concealed cell, the foreground nibble is replaced by the background nibble. For example,
// 0x1E becomes 0x11, so the text is drawn in its own background colour.
uint8_t Shown(uint8_t color, uint8_t attr) {
    return (attr & kAttrInvisible) ? static_cast<uint8_t>((color & 0xF0) | color >> 4) : color;
}

}  // namespace

// The clamp also turns a negative capacity into 0, and then existing lines are dropped from the
// oldest until the count fits.
void THistory::SetCapacity(int lines) {
    Capacity_ = std::clamp(lines, 0, kHistoryMaxLines);
    while (Count() > Capacity_) DropOldest();
}

void THistory::Clear() {
    Lines_.clear();
    Blocks_.clear();
    FirstBlock_ = 0;
}

// Returns room for `bytes` at the end of the last block, opening a new block when they do not fit.
// With no lines left, the last block is rewound rather than a new one added. Nothing refers to it
// any more, and DropOldest keeps that block when the history empties.
uint8_t* THistory::Reserve(uint32_t bytes) {
    if (Blocks_.empty() || Blocks_.back().Used + bytes > kBlockSize) {
        if (Lines_.empty() && !Blocks_.empty()) {
            Blocks_.back().Used = 0;  // nothing lives there any more
        } else {
            Blocks_.push_back({std::make_unique_for_overwrite<uint8_t[]>(kBlockSize), 0});
        }
    }
    Block& b = Blocks_.back();
    return b.Data.get() + b.Used;
}

// The line's block is recorded by sequence number, not deque index, so evicting front blocks does
// not invalidate older references. Each commit adds one line, so at most one has to go.
void THistory::Commit(uint32_t bytes) {
    Block& b = Blocks_.back();
    Lines_.push_back({FirstBlock_ + static_cast<uint32_t>(Blocks_.size()) - 1, b.Used});
    b.Used += bytes;
    if (Count() > Capacity_) DropOldest();
}

// When the history becomes empty, keepFrom is the last block, so every earlier block is freed and
// the last one stays for Reserve to rewind.
void THistory::DropOldest() {
    if (Lines_.empty()) return;
    Lines_.pop_front();
    // Blocks before the one the oldest line lives in hold nothing now.
    const uint32_t keepFrom = Lines_.empty() ? FirstBlock_ + static_cast<uint32_t>(Blocks_.size()) - 1
                                             : Lines_.front().Block;
    while (FirstBlock_ < keepFrom) {
        Blocks_.pop_front();
        ++FirstBlock_;
    }
}

// Trailing cells equal to a blank in the last cell's colour and attribute are cut. For example, an
// 80-column row "ls" followed by 78 such blanks stores n = 2 characters and one run of length 2.
// The blank tail is rebuilt from the fill on Decode.
void THistory::Push(const uint8_t* chars, const uint8_t* colors, const uint8_t* attrs, int cols) {
    if (Capacity_ == 0 || cols <= 0) return;
    cols = std::min(cols, 255);
    const uint8_t fillColor = colors[cols - 1], fillAttr = attrs[cols - 1];
    int n = cols;
    // Most rows end in a long stretch of the same blank: eight cells a step.
    const uint64_t blanks = 0x2020202020202020ull, fc = 0x0101010101010101ull * fillColor,
                   fa = 0x0101010101010101ull * fillAttr;
    // memcpy into 64-bit words compares eight cells at once without alignment requirements. The
    // loop then finishes cell by cell.
    while (n >= 8) {
        uint64_t c, k, a;
        std::memcpy(&c, chars + n - 8, 8);
        std::memcpy(&k, colors + n - 8, 8);
        std::memcpy(&a, attrs + n - 8, 8);
        if (c != blanks || k != fc || a != fa) break;
        n -= 8;
    }
    while (n > 0 && chars[n - 1] == ' ' && colors[n - 1] == fillColor && attrs[n - 1] == fillAttr) --n;

    // The worst case is reserved so that a line never straddles two blocks. Commit then takes only
    // the bytes actually written.
    uint8_t* const start = Reserve(kMaxLineBytes);
    uint8_t* p = PutVarint(start, static_cast<uint32_t>(n));
    // Word by word: short rows are the common case, and a block copy's set-up
    // costs more than such a row.
    int i = 0;
    for (; i + 8 <= n; i += 8) std::memcpy(p + i, chars + i, 8);
    for (; i < n; ++i) p[i] = chars[i];
    p += n;
    *p++ = fillColor;
    *p++ = fillAttr;
    uint8_t* const runCount = p++;  // at most 255 runs: one plain byte
    int runs = 0;
    // Each run is a maximal stretch of equal colour and attribute. For example, colours A A A B
    // give the runs (3,A) and (1,B). Each run costs a varint and two bytes.
    for (int c = 0; c < n;) {
        const uint8_t color = colors[c], attr = attrs[c];
        const uint64_t wideColor = 0x0101010101010101ull * color, wideAttr = 0x0101010101010101ull * attr;
        int end = c + 1;
        while (end + 8 <= n) {
            uint64_t k, a;
            std::memcpy(&k, colors + end, 8);
            std::memcpy(&a, attrs + end, 8);
            if (k != wideColor || a != wideAttr) break;
            end += 8;
        }
        while (end < n && colors[end] == color && attrs[end] == attr) ++end;
        p = PutVarint(p, static_cast<uint32_t>(end - c));
        *p++ = color;
        *p++ = attr;
        ++runs;
        c = end;
    }
    *runCount = static_cast<uint8_t>(runs);
    Commit(static_cast<uint32_t>(p - start));
}

// Zero characters and zero runs, so Decode paints the whole width with the fill.
void THistory::PushBlank(uint8_t color, uint8_t attr) {
    if (Capacity_ == 0) return;
    uint8_t* const p = Reserve(4);
    p[0] = 0;  // no characters
    p[1] = color;
    p[2] = attr;
    p[3] = 0;  // no runs
    Commit(4);
}

// Maps the block's sequence number to its current deque index.
const uint8_t* THistory::LineData(int i) const {
    const LineRef& ref = Lines_[static_cast<size_t>(i)];
    return Blocks_[ref.Block - FirstBlock_].Data.get() + ref.Offset;
}

// The view points into block storage. It stays valid only until the line is evicted or Clear runs.
std::string_view THistory::Text(int i) const {
    if (i < 0 || i >= Count()) return {};
    uint32_t n = 0;
    const uint8_t* p = GetVarint(LineData(i), n);
    return {reinterpret_cast<const char*>(p), n};
}

// Out-of-range lines come back as blanks with colour and attribute 0.
void THistory::Decode(int i, int cols, uint8_t* chars, uint8_t* colors, uint8_t* attrs) const {
    if (cols <= 0) return;
    if (i < 0 || i >= Count()) {
        std::memset(chars, ' ', cols);
        std::memset(colors, 0, cols);
        std::memset(attrs, 0, cols);
        return;
    }
    uint32_t n = 0, runs = 0;
    const uint8_t* p = GetVarint(LineData(i), n);
    const int kept = std::min<int>(static_cast<int>(n), cols);
    std::memcpy(chars, p, kept);
    // All n stored characters are skipped, even when cols cut the copy short, so that the fill and
    // runs are found.
    p += n;
    const uint8_t fillColor = *p++, fillAttr = *p++;
    runs = *p++;
    int c = 0;
    // Runs stop once cols cells are filled. Cells that no run covers take the fill.
    for (uint32_t r = 0; r < runs && c < cols; ++r) {
        uint32_t len = 0;
        p = GetVarint(p, len);
        const uint8_t color = p[0], attr = p[1];
        p += 2;
        const int take = std::min<int>(static_cast<int>(len), cols - c);
        std::memset(colors + c, Shown(color, attr), take);
        std::memset(attrs + c, attr, take);
        c += take;
    }
    if (kept < cols) std::memset(chars + kept, ' ', cols - kept);
    if (c < cols) {
        std::memset(colors + c, Shown(fillColor, fillAttr), cols - c);
        std::memset(attrs + c, fillAttr, cols - c);
    }
}

// Counts whole blocks, not just their used bytes.
size_t THistory::MemoryBytes() const {
    return Blocks_.size() * static_cast<size_t>(kBlockSize) + Lines_.size() * sizeof(LineRef);
}

}  // namespace pellix
