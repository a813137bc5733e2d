// Lines that left the top of the screen buffer, kept compactly so that a deep
// history costs about its text: each line is its characters (trailing blanks
// cut) followed by runs of colour and attribute, packed into shared blocks.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string_view>

namespace pellix {

constexpr int kHistoryDefaultLines = 10000;
constexpr int kHistoryMaxLines = 1000000;

class THistory {
public:
    explicit THistory(int capacity = kHistoryDefaultLines) { SetCapacity(capacity); }

    int Capacity() const { return Capacity_; }
    // 0 keeps nothing; more than kHistoryMaxLines is cut to it. The oldest
    // lines go when the new capacity is smaller.
    void SetCapacity(int lines);
    int Count() const { return static_cast<int>(Lines_.size()); }
    void Clear();

    // Appends one row of `cols` cells (characters, colour bytes without blink
    // hiding, attributes); the oldest line goes when the history is full.
    void Push(const uint8_t* chars, const uint8_t* colors, const uint8_t* attrs, int cols);
    // A row of blanks in one colour and attribute.
    void PushBlank(uint8_t color, uint8_t attr);

    // Line i (0 = oldest): its characters up to the last one that is not a
    // trailing blank.
    std::string_view Text(int i) const;
    // Line i as `cols` cells; colours as displayed (concealed cells show their
    // background only). Cells beyond the stored line take its trailing fill.
    void Decode(int i, int cols, uint8_t* chars, uint8_t* colors, uint8_t* attrs) const;

    // Bytes held for the lines and their index.
    size_t MemoryBytes() const;

private:
    struct LineRef {
        uint32_t Block;   // sequence number of its block
        uint32_t Offset;  // where it starts there
    };
    struct Block {
        std::unique_ptr<uint8_t[]> Data;
        uint32_t Used = 0;
    };
    static constexpr uint32_t kBlockSize = 64 * 1024;
    // Room for the longest line: header, 255 characters, a run per cell.
    static constexpr uint32_t kMaxLineBytes = 8 + 255 + 4 + 255 * 4;

    uint8_t* Reserve(uint32_t bytes);  // where the next line goes
    void Commit(uint32_t bytes);
    void DropOldest();
    const uint8_t* LineData(int i) const;

    int Capacity_ = 0;
    std::deque<LineRef> Lines_;
    std::deque<Block> Blocks_;
    uint32_t FirstBlock_ = 0;  // sequence number of Blocks_.front()
};

}  // namespace pellix
