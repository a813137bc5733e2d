// Screen buffer: cells, cursor motion, scrolling with scroll regions, erasing,
// tab stops, capture. Rows live behind an index (RowMap_) so a scroll of a
// 500-row buffer moves 500 row numbers instead of every cell.
#include "terminal/buffer.h"

#include <cstring>
#include <new>

#include "comm/error_codes.h"
#include "comm/exceptions.h"
#include "terminal/emulator.h"

namespace pellix {
namespace {


// Sixteen RGB entries, indexed by the 4-bit colour numbers held in each nibble of a cell's colour
// byte. They are copied into ColorTable_ when the buffer is built.
constexpr std::array<TRGB, 16> kDefaultColors = {{
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
}};

// Written into every erased cell.
constexpr uint8_t kBlank = ' ';

}  // namespace

TBuffer::TBuffer(TBufferWindow* window, uint16_t rows, uint16_t cols) {
    SetWindow(window);
    ColorTable_ = kDefaultColors;
    const int rc = SetGeometry(rows, cols, kBufferCreatePageHeight);
    // Geometry errors come back as negative codes and are turned into an exception here, so a
    // constructed buffer always has its arrays.
    if (rc < 0) CheckException(rc);
}

TBuffer::~TBuffer() { CloseCapture(); }

// Leaves zero rows. Execute, ProcessBlock, StartMark and LineLength treat that as "no buffer" and
// do nothing.
void TBuffer::ReleaseArrays() {
    Chars_.reset();
    Colors_.reset();
    TrueColors_.reset();
    Attrs_.reset();
    RowMap_.clear();
    Rows_ = Cols_ = PageHeight_ = 0;
}

// The arguments are checked before any allocation. A failed allocation goes through ReleaseArrays,
// so the buffer is left with no arrays at all (Rows_ 0), not with its old ones.
int TBuffer::SetGeometry(uint16_t rows, uint16_t cols, uint16_t pageHeight) {
    // A zero dimension would leave the cursor nowhere to stand.
    if (cols > kBufferMaxCols || rows < pageHeight || static_cast<int>(rows) * cols > kBufferMaxCells ||
        rows == 0 || cols == 0 || pageHeight == 0)
        return ecBadArgument;
    // Each of the four arrays holds one byte per cell: 500 rows by 80 columns gives four arrays of
    // 40000 bytes.
    const size_t size = static_cast<size_t>(rows) * cols;
    std::unique_ptr<uint8_t[]> chars(new (std::nothrow) uint8_t[size]);
    std::unique_ptr<uint8_t[]> colors(new (std::nothrow) uint8_t[size]);
    std::unique_ptr<uint8_t[]> trueColors(new (std::nothrow) uint8_t[size]);
    std::unique_ptr<uint8_t[]> attrs(new (std::nothrow) uint8_t[size]);
    if (!chars || !colors || !trueColors || !attrs) {
        ReleaseArrays();
        return ecOutOfMemory;
    }
    Chars_ = std::move(chars);
    Colors_ = std::move(colors);
    TrueColors_ = std::move(trueColors);
    Attrs_ = std::move(attrs);
    Rows_ = rows;
    Cols_ = cols;
    PageHeight_ = pageHeight;
    RowMap_.resize(rows);
    // Identity map: logical row r is stored at stored row r until the first scroll turns the map.
    for (int r = 0; r < rows; ++r) RowMap_[r] = static_cast<uint16_t>(r);
    RowScratch_.resize(rows);
    // One entry per stored row, holding the key of a full-row blank not yet written into the
    // cells. kNotBlank means the cells themselves are current.
    BlankFill_.assign(rows, kNotBlank);
    Blank_.Valid = false;

    std::memset(Chars_.get(), kBlank, size);
    std::memset(Colors_.get(), 0, size);
    std::memset(TrueColors_.get(), 0, size);
    const uint8_t pageColor = static_cast<uint8_t>(BackColor_ << 4 | BackColor_);
    // Only the first page's rows get the background colour in both nibbles. Rows below it keep
    // colour byte 0 until they are filled.
    std::memset(Colors_.get(), pageColor, static_cast<size_t>(pageHeight) * cols);
    std::memset(TrueColors_.get(), pageColor, static_cast<size_t>(pageHeight) * cols);
    std::memset(Attrs_.get(), 0, size);

    // One stop per 8 columns: 80 columns gives stops 8, 16, ... 80.
    ResetTabs(cols / 8);
    VTabs_.ClearAll();
    CursorCol_ = CursorRow_ = 0;
    PageTop_ = LeftCol_ = 0;
    PendingScroll_ = 0;
    // The first page counts as used from the start, so the scroll range covers it at once.
    MaxRowUsed_ = pageHeight - 1;
    // The region is kept as 1-based page rows; it starts as the whole page.
    RegionTop_ = 1;
    RegionBottom_ = pageHeight;
    InRegion_ = true;
    SavedValid_ = false;
    CursorVisible_ = true;
    HasMark_ = Marking_ = false;
    History_.Clear();  // its lines were as wide as the old rows
    // Recomputed because, while the window has no size, the visible area follows the new page
    // height and column count.
    SetVisibleSize(ShownRows_, ShownCols_);
    DirtyRows(0, Rows_ - 1);
    return 0;
}

void TBuffer::SetColors(uint8_t fore, uint8_t back) {
    // Masked to 4 bits so each colour fits a nibble of the colour byte. The current colours and
    // the defaults are set together.
    ForeColor_ = DefForeColor_ = fore & 15;
    BackColor_ = DefBackColor_ = back & 15;
}

void TBuffer::SetMarkColors(uint8_t fore, uint8_t back) {
    MarkForeColor_ = fore & 15;
    MarkBackColor_ = back & 15;
}

void TBuffer::ResetRegion() {
    RegionBottom_ = PageHeight_;
    RegionTop_ = 1;
}

// Without a window (or before it has a size) the view is exactly the page.
void TBuffer::SetVisibleSize(int rows, int cols) {
    // Negative sizes count as zero, and any zero falls back to the page itself.
    ShownRows_ = std::max(rows, 0);
    ShownCols_ = std::max(cols, 0);
    if (ShownRows_ > 0 && ShownCols_ > 0) {
        VisibleRows_ = ShownRows_;
        VisibleCols_ = ShownCols_;
    } else {
        VisibleRows_ = PageHeight_;
        VisibleCols_ = Cols_;
    }
}

void TBuffer::SetLeftCol(int col) {
    // Clamped to 0..Cols_-1. The whole page is repainted because every shown column moves.
    LeftCol_ = std::clamp(col, 0, std::max(0, Cols_ - 1));
    DirtyRows(PageTop_, PageTop_ + PageHeight_ - 1);
}

// Copies each logical row, through RowOffset, into a plain rows-by-cols block in display order.
// This undoes the RowMap_ indirection for callers that need contiguous rows.
std::vector<uint8_t> TBuffer::Flatten(const uint8_t* base) const {
    std::vector<uint8_t> out(static_cast<size_t>(BufSize()));
    for (int r = 0; r < Rows_; ++r)
        std::memcpy(out.data() + static_cast<size_t>(r) * Cols_, base + RowOffset(r), Cols_);
    return out;
}

// ---- byte path --------------------------------------------------------------

void TBuffer::ProcessByte(uint8_t ch) {
    // Cmd_ lives across bytes, so the emulator can build a sequence over several calls. Without an
    // emulator every byte is a plain character.
    if (Emulator_) {
        Emulator_->Process(ch, Cmd_);
    } else {
        Cmd_.Ch = ch;
        Cmd_.Cmd = TEmuCmd::Char;
    }
    Execute(Cmd_);
}

void TBuffer::ProcessBlock(const uint8_t* data, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // Bytes the emulator reports as plain text skip Execute and go straight to WriteChar. The
        // Rows_ test repeats Execute's guard because WriteChar has none.
        if (Emulator_ && Rows_ != 0 && Emulator_->ProcessText(data[i], Cmd_)) WriteChar(data[i]);
        else ProcessByte(data[i]);
    }
}

