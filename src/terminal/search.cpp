// Text search over the buffer's rows and history lines.
#include "terminal/search.h"

#include <algorithm>
#include <array>

#include "terminal/buffer.h"

namespace pellix {
namespace {

// Starts as the identity, so bytes without a case fold to themselves. ASCII capitals move up by 32
// to their small letters, and only the listed CP437 capitals are folded, each to its small letter.
constexpr std::array<uint8_t, 256> MakeFoldTable() {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<uint8_t>(c + 32);
    // Code page 437 capitals and their small letters.
    constexpr std::pair<uint8_t, uint8_t> kPairs[] = {
        {0x80, 0x87}, {0x9A, 0x81}, {0x90, 0x82}, {0x8E, 0x84}, {0x8F, 0x86},
        {0x92, 0x91}, {0x99, 0x94}, {0xA5, 0xA4},
    };
    for (const auto& [upper, lower] : kPairs) t[upper] = lower;
    return t;
}

constexpr std::array<uint8_t, 256> kFold = MakeFoldTable();

// Only the text side is folded here, because Pattern_ is stored folded. The caller must leave
// pattern.size() bytes from at, which the start limits in Forward and Backward ensure.
bool MatchAt(std::string_view text, size_t at, const std::string& pattern) {
    for (size_t k = 0; k < pattern.size(); ++k)
        if (kFold[static_cast<uint8_t>(text[at + k])] != static_cast<uint8_t>(pattern[k])) return false;
    return true;
}

}  // namespace

uint8_t FoldCase(uint8_t ch) { return kFold[ch]; }

void TTextFinder::SetPattern(std::string_view pattern) {
    Pattern_.resize(pattern.size());
    std::transform(pattern.begin(), pattern.end(), Pattern_.begin(),
                   [](char c) { return static_cast<char>(kFold[static_cast<uint8_t>(c)]); });
}

// History lines sit at negative rows, so the oldest is -HistoryRows.
int TTextFinder::FirstRow(const TBuffer& b) { return -b.HistoryRows(); }

int TTextFinder::LastRow(const TBuffer& b) {
    // The further of the last used row and the page's bottom, but never past the buffer's last
    // row.
    return std::min(b.Rows() - 1, std::max(b.MaxRowUsed(), b.PageTop() + b.PageHeight() - 1));
}

int TTextFinder::Forward(std::string_view text, int from, int before) const {
    // last is the greatest start that is below before and still leaves room for the whole pattern:
    // 80 bytes of text and a 3-byte pattern give 77. When the pattern is longer than the text,
    // last is negative and nothing is found.
    const int last = std::min(before - 1, static_cast<int>(text.size()) - static_cast<int>(Pattern_.size()));
    for (int i = std::max(from, 0); i <= last; ++i)
        if (MatchAt(text, static_cast<size_t>(i), Pattern_)) return i;
    return -1;
}

int TTextFinder::Backward(std::string_view text, int from, int before) const {
    // Same range as Forward, scanned from its end so the latest start wins.
    const int last = std::min(before - 1, static_cast<int>(text.size()) - static_cast<int>(Pattern_.size()));
    for (int i = last; i >= std::max(from, 0); --i)
        if (MatchAt(text, static_cast<size_t>(i), Pattern_)) return i;
    return -1;
}

std::optional<TMatch> TTextFinder::Find(const TBuffer& b, int row, int col, bool forward) const {
    if (Pattern_.empty() || b.Rows() == 0) return std::nullopt;
    // kAll serves as "no upper limit" for a start column.
    constexpr int kAll = 1 << 30;
    const int first = FirstRow(b), last = LastRow(b);
    const int len = static_cast<int>(Pattern_.size());
    const bool inRange = row >= first && row <= last;
    auto hit = [&](int r, int from, int before) {
        const std::string_view text = b.RowChars(r);
        return forward ? Forward(text, from, before) : Backward(text, from, before);
    };
    int at = -1;
    if (forward) {
        // Going forward from (3, 5), the order is: row 3 from column 6, rows 4 to last, rows first
        // to 2, then row 3 columns 0 to 5. A match at the start column itself is found only after
        // wrapping round.
        if (inRange && (at = hit(row, col + 1, kAll)) >= 0) return TMatch{row, at, len};
        // Starting from FirstRow() - 1, the first step is skipped and this loop covers every row;
        // the wrap loop then has nothing left.
        for (int r = std::max(row + 1, first); r <= last; ++r)
            if ((at = hit(r, 0, kAll)) >= 0) return TMatch{r, at, len};
        for (int r = first; r <= std::min(row, last); ++r)  // round from the top
            if ((at = hit(r, 0, r == row ? col + 1 : kAll)) >= 0) return TMatch{r, at, len};
    } else {
        // Going back, the order is: starts before col on the start row, earlier rows, then from
        // last back to the start row, where only starts at col or later count.
        if (inRange && (at = hit(row, 0, col)) >= 0) return TMatch{row, at, len};
        for (int r = std::min(row - 1, last); r >= first; --r)
            if ((at = hit(r, 0, kAll)) >= 0) return TMatch{r, at, len};
        for (int r = last; r >= std::max(row, first); --r)  // round from the bottom
            if ((at = hit(r, r == row ? col : 0, kAll)) >= 0) return TMatch{r, at, len};
    }
    return std::nullopt;
}

std::vector<int> TTextFinder::MatchesInRow(const TBuffer& b, int row) const {
    std::vector<int> cols;
    if (Pattern_.empty()) return cols;
    const std::string_view text = b.RowChars(row);
    const int len = static_cast<int>(Pattern_.size());
    // The next search starts at at + len, so matches do not overlap: pattern "aa" in "aaaa" gives
    // 0 and 2.
    for (int at = Forward(text, 0, 1 << 30); at >= 0; at = Forward(text, at + len, 1 << 30))
        cols.push_back(at);
    return cols;
}

}  // namespace pellix
