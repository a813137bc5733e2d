// The terminal's screen memory: the page plus its scroll-back, a colour and an
// attribute byte per cell, cursor, tab stops, scroll region, saved cursor,
// selection and capture file. It executes TEmuCommand records and never sees an
// escape sequence; what it tells the window goes through TBufferWindow, replies
// to the remote side through TReplyPort.
#pragma once
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/capture_file.h"
#include "terminal/emu_command.h"
#include "terminal/history.h"

namespace pellix {

class TPxEmulator;

constexpr int kBufferMaxCols = 133;
constexpr int kBufferMaxCells = 65535;
constexpr int kBufferCreatePageHeight = 25;
constexpr int kTabSlots = 25;
constexpr int kVTabSlots = 12;

struct TRGB {
    uint8_t R, G, B;
    bool operator==(const TRGB&) const = default;
};

// Sorted stop list with empty (0) slots at the front and no duplicates. A stop is
// added only while the first slot is free.
template <int N>
class TTabList {
public:
    void Add(uint8_t v) {
        if (v == 0 || Contains(v) || Slots_[0] != 0) return;
        Slots_[0] = v;
        std::sort(Slots_.begin(), Slots_.end());
    }
    void Clear(uint8_t v) {
        if (v == 0) return;
        for (auto& s : Slots_)
            if (s == v) s = 0;
        std::sort(Slots_.begin(), Slots_.end());
    }
    void ClearAll() { Slots_.fill(0); }
    bool Contains(uint8_t v) const { return std::find(Slots_.begin(), Slots_.end(), v) != Slots_.end(); }
    const std::array<uint8_t, N>& Slots() const { return Slots_; }

private:
    std::array<uint8_t, N> Slots_{};
};

// What the buffer tells its window. Coordinates are buffer rows and columns;
// pixels are the window's business.
class TBufferWindow {
public:
    virtual ~TBufferWindow() = default;
    virtual void InvalidateCells(int /*left*/, int /*top*/, int /*right*/, int /*bottom*/) {}  // inclusive
    virtual void ScrollBy(int /*rows*/) {}                 // content moved up this many rows
    virtual void CaretMoved(int /*row*/, int /*col*/) {}   // the cursor's buffer cell
    virtual void ScrollRangeChanged(int /*maxPos*/) {}
    virtual void Status(int /*row*/, int /*col*/, int /*bufRow*/, int /*bufCol*/) {}
    virtual void CaptureError(uint16_t /*code*/) {}
    virtual void CursorPosReport(int /*x*/, int /*y*/) {}
};

// Where reports to the remote side (cursor position, identification) go.
class TReplyPort {
public:
    virtual ~TReplyPort() = default;
    virtual void PutBlock(const uint8_t* /*data*/, size_t /*len*/) {}
};

// One row of cells as the view shows it.
struct TRowCells {
    const uint8_t* Chars;
    const uint8_t* Colors;
    const uint8_t* Attrs;
};

struct TCell {
    int Col = 0;
    int Row = 0;
    bool operator==(const TCell&) const = default;
};

class TBuffer {
public:
    // Throws the bad-argument exception when the geometry is refused.
    TBuffer(TBufferWindow* window, uint16_t rows, uint16_t cols);
    ~TBuffer();
    TBuffer(const TBuffer&) = delete;
    TBuffer& operator=(const TBuffer&) = delete;

    // 0, ecBadArgument (nothing changed) or ecOutOfMemory (arrays released).
    int SetGeometry(uint16_t rows, uint16_t cols, uint16_t pageHeight);
    void SetColors(uint8_t fore, uint8_t back);
    void SetMarkColors(uint8_t fore, uint8_t back);
    // Whole rows and columns the window shows; 0 = "shows the page".
    void SetVisibleSize(int rows, int cols);
    // Back to the whole page, as after a font change.
    void ResetRegion();
    void SetLeftCol(int col);
    void SetScrollBack(bool on) { ScrollBack_ = on; }

    void SetWindow(TBufferWindow* window) { Window_ = window ? window : &NoWindow_; }
    void SetEmulator(TPxEmulator* emulator) { Emulator_ = emulator; }
    void SetReplyPort(TReplyPort* port) { Reply_ = port; }