void TBuffer::Dirty(int top, int bottom, int left, int right) {
    // The dirty area is empty while bottom < top (Update resets it to 0, -1). The first area is
    // taken as is and later ones widen the bounding box: (2,2,5,5) then (4,6,1,3) give rows 2..6,
    // columns 1..5.
    if (DirtyBottom_ < DirtyTop_) {
        DirtyTop_ = top;
        DirtyBottom_ = bottom;
        DirtyLeft_ = left;
        DirtyRight_ = right;
        return;
    }
    DirtyTop_ = std::min(DirtyTop_, top);
    DirtyBottom_ = std::max(DirtyBottom_, bottom);
    DirtyLeft_ = std::min(DirtyLeft_, left);
    DirtyRight_ = std::max(DirtyRight_, right);
}

void TBuffer::RegionCheck() {
    // Converts to a 1-based page row: the cursor at PageTop_ + 2 is page row 3, compared with the
    // 1-based region bounds.
    const int pageRow = CursorRow_ - PageTop_ + 1;
    InRegion_ = pageRow >= RegionTop_ && pageRow <= RegionBottom_;
}

void TBuffer::Clamp() {
    // Keeps the cursor inside the buffer, not the page; ClampToPage is the page version.
    CursorRow_ = std::clamp(CursorRow_, 0, Rows_ - 1);
    CursorCol_ = std::clamp(CursorCol_, 0, Cols_ - 1);
}

// Where the remote side may put the cursor: on the page, never beside it
// (nothing would show what is written there).
void TBuffer::ClampToPage() {
    const int bottom = std::min(Rows_ - 1, PageTop_ + PageHeight_ - 1);
    CursorRow_ = std::clamp(CursorRow_, PageTop_, bottom);
    CursorCol_ = std::clamp(CursorCol_, 0, Cols_ - 1);
}

// Concealed text and the blink-off phase show the background only.
uint8_t TBuffer::ShownColor(uint8_t color, uint8_t attr) const {
    const bool hidden = (attr & kAttrInvisible) || (BlinkHidden_ && (attr & kAttrBlink));
    // Both nibbles take the background: colour byte 0x1E hidden becomes 0x11.
    return hidden ? static_cast<uint8_t>((color & 0xF0) | color >> 4) : color;
}

void TBuffer::WriteChar(uint8_t ch) {
    // Done first so the LineFeed below scrolls by the cursor's current place relative to the
    // region.
    RegionCheck();
    switch (ch) {
        case 8:
            // Backspace also blanks the cell it moves onto. At column 0 it does nothing.
            if (CursorCol_ > 0) {
                --CursorCol_;
                CharsMut(CursorRow_)[CursorCol_] = kBlank;
                Dirty(CursorRow_, CursorRow_, CursorCol_, CursorCol_);
            }
            break;
        case 10:
            LineFeed();
            break;
        case 13:
            CursorCol_ = 0;
            break;
        default: {
            const int row = CursorRow_;
            const int col = CursorCol_;
            const uint8_t color = ColorByte();
            const size_t at = Touch(row) + col;
            Chars_[at] = ch;
            TrueColors_[at] = color;
            // TrueColors_ keeps the real colour and Colors_ what is shown. Concealed and blinking
            // cells start out with the background only when their attribute says so, and Blink
            // later restores from TrueColors_.
            Colors_[at] = (Attr_ & (kAttrInvisible | kAttrBlink)) ? ShownColor(color, Attr_) : color;
            Attrs_[at] = Attr_;
            Dirty(row, row, col, col);
            // A character written in the last column wraps at once: the cursor goes to column 0
            // through a line feed, which may scroll.
            if (col < Cols_ - 1) {
                ++CursorCol_;
            } else {
                CursorCol_ = 0;
                LineFeed();
            }
            break;
        }
    }
    // Every byte reaching WriteChar goes to the capture, including backspace, line feed and
    // carriage return. A capture error is reported and the screen write still stands.
    if (Capture_.IsOpen())
        if (const uint16_t error = Capture_.Put(ch)) Window_->CaptureError(error);
}

void TBuffer::FillRow(int row, int from, int to, uint8_t color, uint8_t attr) {
    // An empty or reversed range writes nothing.
    if (from >= to) return;
    const uint32_t key = BlankKey(color, attr);
    // A full row only records the blank key, flagged pending, on its stored row; its cells stay as
    // they were. An identical key already there means nothing to do. While the blank cache is
    // valid for another key, this row now differs and is noted.
    if (from == 0 && to == Cols_) {
        uint32_t& blank = BlankFill_[RowMap_[row]];
        if ((blank & ~kBlankPending) == key) return;  // already so
        blank = key | kBlankPending;
        if (Blank_.Valid && key != Blank_.Key) NoteWritten(row);
        return;
    }
    // A partial row has its cells written at once.
    const size_t at = Touch(row) + from;
    std::memset(&Chars_[at], kBlank, to - from);
    std::memset(&Colors_[at], color, to - from);
    std::memset(&TrueColors_[at], color, to - from);
    std::memset(&Attrs_[at], attr, to - from);
}

// Expands a pending full-row blank into the cells and clears the flag. The key is read with the
// colour in bits 8..15 and the attribute in the low byte.
void TBuffer::Materialise(uint16_t stored) const {
    uint32_t& blank = BlankFill_[stored];
    blank &= ~kBlankPending;
    const size_t at = static_cast<size_t>(stored) * Cols_;
    const auto color = static_cast<uint8_t>(blank >> 8), attr = static_cast<uint8_t>(blank);
    std::memset(&Chars_[at], kBlank, Cols_);
    std::memset(&Colors_[at], color, Cols_);
    std::memset(&TrueColors_[at], color, Cols_);
    std::memset(&Attrs_[at], attr, Cols_);
}

