// Finding text in the screen buffer and its history: case-insensitive over
// code page 437 (ASCII and the accented letters that have both cases), one row
// at a time. Rows are those of the view: history lines at negative rows.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

class TBuffer;

struct TMatch {
    int Row = 0;  // view row: negative rows are history lines, -1 the newest
    int Col = 0;
    int Len = 0;
    bool operator==(const TMatch&) const = default;
};

// The byte with its case folded (A -> a, CP437 0x8E -> 0x84, ...).
uint8_t FoldCase(uint8_t ch);

class TTextFinder {
public:
    // An empty pattern finds nothing.
    void SetPattern(std::string_view pattern);
    const std::string& Pattern() const { return Pattern_; }

    // The next match after (row, col) in reading order, or the one before it,
    // wrapping round the ends once. Start from row FirstRow() - 1 going
    // forward or LastRow() + 1 going back to take in every row.
    std::optional<TMatch> Find(const TBuffer& b, int row, int col, bool forward) const;
    // The columns where the pattern starts in one row (not overlapping).
    std::vector<int> MatchesInRow(const TBuffer& b, int row) const;

    static int FirstRow(const TBuffer& b);
    static int LastRow(const TBuffer& b);

private:
    // The first (last) match in `text` that starts in [from, before); -1 when none.
    int Forward(std::string_view text, int from, int before) const;
    int Backward(std::string_view text, int from, int before) const;

    std::string Pattern_;  // folded
};

}  // namespace pellix
