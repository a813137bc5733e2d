// The terminal control: a Qt widget over TBuffer. The port link feeds the
// buffer, the painter draws it, the scroll model places the view; the widget
// itself turns mouse drags into the buffer's selection and keys into bytes
// (plain, through the keyboard emulator, or as doorway codes). The port, the
// emulator and the keyboard emulator are linked in, never owned.
#pragma once
#include <QAbstractScrollArea>
#include <QClipboard>
#include <QFont>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/terminal_geometry.h"
#include "app/terminal_painter.h"
#include "app/terminal_scroll.h"
#include "app/vga_font.h"
#include "platform/message_loop.h"
#include "terminal/buffer.h"
#include "terminal/keyboard_emulator.h"
#include "terminal/port_link.h"
#include "terminal/search.h"

namespace pellix {

class TPxCustomComPort;
class TPxCustomProtocol;
class TPxEmulator;
class TBPlusDetector;
class TTerminalFindBar;

enum TCaptureMode { cmOff, cmOn, cmAppend };
// Bit 0 is the horizontal direction, bit 1 the vertical one.
enum TScrollStyle { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TAutoScroll { asNone, asHorizontal, asVertical, asBoth };
// Bit 0 the width, bit 1 the height.
enum TIntegralSize { isNone, isWidth, isHeight, isBoth };

// The window style flags the properties above add up to.
constexpr int kStyleWantTabs = 1;
constexpr int kStyleIntegralHeight = 2;
constexpr int kStyleIntegralWidth = 4;
constexpr int kStyleAutoHorizontal = 8;
constexpr int kStyleAutoVertical = 16;

class TPxBPTerminal : public QAbstractScrollArea, public TBufferWindow {
    Q_OBJECT
public:
    explicit TPxBPTerminal(QWidget* parent = nullptr);
    ~TPxBPTerminal() override;

    // --- links ---
    TPxCustomComPort* ComPort() const { return Link_->ComPort(); }
    void SetComPort(TPxCustomComPort* port);
    TPxEmulator* Emulator() const { return Emulator_; }
    void SetEmulator(TPxEmulator* emulator);
    TPxKeyboardEmulator* KeyBoardEmu() const { return KeyEmu_; }
    void SetKeyBoardEmu(TPxKeyboardEmulator* keyEmu) { KeyEmu_ = keyEmu; }

    // --- properties ---
    bool Doorway() const { return Doorway_; }
    void SetDoorway(bool on) { Doorway_ = on; }
    bool Active() const { return Link_->Active(); }
    void SetActive(bool on);  // connecting raises for a missing (-1005) or closed (-1001) port
    bool Scrollback() const { return Scrollback_; }
    void SetScrollback(bool on);
    // A bar in one direction turns the automatic scrolling in that direction
    // off, and the other way round.
    TScrollStyle ScrollBars() const { return ScrollBars_; }
    void SetScrollBars(TScrollStyle s);
    TAutoScroll AutoScroll() const { return AutoScroll_; }
    void SetAutoScroll(TAutoScroll a);
    TIntegralSize IntegralSize() const { return IntegralSize_; }
    void SetIntegralSize(TIntegralSize i);
    int StyleFlags() const;
    uint16_t Rows() const { return Geometry_.Rows; }
    void SetRows(uint16_t v);
    uint16_t Columns() const { return Geometry_.Columns; }
    void SetColumns(uint16_t v);
    uint16_t PageHeight() const { return Geometry_.PageHeight; }
    void SetPageHeight(uint16_t v);
    int DisplayRows() const { return DisplayRows_; }
    int DisplayColumns() const { return DisplayColumns_; }
    void SetDisplaySize(int rows, int columns);  // the size hint, in cells
    // Widget size showing rows x columns whole cells with the bars in use.
    QSize SizeForCells(int rows, int columns) const;
    // `size` cut down to whole cells in the integral directions.
    QSize IntegralSizeFor(const QSize& size) const;
    // Rows and columns the viewport shows now.
    int VisibleRows() const;
    int VisibleColumns() const;
    // Lines kept above the buffer once they scroll out of it (0 keeps none).
    int HistoryLines() const { return Buffer_->HistoryLines(); }
    void SetHistoryLines(int lines);
    const std::string& CaptureFile() const { return CaptureFile_; }
    void SetCaptureFile(const std::string& name);
    TCaptureMode Capture() const { return Capture_; }
    void SetCapture(TCaptureMode mode);
    int BlinkTime() const { return BlinkTime_; }
    void SetBlinkTime(int ms);
    bool PersistentMark() const { return PersistentMark_; }
    void SetPersistentMark(bool on) { PersistentMark_ = on; }
    bool HalfDuplex() const { return HalfDuplex_; }
    void SetHalfDuplex(bool on) { HalfDuplex_ = on; }
    TCursorShape CursorShape() const { return CursorShape_; }
    void SetCursorShape(TCursorShape shape);
    bool WantTabs() const { return WantTabs_; }
    void SetWantTabs(bool on) { WantTabs_ = on; }
    // Only fixed-pitch fonts are taken; false (and the old font kept) otherwise.
    bool SetTerminalFont(const QFont& font);
    const QFont& TerminalFont() const { return Painter_.Font(); }
    // The PC's 8x16 text-mode font, each pixel `scale` x `scale`; false (the
    // font kept) when it is not installed.
    bool SetVgaFont(int scale);
    int VgaScale() const { return Painter_.BitmapScale(); }  // 0: the scalable font is in use
    TPalette Palette() const { return Palette_; }
    void SetPalette(TPalette p);
    int CellWidth() const { return Painter_.CellWidth(); }
    int CellHeight() const { return Painter_.CellHeight(); }