// Row numbers move with block copies, whatever the distance.
void TBuffer::TurnRows(int first, int last, int n) {
    // Blank_.Rows holds logical row numbers. A whole-buffer turn shifts each one by -n modulo
    // Rows_ (500 rows, n 1: row 0 becomes 499). A partial turn invalidates the cache.
    if (Blank_.Valid) {
        if (first == 0 && last == Rows_ - 1) {
            for (int& r : Blank_.Rows) r = (r - n + Rows_) % Rows_;
        } else {
            Blank_.Valid = false;
        }
    }
    uint16_t* map = RowMap_.data();
    // Rotates the map left by n: the first n entries go to scratch, the rest move down and the
    // saved ones follow. For first 0, last 4, n 2: [0,1,2,3,4] becomes [2,3,4,0,1].
    const size_t keep = static_cast<size_t>(last + 1 - first - n);
    std::memcpy(RowScratch_.data(), map + first, n * sizeof *map);
    std::memmove(map + first, map + first + n, keep * sizeof *map);
    std::memcpy(map + first + keep, RowScratch_.data(), n * sizeof *map);
}

void TBuffer::RotateUp(int first, int last, int n) {
    // Bad ranges and non-positive counts are ignored. n is taken modulo the range length, so a
    // count equal to the length changes nothing.
    if (first < 0 || last >= Rows_ || first >= last || n <= 0) return;
    n %= last - first + 1;
    if (n == 0) return;
    TurnRows(first, last, n);
    MoveMark(first, last, -n);
}

void TBuffer::RotateDown(int first, int last, int n) {
    if (first < 0 || last >= Rows_ || first >= last || n <= 0) return;
    n %= last - first + 1;
    if (n == 0) return;
    // Down by n is up by length - n: first 0, last 4, n 1 turns up by 4, giving [4,0,1,2,3].
    TurnRows(first, last, last + 1 - first - n);
    MoveMark(first, last, n);
}

// The rows that wrap round are blanked by the caller: an end of the mark that
// moved off the range keeps only the part still there, and a mark moved off
// entirely is gone.
void TBuffer::MoveMark(int first, int last, int n) {
    // Nothing to move when no mark exists or is being made.
    if (!HasMark_ && !Marking_) return;
    if (IntoHistory_ && first == 0 && n < 0) {
        // The rows went into the history: the mark goes along, and loses
        // only what the history let go of.
        for (TCell* c : {&MarkStart_, &MarkEnd_, &MarkAnchor_})
            if (c->Row <= last) c->Row += n;
        // The oldest history line still kept is row -Count.
        const int oldest = -History_.Count();
        if (MarkEnd_.Row < oldest) {
            ClearMark();
            return;
        }
        // A start or anchor beyond the oldest kept line is pulled to column 0 of that line.
        if (MarkStart_.Row < oldest) MarkStart_ = {0, oldest};
        if (MarkAnchor_.Row < oldest) MarkAnchor_ = {0, oldest};
        if (HasMark_) DirtyRows(MarkStart_.Row, MarkEnd_.Row);
        return;
    }
    bool startOut = false, endOut = false;
    // Cells inside the range move. One pushed past an edge is pinned to that edge: the first
    // column of first or the last column of last.
    auto move = [&](TCell& c, bool* out) {
        if (c.Row < first || c.Row > last || n == 0) return;
        c.Row += n;
        const bool off = c.Row < first || c.Row > last;
        if (c.Row < first) c = {0, first};
        else if (c.Row > last) c = {Cols_ - 1, last};
        if (out) *out = off;
    };
    move(MarkStart_, &startOut);
    move(MarkEnd_, &endOut);
    move(MarkAnchor_, nullptr);
    // When the end that leads the motion has left the range, the whole mark has left it, so the
    // mark is cleared.
    if ((n < 0 && endOut) || (n > 0 && startOut)) {
        ClearMark();
        return;
    }
    if (HasMark_) DirtyRows(MarkStart_.Row, MarkEnd_.Row);
}

// Line feed with the page, the scroll region and the end of the buffer. Only
// the region scrolls; rows above and below it stay on the page, and the line
// leaving the region's top goes into the scroll-back.
void TBuffer::LineFeed() {
    bool scrolled = false;
    ++CursorRow_;
    // MaxRowUsed_ tracks the lowest row reached, but never the row past the buffer's end. The
    // range sent is the top row of the last full view: used row 30 with 25 visible rows sends 6.
    if (CursorRow_ > MaxRowUsed_ && CursorRow_ != Rows_) {
        MaxRowUsed_ = CursorRow_;
        Window_->ScrollRangeChanged(MaxRowUsed_ >= VisibleRows_ ? MaxRowUsed_ - VisibleRows_ + 1 : MaxRowUsed_);
    }
    // below is the count of page rows under the region. With 500 rows, page 25 and region bottom
    // 20, below is 5. This case fires when the cursor reaches row 495, so the region's bottom row
    // is buffer row 494.
    const int below = PageHeight_ - RegionBottom_;
    if (below + CursorRow_ == Rows_) {
        // Region bottom at the end of the buffer: the buffer itself scrolls.
        const int last = Rows_ - 1 - below;
        // On an unscrolled page a region that starts below row 1 has no scroll-back above it to
        // take its leaving line.
        if (RegionTop_ > 1 && PageTop_ == 0) {
            // No scroll-back to receive the leaving line: only the region moves.
            RotateUp(RegionTop_ - 1, last, 1);
        } else {
            // Buffer row 0 is saved before the turn wraps it round to the bottom.
            PushHistory(0);
            // Tells MoveMark that the mark follows the rows into the history.
            IntoHistory_ = History_.Capacity() > 0;
            RotateUp(0, last, 1);
            IntoHistory_ = false;
            // The fixed rows above the region moved up with the turn. This puts them back on their
            // page rows and moves the region's leaving top line above the page.
            if (RegionTop_ > 1) RotateDown(PageTop_ - 1, PageTop_ + RegionTop_ - 2, 1);
        }
        // The row that wrapped to the region's bottom is blanked with the current colours.
        FillRow(last, 0, Cols_, ColorByte(), Attr_);
        --CursorRow_;
        // The cursor stays on the region's bottom row while the view scrolls one row.
        ++PendingScroll_;
        scrolled = true;
    } else if (CursorRow_ < PageTop_ + RegionBottom_) {
        // still inside (or above) the region: the caret just moves
    } else if (InRegion_) {
        // The page itself moves down one row per row the cursor went past the region's bottom,
        // instead of rotating cells.
        const int d = CursorRow_ - (PageTop_ + RegionBottom_ - 1);
        for (int i = 0; i < d; ++i) {
            ++PageTop_;
            ++PendingScroll_;
            // With a region ending above the page bottom, the fixed rows below it would ride up
            // with the page. Turning them down keeps them in place and brings a row to the
            // region's new bottom, which is blanked.
            if (RegionBottom_ < PageHeight_) {
                const int regionLast = PageTop_ + RegionBottom_ - 1;
                RotateDown(regionLast, Rows_ - 1, 1);
                FillRow(regionLast, 0, Cols_, ColorByte(), Attr_);
            }
            if (RegionTop_ > 1) RotateDown(PageTop_ - 1, PageTop_ + RegionTop_ - 2, 1);
        }
        scrolled = true;
    } else if (CursorRow_ >= PageTop_ + PageHeight_) {
        // Below the region on the page's last row, a line feed never scrolls.
        --CursorRow_;  // below the region on the page's last row: stay there
    }
    // The view follows the cursor.
    if (CursorRow_ >= PageTop_ + VisibleRows_) {
        // The view follows the cursor: 25 visible rows, PageTop_ 0 and cursor row 25 give a move
        // of 1.
        const int n = CursorRow_ - VisibleRows_ + 1 - PageTop_;
        PageTop_ += n;
        PendingScroll_ += n;
    } else if (CursorRow_ < PageTop_) {
        PendingScroll_ -= PageTop_ - CursorRow_;
        PageTop_ = CursorRow_;
    }
    // The page may never reach past the buffer's end.
    if (PageTop_ > Rows_ - PageHeight_) {
        PendingScroll_ -= PageTop_ - (Rows_ - PageHeight_);
        PageTop_ = Rows_ - PageHeight_;
    }
    Clamp();
    if (scrolled) {
        // When a scroll happened, the row the cursor ends on at or below the region's bottom is
        // blanked. Repainting starts one row above the page to cover the row that left it.
        if (CursorRow_ >= PageTop_ + RegionBottom_ - 1) FillRow(CursorRow_, 0, Cols_, ColorByte(), Attr_);
        DirtyRows(std::max(0, PageTop_ - 1), std::min(Rows_ - 1, PageTop_ + PageHeight_ - 1));
    }
}