    // One received byte through the emulator (or as a character without one).
    void ProcessByte(uint8_t ch);
    void ProcessBlock(const uint8_t* data, size_t len);
    void ProcessBlock(const std::string& s) { ProcessBlock(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
    // Runs one command record (the emulator's, or an application parser's).
    void Execute(const TEmuCommand& cmd);
    TEmuCommand& Command() { return Cmd_; }

    // Hands the accumulated repaint, scroll, caret and status to the window.
    void Update();

    void ClearScreen();
    void ClearAll();  // cursor, view and region reset; every row blank in the default colours
    void Blink();

    // 0 or a negative code. An empty name captures to "CAPTURE.CAP"; a name
    // the user did not choose (that one, or `followLinks` false) is never
    // reached through a symlink.
    int Capture(bool on, bool append, const std::string& fileName, bool followLinks = true);
    bool Capturing() const { return Capture_.IsOpen(); }
    // Writes out what the capture gathered so far (a failure is reported as
    // for any capture write).
    void FlushCapture();
    const std::string& CaptureFileName() const { return Capture_.Name(); }
    const std::string& CaptureOpenError() const { return Capture_.OpenError(); }

    int LineLength() const;  // the cursor's row, up to its last non-blank

    // The selection, in view cells (history lines included). It moves with its
    // text when rows scroll or are inserted and deleted, and goes when its
    // text is gone.
    void StartMark(TCell anchor);  // drops the old mark; nothing is marked yet
    void ResumeMark() { Marking_ = HasMark_; }  // a drag that extends the mark there is
    void ExtendMark(TCell to);     // from the anchor to `to`
    void EndMark() { Marking_ = false; }
    void ClearMark();
    bool Marking() const { return Marking_; }
    bool HasMark() const { return HasMark_; }
    TCell MarkStart() const { return MarkStart_; }
    TCell MarkEnd() const { return MarkEnd_; }
    bool IsMarked(int row, int col) const;
    std::string CopyMarked() const;  // each row ends in CR LF

    // Geometry and state.
    int Rows() const { return Rows_; }
    int Cols() const { return Cols_; }
    int PageHeight() const { return PageHeight_; }
    int BufSize() const { return Rows_ * Cols_; }
    int LastRowStart() const { return (Rows_ - 1) * Cols_; }
    int CursorCol() const { return CursorCol_; }
    int CursorRow() const { return CursorRow_; }
    int PageTop() const { return PageTop_; }
    int LeftCol() const { return LeftCol_; }
    int MaxRowUsed() const { return MaxRowUsed_; }
    int RegionTop() const { return RegionTop_; }
    int RegionBottom() const { return RegionBottom_; }
    bool InRegion() const { return InRegion_; }
    int VisibleRows() const { return VisibleRows_; }
    int VisibleCols() const { return VisibleCols_; }
    int PendingScroll() const { return PendingScroll_; }

    uint8_t ForeColor() const { return ForeColor_; }
    uint8_t BackColor() const { return BackColor_; }
    uint8_t DefForeColor() const { return DefForeColor_; }
    uint8_t DefBackColor() const { return DefBackColor_; }
    uint8_t Attr() const { return Attr_; }
    uint8_t MarkForeColor() const { return MarkForeColor_; }
    uint8_t MarkBackColor() const { return MarkBackColor_; }
    bool BlinkHidden() const { return BlinkHidden_; }
    const std::array<TRGB, 16>& ColorTable() const { return ColorTable_; }
    void SetColorTable(int index, TRGB rgb) { ColorTable_[index & 15] = rgb; }

    const TTabList<kTabSlots>& Tabs() const { return Tabs_; }
    const TTabList<kVTabSlots>& VTabs() const { return VTabs_; }
    bool SavedValid() const { return SavedValid_; }
    // The remote side may hide the cursor (ESC [ ? 25 l); the window then draws none.
    bool CursorVisible() const { return CursorVisible_; }

    // Cells, row-major by buffer row. Rows are stored through an index so that a
    // scroll moves row numbers, not cells; these accessors give the logical view.
    const uint8_t* CharsRow(int row) const { return Chars_.get() + RowOffset(row); }
    const uint8_t* ColorsRow(int row) const { return Colors_.get() + RowOffset(row); }
    const uint8_t* TrueColorsRow(int row) const { return TrueColors_.get() + RowOffset(row); }
    const uint8_t* AttrsRow(int row) const { return Attrs_.get() + RowOffset(row); }
    uint8_t CharAt(int row, int col) const { return CharsRow(row)[col]; }
    uint8_t ColorAt(int row, int col) const { return ColorsRow(row)[col]; }
    uint8_t TrueColorAt(int row, int col) const { return TrueColorsRow(row)[col]; }
    uint8_t AttrAt(int row, int col) const { return AttrsRow(row)[col]; }
    std::string RowText(int row) const { return std::string(reinterpret_cast<const char*>(CharsRow(row)), Cols_); }

    // Rows that left the top of the buffer, the oldest first. They stay
    // reachable as rows -HistoryRows() .. -1 of the view (-1 the newest).
    const THistory& History() const { return History_; }
    int HistoryRows() const { return History_.Count(); }
    int HistoryLines() const { return History_.Capacity(); }
    void SetHistoryLines(int lines);
    // A row of the view: a buffer row, or a history line decoded into `scratch`.
    TRowCells ViewRow(int row, std::vector<uint8_t>& scratch) const;
    // The characters of a view row (a history line without its trailing blanks).
    std::string_view RowChars(int row) const;
    // Whole arrays in buffer order (cell index = row x Cols + column).
    std::vector<uint8_t> Chars() const { return Flatten(Chars_.get()); }
    std::vector<uint8_t> Colors() const { return Flatten(Colors_.get()); }
    std::vector<uint8_t> TrueColors() const { return Flatten(TrueColors_.get()); }
    std::vector<uint8_t> Attrs() const { return Flatten(Attrs_.get()); }

private:
    // Every cell access comes here: a row blanked lazily gets its cells now.
    size_t RowOffset(int row) const {
        const uint16_t stored = RowMap_[row];
        if (BlankFill_[stored] & kBlankPending) Materialise(stored);
        return static_cast<size_t>(stored) * Cols_;
    }
    void Materialise(uint16_t stored) const;
    // Writing a row forgets that it was blank.
    uint8_t* CharsMut(int row) { return Chars_.get() + Touch(row); }
    uint8_t* ColorsMut(int row) { return Colors_.get() + Touch(row); }
    uint8_t* TrueColorsMut(int row) { return TrueColors_.get() + Touch(row); }
    uint8_t* AttrsMut(int row) { return Attrs_.get() + Touch(row); }
    size_t Touch(int row) {
        const size_t at = RowOffset(row);
        BlankFill_[RowMap_[row]] = kNotBlank;
        if (Blank_.Valid && (Blank_.Rows.empty() || Blank_.Rows.back() != row)) NoteWritten(row);
        return at;
    }
    void NoteWritten(int row);
    void LearnBlankRows(uint32_t key);
    static uint32_t BlankKey(uint8_t color, uint8_t attr) { return static_cast<uint32_t>(color << 8 | attr); }
    std::vector<uint8_t> Flatten(const uint8_t* base) const;

    uint8_t ColorByte() const { return static_cast<uint8_t>(BackColor_ << 4 | ForeColor_); }
    void WriteChar(uint8_t ch);
    void LineFeed();
    void RegionCheck();
    void Clamp();
    void ClampToPage();
    uint8_t ShownColor(uint8_t color, uint8_t attr) const;
    void Dirty(int top, int bottom, int left, int right);
    void DirtyRows(int top, int bottom) { Dirty(top, bottom, 0, Cols_ - 1); }
    void FillRow(int row, int from, int to, uint8_t color, uint8_t attr);  // blanks [from, to)
    void ClearRange(int from, int to, uint8_t color);
    void TurnRows(int first, int last, int n);   // rotation of RowMap_ only, 0 < n <= last - first
    void RotateUp(int first, int last, int n);    // rows first..last move up n, the top n wrap to the bottom
    void RotateDown(int first, int last, int n);  // the reverse
    void MoveMark(int first, int last, int n);    // rows first..last moved by n (up when negative)
    void ScrollOutPage();
    void PushHistory(int row);  // buffer row `row` is about to leave the buffer
    void ResetTabs(int stops);
    uint8_t VTabRow() const;
    // One per command code (Execute).
    void DisplayChar(uint8_t ch);
    void GotoXY(int x, int y);
    void CursorUp(int n);
    void CursorDown(int n);
    void CursorRight(int n);
    void CursorLeft(int n);
    void EraseDisplay(const TEmuCommand& cmd);
    void EraseLine(const TEmuCommand& cmd);
    void SetAttributes(const TEmuCommand& cmd);
    void SaveCursor();
    void RestoreCursor(uint8_t emuType);
    void PrivateModes(const TEmuCommand& cmd);
    void DeviceStatus(int what);
    void WriteString(const TEmuCommand& cmd);
    void Tab();
    void BackTab(int n);
    void ForwardTab(int n);
    void MoveToColumn(int x);
    void MoveToRow(int y);
    void NextLineDown(int n);
    void PrevLineUp(int n);
    void NextLine();
    void TabControl(int what);
    void ClearTabs(int what);
    void VTabDown(int n);
    void Identify(int x, int y);
    void EraseChars(int n);
    void InsertToTab();
    void SetScrollRegion(int top, int bottom);
    void InsertChars(int n);
    void DeleteChars(int n);
    void InsertLines(int n);
    void DeleteLines(int n);
    void ReportCursor();
    void Reply(const std::string& s);
    void CloseCapture();
    void ReleaseArrays();

    TBufferWindow NoWindow_;
    TBufferWindow* Window_ = &NoWindow_;
    TPxEmulator* Emulator_ = nullptr;
    TReplyPort* Reply_ = nullptr;
    TEmuCommand Cmd_;

    int Rows_ = 0, Cols_ = 0, PageHeight_ = 0;
    int CursorCol_ = 0, CursorRow_ = 0, PageTop_ = 0, LeftCol_ = 0, MaxRowUsed_ = 0;
    int RegionTop_ = 1, RegionBottom_ = 1;
    bool InRegion_ = false;
    int VisibleRows_ = 0, VisibleCols_ = 0;
    int ShownRows_ = 0, ShownCols_ = 0;  // as the window set them; 0 = the page
    int PendingScroll_ = 0;
    bool ScrollBack_ = false;

    std::unique_ptr<uint8_t[]> Chars_, Colors_, TrueColors_, Attrs_;
    std::vector<uint16_t> RowMap_;
    std::vector<uint16_t> RowScratch_;  // for rotating RowMap_
    // Per stored row: the colour and attribute it was blanked with while it
    // holds nothing else, so clearing a clear page costs nothing.
    // A stored row blanked with a whole-row fill is only marked so (pending)
    // until its cells are used, so a clear costs the rows, not their cells.
    static constexpr uint32_t kNotBlank = 0x10000;
    static constexpr uint32_t kBlankPending = 0x20000;
    mutable std::vector<uint32_t> BlankFill_;
    // When valid, every row is blank with Key except the rows listed (buffer
    // rows, kept up to date through whole-buffer scrolls): a screen clear then
    // costs the rows written since, not the page.
    static constexpr size_t kBlankExceptionsMax = 64;
    struct {
        bool Valid = false;
        uint32_t Key = 0;
        std::vector<int> Rows;
    } Blank_;

    std::array<TRGB, 16> ColorTable_{};
    uint8_t ForeColor_ = 7, BackColor_ = 0, DefForeColor_ = 7, DefBackColor_ = 0, Attr_ = 0;
    uint8_t MarkForeColor_ = 0, MarkBackColor_ = 7;
    bool BlinkHidden_ = false;

    TTabList<kTabSlots> Tabs_;
    TTabList<kVTabSlots> VTabs_;

    int SavedCol_ = 0, SavedRow_ = 0;  // the row on the page
    bool SavedValid_ = false;
    uint8_t SavedColors_ = 0x07, SavedDefColors_ = 0x07, SavedAttr_ = 0;
    bool CursorVisible_ = true;

    bool Marking_ = false, HasMark_ = false;
    TCell MarkAnchor_, MarkStart_, MarkEnd_;

    int DirtyTop_ = 0, DirtyBottom_ = -1, DirtyLeft_ = 0, DirtyRight_ = -1;

    TCaptureFile Capture_;
    THistory History_;
    bool IntoHistory_ = false;  // the rows now turning up leave for the history
};

}  // namespace pellix