    // --- operations ---
    void ClearScreen();
    void ClearAll();
    void WriteString(const std::string& text);   // through the emulator, then one update
    void SetColors(uint8_t fore, uint8_t back);
    void SetMarkColors(uint8_t fore, uint8_t back);
    std::string GetLine(int row) const;          // 1-based buffer row; -1002 raised when out of range
    // A completed selection (the buffer's; a drag in progress does not count).
    bool HasMark() const { return Buffer_->HasMark() && !Buffer_->Marking(); }
    void CopyToClipboard();
    // Sends `text` as typed, line breaks as the Enter key sends them; more than
    // a few lines are confirmed through ConfirmPaste first.
    void Paste(const QString& text);
    const std::string& EnterBytes() const { return EnterBytes_; }
    void SetEnterBytes(const std::string& bytes) { EnterBytes_ = bytes; }
    // What the user sends, to the port (and the screen with half duplex); a
    // scrolled-back view returns to the live screen first.
    void SendBytes(const std::string& bytes);

    const TTerminalPortLink& PortLink() const { return *Link_; }
    // Sees each block the terminal reads from the port (a running script's waits).
    void SetReadTap(std::function<void(const uint8_t*, size_t)> tap) { Link_->OnBlock = std::move(tap); }
    // Told of each send from the keyboard or a paste.
    void SetSendTap(std::function<void()> tap) { SendTap_ = std::move(tap); }
    TBuffer& Buffer() { return *Buffer_; }
    const TBuffer& Buffer() const { return *Buffer_; }
    // The top row shown; negative rows are history lines.
    int ViewTop() const { return Scroll_.ViewTop(); }

    // --- find (Ctrl+Shift+F) ---
    void OpenFind();
    void CloseFind();
    TTerminalFindBar* FindBar() const { return FindBar_; }
    // Looks for `text` (any case) from the current match towards newer
    // (`forward`) or older lines, or from the newest line back when `restart`;
    // the match is brought into view and highlighted. False when none.
    bool Find(const QString& text, bool forward, bool restart = false);
    const std::optional<TMatch>& CurrentMatch() const { return Match_; }
    // Screen-cell rectangle in viewport pixels (for tests and the cursor).
    QRect CellRect(int bufRow, int col) const;
    // The cursor's blink phase: false while a blinking cursor is off.
    bool CursorOn() const { return CursorOn_; }

    // --- B+ host detection (terminal_bplus.cpp) ---
    // The component the host's B+ transfers start on.
    void SetProtocol(TPxCustomProtocol* protocol);
    bool BPlusDetection() const;
    void SetBPlusDetection(bool on);
    bool BPlusMode() const;
    // The transfer the host asked for sends a file from here (from
    // OnBPlusStart on).
    bool BPlusHostUpload() const;