// ---- erasing ----------------------------------------------------------------

void TBuffer::ClearRange(int from, int to, uint8_t color) {
    // Takes half-open linear cell ranges (row * Cols_ + col over logical rows), clipped to the
    // buffer. With 80 columns, 85..250 fills row 1 from column 5, all of row 2, and row 3 up to
    // column 10.
    from = std::max(from, 0);
    to = std::min(to, BufSize());
    if (from >= to) return;
    const int firstRow = from / Cols_;
    const int lastRow = (to - 1) / Cols_;
    for (int r = firstRow; r <= lastRow; ++r) {
        const int a = r == firstRow ? from % Cols_ : 0;
        const int b = r == lastRow ? (to - 1) % Cols_ + 1 : Cols_;
        // Erased cells always get attribute 0, whatever the current attribute.
        FillRow(r, a, b, color, 0);
    }
    DirtyRows(firstRow, lastRow);
}

void TBuffer::ClearScreen() {
    CursorCol_ = 0;
    // With two full pages still below the page top, the page just moves down one page and leaves
    // the old one in the scroll-back area above. With 500 rows and page 25, PageTop_ 0 becomes 25.
    if (PageTop_ + 2 * PageHeight_ < Rows_) {
        PageTop_ += PageHeight_;
        PendingScroll_ += PageHeight_;
    } else {
        // Near the end: scroll the old page into the scroll-back through line
        // feeds of the whole page (they reach the capture file too).
        const int top = RegionTop_, bottom = RegionBottom_;
        RegionTop_ = 1;
        RegionBottom_ = PageHeight_;
        // Placed on the last buffer row so the line feeds scroll the buffer itself.
        CursorRow_ = Rows_ - 1;
        ScrollOutPage();
        RegionTop_ = top;
        RegionBottom_ = bottom;
        PendingScroll_ += PageTop_ - (Rows_ - PageHeight_);
        // The page is pinned to the buffer's end.
        PageTop_ = Rows_ - PageHeight_;
    }
    CursorRow_ = PageTop_;
    const uint32_t key = BlankKey(ColorByte(), Attr_);
    const int pageEnd = PageTop_ + PageHeight_;
    // LearnBlankRows leaves the cache invalid when too many rows differ, which falls back to
    // filling every page row.
    if (!Blank_.Valid || Blank_.Key != key) LearnBlankRows(key);
    if (Blank_.Valid) {
        // Only rows written since they were blanked need it again.
        std::vector<int> rows;
        // The list is taken out while filling and put back without the page rows, which are now
        // blank with the key; rows elsewhere stay listed.
        rows.swap(Blank_.Rows);
        for (int r : rows)
            if (r >= PageTop_ && r < pageEnd) FillRow(r, 0, Cols_, ColorByte(), Attr_);
        std::erase_if(rows, [&](int r) { return r >= PageTop_ && r < pageEnd; });
        Blank_.Rows.swap(rows);
    } else {
        for (int r = PageTop_; r < pageEnd; ++r) FillRow(r, 0, Cols_, ColorByte(), Attr_);
    }
    // A page now reaching past the lowest used row widens the scroll range.
    if (PageTop_ + PageHeight_ - 1 > MaxRowUsed_) {
        MaxRowUsed_ = PageTop_ + PageHeight_ - 1;
        Window_->ScrollRangeChanged(MaxRowUsed_ >= VisibleRows_ ? MaxRowUsed_ - VisibleRows_ + 1 : MaxRowUsed_);
    }
    DirtyRows(0, Rows_ - 1);
}

// PageHeight line feeds on the buffer's last row with the region the whole
// page. The first moves the view as far as it goes; each further one only
// turns the buffer up a row, so they go as one turn.
void TBuffer::ScrollOutPage() {
    // The first line feed goes through WriteChar, so it reaches the capture and moves the view.
    WriteChar(10);
    const int more = PageHeight_ - 1;
    if (more <= 0) return;
    RegionCheck();
    // The top rows leaving the buffer are saved in order before the single turn.
    for (int r = 0; r < more; ++r) PushHistory(r);
    IntoHistory_ = History_.Capacity() > 0;
    RotateUp(0, Rows_ - 1, more);  // the rows it brings to the bottom are blanked with the page
    IntoHistory_ = false;
    PendingScroll_ += more;
    // The capture still gets one line feed per further row, stopping if the capture closes on an
    // error.
    if (Capture_.IsOpen())
        for (int i = 0; i < more && Capture_.IsOpen(); ++i)
            if (const uint16_t error = Capture_.Put(10)) Window_->CaptureError(error);
}

// A row blanked and never written since goes without touching its cells.
void TBuffer::PushHistory(int row) {
    // With no capacity nothing is kept. A pending blank row is saved as just its colour and
    // attribute.
    if (History_.Capacity() == 0) return;
    const uint16_t stored = RowMap_[row];
    const uint32_t blank = BlankFill_[stored];
    if (blank & kBlankPending) {
        History_.PushBlank(static_cast<uint8_t>(blank >> 8), static_cast<uint8_t>(blank));
        return;
    }
    const size_t at = static_cast<size_t>(stored) * Cols_;
    History_.Push(&Chars_[at], &TrueColors_[at], &Attrs_[at], Cols_);
}

void TBuffer::SetHistoryLines(int lines) {
    History_.SetCapacity(lines);
    // Shrinking can drop the line the mark starts in, which clears the mark.
    if ((HasMark_ || Marking_) && MarkStart_.Row < -History_.Count()) ClearMark();
}

TRowCells TBuffer::ViewRow(int row, std::vector<uint8_t>& scratch) const {
    // Rows from 0 up are buffer rows. Negative rows are history, -1 the newest, and are decoded
    // into scratch; the pointers stay good only until scratch changes.
    if (row >= 0) return {CharsRow(row), ColorsRow(row), AttrsRow(row)};
    const size_t cols = static_cast<size_t>(Cols_);
    scratch.resize(3 * cols);
    uint8_t* base = scratch.data();
    History_.Decode(History_.Count() + row, Cols_, base, base + cols, base + 2 * cols);
    return {base, base + cols, base + 2 * cols};
}

std::string_view TBuffer::RowChars(int row) const {
    // A history line may be shorter than Cols_, and rows at or past the buffer's end give an empty
    // view.
    if (row < 0) return History_.Text(History_.Count() + row);
    if (row >= Rows_) return {};
    return {reinterpret_cast<const char*>(CharsRow(row)), static_cast<size_t>(Cols_)};
}

void TBuffer::NoteWritten(int row) {
    // The list is bounded by kBlankExceptionsMax; one more row makes the cache invalid.
    if (Blank_.Rows.size() < kBlankExceptionsMax) Blank_.Rows.push_back(row);
    else Blank_.Valid = false;
}

// Which rows are not blank with `key`: valid when few enough.
void TBuffer::LearnBlankRows(uint32_t key) {
    Blank_.Valid = false;
    Blank_.Rows.clear();
    for (int r = 0; r < Rows_; ++r) {
        if ((BlankFill_[RowMap_[r]] & ~kBlankPending) == key) continue;
        if (Blank_.Rows.size() == kBlankExceptionsMax) return;
        Blank_.Rows.push_back(r);
    }
    Blank_.Key = key;
    Blank_.Valid = true;
}

void TBuffer::ClearAll() {
    CursorCol_ = CursorRow_ = 0;
    PageTop_ = LeftCol_ = 0;
    PendingScroll_ = 0;
    RegionTop_ = 1;
    RegionBottom_ = PageHeight_;
    InRegion_ = true;
    MaxRowUsed_ = PageHeight_ - 1;
    ForeColor_ = DefForeColor_;
    BackColor_ = DefBackColor_;
    Attr_ = 0;
    CursorVisible_ = true;
    History_.Clear();
    // The map goes back to identity, and every row gets a pending blank in the default colours.
    for (int r = 0; r < Rows_; ++r) RowMap_[r] = static_cast<uint16_t>(r);
    Blank_.Valid = false;  // the rows changed places
    for (int r = 0; r < Rows_; ++r) FillRow(r, 0, Cols_, ColorByte(), 0);
    ClearMark();
    DirtyRows(0, Rows_ - 1);
}

void TBuffer::EraseDisplay(const TEmuCommand& cmd) {
    uint8_t color = ColorByte();
    // With Y 1 and reverse, the byte carries ForeColor_ as its high (background) nibble. After
    // SetAttributes' swap that is the command's own BColor.
    if (cmd.Y == 1 && (cmd.ExtAttr & kAttrReverse)) color = static_cast<uint8_t>(ForeColor_ << 4 | BackColor_);
    const int cursor = CursorRow_ * Cols_ + CursorCol_;
    // Mode 0 erases from the cursor to the buffer's end, mode 1 from the start through the cursor
    // cell, and mode 2 the whole screen through ClearScreen. Other modes do nothing.
    switch (cmd.X) {
        case 0: ClearRange(cursor, BufSize(), color); break;
        case 1: ClearRange(0, cursor + 1, color); break;
        case 2: ClearScreen(); break;
        default: break;
    }
}

void TBuffer::EraseLine(const TEmuCommand& cmd) {
    uint8_t color = ColorByte();
    if (cmd.Y == 1 && (cmd.ExtAttr & kAttrReverse)) color = static_cast<uint8_t>(ForeColor_ << 4 | BackColor_);
    const int start = CursorRow_ * Cols_;
    // The same modes applied to the cursor row only.
    switch (cmd.X) {
        case 0: ClearRange(start + CursorCol_, start + Cols_, color); break;
        case 1: ClearRange(start, start + CursorCol_ + 1, color); break;
        case 2: ClearRange(start, start + Cols_, color); break;
        default: break;
    }
}

// ---- cursor motion ----------------------------------------------------------

void TBuffer::CursorUp(int n) {
    RegionCheck();
    const int pageRow = CursorRow_ - PageTop_ + 1;
    // The stop is the region's top when the cursor is in the region, or below it and would cross
    // its top; otherwise it is the page top. With region 5..20 and the cursor on page row 10, an n
    // of 20 stops on page row 5.
    const bool toRegion = InRegion_ || (pageRow > RegionBottom_ && pageRow - n < RegionTop_);
    const int limit = toRegion ? PageTop_ + RegionTop_ - 1 : PageTop_;
    int target = std::max({CursorRow_ - n, limit, 0});
    // Keeps a negative count from moving the cursor down.
    CursorRow_ = std::min(target, CursorRow_);
}

// Stops at the region's bottom, or at the page's.
void TBuffer::CursorDown(int n) {
    RegionCheck();
    const int pageRow = CursorRow_ - PageTop_ + 1;
    // Mirrors CursorUp: a cursor above the region that would cross its bottom stops there too.
    const bool toRegion = InRegion_ || (pageRow < RegionTop_ && pageRow + n > RegionBottom_);
    const int limit = std::min(Rows_ - 1, PageTop_ + (toRegion ? RegionBottom_ : PageHeight_) - 1);
    CursorRow_ = std::max(CursorRow_, std::min(CursorRow_ + n, limit));
}

// ---- insert / delete --------------------------------------------------------

void TBuffer::InsertChars(int n) {
    // n is cut to the rest of the row. Cells right of the cursor shift right and the last n drop
    // off; the gap is blanked with attribute 0.
    n = std::min(n, Cols_ - CursorCol_);
    if (n <= 0) return;
    const int keep = Cols_ - CursorCol_ - n;
    for (uint8_t* row : {CharsMut(CursorRow_), ColorsMut(CursorRow_), TrueColorsMut(CursorRow_), AttrsMut(CursorRow_)})
        std::memmove(row + CursorCol_ + n, row + CursorCol_, keep);
    FillRow(CursorRow_, CursorCol_, CursorCol_ + n, ColorByte(), 0);
    Dirty(CursorRow_, CursorRow_, CursorCol_, Cols_ - 1);
}

void TBuffer::DeleteChars(int n) {
    n = std::min(n, Cols_ - CursorCol_);
    if (n <= 0) return;
    const int keep = Cols_ - CursorCol_ - n;
    for (uint8_t* row : {CharsMut(CursorRow_), ColorsMut(CursorRow_), TrueColorsMut(CursorRow_), AttrsMut(CursorRow_)})
        std::memmove(row + CursorCol_, row + CursorCol_ + n, keep);
    // Cells shift left over the deleted ones, and the freed end of the row is blanked.
    FillRow(CursorRow_, Cols_ - n, Cols_, ColorByte(), 0);
    Dirty(CursorRow_, CursorRow_, CursorCol_, Cols_ - 1);
}