    // --- events ---
    // Just before the protocol component starts a B+ transfer the host asked for.
    std::function<void()> OnBPlusStart;
    std::function<void(int row, int col, int bufRow, int bufCol)> OnTerminalStatus;
    std::function<void(uint16_t code)> OnTerminalError;
    std::function<void(int x, int y)> OnCursorPosReport;
    // Asked before a paste of more than a few lines; false cancels it.
    std::function<bool(int lines)> ConfirmPaste;
    // Scroll-back mode entered or left (by the user's keys too).
    std::function<void(bool on)> OnScrollbackChanged;
    // Sees every key-down first; returning true consumes it.
    std::function<bool(QKeyEvent*)> OnKeyDown;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void scrollContentsBy(int dx, int dy) override;
    void wheelEvent(QWheelEvent* e) override;
    bool focusNextPrevChild(bool next) override;
    bool event(QEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

private:
    // TBufferWindow
    void InvalidateCells(int left, int top, int right, int bottom) override;
    void ScrollBy(int rows) override;
    void CaretMoved(int row, int col) override;
    void ScrollRangeChanged(int maxPos) override;
    void Status(int row, int col, int bufRow, int bufCol) override;
    void CaptureError(uint16_t code) override;
    void CursorPosReport(int x, int y) override;

    // Repaints what changed; `follow` brings the view to the cursor as
    // after received data (not after a blink).
    void Update(bool follow = true);
    void FollowCursor();
    void ReturnToLive();
    void FontChanged();
    void BlinkStep();
    void CopyMarkTo(QClipboard::Mode mode);
    void PasteFrom(QClipboard::Mode mode);
    bool ClipboardKey(int key, Qt::KeyboardModifiers mods);
    void PostStatus();
    void SetLeftCol(int col);
    void ApplyGeometry(const TTermGeometry& g);
    void UpdateScrollBars();
    void SyncVisibleSize();
    void GrowForBars(const QSize& extraBefore);
    void SetViewTop(int top);
    TCell CellAt(QPoint p) const;
    void AutoScrollStep();
    bool ScrollbackKey(int qtKey);
    void PlaceFindBar();
    void ShowRow(int row);  // scrolls the view so that `row` shows
    bool PortOpen() const;
    void OpenCapture(TCaptureMode mode);

    std::unique_ptr<TBuffer> Buffer_;
    std::unique_ptr<TTerminalPortLink> Link_;
    std::function<void()> SendTap_;
    std::unique_ptr<TBPlusDetector> BPlus_;
    void InitBPlus(MessageLoop& loop);
    void SetBPlusPort(TPxCustomComPort* port);
    TPxEmulator* Emulator_ = nullptr;
    TPxKeyboardEmulator* KeyEmu_ = nullptr;

    TTermGeometry Geometry_{500, 80, 24};
    bool Doorway_ = false;
    bool Scrollback_ = false;
    TScrollStyle ScrollBars_ = ssNone;
    TAutoScroll AutoScroll_ = asNone;
    TIntegralSize IntegralSize_ = isBoth;
    TTerminalScroll Scroll_;
    QSize SavedSize_;
    int SavedVisibleCols_ = 0;
    bool GrowingForBars_ = false;
    int DisplayRows_ = 24, DisplayColumns_ = 80;
    std::string CaptureFile_ = "PX.CAP";
    bool CaptureFileNamed_ = false;  // set by the user, not the default
    TCaptureMode Capture_ = cmOff;
    int BlinkTime_ = 550;
    bool PersistentMark_ = true;
    bool HalfDuplex_ = false;
    bool WantTabs_ = true;
    std::string EnterBytes_ = "\r";
    QString OwnSelection_;  // the primary selection where the platform has none

    TTerminalPainter Painter_;
    std::unique_ptr<MessageTarget> BlinkTarget_;
    QTimer MarkTimer_;
    QPoint LastMouse_;
    TKeyEmuRecord KeyRec_;
    TCursorShape CursorShape_ = csBlock;
    TPalette Palette_ = plStandard;
    TCell CursorCell_;     // where the cursor was last shown
    bool CursorOn_ = true;

    TTerminalFindBar* FindBar_ = nullptr;
    TTextFinder Finder_;
    std::optional<TMatch> Match_;
};

}  // namespace pellix