// Line insertion and deletion act between the cursor row and the bottom of the
// scroll region (the page's bottom when the cursor is outside the region).
void TBuffer::InsertLines(int n) {
    RegionCheck();
    // The bottom is the region's or the page's last row, capped at the buffer's end. A cursor off
    // the page or below that bottom does nothing, and n is clamped to 1..rows available, so 0 acts
    // as 1.
    const int bottom = std::min(Rows_ - 1, PageTop_ + (InRegion_ ? RegionBottom_ : PageHeight_) - 1);
    if (CursorRow_ > bottom || CursorRow_ < PageTop_) return;
    n = std::clamp(n, 1, bottom - CursorRow_ + 1);
    // The turn brings the bottom n rows up to the cursor row, where they are blanked.
    RotateDown(CursorRow_, bottom, n);
    for (int r = CursorRow_; r < CursorRow_ + n; ++r) FillRow(r, 0, Cols_, ColorByte(), 0);
    DirtyRows(CursorRow_, bottom);
}

void TBuffer::DeleteLines(int n) {
    RegionCheck();
    const int bottom = std::min(Rows_ - 1, PageTop_ + (InRegion_ ? RegionBottom_ : PageHeight_) - 1);
    if (CursorRow_ > bottom || CursorRow_ < PageTop_) return;
    n = std::clamp(n, 1, bottom - CursorRow_ + 1);
    // The deleted rows wrap to the bottom and are blanked there.
    RotateUp(CursorRow_, bottom, n);
    for (int r = bottom - n + 1; r <= bottom; ++r) FillRow(r, 0, Cols_, ColorByte(), 0);
    DirtyRows(CursorRow_, bottom);
}

// ---- tabs -------------------------------------------------------------------

void TBuffer::ResetTabs(int stops) {
    Tabs_.ClearAll();
    // Stops are held as bytes, so none can go past column 255.
    for (int i = 1; i <= stops && i * 8 <= 255; ++i) Tabs_.Add(static_cast<uint8_t>(i * 8));
}

uint8_t TBuffer::VTabRow() const {
    // The cursor row as a 1-based row for vertical stops, capped at PageHeight_.
    return static_cast<uint8_t>(CursorRow_ < PageHeight_ ? CursorRow_ + 1 : PageHeight_);
}

// ---- replies ----------------------------------------------------------------

void TBuffer::Reply(const std::string& s) {
    // Replies are dropped when no reply target is set.
    if (Reply_) Reply_->PutBlock(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

void TBuffer::ReportCursor() {
    // Answers ESC [ row ; col R with the 1-based page-relative position, each part clamped to
    // 1..999.
    const int r = std::clamp(CursorRow_ - PageTop_ + 1, 1, 999);
    const int c = std::clamp(CursorCol_ + 1, 1, 999);
    Reply("\x1b[" + std::to_string(r) + ";" + std::to_string(c) + "R");
}

// ---- command execution ------------------------------------------------------

void TBuffer::Execute(const TEmuCommand& cmd) {
    // Without arrays every command is ignored.
    if (Rows_ == 0) return;
    using C = TEmuCmd;
    switch (cmd.Cmd) {
        case C::Char: DisplayChar(cmd.Ch); break;
        case C::GotoXY: GotoXY(cmd.X, cmd.Y); break;
        case C::CursorUp: CursorUp(cmd.Y); break;
        case C::CursorDown: CursorDown(cmd.Y); break;
        case C::CursorRight: CursorRight(cmd.X); break;
        case C::CursorLeft: CursorLeft(cmd.X); break;
        // The alternate erase codes and form feed all go through EraseDisplay, which reads its
        // mode from cmd.X.
        case C::EraseDisplayAlt7:
        case C::EraseDisplayAlt8:
        case C::FormFeed:
        case C::EraseDisplay: EraseDisplay(cmd); break;
        case C::EraseLineAlt10:
        case C::EraseLineAlt11:
        case C::EraseLineAlt12:
        case C::EraseLine: EraseLine(cmd); break;
        case C::SetAttr: SetAttributes(cmd); break;
        case C::SaveCursor: SaveCursor(); break;
        case C::RestoreCursor: RestoreCursor(cmd.EmuType); break;
        case C::DeviceStatus: DeviceStatus(cmd.X); break;
        case C::WriteString: WriteString(cmd); break;
        case C::Tab: Tab(); break;
        case C::BackTab: BackTab(cmd.X); break;
        case C::Column: MoveToColumn(cmd.X); break;
        case C::ForwardTab: ForwardTab(cmd.X); break;
        case C::NextLineDown: NextLineDown(cmd.Y); break;
        case C::PrevLineUp: PrevLineUp(cmd.Y); break;
        case C::CursorReport: Window_->CursorPosReport(cmd.X, cmd.Y); break;
        case C::TabControl: TabControl(cmd.X); break;
        case C::VTabDown: VTabDown(cmd.Y); break;
        case C::Identify: Identify(cmd.X, cmd.Y); break;
        case C::DeleteChars: DeleteChars(cmd.X); break;
        case C::DeleteLines: DeleteLines(cmd.Y); break;
        case C::EraseChars: EraseChars(cmd.X); break;
        case C::InsertToTab: InsertToTab(); break;
        case C::SetTabHere: Tabs_.Add(static_cast<uint8_t>(CursorCol_ + 1)); break;
        case C::InsertChars: InsertChars(cmd.X); break;
        case C::InsertLines: InsertLines(cmd.Y); break;
        case C::NextLine: NextLine(); break;
        case C::ClearTabs: ClearTabs(cmd.X); break;
        case C::Row: MoveToRow(cmd.Y); break;
        case C::SetVTabHere: VTabs_.Add(VTabRow()); break;
        case C::ScrollRegion: SetScrollRegion(cmd.X, cmd.Y); break;
        case C::PrivateMode: PrivateModes(cmd); break;
        default: break;  // accepted, no effect on the screen
    }
}

void TBuffer::DisplayChar(uint8_t ch) {
    // NUL bytes are dropped.
    if (ch != 0) WriteChar(ch);
}

void TBuffer::GotoXY(int x, int y) {
    // Coordinates are 1-based, relative to the page top and LeftCol_, and 0 leaves that coordinate
    // as it is. y 3 with PageTop_ 100 gives row 102.
    if (x > 0) CursorCol_ = LeftCol_ + x - 1;
    if (y > 0) CursorRow_ = PageTop_ + y - 1;
    ClampToPage();
    RegionCheck();
}

void TBuffer::CursorRight(int n) { CursorCol_ = std::min(CursorCol_ + n, Cols_ - 1); }

void TBuffer::CursorLeft(int n) { CursorCol_ = std::max(0, CursorCol_ - n); }

void TBuffer::SetAttributes(const TEmuCommand& cmd) {
    // A colour outside 0..15 makes the whole command void.
    if (cmd.FColor >= 16 || cmd.BColor >= 16) return;
    Attr_ = cmd.ExtAttr;
    DefForeColor_ = cmd.FColor;
    DefBackColor_ = cmd.BColor;
    // Reverse swaps the current colours, while the defaults keep the command's own order.
    if (cmd.ExtAttr & kAttrReverse) {
        ForeColor_ = cmd.BColor;
        BackColor_ = cmd.FColor;
    } else {
        ForeColor_ = cmd.FColor;
        BackColor_ = cmd.BColor;
    }
}

// The row is kept on the page, so a page that moved on since (or a buffer
// that scrolled) still gets the cursor back where it was on the screen.
void TBuffer::SaveCursor() {
    SavedCol_ = CursorCol_;
    // Kept page-relative.
    SavedRow_ = CursorRow_ - PageTop_;
    SavedColors_ = ColorByte();
    // Packed with the background in the high nibble, as the colour bytes are.
    SavedDefColors_ = static_cast<uint8_t>(DefBackColor_ << 4 | DefForeColor_);
    SavedAttr_ = Attr_;
    SavedValid_ = true;
}

// The emulator's colours and attributes in the command record go back too, so
// the next attribute sequence builds on what was restored.
void TBuffer::RestoreCursor(uint8_t emuType) {
    if (SavedValid_) {
        CursorCol_ = SavedCol_;
        CursorRow_ = PageTop_ + SavedRow_;
        ForeColor_ = SavedColors_ & 15;
        BackColor_ = SavedColors_ >> 4;
        DefForeColor_ = SavedDefColors_ & 15;
        DefBackColor_ = SavedDefColors_ >> 4;
        Attr_ = SavedAttr_;
        // One restore uses up one save.
        SavedValid_ = false;
    } else if (emuType == etANSI || emuType == etANSIBBS) {
        CursorCol_ = LeftCol_;
        CursorRow_ = PageTop_;
        ForeColor_ = DefForeColor_ = 7;
        BackColor_ = DefBackColor_ = 0;
        Attr_ = 0;
    } else {
        return;
    }
    // The emulator's colours and attributes in the command record go back too.
    Cmd_.FColor = DefForeColor_;
    Cmd_.BColor = DefBackColor_;
    Cmd_.ExtAttr = Attr_;
    ClampToPage();
}

void TBuffer::PrivateModes(const TEmuCommand& cmd) {
    constexpr uint16_t kShowCursor = 25;
    // Other[0] counts the modes, capped to what the array holds. Each mode is two bytes, low byte
    // first, from Other[1 + 2i]. cmd.X nonzero sets and zero resets; only mode 25 (the cursor) is
    // acted on, and only a change repaints the cursor cell.
    const int n = std::min<int>(cmd.Other[0], (kEmuOtherSize - 1) / 2);
    for (int i = 0; i < n; ++i) {
        const auto mode = static_cast<uint16_t>(cmd.Other[1 + 2 * i] | cmd.Other[2 + 2 * i] << 8);
        if (mode == kShowCursor && CursorVisible_ != (cmd.X != 0)) {
            CursorVisible_ = cmd.X != 0;
            Dirty(CursorRow_, CursorRow_, CursorCol_, CursorCol_);
        }
    }
}

void TBuffer::DeviceStatus(int what) {
    constexpr int kReportPosition = 6;
    // Only request 6, the cursor position, is answered.
    if (what == kReportPosition) ReportCursor();
}

void TBuffer::WriteString(const TEmuCommand& cmd) {
    // Other[0] is the length and the characters follow from Other[1]; NUL bytes are skipped.
    const int n = std::min<int>(cmd.Other[0], kEmuOtherSize - 1);
    for (int i = 1; i <= n; ++i)
        if (cmd.Other[i] != 0) WriteChar(cmd.Other[i]);
}

void TBuffer::Tab() {
    // Takes the first slot, in Slots() order, right of the cursor and inside the row. With none
    // the cursor stays.
    for (uint8_t s : Tabs_.Slots())
        if (s > CursorCol_ && s < Cols_) {
            CursorCol_ = s;
            return;
        }
}

// Stops count as 1-based columns here.
void TBuffer::BackTab(int n) {
    for (int k = 0; k < n; ++k) {
        int target = -1;
        // Each step takes the last slot, in Slots() order, left of the cursor. Steps stop early
        // when none is left.
        for (uint8_t s : Tabs_.Slots())
            if (s != 0 && s - 1 < CursorCol_) target = s - 1;
        if (target < 0) return;
        CursorCol_ = target;
    }
}

void TBuffer::ForwardTab(int n) {
    for (int k = 0; k < n; ++k) {
        int target = -1;
        // Each step takes the first slot right of the cursor that is also inside the row.
        for (uint8_t s : Tabs_.Slots())
            if (s != 0 && s - 1 > CursorCol_ && s < Cols_) {
                target = s - 1;
                break;
            }
        if (target < 0) return;
        CursorCol_ = target;
    }
}

void TBuffer::MoveToColumn(int x) {
    // 0 keeps the column but still clamps the cursor to the page.
    if (x >= 1) CursorCol_ = LeftCol_ + x - 1;
    ClampToPage();
}

void TBuffer::MoveToRow(int y) {
    if (y > 0) CursorRow_ = PageTop_ + y - 1;
    ClampToPage();
}

void TBuffer::NextLineDown(int n) {
    // Moves at least one row and returns to LeftCol_.
    CursorDown(std::max(1, n));
    CursorCol_ = LeftCol_;
    ClampToPage();
}

void TBuffer::PrevLineUp(int n) {
    CursorUp(std::max(1, n));
    CursorCol_ = LeftCol_;
    ClampToPage();
}

// Next line (NEL): carriage return and line feed, so it scrolls at the bottom.
void TBuffer::NextLine() {
    CursorCol_ = 0;
    LineFeed();
}

void TBuffer::TabControl(int what) {
    switch (what) {
        case 0: Tabs_.Add(static_cast<uint8_t>(CursorCol_)); break;
        case 1: VTabs_.Add(VTabRow()); break;
        case 2: Tabs_.Clear(static_cast<uint8_t>(CursorCol_)); break;
        case 3: VTabs_.Clear(VTabRow()); break;
        // Modes 4 and 5 reset to every 8 visible columns, while ClearTabs resets by buffer
        // columns.
        case 4: case 5: ResetTabs(VisibleCols_ / 8); break;
        case 6: VTabs_.ClearAll(); break;
        default: break;
    }
}

void TBuffer::ClearTabs(int what) {
    switch (what) {
        case 0: Tabs_.Clear(static_cast<uint8_t>(CursorCol_)); break;
        case 1: VTabs_.Clear(VTabRow()); break;
        case 2: case 3: ResetTabs(Cols_ / 8); break;
        case 4: VTabs_.ClearAll(); break;
        default: break;
    }
}

// Vertical stops count as 1-based rows.
void TBuffer::VTabDown(int n) {
    // Nothing happens when the cursor is on or below row PageHeight_ - 1.
    if (CursorRow_ >= PageHeight_ - 1) return;
    for (int k = 0; k < n; ++k) {
        int target = -1;
        for (uint8_t s : VTabs_.Slots())
            if (s != 0 && s - 1 > CursorRow_) {
                target = s - 1;
                break;
            }
        if (target < 0) break;
        CursorRow_ = target;
    }
    ClampToPage();
}

void TBuffer::Identify(int x, int y) {
    // Only x 0 is answered, and y picks the identity.
    if (x != 0) return;
    if (y == 0) Reply("\x1b/Z");              // as a VT52
    else if (y == 1) Reply("\x1b[?1;0c");     // as a VT100 without options
}

void TBuffer::EraseChars(int n) {
    // n cells from the cursor; the range may run onto the following rows and is clipped by
    // ClearRange.
    const int from = CursorRow_ * Cols_ + CursorCol_;
    ClearRange(from, from + n, ColorByte());
}

void TBuffer::InsertToTab() {
    for (uint8_t s : Tabs_.Slots())
        if (s > CursorCol_ && s < Cols_) {
            // Blanks are inserted up to the first stop, and the cursor moves onto it.
            InsertChars(s - CursorCol_);
            CursorCol_ = s;
            return;
        }
}

// Kept inside the page so no scroll can reach outside the buffer.
void TBuffer::SetScrollRegion(int top, int bottom) {
    // Top is clamped to 1..PageHeight_ and bottom to at least top: 0..99 on a 25-row page becomes
    // 1..25. The cursor goes home to page row 1, so it is in the region only when the region
    // starts there.
    RegionTop_ = std::clamp(top, 1, PageHeight_);
    RegionBottom_ = std::clamp(bottom, RegionTop_, PageHeight_);
    CursorCol_ = LeftCol_;
    CursorRow_ = PageTop_;
    InRegion_ = RegionTop_ == 1;
    Clamp();
}

// ---- blink, update ----------------------------------------------------------

void TBuffer::Blink() {
    // Only page rows are scanned. Blinking cells switch between their true colour and background
    // only, concealed ones always stay hidden, and BlinkHidden_ then tells the phase just shown.
    int top = Rows_, bottom = -1, left = Cols_, right = -1;
    for (int r = PageTop_; r < PageTop_ + PageHeight_ && r < Rows_; ++r) {
        const uint8_t* attrs = AttrsRow(r);
        const uint8_t* trueColors = TrueColorsRow(r);
        uint8_t* colors = nullptr;
        for (int c = 0; c < Cols_; ++c) {
            if (!(attrs[c] & kAttrBlink)) continue;
            // Fetched lazily: a row with no blinking cell never asks for a writable row.
            if (!colors) colors = ColorsMut(r);
            const uint8_t bg = trueColors[c] >> 4;
            colors[c] = BlinkHidden_ && !(attrs[c] & kAttrInvisible) ? trueColors[c] : static_cast<uint8_t>(bg << 4 | bg);
            top = std::min(top, r);
            bottom = std::max(bottom, r);
            left = std::min(left, c);
            right = std::max(right, c);
        }
    }
    BlinkHidden_ = !BlinkHidden_;
    if (bottom >= top) Dirty(top, bottom, left, right);
}

void TBuffer::Update() {
    // The scroll goes first, as one move, then the dirty area, the caret and the status line.
    if (PendingScroll_ != 0) {
        Window_->ScrollBy(PendingScroll_);
        PendingScroll_ = 0;
    }
    if (DirtyBottom_ >= DirtyTop_) {
        Window_->InvalidateCells(DirtyLeft_, DirtyTop_, DirtyRight_, DirtyBottom_);
        DirtyTop_ = 0;
        DirtyBottom_ = -1;
    }
    Window_->CaretMoved(CursorRow_, CursorCol_);
    // While scrolled back the cursor position shows as 0, 0.
    if (ScrollBack_) Window_->Status(0, 0, PageTop_ + 1, LeftCol_ + 1);
    else Window_->Status(CursorRow_ - PageTop_ + 1, CursorCol_ + 1, PageTop_ + 1, LeftCol_ + 1);
}

int TBuffer::LineLength() const {
    if (Rows_ == 0) return 0;
    const uint8_t* row = CharsRow(CursorRow_);
    // Trailing blanks are trimmed, so an all-blank row gives 0.
    int n = Cols_;
    while (n > 0 && row[n - 1] == kBlank) --n;
    return n;
}

// ---- selection --------------------------------------------------------------

static bool Before(const TCell& a, const TCell& b) { return a.Row < b.Row || (a.Row == b.Row && a.Col < b.Col); }

void TBuffer::StartMark(TCell anchor) {
    ClearMark();
    if (Rows_ == 0) return;
    anchor.Col = std::clamp(anchor.Col, 0, Cols_ - 1);
    // Rows may reach into the history down to its oldest line. HasMark_ stays false until the
    // first ExtendMark.
    anchor.Row = std::clamp(anchor.Row, -HistoryRows(), Rows_ - 1);
    Marking_ = true;
    MarkAnchor_ = MarkStart_ = MarkEnd_ = anchor;
}

void TBuffer::ExtendMark(TCell c) {
    if (Rows_ == 0) return;
    c.Col = std::clamp(c.Col, 0, Cols_ - 1);
    c.Row = std::clamp(c.Row, -HistoryRows(), Rows_ - 1);
    if (HasMark_) DirtyRows(MarkStart_.Row, MarkEnd_.Row);
    // Start and end are ordered around the anchor, so dragging either way works.
    MarkStart_ = Before(c, MarkAnchor_) ? c : MarkAnchor_;
    MarkEnd_ = Before(c, MarkAnchor_) ? MarkAnchor_ : c;
    HasMark_ = true;
    DirtyRows(MarkStart_.Row, MarkEnd_.Row);
}

void TBuffer::ClearMark() {
    if (HasMark_) DirtyRows(MarkStart_.Row, MarkEnd_.Row);
    HasMark_ = Marking_ = false;
}

bool TBuffer::IsMarked(int row, int col) const {
    if (!HasMark_) return false;
    const TCell c{col, row};
    // Inclusive at both ends and row-major, so the middle rows of a multi-row mark are marked
    // whole.
    return !Before(c, MarkStart_) && !Before(MarkEnd_, c);
}

std::string TBuffer::CopyMarked() const {
    std::string out;
    if (!HasMark_) return out;
    // Every row, the last included, ends with CR LF.
    for (int r = MarkStart_.Row; r <= MarkEnd_.Row; ++r) {
        const int from = r == MarkStart_.Row ? MarkStart_.Col : 0;
        const int to = r == MarkEnd_.Row ? MarkEnd_.Col + 1 : Cols_;
        std::string_view text = RowChars(r);
        text = text.substr(std::min<size_t>(from, text.size()), to - from);
        out.append(text);
        out.append(static_cast<size_t>(to - from) - text.size(), ' ');  // a history line's cut blanks
        out += "\r\n";
    }
    return out;
}

// ---- capture ----------------------------------------------------------------

int TBuffer::Capture(bool on, bool append, const std::string& fileName, bool followLinks) {
    if (!on) {
        CloseCapture();
        return 0;
    }
    // Links are followed only for a non-empty name.
    return Capture_.Open(fileName, append, followLinks && !fileName.empty());
}

void TBuffer::FlushCapture() {
    // Capture errors are reported to the window, not returned.
    if (const uint16_t error = Capture_.Flush()) Window_->CaptureError(error);
}

void TBuffer::CloseCapture() {
    if (const uint16_t error = Capture_.Close()) Window_->CaptureError(error);
}

}  // namespace pellix
